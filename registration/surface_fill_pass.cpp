// Surface fill (surface_fill_pass.h).
//
// Each depth pixel becomes a corner through the same projection, depth
// range, |Z| test and 16-bit depth test as the registration pass
// (frame_kernels.h). The quad of corners (u, v), (u + 1, v), (u, v + 1),
// (u + 1, v + 1) gives two triangles, split along the diagonal from its
// top-right to its bottom-left corner. A triangle covers the colour pixels
// whose centres lie inside it or on its edges; each edge shared by two
// triangles is evaluated with the same operations on the same corners in
// both, so that the surface has no cracks. A covered pixel gets the depth of
// the triangle's plane at its centre (interpolated linearly on the colour
// grid, kept within the corners' depths, truncated to 16 bits); where
// several triangles cover a pixel the nearest depth stays, whatever the
// order in which they are drawn.
//
// While the pass runs, the output holds each pixel's depth minus 1, 0xFFFF
// where nothing is drawn yet, so that the nearest surface is the smallest
// value; a last step over each band adds the 1 back (0xFFFF becomes 0).
#include "surface_fill_pass.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

namespace quilm {
namespace passes {
namespace {

using namespace kernels;

// Corners farther than this from the colour image's origin are dropped, so
// that pixel bounds stay well inside the integers.
constexpr float kCornerLimit = 4194304.0f;  // 2^22

// a > b ? a : b and a < b ? a : b: a depth that is not a number (a
// degenerate plane) ends at the lower bound, in every lane alike.
QUILM_INLINE float Above(float a, float b) { return a > b ? a : b; }
QUILM_INLINE float Below(float a, float b) { return a < b ? a : b; }

// One corner of the mesh: its place on the colour grid, its depth along the
// colour camera's axis (depth units) and its depth value (0: no corner).
struct Corner {
  float x, y, z;
  std::uint16_t d;
};

// A row of corners, structure of arrays.
struct CornerRow {
  float* x;
  float* y;
  float* z;
  std::uint16_t* d;
};

// Projects depth row `v` into corners. A depth pixel that gives no corner
// gets depth value 0 and a point at the origin, so that every coordinate a
// batch reads is finite and within the corner limit. The row's arrays hold
// kLanes more entries than the row has pixels, all without a corner, so
// that every batch is loaded and stored whole.
template <class Projection>
QUILM_INLINE void ProjectRow(const Projection& projection, const SurfaceFrame& f, int v,
                             const CornerRow& row) {
  const std::size_t first = static_cast<std::size_t>(v) * static_cast<std::size_t>(f.depth_width);
  const std::uint16_t* depth = f.depth + first;
  const float* coeff = f.coeff + 3 * first;
  const int width = f.depth_width;
  int u = 0;
  for (; u < width; u += kLanes) {
    std::uint16_t pad_depth[kLanes] = {};
    float pad_coeff[3 * kLanes] = {};
    const std::uint16_t* dp = depth + u;
    const float* ep = coeff + 3 * static_cast<std::size_t>(u);
    if (width - u < kLanes) {
      // Tail: padded with zero depth, which no rule accepts.
      std::copy(dp, depth + width, pad_depth);
      std::copy(ep, coeff + 3 * static_cast<std::size_t>(width), pad_coeff);
      dp = pad_depth;
      ep = pad_coeff;
    }
    const Projected p = ProjectPoints(projection, dp, ep, f.window);
    const I8 keep = p.keep & (Abs(p.u) < kCornerLimit) & (Abs(p.v) < kCornerLimit);
    const I8 d = p.depth & keep;
    const F8 x = Select(keep, p.u, Splat(0.0f)), y = Select(keep, p.v, Splat(0.0f));
    const F8 z = Select(keep, p.Z, Splat(0.0f));
    std::memcpy(row.x + u, &x, sizeof x);
    std::memcpy(row.y + u, &y, sizeof y);
    std::memcpy(row.z + u, &z, sizeof z);
    const U16x8 narrow = __builtin_convertvector(d, U16x8);
    std::memcpy(row.d + u, &narrow, sizeof narrow);
  }
  // The corners after the row's last one end its last quads: none.
  std::fill(row.x + u, row.x + width + kLanes, 0.0f);
  std::fill(row.y + u, row.y + width + kLanes, 0.0f);
  std::fill(row.z + u, row.z + width + kLanes, 0.0f);
  std::fill(row.d + width, row.d + width + kLanes, std::uint16_t{0});
}

QUILM_INLINE Corner CornerAt(const CornerRow& row, int u) {
  return {row.x[u], row.y[u], row.z[u], row.d[u]};
}

// The edge function of the edge from p to q at (x, y): positive on its
// left (y pointing down). Every edge is evaluated from the corner that comes
// first in the depth image, so two triangles sharing it get the same value.
QUILM_INLINE float EdgeAt(const Corner& p, const Corner& q, float x, float y) {
  return (q.x - p.x) * (y - p.y) - (q.y - p.y) * (x - p.x);
}

// An edge of a triangle: its corners in depth-image order, and whether the
// triangle runs along it the other way.
struct Edge {
  const Corner* p;
  const Corner* q;
  bool reversed;
};

// Whether the three corners' depth values lie within the jump of each
// other.
QUILM_INLINE bool WithinJump(std::uint16_t a, std::uint16_t b, std::uint16_t c, float jump) {
  const std::uint16_t lo = std::min(a, std::min(b, c)), hi = std::max(a, std::max(b, c));
  return static_cast<float>(hi - lo) <= jump * static_cast<float>(lo);
}

// Draws the triangle (v0, v1, v2) whose edges e[0] = v0 v1, e[1] = v1 v2,
// e[2] = v2 v0 are given in depth-image order.
QUILM_INLINE void DrawTriangle(const Corner& v0, const Corner& v1, const Corner& v2,
                               const Edge (&e)[3], const SurfaceFrame& f,
                               const NearestBand& band) {
  if (v0.d == 0 || v1.d == 0 || v2.d == 0) return;
  if (!WithinJump(v0.d, v1.d, v2.d, f.depth_jump)) return;
  // Twice the signed area, from the first edge's function at the third
  // corner.
  const float first = EdgeAt(*e[0].p, *e[0].q, v2.x, v2.y);
  const float area = e[0].reversed ? -first : first;
  if (!(area * static_cast<float>(f.orientation) > 0.0f)) return;

  const float min_x = std::min(v0.x, std::min(v1.x, v2.x));
  const float max_x = std::max(v0.x, std::max(v1.x, v2.x));
  const float min_y = std::min(v0.y, std::min(v1.y, v2.y));
  const float max_y = std::max(v0.y, std::max(v1.y, v2.y));
  const int x_first = static_cast<int>(std::ceil(min_x)), x_last = static_cast<int>(std::floor(max_x));
  const int y_first = static_cast<int>(std::ceil(min_y)), y_last = static_cast<int>(std::floor(max_y));
  if (x_last - x_first + 1 > f.max_side || y_last - y_first + 1 > f.max_side) return;
  const int x0 = std::max(x_first, 0), x1 = std::min(x_last, f.color_width - 1);
  const int y0 = std::max(y_first, 0), y1 = std::min(y_last, f.color_height - 1);
  if (x0 > x1 || y0 > y1) return;

  // The plane of the depth over the colour grid.
  const float e1x = v1.x - v0.x, e1y = v1.y - v0.y, e2x = v2.x - v0.x, e2y = v2.y - v0.y;
  const float dz1 = v1.z - v0.z, dz2 = v2.z - v0.z;
  const float det = e1x * e2y - e2x * e1y;
  if (det == 0.0f) return;
  const float dzdx = (dz1 * e2y - dz2 * e1y) / det;
  const float dzdy = (dz2 * e1x - dz1 * e2x) / det;
  const float z_lo = Below(v0.z, Below(v1.z, v2.z));
  const float z_hi = Above(v0.z, Above(v1.z, v2.z));

  // Inside: every edge function has the sign of the area (or is 0), once
  // each edge is taken the way the triangle runs along it.
  bool flip[3];
  for (int k = 0; k < 3; ++k) flip[k] = e[k].reversed != (area < 0.0f);

  const std::size_t width = static_cast<std::size_t>(f.color_width);
  for (int y = y0; y <= y1; ++y) {
    const float yf = static_cast<float>(y);
    const float row_z = dzdy * (yf - v0.y);
    for (int x = x0; x <= x1; ++x) {
      const float xf = static_cast<float>(x);
      bool inside = true;
      for (int k = 0; k < 3; ++k) {
        const float w = EdgeAt(*e[k].p, *e[k].q, xf, yf);
        inside &= flip[k] ? w <= 0.0f : w >= 0.0f;
      }
      if (!inside) continue;
      const float z = Below(Above((v0.z + dzdx * (xf - v0.x)) + row_z, z_lo), z_hi);
      if (!(z >= 1.0f)) continue;  // truncates to 0, no depth
      const auto depth = static_cast<std::uint16_t>(static_cast<std::int32_t>(z));
      band.Offer(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x), y,
                 static_cast<std::uint16_t>(depth - 1));
    }
  }
}

// Floor and ceiling of lanes within the corner limit, as integers.
QUILM_INLINE I8 FloorI(F8 x) {
  const I8 t = __builtin_convertvector(x, I8);
  return t + (__builtin_convertvector(t, F8) > x);  // a true lane is -1
}
QUILM_INLINE I8 CeilI(F8 x) {
  const I8 t = __builtin_convertvector(x, I8);
  return t - (__builtin_convertvector(t, F8) < x);
}
QUILM_INLINE I8 SelectI(I8 mask, I8 a, I8 b) { return (mask & a) | (~mask & b); }
QUILM_INLINE F8 MinF(F8 a, F8 b) { return a < b ? a : b; }
QUILM_INLINE int LargestLane(I8 v) {
  v = Max(v, __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3));
  v = Max(v, __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5));
  v = Max(v, __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6));
  return v[0];
}
QUILM_INLINE F8 MaxF(F8 a, F8 b) { return a > b ? a : b; }

