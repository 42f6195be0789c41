/*
 * Builds a View by ray casting the analytic scene once per depth pixel and once per colour pixel.
 * Render sizes every array and fills it with "nothing" defaults, then each pass writes only the
 * pixels whose ray finds a surface. Both passes work in the depth camera's frame: colour rays are
 * turned into it by ColorDirectionToDepth and cast from ColorCentre. Each pass projects its hit
 * point into the other camera and casts back from that camera's centre to decide the Sight. The
 * row loops run in parallel under OpenMP, and each pixel writes only its own index.
 */
#include "render.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace groundtruth {

namespace {

// Whether the first surface on the ray from `centre` towards `point` is the
// point's own (within kSightToleranceMm).
bool InSight(const Scene& scene, Vec3 centre, Vec3 point) {
  const Vec3 towards = point - centre;
  const Hit hit = scene.Cast(centre, towards);
  // towards spans exactly centre to point, so t = 1 at the point, and dividing the tolerance by
  // the length turns millimetres into ray parameter. For example, at 2000 mm the hit needs t >=
  // 0.99975, so a surface nearer than 1999.5 mm hides the point. When nothing is hit, t is
  // infinity and the point counts as seen.
  return hit.t >= 1.0 - kSightToleranceMm / Length(towards);
}

// For example, 0.5 gives lround(127.5) = 128; 0.0 gives 1 instead of 0, and values above 1 are
// held at 255.
std::uint8_t ToByte(double value) {
  // 1, not 0, at the dark end: a pixel of all zeros means "no colour" in a
  // colour image on the depth grid.
  return static_cast<std::uint8_t>(std::clamp(std::lround(value * 255.0), 1L, 255L));
}

void RenderDepthCamera(const Scene& scene, const Rig& rig, double max_range_mm, View& view) {
  const Camera& cam = rig.depth();
  const Vec3 origin{0, 0, 0};
#pragma omp parallel for schedule(dynamic, 4)
  for (int v = 0; v < cam.height(); ++v) {
    for (int u = 0; u < cam.width(); ++u) {
      const std::size_t i = view.DepthIndex(u, v);
      const Vec3 ray = cam.Ray({double(u), double(v)});
      const Hit hit = scene.Cast(origin, ray);
      // Such a pixel keeps its defaults: depth 0, kNoReturn and object -1.
      if (!hit.found() || !scene.LookAt(hit, scene.RoomPoint(origin, ray, hit.t)).returns_depth) continue;
      // The ray is (x, y, 1): its parameter is the point's Z.
      view.depth[i] = DeliveredDepth(hit.t, max_range_mm);
      // Out of range or non-positive Z leaves the pixel as if it gave no return.
      if (view.depth[i] == 0) continue;
      view.depth_object[i] = hit.object;
      const Vec3 point = hit.t * ray;
      const auto in_color = rig.color().Project(rig.ToColor(point));
      // When there is no projection, or it falls off the sensor, the pixel is kOutside and
      // depth_in_color keeps its default.
      if (!in_color || !rig.color().OnSensor(*in_color)) {
        view.depth_sight[i] = Sight::kOutside;
        continue;
      }
      view.depth_in_color[i] = *in_color;
      view.depth_sight[i] = InSight(scene, rig.ColorCentre(), point) ? Sight::kSeen : Sight::kHidden;
    }
  }
}

void RenderColorCamera(const Scene& scene, const Rig& rig, double max_range_mm, View& view) {
  const Camera& cam = rig.color();
  const Vec3 centre = rig.ColorCentre();
#pragma omp parallel for schedule(dynamic, 4)
  for (int v = 0; v < cam.height(); ++v) {
    for (int u = 0; u < cam.width(); ++u) {
      const std::size_t i = view.ColorIndex(u, v);
      const Vec3 direction = rig.ColorDirectionToDepth(cam.Ray({double(u), double(v)}));
      const Hit hit = scene.Cast(centre, direction);
      std::uint8_t* rgb = &view.color[3 * i];
      if (!hit.found()) {
        // A miss gets a fixed dark grey, never all zeros. color_z stays NaN and the sight stays
        // kNoReturn.
        rgb[0] = rgb[1] = rgb[2] = 16;
        continue;
      }
      const Vec3 room = scene.RoomPoint(centre, direction, hit.t);
      const auto shade = scene.Shade(hit, room);
      for (std::size_t c = 0; c < 3; ++c) rgb[c] = ToByte(shade[c]);
      // The colour ray is (x, y, 1) in the colour frame: t is Z there.
      view.color_z[i] = hit.t;
      view.color_object[i] = hit.object;
      const Vec3 point = centre + hit.t * direction;
      const auto in_depth = rig.depth().Project(point);
      // The return is tested before the sensor, so a surface that gives no depth, or lies beyond
      // range, is kNoReturn even where it falls off the depth sensor. point is in the depth frame,
      // so point.z is the depth camera's Z.
      if (!scene.LookAt(hit, room).returns_depth || DeliveredDepth(point.z, max_range_mm) == 0) {
        view.color_sight[i] = Sight::kNoReturn;
      } else if (!in_depth || !rig.depth().OnSensor(*in_depth)) {
        view.color_sight[i] = Sight::kOutside;
      } else {
        view.color_sight[i] = InSight(scene, Vec3{0, 0, 0}, point) ? Sight::kSeen : Sight::kHidden;
      }
    }
  }
}

}  // namespace

// For example, 1234.9999999 gives 1235, 1234.7 gives 1234, and NaN fails the first test and gives
// 0. The range is capped at 65535, so the cast always fits.
std::uint16_t DeliveredDepth(double z_mm, double max_range_mm) {
  if (!(z_mm > 0) || z_mm > std::min(max_range_mm, 65535.0)) return 0;
  return static_cast<std::uint16_t>(std::floor(z_mm + 1e-6));
}

View Render(const Scene& scene, const Rig& rig, double max_range_mm) {
  View view;
  view.depth_width = rig.depth().width();
  view.depth_height = rig.depth().height();
  view.color_width = rig.color().width();
  view.color_height = rig.color().height();
  const std::size_t depth_pixels = std::size_t(view.depth_width) * std::size_t(view.depth_height);
  const std::size_t color_pixels = std::size_t(view.color_width) * std::size_t(view.color_height);
  view.depth.assign(depth_pixels, 0);
  view.depth_sight.assign(depth_pixels, Sight::kNoReturn);
  view.depth_object.assign(depth_pixels, -1);
  view.depth_in_color.assign(depth_pixels, PixelCoord{});
  view.color.assign(3 * color_pixels, 0);
  view.color_z.assign(color_pixels, std::numeric_limits<double>::quiet_NaN());
  view.color_sight.assign(color_pixels, Sight::kNoReturn);
  view.color_object.assign(color_pixels, -1);
  RenderDepthCamera(scene, rig, max_range_mm, view);
  RenderColorCamera(scene, rig, max_range_mm, view);
  return view;
}

}  // namespace groundtruth
