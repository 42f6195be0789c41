// The ground truth behind the registration benchmark and the demo's table:
// where the renderer or a measure goes wrong, every figure built on it is
// wrong without anyone noticing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_scene.h"
#include "metrics.h"
#include "quilm_log.h"
#include "quilm_registration.h"
#include "render.h"

namespace groundtruth {
namespace {

// A 640 x 480 pair without rotation, the colour camera 50 mm to the right
// with the same intrinsics. The principal point lies off the pixel grid so
// that no shadow edge falls exactly on a pixel centre.
SW_QUILM SideBySide() {
  SW_QUILM q{{570.0f, 570.0f, 319.3f, 239.3f},
             {570.0f, 570.0f, 319.3f, 239.3f},
             {1, 0, 0, 0, 1, 0, 0, 0, 1},
             {-50.0f, 0.0f, 0.0f},
             {},
             {}};
  return q;
}

Texture Grey() {
  return [](const Vec3&) { return Look{{0.5, 0.5, 0.5}}; };
}

SceneObject Wall(double z) { return {"wall", Plane{{0, 0, z}, {0, 0, -1}}, Grey()}; }

// The scene frame is the depth camera's.
Scene Make(std::vector<SceneObject> objects) { return Scene(Mat3{}, {0, 0, -1}, std::move(objects)); }

TEST(Camera, ProjectingAPixelsRayGivesThePixelBack) {
  const SW_QUILM q = BenchCalibration(1920, 1080);
  const PixelCoord pixels[] = {{0, 0}, {1919, 0}, {0, 1079}, {1919, 1079}, {960.5, 540.25}, {17.3, 1001.9}};
  for (bool lens : {false, true}) {
    const Camera cam(1920, 1080, q.c_intr_p, q.c_k, lens);
    for (const PixelCoord& p : pixels) {
      const auto back = cam.Project(2345.0 * cam.Ray(p));
      ASSERT_TRUE(back.has_value()) << p.u << "," << p.v;
      EXPECT_NEAR(back->u, p.u, 1e-9) << "lens " << lens;
      EXPECT_NEAR(back->v, p.v, 1e-9) << "lens " << lens;
    }
  }
}

TEST(Camera, ThePrincipalPointLooksAlongTheAxisAndTheLensBendsTheCorners) {
  const SW_QUILM q = BenchCalibration(640, 480);
  const Camera plain(640, 480, q.d_intr_p, q.d_k, false), lens(640, 480, q.d_intr_p, q.d_k, true);
  const Vec3 axis = lens.Ray({q.d_intr_p[2], q.d_intr_p[3]});
  EXPECT_NEAR(axis.x, 0.0, 1e-15);
  EXPECT_NEAR(axis.y, 0.0, 1e-15);
  // k1 < 0 (barrel): a corner pixel sees farther out than without the lens.
  EXPECT_GT(std::fabs(lens.Ray({0, 0}).x), std::fabs(plain.Ray({0, 0}).x) + 0.005);
}

TEST(Camera, APointWhereTheLensFoldsBackIsNotImaged) {
  const float intrinsics[4] = {500, 500, 320, 240};
  const float strong[5] = {-0.5f, 0, 0, 0, 0};  // x (1 - 0.5 r^2) turns back at r = 0.82
  const Camera cam(640, 480, intrinsics, strong, true);
  EXPECT_TRUE(cam.Project({0.5, 0, 1}).has_value());
  EXPECT_FALSE(cam.Project({1.5, 0, 1}).has_value());
  EXPECT_FALSE(cam.Project({0, 0, -1}).has_value());
}

TEST(Render, AWallIsDeliveredAtItsExactDepthAndSeenWhereBothSensorsOverlap) {
  const Rig rig(SideBySide(), 640, 480, 640, 480, false);
  // The wall at 1.1 m, in a scene frame turned by 30 degrees: the ray
  // casts round, and Z may come out a hair below 1100.
  const Mat3 turn = RotationY(30.0);
  const Scene scene(turn, {0, 0, -1}, {{"wall", Plane{turn * Vec3{0, 0, 1100}, turn * Vec3{0, 0, -1}}, Grey()}});
  const View view = Render(scene, rig);
  for (std::size_t i = 0; i < view.depth.size(); ++i) ASSERT_EQ(view.depth[i], 1100) << i;
  for (double z : view.color_z) ASSERT_NEAR(z, 1100.0, 1e-9);
  // The colour camera sits 50 mm to the right: at 1.1 m the two images are
  // 570 * 50 / 1100 = 25.91 pixels apart. Colour columns from 614 image
  // wall beyond the depth sensor's right edge (614 + 25.91 > 639.5); depth
  // columns below 26 lie beyond the colour sensor's left edge
  // (25 - 25.91 < -0.5).
  for (int v : {0, 239, 479}) {
    for (int u = 0; u < 640; ++u) {
      EXPECT_EQ(view.color_sight[view.ColorIndex(u, v)], u >= 614 ? Sight::kOutside : Sight::kSeen) << u;
      EXPECT_EQ(view.depth_sight[view.DepthIndex(u, v)], u < 26 ? Sight::kOutside : Sight::kSeen) << u;
    }
  }
  EXPECT_NEAR(view.depth_in_color[view.DepthIndex(100, 200)].u, 100 - 570.0 * 50 / 1100, 1e-9);
  EXPECT_NEAR(view.depth_in_color[view.DepthIndex(100, 200)].v, 200, 1e-9);
}

TEST(Render, AWallBeyondTheRangeOrWithoutReturnGivesNoDepth) {
  const Rig rig(SideBySide(), 640, 480, 640, 480, false);
  const View far = Render(Make({Wall(1000)}), rig, 999.0);
  const SceneObject glass{"glass", Plane{{0, 0, 1000}, {0, 0, -1}},
                          [](const Vec3&) { return Look{{0.5, 0.7, 0.9}, false, false}; }};
  const View dark = Render(Make({glass}), rig);
  for (const View* view : {&far, &dark}) {
    for (std::uint16_t d : view->depth) ASSERT_EQ(d, 0);
    for (Sight s : view->color_sight) ASSERT_EQ(s, Sight::kNoReturn);
    for (Sight s : view->depth_sight) ASSERT_EQ(s, Sight::kNoReturn);
  }
}

// A 200 mm square at 0.5 m in front of the wall at 1 m. From the depth
// camera it hides the wall at |x| < 200 mm; from the colour camera (centre
// at x = 50) the wall at -250 < x < 150. So the colour camera sees the wall
// at 150 < x < 200, hidden from the depth camera: colour columns
// 319.3 + 0.57 (x - 50) in (376.3, 404.8), that is 377 to 404. The depth
// camera sees the wall at -250 < x < -200, hidden from the colour camera:
// depth columns 319.3 + 0.57 x in (176.8, 205.3), that is 177 to 205.
TEST(Render, ASquareBeforeAWallShadowsTheColumnsGeometryPredicts) {
  const Rig rig(SideBySide(), 640, 480, 640, 480, false);
  const SceneObject square{"square", Quad{{-100, -100, 500}, {200, 0, 0}, {0, 200, 0}}, Grey()};
  const View view = Render(Make({Wall(1000), square}), rig);
  const int row = 239;
  for (int u = 0; u < 611; ++u) {
    const std::size_t i = view.ColorIndex(u, row);
    EXPECT_EQ(view.color_sight[i], u >= 377 && u <= 404 ? Sight::kHidden : Sight::kSeen) << u;
    // The square covers colour columns 319.3 + 0.57 * 2 * (x - 50) for x in
    // [-100, 100]: 148.3 to 376.3.
    EXPECT_NEAR(view.color_z[i], u >= 149 && u <= 376 ? 500.0 : 1000.0, 1e-9) << u;
  }
  for (int u = 28; u < 640; ++u) {
    EXPECT_EQ(view.depth_sight[view.DepthIndex(u, row)], u >= 177 && u <= 205 ? Sight::kHidden : Sight::kSeen)
        << u;
  }
}

// --- The measures on views built by hand --------------------------------

// One row of colour pixels and one row of depth pixels.
View Strip(int color_width, int depth_width) {
  View v;
  v.color_width = color_width;
  v.color_height = 1;
  v.depth_width = depth_width;
  v.depth_height = 1;
  v.color.assign(3 * std::size_t(color_width), 100);
  v.color_z.assign(std::size_t(color_width), 1000.0);
  v.color_sight.assign(std::size_t(color_width), Sight::kSeen);
  v.color_object.assign(std::size_t(color_width), 0);
  v.depth.assign(std::size_t(depth_width), 1000);
  v.depth_sight.assign(std::size_t(depth_width), Sight::kSeen);
  v.depth_object.assign(std::size_t(depth_width), 0);
  v.depth_in_color.assign(std::size_t(depth_width), PixelCoord{});
  return v;
}

TEST(DepthMeasures, ShareOfEachKindAndTheGrossThreshold) {
  // Pixels: 0 to 3 seen at true depths 500, 500, 1000, 1000; 4 hidden; 5
  // without any surface.
  View view = Strip(6, 1);
  view.color_z = {500.0, 500.0, 1000.0, 1000.0, 2000.0, NAN};
  view.color_sight[4] = Sight::kHidden;
  view.color_sight[5] = Sight::kNoReturn;
  const struct {
    const char* what;
    std::vector<std::uint16_t> registered;
    double coverage, gross, shadow;
  } cases[] = {
      {"perfect", {500, 500, 1000, 1000, 0, 0}, 100, 0, 0},
      {"nothing", {0, 0, 0, 0, 0, 0}, 0, NAN, 0},
      // max(10 mm, 2 %): 10 mm at 500 mm, 20 mm at 1000 mm.
      {"at the thresholds", {510, 490, 1020, 980, 0, 0}, 100, 0, 0},
      {"past the thresholds", {511, 500, 1021, 1000, 0, 0}, 100, 50, 0},
      {"the shadow filled with its truth", {500, 500, 1000, 1000, 2000, 0}, 100, 0, 50},
      {"a depth where there is no surface", {500, 0, 0, 0, 0, 1000}, 25, 50, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DepthQuality q = MeasureDepthOnColor(view, c.registered.data());
    EXPECT_DOUBLE_EQ(q.Coverage(), c.coverage);
    if (std::isnan(c.gross)) {
      EXPECT_TRUE(std::isnan(q.Gross()));
    } else {
      EXPECT_DOUBLE_EQ(q.Gross(), c.gross);
    }
    EXPECT_DOUBLE_EQ(q.ShadowFill(), c.shadow);
  }
}

TEST(DepthMeasures, MedianAndP99AreNearestRankOverThePixelsGivenADepth) {
  // Errors 1 .. 100 mm at a true depth of 10 m (all below 2 %), and one
  // pixel without depth that must not count.
  View view = Strip(101, 1);
  std::vector<std::uint16_t> registered(101, 0);
  for (int i = 0; i < 100; ++i) {
    view.color_z[std::size_t(i)] = 10000.0;
    registered[std::size_t(i)] = std::uint16_t(10000 + 1 + (i * 37) % 100);
  }
  const DepthQuality q = MeasureDepthOnColor(view, registered.data());
  EXPECT_EQ(q.registered, 100u);
  EXPECT_EQ(q.gross, 0u);
  EXPECT_DOUBLE_EQ(q.median_error_mm, 50.0);
  EXPECT_DOUBLE_EQ(q.p99_error_mm, 99.0);
}

// 5 x 5 depth pixels: the inner 3 x 3 hidden from the colour camera, the
// ring around it seen. Only the centre has no seen neighbour.
View HiddenSquare() {
  View view = Strip(5, 25);
  view.depth_width = 5;
  view.depth_height = 5;
  for (int v = 1; v <= 3; ++v) {
    for (int u = 1; u <= 3; ++u) view.depth_sight[view.DepthIndex(u, v)] = Sight::kHidden;
  }
  for (int i = 0; i < 25; ++i) view.depth_in_color[std::size_t(i)] = {double(i % 5), 0.0};
  return view;
}

TEST(ColorMeasures, GhostingCountsHiddenPixelsAndTheInnerOnesApart) {
  const View view = HiddenSquare();
  const std::uint8_t colour[3] = {100, 100, 100};
  const struct {
    const char* what;
    std::vector<int> coloured;  // depth pixel indices given a colour
    double coverage, ghosting, inner, wrong;
  } cases[] = {
      {"perfect", {0, 1, 2, 3, 4, 5, 9, 10, 14, 15, 19, 20, 21, 22, 23, 24}, 100, 0, 0, 0},
      {"everything", {}, 100, 100, 100, 9.0 / 25 * 100},
      {"the rim of the hidden square", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 7.0 / 16 * 100, 3.0 / 9 * 100, 0, 30},
      {"its centre", {12}, 0, 1.0 / 9 * 100, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> on_depth(3 * 25, 0);
    for (int i = 0; i < 25; ++i) {
      const bool give = c.coloured.empty() ||
                        std::find(c.coloured.begin(), c.coloured.end(), i) != c.coloured.end();
      if (give) std::copy(colour, colour + 3, &on_depth[3 * std::size_t(i)]);
    }
    const ColorQuality q = MeasureColorOnDepth(view, on_depth.data());
    EXPECT_EQ(q.hidden, 9u);
    EXPECT_EQ(q.hidden_inner, 1u);
    EXPECT_DOUBLE_EQ(q.Coverage(), c.coverage);
    EXPECT_DOUBLE_EQ(q.Ghosting(), c.ghosting);
    EXPECT_DOUBLE_EQ(q.GhostingInner(), c.inner);
    EXPECT_DOUBLE_EQ(q.WrongColor(), c.wrong);
  }
}

TEST(ColorMeasures, TheRightColourIsThatOfTheNearestPixelOrOfTheSameObjectAroundIt) {
  // Colour pixels 0 .. 4 in a row, each its own colour; pixels 1 and 3 see
  // object 1, the others object 0. The depth pixel sees object 0 at 2.3.
  View view = Strip(5, 1);
  for (std::size_t i = 0; i < 5; ++i) view.color[3 * i] = std::uint8_t(10 * (i + 1));
  view.color_object = {0, 1, 0, 1, 0};
  view.depth_in_color[0] = {2.3, 0.0};
  const struct {
    const char* what;
    std::uint8_t red;
    Sight sight;
    int object;
    bool right;
  } cases[] = {
      {"the nearest pixel", 30, Sight::kSeen, 0, true},
      {"a neighbour of the same object", 20, Sight::kSeen, 1, true},
      {"a neighbour of another object", 20, Sight::kSeen, 0, false},
      {"the nearest pixel across an edge", 30, Sight::kSeen, 1, true},
      {"two pixels away", 50, Sight::kSeen, 0, false},
      {"a colour no pixel has", 99, Sight::kSeen, 0, false},
      {"a point the colour camera cannot see", 30, Sight::kHidden, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    view.depth_sight[0] = c.sight;
    view.depth_object[0] = c.object;
    const std::uint8_t given[3] = {c.red, 100, 100};
    const ColorQuality q = MeasureColorOnDepth(view, given);
    EXPECT_EQ(q.colored, 1u);
    EXPECT_EQ(q.wrong, c.right ? 0u : 1u);
  }
}

// --- The truth and the library agree where nothing can go wrong ---------

void Quiet(int, const char*, void*) {}

// On a smooth slanted wall with both lens models on, the library's plain
// pass must land within the two truncations (input and output, under 1 mm
// each) and half a colour pixel's slope (under 0.5 mm) of the truth,
// and colour on depth must take every colour from the right place: any
// disagreement in the conventions (direction of R and t, order of the lens
// coefficients, the principal point, which Z is stored) shows up here.
TEST(Agreement, TheLibraryMatchesTheTruthOnASlantedWall) {
  quilm_set_log_handler(Quiet, nullptr);
  const Scene scene(RotationY(20.0) * RotationX(-8.0), {0, 0, -1}, {Wall(1500)});
  for (const auto& [w, h] : {std::pair{640, 480}, std::pair{1280, 720}}) {
    SCOPED_TRACE(w);
    const Rig rig(BenchCalibration(w, h), 640, 480, w, h, true);
    const View view = Render(scene, rig);
    QuilmRegistration reg;
    ASSERT_TRUE(reg.LoadParameters(&rig.calibration()));
    reg.EnableDistortion(true);
    std::vector<std::uint16_t> registered(std::size_t(w) * std::size_t(h));
    ASSERT_EQ(reg.Register(view.depth.data(), 640, 480, registered.data(), w, h), 0);
    const DepthQuality depth = MeasureDepthOnColor(view, registered.data());
    EXPECT_GT(depth.registered, 100000u);
    EXPECT_EQ(depth.gross, 0u);
    EXPECT_LE(depth.p99_error_mm, 2.5);
    std::vector<std::uint8_t> on_depth(3 * 640 * 480);
    ASSERT_EQ(reg.ColorOnDepth(view.depth.data(), 640, 480, view.color.data(), w, h, 3, on_depth.data()), 0);
    const ColorQuality color = MeasureColorOnDepth(view, on_depth.data());
    EXPECT_GT(color.Coverage(), 99.0);
    EXPECT_EQ(color.wrong, 0u);
  }
  quilm_set_log_handler(nullptr, nullptr);
}


// --- The visibility test on rigs of every kind ----------------------------

// The bench's room on the benchmark's rig variants at a quarter of the
// depth size (160 x 120) and colour 320 x 180 (180 x 320 turned), lens
// models on: the occlusion test must hide what the colour camera cannot
// see on every rig and never a lone plane. These are the rigs on which it
// meets its targets; the benchmark's table shows the others.
SW_QUILM QuarterSize(SW_QUILM q) {
  for (int i = 0; i < 4; ++i) q.d_intr_p[i] = i < 2 ? q.d_intr_p[i] / 4.0f : (q.d_intr_p[i] + 0.5f) / 4.0f - 0.5f;
  return q;
}

const RigVariant& VariantNamed(const std::string& name) {
  for (int k = 0; k < kRigVariantCount; ++k) {
    if (name == kRigVariants[k].name) return kRigVariants[k];
  }
  throw std::invalid_argument("no rig variant " + name);
}

class VisibilityOnRigs : public testing::TestWithParam<const char*> {};

TEST_P(VisibilityOnRigs, HidesWhatTheColourCameraCannotSeeAndNoLonePlane) {
  quilm_set_log_handler(Quiet, nullptr);
  const RigVariant& variant = VariantNamed(GetParam());
  const int cw = variant.turned ? 180 : 320, ch = variant.turned ? 320 : 180;
  const Rig rig(QuarterSize(VariantCalibration(variant, 320, 180)), 160, 120, cw, ch, true);
  QuilmRegistration reg;
  ASSERT_TRUE(reg.LoadParameters(&rig.calibration()));
  reg.EnableDistortion(true);
  {
    const View view = Render(BenchScene(), rig);
    std::vector<std::uint8_t> on_depth(3 * 160 * 120);
    ASSERT_EQ(reg.ColorOnDepth(view.depth.data(), 160, 120, view.color.data(), cw, ch, 3, on_depth.data(),
                               QuilmOcclusion::kHide),
              0);
    const ColorQuality q = MeasureColorOnDepth(view, on_depth.data());
    EXPECT_GT(q.hidden, 100u);
    EXPECT_LE(q.Ghosting(), 1.0);
    EXPECT_LE(q.GhostingInner(), 0.1);
    EXPECT_LE(q.WrongColor(), 1.0);
    EXPECT_GT(q.Coverage(), 96.0);  // the rims weigh more at this size
  }
  for (const auto& [slant, turn] : {std::pair{60.0, 0.0}, std::pair{60.0, 90.0}, std::pair{45.0, 225.0}}) {
    const View view = Render(LonePlane(slant, turn), rig);
    std::vector<std::uint8_t> mask(view.depth.size()), landed(3 * view.depth.size());
    ASSERT_EQ(reg.Visible(view.depth.data(), 160, 120, cw, ch, mask.data()), 0);
    // Where the pass places a point at all (colour images hold no black).
    ASSERT_EQ(reg.ColorOnDepth(view.depth.data(), 160, 120, view.color.data(), cw, ch, 3, landed.data()), 0);
    // Near a plane's horizon neighbouring depth values differ by more than
    // the depth jump, and the depth image cannot tell the plane from a
    // staircase of occluding edges: only pixels whose neighbours lie within
    // the jump count.
    const auto within_jump = [&view](int u, int v) {
      const double here = view.depth[view.DepthIndex(u, v)];
      for (int dv = -1; dv <= 1; ++dv) {
        for (int du = -1; du <= 1; ++du) {
          if (u + du < 0 || u + du >= 160 || v + dv < 0 || v + dv >= 120) continue;
          const double there = view.depth[view.DepthIndex(u + du, v + dv)];
          const double jump = 1.0 + QuilmRegistration::kDefaultDepthJump;
          if (there == 0 || here > there * jump || there > here * jump) return false;
        }
      }
      return true;
    };
    std::size_t seen = 0, hidden = 0;
    for (int v = 0; v < 120; ++v) {
      for (int u = 0; u < 160; ++u) {
        const std::size_t i = view.DepthIndex(u, v);
        const bool lands = landed[3 * i] != 0 || landed[3 * i + 1] != 0 || landed[3 * i + 2] != 0;
        if (view.depth_sight[i] != Sight::kSeen || !lands || !within_jump(u, v)) continue;
        ++seen;
        hidden += mask[i] == 0;
      }
    }
    EXPECT_GT(seen, 5000u) << slant << ", " << turn;
    EXPECT_EQ(hidden, 0u) << slant << ", " << turn;
  }
  quilm_set_log_handler(nullptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rigs, VisibilityOnRigs,
                         testing::Values("above", "below", "diagonal", "rolled-45", "rolled-90", "rolled-135",
                                         "rolled-180", "turned-image", "forward-20mm", "in-front"),
                         [](const testing::TestParamInfo<const char*>& rig_case) {
                           std::string name = rig_case.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace groundtruth