// The corners of eight neighbouring quads: a = (u, v), b = (u + 1, v),
// c = (u, v + 1), d = (u + 1, v + 1) for u of the eight lanes.
struct QuadCorners {
  F8 ax, ay, az, bx, by, bz, cx, cy, cz, dx, dy, dz;
  I8 ad, bd, cd, dd;
};

QUILM_INLINE QuadCorners LoadQuads(const CornerRow& top, const CornerRow& bottom, int u) {
  QuadCorners q;
  q.ax = LoadF8(top.x + u);
  q.ay = LoadF8(top.y + u);
  q.az = LoadF8(top.z + u);
  q.bx = LoadF8(top.x + u + 1);
  q.by = LoadF8(top.y + u + 1);
  q.bz = LoadF8(top.z + u + 1);
  q.cx = LoadF8(bottom.x + u);
  q.cy = LoadF8(bottom.y + u);
  q.cz = LoadF8(bottom.z + u);
  q.dx = LoadF8(bottom.x + u + 1);
  q.dy = LoadF8(bottom.y + u + 1);
  q.dz = LoadF8(bottom.z + u + 1);
  const auto depths = [](const std::uint16_t* p) {
    U16x8 raw;
    std::memcpy(&raw, p, sizeof raw);
    return __builtin_convertvector(raw, I8);
  };
  q.ad = depths(top.d + u);
  q.bd = depths(top.d + u + 1);
  q.cd = depths(bottom.d + u);
  q.dd = depths(bottom.d + u + 1);
  return q;
}

