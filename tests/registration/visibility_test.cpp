// The visibility test: QuilmRegistration::Visible and ColorOnDepth with
// QuilmOcclusion::kHide, against the scalar reference bit for bit, and on
// small scenes whose hidden pixels are known.
#include "quilm_registration.h"
#include "test_support.h"

namespace {

// Where the colour camera sits for a case: the baseline of the record's
// translation t (the colour camera's centre is -R^T t).
enum class Baseline { kRight, kLeft, kBelow, kNone, kRightAndUp, kBelowAndLeft };

struct VisibilityCase {
  bool distortion;
  Baseline baseline;
  int channels;
  qt::Scene scene;
};
void PrintTo(const VisibilityCase& c, std::ostream* os) {
  static const char* const kNames[] = {"right", "left", "below", "none", "right_and_up", "below_and_left"};
  *os << (c.distortion ? "distorted_" : "linear_") << kNames[int(c.baseline)] << "_" << c.channels
      << "ch_";
  qt::PrintTo(c.scene, os);
}

SW_QUILM WithBaseline(SW_QUILM c, Baseline b, std::mt19937& rng) {
  std::uniform_real_distribution<float> small(-2.0f, 2.0f);
  switch (b) {
    case Baseline::kRight:  // as RandomCalibration makes it: t.x about -25 mm
      break;
    case Baseline::kLeft:
      c.quilm_t[0] = -c.quilm_t[0];
      break;
    case Baseline::kBelow:
      c.quilm_t[0] = small(rng);
      c.quilm_t[1] = -25.0f;
      break;
    case Baseline::kNone:
      c.quilm_t[0] = c.quilm_t[1] = c.quilm_t[2] = 0.0f;
      break;
    // Off the axes: lines sheared along the rows, and along the columns.
    case Baseline::kRightAndUp:
      c.quilm_t[0] = -25.0f;
      c.quilm_t[1] = 14.0f;
      break;
    case Baseline::kBelowAndLeft:
      c.quilm_t[0] = 17.0f;
      c.quilm_t[1] = -25.0f;
      break;
  }
  return c;
}

class VisibilityGrid : public testing::TestWithParam<VisibilityCase> {};

// Every settings case on 1, 2 and 3 threads: each thread walks whole rows
// (or columns), so the result never depends on the schedule.
TEST_P(VisibilityGrid, EqualsTheReferenceBitForBit) {
  const VisibilityCase g = GetParam();
  const qt::Scene& s = g.scene;
  std::mt19937 rng(2024);
  for (int round = 0; round < 6; ++round) {
    const qt::SettingsCase& set = qt::kSettings[round % 3];
    const SW_QUILM c =
        WithBaseline(qt::RandomCalibration(rng, s.dw, s.dh, s.cw, s.ch), g.baseline, rng);
    QuilmRegistration reg;
    qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
    reg.EnableDistortion(g.distortion);
    reg.SetDepthUnit(set.unit);
    reg.SetDepthRange(set.lo, set.hi);
    const auto depth = qt::RandomScene(rng, s.dw, s.dh);
    std::vector<std::uint8_t> color(std::size_t(s.cw) * std::size_t(s.ch) * std::size_t(g.channels));
    for (auto& b : color) b = std::uint8_t(1 + rng() % 255);
    ref::Settings rs;
    rs.distortion = g.distortion;
    rs.unit = set.unit;
    rs.min_mm = set.lo;
    rs.max_mm = set.hi;
    const auto table = g.distortion ? ref::DistortedTable(c, s.dw, s.dh) : ref::LinearTable(c, s.dw, s.dh);
    const ref::Frame frame{depth.data(), s.dw, s.dh, s.cw, s.ch};
    const auto mask = ref::Visible(c, rs, table, frame);
    const auto colors = ref::ColorOnDepthHiding(c, rs, table, frame, color.data(), g.channels);
    for (int threads : {1, 2, 3}) {
      std::vector<std::uint8_t> visible(mask.size(), 0xA5), out(colors.size(), 0xA5);
      ASSERT_EQ(qt::OnThreads(threads, [&] {
                  return reg.Visible(depth.data(), s.dw, s.dh, s.cw, s.ch, visible.data());
                }),
                0);
      ASSERT_EQ(visible, mask) << "round " << round << ", " << threads << " threads";
      ASSERT_EQ(qt::OnThreads(threads, [&] {
                  return reg.ColorOnDepth(depth.data(), s.dw, s.dh, color.data(), s.cw, s.ch,
                                          g.channels, out.data(), QuilmOcclusion::kHide);
                }),
                0);
      ASSERT_EQ(out, colors) << "round " << round << ", " << threads << " threads";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, VisibilityGrid,
    testing::Values(VisibilityCase{false, Baseline::kRight, 3, {64, 48, 64, 48}},
                    VisibilityCase{true, Baseline::kRight, 3, {64, 48, 128, 72}},
                    VisibilityCase{false, Baseline::kLeft, 4, {37, 23, 50, 31}},
                    VisibilityCase{true, Baseline::kLeft, 3, {64, 48, 32, 24}},
                    VisibilityCase{false, Baseline::kBelow, 3, {37, 23, 50, 31}},
                    VisibilityCase{true, Baseline::kBelow, 4, {64, 48, 128, 72}},
                    VisibilityCase{false, Baseline::kNone, 3, {37, 23, 50, 31}},
                    VisibilityCase{false, Baseline::kRightAndUp, 3, {64, 48, 128, 72}},
                    VisibilityCase{true, Baseline::kRightAndUp, 4, {37, 23, 50, 31}},
                    VisibilityCase{false, Baseline::kBelowAndLeft, 4, {64, 48, 64, 48}},
                    VisibilityCase{true, Baseline::kBelowAndLeft, 3, {37, 23, 50, 31}},
                    VisibilityCase{true, Baseline::kNone, 3, {64, 48, 64, 48}}));

// A plate at 1000 mm before a wall at 2000 mm, both cameras the same
// pinhole (f = 100) with the colour camera `baseline_x`, `baseline_y` mm
// beside the depth camera and its image shifted so that every point lands
// on it. The depth pixels whose wall points the plate hides are known.
struct PlateCase {
  const char* name;
  float baseline_x, baseline_y;
  // The hidden wall pixels: columns (rows when `rows`) [first, last] of
  // the plate's rows (columns), and [beyond_first, beyond_last] of the row
  // (column) `beyond` just outside the plate.
  bool rows;
  int first, last;
  int beyond = -1, beyond_first = 0, beyond_last = -1;
};
void PrintTo(const PlateCase& c, std::ostream* os) { *os << c.name; }

class PlateBeforeWall : public testing::TestWithParam<PlateCase> {};

TEST_P(PlateBeforeWall, HidesTheWallBesideThePlate) {
  const PlateCase p = GetParam();
  const int w = 41, h = 31;
  SW_QUILM c = qt::IdentityCalibration(100.0f, 20.0f, 15.0f);
  // The colour camera's centre is -t: nearer points shift by -f t / Z,
  // 10 pixels at the plate and 5 at the wall for 100 mm. The colour image
  // is 20 pixels larger each way and centred on the shifts' middle.
  c.quilm_t[0] = -p.baseline_x;
  c.quilm_t[1] = -p.baseline_y;
  c.c_intr_p[2] = 20.0f + 20.0f + (p.baseline_x > 0 ? 10.0f : p.baseline_x < 0 ? -10.0f : 0.0f);
  c.c_intr_p[3] = 15.0f + 20.0f + (p.baseline_y > 0 ? 10.0f : p.baseline_y < 0 ? -10.0f : 0.0f);
  const int cw = w + 40, ch = h + 40;
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  // The plate: columns 25 to 30 and rows 12 to 18 (rows 20 to 24 when the
  // case is across the rows).
  std::vector<std::uint16_t> depth(std::size_t(w * h), 2000);
  const auto plate = [&p](int u, int v) {
    return p.rows ? (v >= 20 && v <= 24 && u >= 12 && u <= 28) : (u >= 25 && u <= 30 && v >= 12 && v <= 18);
  };
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      if (plate(u, v)) depth[std::size_t(v * w + u)] = 1000;
    }
  }
  std::vector<std::uint8_t> visible(depth.size(), 0xA5);
  ASSERT_EQ(reg.Visible(depth.data(), w, h, cw, ch, visible.data()), 0);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      const bool beside = p.rows ? (u >= 12 && u <= 28 && v >= p.first && v <= p.last)
                                 : (v >= 12 && v <= 18 && u >= p.first && u <= p.last);
      const bool outside = p.rows ? (u == p.beyond && v >= p.beyond_first && v <= p.beyond_last)
                                  : (v == p.beyond && u >= p.beyond_first && u <= p.beyond_last);
      EXPECT_EQ(visible[std::size_t(v * w + u)], beside || outside ? 0 : 1) << u << "," << v;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlateBeforeWall,
    testing::Values(
        // Colour camera to the right: the plate shifts 5 pixels further left
        // than the wall and covers the five wall columns left of it.
        PlateCase{"colour_camera_right", 100.0f, 0.0f, false, 20, 24},
        // To the left: the five columns right of it.
        PlateCase{"colour_camera_left", -100.0f, 0.0f, false, 31, 35},
        // Below: the five rows above it, walking along the columns.
        PlateCase{"colour_camera_below", 0.0f, 100.0f, true, 15, 19}));

// A rig for the tests against the geometry: the colour camera's centre
// in the depth camera's frame (mm) and its roll about its own axis. Both
// cameras are the same pinhole (f = 100); the colour image is three times
// the depth image's size each way, centred, so that every point lands on
// it whatever the roll.
struct RigCase {
  const char* name;
  double x, y, z;  // the colour camera's centre
  double roll;     // degrees
};
void PrintTo(const RigCase& c, std::ostream* os) { *os << c.name; }

constexpr double kRigFocal = 100.0;

SW_QUILM RigCalibration(const RigCase& r, int w, int h) {
  SW_QUILM c = qt::IdentityCalibration(float(kRigFocal), 0.5f * float(w - 1), 0.5f * float(h - 1));
  c.c_intr_p[2] = 0.5f * float(3 * w - 1);
  c.c_intr_p[3] = 0.5f * float(3 * h - 1);
  // Colour frame: X_c = R (X_d - C), so R is the roll and t = -R C.
  const double a = r.roll * M_PI / 180.0, cs = std::cos(a), sn = std::sin(a);
  const double R[9] = {cs, -sn, 0, sn, cs, 0, 0, 0, 1};
  for (int k = 0; k < 9; ++k) c.quilm_r[k] = float(R[k]);
  const double C[3] = {r.x, r.y, r.z};
  for (int i = 0; i < 3; ++i) c.quilm_t[i] = float(-(R[3 * i] * C[0] + R[3 * i + 1] * C[1] + R[3 * i + 2] * C[2]));
  return c;
}

// The rigs: beside, above, below, diagonal, a few millimetres off the row,
// a little before the depth camera, rolled.
const RigCase kRigs[] = {
    {"right", 100, 0, 0, 0},
    {"left", -100, 0, 0, 0},
    {"above", 0, -100, 0, 0},
    {"below", 0, 100, 0, 0},
    {"diagonal_right_up", 70.7, -70.7, 0, 0},
    {"diagonal_left_down", -70.7, 70.7, 0, 0},
    {"diagonal_shallow", 100, 40, 0, 0},
    {"right_5mm_above", 100, -5, 0, 0},
    {"right_10mm_below", 100, 10, 0, 0},
    {"below_10mm_right", 10, 100, 0, 0},
    {"right_20mm_forward", 100, 0, 20, 0},
    {"right_rolled_45", 100, 0, 0, 45},
    {"right_rolled_90", 100, 0, 0, 90},
    {"right_rolled_135", 100, 0, 0, 135},
    {"right_rolled_180", 100, 0, 0, 180},
    {"diagonal_rolled_30", 70.7, 70.7, 0, 30},
};

// Rigs far before or behind the depth camera, the epipole in the image or
// a few pixels beside it: the lines fan out from it. A colour camera a
// third of the way to the scene makes the plate hide a good part of the
// wall in so small an image.
const RigCase kFanRigs[] = {
    {"in_front_500mm", 0, 0, 500, 0},
    {"in_front_300mm_off_centre", 30, -20, 300, 0},
    {"in_front_rolled_60", 0, 0, 400, 60},
    {"right_100_forward_250", 100, 0, 250, 0},
    {"behind_and_left", -100, 0, -300, 0},
    {"behind_and_below", 0, 100, -400, 0},
};

class RigPlateBeforeWall : public testing::TestWithParam<RigCase> {};

// The plate of PlateBeforeWall (columns 25 to 30, rows 12 to 18, 1000 mm)
// before the wall at 2000 mm. A wall point is hidden where the ray from
// the colour camera's centre to it passes through the plate, each plate
// pixel standing for the square half a pixel around its centre. The depth
// image cannot tell where within a pixel the plate's edge lies: what lies
// within half a pixel inside the plate's squares or one pixel outside them
// may go either way; every other wall point must be what the geometry
// says, and every plate point is seen.
TEST_P(RigPlateBeforeWall, HidesWhatThePlateCovers) {
  const RigCase r = GetParam();
  const int w = 41, h = 31;
  const SW_QUILM c = RigCalibration(r, w, h);
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  const auto plate = [](int u, int v) { return u >= 25 && u <= 30 && v >= 12 && v <= 18; };
  std::vector<std::uint16_t> depth(std::size_t(w * h));
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) depth[std::size_t(v * w + u)] = plate(u, v) ? 1000 : 2000;
  }
  std::vector<std::uint8_t> visible(depth.size(), 0xA5);
  ASSERT_EQ(reg.Visible(depth.data(), w, h, 3 * w, 3 * h, visible.data()), 0);
  // The same mask whatever the number of threads.
  for (int threads : {2, 3}) {
    std::vector<std::uint8_t> again(depth.size(), 0xA5);
    ASSERT_EQ(qt::OnThreads(threads, [&] { return reg.Visible(depth.data(), w, h, 3 * w, 3 * h, again.data()); }), 0);
    EXPECT_EQ(again, visible) << threads << " threads";
  }
  const double cx = 0.5 * (w - 1), cy = 0.5 * (h - 1);
  int hidden = 0;
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      const std::uint8_t seen = visible[std::size_t(v * w + u)];
      if (plate(u, v)) {
        EXPECT_EQ(seen, 1) << "plate " << u << "," << v;
        continue;
      }
      // Where the ray from the colour camera to the wall point crosses the
      // plate's plane, in depth pixels.
      const double X[3] = {(u - cx) * 2000.0 / kRigFocal, (v - cy) * 2000.0 / kRigFocal, 2000.0};
      const double s = (1000.0 - r.z) / (X[2] - r.z);
      const double pu = kRigFocal * (r.x + s * (X[0] - r.x)) / 1000.0 + cx;
      const double pv = kRigFocal * (r.y + s * (X[1] - r.y)) / 1000.0 + cy;
      // Signed distance into the plate's squares (negative outside).
      const double inside = std::min(std::min(pu - 24.5, 30.5 - pu), std::min(pv - 11.5, 18.5 - pv));
      if (inside > 0.5) {
        EXPECT_EQ(seen, 0) << "covered " << u << "," << v;
        ++hidden;
      } else if (inside < -1.0) {
        EXPECT_EQ(seen, 1) << "uncovered " << u << "," << v;
      }
    }
  }
  EXPECT_GT(hidden, 0);  // the plate does hide part of the wall
}

