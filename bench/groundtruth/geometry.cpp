#include "geometry.h"

#include <algorithm>

namespace groundtruth {

namespace {
constexpr double kPi = 3.14159265358979323846;
double Radians(double degrees) { return degrees * kPi / 180.0; }

// The fixed-point iteration contracts by about 3 k1 r^2 per step; at the
// corners of a lens of ordinary strength that is 0.1 to 0.3, so 1e-15 is
// reached in a few dozen steps. Where it does not settle, the coordinate
// lies outside the region the lens model describes.
constexpr int kMaxUndistortSteps = 500;
constexpr double kUndistortStep = 1e-15;
// A projected point must come back to its own ray within this much
// (normalised units) for the lens model to count as invertible there.
constexpr double kRoundTrip = 1e-9;
}  // namespace

Mat3 RotationX(double degrees) {
  const double c = std::cos(Radians(degrees)), s = std::sin(Radians(degrees));
  return {{1, 0, 0, 0, c, -s, 0, s, c}};
}
Mat3 RotationY(double degrees) {
  const double c = std::cos(Radians(degrees)), s = std::sin(Radians(degrees));
  return {{c, 0, s, 0, 1, 0, -s, 0, c}};
}
Mat3 RotationZ(double degrees) {
  const double c = std::cos(Radians(degrees)), s = std::sin(Radians(degrees));
  return {{c, -s, 0, s, c, 0, 0, 0, 1}};
}
Mat3 operator*(const Mat3& a, const Mat3& b) {
  Mat3 r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += a.m[std::size_t(3 * i + k)] * b.m[std::size_t(3 * k + j)];
      r.m[std::size_t(3 * i + j)] = sum;
    }
  }
  return r;
}

Mat3 Inverse(const Mat3& a) {
  const auto& m = a.m;
  const Vec3 r0{m[0], m[1], m[2]}, r1{m[3], m[4], m[5]}, r2{m[6], m[7], m[8]};
  // The columns of the inverse are the cross products of the rows, over the
  // determinant.
  const Vec3 c0 = Cross(r1, r2), c1 = Cross(r2, r0), c2 = Cross(r0, r1);
  const double det = Dot(r0, c0);
  return {{c0.x / det, c1.x / det, c2.x / det, c0.y / det, c1.y / det, c2.y / det, c0.z / det, c1.z / det,
           c2.z / det}};
}

Camera::Camera(int width, int height, const float intrinsics[4], const float lens[5], bool lens_on)
    : width_(width),
      height_(height),
      fx_(intrinsics[0]),
      fy_(intrinsics[1]),
      cx_(intrinsics[2]),
      cy_(intrinsics[3]),
      k1_(lens_on ? lens[0] : 0.0),
      k2_(lens_on ? lens[1] : 0.0),
      k3_(lens_on ? lens[2] : 0.0),
      p1_(lens_on ? lens[3] : 0.0),
      p2_(lens_on ? lens[4] : 0.0) {}

void Camera::Distort(double x, double y, double& xd, double& yd) const {
  const double r2 = x * x + y * y;
  const double radial = 1.0 + r2 * (k1_ + r2 * (k2_ + r2 * k3_));
  xd = x * radial + 2.0 * p1_ * x * y + p2_ * (r2 + 2.0 * x * x);
  yd = y * radial + 2.0 * p2_ * x * y + p1_ * (r2 + 2.0 * y * y);
}

Vec3 Camera::Ray(PixelCoord pixel) const {
  const double xd = (pixel.u - cx_) / fx_, yd = (pixel.v - cy_) / fy_;
  double x = xd, y = yd;
  for (int step = 0; step < kMaxUndistortSteps; ++step) {
    double fx, fy;
    Distort(x, y, fx, fy);
    // The distorted point misses by (fx - xd, fy - yd): move the estimate
    // back by that much.
    const double nx = x - (fx - xd), ny = y - (fy - yd);
    const bool settled = std::fabs(nx - x) < kUndistortStep && std::fabs(ny - y) < kUndistortStep;
    x = nx;
    y = ny;
    if (settled) break;
  }
  return {x, y, 1.0};
}

std::optional<PixelCoord> Camera::Project(Vec3 point) const {
  if (!(point.z > 0)) return std::nullopt;
  const double x = point.x / point.z, y = point.y / point.z;
  double xd, yd;
  Distort(x, y, xd, yd);
  const PixelCoord pixel{fx_ * xd + cx_, fy_ * yd + cy_};
  if (!std::isfinite(pixel.u) || !std::isfinite(pixel.v)) return std::nullopt;
  const Vec3 back = Ray(pixel);
  if (std::fabs(back.x - x) > kRoundTrip * std::max(1.0, std::fabs(x)) ||
      std::fabs(back.y - y) > kRoundTrip * std::max(1.0, std::fabs(y))) {
    return std::nullopt;
  }
  return pixel;
}

bool Camera::OnSensor(PixelCoord pixel) const {
  return pixel.u >= -0.5 && pixel.u < width_ - 0.5 && pixel.v >= -0.5 && pixel.v < height_ - 0.5;
}

Rig::Rig(const SW_QUILM& calibration, int depth_width, int depth_height, int color_width, int color_height,
         bool lens_on)
    : calibration_(calibration),
      lens_on_(lens_on),
      depth_(depth_width, depth_height, calibration.d_intr_p, calibration.d_k, lens_on),
      color_(color_width, color_height, calibration.c_intr_p, calibration.c_k, lens_on) {
  for (std::size_t i = 0; i < 9; ++i) rotation_.m[i] = calibration.quilm_r[i];
  // The record holds R in floats, so it is a rotation only to about 1e-7:
  // its exact inverse, not its transpose, carries colour rays back.
  rotation_inverse_ = Inverse(rotation_);
  translation_ = {calibration.quilm_t[0], calibration.quilm_t[1], calibration.quilm_t[2]};
  // R C + t = 0 for the colour camera's centre C.
  color_centre_ = -1.0 * (rotation_inverse_ * translation_);
}

}  // namespace groundtruth