// The edge from p to q in eight lanes: its function at (x, y) is
// ex (y - py) - ey (x - px), the same operations EdgeAt does.
struct EdgeLanes {
  F8 px, py, ex, ey;
  QUILM_INLINE EdgeLanes(F8 p_x, F8 p_y, F8 q_x, F8 q_y)
      : px(p_x), py(p_y), ex(q_x - p_x), ey(q_y - p_y) {}
};

// One triangle in eight lanes: whether it is drawn, its plane, its depth
// bounds and its pixel-centre box (not yet clipped to the image).
struct TriangleLanes {
  I8 drawn;
  F8 ox, oy, oz, dzdx, dzdy, zlo, zhi;
  I8 x0, x1, y0, y1;
};

QUILM_INLINE I8 WithinJumpLanes(I8 a, I8 b, I8 c, float jump) {
  const I8 lo = Min(a, Min(b, c)), hi = Max(a, Max(b, c));
  return __builtin_convertvector(hi - lo, F8) <= jump * __builtin_convertvector(lo, F8);
}

// The triangle (v0, v1, v2) whose first edge is `first` (v0 v1, reversed
// when the triangle runs along it against depth-image order).
QUILM_INLINE TriangleLanes SetUpTriangle(F8 x0, F8 y0, F8 z0, I8 d0, F8 x1, F8 y1, F8 z1, I8 d1,
                                         F8 x2, F8 y2, F8 z2, I8 d2, const EdgeLanes& first,
                                         bool first_reversed, const SurfaceFrame& f) {
  TriangleLanes t;
  t.drawn = (d0 != 0) & (d1 != 0) & (d2 != 0);
  // The batch reads both triangles' lanes before it masks them, also those
  // of a triangle with no lane drawn: they are zeroed rather than unset
  // (zeroing every triangle would cost a quarter of the pass).
  if (!AnyLane(t.drawn)) return TriangleLanes{};
  t.drawn &= WithinJumpLanes(d0, d1, d2, f.depth_jump);
  // Every corner, drawn or not, lies within the corner limit (ProjectRow
  // puts a point at the origin where there is no corner): every value
  // stays finite and every conversion defined.
  const F8 first_at_v2 = first.ex * (y2 - first.py) - first.ey * (x2 - first.px);
  const F8 area = first_reversed ? -first_at_v2 : first_at_v2;
  t.drawn &= area * static_cast<float>(f.orientation) > 0.0f;

  t.x0 = CeilI(MinF(x0, MinF(x1, x2)));
  t.x1 = FloorI(MaxF(x0, MaxF(x1, x2)));
  t.y0 = CeilI(MinF(y0, MinF(y1, y2)));
  t.y1 = FloorI(MaxF(y0, MaxF(y1, y2)));
  t.drawn &= (t.x1 - t.x0 + 1 <= f.max_side) & (t.y1 - t.y0 + 1 <= f.max_side);

  const F8 e1x = x1 - x0, e1y = y1 - y0, e2x = x2 - x0, e2y = y2 - y0;
  const F8 dz1 = z1 - z0, dz2 = z2 - z0;
  const F8 det = e1x * e2y - e2x * e1y;
  t.drawn &= det != 0.0f;
  const F8 safe_det = Select(t.drawn, det, Splat(1.0f));
  t.dzdx = (dz1 * e2y - dz2 * e1y) / safe_det;
  t.dzdy = (dz2 * e1x - dz1 * e2x) / safe_det;
  t.ox = x0;
  t.oy = y0;
  t.oz = z0;
  t.zlo = MinF(z0, MinF(z1, z2));
  t.zhi = MaxF(z0, MaxF(z1, z2));
  return t;
}

