/*
 * Builds a synthetic bench for a depth camera paired with a colour camera: a calibration for the
 * pair, a room of textured objects, rig variants that move or turn the colour camera, and a single
 * tilted plane. Each object's texture is a function from a surface point to a Look, so colours
 * follow the geometry. VariantCalibration starts from BenchCalibration and changes only its
 * rotation, translation and, for a turned image, the colour intrinsics and two lens coefficients.
 */
#include "bench_scene.h"

#include <cmath>

namespace groundtruth {

namespace {

using Rgb = std::array<double, 3>;

// Floor, not truncation: coordinate -10 with size 300 gives cell -1, not 0, so the cell straddling
// zero is not twice as wide.
int Cell(double coordinate, double size) { return int(std::floor(coordinate / size)); }

// Two colours in squares of `size` on the plane of coordinates a, b.
Rgb Checker(double a, double b, double size, Rgb one, Rgb other) {
  // The parity test also holds for negative cells: -1 & 1 is 1, so the squares keep alternating
  // across zero.
  return ((Cell(a, size) + Cell(b, size)) & 1) ? one : other;
}

// Bands of `size` along one coordinate, cycling through three colours.
Rgb Bands(double a, double size, Rgb one, Rgb two, Rgb three) {
  // Folds negative remainders into 0..2: cell -1 gives -1 % 3 = -1, then (-1 + 3) % 3 = 2, keeping
  // the three-colour cycle unbroken below zero.
  switch (((Cell(a, size) % 3) + 3) % 3) {
    case 0: return one;
    case 1: return two;
    default: return three;
  }
}

// One colour everywhere; the point is ignored.
Texture Plain(Rgb albedo) {
  return [albedo](const Vec3&) { return Look{albedo}; };
}

}  // namespace

SW_QUILM BenchCalibration(int color_width, int color_height) {
  // The colour intrinsics are given for a 640-wide image and scaled with the width, e.g. 1280
  // gives fx = 1224; the principal point sits 2.3 and -1.7 scaled pixels off the image centre,
  // 321.8 across for 640.
  const float scale = float(color_width) / 640.0f;
  SW_QUILM q{
      {570.0f, 570.6f, 318.4f, 242.1f},
      {612.0f * scale, 611.5f * scale, float(color_width) / 2 - 0.5f + 2.3f * scale,
       float(color_height) / 2 - 0.5f - 1.7f * scale},
      {},
      // The colour camera's centre sits 50 mm to the right of the depth
      // camera's (t = -R C).
      {-50.0f, 0.35f, -0.6f},
      {-0.085f, 0.135f, -0.052f, 0.0011f, -0.0008f},
      {0.062f, -0.118f, 0.041f, -0.0009f, 0.0006f},
  };
  // A few tenths of a degree about each axis, as a mounted pair has.
  const Mat3 r = RotationZ(0.2) * RotationY(-0.35) * RotationX(0.25);
  // Copies the double matrix into the calibration's floats in the order of r.m.
  for (std::size_t i = 0; i < 9; ++i) q.quilm_r[i] = float(r.m[i]);
  return q;
}

Scene BenchScene() {
  constexpr double kFloorY = 1000.0;  // the cameras are 1 m above the floor
  // The wall faces -z turned 28 degrees about y, so the back wall is oblique to the cameras.
  const Vec3 wall_normal = RotationY(28.0) * Vec3{0, 0, -1};
  std::vector<SceneObject> objects{
      {"floor", Plane{{0, kFloorY, 0}, {0, -1, 0}},
       [](const Vec3& p) {
         return Look{Checker(p.x, p.z, 300.0, {0.78, 0.64, 0.46}, {0.60, 0.44, 0.30})};
       }},
      {"back wall", Plane{{0, 0, 3300}, wall_normal},
       [](const Vec3& p) {
         const Rgb panel = Bands(p.x, 350.0, {0.86, 0.84, 0.78}, {0.70, 0.78, 0.86}, {0.82, 0.72, 0.80});
         // Every 120 mm of height a 15 mm grey strip crosses the coloured panels.
         return Look{std::fmod(std::fabs(p.y), 120.0) < 15.0 ? Rgb{0.45, 0.45, 0.50} : panel};
       }},
      {"side wall", Plane{{-1500, 0, 0}, {1, 0, 0}},
       [](const Vec3& p) { return Look{Checker(p.y, p.z, 200.0, {0.55, 0.75, 0.55}, {0.40, 0.60, 0.45})}; }},
      {"near box", Box{{-330, -120, 560}, {-30, 180, 760}},
       [](const Vec3& p) {
         // Squares on x + z run diagonally over the box's faces.
         return Look{Checker(p.x + p.z, p.y, 60.0, {0.90, 0.30, 0.22}, {0.95, 0.75, 0.20})};
       }},
      {"ball", Sphere{{380, 150, 1000}, 160},
       [](const Vec3& p) { return Look{Bands(p.y, 40.0, {0.20, 0.38, 0.85}, {0.30, 0.80, 0.90}, {0.10, 0.20, 0.50})}; }},
      {"rod", Cylinder{{150, -900, 1450}, {0, 1, 0}, 1900.0, 9.0},
       [](const Vec3& p) { return Look{Bands(p.y, 50.0, {0.95, 0.95, 0.90}, {0.25, 0.62, 0.32}, {0.10, 0.10, 0.10})}; }},
      {"wire", Cylinder{{-900, -320, 1250}, {1, 0, 0}, 1800.0, 3.0}, Plain({0.95, 0.15, 0.55})},
      {"slanted board", Quad{{650, -450, 1400}, RotationY(-70.0) * Vec3{600, 0, 0}, {0, 900, 0}},
       [](const Vec3& p) { return Look{Checker(p.z, p.y, 80.0, {0.35, 0.25, 0.65}, {0.75, 0.70, 0.95})}; }},
      {"near step", Box{{-1150, 500, 1900}, {-850, kFloorY, 2200}}, Plain({0.85, 0.55, 0.25})},
      {"middle step", Box{{-850, 500, 2150}, {-550, kFloorY, 2450}}, Plain({0.55, 0.80, 0.30})},
      {"far step", Box{{-550, 500, 2400}, {-250, kFloorY, 2700}}, Plain({0.30, 0.65, 0.80})},
  };
  // The cameras look 10 degrees down: their z axis is (0, sin 10, cos 10)
  // in the room.
  return Scene(RotationX(-10.0), {-0.4, -1.0, -0.6}, std::move(objects));
}

// Each row: name, description, colour camera centre x, y, z in mm (negative y is up), roll in
// degrees, and whether the image is turned a quarter.
const RigVariant kRigVariants[] = {
    {"left", "50 mm to the left", -50, 0, 0, 0, false},
    {"above", "50 mm above", 0, -50, 0, 0, false},
    {"below", "50 mm below", 0, 50, 0, 0, false},
    {"diagonal", "35 mm right, 35 mm up", 35, -35, 0, 0, false},
    {"diagonal-down-left", "35 mm left, 35 mm down", -35, 35, 0, 0, false},
    {"off-row-5mm", "50 mm right, 5 mm up", 50, -5, 0, 0, false},
    {"off-row-10mm", "50 mm right, 10 mm up", 50, -10, 0, 0, false},
    {"forward-20mm", "50 mm right, 20 mm forward", 50, 0, 20, 0, false},
    {"in-front", "50 mm forward", 0, 0, 50, 0, false},
    {"rolled-45", "50 mm right, rolled 45°", 50, 0, 0, 45, false},
    {"rolled-90", "50 mm right, rolled 90°", 50, 0, 0, 90, false},
    {"rolled-135", "50 mm right, rolled 135°", 50, 0, 0, 135, false},
    {"rolled-180", "50 mm right, rolled 180°", 50, 0, 0, 180, false},
    {"turned-image", "50 mm right, image turned 90°", 50, 0, 0, 0, true},
};
const int kRigVariantCount = int(sizeof kRigVariants / sizeof kRigVariants[0]);

SW_QUILM VariantCalibration(const RigVariant& variant, int color_width, int color_height) {
  SW_QUILM q = BenchCalibration(color_width, color_height);
  Mat3 r;
  for (std::size_t i = 0; i < 9; ++i) r.m[i] = q.quilm_r[i];
  // The roll is applied before the existing rotation, about the colour camera's own z axis.
  r = RotationZ(variant.roll) * r;
  if (variant.turned) {
    // Image coordinates (x', y') = (height - 1 - y, x): the camera's axes
    // X' = -Y, Y' = X, the focal lengths swapped, and the tangential lens
    // coefficients carried along (p1' = p2, p2' = -p1).
    Mat3 quarter;
    quarter.m = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    r = quarter * r;
    const float fx = q.c_intr_p[0], fy = q.c_intr_p[1], cx = q.c_intr_p[2], cy = q.c_intr_p[3];
    q.c_intr_p[0] = fy;
    q.c_intr_p[1] = fx;
    // For a 480-high image with cy = 237.8, cx' = 479 - 237.8 = 241.2.
    q.c_intr_p[2] = float(color_height - 1) - cy;
    q.c_intr_p[3] = cx;
    const float p1 = q.c_k[3], p2 = q.c_k[4];
    q.c_k[3] = p2;
    q.c_k[4] = -p1;
  }
  for (std::size_t i = 0; i < 9; ++i) q.quilm_r[i] = float(r.m[i]);
  // t = -R C.
  const Vec3 t = r * Vec3{-variant.x, -variant.y, -variant.z};
  q.quilm_t[0] = float(t.x);
  q.quilm_t[1] = float(t.y);
  q.quilm_t[2] = float(t.z);
  return q;
}

Scene LonePlane(double slant, double turn) {
  // The normal starts facing the camera (-z); the plane is slanted about y and then turned about
  // z, passing through z = 1500 mm.
  const Vec3 normal = RotationZ(turn) * (RotationY(-slant) * Vec3{0, 0, -1});
  std::vector<SceneObject> objects{
      {"plane", Plane{{0, 0, 1500}, normal},
       [](const Vec3& p) { return Look{Checker(p.x, p.y, 40.0, {0.80, 0.55, 0.35}, {0.35, 0.55, 0.80})}; }},
  };
  // The identity rotation keeps this plane's camera level, unlike BenchScene's 10 degree downward
  // view.
  return Scene(Mat3{}, {-0.4, -1.0, -0.6}, std::move(objects));
}

}  // namespace groundtruth
