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
  F8 key, z, d, cross;  // cross: the colour-image coordinate across the line (0 where none)
  Landing landing;
};

template <class Projection>
QUILM_INLINE LinePoints PointsOf(const Projection& projection, const VisibilityScan& scan,
                                 const VisibilityFrame& f, const PixelLimits& limits,
                                 const std::uint16_t* depth, const float* coeff) {
  const Projected p = ProjectPoints(projection, depth, coeff, f.window);
  LinePoints l;
  l.landing = LandProjected(p, f.color_width, f.color_height, limits);
  const F8 key = scan.key_x * p.u + scan.key_y * p.v;
  const F8 cross = scan.cross_x * p.u + scan.cross_y * p.v;
  l.there = p.keep & (Abs(key) < kInfinity) & (Abs(cross) < kInfinity);  // NaN fails too
  l.key = Select(l.there, key, Splat(kInfinity));
  l.z = Select(l.there, p.Z, Splat(0.0f));
  l.d = Select(l.there, __builtin_convertvector(p.depth, F8), Splat(0.0f));
  l.cross = Select(l.there, cross, Splat(0.0f));
  return l;
}

// The lowest point walked so far on a line, T a float or a lane per line:
// its key and Z, the key where its surface began and its coordinate across
// the line.
template <class T>
struct Lowest {
  T key, z, surface, cross;
};

// What a walk keeps of a line so far: the depth value of the last point
// walked (0: none yet), the key where the surface of that point began, and
// the lowest point.
template <class T>
struct LineState {
  T previous, surface;
  Lowest<T> low;
};

QUILM_INLINE LineState<float> LineStart() { return {0.0f, kInfinity, {kInfinity, 0.0f, kInfinity, 0.0f}}; }

QUILM_INLINE Lowest<F8> SplatLowest(const Lowest<float>& l) {
  return {Splat(l.key), Splat(l.z), Splat(l.surface), Splat(l.cross)};
}

// The lanes that `low` hides (visibility_pass.h): the lowest point before
// them on their line.
QUILM_INLINE I8 HiddenBy(const VisibilityScan& scan, F8 key, F8 z, const Lowest<F8>& low) {
  const I8 beyond_edge = z > low.z * scan.edge_farther;
  const F8 reach = Select(beyond_edge, Splat(scan.edge_reach), Splat(scan.reach));
  return (key > low.key - reach) & (key < low.surface + scan.edge_reach) & (z > low.z * scan.farther);
}

