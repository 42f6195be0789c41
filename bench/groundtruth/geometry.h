// Double-precision vectors and the two cameras of a depth-colour pair, as
// the ground truth sees them: every pixel's ray is found by undistorting its
// coordinate iteratively, every point's pixel by the forward lens model.
// Nothing here calls the registration library; only the calibration record's
// layout is shared with it.
#pragma once

#include <array>
#include <cmath>
#include <optional>

#include "depth_to_color.h"

namespace groundtruth {

struct Vec3 {
  double x = 0, y = 0, z = 0;
};
inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(double s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
inline double Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 Cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double Length(Vec3 a) { return std::sqrt(Dot(a, a)); }
inline Vec3 Normalized(Vec3 a) { return (1.0 / Length(a)) * a; }

// Row-major 3 x 3 matrix.
struct Mat3 {
  std::array<double, 9> m{1, 0, 0, 0, 1, 0, 0, 0, 1};
  Vec3 operator*(Vec3 v) const {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
  }
};

// Rotations about the axes, angles in degrees.
Mat3 RotationX(double degrees);
Mat3 RotationY(double degrees);
Mat3 RotationZ(double degrees);
Mat3 operator*(const Mat3& a, const Mat3& b);
Mat3 Inverse(const Mat3& a);

// Pixel coordinates: (0, 0) is the centre of the top-left pixel.
struct PixelCoord {
  double u = 0, v = 0;
};

// A pinhole camera with the five-coefficient lens model k1, k2, k3 (radial),
// p1, p2 (tangential) acting on normalised coordinates.
class Camera {
 public:
  Camera(int width, int height, const float intrinsics[4], const float lens[5], bool lens_on);

  int width() const { return width_; }
  int height() const { return height_; }

  // The ray through a pixel coordinate, as (x, y, 1) in the camera's frame:
  // the lens is undone by fixed-point iteration in double precision until
  // the step is below 1e-15 (a few hundred-millionths of a pixel).
  Vec3 Ray(PixelCoord pixel) const;

  // Where a point in the camera's frame is imaged; nullopt behind the
  // camera, or where the lens polynomial folds back (the point lies so far
  // outside the field of view that the forward model is no longer
  // invertible there), so that such points are never taken as seen.
  std::optional<PixelCoord> Project(Vec3 point) const;

  // Whether a coordinate falls on the sensor: within half a pixel of the
  // outermost pixel centres.
  bool OnSensor(PixelCoord pixel) const;

 private:
  // Normalised distorted coordinates of normalised undistorted ones.
  void Distort(double x, double y, double& xd, double& yd) const;

  int width_, height_;
  double fx_, fy_, cx_, cy_;
  double k1_, k2_, k3_, p1_, p2_;
};

// The pair: points move from the depth camera's frame to the colour
// camera's as P_colour = R P_depth + t (millimetres), as in the record.
class Rig {
 public:
  Rig(const SW_QUILM& calibration, int depth_width, int depth_height, int color_width, int color_height,
      bool lens_on);

  const Camera& depth() const { return depth_; }
  const Camera& color() const { return color_; }
  const SW_QUILM& calibration() const { return calibration_; }
  bool lens_on() const { return lens_on_; }

  Vec3 ToColor(Vec3 depth_point) const { return rotation_ * depth_point + translation_; }
  // A direction in the colour frame carried into the depth frame.
  Vec3 ColorDirectionToDepth(Vec3 d) const { return rotation_inverse_ * d; }
  // The colour camera's centre in the depth camera's frame.
  Vec3 ColorCentre() const { return color_centre_; }

 private:
  SW_QUILM calibration_;
  bool lens_on_;
  Camera depth_, color_;
  Mat3 rotation_, rotation_inverse_;
  Vec3 translation_, color_centre_;
};

}  // namespace groundtruth
