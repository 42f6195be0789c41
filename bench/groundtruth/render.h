// One frame of a scene as both cameras of a rig see it, with the truth
// behind every pixel:
//
// - the depth camera's image: Z of the first surface on each depth pixel's
//   ray, in millimetres, truncated to an integer as a camera delivers it
//   (0 where the surface gives no return or lies beyond the range);
// - the colour camera's image, textured and lit;
// - for each colour pixel, the true Z (colour frame) of the first surface
//   on its ray and whether the depth camera sees that surface point;
// - for each depth pixel, whether the colour camera sees its surface point
//   and where it images it.
//
// "Sees" is decided by casting a ray from the camera's centre towards the
// point: the point must lie on the camera's sensor (within half a pixel of
// the outermost pixel centres) and no surface may lie more than
// kSightToleranceMm before it on that ray.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry.h"
#include "scene.h"

namespace groundtruth {

constexpr double kSightToleranceMm = 0.5;

// How a surface point stands towards the other camera.
enum class Sight : std::uint8_t {
  kSeen,      // on its sensor, nothing in front
  kHidden,    // on its sensor, behind a nearer surface
  kOutside,   // off its sensor (or behind it)
  kNoReturn,  // no surface, or (for the depth camera) one that returns no depth
};

struct View {
  int depth_width = 0, depth_height = 0, color_width = 0, color_height = 0;

  // Depth pixels, row-major.
  std::vector<std::uint16_t> depth;      // millimetres, 0: no depth
  std::vector<Sight> depth_sight;        // seen by the colour camera?
  std::vector<int> depth_object;         // scene object, -1: none
  std::vector<PixelCoord> depth_in_color;  // where the colour camera images it

  // Colour pixels, row-major.
  std::vector<std::uint8_t> color;  // red, green, blue; never all three 0
  std::vector<double> color_z;      // true Z in the colour frame, NaN: no surface
  std::vector<Sight> color_sight;   // seen by the depth camera?
  std::vector<int> color_object;    // scene object, -1: none

  std::size_t DepthIndex(int u, int v) const { return std::size_t(v) * std::size_t(depth_width) + std::size_t(u); }
  std::size_t ColorIndex(int u, int v) const { return std::size_t(v) * std::size_t(color_width) + std::size_t(u); }
};

// Surfaces farther than max_range_mm along the depth camera's axis give no
// depth (and at most 65535).
View Render(const Scene& scene, const Rig& rig, double max_range_mm = 65535.0);

// The depth a camera delivers for a true Z: truncated towards zero, except
// that a Z within 1e-6 mm below an integer counts as that integer (the ray
// cast's rounding must not cost a whole unit); 0 beyond the range.
std::uint16_t DeliveredDepth(double z_mm, double max_range_mm);

}  // namespace groundtruth
