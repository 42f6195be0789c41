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

}  // namespace groundtruth