// The lanes that `low` hides from a neighbouring line: the same rule, for
// points less than a depth pixel from it across the lines when they lie
// beyond an occluding edge, else half a pixel (as along the line: the
// next line of a surface receding across the lines stays visible).
QUILM_INLINE I8 HiddenAcross(const VisibilityScan& scan, F8 key, F8 z, F8 cross, const Lowest<F8>& low) {
  const I8 beyond_edge = z > low.z * scan.edge_farther;
  const F8 reach = Select(beyond_edge, Splat(scan.cross_reach), Splat(scan.cross_near_reach));
  return HiddenBy(scan, key, z, low) & (Abs(cross - low.cross) < reach);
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
QUILM_INLINE void KeepLowest(const Lowest<F8>& first, Lowest<F8>& low) {
  const I8 take = first.key <= low.key;
  low.key = Select(take, first.key, low.key);
  low.z = Select(take, first.z, low.z);
  low.surface = Select(take, first.surface, low.surface);
  low.cross = Select(take, first.cross, low.cross);
}

template <int kShift>
QUILM_INLINE Lowest<F8> Up(const Lowest<F8>& l, const Lowest<F8>& fill) {
  return {Up<kShift>(l.key, fill.key), Up<kShift>(l.z, fill.z), Up<kShift>(l.surface, fill.surface),
          Up<kShift>(l.cross, fill.cross)};
}

template <int kShift>
QUILM_INLINE void LowerFromBelow(Lowest<F8>& low) {
  KeepLowest(Up<kShift>(low, SplatLowest(LineStart().low)), low);
}

// One batch of a row walk, lanes in walking order: which lanes are hidden
// along the line; in `up_to` the lowest point walked up to and including
// each lane; and the state after the batch.
QUILM_INLINE I8 WalkBatch(const VisibilityScan& scan, const LinePoints& p, LineState<float>& s,
                          Lowest<F8>& up_to) {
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
  // The lowest point up to each lane: within the batch (a prefix scan in
  // three steps), then with the line's lowest before the batch, which was
  // walked first.
  up_to = {p.key, p.z, surface, p.cross};
  LowerFromBelow<1>(up_to);
  LowerFromBelow<2>(up_to);
  LowerFromBelow<4>(up_to);
  const Lowest<F8> before_batch = SplatLowest(s.low);
  KeepLowest(before_batch, up_to);
  // Before each lane: the lowest up to the lane before it.
  const I8 hidden = HiddenBy(scan, p.key, p.z, Up<1>(up_to, before_batch));
  // The state after the batch.
  if (last_d[7] != 0.0f) s.previous = last_d[7];
  s.surface = surface[7];
  s.low = {up_to.key[7], up_to.z[7], up_to.surface[7], up_to.cross[7]};
  return hidden;
}

// The lines of a frame (VisibilityScan): line n holds at place p the
// pixel of row (column) first + n + offset[p].
struct Lines {
  const int* offset;
  int first, count;
};

// The depth pixel of each lane of a batch, or -1 where its line passes
// beyond the image; `straight` when all eight are side by side on one row
// (then only at[0] counts).
struct Slots {
  std::ptrdiff_t at[kLanes];
  bool straight;

  QUILM_INLINE void Check() {
    straight = at[0] >= 0;
    for (int l = 1; l < kLanes; ++l) straight = straight && at[l] == at[0] + l;
  }
};

// Places [u, u + 8) of line n, walking along rows.
QUILM_INLINE Slots RowSlots(const VisibilityFrame& f, const Lines& lines, int n, int u) {
  Slots s{};
  const int line = lines.first + n;
  // Most batches lie on one row (the offsets are monotonic): no lane
  // needs a look of its own.
  if (u + kLanes <= f.depth_width && lines.offset[u] == lines.offset[u + kLanes - 1]) {
    const int v = line + lines.offset[u];
    s.straight = v >= 0 && v < f.depth_height;
    s.at[0] = s.straight ? static_cast<std::ptrdiff_t>(v) * f.depth_width + u : -1;
    if (s.straight) return s;
  }
  for (int l = 0; l < kLanes; ++l) {
    const int place = u + l;
    const int v = place < f.depth_width ? line + lines.offset[place] : -1;
    s.at[l] = v >= 0 && v < f.depth_height
                  ? static_cast<std::ptrdiff_t>(v) * f.depth_width + place
                  : -1;
  }
  s.Check();
  return s;
}

// Lines [8 batch, 8 batch + 8) at place (row) v, walking along columns.
QUILM_INLINE Slots ColumnSlots(const VisibilityFrame& f, const Lines& lines, int batch, int v) {
  Slots s{};
  const int u0 = lines.first + batch * kLanes + lines.offset[v];
  if (u0 >= 0 && u0 + kLanes <= f.depth_width) {
    s.straight = true;
    s.at[0] = static_cast<std::ptrdiff_t>(v) * f.depth_width + u0;
    return s;
  }
  for (int l = 0; l < kLanes; ++l) {
    const int u = u0 + l;
    s.at[l] = u >= 0 && u < f.depth_width ? static_cast<std::ptrdiff_t>(v) * f.depth_width + u : -1;
  }
  s.Check();
  return s;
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

// Writes the result of the lanes of `slots` that hold a depth pixel.
template <int kChannels>
QUILM_INLINE void Emit(const VisibilityFrame& f, const Landing& seen, const Slots& slots) {
  if (slots.straight) {
    Emit<kChannels>(f, seen, static_cast<std::size_t>(slots.at[0]), kLanes);
    return;
  }
  constexpr int kBytes = kChannels == 0 ? 1 : kChannels;
  std::uint8_t bytes[kLanes * 4];
  if (kChannels == 0) {
    const I8 ones = seen.keep & 1;
    for (int l = 0; l < kLanes; ++l) bytes[l] = static_cast<std::uint8_t>(ones[l]);
  } else {
    GatherColors<kChannels == 0 ? 3 : kChannels>(seen, f.color, f.color_width, bytes);
  }
  std::uint8_t* const out = kChannels == 0 ? f.mask : f.colors;
  for (int l = 0; l < kLanes; ++l) {
    if (slots.at[l] < 0) continue;
    std::memcpy(out + static_cast<std::size_t>(slots.at[l]) * kBytes, bytes + l * kBytes, kBytes);
  }
}

// The depth values and table entries of a batch: read in place where its
// pixels lie side by side, else gathered, with zero depth (which no rule
// accepts) where a line has no pixel.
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
  QUILM_INLINE Batch(const VisibilityFrame& f, const Slots& slots) {
    if (slots.straight) {
      depth = f.depth + slots.at[0];
      coeff = f.coeff + 3 * slots.at[0];
      return;
    }
    for (int l = 0; l < kLanes; ++l) {
      const std::ptrdiff_t at = slots.at[l];
      pad_depth[l] = at >= 0 ? f.depth[at] : std::uint16_t{0};
      for (int k = 0; k < 3; ++k) pad_coeff[3 * l + k] = at >= 0 ? f.coeff[3 * at + k] : 0.0f;
    }
    depth = pad_depth;
    coeff = pad_coeff;
  }
};

// The lowest points up to each place of a line, kept for the line walked
// after it: four arrays of `length` values.
struct LowestRecord {
  float *key, *z, *surface, *cross;

  static LowestRecord In(float* memory, std::size_t length) {
    return {memory, memory + length, memory + 2 * length, memory + 3 * length};
  }
  QUILM_INLINE void Store(std::size_t at, const Lowest<F8>& low) const {
    std::memcpy(key + at, &low.key, sizeof(F8));
    std::memcpy(z + at, &low.z, sizeof(F8));
    std::memcpy(surface + at, &low.surface, sizeof(F8));
    std::memcpy(cross + at, &low.cross, sizeof(F8));
  }
  QUILM_INLINE Lowest<F8> At(std::size_t at) const {
    return {LoadF8(key + at), LoadF8(z + at), LoadF8(surface + at), LoadF8(cross + at)};
  }
};

// The lines of one part along rows, [first, end), each walked from the
// walk's end batch by batch. The lines are taken in the order that walks a
// line's neighbour `cross_side` before it (upwards in number for -1,
// downwards for 1), so that the test across the lines reads the lowest
// points the neighbour left in `memory` (two records, for the line walked
// before and this one). The neighbour of the part's first line in that
// order is walked too, not written.
template <class Projection, int kChannels, bool kBackward>
QUILM_INLINE void WalkRows(const Projection& projection, const VisibilityScan& scan,
                           const VisibilityFrame& f, const Lines& lines, int first, int end,
                           float* memory) {
  const PixelLimits limits{FloatNotBelow(f.color_width - 1), FloatNotBelow(f.color_height - 1)};
  const int width = f.depth_width, side = scan.cross_side;
  const int batches = (width + kLanes - 1) / kLanes;
  const std::size_t length = static_cast<std::size_t>(batches) * kLanes;
  const LowestRecord records[2] = {LowestRecord::In(memory, length), LowestRecord::In(memory + 4 * length, length)};
  // Lines from `start` by `step`, the first one the neighbour outside the
  // part where there is one.
  const int step = side > 0 ? -1 : 1;
  const int outside = side > 0 ? end : first - 1;
  const int start = side != 0 && outside >= 0 && outside < lines.count ? outside : (side > 0 ? end - 1 : first);
  const int count = side > 0 ? start - first + 1 : end - start;
  for (int k = 0; k < count; ++k) {
    const int n = start + k * step;
    const bool written = n >= first && n < end;
    const bool across = side != 0 && n + side >= 0 && n + side < lines.count;
    const LowestRecord& own = records[k % 2];
    const LowestRecord& neighbour = records[(k + 1) % 2];
    LineState<float> state = LineStart();
    for (int b = 0; b < batches; ++b) {
      const int u = (kBackward ? batches - 1 - b : b) * kLanes;
      const Slots slots = RowSlots(f, lines, n, u);
      const Batch batch(f, slots);
      LinePoints p = PointsOf(projection, scan, f, limits, batch.depth, batch.coeff);
      // The records keep the lanes in walking order: every line is walked
      // alike, so the place b * kLanes + lane is the same place on each.
      const std::size_t walked_at = static_cast<std::size_t>(b) * kLanes;
      LinePoints walked = p;
      if (kBackward) {
        walked.there = Reversed(p.there);
        walked.key = Reversed(p.key);
        walked.z = Reversed(p.z);
        walked.d = Reversed(p.d);
        walked.cross = Reversed(p.cross);
      }
      Lowest<F8> low;
      I8 hidden = WalkBatch(scan, walked, state, low);
      if (side != 0) own.Store(walked_at, low);
      if (!written) continue;
      if (across) hidden |= HiddenAcross(scan, walked.key, walked.z, walked.cross, neighbour.At(walked_at));
      p.landing.keep &= ~(kBackward ? Reversed(hidden) : hidden);
      Emit<kChannels>(f, p.landing, slots);
    }
  }
}

// Lanes moved down by one, the last one filled from `fill`.
QUILM_INLINE F8 DownOne(F8 v, float fill) {
  return __builtin_shufflevector(v, Splat(fill), 1, 2, 3, 4, 5, 6, 7, 8);
}

// The neighbour `side` of each column of a batch: its lowest point, from
// the lanes beside it and, for the outermost lane, `edge`, the lowest
// point of the column beside the batch.
QUILM_INLINE Lowest<F8> NeighbourColumns(const Lowest<F8>& low, const Lowest<float>& edge, int side) {
  if (side < 0) return Up<1>(low, SplatLowest(edge));
  return {DownOne(low.key, edge.key), DownOne(low.z, edge.z), DownOne(low.surface, edge.surface),
          DownOne(low.cross, edge.cross)};
}

// The lines along columns of batches [first, end) of one part (eight lines
// each, a line per lane), row by row from the walk's end. Within a row the
// batches are taken in the order that reaches a line's neighbour
// `cross_side` before it, so that the test across the lines reads the
// neighbour's lowest point of the same row; the batch beside the part in
// that order is walked too, not written. `memory` holds the part's
// LineState of each line.
template <class Projection, int kChannels>
QUILM_INLINE void WalkColumns(const Projection& projection, const VisibilityScan& scan,
                              const VisibilityFrame& f, const Lines& lines, int first, int end,
                              float* memory) {
  const PixelLimits limits{FloatNotBelow(f.color_width - 1), FloatNotBelow(f.color_height - 1)};
  const int height = f.depth_height, side = scan.cross_side;
  const int batches = (lines.count + kLanes - 1) / kLanes;
  const std::size_t length = static_cast<std::size_t>(batches) * kLanes;
  float* const previous = memory;
  float* const surface = memory + length;
  const LowestRecord lows = LowestRecord::In(memory + 2 * length, length);
  const LineState<float> start = LineStart();
  std::fill(previous, previous + length, start.previous);
  std::fill(surface, surface + length, start.surface);
  std::fill(lows.key, lows.key + length, start.low.key);
  std::fill(lows.z, lows.z + length, start.low.z);
  std::fill(lows.surface, lows.surface + length, start.low.surface);
  std::fill(lows.cross, lows.cross + length, start.low.cross);
  const int step = side > 0 ? -1 : 1;
  const int outside = side > 0 ? end : first - 1;
  const int from = side != 0 && outside >= 0 && outside < batches ? outside : (side > 0 ? end - 1 : first);
  const int count = side > 0 ? from - first + 1 : end - from;
  for (int k = 0; k < height; ++k) {
    const int v = scan.backward ? height - 1 - k : k;
    Lowest<float> edge = start.low;  // beyond the image: never hides
    for (int n = 0; n < count; ++n) {
      const int batch = from + n * step;
      const Slots slots = ColumnSlots(f, lines, batch, v);
      const Batch b(f, slots);
      LinePoints p = PointsOf(projection, scan, f, limits, b.depth, b.coeff);
      const std::size_t at = static_cast<std::size_t>(batch) * kLanes;
      LineState<F8> s{LoadF8(previous + at), LoadF8(surface + at), lows.At(at)};
      p.landing.keep &= ~HiddenBy(scan, p.key, p.z, s.low);
      const I8 begins = p.there & (s.previous != 0.0f) & (s.previous - p.d > scan.jump * p.d);
      s.surface = Select(begins, p.key, s.surface);
      s.previous = Select(p.there, p.d, s.previous);
      const I8 lower = p.key < s.low.key;
      s.low.key = Select(lower, p.key, s.low.key);
      s.low.z = Select(lower, p.z, s.low.z);
      s.low.surface = Select(lower, s.surface, s.low.surface);
      s.low.cross = Select(lower, p.cross, s.low.cross);
      std::memcpy(previous + at, &s.previous, sizeof(F8));
      std::memcpy(surface + at, &s.surface, sizeof(F8));
      lows.Store(at, s.low);
      if (side != 0) {
        p.landing.keep &= ~HiddenAcross(scan, p.key, p.z, p.cross, NeighbourColumns(s.low, edge, side));
        const int outer = side < 0 ? kLanes - 1 : 0;
        edge = {s.low.key[outer], s.low.z[outer], s.low.surface[outer], s.low.cross[outer]};
      }
      if (batch >= first && batch < end) Emit<kChannels>(f, p.landing, slots);
    }
  }
}

// What one part keeps while walking: two records of lowest points per
// place, or the states of the lines.
std::size_t PartMemory(const VisibilityScan& scan, int depth_width, const Lines& lines) {
  const auto rounded = [](int n) { return static_cast<std::size_t>((n + kLanes - 1) / kLanes) * kLanes; };
  if (scan.along == VisibilityScan::Along::kRows) return 2 * 4 * rounded(depth_width);
  if (scan.along == VisibilityScan::Along::kColumns) return 6 * rounded(lines.count);
  return 0;
}

// No walk: every point the pixel bounds keep is seen, but those `hidden`
// marks (one byte per depth pixel, or none).
template <class Projection, int kChannels>
QUILM_INLINE void EmitAll(const Projection& projection, const VisibilityFrame& f, int first,
                          int end, const std::uint8_t* hidden = nullptr) {
  const PixelLimits limits{FloatNotBelow(f.color_width - 1), FloatNotBelow(f.color_height - 1)};
  const int width = f.depth_width;
  for (int v = first; v < end; ++v) {
    const std::size_t row = static_cast<std::size_t>(v) * static_cast<std::size_t>(width);
    for (int u = 0; u < width; u += kLanes) {
      const int lanes = std::min(kLanes, width - u);
      const Batch b(f, row + static_cast<std::size_t>(u), lanes);
      Landing landing = Land(projection, b.depth, b.coeff, f.window, f.color_width,
                             f.color_height, limits);
      if (hidden != nullptr) {
        I8 marked{};
        for (int l = 0; l < lanes; ++l) marked[l] = hidden[row + static_cast<std::size_t>(u + l)] != 0 ? -1 : 0;
        landing.keep &= ~marked;
      }
      Emit<kChannels>(f, landing, row + static_cast<std::size_t>(u), lanes);
    }
  }
}

// One part's share: lines along rows, or batches of lines along columns.
template <class Projection, int kChannels>
QUILM_INLINE void Walk(const Projection& projection, const VisibilityScan& scan,
                       const VisibilityFrame& f, const Lines& lines, int first, int end,
                       float* memory) {
  switch (scan.along) {
    case VisibilityScan::Along::kRows:
      if (scan.backward) {
        WalkRows<Projection, kChannels, true>(projection, scan, f, lines, first, end, memory);
      } else {
        WalkRows<Projection, kChannels, false>(projection, scan, f, lines, first, end, memory);
      }
      break;
    case VisibilityScan::Along::kColumns:
      WalkColumns<Projection, kChannels>(projection, scan, f, lines, first, end, memory);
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
                         const VisibilityFrame& f, const Lines& lines, int first, int end,    \
                         float* memory) {                                                     \
    Walk<Projection, channels>(p, scan, f, lines, first, end, memory);                        \
  }
QUILM_VISIBILITY_KERNEL(LinearMask, LinearProjection, 0)
QUILM_VISIBILITY_KERNEL(LinearColors3, LinearProjection, 3)
QUILM_VISIBILITY_KERNEL(LinearColors4, LinearProjection, 4)
QUILM_VISIBILITY_KERNEL(DistortedMask, DistortedProjection, 0)
QUILM_VISIBILITY_KERNEL(DistortedColors3, DistortedProjection, 3)
QUILM_VISIBILITY_KERNEL(DistortedColors4, DistortedProjection, 4)
#undef QUILM_VISIBILITY_KERNEL

void WalkShare(const LinearProjection& p, const VisibilityScan& scan, const VisibilityFrame& f,
               const Lines& lines, int first, int end, float* memory) {
  if (f.mask != nullptr) {
    LinearMask(p, scan, f, lines, first, end, memory);
  } else {
    f.channels == 3 ? LinearColors3(p, scan, f, lines, first, end, memory)
                    : LinearColors4(p, scan, f, lines, first, end, memory);
  }
}
void WalkShare(const DistortedProjection& p, const VisibilityScan& scan, const VisibilityFrame& f,
               const Lines& lines, int first, int end, float* memory) {
  if (f.mask != nullptr) {
    DistortedMask(p, scan, f, lines, first, end, memory);
  } else {
    f.channels == 3 ? DistortedColors3(p, scan, f, lines, first, end, memory)
                    : DistortedColors4(p, scan, f, lines, first, end, memory);
  }
}

// The lines of the frame: the offset of every place, and the lines that
// reach the image.
Lines LinesOf(const VisibilityScan& scan, const VisibilityFrame& f, std::vector<int>& offsets) {
  const bool by_columns = scan.along == VisibilityScan::Along::kColumns;
  const int places = by_columns ? f.depth_height : f.depth_width;
  if (offsets.size() < static_cast<std::size_t>(places)) offsets.resize(static_cast<std::size_t>(places));
  int lowest = 0, highest = 0;
  for (int p = 0; p < places; ++p) {
    offsets[static_cast<std::size_t>(p)] = scan.Offset(p);
    lowest = std::min(lowest, offsets[static_cast<std::size_t>(p)]);
    highest = std::max(highest, offsets[static_cast<std::size_t>(p)]);
  }
  const int across = by_columns ? f.depth_width : f.depth_height;
  return {offsets.data(), -highest, across + highest - lowest};
}

// The frame walked from the epipole (visibility_sweep.h): each point's key,
// the sweep, then every pixel written but those it hid. One thread walks
// the whole frame, so the result is the same on any number of threads.
template <class Projection>
void RunSweep(const Projection& projection, const EpipoleSweep& sweep, const VisibilityFrame& f,
              VisibilityScratch& scratch) {
  const int width = f.depth_width, height = f.depth_height;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (scratch.sweep_points.size() < 3 * n) scratch.sweep_points.resize(3 * n);
  if (scratch.hidden.size() < n) scratch.hidden.resize(n);
  float* const key = scratch.sweep_points.data();
  float* const z = key + n;
  float* const d = z + n;
  for (int v = 0; v < height; ++v) {
    const std::size_t row = static_cast<std::size_t>(v) * static_cast<std::size_t>(width);
    for (int u = 0; u < width; u += kLanes) {
      const int lanes = std::min(kLanes, width - u);
      const std::size_t at = row + static_cast<std::size_t>(u);
      const Batch b(f, at, lanes);
      const Projected p = ProjectPoints(projection, b.depth, b.coeff, f.window);
      for (int l = 0; l < lanes; ++l) {
        const float du = p.u[l] - sweep.key_u, dv = p.v[l] - sweep.key_v;
        const float k = sweep.key_sign * std::sqrt(du * du + dv * dv);
        const bool there = p.keep[l] != 0 && std::isfinite(k);
        key[at + static_cast<std::size_t>(l)] = there ? k : kInfinity;
        z[at + static_cast<std::size_t>(l)] = there ? p.Z[l] : 0.0f;
        d[at + static_cast<std::size_t>(l)] = there ? static_cast<float>(p.depth[l]) : 0.0f;
      }
    }
  }
  SweepHidden(sweep, width, height, SweepPoints{key, z, d}, scratch.hidden.data(), scratch.sweep);
  if (f.mask != nullptr) {
    EmitAll<Projection, 0>(projection, f, 0, height, scratch.hidden.data());
  } else if (f.channels == 3) {
    EmitAll<Projection, 3>(projection, f, 0, height, scratch.hidden.data());
  } else {
    EmitAll<Projection, 4>(projection, f, 0, height, scratch.hidden.data());
  }
}

// Splits the frame into parts (work_team.h): blocks of lines, or of
// batches of eight lines when walking along columns (so that no two
// threads write into one batch). Each line is walked whole within one
// part, and so are the lines beside the part's, for the test across the
// lines. Every depth pixel lies on exactly one line.
template <class Projection>
void RunFrame(WorkTeam& team, const Projection& projection, const VisibilityScan& scan,
              const VisibilityFrame& f, VisibilityScratch& scratch) {
  if (SweepTakesFrame(scan.sweep, f.depth_width, f.depth_height)) {
    RunSweep(projection, scan.sweep, f, scratch);
    return;
  }
  const Lines lines = LinesOf(scan, f, scratch.offsets);
  std::size_t units = static_cast<std::size_t>(f.depth_height);  // rows, without a walk
  if (scan.along == VisibilityScan::Along::kRows) units = static_cast<std::size_t>(lines.count);
  if (scan.along == VisibilityScan::Along::kColumns) {
    units = static_cast<std::size_t>((lines.count + kLanes - 1) / kLanes);
  }
  const int parts = WorkTeam::Parts();
  const std::size_t per_part = PartMemory(scan, f.depth_width, lines);
  if (scratch.parts.size() < per_part * static_cast<std::size_t>(parts)) {
    scratch.parts.resize(per_part * static_cast<std::size_t>(parts));
  }
  float* const memory = scratch.parts.data();
  team.Run(parts, [&](int part) {
    const Block own = StaticBlock(units, parts, part);
    if (own.end > own.begin) {
      WalkShare(projection, scan, f, lines, static_cast<int>(own.begin), static_cast<int>(own.end),
                memory + per_part * static_cast<std::size_t>(part));
    }
  });
}

// What the colour image shows at the depth image's principal point: the
// shift (dx, dy) of a point at 1000 mm against one at 2000 mm, and the
// steps of one depth pixel to the right and below.
struct Disparity {
  float dx, dy, right_x, right_y, below_x, below_y;
};

VisibilityScan ScanOf(const Disparity& g, float cx, float cy, float jump) {
  VisibilityScan scan;
  const float length = std::sqrt(g.dx * g.dx + g.dy * g.dy);
  if (!std::isfinite(length) || length == 0.0f) return scan;  // no baseline: nothing hides
  // Nearer points shift along a = (ax, ay) on the colour image; the key
  // runs against it, so that a nearer point has the lower key.
  const float ax = g.dx / length, ay = g.dy / length;
  // The step in the depth image that moves a point along a at one depth:
  // J^-1 (dx, dy) up to its scale, J the colour image's steps per depth
  // pixel. This is the depth image's epipolar line, whatever the colour
  // image's axes.
  const float du = g.below_y * g.dx - g.below_x * g.dy;
  const float dv = g.right_x * g.dy - g.right_y * g.dx;
  const bool rows = std::fabs(du) >= std::fabs(dv);
  const float slope = rows ? dv / du : du / dv;
  // One place along the sheared line, and one line across, on the colour
  // image.
  const float main_x = rows ? g.right_x : g.below_x, main_y = rows ? g.right_y : g.below_y;
  const float side_x = rows ? g.below_x : g.right_x, side_y = rows ? g.below_y : g.right_y;
  const float step = ax * (main_x + slope * side_x) + ay * (main_y + slope * side_y);
  const float cross_step = -ay * side_x + ax * side_y;
  if (!std::isfinite(slope) || !std::isfinite(step) || step == 0.0f || !std::isfinite(cross_step)) {
    return scan;  // a calibration without an image
  }
  scan.along = rows ? VisibilityScan::Along::kRows : VisibilityScan::Along::kColumns;
  // Nearer points shift towards the end of the line that the keys fall
  // to and pass over the points after them, so the walk starts from the
  // other end.
  scan.backward = step < 0.0f;
  scan.key_x = -ax;
  scan.key_y = -ay;
  scan.cross_x = -ay;
  scan.cross_y = ax;
  scan.slope = slope;
  scan.centre = rows ? cx : cy;
  scan.reach = 0.5f * std::fabs(step);
  scan.edge_reach = std::fabs(step);
  scan.cross_reach = std::fabs(cross_step);
  scan.cross_near_reach = 0.5f * std::fabs(cross_step);
  // The lens models and a colour camera before or behind the depth camera
  // bend the epipolar lines away from the straight sheared ones: an
  // occluder walked before a point drifts to the neighbouring line on the
  // side the slope leads away from.
  const int drift = slope > 0.0f ? 1 : slope < 0.0f ? -1 : 0;
  scan.cross_side = scan.backward ? drift : -drift;
  scan.edge_farther = 1.0f + jump;
  scan.jump = jump;
  return scan;
}

// The walk from the epipole: where the colour camera's centre C = -R^T t
// (depth camera's frame) projects into the depth image, where the depth
// camera's centre projects into the colour image (t, through the colour
// intrinsics: trans), and the reaches from the colour image's steps of one
// depth pixel at the principal point. None when the colour camera lies in
// the depth camera's image plane (the lines are parallel there) or the
// two cameras disagree on which one is in front.
EpipoleSweep SweepOf(const DepthToColorImpl& engine, const DepthToColorImpl::Vector3& trans,
                     float right_step, float below_step, float jump) {
  EpipoleSweep sweep;
  const DepthToColorImpl::Matrix3& r = engine.Rotation();
  const DepthToColorImpl::Vector3& t = engine.Translation();
  float c[3];
  for (int i = 0; i < 3; ++i) c[i] = -(r(0, i) * t[0] + r(1, i) * t[1] + r(2, i) * t[2]);
  const Matrix3& k = engine.DepthIntrinsics();
  const bool in_front = c[2] > 0.0f;
  if (c[2] == 0.0f || trans[2] == 0.0f || in_front != (trans[2] < 0.0f)) return sweep;
  sweep.epipole_u = k(0, 0) * c[0] / c[2] + k(0, 2);
  sweep.epipole_v = k(1, 1) * c[1] / c[2] + k(1, 2);
  sweep.key_u = trans[0] / trans[2];
  sweep.key_v = trans[1] / trans[2];
  // The steps were taken 1000 mm from the depth camera, at depth z along
  // the colour camera's axis there; far away they shrink by z / 1000.
  const float z = t[2] + 1000.0f * r(2, 2);
  sweep.step = 0.5f * (right_step + below_step) * z / 1000.0f;
  sweep.usable = std::isfinite(sweep.epipole_u) && std::isfinite(sweep.epipole_v) &&
                 std::isfinite(sweep.key_u) && std::isfinite(sweep.key_v) &&
                 std::isfinite(sweep.step) && sweep.step > 0.0f;
  sweep.outward = in_front;
  sweep.key_sign = in_front ? -1.0f : 1.0f;
  sweep.farther = 1.0f + kOcclusionTolerance;
  sweep.edge_farther = 1.0f + jump;
  sweep.jump = jump;
  return sweep;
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
  VisibilityScan scan =
      ScanOf(Disparity{x - far_x, y - far_y, right_x - x, right_y - y, below_x - x, below_y - y},
             p.cx_d, p.cy_d, jump);
  scan.sweep = SweepOf(engine, t, std::hypot(right_x - x, right_y - y), std::hypot(below_x - x, below_y - y),
                       jump);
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
