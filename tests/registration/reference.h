// Plain scalar reference of the registration: both table preparations and
// both per-frame passes, with and without gap fill, written pixel by pixel
// in the most direct form. The library must match it bit for bit. Shared by
// the tests and the benchmark.
#ifndef QUILM_TESTS_REFERENCE_H
#define QUILM_TESTS_REFERENCE_H

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "depth_to_color.h"

namespace ref {

struct Settings {
  bool distortion = false;
  bool gap_fill = false;
  float unit = 1.0f;
  float min_mm = 0.0f;
  float max_mm = 3.4028235e38f;
};

// Forward lens model: offsets the lens adds to the normalised point (x, y).
inline void Distort(const float k[5], float x, float y, float& dx, float& dy) {
  const float k1 = k[0], k2 = k[1], k3 = k[2], p1 = k[3], p2 = k[4];
  float x2 = x * x;
  float y2 = y * y;
  float xy = x * y;
  float r2 = x2 + y2;
  float r4 = r2 * r2;
  float r6 = r2 * r2 * r2;
  float radial = k1 * r2 + k2 * r4 + k3 * r6;
  float tx = 2 * p1 * xy + p2 * (2 * x2 + r2);
  float ty = 2 * p2 * xy + p1 * (2 * y2 + r2);
  dx = x * radial + tx;
  dy = y * radial + ty;
}

// Inverse lens model: fixed-point iteration from the distorted point.
inline void Undistort(const float k[5], float xd, float yd, float& xu, float& yu) {
  const double epsilon = 1e-10;
  const unsigned iterMax = 100;
  xu = xd;
  yu = yd;
  unsigned n = 0;
  while (true) {
    float dx, dy;
    Distort(k, xu, yu, dx, dy);
    double e = double(std::fabs(xu + dx - xd)) + double(std::fabs(yu + dy - yd));
    if (e > epsilon && n++ < iterMax) {
      xu = xd - dx;
      yu = yd - dy;
    } else {
      break;
    }
  }
}

// Linear table entry of depth pixel (u, v).
inline void LinearEntry(const SW_QUILM& c, float u, float v, float* e) {
  const float* R = c.quilm_r;
  float x = (u - c.d_intr_p[2]) / c.d_intr_p[0];
  float y = (v - c.d_intr_p[3]) / c.d_intr_p[1];
  float r0 = R[0] * x + R[1] * y + R[2];
  float r1 = R[3] * x + R[4] * y + R[5];
  float r2 = R[6] * x + R[7] * y + R[8];
  e[0] = c.c_intr_p[0] * r0 + c.c_intr_p[2] * r2;
  e[1] = c.c_intr_p[1] * r1 + c.c_intr_p[3] * r2;
  e[2] = r2;
}

inline std::vector<float> LinearTable(const SW_QUILM& c, int width, int height) {
  std::vector<float> t(std::size_t(width) * std::size_t(height) * 3);
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      LinearEntry(c, float(u), float(v), &t[(std::size_t(v) * std::size_t(width) + std::size_t(u)) * 3]);
    }
  }
  return t;
}

inline std::array<float, 3> TransCoeff(const SW_QUILM& c) {
  return {c.c_intr_p[0] * c.quilm_t[0] + c.c_intr_p[2] * c.quilm_t[2],
          c.c_intr_p[1] * c.quilm_t[1] + c.c_intr_p[3] * c.quilm_t[2], c.quilm_t[2]};
}

// Distorted table entry of depth pixel (u, v); with lens = false the ray of
// the plain normalised coordinates.
inline void DistortedEntry(const SW_QUILM& c, float u, float v, float* e, bool lens = true) {
  const float* R = c.quilm_r;
  float x = (u - c.d_intr_p[2]) / c.d_intr_p[0];
  float y = (v - c.d_intr_p[3]) / c.d_intr_p[1];
  float xu = x, yu = y;
  if (lens) Undistort(c.d_k, x, y, xu, yu);
  e[0] = R[0] * xu + R[1] * yu + R[2];
  e[1] = R[3] * xu + R[4] * yu + R[5];
  e[2] = R[6] * xu + R[7] * yu + R[8];
}