// The triangle's depth at (x, y), kept within its corners' depths.
QUILM_INLINE F8 DepthAt(const TriangleLanes& t, F8 x, F8 row_z) {
  return MinF(MaxF((t.oz + t.dzdx * (x - t.ox)) + row_z, t.zlo), t.zhi);
}

// Largest box (in pixel centres, each way) that the lanes draw together;
// quads beyond it are drawn one triangle at a time.
constexpr int kWindow = 6;
// The box most batches fit in when the colour image has about twice the
// depth image's resolution.
constexpr int kSmallSide = 2;

// Draws the two triangles of the quads u .. u + 7 between corner rows `top`
// and `bottom`: for every pixel centre of the box around each lane's
// triangles, in step for all lanes, the edge functions decide which
// triangle covers it and the nearer one's depth is offered to the pixel.
template <bool kFlip>
QUILM_INLINE void DrawQuadBatch(const CornerRow& top, const CornerRow& bottom, int u,
                                const SurfaceFrame& f, const NearestBand& band) {
  const QuadCorners q = LoadQuads(top, bottom, u);
  if (!AnyLane((q.bd != 0) & (q.cd != 0))) return;  // both triangles need b and c
  const EdgeLanes ab(q.ax, q.ay, q.bx, q.by), bc(q.bx, q.by, q.cx, q.cy), ac(q.ax, q.ay, q.cx, q.cy);
  const EdgeLanes bd(q.bx, q.by, q.dx, q.dy), cd(q.cx, q.cy, q.dx, q.dy);
  // (a, b, c): a b, b c, c a, the last one against depth-image order.
  const TriangleLanes upper =
      SetUpTriangle(q.ax, q.ay, q.az, q.ad, q.bx, q.by, q.bz, q.bd, q.cx, q.cy, q.cz, q.cd, ab, false, f);
  // (b, d, c): b d, d c, c b, the last two against depth-image order.
  const TriangleLanes lower =
      SetUpTriangle(q.bx, q.by, q.bz, q.bd, q.dx, q.dy, q.dz, q.dd, q.cx, q.cy, q.cz, q.cd, bd, false, f);
  I8 drawn = upper.drawn | lower.drawn;
  if (!AnyLane(drawn)) return;

  // The box of each lane's drawn triangles, clipped to the image.
  const I8 big = SplatI(INT32_MAX), small = SplatI(INT32_MIN);
  I8 x0 = Min(SelectI(upper.drawn, upper.x0, big), SelectI(lower.drawn, lower.x0, big));
  I8 x1 = Max(SelectI(upper.drawn, upper.x1, small), SelectI(lower.drawn, lower.x1, small));
  I8 y0 = Min(SelectI(upper.drawn, upper.y0, big), SelectI(lower.drawn, lower.y0, big));
  I8 y1 = Max(SelectI(upper.drawn, upper.y1, small), SelectI(lower.drawn, lower.y1, small));
  x0 = Max(x0, SplatI(0));
  y0 = Max(y0, SplatI(0));
  x1 = Min(x1, SplatI(f.color_width - 1));
  y1 = Min(y1, SplatI(f.color_height - 1));
  drawn &= (x0 <= x1) & (y0 <= y1);
  // A lane without a box gets the empty box [0, -1] each way, so that no
  // arithmetic on its sentinels overflows; its results are masked below.
  x0 = SelectI(drawn, x0, SplatI(0));
  y0 = SelectI(drawn, y0, SplatI(0));
  x1 = SelectI(drawn, x1, SplatI(-1));
  y1 = SelectI(drawn, y1, SplatI(-1));
  // Lanes with a box wider or taller than the window: one triangle at a
  // time.
  const I8 wide = drawn & ((x1 - x0 >= kWindow) | (y1 - y0 >= kWindow));
  if (AnyLane(wide)) {
    for (int l = 0; l < kLanes; ++l) {
      if (!wide[l]) continue;
      const Corner a = CornerAt(top, u + l), b = CornerAt(top, u + l + 1);
      const Corner c = CornerAt(bottom, u + l), d = CornerAt(bottom, u + l + 1);
      const Edge upper_edges[3] = {{&a, &b, false}, {&b, &c, false}, {&a, &c, true}};
      const Edge lower_edges[3] = {{&b, &d, false}, {&c, &d, true}, {&b, &c, true}};
      if (upper.drawn[l]) DrawTriangle(a, b, c, upper_edges, f, band);
      if (lower.drawn[l]) DrawTriangle(b, d, c, lower_edges, f, band);
    }
    drawn &= ~wide;
  }
  if (!AnyLane(drawn)) return;
  const int width = LargestLane(SelectI(drawn, x1 - x0 + 1, SplatI(0)));
  const int height = LargestLane(SelectI(drawn, y1 - y0 + 1, SplatI(0)));
  // When every lane's box lies in this thread's rows, the lanes are offered
  // without a branch: a lane without a pixel offers 0xFFFF (which lowers
  // nothing) to a pixel of its own box.
  const bool own_rows = !AnyLane(drawn & ((y0 < band.first) | (y1 >= band.end)));

  // Inside: each edge function, taken the way the triangle runs along it,
  // has the sign of the front-facing area (or is 0); for the other
  // orientation every sign turns.
  const auto at_least_0 = [](F8 e) { return kFlip ? e <= 0.0f : e >= 0.0f; };
  const auto at_most_0 = [](F8 e) { return kFlip ? e >= 0.0f : e <= 0.0f; };
  const I8 upper_drawn = upper.drawn & drawn, lower_drawn = lower.drawn & drawn;
  const std::size_t row_pixels = static_cast<std::size_t>(f.color_width);
  // Most batches' boxes are at most kSmallSide pixel centres each way; for
  // them the loops have fixed bounds, which the compiler lays out
  // straight, and test no masks: nearly every pixel of such a box is
  // covered by some lane, and a lane that covers none offers 0xFFFF.
  const auto draw_boxes = [&](auto side) __attribute__((always_inline)) {
    constexpr int kSide = decltype(side)::value;
    for (int dy = 0; dy < std::min(kSide, height); ++dy) {
      const I8 py = y0 + dy;
      const I8 row_in = drawn & (py <= y1);
      if (kSide > kSmallSide && !AnyLane(row_in)) continue;
      const F8 y = __builtin_convertvector(py, F8);
      const F8 ab_y = ab.ex * (y - ab.py), bc_y = bc.ex * (y - bc.py), ac_y = ac.ex * (y - ac.py);
      const F8 bd_y = bd.ex * (y - bd.py), cd_y = cd.ex * (y - cd.py);
      const F8 upper_row_z = upper.dzdy * (y - upper.oy), lower_row_z = lower.dzdy * (y - lower.oy);
      // Each triangle covers only pixel centres within its own box.
      const I8 upper_row = upper_drawn & (py >= upper.y0) & (py <= upper.y1);
      const I8 lower_row = lower_drawn & (py >= lower.y0) & (py <= lower.y1);
      // Where the lanes offer in this row when every box lies in this
      // thread's rows: lanes beyond their box offer nothing to its last
      // row, lanes without a box to the first pixel of this thread's rows.
      const I8 row_at = SelectI(drawn, Min(py, y1) * f.color_width, SplatI(band.first * f.color_width));
      for (int dx = 0; dx < std::min(kSide, width); ++dx) {
        const I8 px = x0 + dx;
        const I8 in = row_in & (px <= x1);
        const F8 x = __builtin_convertvector(px, F8);
        const F8 e_ab = ab_y - ab.ey * (x - ab.px);
        const F8 e_bc = bc_y - bc.ey * (x - bc.px);
        const F8 e_ac = ac_y - ac.ey * (x - ac.px);
        const F8 e_bd = bd_y - bd.ey * (x - bd.px);
        const F8 e_cd = cd_y - cd.ey * (x - cd.px);
        I8 in_upper = in & upper_row & (px >= upper.x0) & (px <= upper.x1) & at_least_0(e_ab) &
                      at_least_0(e_bc) & at_most_0(e_ac);
        I8 in_lower = in & lower_row & (px >= lower.x0) & (px <= lower.x1) & at_least_0(e_bd) &
                      at_most_0(e_cd) & at_most_0(e_bc);
        if (kSide > kSmallSide && !AnyLane(in_upper | in_lower)) continue;
        // A depth below 1 truncates to 0, no depth: not offered.
        const F8 z_upper = DepthAt(upper, x, upper_row_z), z_lower = DepthAt(lower, x, lower_row_z);
        in_upper &= z_upper >= 1.0f;
        in_lower &= z_lower >= 1.0f;
        const I8 covered = in_upper | in_lower;
        const F8 nearest = MinF(Select(in_upper, z_upper, Splat(65536.0f)),
                                Select(in_lower, z_lower, Splat(65536.0f)));
        const I8 depth = __builtin_convertvector(Select(covered, nearest, Splat(0.0f)), I8);
        if (own_rows) {
          // ... and nothing to the last column of their box.
          const I8 at = row_at + (drawn & Min(px, x1));
          const I8 offered = (covered & (depth - 1)) | (~covered & 0xFFFF);
          // Through memory: a lane read from the stack costs one load, one
          // moved out of a vector register two or three operations.
          alignas(32) std::int32_t lane_at[kLanes];
          alignas(32) std::int32_t lane_offered[kLanes];
          std::memcpy(lane_at, &at, sizeof at);
          std::memcpy(lane_offered, &offered, sizeof offered);
          for (int l = 0; l < kLanes; ++l) {
            std::uint16_t& held = f.out[static_cast<std::size_t>(lane_at[l])];
            held = std::min(held, static_cast<std::uint16_t>(lane_offered[l]));
          }
          continue;
        }
        for (int l = 0; l < kLanes; ++l) {
          if (!covered[l]) continue;
          band.Offer(static_cast<std::size_t>(py[l]) * row_pixels + static_cast<std::size_t>(px[l]),
                     py[l], static_cast<std::uint16_t>(depth[l] - 1));
        }
      }
    }
  };
  if (width <= kSmallSide && height <= kSmallSide) {
    draw_boxes(std::integral_constant<int, kSmallSide>());
  } else {
    draw_boxes(std::integral_constant<int, kWindow>());
  }
}

