// The colour-on-depth pass: for every depth pixel, the colour pixel that
// the registration pass places it on, through the same projection, depth
// range, rounding and bounds (frame_kernels.h).
#include "color_on_depth_pass.h"

#include <algorithm>
#include <cstring>

namespace quilm {
namespace passes {
namespace {

using namespace kernels;

typedef std::uint8_t U8x32 __attribute__((vector_size(32)));

// Copies the colour pixel of each kept lane to the lane's depth pixel and
// clears the others, without a branch per lane. Every lane loads the four
// bytes at its pixel (dropped lanes at pixel 0): a kept pixel is never the
// last of its row, so four bytes from it stay inside the image also with
// three channels. Every depth pixel is written once by its own thread:
// there are no collisions, so the lanes need no order.
template <int kChannels>
QUILM_INLINE void GatherColors(const Landing& l, const ColorSpan& s, std::uint8_t* out) {
  const I8 source = ((l.vc & l.keep) * s.color_width + (l.uc & l.keep)) * kChannels;
  I8 words;
  for (int lane = 0; lane < kLanes; ++lane) {
    std::uint32_t word;
    std::memcpy(&word, s.color + source[lane], sizeof word);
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

template <class Projection, int kChannels>
QUILM_INLINE void ColorOnDepthRange(const Projection& projection, const ColorSpan& s) {
  const PixelLimits limits{FloatNotBelow(s.color_width - 1), FloatNotBelow(s.color_height - 1)};
  std::size_t i = s.begin;
  for (; i + kLanes <= s.end; i += kLanes) {
    const Landing l = Land(projection, s.depth + i, s.coeff + 3 * i, s.window, s.color_width,
                           s.color_height, limits);
    GatherColors<kChannels>(l, s, s.out + i * kChannels);
  }
  if (i == s.end) return;
  // Tail: pad to a whole batch with zero depth, which no rule accepts.
  std::uint16_t depth[kLanes] = {};
  float coeff[3 * kLanes] = {};
  std::uint8_t out[kLanes * kChannels];
  std::copy(s.depth + i, s.depth + s.end, depth);
  std::copy(s.coeff + 3 * i, s.coeff + 3 * s.end, coeff);
  const Landing l = Land(projection, depth, coeff, s.window, s.color_width, s.color_height, limits);
  GatherColors<kChannels>(l, s, out);
  std::memcpy(s.out + i * kChannels, out, (s.end - i) * kChannels);
}

QUILM_CLONES void LinearColorOnDepth3(const LinearProjection& p, const ColorSpan& s) {
  ColorOnDepthRange<LinearProjection, 3>(p, s);
}
QUILM_CLONES void LinearColorOnDepth4(const LinearProjection& p, const ColorSpan& s) {
  ColorOnDepthRange<LinearProjection, 4>(p, s);
}
QUILM_CLONES void DistortedColorOnDepth3(const DistortedProjection& p, const ColorSpan& s) {
  ColorOnDepthRange<DistortedProjection, 3>(p, s);
}
QUILM_CLONES void DistortedColorOnDepth4(const DistortedProjection& p, const ColorSpan& s) {
  ColorOnDepthRange<DistortedProjection, 4>(p, s);
}

void RunColorSpan(const LinearProjection& p, const ColorSpan& s, int channels) {
  channels == 3 ? LinearColorOnDepth3(p, s) : LinearColorOnDepth4(p, s);
}
void RunColorSpan(const DistortedProjection& p, const ColorSpan& s, int channels) {
  channels == 3 ? DistortedColorOnDepth3(p, s) : DistortedColorOnDepth4(p, s);
}

// Splits the depth image into one block per part, in whole batches so
// that no two threads write the bytes of one batch.
template <class Projection>
void RunColorFrame(WorkTeam& team, const Projection& projection, const ColorSpan& frame,
                   int channels) {
  const std::size_t batches = (frame.end + kLanes - 1) / kLanes;
  const int parts = WorkTeam::Parts();
  team.Run(parts, [&](int part) {
    const Block own = StaticBlock(batches, parts, part);
    ColorSpan span = frame;
    span.begin = own.begin * kLanes;
    span.end = std::min(own.end * kLanes, frame.end);
    if (span.begin < span.end) RunColorSpan(projection, span, channels);
  });
}

}  // namespace

void ColorOnDepthFrame(WorkTeam& team, const LinearProjection& projection, const ColorSpan& frame,
                       int channels) {
  RunColorFrame(team, projection, frame, channels);
}

void ColorOnDepthFrame(WorkTeam& team, const DistortedProjection& projection,
                       const ColorSpan& frame, int channels) {
  RunColorFrame(team, projection, frame, channels);
}

}  // namespace passes
}  // namespace quilm