inline std::vector<float> DistortedTable(const SW_QUILM& c, int width, int height) {
  std::vector<float> t(std::size_t(width) * std::size_t(height) * 3);
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      DistortedEntry(c, float(u), float(v), &t[(std::size_t(v) * std::size_t(width) + std::size_t(u)) * 3]);
    }
  }
  return t;
}

// A range limit in depth units: limit / unit truncated and clamped to
// 0..65535, with NaN taken as 0.
inline int LimitInUnits(float limit_mm, float unit) {
  float q = limit_mm / unit;
  if (std::isnan(q) || q <= 0) return 0;
  if (q >= 65535) return 65535;
  return int(std::trunc(q));
}

inline int Key(float dist, std::uint16_t depth) {
  int h = int(std::floor((5000.0 - depth) / 2.0));
#if QUILM_KEY_SINGLE_PRECISION
  // The Android flavour forms the key in float.
  return int(std::trunc((1.0f - std::sqrt(dist)) * 10.0f + float(h)));
#else
  return int(std::trunc((1.0 - std::sqrt(double(dist))) * 10.0 + h));
#endif
}

// What one colour pixel ends up holding from a run over some depth pixels.
struct Entry {
  bool reached = false;
  int key = 0;
  std::uint16_t depth = 0;
};

struct Frame {
  const std::uint16_t* depth;
  int depth_width, depth_height;
  int color_width, color_height;
};

// The point of table entry e with depth d in the colour camera's frame, in
// depth units, and its unrounded colour pixel; false when |Z| < 1e-6.
inline bool Project(const SW_QUILM& c, const Settings& s, const float* e, float df, float& X,
                    float& Y, float& Z, float& u, float& v) {
  if (s.distortion) {
    X = df * e[0] + c.quilm_t[0] / s.unit;
    Y = df * e[1] + c.quilm_t[1] / s.unit;
    Z = df * e[2] + c.quilm_t[2] / s.unit;
  } else {
    // The translation term in depth units, as the distorted path adds it.
    const std::array<float, 3> tc = TransCoeff(c);
    X = tc[0] / s.unit + df * e[0];
    Y = tc[1] / s.unit + df * e[1];
    Z = tc[2] / s.unit + df * e[2];
  }
  if (std::fabs(double(Z)) < 1e-6) return false;
  if (s.distortion) {
    float x = X / Z, y = Y / Z, dx, dy;
    Distort(c.c_k, x, y, dx, dy);
    u = c.c_intr_p[0] * (x + dx) + c.c_intr_p[2];
    v = c.c_intr_p[1] * (y + dy) + c.c_intr_p[3];
  } else {
    u = X / Z;
    v = Y / Z;
  }
  return true;
}

// Where the pass places depth pixel i: its unrounded and rounded colour
// pixel and its 16-bit depth; false when the pass drops it.
struct Placed {
  float u, v;
  int uc, vc;
  std::uint16_t z;
};

inline bool Place(const SW_QUILM& c, const Settings& s, const std::vector<float>& table,
                  const std::uint16_t* depth, std::size_t i, int cw, int ch, Placed& p) {
  const int min_depth = LimitInUnits(s.min_mm, s.unit);
  const int max_depth = LimitInUnits(s.max_mm, s.unit);
  int d = depth[i];
  if (d == 0 || d < min_depth || d > max_depth) return false;
  float X, Y, Z, u, v;
  if (!Project(c, s, &table[3 * i], float(d), X, Y, Z, u, v)) return false;
  if (!std::isfinite(u) || !std::isfinite(v)) return false;
  double ru = std::round(double(u)), rv = std::round(double(v));
  if (ru < INT_MIN || ru > INT_MAX || rv < INT_MIN || rv > INT_MAX) return false;
  int uc = int(ru), vc = int(rv);
  if (uc < 0 || uc >= cw - 1 || vc < 0 || vc >= ch - 1) return false;
  double zt = std::trunc(double(Z));
  if (zt < 0 || zt > 65535) return false;
  p = {u, v, uc, vc, std::uint16_t(zt)};
  return true;
}