// Draws the two triangles of every quad between corner rows `top` and
// `bottom`.
QUILM_INLINE void DrawQuadRow(const CornerRow& top, const CornerRow& bottom, const SurfaceFrame& f,
                              const NearestBand& band) {
  if (f.orientation > 0) {
    for (int u = 0; u + 1 < f.depth_width; u += kLanes) DrawQuadBatch<false>(top, bottom, u, f, band);
  } else if (f.orientation < 0) {
    for (int u = 0; u + 1 < f.depth_width; u += kLanes) DrawQuadBatch<true>(top, bottom, u, f, band);
  }
}

// The quad rows [first, end) of the frame: each depth row is projected once,
// the row after the last one a second time by the next thread.
template <class Projection>
QUILM_INLINE void DrawQuadRows(const Projection& projection, const SurfaceFrame& f, int first,
                               int end, float* corners, std::uint16_t* depths,
                               const NearestBand& band) {
  if (first >= end) return;
  const std::size_t stride = static_cast<std::size_t>(f.depth_width) + kLanes;
  CornerRow rows[2];
  for (int k = 0; k < 2; ++k) {
    float* base = corners + 3 * stride * static_cast<std::size_t>(k);
    rows[k] = {base, base + stride, base + 2 * stride, depths + stride * static_cast<std::size_t>(k)};
  }
  ProjectRow(projection, f, first, rows[0]);
  for (int v = first; v < end; ++v) {
    CornerRow& top = rows[(v - first) & 1];
    CornerRow& bottom = rows[(v - first + 1) & 1];
    ProjectRow(projection, f, v + 1, bottom);
    DrawQuadRow(top, bottom, f, band);
  }
}