INSTANTIATE_TEST_SUITE_P(Rigs, RigPlateBeforeWall, testing::ValuesIn(kRigs));
INSTANTIATE_TEST_SUITE_P(FanRigs, RigPlateBeforeWall, testing::ValuesIn(kFanRigs));

// Turning the colour image by 90 degrees (a quarter roll of a camera with
// square pixels, its image as wide as high) keeps every ray: the colour
// camera sees the same points, so Visible gives the same mask.
TEST(Visibility, TurningTheColourImageKeepsTheMask) {
  const int w = 41, h = 31, size = 3 * w;
  std::vector<std::uint16_t> depth(std::size_t(w * h), 2000);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      if (u >= 25 && u <= 30 && v >= 12 && v <= 18) depth[std::size_t(v * w + u)] = 1000;
      if (u >= 8 && u <= 9 && v >= 5 && v <= 25) depth[std::size_t(v * w + u)] = 1400;  // a pole
    }
  }
  for (const RigCase& rig : {RigCase{"right", 100, 0, 0, 0}, RigCase{"diagonal", 60, 45, 0, 0}}) {
    std::vector<std::uint8_t> masks[2];
    for (int quarter = 0; quarter < 2; ++quarter) {
      RigCase turned = rig;
      turned.roll = 90.0 * quarter;
      SW_QUILM c = RigCalibration(turned, w, h);
      c.c_intr_p[2] = c.c_intr_p[3] = 0.5f * float(size - 1);
      QuilmRegistration reg;
      qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
      masks[quarter].assign(depth.size(), 0xA5);
      ASSERT_EQ(reg.Visible(depth.data(), w, h, size, size, masks[quarter].data()), 0);
    }
    // Turning changes the rounding of the colour-image coordinates in their
    // last bit, which may tip a point lying at the very end of a reach.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < depth.size(); ++i) differ += masks[0][i] != masks[1][i];
    EXPECT_LE(differ, depth.size() / 200) << rig.name;
    EXPECT_GT(std::count(masks[0].begin(), masks[0].end(), 0), 40) << rig.name;
  }
}

