// The colour-on-depth pass: the colour image on the depth grid (used by
// QuilmRegistration::ColorOnDepth). Internal to the library; not installed.
#ifndef QUILM_COLOR_ON_DEPTH_PASS_H
#define QUILM_COLOR_ON_DEPTH_PASS_H

#include <cstddef>
#include <cstdint>

#include "frame_kernels.h"
#include "work_team.h"

namespace quilm {
namespace passes {

using kernels::DepthWindow;
using kernels::DistortedProjection;
using kernels::LinearProjection;

// One thread's share of a colour-on-depth frame: depth pixels [begin, end).
struct ColorSpan {
  const std::uint16_t* depth;
  const float* coeff;
  std::size_t begin, end;
  DepthWindow window;
  const std::uint8_t* color;
  int color_width, color_height;
  std::uint8_t* out;
};

// Every depth pixel of frame [begin, end) gets the colour pixel the
// registration pass places it on, or 0; `channels` is 3 or 4, and the
// colour image is at least 2 x 2 pixels. The work is shared by `team`.
void ColorOnDepthFrame(WorkTeam& team, const LinearProjection& projection, const ColorSpan& frame,
                       int channels);
void ColorOnDepthFrame(WorkTeam& team, const DistortedProjection& projection,
                       const ColorSpan& frame, int channels);

}  // namespace passes
}  // namespace quilm

#endif  // QUILM_COLOR_ON_DEPTH_PASS_H
