// The benchmark's rig and scene: a 640 x 480 depth camera with a colour
// camera 50 mm to its right, looking slightly down into a room with a
// slanted back wall, a side wall seen at a grazing angle, a floor, a box
// 0.56 m away and a ball 1 m away (both casting large shadows), a rod and a
// wire a few depth pixels thick, a board slanted at 70 degrees, and three
// blocks in steps of 250 mm.
#pragma once

#include "depth_to_color.h"
#include "scene.h"

namespace groundtruth {

constexpr int kBenchDepthWidth = 640;
constexpr int kBenchDepthHeight = 480;

// The calibration for a colour image of the given size: the same lens and
// field of view at every size (focal lengths in proportion to the width).
SW_QUILM BenchCalibration(int color_width, int color_height);

Scene BenchScene();

// A rig of the bench's cameras with the colour camera moved and turned:
// its centre in the depth camera's frame (mm; x right, y down, z forward),
// a roll about its own axis (degrees) and, when `turned`, its image laid
// out a quarter turn round (height and width swapped, the same rays).
struct RigVariant {
  const char* name;
  const char* where;  // for the report
  double x, y, z;
  double roll;
  bool turned;
};

// The variants the benchmark measures the visibility test on.
extern const RigVariant kRigVariants[];
extern const int kRigVariantCount;

// The calibration of `variant` for a colour image of the given size (before
// a turn: a turned variant's image is color_height x color_width).
SW_QUILM VariantCalibration(const RigVariant& variant, int color_width, int color_height);

// One plane through (0, 0, 1500 mm) of the depth camera's frame, nothing
// else: `slant` degrees from facing the camera, tilted towards `turn`
// degrees (0: its right side recedes, 90: its lower side).
Scene LonePlane(double slant, double turn);

}  // namespace groundtruth
