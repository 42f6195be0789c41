#include "sample_scene.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "scene.h"

namespace quilm_demo {

namespace {

using groundtruth::Look;
using groundtruth::Vec3;
using Rgb = std::array<double, 3>;

// Intrinsics fx, fy, cx, cy in pixels of the colour camera's 640 x 480
// mode. The colour camera has the slightly narrower field of view, so
// registered depth shows the one-pixel holes that gap fill closes.
constexpr float kColorIntrinsics[4] = {612.4f, 611.9f, 321.7f, 238.2f};

}  // namespace

SW_QUILM SampleCalibration() {
  return SW_QUILM{
      {577.3f, 576.8f, 318.9f, 242.6f},
      {kColorIntrinsics[0], kColorIntrinsics[1], kColorIntrinsics[2], kColorIntrinsics[3]},
      // Rotation from the depth camera to the colour camera: a few tenths
      // of a degree about each axis, as a mounted pair has.
      {0.999980211f, -0.00211612904f, -0.00592635525f,
       0.00209435681f, 0.999991059f, -0.00367760332f,
       0.00593408477f, 0.00366511871f, 0.999975681f},
      // Translation in mm: the colour camera sits 25 mm to the right.
      {-25.08f, 0.31f, -0.42f},
      // Lens coefficients k1, k2, k3, p1, p2.
      {-0.0418f, 0.0973f, -0.0465f, 0.00121f, -0.00078f},
      {0.0862f, -0.1637f, 0.0628f, -0.00107f, 0.00064f},
  };
}

SW_QUILM WideSampleCalibration() {
  // The 640 x 480 mode bins the 1280 x 960 sensor two by two; the wide
  // mode reads its middle 720 rows unbinned. Same lens, same pair.
  SW_QUILM wide = SampleCalibration();
  wide.c_intr_p[0] = 2 * kColorIntrinsics[0];
  wide.c_intr_p[1] = 2 * kColorIntrinsics[1];
  wide.c_intr_p[2] = 2 * kColorIntrinsics[2] + 0.5f;
  wide.c_intr_p[3] = 2 * kColorIntrinsics[3] + 0.5f - (960 - kWideColorHeight) / 2;
  return wide;
}

namespace {

// The scene, in the room's frame (mm; x right, y down, z forward), whose
// origin is the depth camera; the cameras look down by 12 degrees.
constexpr double kFloorY = 1100.0;
constexpr double kWallZ = 3600.0;
constexpr double kFloorTile = 300.0;
constexpr double kWallPanel = 400.0;
constexpr Vec3 kBoxMin{-900.0, 650.0, 1900.0};
constexpr Vec3 kBoxMax{-350.0, kFloorY, 2350.0};
constexpr double kPillarTop = -200.0;
// The window in the back wall returns no depth (glass, sky behind it).
constexpr double kWindowLeft = -1650.0, kWindowRight = -950.0;
constexpr double kWindowTop = -560.0, kWindowBottom = -60.0;
constexpr double kMaxRange = 4500.0;

Look Floor(const Vec3& p) {
  const auto i = static_cast<long>(std::floor(p.x / kFloorTile)) + static_cast<long>(std::floor(p.z / kFloorTile));
  return Look{(i & 1) ? Rgb{0.62, 0.45, 0.30} : Rgb{0.80, 0.66, 0.48}};
}

Look Wall(const Vec3& p) {
  if (p.x > kWindowLeft && p.x < kWindowRight && p.y > kWindowTop && p.y < kWindowBottom) {
    return Look{{0.55, 0.75, 0.95}, false, false};
  }
  const double seam = std::fabs(std::remainder(p.x, kWallPanel));
  return Look{seam < 12.0 ? Rgb{0.55, 0.55, 0.58} : Rgb{0.86, 0.84, 0.78}};
}

Look BoxLook(const Vec3& p) {
  // A dark band around the box makes its edges easy to follow.
  const double ex = std::min(p.x - kBoxMin.x, kBoxMax.x - p.x);
  const double ey = std::min(p.y - kBoxMin.y, kBoxMax.y - p.y);
  const double ez = std::min(p.z - kBoxMin.z, kBoxMax.z - p.z);
  const double edge = std::min({ex + ey, ey + ez, ex + ez});
  return Look{edge < 25.0 ? Rgb{0.35, 0.10, 0.08} : Rgb{0.85, 0.28, 0.20}};
}

Look PillarLook(const Vec3& p) {
  const bool stripe = std::fmod(std::fabs(p.y - kPillarTop), 200.0) < 30.0;
  return Look{stripe ? Rgb{0.95, 0.95, 0.90} : Rgb{0.25, 0.62, 0.32}};
}

groundtruth::Scene SampleScene() {
  std::vector<groundtruth::SceneObject> objects{
      {"floor", groundtruth::Plane{{0, kFloorY, 0}, {0, -1, 0}}, Floor},
      {"back wall", groundtruth::Plane{{0, 0, kWallZ}, {0, 0, -1}}, Wall},
      {"box", groundtruth::Box{kBoxMin, kBoxMax}, BoxLook},
      {"ball", groundtruth::Sphere{{180.0, 840.0, 1850.0}, 260.0},
       [](const Vec3&) { return Look{{0.20, 0.38, 0.85}}; }},
      {"pillar", groundtruth::Cylinder{{900.0, kPillarTop, 2800.0}, {0, 1, 0}, kFloorY - kPillarTop, 170.0},
       PillarLook},
  };
  // Towards the light: up, left, front.
  return groundtruth::Scene(groundtruth::RotationX(-12.0), {-0.4, -1.0, -0.6}, std::move(objects));
}

}  // namespace

groundtruth::View RenderSampleView(const SW_QUILM& calibration, int color_width, int color_height) {
  const groundtruth::Rig rig(calibration, kDepthWidth, kDepthHeight, color_width, color_height, true);
  return groundtruth::Render(SampleScene(), rig, kMaxRange);
}

SampleFrame FrameOf(const groundtruth::View& view) {
  SampleFrame frame{quilm_tools::DepthImage(view.depth_width, view.depth_height),
                    quilm_tools::ColorImage(view.color_width, view.color_height)};
  frame.depth.pixels = view.depth;
  frame.color.rgb = view.color;
  return frame;
}

SampleFrame RenderSampleFrame(const SW_QUILM& calibration) {
  return FrameOf(RenderSampleView(calibration, kColorWidth, kColorHeight));
}

}  // namespace quilm_demo
