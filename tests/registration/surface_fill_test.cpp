// Surface fill (QuilmFill::kSurface): against the scalar reference bit for
// bit on 1 to 3 threads, and on small scenes whose result is known.
#include <limits>

#include "quilm_flavour.h"
#include "quilm_registration.h"
#include "test_support.h"

namespace {

// Registers one frame with surface fill; the timing line is dropped.
std::vector<std::uint16_t> Surface(QuilmRegistration& reg, const std::vector<std::uint16_t>& depth,
                                   int dw, int dh, int cw, int ch, int threads = 1) {
  std::vector<std::uint16_t> out(std::size_t(cw) * std::size_t(ch), 0xBEEF);
  int result = -1;
  qt::CaptureStderrOf([&] {
    result = qt::OnThreads(threads, [&] { return reg.Register(depth.data(), dw, dh, out.data(), cw, ch); });
  });
  EXPECT_EQ(result, 0);
  return out;
}

struct SurfaceCase {
  bool distortion;
  float jump;
  qt::Scene scene;
};
void PrintTo(const SurfaceCase& c, std::ostream* os) {
  *os << (c.distortion ? "distorted_" : "linear_") << "jump_" << c.jump << "_";
  qt::PrintTo(c.scene, os);
}

class SurfaceGrid : public testing::TestWithParam<SurfaceCase> {};

// Every settings case on 1, 2 and 3 threads. Where triangles overlap, the
// nearest depth stays whoever draws first, so the threads' bands and the
// values they hand each other never change the result.
TEST_P(SurfaceGrid, EqualsTheReferenceBitForBit) {
  const SurfaceCase g = GetParam();
  const qt::Scene& s = g.scene;
  std::mt19937 rng(31337);
  for (int round = 0; round < 6; ++round) {
    const qt::SettingsCase& set = qt::kSettings[round % 3];
    const SW_QUILM c = qt::RandomCalibration(rng, s.dw, s.dh, s.cw, s.ch);
    QuilmRegistration reg;
    qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
    reg.EnableDistortion(g.distortion);
    reg.SetDepthUnit(set.unit);
    reg.SetDepthRange(set.lo, set.hi);
    reg.SetFill(QuilmFill::kSurface);
    ASSERT_TRUE(reg.SetDepthJump(g.jump));
    const auto depth = qt::RandomScene(rng, s.dw, s.dh);
    ref::Settings rs;
    rs.distortion = g.distortion;
    rs.unit = set.unit;
    rs.min_mm = set.lo;
    rs.max_mm = set.hi;
    const auto table = g.distortion ? ref::DistortedTable(c, s.dw, s.dh) : ref::LinearTable(c, s.dw, s.dh);
    const auto expected =
        ref::SurfaceFill(c, rs, table, {depth.data(), s.dw, s.dh, s.cw, s.ch}, g.jump);
    for (int threads : {1, 2, 3}) {
      ASSERT_EQ(Surface(reg, depth, s.dw, s.dh, s.cw, s.ch, threads), expected)
          << "round " << round << ", " << threads << " threads";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SurfaceGrid,
    testing::Values(SurfaceCase{false, 0.05f, {64, 48, 64, 48}},
                    SurfaceCase{true, 0.05f, {64, 48, 128, 72}},
                    SurfaceCase{false, 0.05f, {64, 48, 200, 150}},
                    SurfaceCase{true, 0.05f, {37, 23, 50, 31}},
                    SurfaceCase{false, 0.0f, {64, 48, 32, 24}},
                    SurfaceCase{true, std::numeric_limits<float>::infinity(), {64, 48, 128, 72}}));

// Both cameras the same pinhole: every depth pixel lands on the colour
// pixel of its own place, and a flat surface covers the whole image, the
// last row and column included.
std::unique_ptr<QuilmRegistration> IdentityRegistration(float f, float cx, float cy) {
  const SW_QUILM c = qt::IdentityCalibration(f, cx, cy);
  auto reg = std::make_unique<QuilmRegistration>();
  qt::CaptureStdoutOf([&] { reg->LoadParameters(&c); });
  reg->SetFill(QuilmFill::kSurface);
  return reg;
}

TEST(SurfaceFill, FlatSurfaceCoversTheWholeImage) {
  auto reg = IdentityRegistration(100.0f, 4.0f, 3.0f);
  const std::vector<std::uint16_t> depth(9 * 7, 1000);
  EXPECT_EQ(Surface(*reg, depth, 9, 7, 9, 7), depth);
}

// A colour image twice the depth image's resolution: the pixels between the
// depth pixels get the plane's depth between theirs.
TEST(SurfaceFill, InterpolatesAlongThePlane) {
  QuilmRegistration reg;
  SW_QUILM c = qt::IdentityCalibration(100.0f, 0.0f, 0.0f);
  c.c_intr_p[0] = c.c_intr_p[1] = 200.0f;  // colour pixels half as large
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  reg.SetFill(QuilmFill::kSurface);
  const int w = 5, h = 3;
  std::vector<std::uint16_t> depth(w * h);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) depth[std::size_t(v * w + u)] = std::uint16_t(1000 + 10 * u);
  }
  const auto out = Surface(reg, depth, w, h, 2 * w - 1, 2 * h - 1);
  // Colour pixel 2u lies on depth column u; 2u + 1 halfway to the next.
  for (int y = 0; y < 2 * h - 1; ++y) {
    for (int x = 0; x < 2 * w - 1; ++x) EXPECT_EQ(out[std::size_t(y * (2 * w - 1) + x)], 1000 + 5 * x) << x << "," << y;
  }
}

// Two halves of a frame at depths near and far: the triangles across the
// step are drawn only while the step is within the depth jump; otherwise
// the colour pixels between the halves stay empty.
struct StepCase {
  const char* name;
  std::uint16_t near_depth, far_depth;
  float jump;
  bool bridged;
};
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class DepthStep : public testing::TestWithParam<StepCase> {};

TEST_P(DepthStep, IsBridgedOnlyWithinTheJump) {
  const StepCase p = GetParam();
  QuilmRegistration reg;
  SW_QUILM c = qt::IdentityCalibration(100.0f, 0.0f, 0.0f);
  c.c_intr_p[0] = c.c_intr_p[1] = 200.0f;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  reg.SetFill(QuilmFill::kSurface);
  ASSERT_TRUE(reg.SetDepthJump(p.jump));
  const int w = 6, h = 3, cw = 2 * w - 1, ch = 2 * h - 1;
  std::vector<std::uint16_t> depth(w * h);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) depth[std::size_t(v * w + u)] = u < 3 ? p.near_depth : p.far_depth;
  }
  const auto out = Surface(reg, depth, w, h, cw, ch);
  for (int y = 0; y < ch; ++y) {
    // Colour column 5 lies halfway between depth columns 2 and 3.
    EXPECT_EQ(out[std::size_t(y * cw + 4)], p.near_depth);
    EXPECT_EQ(out[std::size_t(y * cw + 5)] != 0, p.bridged) << y;
    EXPECT_EQ(out[std::size_t(y * cw + 6)], p.far_depth);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DepthStep,
    testing::Values(StepCase{"at_the_jump", 1000, 1050, 0.05f, true},
                    StepCase{"one_unit_beyond", 1000, 1051, 0.05f, false},
                    StepCase{"no_jump_allowed_flat", 1000, 1000, 0.0f, true},
                    StepCase{"no_jump_allowed_step", 1000, 1001, 0.0f, false},
                    StepCase{"every_jump_allowed", 500, 4000, std::numeric_limits<float>::infinity(), true}));