QUILM_CLONES void LinearQuadRows(const LinearProjection& p, const SurfaceFrame& f, int first,
                                 int end, float* corners, std::uint16_t* depths,
                                 const NearestBand& band) {
  DrawQuadRows(p, f, first, end, corners, depths, band);
}
QUILM_CLONES void DistortedQuadRows(const DistortedProjection& p, const SurfaceFrame& f, int first,
                                    int end, float* corners, std::uint16_t* depths,
                                    const NearestBand& band) {
  DrawQuadRows(p, f, first, end, corners, depths, band);
}

void QuadRows(const LinearProjection& p, const SurfaceFrame& f, int first, int end, float* corners,
              std::uint16_t* depths, const NearestBand& band) {
  LinearQuadRows(p, f, first, end, corners, depths, band);
}
void QuadRows(const DistortedProjection& p, const SurfaceFrame& f, int first, int end,
              float* corners, std::uint16_t* depths, const NearestBand& band) {
  DistortedQuadRows(p, f, first, end, corners, depths, band);
}

// A band's values from "depth minus 1, 0xFFFF empty" to depths.
QUILM_CLONES void FinishBand(std::uint16_t* values, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) values[k] = static_cast<std::uint16_t>(values[k] + 1u);
}

// The frame in parts (work_team.h): part k draws its block of the quad rows
// and owns band k of the colour rows. It clears its band and lowers it
// directly; what it offers to other bands waits in its lists until the
// second phase, in which each part lowers its band by what the others kept
// for it and finishes it.
template <class Projection>
void RunFrame(WorkTeam& team, const Projection& projection, const SurfaceFrame& f,
              SurfaceScratch& scratch) {
  const int parts = WorkTeam::Parts();
  const std::size_t stride = static_cast<std::size_t>(std::max(f.depth_width, 0)) + kLanes;
  const std::size_t per_part = 2 * stride;
  if (scratch.corners.size() < 3 * per_part * static_cast<std::size_t>(parts)) {
    scratch.corners.resize(3 * per_part * static_cast<std::size_t>(parts));
    scratch.depths.resize(per_part * static_cast<std::size_t>(parts));
  }
  const std::size_t row_pixels = static_cast<std::size_t>(std::max(f.color_width, 0));
  // Room for a few rows at each band edge, so that the lists rarely grow
  // inside the parallel region.
  scratch.lists.Reset(parts, 4 * row_pixels);
  const int quad_rows = std::max(f.depth_height - 1, 0);
  const auto band_of = [&](int part) {
    return StaticBlock(static_cast<std::size_t>(std::max(f.color_height, 0)), parts, part);
  };
  // An allocation that fails inside the region cannot leave it: it stops
  // that part and is raised once the region has ended.
  std::atomic<bool> out_of_memory{false};
  team.Run(
      parts,
      [&](int part) {
        const Block rows = StaticBlock(static_cast<std::size_t>(quad_rows), parts, part);
        const Block own = band_of(part);
        const std::size_t first = own.begin * row_pixels, end = own.end * row_pixels;
        if (end > first) std::memset(f.out + first, 0xFF, (end - first) * sizeof(std::uint16_t));
        const NearestBand band{f.out, f.color_height, static_cast<int>(own.begin),
                               static_cast<int>(own.end), parts, scratch.lists.Of(part)};
        try {
          QuadRows(projection, f, static_cast<int>(rows.begin), static_cast<int>(rows.end),
                   scratch.corners.data() + 3 * per_part * static_cast<std::size_t>(part),
                   scratch.depths.data() + per_part * static_cast<std::size_t>(part), band);
        } catch (const std::bad_alloc&) {
          out_of_memory.store(true, std::memory_order_relaxed);
        }
      },
      [&](int part) {
        const Block own = band_of(part);
        const std::size_t first = own.begin * row_pixels, end = own.end * row_pixels;
        scratch.lists.LowerBand(f.out, part);
        FinishBand(f.out + first, end - first);
      });
  if (out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

}  // namespace

int SurfaceMaxSide(float focal_ratio_x, float focal_ratio_y) {
  const float ratio = std::max(std::fabs(focal_ratio_x), std::fabs(focal_ratio_y));
  // NaN and ratios beyond any image: the image's own limit decides.
  if (!(ratio < 65536.0f)) return 1 << 20;
  return 8 + 4 * static_cast<int>(std::ceil(ratio));
}

void SurfaceFillFrame(WorkTeam& team, const LinearProjection& projection, const SurfaceFrame& frame,
                      SurfaceScratch& scratch) {
  RunFrame(team, projection, frame, scratch);
}

void SurfaceFillFrame(WorkTeam& team, const DistortedProjection& projection,
                      const SurfaceFrame& frame, SurfaceScratch& scratch) {
  RunFrame(team, projection, frame, scratch);
}

}  // namespace passes
}  // namespace quilm
