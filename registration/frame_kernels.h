// Per-pixel kernels shared by the registration engine and the depth/colour
// tools: eight-lane vector helpers, depth range, lens model, the two
// projections (linear and distorted) and the rounding and bounds of a kept
// point. One definition of each rule, so that every pass that places a depth
// pixel on the colour grid places it on exactly the same pixel.
//
// Internal to the library; not installed.
#ifndef QUILM_FRAME_KERNELS_H
#define QUILM_FRAME_KERNELS_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "depth_to_color_impl.h"

// On x86-64 ELF targets the hot kernels are compiled three times, for
// x86-64-v4 (AVX-512), AVX2 and the baseline, and the loader picks one for
// the processor at hand. All three round alike: the same IEEE operations,
// no contraction.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define QUILM_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define QUILM_CLONES
#endif
#if defined(__GNUC__)
#define QUILM_INLINE inline __attribute__((always_inline))
#else
#define QUILM_INLINE inline
#endif

namespace quilm {
namespace kernels {

using Matrix3 = DepthToColorImpl::Matrix3;
using LensCoeffs = DepthToColorImpl::LensCoeffs;

// ---------------------------------------------------------------------------
// Eight-lane vectors. Comparisons give 0 or -1 per lane.

typedef float F8 __attribute__((vector_size(32)));
typedef float F4 __attribute__((vector_size(16)));
typedef double D4 __attribute__((vector_size(32)));
typedef double D8 __attribute__((vector_size(64)));
typedef std::int32_t I8 __attribute__((vector_size(32)));
typedef std::int32_t I4 __attribute__((vector_size(16)));
typedef std::uint32_t U8 __attribute__((vector_size(32)));
typedef std::int64_t L4 __attribute__((vector_size(32)));
typedef std::uint64_t UL4 __attribute__((vector_size(32)));
typedef std::uint16_t U16x8 __attribute__((vector_size(16)));

constexpr int kLanes = 8;

QUILM_INLINE F8 Splat(float f) { return F8{f, f, f, f, f, f, f, f}; }
QUILM_INLINE I8 SplatI(std::int32_t i) { return I8{i, i, i, i, i, i, i, i}; }
QUILM_INLINE F8 Select(I8 mask, F8 a, F8 b) {
  return reinterpret_cast<F8>((mask & reinterpret_cast<I8>(a)) | (~mask & reinterpret_cast<I8>(b)));
}
QUILM_INLINE F8 Abs(F8 f) { return reinterpret_cast<F8>(reinterpret_cast<I8>(f) & 0x7FFFFFFF); }
QUILM_INLINE I8 Min(I8 a, I8 b) {
  const I8 a_lower = a < b;
  return (a_lower & a) | (~a_lower & b);
}
QUILM_INLINE I8 Max(I8 a, I8 b) {
  const I8 a_higher = a > b;
  return (a_higher & a) | (~a_higher & b);
}
QUILM_INLINE bool AnyLane(I8 mask) {
  // Fold the halves in the vector unit first: fewer moves to scalar registers.
  const I4 folded = __builtin_shufflevector(mask, mask, 0, 1, 2, 3) |
                    __builtin_shufflevector(mask, mask, 4, 5, 6, 7);
  std::uint64_t w[2];
  std::memcpy(w, &folded, sizeof w);
  return (w[0] | w[1]) != 0;
}
QUILM_INLINE F8 LoadF8(const float* p) {
  F8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Splits the 24 floats of eight consecutive triples into their three
// components.
QUILM_INLINE void Deinterleave(const float* p, F8& e0, F8& e1, F8& e2) {
  const F8 a = LoadF8(p), b = LoadF8(p + 8), c = LoadF8(p + 16);
  e0 = __builtin_shufflevector(__builtin_shufflevector(a, b, 0, 3, 6, 9, 12, 15, 0, 0), c, 0, 1,
                               2, 3, 4, 5, 10, 13);
  e1 = __builtin_shufflevector(__builtin_shufflevector(a, b, 1, 4, 7, 10, 13, 0, 0, 0), c, 0, 1,
                               2, 3, 4, 8, 11, 14);
  e2 = __builtin_shufflevector(__builtin_shufflevector(a, b, 2, 5, 8, 11, 14, 0, 0, 0), c, 0, 1,
                               2, 3, 4, 9, 12, 15);
}

// Interleaves three component vectors into eight consecutive triples.
QUILM_INLINE void StoreInterleaved(float* p, F8 e0, F8 e1, F8 e2) {
  const F8 a = __builtin_shufflevector(__builtin_shufflevector(e0, e1, 0, 8, 0, 1, 9, 0, 2, 10), e2,
                                       0, 1, 8, 3, 4, 9, 6, 7);
  const F8 b = __builtin_shufflevector(__builtin_shufflevector(e0, e1, 0, 3, 11, 0, 4, 12, 0, 5), e2,
                                       10, 1, 2, 11, 4, 5, 12, 7);
  const F8 c = __builtin_shufflevector(__builtin_shufflevector(e0, e1, 13, 0, 6, 14, 0, 7, 15, 0), e2,
                                       0, 13, 2, 3, 14, 5, 6, 15);
  std::memcpy(p, &a, sizeof a);
  std::memcpy(p + 8, &b, sizeof b);
  std::memcpy(p + 16, &c, sizeof c);
}

// Lanes where (double)a + (double)b > limit, the sum formed in double.
QUILM_INLINE I8 SumAboveInDouble(F8 a, F8 b, double limit) {
  const D4 lo = __builtin_convertvector(__builtin_shufflevector(a, a, 0, 1, 2, 3), D4) +
                __builtin_convertvector(__builtin_shufflevector(b, b, 0, 1, 2, 3), D4);
  const D4 hi = __builtin_convertvector(__builtin_shufflevector(a, a, 4, 5, 6, 7), D4) +
                __builtin_convertvector(__builtin_shufflevector(b, b, 4, 5, 6, 7), D4);
  const D4 lim = {limit, limit, limit, limit};
  const I4 mlo = __builtin_convertvector(static_cast<L4>(lo > lim), I4);
  const I4 mhi = __builtin_convertvector(static_cast<L4>(hi > lim), I4);
  return __builtin_shufflevector(mlo, mhi, 0, 1, 2, 3, 4, 5, 6, 7);
}

// ---------------------------------------------------------------------------
// Sizes, ranges and rounding.

// Element count of a width x height image with `per_pixel` values, formed
// without overflow. Negative sizes and counts beyond 32-bit signed range are
// not indexable; ElementCount refuses them with the allocation exception,
// before anything is touched.
inline bool IndexableSize(int width, int height, int per_pixel) {
  return width >= 0 && height >= 0 &&
         static_cast<long long>(width) * height * per_pixel <= INT32_MAX;
}

inline std::size_t ElementCount(int width, int height, int per_pixel) {
  if (!IndexableSize(width, height, per_pixel)) throw std::bad_array_new_length();
  return static_cast<std::size_t>(static_cast<long long>(width) * height * per_pixel);
}

// Accepted depth values of a frame, in depth units, both ends included.
struct DepthWindow {
  std::int32_t min_depth;
  std::int32_t max_depth;
};

// A limit in millimetres divided by the unit, truncated toward zero and
// clamped to 0..65535. The quotient is tested before any conversion, so a
// unit of 0, a negative unit or NaN give defined limits: NaN and quotients
// at or below 0 become 0, +infinity becomes 65535. With a zero unit the
// default range therefore keeps every non-zero value, a negative or NaN unit
// keeps none.
inline std::int32_t LimitInDepthUnits(float limit_mm, float unit_mm) {
  const float quotient = limit_mm / unit_mm;
  if (!(quotient > 0.0f)) return 0;
  if (quotient >= 65535.0f) return 65535;
  return static_cast<std::int32_t>(quotient);
}

inline DepthWindow DepthRangeInUnits(float min_mm, float max_mm, float unit_mm) {
  return {LimitInDepthUnits(min_mm, unit_mm), LimitInDepthUnits(max_mm, unit_mm)};
}

// Smallest float whose value in double is not below `limit`: |Z| >= this in
// float is the same test as (double)|Z| >= limit.
inline float SmallestFloatNotBelow(double limit) {
  float f = static_cast<float>(limit);
  if (static_cast<double>(f) < limit) f = std::nextafter(f, INFINITY);
  return f;
}

// Points nearer the colour camera's plane than this are dropped.
inline const float kMinAbsZ = SmallestFloatNotBelow(1e-6);

// Smallest float not below n, for the fast pre-test of the pixel bounds.
inline float FloatNotBelow(int n) {
  float f = static_cast<float>(n);
  if (static_cast<double>(f) < n) f = std::nextafter(f, INFINITY);
  return f;
}

// Contiguous block of a static schedule: n items over nt threads, the first
// n % nt threads taking one more.
struct Block {
  std::size_t begin;
  std::size_t end;
};

inline Block StaticBlock(std::size_t n, int threads, int thread) {
  const std::size_t nt = static_cast<std::size_t>(threads), t = static_cast<std::size_t>(thread);
  const std::size_t q = n / nt, r = n % nt;
  const std::size_t begin = t * q + std::min(t, r);
  return {begin, begin + q + (t < r ? 1 : 0)};
}

// The thread whose block of the static schedule holds item `item` of n.
inline int StaticBlockOf(std::size_t n, int threads, std::size_t item) {
  const std::size_t nt = static_cast<std::size_t>(threads);
  const std::size_t q = n / nt, r = n % nt;
  const std::size_t long_items = r * (q + 1);
  return static_cast<int>(item < long_items ? item / (q + 1) : r + (item - long_items) / q);
}

// Well-defined concurrent 16-bit store; the last writer stays.
QUILM_INLINE void StoreRelaxed(std::uint16_t* p, std::uint16_t value) {
#if defined(__GNUC__)
  __atomic_store_n(p, value, __ATOMIC_RELAXED);
#else
  *static_cast<volatile std::uint16_t*>(p) = value;
#endif
}

// ---------------------------------------------------------------------------
// Lens model: three radial and two tangential coefficients.

struct LensScalars {
  float k1, k2, k3, p1, p2;
  explicit LensScalars(const LensCoeffs& c) : k1(c(0)), k2(c(1)), k3(c(2)), p1(c(3)), p2(c(4)) {}
};

// Offsets (dx, dy) that the lens adds to the normalised point (x, y). T is
// float or an eight-lane vector; the operations and their order are the
// same for both.
template <class T>
QUILM_INLINE void ForwardDistortion(const LensScalars& k, T x, T y, T& dx, T& dy) {
  const T x2 = x * x, y2 = y * y, xy = x * y;
  const T r2 = x2 + y2, r4 = r2 * r2, r6 = r2 * r2 * r2;
  const T radial = k.k1 * r2 + k.k2 * r4 + k.k3 * r6;
  const T tx = 2.0f * k.p1 * xy + k.p2 * (2.0f * x2 + r2);
  const T ty = 2.0f * k.p2 * xy + k.p1 * (2.0f * y2 + r2);
  dx = x * radial + tx;
  dy = y * radial + ty;
}

// Limits of the inverse lens model's fixed-point iteration.
inline constexpr double epsilon = 1e-10;
inline constexpr std::uint32_t iterMax = 100;

// Lanes whose residual a + b (a, b >= 0), summed in double, exceeds
// epsilon. The float sum decides every lane far enough from epsilon (its
// relative error is below 2^-24); only when a lane lies in between, or is
// NaN, is the sum formed in double.
QUILM_INLINE I8 ResidualAboveEpsilon(F8 a, F8 b) {
  const F8 sum = a + b;
  const I8 above = sum > 2e-10f, below = sum < 5e-11f;
  if (!AnyLane(~(above | below))) return above;
  return SumAboveInDouble(a, b, epsilon);
}

// Undistorted (xu, yu) of eight distorted points: start at the distorted
// point, and while the residual |xu + dx - xd| + |yu + dy - yd| (summed in
// double) exceeds epsilon, correct to (xd - dx, yd - dy), at most iterMax
// times. Each lane stops on its own; a NaN residual stops it at once.
QUILM_INLINE void RemoveDistortionBatch(const LensScalars& k, F8 xd, F8 yd, F8& xu, F8& yu) {
  xu = xd;
  yu = yd;
  I8 active = SplatI(-1);
  for (std::uint32_t n = 0;; ++n) {
    F8 dx, dy;
    ForwardDistortion(k, xu, yu, dx, dy);
    if (n >= iterMax) break;
    active &= ResidualAboveEpsilon(Abs(xu + dx - xd), Abs(yu + dy - yd));
    if (!AnyLane(active)) break;
    xu = Select(active, xd - dx, xu);
    yu = Select(active, yd - dy, yu);
  }
}

// The frames and tables use ForwardDistortion directly, in batches.
inline void GetDistortion(const LensCoeffs& coeffs, float x, float y, float out[2]) {
  ForwardDistortion(LensScalars(coeffs), x, y, out[0], out[1]);
}

inline void RemoveDistortion(const LensCoeffs& coeffs, float xd, float yd, float out[2]) {
  F8 xu, yu;
  RemoveDistortionBatch(LensScalars(coeffs), Splat(xd), Splat(yd), xu, yu);
  out[0] = xu[0];
  out[1] = yu[0];
}

// Normalised coordinates of pixel (u, v) under intrinsics K.
QUILM_INLINE float NormalisedX(const Matrix3& K, float u) { return (u - K(0, 2)) / K(0, 0); }
QUILM_INLINE float NormalisedY(const Matrix3& K, float v) { return (v - K(1, 2)) / K(1, 1); }

inline void ConvertProjectiveToWorldLinear(const Matrix3& K, int u, int v, int z, float& X, float& Y,
                                    float& Z) {
  const float x = NormalisedX(K, static_cast<float>(u));
  const float y = NormalisedY(K, static_cast<float>(v));
  const float depth = static_cast<float>(z);
  X = depth * x;
  Y = depth * y;
  Z = depth;
}

inline void ConvertProjectiveToWorldDisto(const Matrix3& K, int u, int v, int z, float& X, float& Y,
                                   float& Z, const LensCoeffs& coeffs) {
  float undistorted[2];
  RemoveDistortion(coeffs, NormalisedX(K, static_cast<float>(u)),
                   NormalisedY(K, static_cast<float>(v)), undistorted);
  const float depth = static_cast<float>(z);
  X = depth * undistorted[0];
  Y = depth * undistorted[1];
  Z = depth;
}

// ---------------------------------------------------------------------------
// Table preparation kernels.

struct RotationRows {
  float r00, r01, r02, r10, r11, r12, r20, r21, r22;
  explicit RotationRows(const Matrix3& R)
      : r00(R(0, 0)), r01(R(0, 1)), r02(R(0, 2)), r10(R(1, 0)), r11(R(1, 1)), r12(R(1, 2)),
        r20(R(2, 0)), r21(R(2, 1)), r22(R(2, 2)) {}
  // R * (x, y, 1): the two products summed first, then the third entry.
  template <class T>
  QUILM_INLINE void Apply(T x, T y, T& a, T& b, T& c) const {
    a = r00 * x + r01 * y + r02;
    b = r10 * x + r11 * y + r12;
    c = r20 * x + r21 * y + r22;
  }
};

// Linear path: the table already carries the colour intrinsics, so the
// point divided by Z is the colour pixel.
struct LinearProjection {
  float t0, t1, t2;  // trans_coeff_ / depth_unit_mm_
  QUILM_INLINE void Point(F8 d, F8 e0, F8 e1, F8 e2, F8& X, F8& Y, F8& Z) const {
    X = t0 + d * e0;
    Y = t1 + d * e1;
    Z = t2 + d * e2;
  }
  QUILM_INLINE void Image(F8 X, F8 Y, F8 Z, F8& u, F8& v) const {
    u = X / Z;
    v = Y / Z;
  }
};

// Distorted path: the table holds rotated undistorted rays; the point gets
// the translation in depth units, then the colour lens and intrinsics.
struct DistortedProjection {
  float s0, s1, s2;  // trans_ / depth_unit_mm_
  LensScalars lens;  // colour lens
  float fx, fy, cx, cy;
  QUILM_INLINE void Point(F8 d, F8 e0, F8 e1, F8 e2, F8& X, F8& Y, F8& Z) const {
    X = d * e0 + s0;
    Y = d * e1 + s1;
    Z = d * e2 + s2;
  }
  QUILM_INLINE void Image(F8 X, F8 Y, F8 Z, F8& u, F8& v) const {
    const F8 x = X / Z, y = Y / Z;
    F8 dx, dy;
    ForwardDistortion(lens, x, y, dx, dy);
    u = fx * (x + dx) + cx;
    v = fy * (y + dy) + cy;
  }
};

// Float pre-test of the pixel bounds: coordinates at or above these cannot
// round into the kept columns and rows.
struct PixelLimits {
  float u, v;
};

// Nearest integer, halves away from zero, of lanes already known to lie in
// (-0.5, 2^31): truncate, then step up when the fraction is at least 0.5.
QUILM_INLINE I8 RoundKnownRange(I8 keep, F8 f) {
  const I8 t = __builtin_convertvector(Select(keep, f, Splat(0.0f)), I8);
  const I8 up = (f - __builtin_convertvector(t, F8)) >= 0.5f;
  return t - up;
}

// Per-pixel parameters of the linear table: the pixel's ray in the colour
// camera's frame, already multiplied by the colour intrinsics.
struct LinearTableParams {
  float fx_d, fy_d, cx_d, cy_d, fx_c, fy_c, cx_c, cy_c;
  RotationRows R;
  // The triple of the normalised depth pixel (x, y).
  template <class T>
  QUILM_INLINE void Triple(T x, T y, T& e0, T& e1, T& e2) const {
    T r0, r1, r2;
    R.Apply(x, y, r0, r1, r2);
    e0 = fx_c * r0 + cx_c * r2;
    e1 = fy_c * r1 + cy_c * r2;
    e2 = r2;
  }
};

// Per-pixel parameters of the distorted table: the depth lens is removed,
// then the ray is rotated.
struct DistortedTableParams {
  float fx_d, fy_d, cx_d, cy_d;
  LensScalars lens;
  RotationRows R;
};

inline LinearTableParams LinearTableParamsOf(const DepthToColorImpl& e) {
  const Matrix3& d = e.DepthIntrinsics();
  const Matrix3& c = e.ColorIntrinsics();
  return {d(0, 0), d(1, 1), d(0, 2), d(1, 2),
          c(0, 0), c(1, 1), c(0, 2), c(1, 2), RotationRows(e.Rotation())};
}

inline DistortedTableParams DistortedTableParamsOf(const DepthToColorImpl& e) {
  const Matrix3& d = e.DepthIntrinsics();
  return {d(0, 0), d(1, 1), d(0, 2), d(1, 2), LensScalars(e.DepthDistortion()),
          RotationRows(e.Rotation())};
}

// Translation term of the linear path, in the calibration's unit.
inline DepthToColorImpl::Vector3 TransCoeffOf(const DepthToColorImpl& e) {
  const Matrix3& c = e.ColorIntrinsics();
  const DepthToColorImpl::Vector3& t = e.Translation();
  return DepthToColorImpl::Vector3(c(0, 0) * t[0] + c(0, 2) * t[2],
                                   c(1, 1) * t[1] + c(1, 2) * t[2], t[2]);
}

// The linear path adds its translation term in depth units, like the
// distorted path: the term of the calibration's millimetres divided by the
// unit. A point given in another unit thereby lands where the same point in
// millimetres lands; a unit of 1 leaves the term exactly as it is.
inline LinearProjection LinearProjectionOf(const DepthToColorImpl::Vector3& trans_coeff, float unit) {
  return {trans_coeff[0] / unit, trans_coeff[1] / unit, trans_coeff[2] / unit};
}

// The linear projection of the engine's frames: the term its last
// preparation computed, in the current depth unit.
inline LinearProjection LinearProjectionOf(const DepthToColorImpl& e) {
  return LinearProjectionOf(e.TransCoeff(), e.DepthUnit());
}

// The distorted path adds the translation in depth units.
inline DistortedProjection DistortedProjectionOf(const DepthToColorImpl& e) {
  const Matrix3& c = e.ColorIntrinsics();
  const DepthToColorImpl::Vector3& t = e.Translation();
  const float unit = e.DepthUnit();
  return {t[0] / unit, t[1] / unit, t[2] / unit, LensScalars(e.ColorDistortion()),
          c(0, 0), c(1, 1), c(0, 2), c(1, 2)};
}

inline DepthWindow DepthWindowOf(const DepthToColorImpl& e) {
  return DepthRangeInUnits(e.MinDepth(), e.MaxDepth(), e.DepthUnit());
}

// One vertex of the coloured point cloud: the pixel (u, v) of a depth image
// on the colour grid, back-projected with the colour intrinsics (and the
// colour lens removed when distortion is on), in millimetres.
inline void CloudVertex(const DepthToColorImpl& e, int u, int v, std::uint16_t d, float out[3]) {
  float X, Y, Z;
  if (e.DistortionEnabled()) {
    ConvertProjectiveToWorldDisto(e.ColorIntrinsics(), u, v, d, X, Y, Z, e.ColorDistortion());
  } else {
    ConvertProjectiveToWorldLinear(e.ColorIntrinsics(), u, v, d, X, Y, Z);
  }
  const float unit = e.DepthUnit();
  out[0] = X * unit;
  out[1] = Y * unit;
  out[2] = Z * unit;
}

// Where the points of eight depth pixels fall on the colour image: their
// depth values, the lanes kept by the depth range, the |Z| test and the
// 16-bit depth test, their unrounded colour coordinates (u, v) and Z. The
// pixel bounds are not applied.
struct Projected {
  I8 depth;
  I8 keep;
  F8 u, v, Z;
};

template <class Projection>
QUILM_INLINE Projected ProjectPoints(const Projection& projection, const std::uint16_t* depth,
                                     const float* coeff, const DepthWindow& window) {
  Projected p{};
  U16x8 raw;
  std::memcpy(&raw, depth, sizeof raw);
  p.depth = __builtin_convertvector(raw, I8);
  p.keep = (p.depth != 0) & (p.depth >= window.min_depth) & (p.depth <= window.max_depth);
  if (!AnyLane(p.keep)) return p;

  F8 e0, e1, e2, X, Y;
  Deinterleave(coeff, e0, e1, e2);
  projection.Point(__builtin_convertvector(p.depth, F8), e0, e1, e2, X, Y, p.Z);
  p.keep &= Abs(p.Z) >= kMinAbsZ;
  projection.Image(X, Y, p.Z, p.u, p.v);
  // The truncated depth must be representable in 16 bits; other points are
  // dropped rather than wrapped.
  p.keep &= (p.Z > -1.0f) & (p.Z < 65536.0f);
  return p;
}

// Where eight depth pixels land on the colour grid: the lanes kept by the
// depth range, the |Z| test, the 16-bit depth test and the pixel bounds,
// their unrounded colour coordinates (u, v), their pixel (uc, vc) and Z.
struct Landing {
  I8 keep;
  F8 u, v, Z;
  I8 uc, vc;
};

// The pixel bounds applied to projected points.
QUILM_INLINE Landing LandProjected(const Projected& p, int color_width, int color_height,
                                   const PixelLimits& limits) {
  Landing l{};
  l.keep = p.keep;
  if (!AnyLane(l.keep)) return l;
  l.u = p.u;
  l.v = p.v;
  l.Z = p.Z;
  // Pre-test on the floats (NaN fails it), exact test on the rounded pixel.
  l.keep &= (l.u > -0.5f) & (l.u < limits.u) & (l.v > -0.5f) & (l.v < limits.v);
  l.uc = RoundKnownRange(l.keep, l.u);
  l.vc = RoundKnownRange(l.keep, l.v);
  l.keep &= (l.uc < color_width - 1) & (l.vc < color_height - 1);
  return l;
}

template <class Projection>
QUILM_INLINE Landing Land(const Projection& projection, const std::uint16_t* depth,
                          const float* coeff, const DepthWindow& window, int color_width,
                          int color_height, const PixelLimits& limits) {
  return LandProjected(ProjectPoints(projection, depth, coeff, window), color_width, color_height,
                       limits);
}

}  // namespace kernels
}  // namespace quilm

#endif  // QUILM_FRAME_KERNELS_H
