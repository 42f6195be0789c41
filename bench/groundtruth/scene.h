// Analytic scenes: planes, parallelograms, boxes, spheres and capped
// cylinders with a texture each, intersected with rays in double precision.
// Coordinates are millimetres in the scene's own frame ("room": x right,
// y down, z forward); the depth camera sits at the room's origin, turned by
// `camera_to_room`.
#pragma once

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "geometry.h"

namespace groundtruth {

struct Plane {
  Vec3 point, normal;
};
// The points corner + a * edge_a + b * edge_b for a, b in [0, 1].
struct Quad {
  Vec3 corner, edge_a, edge_b;
};
// Axis-aligned in the room's frame.
struct Box {
  Vec3 min, max;
};
struct Sphere {
  Vec3 centre;
  double radius = 0;
};
// A solid cylinder from `base` along the unit vector `axis` for `length`.
struct Cylinder {
  Vec3 base, axis;
  double length = 0, radius = 0;
};
using Shape = std::variant<Plane, Quad, Box, Sphere, Cylinder>;

// What a surface looks like at a point: its albedo (0 to 1 per channel),
// whether the light shades it (a window onto the sky is seen as it is), and
// whether the depth camera gets a return from it (glass, for example, does
// not).
struct Look {
  std::array<double, 3> albedo{0.5, 0.5, 0.5};
  bool lit = true;
  bool returns_depth = true;
};
using Texture = std::function<Look(const Vec3& room_point)>;

struct SceneObject {
  std::string name;
  Shape shape;
  Texture texture;
};

struct Hit {
  // Ray parameter of the first surface (infinity when nothing is hit).
  double t = std::numeric_limits<double>::infinity();
  int object = -1;
  Vec3 normal;  // room frame, facing the ray
  bool found() const { return object >= 0; }
};

class Scene {
 public:
  Scene(Mat3 camera_to_room, Vec3 towards_light, std::vector<SceneObject> objects);

  // The first surface on the ray origin + t * direction, t > 0, both given
  // in the depth camera's frame.
  Hit Cast(Vec3 origin, Vec3 direction) const;

  // The point of a hit in the room's frame, for textures.
  Vec3 RoomPoint(Vec3 origin, Vec3 direction, double t) const;

  // The colour of a hit, lit by one distant light and an ambient term.
  Look LookAt(const Hit& hit, const Vec3& room_point) const;
  std::array<double, 3> Shade(const Hit& hit, const Vec3& room_point) const;

  const std::vector<SceneObject>& objects() const { return objects_; }

 private:
  Mat3 camera_to_room_;
  Vec3 towards_light_;
  std::vector<SceneObject> objects_;
};

}  // namespace groundtruth
