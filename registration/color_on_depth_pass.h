// The colour-on-depth pass: the colour image on the depth grid (used by
// QuilmRegistration::ColorOnDepth). Internal to the library; not installed.
#ifndef QUILM_COLOR_ON_DEPTH_PASS_H
#define QUILM_COLOR_ON_DEPTH_PASS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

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

typedef std::uint8_t U8x32 __attribute__((vector_size(32)));

// Copies the colour pixel of each kept lane to the lane's depth pixel and
// clears the others, without a branch per lane. Every lane loads the four
// bytes at its pixel (dropped lanes at pixel 0): a kept pixel is never the
// last of its row, so four bytes from it stay inside the image also with
// three channels. Every depth pixel is written once by its own thread:
// there are no collisions, so the lanes need no order.
template <int kChannels>
QUILM_INLINE void GatherColors(const kernels::Landing& l, const std::uint8_t* color, int color_width,
                               std::uint8_t* out) {
  using namespace kernels;
  const I8 source = ((l.vc & l.keep) * color_width + (l.uc & l.keep)) * kChannels;
  I8 words;
  for (int lane = 0; lane < kLanes; ++lane) {
    std::uint32_t word;
    std::memcpy(&word, color + source[lane], sizeof word);
    words[lane] = static_cast<std::int32_t>(word);
  }
  words &= l.keep;
  if (kChannels == 4) {
    std::memcpy(out, &words, sizeof words);
  } else {
    // The first three bytes of each word, side by side.
    const U8x32 bytes = reinterpret_cast<U8x32>(words);
    const U8x32 packed = __builtin_shufflevector(bytes, bytes, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14,
                                                 16, 17, 18, 20, 21, 22, 24, 25, 26, 28, 29, 30, 0, 0,
                                                 0, 0, 0, 0, 0, 0);
    std::memcpy(out, &packed, kLanes * 3);
  }
}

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
