// The visibility test (visibility_pass.h).
#include "visibility_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "color_on_depth_pass.h"

namespace quilm {
namespace passes {
namespace {

using namespace kernels;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Where depth pixel (u, v) with depth value d falls on the colour image, by
// the linear model.
void LinearImage(const LinearTableParams& p, const DepthToColorImpl::Vector3& t, float u, float v,
                 float d, float& x, float& y) {
  float e0, e1, e2;
  p.Triple((u - p.cx_d) / p.fx_d, (v - p.cy_d) / p.fy_d, e0, e1, e2);
  const float Z = t[2] + d * e2;
  x = (t[0] + d * e0) / Z;
  y = (t[1] + d * e1) / Z;
}

// Eight points of a line: whether the walk sees a point there (a depth value
// the pass accepts, a finite place), its key (+infinity where there is
// none), its depth Z along the colour camera's axis and its depth value d
// (0 where there is none); and the lanes the pixel bounds keep.
struct LinePoints {
  I8 there;
  F8 key, z, d;
  Landing landing;
};

template <class Projection>
QUILM_INLINE LinePoints PointsOf(const Projection& projection, const VisibilityScan& scan,
                                 const VisibilityFrame& f, const PixelLimits& limits,
                                 const std::uint16_t* depth, const float* coeff) {
  const Projected p = ProjectPoints(projection, depth, coeff, f.window);
  LinePoints l;
  l.landing = LandProjected(p, f.color_width, f.color_height, limits);
  const F8 key = scan.sign * (scan.along == VisibilityScan::Along::kRows ? p.u : p.v);
  l.there = p.keep & (Abs(key) < kInfinity);  // NaN fails too
  l.key = Select(l.there, key, Splat(kInfinity));
  l.z = Select(l.there, p.Z, Splat(0.0f));
  l.d = Select(l.there, __builtin_convertvector(p.depth, F8), Splat(0.0f));
  return l;
}

// What a walk keeps of a line so far: the depth value of the last point
// walked (0: none yet), the key where the surface of that point began, and
// the lowest point L with the key where its surface began.
template <class T>
struct LineState {
  T previous, surface, low_key, low_z, low_surface;
};

QUILM_INLINE LineState<float> LineStart() { return {0.0f, kInfinity, kInfinity, 0.0f, kInfinity}; }

// The lanes the walk's lowest point so far hides (visibility_pass.h).
QUILM_INLINE I8 HiddenBy(const VisibilityScan& scan, F8 key, F8 z, F8 low_key, F8 low_z,
                         F8 low_surface) {
  const I8 beyond_edge = z > low_z * scan.edge_farther;
  const F8 reach = Select(beyond_edge, Splat(scan.edge_reach), Splat(scan.reach));
  return (key > low_key - reach) & (key < low_surface + scan.edge_reach) &
         (z > low_z * scan.farther);
}

// Lanes reversed, so that a backward walk runs up the lanes too.
QUILM_INLINE F8 Reversed(F8 v) { return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0); }
QUILM_INLINE I8 Reversed(I8 v) { return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0); }

// Lanes moved up by kShift, the empty ones filled from `fill`.
template <int kShift>
QUILM_INLINE F8 Up(F8 v, F8 fill) {
  if (kShift == 1) return __builtin_shufflevector(v, fill, 8, 0, 1, 2, 3, 4, 5, 6);
  if (kShift == 2) return __builtin_shufflevector(v, fill, 8, 9, 0, 1, 2, 3, 4, 5);
  return __builtin_shufflevector(v, fill, 8, 9, 10, 11, 0, 1, 2, 3);
}

// Each lane's last value that is not `empty` (NaN when empty is NaN), up
// to and including the lane.
template <bool kNaNEmpty>
QUILM_INLINE F8 LastUpTo(F8 v, float empty) {
  const F8 none = Splat(empty);
  const auto is_empty = [](F8 x, F8 e) { return kNaNEmpty ? (x != x) : (x == e); };
  v = Select(is_empty(v, none), Up<1>(v, none), v);
  v = Select(is_empty(v, none), Up<2>(v, none), v);
  v = Select(is_empty(v, none), Up<4>(v, none), v);
  return v;
}

// The lower of two points, `first` walked first and winning ties.
QUILM_INLINE void KeepLowest(F8 first_key, F8 first_z, F8 first_surface, F8& key, F8& z,
                             F8& surface) {
  const I8 take = first_key <= key;
  key = Select(take, first_key, key);
  z = Select(take, first_z, z);
  surface = Select(take, first_surface, surface);
}

template <int kShift>
QUILM_INLINE void LowerFromBelow(F8& key, F8& z, F8& surface) {
  const F8 inf = Splat(kInfinity), none = Splat(0.0f);
  KeepLowest(Up<kShift>(key, inf), Up<kShift>(z, none), Up<kShift>(surface, inf), key, z, surface);
}

// One batch of a row walk, lanes in walking order: which lanes are hidden,
// and the state after the batch.
QUILM_INLINE I8 WalkBatch(const VisibilityScan& scan, const LinePoints& p, LineState<float>& s) {
  // The depth value walked before each lane, and whether the lane begins a
  // surface.
  const F8 last_d = LastUpTo<false>(p.d, 0.0f);
  F8 before_d = Up<1>(last_d, Splat(s.previous));
  before_d = Select(before_d == 0.0f, Splat(s.previous), before_d);
  const I8 begins = p.there & (before_d != 0.0f) & (before_d - p.d > scan.jump * p.d);
  // The key where each lane's surface began.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const F8 began = LastUpTo<true>(Select(begins, p.key, Splat(nan)), nan);
  const F8 surface = Select(began != began, Splat(s.surface), began);
  // The lowest point up to each lane, then before it.
  F8 key = p.key, z = p.z, low_surface = surface;
  LowerFromBelow<1>(key, z, low_surface);
  LowerFromBelow<2>(key, z, low_surface);
  LowerFromBelow<4>(key, z, low_surface);
  F8 before_key = Up<1>(key, Splat(kInfinity)), before_z = Up<1>(z, Splat(0.0f)),
     before_surface = Up<1>(low_surface, Splat(kInfinity));
  KeepLowest(Splat(s.low_key), Splat(s.low_z), Splat(s.low_surface), before_key, before_z,
             before_surface);
  const I8 hidden = HiddenBy(scan, p.key, p.z, before_key, before_z, before_surface);
  // The state after the batch.
  if (last_d[7] != 0.0f) s.previous = last_d[7];
  s.surface = surface[7];
  if (key[7] < s.low_key) {
    s.low_key = key[7];
    s.low_z = z[7];
    s.low_surface = low_surface[7];
  }
  return hidden;
}

// Writes the result of `lanes` depth pixels from `at`: their mask bytes or
// their colours.
template <int kChannels>
QUILM_INLINE void Emit(const VisibilityFrame& f, const Landing& seen, std::size_t at, int lanes) {
  if (kChannels == 0) {
    const I8 ones = seen.keep & 1;
    for (int l = 0; l < lanes; ++l) f.mask[at + static_cast<std::size_t>(l)] = static_cast<std::uint8_t>(ones[l]);
    return;
  }
  constexpr int kBytes = kChannels == 0 ? 3 : kChannels;
  std::uint8_t* out = f.colors + at * kBytes;
  if (lanes == kLanes) {
    GatherColors<kBytes>(seen, f.color, f.color_width, out);
    return;
  }
  std::uint8_t bytes[kLanes * 4];
  GatherColors<kBytes>(seen, f.color, f.color_width, bytes);
  std::memcpy(out, bytes, static_cast<std::size_t>(lanes) * kBytes);
}

// Depth pixels [at, at + lanes) of one line, padded to a batch with zero
// depth, which no rule accepts.
struct Batch {
  const std::uint16_t* depth;
  const float* coeff;
  std::uint16_t pad_depth[kLanes];
  float pad_coeff[3 * kLanes];
  QUILM_INLINE Batch(const VisibilityFrame& f, std::size_t at, int lanes) {
    depth = f.depth + at;
    coeff = f.coeff + 3 * at;
    if (lanes < kLanes) {
      std::fill(pad_depth, pad_depth + kLanes, std::uint16_t{0});
      std::fill(pad_coeff, pad_coeff + 3 * kLanes, 0.0f);
      std::copy(depth, depth + lanes, pad_depth);
      std::copy(coeff, coeff + 3 * lanes, pad_coeff);
      depth = pad_depth;
      coeff = pad_coeff;
    }
  }
};

// Rows [first, end), each from the walk's end, batch by batch.
template <class Projection, int kChannels, bool kBackward>
QUILM_INLINE void WalkRows(const Projection& projection, const VisibilityScan& scan,
                           const VisibilityFrame& f, int first, int end) {
  const PixelLimits limits{FloatNotBelow(f.color_width - 1), FloatNotBelow(f.color_height - 1)};
  const int width = f.depth_width;
  const int batches = (width + kLanes - 1) / kLanes;
  for (int v = first; v < end; ++v) {
    const std::size_t row = static_cast<std::size_t>(v) * static_cast<std::size_t>(width);
    LineState<float> state = LineStart();
    for (int n = 0; n < batches; ++n) {
      const int u = (kBackward ? batches - 1 - n : n) * kLanes;
      const int lanes = std::min(kLanes, width - u);
      const Batch b(f, row + static_cast<std::size_t>(u), lanes);
      LinePoints p = PointsOf(projection, scan, f, limits, b.depth, b.coeff);
      if (kBackward) {
        LinePoints walked = p;
        walked.there = Reversed(p.there);
        walked.key = Reversed(p.key);
        walked.z = Reversed(p.z);
        walked.d = Reversed(p.d);
        p.landing.keep &= ~Reversed(WalkBatch(scan, walked, state));
      } else {
        p.landing.keep &= ~WalkBatch(scan, p, state);
      }
      Emit<kChannels>(f, p.landing, row + static_cast<std::size_t>(u), lanes);
    }
  }
}

// The columns of batches [first, end) (eight columns each, a line per
// lane), row by row from the walk's end; `columns` keeps each column's
// LineState, five values a column.
template <class Projection, int kChannels>
QUILM_INLINE void WalkColumns(const Projection& projection, const VisibilityScan& scan,
                              const VisibilityFrame& f, int first, int end, float* columns) {
  const PixelLimits limits{FloatNotBelow(f.color_width - 1), FloatNotBelow(f.color_height - 1)};
  const int width = f.depth_width, height = f.depth_height;
  const std::size_t stride = static_cast<std::size_t>((width + kLanes - 1) / kLanes) * kLanes;
  float* const previous = columns;
  float* const surface = columns + stride;
  float* const low_key = columns + 2 * stride;
  float* const low_z = columns + 3 * stride;
  float* const low_surface = columns + 4 * stride;
  const LineState<float> start = LineStart();
  for (int batch = first; batch < end; ++batch) {
    const std::size_t at = static_cast<std::size_t>(batch) * kLanes;
    std::fill(previous + at, previous + at + kLanes, start.previous);
    std::fill(surface + at, surface + at + kLanes, start.surface);
    std::fill(low_key + at, low_key + at + kLanes, start.low_key);
    std::fill(low_z + at, low_z + at + kLanes, start.low_z);
    std::fill(low_surface + at, low_surface + at + kLanes, start.low_surface);
  }
  for (int k = 0; k < height; ++k) {
    const int v = scan.backward ? height - 1 - k : k;
    const std::size_t row = static_cast<std::size_t>(v) * static_cast<std::size_t>(width);
    for (int batch = first; batch < end; ++batch) {
      const int u = batch * kLanes;
      const int lanes = std::min(kLanes, width - u);
      const Batch b(f, row + static_cast<std::size_t>(u), lanes);
      LinePoints p = PointsOf(projection, scan, f, limits, b.depth, b.coeff);
      const std::size_t at = static_cast<std::size_t>(u);
      LineState<F8> s{LoadF8(previous + at), LoadF8(surface + at), LoadF8(low_key + at),
                      LoadF8(low_z + at), LoadF8(low_surface + at)};
      p.landing.keep &= ~HiddenBy(scan, p.key, p.z, s.low_key, s.low_z, s.low_surface);
      const I8 begins = p.there & (s.previous != 0.0f) & (s.previous - p.d > scan.jump * p.d);
      s.surface = Select(begins, p.key, s.surface);
      s.previous = Select(p.there, p.d, s.previous);
      const I8 lower = p.key < s.low_key;
      s.low_key = Select(lower, p.key, s.low_key);
      s.low_z = Select(lower, p.z, s.low_z);
      s.low_surface = Select(lower, s.surface, s.low_surface);
      std::memcpy(previous + at, &s.previous, sizeof(F8));
      std::memcpy(surface + at, &s.surface, sizeof(F8));
      std::memcpy(low_key + at, &s.low_key, sizeof(F8));
      std::memcpy(low_z + at, &s.low_z, sizeof(F8));
      std::memcpy(low_surface + at, &s.low_surface, sizeof(F8));
      Emit<kChannels>(f, p.landing, row + static_cast<std::size_t>(u), lanes);
    }
  }
}

// No walk: every point the pixel bounds keep is seen.
template <class Projection, int kChannels>
QUILM_INLINE void EmitAll(const Projection& projection, const VisibilityFrame& f, int first,
                          int end) {
  const PixelLimits limits{FloatNotBelow(f.color_width - 1), FloatNotBelow(f.color_height - 1)};
  const int width = f.depth_width;
  for (int v = first; v < end; ++v) {
    const std::size_t row = static_cast<std::size_t>(v) * static_cast<std::size_t>(width);
    for (int u = 0; u < width; u += kLanes) {
      const int lanes = std::min(kLanes, width - u);
      const Batch b(f, row + static_cast<std::size_t>(u), lanes);
      const Landing landing = Land(projection, b.depth, b.coeff, f.window, f.color_width,
                                   f.color_height, limits);
      Emit<kChannels>(f, landing, row + static_cast<std::size_t>(u), lanes);
    }
  }
}

// One part's share: rows, or batches of columns.
template <class Projection, int kChannels>
QUILM_INLINE void Walk(const Projection& projection, const VisibilityScan& scan,
                       const VisibilityFrame& f, int first, int end, float* columns) {
  switch (scan.along) {
    case VisibilityScan::Along::kRows:
      if (scan.backward) {
        WalkRows<Projection, kChannels, true>(projection, scan, f, first, end);
      } else {
        WalkRows<Projection, kChannels, false>(projection, scan, f, first, end);
      }
      break;
    case VisibilityScan::Along::kColumns:
      WalkColumns<Projection, kChannels>(projection, scan, f, first, end, columns);
      break;
    case VisibilityScan::Along::kNothing:
      EmitAll<Projection, kChannels>(projection, f, first, end);
      break;
  }
}

// One function per projection and output (mask, three or four channels),
// each compiled for the processors at hand.
#define QUILM_VISIBILITY_KERNEL(name, Projection, channels)                                   \
  QUILM_CLONES void name(const Projection& p, const VisibilityScan& scan,                     \
                         const VisibilityFrame& f, int first, int end, float* columns) {       \
    Walk<Projection, channels>(p, scan, f, first, end, columns);                               \
  }
QUILM_VISIBILITY_KERNEL(LinearMask, LinearProjection, 0)
QUILM_VISIBILITY_KERNEL(LinearColors3, LinearProjection, 3)
QUILM_VISIBILITY_KERNEL(LinearColors4, LinearProjection, 4)
QUILM_VISIBILITY_KERNEL(DistortedMask, DistortedProjection, 0)
QUILM_VISIBILITY_KERNEL(DistortedColors3, DistortedProjection, 3)
QUILM_VISIBILITY_KERNEL(DistortedColors4, DistortedProjection, 4)
#undef QUILM_VISIBILITY_KERNEL

void WalkShare(const LinearProjection& p, const VisibilityScan& scan, const VisibilityFrame& f,
               int first, int end, float* columns) {
  if (f.mask != nullptr) {
    LinearMask(p, scan, f, first, end, columns);
  } else {
    f.channels == 3 ? LinearColors3(p, scan, f, first, end, columns)
                    : LinearColors4(p, scan, f, first, end, columns);
  }
}
void WalkShare(const DistortedProjection& p, const VisibilityScan& scan, const VisibilityFrame& f,
               int first, int end, float* columns) {
  if (f.mask != nullptr) {
    DistortedMask(p, scan, f, first, end, columns);
  } else {
    f.channels == 3 ? DistortedColors3(p, scan, f, first, end, columns)
                    : DistortedColors4(p, scan, f, first, end, columns);
  }
}

// Splits the frame into parts (work_team.h): blocks of rows, or of batches
// of eight columns when walking by columns (so that no two threads write
// into one batch). Each line is walked whole within one part.
template <class Projection>
void RunFrame(WorkTeam& team, const Projection& projection, const VisibilityScan& scan,
              const VisibilityFrame& f, VisibilityScratch& scratch) {
  const bool by_columns = scan.along == VisibilityScan::Along::kColumns;
  const int batches = (f.depth_width + kLanes - 1) / kLanes;
  const std::size_t state = 5 * static_cast<std::size_t>(batches) * kLanes;
  if (by_columns && scratch.columns.size() < state) scratch.columns.resize(state);
  float* const columns = scratch.columns.data();
  const std::size_t units = static_cast<std::size_t>(by_columns ? batches : f.depth_height);
  const int parts = WorkTeam::Parts();
  team.Run(parts, [&](int part) {
    const Block own = StaticBlock(units, parts, part);
    if (own.end > own.begin) {
      WalkShare(projection, scan, f, static_cast<int>(own.begin), static_cast<int>(own.end), columns);
    }
  });
}

}  // namespace

