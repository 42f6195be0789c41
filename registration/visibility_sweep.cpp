// The visibility test walked from the epipole (visibility_sweep.h).
#include "visibility_sweep.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quilm {
namespace passes {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kPi = 3.14159265358979f;

// The epipole's pixel and the square rings around it that reach the image:
// ring k holds the pixels k rings (Chebyshev distance) from the centre.
struct Rings {
  int centre_u, centre_v, nearest, farthest;
};

Rings RingsOf(const EpipoleSweep& s, int width, int height) {
  Rings r;
  r.centre_u = static_cast<int>(std::floor(s.epipole_u + 0.5f));
  r.centre_v = static_cast<int>(std::floor(s.epipole_v + 0.5f));
  const int out_u = std::max(0, std::max(-r.centre_u, r.centre_u - (width - 1)));
  const int out_v = std::max(0, std::max(-r.centre_v, r.centre_v - (height - 1)));
  r.nearest = std::max(out_u, out_v);
  r.farthest = std::max(std::max(std::abs(r.centre_u), std::abs(r.centre_u - (width - 1))),
                        std::max(std::abs(r.centre_v), std::abs(r.centre_v - (height - 1))));
  return r;
}

// The pixels of ring k that lie in the image, as indices in row order.
void RingPixels(const Rings& r, int k, int width, int height, std::vector<int>& out) {
  out.clear();
  const auto row = [&](int v) {
    if (v < 0 || v >= height) return;
    for (int u = std::max(0, r.centre_u - k); u <= std::min(width - 1, r.centre_u + k); ++u) {
      out.push_back(v * width + u);
    }
  };
  const auto column = [&](int u) {
    if (u < 0 || u >= width) return;
    for (int v = std::max(0, r.centre_v - k + 1); v <= std::min(height - 1, r.centre_v + k - 1); ++v) {
      out.push_back(v * width + u);
    }
  };
  row(r.centre_v - k);
  if (k == 0) return;
  row(r.centre_v + k);
  column(r.centre_u - k);
  column(r.centre_u + k);
}

// The directions from the epipole, cut into `count` bins from -pi.
struct Bins {
  int count;
  float per_radian;
};

// Bins fine enough that a pixel of the farthest corner of the image (which
// spans at least 1 / distance radians) covers about two.
Bins BinsFor(const EpipoleSweep& s, int width, int height) {
  float farthest = 1.0f;
  for (const float u : {-0.5f, static_cast<float>(width) - 0.5f}) {
    for (const float v : {-0.5f, static_cast<float>(height) - 0.5f}) {
      farthest = std::max(farthest, std::hypot(u - s.epipole_u, v - s.epipole_v));
    }
  }
  const int count = std::max(16, 2 * static_cast<int>(std::ceil(2.0f * kPi * farthest)));
  return {count, static_cast<float>(count) / (2.0f * kPi)};
}

// The bins a depth pixel covers, taken as the disc of half a pixel around
// its centre: `count` of them from `first` (modulo the bins' count), all of
// them when the disc holds the epipole; and `centre`, the bin of its
// centre's direction. Discs rather than squares: two pixels whose discs
// share a direction lie less than one pixel apart across it (the reach of
// an occluding edge's silhouette), while the corners of squares would let
// a pixel of the next ring but one sideways share a bin with a pixel as
// far from the epipole as itself.
Footprint FootprintOf(const EpipoleSweep& s, const Bins& bins, int u, int v) {
  const float x = static_cast<float>(u) - s.epipole_u, y = static_cast<float>(v) - s.epipole_v;
  const float distance = std::hypot(x, y);
  const float direction = std::atan2(y, x);
  const auto bin = [&bins](float angle) {
    const int b = static_cast<int>(std::floor((angle + kPi) * bins.per_radian));
    return ((b % bins.count) + bins.count) % bins.count;
  };
  Footprint f;
  f.centre = bin(direction);
  if (!(distance > 0.5f)) {
    f.first = 0;
    f.count = bins.count;
    return f;
  }
  const float half = std::asin(0.5f / distance);
  const int from = static_cast<int>(std::floor((direction - half + kPi) * bins.per_radian));
  const int to = static_cast<int>(std::floor((direction + half + kPi) * bins.per_radian));
  f.first = ((from % bins.count) + bins.count) % bins.count;
  f.count = std::min(bins.count, to - from + 1);
  return f;
}

// Calls fn(b) for the bins of `f` in turn (wrapping past the last of
// `count`) until it returns true; whether it did.
template <class Fn>
bool AnyBin(const Footprint& f, int count, Fn fn) {
  int b = f.first;
  for (int n = 0; n < f.count; ++n) {
    if (fn(b)) return true;
    if (++b == count) b = 0;
  }
  return false;
}

// What each bin keeps (visibility_pass.h's line state): the lowest point
// so far (key, Z, the key where its surface began, the colour pixels one
// depth pixel spans at its depth), the depth value of the
// rings before (the nearest of the last ring that wrote the bin) and the
// key where its surface began; and, while a ring is written, the nearest
// depth value it brought and which ring last wrote the bin.
struct BinState {
  float *low_key, *low_z, *low_surface, *low_reach, *previous, *surface, *ring_nearest;
  int* ring;