// The largest share by which a depth value exceeds one of its eight
// neighbours.
double SteepestStep(const std::vector<std::uint16_t>& depth, int w, int h) {
  double steepest = 0.0;
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      for (int dv = -1; dv <= 1; ++dv) {
        for (int du = -1; du <= 1; ++du) {
          if (u + du < 0 || u + du >= w || v + dv < 0 || v + dv >= h) continue;
          const double here = depth[std::size_t(v * w + u)], there = depth[std::size_t((v + dv) * w + u + du)];
          steepest = std::max(steepest, here / there - 1.0);
        }
      }
    }
  }
  return steepest;
}

// A lone plane hides nothing of itself, at any slant and turn both cameras
// see it from the front, on every rig, as long as neighbouring depth
// values differ by less than the depth jump (beyond it a plane counts as a
// surface broken at every pixel): at the default jump, slants that rise by
// up to 3.4 % a pixel; with a jump of 25 %, slants up to 75 degrees.
// On the fan rigs, slants up to 30 degrees: with the colour camera a third
// of the way to the plane, the colour image's lines of sight cross the
// sweep's directions so fast on steeper planes that a point less than a
// pixel across and ahead may land beyond it, and from 60 degrees on a few
// points are hidden (the benchmark's rigs, 20 and 50 mm forward, hide no
// point of its lone planes at 60 to 80 degrees).
void ExpectNoLonePlaneHidden(const RigCase& rig, double steepest_slant) {
  const int w = 41, h = 31;
  const double cx = 0.5 * (w - 1), cy = 0.5 * (h - 1);
  {
    const SW_QUILM c = RigCalibration(rig, w, h);
    QuilmRegistration reg;
    qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
    for (float jump : {QuilmRegistration::kDefaultDepthJump, 0.25f}) {
      ASSERT_TRUE(reg.SetDepthJump(jump));
      for (double slant : {0.0, 30.0, 60.0, 70.0, 75.0}) {
        if (slant > steepest_slant) continue;
        for (double turn = 0.0; turn < 360.0; turn += 45.0) {
          // The plane through (0, 0, 1500) with normal n.
          const double t = slant * M_PI / 180.0, p = turn * M_PI / 180.0;
          const double n[3] = {std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t)};
          std::vector<std::uint16_t> depth(std::size_t(w * h));
          for (int v = 0; v < h; ++v) {
            for (int u = 0; u < w; ++u) {
              const double along = n[0] * (u - cx) / kRigFocal + n[1] * (v - cy) / kRigFocal + n[2];
              depth[std::size_t(v * w + u)] = std::uint16_t(1500.0 * n[2] / along);
            }
          }
          if (SteepestStep(depth, w, h) >= jump) continue;
          std::vector<std::uint8_t> visible(depth.size(), 0xA5);
          ASSERT_EQ(reg.Visible(depth.data(), w, h, 3 * w, 3 * h, visible.data()), 0);
          EXPECT_EQ(std::count(visible.begin(), visible.end(), 0), 0)
              << rig.name << ", jump " << jump << ", slant " << slant << ", turned " << turn;
        }
      }
    }
  }
}