VisibilityScan ScanFor(const DepthToColorImpl& engine, float jump) {
  const LinearTableParams p = LinearTableParamsOf(engine);
  const DepthToColorImpl::Vector3 t = TransCoeffOf(engine);
  // The principal point at two depths, and its neighbours to the right and
  // below.
  float x, y, far_x, far_y, right_x, right_y, below_x, below_y;
  LinearImage(p, t, p.cx_d, p.cy_d, 1000.0f, x, y);
  LinearImage(p, t, p.cx_d, p.cy_d, 2000.0f, far_x, far_y);
  LinearImage(p, t, p.cx_d + 1.0f, p.cy_d, 1000.0f, right_x, right_y);
  LinearImage(p, t, p.cx_d, p.cy_d + 1.0f, 1000.0f, below_x, below_y);
  const float disparity_x = x - far_x, disparity_y = y - far_y;
  VisibilityScan scan;
  const bool rows = std::fabs(disparity_x) >= std::fabs(disparity_y);
  const float disparity = rows ? disparity_x : disparity_y;
  const float step = rows ? right_x - x : below_y - y;  // one depth pixel on the colour image
  if (!std::isfinite(disparity) || !std::isfinite(step) || disparity == 0.0f || step == 0.0f) {
    return scan;  // no baseline, or a calibration without an image: nothing hides
  }
  scan.along = rows ? VisibilityScan::Along::kRows : VisibilityScan::Along::kColumns;
  // Along the depth image's line the colour image's coordinate moves by
  // `step`; nearer points shift by `disparity`. Those that shift towards
  // the start of the line pass over the points after them, so the walk
  // starts at the far end, and the key is the coordinate taken the way that
  // falls along the walk.
  const float along = step > 0.0f ? 1.0f : -1.0f;
  scan.backward = disparity * along < 0.0f;
  scan.sign = scan.backward ? along : -along;
  scan.reach = 0.5f * std::fabs(step);
  scan.edge_reach = std::fabs(step);
  scan.edge_farther = 1.0f + jump;
  scan.jump = jump;
  return scan;
}

void VisibilityFrameRun(WorkTeam& team, const LinearProjection& projection,
                        const VisibilityScan& scan, const VisibilityFrame& frame,
                        VisibilityScratch& scratch) {
  RunFrame(team, projection, scan, frame, scratch);
}

void VisibilityFrameRun(WorkTeam& team, const DistortedProjection& projection,
                        const VisibilityScan& scan, const VisibilityFrame& frame,
                        VisibilityScratch& scratch) {
  RunFrame(team, projection, scan, frame, scratch);
}

}  // namespace passes
}  // namespace quilm