  static BinState In(std::vector<float>& memory, std::vector<int>& rings, int count) {
    const std::size_t n = static_cast<std::size_t>(count);
    if (memory.size() < 7 * n) memory.resize(7 * n);
    if (rings.size() < n) rings.resize(n);
    float* m = memory.data();
    std::fill(m, m + n, kInfinity);              // low_key: nothing walked
    std::fill(m + n, m + 2 * n, 0.0f);           // low_z
    std::fill(m + 2 * n, m + 3 * n, kInfinity);  // low_surface
    std::fill(m + 3 * n, m + 4 * n, 0.0f);       // low_reach
    std::fill(m + 4 * n, m + 5 * n, 0.0f);       // previous: none yet
    std::fill(m + 5 * n, m + 6 * n, kInfinity);  // surface: the first one
    std::fill(m + 6 * n, m + 7 * n, 0.0f);       // ring_nearest: none yet
    std::fill(rings.begin(), rings.begin() + count, -1);
    return {m, m + n, m + 2 * n, m + 3 * n, m + 4 * n, m + 5 * n, m + 6 * n, rings.data()};
  }
};

// Whether the lowest point of bin b hides the point (key, z). Beyond an
// occluding edge the point is tested in every bin its disc covers (less
// than a depth pixel from the occluder across the lines), else only in
// the bin of its centre (less than half a pixel).
bool HiddenIn(const EpipoleSweep& s, const BinState& bins, int b, bool centre, float key, float z) {
  const float low_z = bins.low_z[b];
  const bool beyond_edge = z > low_z * s.edge_farther;
  if (!beyond_edge && !centre) return false;
  const float edge_reach = bins.low_reach[b];
  const float reach = beyond_edge ? edge_reach : 0.5f * edge_reach;
  return key > bins.low_key[b] - reach && key < bins.low_surface[b] + edge_reach &&
         z > low_z * s.farther;
}

// Bin b after the point (key, z, d) of ring k was walked. A new surface
// begins where the point lies nearer by more than the depth jump than the
// rings before: a bin's direction passes between pixels, and two pixels of
// one ring, one on each side of an edge almost along the line, may both
// cover it; taken one after the other they would begin the nearer surface
// again at every ring, and it would never reach back to where it began.
// The first write of a ring takes the nearest depth value of the ring
// before as the one walked before.
void Write(const EpipoleSweep& s, const BinState& bins, int b, int k, float key, float z, float d) {
  if (bins.ring[b] != k) {
    bins.previous[b] = bins.ring_nearest[b];
    bins.ring_nearest[b] = d;
    bins.ring[b] = k;
  } else if (d < bins.ring_nearest[b]) {
    bins.ring_nearest[b] = d;
  }
  const float previous = bins.previous[b];
  if (previous != 0.0f && previous - d > s.jump * d) bins.surface[b] = key;
  if (key < bins.low_key[b]) {
    bins.low_key[b] = key;
    bins.low_z[b] = z;
    bins.low_surface[b] = bins.surface[b];
    bins.low_reach[b] = s.step * d / z;
  }
}

}  // namespace

bool SweepTakesFrame(const EpipoleSweep& sweep, int width, int height) {
  if (!sweep.usable) return false;
  const float outside_u = std::max(0.0f, std::max(-0.5f - sweep.epipole_u,
                                                  sweep.epipole_u - (static_cast<float>(width) - 0.5f)));
  const float outside_v = std::max(0.0f, std::max(-0.5f - sweep.epipole_v,
                                                  sweep.epipole_v - (static_cast<float>(height) - 0.5f)));
  const float margin = kSweepMargin * static_cast<float>(std::max(width, height));
  return outside_u <= margin && outside_v <= margin;  // false for NaN too
}

void SweepHidden(const EpipoleSweep& sweep, int width, int height, const SweepPoints& points,
                 std::uint8_t* hidden, SweepScratch& scratch) {
  std::memset(hidden, 0, static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  const Rings rings = RingsOf(sweep, width, height);
  const Bins bins = BinsFor(sweep, width, height);
  const BinState state = BinState::In(scratch.bins, scratch.bin_rings, bins.count);
  std::vector<int>& ring = scratch.ring;
  for (int step = 0; step <= rings.farthest - rings.nearest; ++step) {
    const int k = sweep.outward ? rings.nearest + step : rings.farthest - step;
    RingPixels(rings, k, width, height, ring);
    std::vector<Footprint>& covers = scratch.footprints;
    covers.resize(ring.size());
    // Test the whole ring against what the rings before it wrote...
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const int p = ring[i];
      covers[i] = Footprint{0, 0, 0};
      const float key = points.key[p];
      if (!(key < kInfinity)) continue;
      covers[i] = FootprintOf(sweep, bins, p % width, p / width);
      const float z = points.z[p];
      const int centre = covers[i].centre;
      hidden[p] = AnyBin(covers[i], bins.count, [&](int b) {
        return HiddenIn(sweep, state, b, b == centre, key, z);
      }) ? 1 : 0;
    }
    // ...then write it.
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const int p = ring[i];
      AnyBin(covers[i], bins.count, [&](int b) {
        Write(sweep, state, b, k, points.key[p], points.z[p], points.d[p]);
        return false;
      });
    }
  }
}

}  // namespace passes
}  // namespace quilm