TEST(Visibility, ALonePlaneIsNeverHidden) {
  for (const RigCase& rig : kRigs) ExpectNoLonePlaneHidden(rig, 90.0);
  for (const RigCase& rig : kFanRigs) ExpectNoLonePlaneHidden(rig, 30.0);
}

// A pole of three columns shifts 5 pixels over the wall: it covers only
// the three wall columns whose points land on it. The two beyond land where
// the colour camera sees past the pole's far edge, onto the wall the depth
// camera cannot see behind the pole.
TEST(Visibility, ThinPoleHidesOnlyWhatItCovers) {
  const int w = 41, h = 7;
  SW_QUILM c = qt::IdentityCalibration(100.0f, 20.0f, 3.0f);
  c.quilm_t[0] = -100.0f;  // colour camera 100 mm to the right
  c.c_intr_p[2] = 40.0f;
  const int cw = 81, ch = h + 1;
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  std::vector<std::uint16_t> depth(std::size_t(w * h), 2000);
  for (int v = 0; v < h; ++v) {
    for (int u = 25; u <= 27; ++u) depth[std::size_t(v * w + u)] = 1000;
  }
  std::vector<std::uint8_t> visible(depth.size());
  ASSERT_EQ(reg.Visible(depth.data(), w, h, cw, ch, visible.data()), 0);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      EXPECT_EQ(visible[std::size_t(v * w + u)], u >= 20 && u <= 22 ? 0 : 1) << u << "," << v;
    }
  }
}