// Registers the depth pixels [begin, end) in index order into `entries`
// (one per colour pixel). `table` is the linear or the distorted table.
inline void RegisterRange(const SW_QUILM& c, const Settings& s, const std::vector<float>& table,
                          const Frame& f, std::size_t begin, std::size_t end,
                          std::vector<Entry>& entries) {
  const int cw = f.color_width;
  for (std::size_t i = begin; i < end; ++i) {
    Placed placed;
    if (!Place(c, s, table, f.depth, i, cw, f.color_height, placed)) continue;
    const float u = placed.u, v = placed.v;
    const int uc = placed.uc, vc = placed.vc;
    const std::uint16_t z = placed.z;
    std::size_t p = std::size_t(vc) * std::size_t(cw) + std::size_t(uc);
    if (!s.gap_fill) {
      entries[p] = {true, 0, z};
      continue;
    }
    double dx = double(u - float(uc)), dy = double(v - float(vc));
    const double dist[4] = {dx * dx + dy * dy, (1 - dx) * (1 - dx) + dy * dy,
                            dx * dx + (1 - dy) * (1 - dy), (1 - dx) * (1 - dx) + (1 - dy) * (1 - dy)};
    const std::size_t pixel[4] = {p, p + 1, p + std::size_t(cw), p + std::size_t(cw) + 1};
    for (int k = 0; k < 4; ++k) {
      int key = Key(float(dist[k]), z);
      Entry& en = entries[pixel[k]];
      if (!en.reached || en.key < key) en = {true, key, z};
    }
  }
}

// Whole frame on one thread.
inline std::vector<std::uint16_t> Register(const SW_QUILM& c, const Settings& s,
                                           const std::vector<float>& table, const Frame& f) {
  std::vector<Entry> entries(std::size_t(f.color_width) * std::size_t(f.color_height));
  RegisterRange(c, s, table, f, 0, std::size_t(f.depth_width) * std::size_t(f.depth_height),
                entries);
  std::vector<std::uint16_t> out(entries.size());
  for (std::size_t p = 0; p < out.size(); ++p) out[p] = entries[p].depth;
  return out;
}

// The same frame cut into `threads` blocks as a static schedule cuts it:
// by pixel index for the linear pass, by rows for the distorted pass. One
// result per block, each as if that block ran alone.
inline std::vector<std::vector<Entry>> RegisterBlocks(const SW_QUILM& c, const Settings& s,
                                                      const std::vector<float>& table,
                                                      const Frame& f, int threads) {
  const std::size_t granule = s.distortion ? std::size_t(f.depth_width) : 1;
  const std::size_t units = std::size_t(f.depth_width) * std::size_t(f.depth_height) / granule;
  std::vector<std::vector<Entry>> blocks;
  std::size_t begin = 0;
  for (int t = 0; t < threads; ++t) {
    std::size_t count = units / std::size_t(threads) + (std::size_t(t) < units % std::size_t(threads) ? 1 : 0);
    blocks.emplace_back(std::size_t(f.color_width) * std::size_t(f.color_height));
    RegisterRange(c, s, table, f, begin * granule, (begin + count) * granule, blocks.back());
    begin += count;
  }
  return blocks;
}

// Whether `value` at colour pixel p is an outcome the blocks allow: plain
// mode, the last write of any block that reached p; gap fill, the winner of
// any block whose key is the highest among the blocks.
inline bool Allowed(const std::vector<std::vector<Entry>>& blocks, bool gap_fill, std::size_t p,
                    std::uint16_t value) {
  bool reached = false;
  int best = INT_MIN;
  for (const auto& b : blocks) {
    if (!b[p].reached) continue;
    reached = true;
    if (b[p].key > best) best = b[p].key;
  }
  if (!reached) return value == 0;
  for (const auto& b : blocks) {
    if (b[p].reached && (!gap_fill || b[p].key == best) && b[p].depth == value) return true;
  }
  return false;
}