// A plate before a wall, the colour camera 100 mm to the right: the plate
// covers the wall where both land (nearer wins), and the colour pixels that
// see the wall the depth camera cannot see behind the plate stay empty:
// no triangle bridges the plate's edge.
TEST(SurfaceFill, ShadowBesideANearSurfaceStaysEmpty) {
  QuilmRegistration reg;
  SW_QUILM c = qt::IdentityCalibration(100.0f, 20.0f, 3.0f);
  c.quilm_t[0] = -100.0f;  // nearer points shift left: 10 pixels at 1000 mm, 5 at 2000 mm
  c.c_intr_p[2] = 40.0f;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  reg.SetFill(QuilmFill::kSurface);
  const int w = 41, h = 7, cw = 81, ch = 7;
  std::vector<std::uint16_t> depth(std::size_t(w * h), 2000);
  for (int v = 0; v < h; ++v) {
    for (int u = 25; u <= 30; ++u) depth[std::size_t(v * w + u)] = 1000;
  }
  const auto out = Surface(reg, depth, w, h, cw, ch);
  // On the colour image: the wall left of the plate up to 20 + 19 = 39,
  // the plate from 25 + 10 = 35 to 40, then the wall from 31 + 15 = 46.
  for (int y = 0; y < ch; ++y) {
    for (int x = 15; x <= 55; ++x) {
      const std::uint16_t expected = x < 35 ? 2000 : x <= 40 ? 1000 : x < 46 ? 0 : 2000;
      EXPECT_EQ(out[std::size_t(y * cw + x)], expected) << x << "," << y;
    }
  }
}