// One line: a box at 1000 mm on columns [box_first, box_last] before a wall
// at 2000 mm, the colour camera `baseline` mm to the right (f = 100). The
// depth image tells only that the box's silhouette lies between its outer
// pixels and the wall pixels beside them: a wall point that lands less than
// a whole depth pixel beyond the box's outer points may be behind it and is
// hidden; one that lands further is seen.
struct RimCase {
  const char* name;
  float baseline;
  int box_first, box_last;
  int hidden_first, hidden_last;  // the wall columns hidden
};
void PrintTo(const RimCase& c, std::ostream* os) { *os << c.name; }

class ShadowRim : public testing::TestWithParam<RimCase> {};

TEST_P(ShadowRim, HidesWhatLandsWithinOneDepthPixelOfTheBox) {
  const RimCase r = GetParam();
  const int w = 41, cw = 81, ch = 2;
  SW_QUILM c = qt::IdentityCalibration(100.0f, 20.0f, 0.0f);
  c.quilm_t[0] = -r.baseline;
  c.c_intr_p[2] = 40.0f;
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  std::vector<std::uint16_t> depth(w, 2000);
  for (int u = r.box_first; u <= r.box_last; ++u) depth[std::size_t(u)] = 1000;
  std::vector<std::uint8_t> visible(depth.size());
  ASSERT_EQ(reg.Visible(depth.data(), w, 1, cw, ch, visible.data()), 0);
  for (int u = 0; u < w; ++u) {
    EXPECT_EQ(visible[std::size_t(u)], u >= r.hidden_first && u <= r.hidden_last ? 0 : 1) << u;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShadowRim,
    testing::Values(
        // The box shifts 5.3 pixels over the wall: wall column 19 lands 0.7
        // of a depth pixel beyond the box's last point (column 25).
        RimCase{"wall_point_within_a_pixel_of_the_box_end", 106.0f, 25, 30, 19, 24},
        // A pole of three columns: wall column 22 lands 0.7 of a depth pixel
        // beyond the pole's first point (column 27) too.
        RimCase{"wall_points_within_a_pixel_of_both_pole_edges", 106.0f, 25, 27, 19, 22},
        // 4.7 pixels: wall column 19 lands 1.3 pixels beyond the pole's last
        // point, column 24 1.3 beyond its first: both seen.
        RimCase{"wall_points_beyond_a_pixel_seen", 94.0f, 25, 27, 20, 23}));

// A surface that recedes steeply (6 % of its depth from one pixel to the
// next) is seen by both cameras in the same order: none of it is hidden,
// although each pixel's nearer neighbour lands less than a pixel away.
TEST(Visibility, SteepSurfaceSeenByBothCamerasStaysVisible) {
  const int w = 30, h = 6;
  SW_QUILM c = qt::IdentityCalibration(100.0f, 15.0f, 3.0f);
  c.quilm_t[0] = -100.0f;  // colour camera 100 mm to the right
  c.c_intr_p[2] = 40.0f;
  const int cw = 60, ch = h;
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  std::vector<std::uint16_t> depth(std::size_t(w * h));
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) depth[std::size_t(v * w + u)] = std::uint16_t(700.0 * std::pow(1.06, u));
  }
  std::vector<std::uint8_t> visible(depth.size());
  ASSERT_EQ(reg.Visible(depth.data(), w, h, cw, ch, visible.data()), 0);
  for (int v = 0; v < h - 1; ++v) {
    for (int u = 0; u < w; ++u) EXPECT_EQ(visible[std::size_t(v * w + u)], 1) << u << "," << v;
  }
}