// The colour image on the depth grid: the colour of the pixel where the pass
// places each depth pixel, 0 elsewhere.
inline std::vector<std::uint8_t> ColorOnDepth(const SW_QUILM& c, const Settings& s,
                                              const std::vector<float>& table, const Frame& f,
                                              const std::uint8_t* color, int channels) {
  const std::size_t n = std::size_t(f.depth_width) * std::size_t(f.depth_height);
  std::vector<std::uint8_t> out(n * std::size_t(channels), 0);
  for (std::size_t i = 0; i < n; ++i) {
    Placed p;
    if (!Place(c, s, table, f.depth, i, f.color_width, f.color_height, p)) continue;
    const std::size_t from = (std::size_t(p.vc) * std::size_t(f.color_width) + std::size_t(p.uc)) *
                             std::size_t(channels);
    for (int k = 0; k < channels; ++k) out[i * std::size_t(channels) + std::size_t(k)] = color[from + std::size_t(k)];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Visibility: the depth image's epipolar lines, taken at its principal
// point (rows, or columns when they run more along the columns, sheared by
// their slope: line n holds at place p the pixel of row (column)
// first + n + round(slope (p - centre))), are each walked from the end
// whose points shift over the others; a point's key is its colour-image
// coordinate against the direction nearer points shift in. A point is
// hidden when its key lies within the surface of the lowest point walked
// before it (from below that point's key, by a whole depth pixel for a
// point farther than it by more than the depth jump and half a pixel for
// others, to a whole pixel above the key where its surface began on the
// line) and it is more than 2 % farther than that point. A surface begins
// where the depth value jumps nearer by more than the depth jump. The
// lowest point walked up to the same place on the neighbouring line on the
// side the slope leads away from hides it by the same rule when the two
// also lie less than one depth pixel apart across the lines on the colour
// image (half a pixel unless the point lies beyond an occluding edge).

struct Walk {
  int along = 0;  // 0 nothing hides, 1 rows, 2 columns
  bool backward = false;
  float key_x = -1.0f, key_y = 0.0f, cross_x = 0.0f, cross_y = 1.0f, slope = 0.0f, centre = 0.0f;
  float reach = 0.0f, edge_reach = 0.0f, cross_reach = 0.0f, farther = 1.02f, edge_farther = 1.05f,
        jump = 0.05f;
  int cross_side = 0;  // the neighbouring line tested: -1 the one before, 1 the one after, 0 none
};

// The colour pixel of depth pixel (u, v) with depth d by the linear model.
inline void LinearImage(const SW_QUILM& c, float u, float v, float d, float& x, float& y) {
  float e[3];
  LinearEntry(c, u, v, e);
  const std::array<float, 3> t = TransCoeff(c);
  const float Z = t[2] + d * e[2];
  x = (t[0] + d * e[0]) / Z;
  y = (t[1] + d * e[1]) / Z;
}

inline Walk WalkOf(const SW_QUILM& c, float jump) {
  const float cx = c.d_intr_p[2], cy = c.d_intr_p[3];
  float x, y, far_x, far_y, right_x, right_y, below_x, below_y;
  LinearImage(c, cx, cy, 1000.0f, x, y);
  LinearImage(c, cx, cy, 2000.0f, far_x, far_y);
  LinearImage(c, cx + 1.0f, cy, 1000.0f, right_x, right_y);
  LinearImage(c, cx, cy + 1.0f, 1000.0f, below_x, below_y);
  const float dx = x - far_x, dy = y - far_y;
  const float rx = right_x - x, ry = right_y - y, bx = below_x - x, by = below_y - y;
  Walk w;
  const float length = std::sqrt(dx * dx + dy * dy);
  if (!std::isfinite(length) || length == 0) return w;
  const float ax = dx / length, ay = dy / length;
  // The depth image's step that moves a point along (ax, ay): J^-1 (dx, dy).
  const float du = by * dx - bx * dy, dv = rx * dy - ry * dx;
  const bool rows = std::fabs(du) >= std::fabs(dv);
  const float slope = rows ? dv / du : du / dv;
  const float mx = rows ? rx : bx, my = rows ? ry : by, sx = rows ? bx : rx, sy = rows ? by : ry;
  const float step = ax * (mx + slope * sx) + ay * (my + slope * sy);
  const float cross_step = -ay * sx + ax * sy;
  if (!std::isfinite(slope) || !std::isfinite(step) || step == 0 || !std::isfinite(cross_step)) return w;
  w.along = rows ? 1 : 2;
  w.backward = step < 0;
  w.key_x = -ax;
  w.key_y = -ay;
  w.cross_x = -ay;
  w.cross_y = ax;
  w.slope = slope;
  w.centre = rows ? cx : cy;
  w.reach = 0.5f * std::fabs(step);
  w.edge_reach = std::fabs(step);
  w.cross_reach = std::fabs(cross_step);
  const int drift = slope > 0 ? 1 : slope < 0 ? -1 : 0;
  w.cross_side = w.backward ? drift : -drift;
  w.edge_farther = 1.0f + jump;
  w.jump = jump;
  return w;
}

// The lowest point walked so far on a line.
struct Lowest {
  float key = INFINITY, z = 0, surface = INFINITY, cross = 0;
};

// Whether the point (key, z) is hidden by `low`, the lowest point walked
// before it on its line or up to its place on a neighbouring line.
inline bool HiddenBy(const Walk& w, float key, float z, const Lowest& low) {
  const float reach = z > low.z * w.edge_farther ? w.edge_reach : w.reach;
  return key > low.key - reach && key < low.surface + w.edge_reach && z > low.z * w.farther;
}

// Whether the colour camera sees each depth pixel's point (1) or not (0).
inline std::vector<std::uint8_t> Visible(const SW_QUILM& c, const Settings& s,
                                         const std::vector<float>& table, const Frame& f,
                                         float jump = 0.05f) {
  const int W = f.depth_width, H = f.depth_height;
  const std::size_t n = std::size_t(W) * std::size_t(H);
  const Walk w = WalkOf(c, jump);
  const int min_depth = LimitInUnits(s.min_mm, s.unit), max_depth = LimitInUnits(s.max_mm, s.unit);
  std::vector<std::uint8_t> mask(n, 0);
  std::vector<char> there(n, 0);
  std::vector<float> key(n, INFINITY), z(n, 0.0f), cross(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    Placed p;
    mask[i] = Place(c, s, table, f.depth, i, f.color_width, f.color_height, p);
    const int d = f.depth[i];
    if (d == 0 || d < min_depth || d > max_depth) continue;
    float X, Y, Z, u, v;
    if (!Project(c, s, &table[3 * i], float(d), X, Y, Z, u, v)) continue;
    if (!(Z > -1.0f && Z < 65536.0f)) continue;
    const float k = w.key_x * u + w.key_y * v, across = w.cross_x * u + w.cross_y * v;
    if (!std::isfinite(k) || !std::isfinite(across)) continue;
    there[i] = 1;
    key[i] = k;
    z[i] = Z;
    cross[i] = across;
  }
  if (w.along == 0) return mask;
  // The lines: line `line` holds at place p the pixel of row (column)
  // first + line + offset(p), where that lies on the image.
  const int places = w.along == 1 ? W : H, width = w.along == 1 ? H : W;
  std::vector<int> offset(std::size_t(places), 0);
  int lowest_offset = 0, highest_offset = 0;
  for (int p = 0; p < places; ++p) {
    offset[std::size_t(p)] = int(std::floor(w.slope * (float(p) - w.centre) + 0.5f));
    lowest_offset = std::min(lowest_offset, offset[std::size_t(p)]);
    highest_offset = std::max(highest_offset, offset[std::size_t(p)]);
  }
  const int first = -highest_offset, lines = width + highest_offset - lowest_offset;
  const std::size_t none = SIZE_MAX;
  const auto index = [&](int line, int place) {
    const int r = first + line + offset[std::size_t(place)];
    if (r < 0 || r >= width) return none;
    return w.along == 1 ? std::size_t(r) * std::size_t(W) + std::size_t(place)
                        : std::size_t(place) * std::size_t(W) + std::size_t(r);
  };
  // Along each line; `lowest` keeps for every line and place the lowest
  // point walked up to and including it.
  std::vector<Lowest> lowest(std::size_t(lines) * std::size_t(places));
  for (int line = 0; line < lines; ++line) {
    float previous = 0, surface = INFINITY;
    Lowest low;
    for (int k = 0; k < places; ++k) {
      const int place = w.backward ? places - 1 - k : k;
      const std::size_t i = index(line, place);
      if (i != none) {
        if (HiddenBy(w, key[i], z[i], low)) mask[i] = 0;
        if (there[i]) {
          const float d = float(f.depth[i]);
          if (previous != 0 && previous - d > w.jump * d) surface = key[i];
          previous = d;
          if (key[i] < low.key) low = {key[i], z[i], surface, cross[i]};
        }
      }
      lowest[std::size_t(line) * std::size_t(places) + std::size_t(place)] = low;
    }
  }
  // Across the lines.
  std::vector<std::uint8_t> seen = mask;
  for (int line = 0; line < lines; ++line) {
    const int next = line + w.cross_side;
    if (w.cross_side == 0 || next < 0 || next >= lines) continue;
    for (int place = 0; place < places; ++place) {
      const std::size_t i = index(line, place);
      if (i == none) continue;
      const Lowest& low = lowest[std::size_t(next) * std::size_t(places) + std::size_t(place)];
      const float reach = z[i] > low.z * w.edge_farther ? w.cross_reach : 0.5f * w.cross_reach;
      if (HiddenBy(w, key[i], z[i], low) && std::fabs(cross[i] - low.cross) < reach) seen[i] = 0;
    }
  }
  return seen;
}

// Colour on the depth grid with the visibility test.
inline std::vector<std::uint8_t> ColorOnDepthHiding(const SW_QUILM& c, const Settings& s,
                                                    const std::vector<float>& table, const Frame& f,
                                                    const std::uint8_t* color, int channels) {
  std::vector<std::uint8_t> out = ColorOnDepth(c, s, table, f, color, channels);
  const std::vector<std::uint8_t> mask = Visible(c, s, table, f);
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) std::fill(out.begin() + std::ptrdiff_t(i) * channels, out.begin() + std::ptrdiff_t(i + 1) * channels, 0);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Surface fill: every 2 x 2 quad of depth pixels gives two triangles, (a, b,
// c) and (b, d, c) with a = (u, v), b = (u + 1, v), c = (u, v + 1), d = (u +
// 1, v + 1), drawn onto the colour grid with the nearest depth winning.

struct SurfaceCorner {
  float x = 0, y = 0, z = 0;
  int d = 0;  // 0: no corner
};

inline float Above(float a, float b) { return a > b ? a : b; }
inline float Below(float a, float b) { return a < b ? a : b; }

// The edge function of the edge from p to q at (x, y).
inline float EdgeAt(const SurfaceCorner& p, const SurfaceCorner& q, float x, float y) {
  return (q.x - p.x) * (y - p.y) - (q.y - p.y) * (x - p.x);
}

struct SurfaceEdge {
  const SurfaceCorner* p;
  const SurfaceCorner* q;
  bool reversed;
};

struct SurfaceRules {
  float jump;
  int max_side;
  int orientation;
  int cw, ch;
};

inline void DrawTriangle(const SurfaceCorner& v0, const SurfaceCorner& v1, const SurfaceCorner& v2,
                         const SurfaceEdge (&e)[3], const SurfaceRules& r, std::vector<int>& nearest) {
  if (v0.d == 0 || v1.d == 0 || v2.d == 0) return;
  const int lo = std::min(v0.d, std::min(v1.d, v2.d)), hi = std::max(v0.d, std::max(v1.d, v2.d));
  if (!(float(hi - lo) <= r.jump * float(lo))) return;
  float area = EdgeAt(*e[0].p, *e[0].q, v2.x, v2.y);
  if (e[0].reversed) area = -area;
  if (!(area * float(r.orientation) > 0)) return;
  const int x_first = int(std::ceil(std::min(v0.x, std::min(v1.x, v2.x))));
  const int x_last = int(std::floor(std::max(v0.x, std::max(v1.x, v2.x))));
  const int y_first = int(std::ceil(std::min(v0.y, std::min(v1.y, v2.y))));
  const int y_last = int(std::floor(std::max(v0.y, std::max(v1.y, v2.y))));
  if (x_last - x_first + 1 > r.max_side || y_last - y_first + 1 > r.max_side) return;
  const float e1x = v1.x - v0.x, e1y = v1.y - v0.y, e2x = v2.x - v0.x, e2y = v2.y - v0.y;
  const float det = e1x * e2y - e2x * e1y;
  if (det == 0) return;
  const float dzdx = ((v1.z - v0.z) * e2y - (v2.z - v0.z) * e1y) / det;
  const float dzdy = ((v2.z - v0.z) * e1x - (v1.z - v0.z) * e2x) / det;
  const float zlo = Below(v0.z, Below(v1.z, v2.z)), zhi = Above(v0.z, Above(v1.z, v2.z));
  for (int y = std::max(y_first, 0); y <= std::min(y_last, r.ch - 1); ++y) {
    for (int x = std::max(x_first, 0); x <= std::min(x_last, r.cw - 1); ++x) {
      bool inside = true;
      for (int k = 0; k < 3; ++k) {
        const float w = EdgeAt(*e[k].p, *e[k].q, float(x), float(y));
        const bool flip = e[k].reversed != (area < 0);
        inside = inside && (flip ? w <= 0 : w >= 0);
      }
      if (!inside) continue;
      const float z = Below(Above((v0.z + dzdx * (float(x) - v0.x)) + dzdy * (float(y) - v0.y), zlo), zhi);
      if (!(z >= 1.0f)) continue;
      int& held = nearest[std::size_t(y) * std::size_t(r.cw) + std::size_t(x)];
      const int depth = int(z);
      if (held == 0 || depth < held) held = depth;
    }
  }
}

// The side of the box beyond which no triangle is drawn.
inline int SurfaceMaxSide(const SW_QUILM& c) {
  const float rx = std::fabs(c.c_intr_p[0] / c.d_intr_p[0]), ry = std::fabs(c.c_intr_p[1] / c.d_intr_p[1]);
  const float ratio = std::max(rx, ry);
  if (!(ratio < 65536.0f)) return 1 << 20;
  return 8 + 4 * int(std::ceil(ratio));
}

// The turn of a triangle of a surface both cameras see from its front.
inline int SurfaceOrientation(const SW_QUILM& c) {
  const float* R = c.quilm_r;
  const double det = double(R[0]) * (double(R[4]) * R[8] - double(R[5]) * R[7]) -
                     double(R[1]) * (double(R[3]) * R[8] - double(R[5]) * R[6]) +
                     double(R[2]) * (double(R[3]) * R[7] - double(R[4]) * R[6]);
  const double m = double(c.d_intr_p[0]) * c.d_intr_p[1] * c.c_intr_p[0] * c.c_intr_p[1] * det;
  return m > 0 ? 1 : m < 0 ? -1 : 0;
}

inline std::vector<std::uint16_t> SurfaceFill(const SW_QUILM& c, const Settings& s,
                                              const std::vector<float>& table, const Frame& f,
                                              float jump) {
  const int W = f.depth_width, H = f.depth_height;
  const int min_depth = LimitInUnits(s.min_mm, s.unit), max_depth = LimitInUnits(s.max_mm, s.unit);
  std::vector<SurfaceCorner> corners(std::size_t(W) * std::size_t(H));
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const int d = f.depth[i];
    if (d == 0 || d < min_depth || d > max_depth) continue;
    float X, Y, Z, u, v;
    if (!Project(c, s, &table[3 * i], float(d), X, Y, Z, u, v)) continue;
    if (!(Z > -1.0f && Z < 65536.0f)) continue;
    if (!(std::fabs(u) < 4194304.0f && std::fabs(v) < 4194304.0f)) continue;
    corners[i] = {u, v, Z, d};
  }
  const SurfaceRules rules{jump, SurfaceMaxSide(c), SurfaceOrientation(c), f.color_width,
                           f.color_height};
  std::vector<int> nearest(std::size_t(f.color_width) * std::size_t(f.color_height), 0);
  for (int v = 0; v + 1 < H; ++v) {
    for (int u = 0; u + 1 < W; ++u) {
      const SurfaceCorner& a = corners[std::size_t(v) * std::size_t(W) + std::size_t(u)];
      const SurfaceCorner& b = corners[std::size_t(v) * std::size_t(W) + std::size_t(u + 1)];
      const SurfaceCorner& cc = corners[std::size_t(v + 1) * std::size_t(W) + std::size_t(u)];
      const SurfaceCorner& d = corners[std::size_t(v + 1) * std::size_t(W) + std::size_t(u + 1)];
      const SurfaceEdge upper[3] = {{&a, &b, false}, {&b, &cc, false}, {&a, &cc, true}};
      DrawTriangle(a, b, cc, upper, rules, nearest);
      const SurfaceEdge lower[3] = {{&b, &d, false}, {&cc, &d, true}, {&b, &cc, true}};
      DrawTriangle(b, d, cc, lower, rules, nearest);
    }
  }
  std::vector<std::uint16_t> out(nearest.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint16_t(nearest[i]);
  return out;
}

// Vertex of pixel (u, v) of a depth image on the colour grid, millimetres.
inline void CloudVertex(const SW_QUILM& c, const Settings& s, int u, int v, int d, float* out) {
  float x = (float(u) - c.c_intr_p[2]) / c.c_intr_p[0];
  float y = (float(v) - c.c_intr_p[3]) / c.c_intr_p[1];
  if (s.distortion) Undistort(c.c_k, x, y, x, y);
  const float z = float(d);
  out[0] = z * x * s.unit;
  out[1] = z * y * s.unit;
  out[2] = z * s.unit;
}

// Colour pixel (unrounded) and point in millimetres of depth pixel (u, v)
// with depth d; NaN pixel when |Z| < 1e-6.
inline void ProjectToColor(const SW_QUILM& c, const Settings& s, float u, float v, float d,
                           float& uc, float& vc) {
  float e[3], X, Y, Z;
  if (s.distortion) {
    DistortedEntry(c, u, v, e);
  } else {
    LinearEntry(c, u, v, e);
  }
  if (!Project(c, s, e, d, X, Y, Z, uc, vc)) uc = vc = NAN;
}

inline void ProjectToPoint(const SW_QUILM& c, const Settings& s, float u, float v, float d,
                           float* xyz) {
  float e[3];
  DistortedEntry(c, u, v, e, s.distortion);
  xyz[0] = (d * e[0] + c.quilm_t[0] / s.unit) * s.unit;
  xyz[1] = (d * e[1] + c.quilm_t[1] / s.unit) * s.unit;
  xyz[2] = (d * e[2] + c.quilm_t[2] / s.unit) * s.unit;
}

}  // namespace ref

#endif  // QUILM_TESTS_REFERENCE_H
