// The demo's built-in sample: the calibration of a 640 x 480 depth camera
// beside a colour camera 25 mm to its right (in its 640 x 480 mode and in
// its 1280 x 720 mode), and a synthetic room corner (floor, back wall with a
// window, a box, a ball and a pillar) seen by both cameras through their
// lenses, with the ground truth behind every pixel.
#pragma once

#include "depth_to_color.h"
#include "image_io.h"
#include "render.h"

namespace quilm_demo {

constexpr int kDepthWidth = 640;
constexpr int kDepthHeight = 480;
constexpr int kColorWidth = 640;
constexpr int kColorHeight = 480;
// The colour camera's wide mode: the middle 16:9 band of its sensor at
// twice the resolution.
constexpr int kWideColorWidth = 1280;
constexpr int kWideColorHeight = 720;

SW_QUILM SampleCalibration();
SW_QUILM WideSampleCalibration();

struct SampleFrame {
  quilm_tools::DepthImage depth;  // millimetres along the depth camera's axis
  quilm_tools::ColorImage color;
};

// Ray-casts the scene through each camera's pixels with the lens models of
// the calibration on, so registration with distortion on lines the depth up
// with the colour image's edges. The colour image has the size the
// calibration is for (kColorWidth x kColorHeight or the wide mode's).
groundtruth::View RenderSampleView(const SW_QUILM& calibration, int color_width, int color_height);

// The images of a view.
SampleFrame FrameOf(const groundtruth::View& view);

// RenderSampleView at kColorWidth x kColorHeight, the images only.
SampleFrame RenderSampleFrame(const SW_QUILM& calibration);

}  // namespace quilm_demo