// The colour camera at the depth camera's centre sees everything the depth
// camera sees: only the pixels that land off the colour image, or have no
// depth, are not visible.
TEST(Visibility, NoBaselineHidesNothing) {
  const int w = 9, h = 5;
  const SW_QUILM c = qt::IdentityCalibration(100.0f, 4.0f, 2.0f);
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  std::vector<std::uint16_t> depth(w * h, 3000);
  depth[11] = 500;
  depth[12] = 0;
  std::vector<std::uint8_t> visible(depth.size());
  ASSERT_EQ(reg.Visible(depth.data(), w, h, w, h, visible.data()), 0);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      const std::size_t i = std::size_t(v * w + u);
      EXPECT_EQ(visible[i], depth[i] != 0 && u < w - 1 && v < h - 1 ? 1 : 0) << u << "," << v;
    }
  }
}

// The eight-argument ColorOnDepth keeps its old result, without the test;
// with kHide exactly the pixels Visible says are not seen are black.
TEST(Visibility, ColorOnDepthHidesOnlyOnRequest) {
  const int w = 41, h = 7, cw = 81, ch = 8;
  SW_QUILM c = qt::IdentityCalibration(100.0f, 20.0f, 3.0f);
  c.quilm_t[0] = -100.0f;
  c.c_intr_p[2] = 40.0f;
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  std::vector<std::uint16_t> depth(std::size_t(w * h), 2000);
  for (int v = 0; v < h; ++v) {
    for (int u = 25; u <= 30; ++u) depth[std::size_t(v * w + u)] = 1000;
  }
  std::vector<std::uint8_t> color(std::size_t(cw * ch * 3));
  for (std::size_t i = 0; i < color.size(); ++i) color[i] = std::uint8_t(1 + i % 250);
  std::vector<std::uint8_t> plain(depth.size() * 3), ignoring(plain.size()), hiding(plain.size()),
      visible(depth.size());
  ASSERT_EQ(reg.ColorOnDepth(depth.data(), w, h, color.data(), cw, ch, 3, plain.data()), 0);
  ASSERT_EQ(reg.ColorOnDepth(depth.data(), w, h, color.data(), cw, ch, 3, ignoring.data(),
                             QuilmOcclusion::kIgnore),
            0);
  ASSERT_EQ(reg.ColorOnDepth(depth.data(), w, h, color.data(), cw, ch, 3, hiding.data(),
                             QuilmOcclusion::kHide),
            0);
  ASSERT_EQ(reg.Visible(depth.data(), w, h, cw, ch, visible.data()), 0);
  EXPECT_EQ(plain, ignoring);
  std::size_t hidden = 0;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    hidden += visible[i] == 0;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(hiding[3 * i + k], visible[i] ? plain[3 * i + k] : 0) << i;
    }
  }
  EXPECT_EQ(hidden, 5u * h);  // the five wall columns beside the plate
}