// A depth pixel without depth takes the four triangles it is a corner of;
// the other triangle of each quad it belongs to is still drawn.
TEST(SurfaceFill, CornerWithoutDepthTakesOnlyItsTriangles) {
  QuilmRegistration reg;
  SW_QUILM c = qt::IdentityCalibration(100.0f, 0.0f, 0.0f);
  c.c_intr_p[0] = c.c_intr_p[1] = 200.0f;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  reg.SetFill(QuilmFill::kSurface);
  const int w = 5, h = 5, cw = 9, ch = 9;
  std::vector<std::uint16_t> depth(w * h, 1000);
  depth[2 * w + 2] = 0;  // the centre
  const auto out = Surface(reg, depth, w, h, cw, ch);
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      // Around colour (4, 4): the triangles with the centre as a corner
      // cover the square of side 2 about it, but for (3, 3) and (5, 5),
      // which lie on the diagonal edges of the quads' other triangles, and
      // those are drawn.
      const int dx = x - 4, dy = y - 4;
      const bool hole = std::abs(dx) <= 1 && std::abs(dy) <= 1 && !(dx == dy && dx != 0);
      EXPECT_EQ(out[std::size_t(y * cw + x)], hole ? 0 : 1000) << x << "," << y;
    }
  }
}

// Corners whose depth lies outside the depth range are no corners.
TEST(SurfaceFill, DepthRangeDropsCorners) {
  auto reg = IdentityRegistration(100.0f, 4.0f, 3.0f);
  ASSERT_TRUE(reg->SetDepthRange(500.0f, 1500.0f));
  std::vector<std::uint16_t> depth(9 * 7, 1000);
  for (int v = 0; v < 7; ++v) depth[std::size_t(v * 9 + 8)] = 1600;  // last column beyond
  const auto out = Surface(*reg, depth, 9, 7, 9, 7);
  for (int v = 0; v < 7; ++v) {
    for (int u = 0; u < 9; ++u) EXPECT_EQ(out[std::size_t(v * 9 + u)], u < 8 ? 1000 : 0) << u << "," << v;
  }
}

// The mesh reaching over the image's edges is drawn on the part inside; the
// colour image smaller than the depth image's hull gets no pixel outside.
TEST(SurfaceFill, TrianglesAcrossTheBorderAreClipped) {
  auto reg = IdentityRegistration(100.0f, 4.0f, 3.0f);
  std::vector<std::uint16_t> depth(9 * 7, 1000);
  // Colour image 5 x 4: the depth pixels at u >= 5 or v >= 4 land outside.
  EXPECT_EQ(Surface(*reg, depth, 9, 7, 5, 4), std::vector<std::uint16_t>(5 * 4, 1000));
  // A colour image shifted so that the mesh starts outside on the left.
  SW_QUILM c = qt::IdentityCalibration(100.0f, 4.0f, 3.0f);
  c.c_intr_p[2] = 1.5f;  // depth column u lands on colour column u - 2.5
  QuilmRegistration shifted;
  qt::CaptureStdoutOf([&] { shifted.LoadParameters(&c); });
  shifted.SetFill(QuilmFill::kSurface);
  const auto out = Surface(shifted, depth, 9, 7, 9, 7);
  for (int v = 0; v < 7; ++v) {
    for (int u = 0; u < 9; ++u) EXPECT_EQ(out[std::size_t(v * 9 + u)], u <= 5 ? 1000 : 0) << u << "," << v;
  }
}

// A colour camera whose image is mirrored turns every triangle the other
// way: it still sees the surface from its front and draws it.
TEST(SurfaceFill, MirroredColourImageIsStillDrawn) {
  SW_QUILM c = qt::IdentityCalibration(100.0f, 4.0f, 3.0f);
  c.c_intr_p[0] = -100.0f;  // colour column 8 - u
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  reg.SetFill(QuilmFill::kSurface);
  const std::vector<std::uint16_t> depth(9 * 7, 1000);
  EXPECT_EQ(Surface(reg, depth, 9, 7, 9, 7), depth);
}

