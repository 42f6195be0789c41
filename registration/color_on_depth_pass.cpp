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

template <class Projection, int kChannels>
QUILM_INLINE void ColorOnDepthRange(const Projection& projection, const ColorSpan& s) {
  const PixelLimits limits{FloatNotBelow(s.color_width - 1), FloatNotBelow(s.color_height - 1)};
  std::size_t i = s.begin;
  for (; i + kLanes <= s.end; i += kLanes) {
    const Landing l = Land(projection, s.depth + i, s.coeff + 3 * i, s.window, s.color_width,
                           s.color_height, limits);
    GatherColors<kChannels>(l, s.color, s.color_width, s.out + i * kChannels);
  }
  if (i == s.end) return;
  // Tail: pad to a whole batch with zero depth, which no rule accepts.
  std::uint16_t depth[kLanes] = {};
  float coeff[3 * kLanes] = {};
  std::uint8_t out[kLanes * kChannels];
  std::copy(s.depth + i, s.depth + s.end, depth);
  std::copy(s.coeff + 3 * i, s.coeff + 3 * s.end, coeff);
  const Landing l = Land(projection, depth, coeff, s.window, s.color_width, s.color_height, limits);
  GatherColors<kChannels>(l, s.color, s.color_width, out);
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