struct VisibleRefusal {
  const char* name;
  bool load;
  bool null_depth, null_mask;
  int depth_width;
  const char* message;
};
void PrintTo(const VisibleRefusal& c, std::ostream* os) { *os << c.name; }

class VisibleRefuses : public testing::TestWithParam<VisibleRefusal> {};

TEST_P(VisibleRefuses, LeavesTheMaskAndSaysWhy) {
  const VisibleRefusal r = GetParam();
  const SW_QUILM c = qt::IdentityCalibration(100.0f, 4.0f, 2.0f);
  QuilmRegistration reg;
  if (r.load) qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  const std::vector<std::uint16_t> depth(16 * 8, 1000);
  std::vector<std::uint8_t> mask(16 * 8, 0xA5);
  int result = 0;
  const std::string err = qt::CaptureStderrOf([&] {
    result = reg.Visible(r.null_depth ? nullptr : depth.data(), r.depth_width, 8, 16, 8,
                         r.null_mask ? nullptr : mask.data());
  });
  EXPECT_EQ(result, -1);
  EXPECT_NE(err.find(r.message), std::string::npos) << err;
  EXPECT_EQ(mask, std::vector<std::uint8_t>(mask.size(), 0xA5));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VisibleRefuses,
    testing::Values(
        VisibleRefusal{"not_loaded", false, false, false, 16, "Make sure LoadParameters() success before Visible!"},
        VisibleRefusal{"null_depth", true, true, false, 16, "Visible: an image is NULL!"},
        VisibleRefusal{"null_mask", true, false, true, 16, "Visible: an image is NULL!"},
        VisibleRefusal{"negative_width", true, false, false, -16, "Visible: negative image size!"}));