// The fill modes: EnableDepthGapFill is kGap (true) or kNone (false), also
// from surface fill; QUILM's modes keep their output.
TEST(SurfaceFill, FillModesAndTheGapFillSwitch) {
  std::mt19937 rng(8);
  const qt::Scene s{40, 30, 80, 60};
  const SW_QUILM c = qt::RandomCalibration(rng, s.dw, s.dh, s.cw, s.ch);
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  EXPECT_EQ(reg.Fill(), QuilmFill::kNone);
  reg.SetFill(QuilmFill::kSurface);
  EXPECT_EQ(reg.Fill(), QuilmFill::kSurface);
  EXPECT_FALSE(reg.DepthGapFillEnabled());
  reg.EnableDepthGapFill(true);
  EXPECT_EQ(reg.Fill(), QuilmFill::kGap);
  EXPECT_TRUE(reg.Engine().DepthGapFillEnabled());
  reg.SetFill(QuilmFill::kSurface);
  EXPECT_FALSE(reg.Engine().DepthGapFillEnabled());
  reg.EnableDepthGapFill(false);
  EXPECT_EQ(reg.Fill(), QuilmFill::kNone);

  const auto depth = qt::RandomScene(rng, s.dw, s.dh);
  for (QuilmFill mode : {QuilmFill::kNone, QuilmFill::kGap}) {
    reg.SetFill(mode);
    auto engine = qt::LoadedEngine(c, s.dw, s.dh);
    engine->EnableDepthGapFill(mode == QuilmFill::kGap);
    std::vector<std::uint16_t> out(std::size_t(s.cw * s.ch));
    qt::CaptureStderrOf([&] { reg.Register(depth.data(), s.dw, s.dh, out.data(), s.cw, s.ch); });
    EXPECT_EQ(out, qt::RunFrame(*engine, depth, s.dw, s.dh, s.cw, s.ch));
  }
}

TEST(SurfaceFill, DepthJumpMustBeANumberAtLeastZero) {
  QuilmRegistration reg;
  EXPECT_EQ(reg.DepthJump(), QuilmRegistration::kDefaultDepthJump);
  for (float bad : {-0.01f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    EXPECT_FALSE(reg.SetDepthJump(bad));
    EXPECT_EQ(reg.DepthJump(), QuilmRegistration::kDefaultDepthJump);
  }
  for (float good : {0.0f, 0.2f, std::numeric_limits<float>::infinity()}) {
    EXPECT_TRUE(reg.SetDepthJump(good));
    EXPECT_EQ(reg.DepthJump(), good);
  }
}

// Surface frames are checked and timed as every frame: the same messages
// in the same order, the output untouched on failure, one timing line.
struct FrameRefusal {
  const char* name;
  bool load, null_depth, null_out;
  const char* message;
};
void PrintTo(const FrameRefusal& c, std::ostream* os) { *os << c.name; }

class SurfaceFrameChecks : public testing::TestWithParam<FrameRefusal> {};

TEST_P(SurfaceFrameChecks, RefuseAsQuilmDoes) {
  const FrameRefusal r = GetParam();
  const SW_QUILM c = qt::IdentityCalibration(100.0f, 4.0f, 3.0f);
  QuilmRegistration reg;
  if (r.load) qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  reg.SetFill(QuilmFill::kSurface);
  const std::vector<std::uint16_t> depth(9 * 7, 1000);
  std::vector<std::uint16_t> out(9 * 7, 0xBEEF);
  int result = 0;
  const std::string err = qt::CaptureStderrOf([&] {
    result = reg.Register(r.null_depth ? nullptr : depth.data(), 9, 7, r.null_out ? nullptr : out.data(), 9, 7);
  });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(qt::WithoutTiming(err), r.message);
#if QUILM_FRAME_CLOCK != QUILM_CLOCK_NONE  // the flavours that time frames
  EXPECT_NE(err, qt::WithoutTiming(err)) << "no timing line";
#endif
  EXPECT_EQ(out, std::vector<std::uint16_t>(out.size(), 0xBEEF));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SurfaceFrameChecks,
    testing::Values(FrameRefusal{"not_loaded", false, false, false, "Make sure LoadParameters() success before QUILM!"},
                    FrameRefusal{"null_depth", true, true, false, "depth_buffer is NULL!"},
                    FrameRefusal{"null_out", true, false, true, "out_depth is NULL!"}));

}  // namespace