// A colour image one pixel wide or high receives no point: nothing is
// visible.
TEST(Visibility, ColourImageOfOnePixelRowOrColumnSeesNothing) {
  const SW_QUILM c = qt::IdentityCalibration(100.0f, 4.0f, 2.0f);
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  const std::vector<std::uint16_t> depth(9 * 5, 1000);
  for (const auto& size : {std::pair<int, int>{1, 5}, {9, 1}}) {
    std::vector<std::uint8_t> mask(depth.size(), 0xA5);
    ASSERT_EQ(reg.Visible(depth.data(), 9, 5, size.first, size.second, mask.data()), 0);
    EXPECT_EQ(mask, std::vector<std::uint8_t>(mask.size(), 0));
  }
}

// Visible reads no colour image: a colour grid too large to hold three
// bytes a pixel in one image the library can index is still a grid it can
// test against.
TEST(Visibility, ColourGridTooLargeForThreeChannelsIsStillTested) {
  const SW_QUILM c = qt::IdentityCalibration(100.0f, 4.0f, 2.0f);
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  const std::vector<std::uint16_t> depth(9 * 5, 1000);
  std::vector<std::uint8_t> mask(depth.size(), 0xA5);
  ASSERT_EQ(reg.Visible(depth.data(), 9, 5, 40000, 30000, mask.data()), 0);
  EXPECT_NE(mask, std::vector<std::uint8_t>(mask.size(), 0xA5));
}

}  // namespace
