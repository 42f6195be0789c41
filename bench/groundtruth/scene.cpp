/*
 * Intersects rays with each shape analytically and keeps the nearest hit over all objects. Cast
 * rotates the origin and direction from the depth camera's frame into the room, where shapes are
 * defined. It then visits each object's variant, which dispatches to the matching Intersect
 * overload. Each overload returns a Candidate with t and a normal, or the default infinite t for a
 * miss. Normals are turned to face the ray: by Facing for planes, quads, boxes and cylinder
 * mantles, and by the sign of the axial direction for cylinder caps; sphere normals point outward.
 * LookAt and Shade index objects_ with hit.object, so they need a found hit.
 */
#include "scene.h"

#include <algorithm>
#include <utility>

namespace groundtruth {

namespace {

// Nearer than this (in ray parameter) counts as the ray's own start.
constexpr double kMinT = 1e-9;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Candidate {
  // The infinite default is how a miss is reported; it never beats Cast's best.
  double t = kInf;
  Vec3 normal;
};

// The interval of t where lo <= origin + t * direction <= hi along one
// axis; empty when lo > hi on return.
std::pair<double, double> Slab(double origin, double direction, double lo, double hi) {
  // A ray parallel to the slab lies wholly inside it or wholly outside; the outside case returns
  // first > second, an empty interval.
  if (std::fabs(direction) < 1e-15) {
    return origin >= lo && origin <= hi ? std::pair{-kInf, kInf} : std::pair{kInf, -kInf};
  }
  double t0 = (lo - origin) / direction, t1 = (hi - origin) / direction;
  // A negative direction reaches hi first, so the ends are swapped.
  if (t0 > t1) std::swap(t0, t1);
  return {t0, t1};
}

// For example, normal (0, 0, 1) with direction (0, 0, 1) becomes (0, 0, -1).
Vec3 Facing(Vec3 normal, Vec3 direction) { return Dot(normal, direction) > 0 ? -1.0 * normal : normal; }

Candidate Intersect(const Plane& s, Vec3 o, Vec3 d) {
  const double denom = Dot(s.normal, d);
  if (std::fabs(denom) < 1e-15) return {};
  // t may be negative or tiny; Cast drops such hits.
  return {Dot(s.normal, s.point - o) / denom, Facing(s.normal, d)};
}

Candidate Intersect(const Quad& s, Vec3 o, Vec3 d) {
  const Vec3 n = Cross(s.edge_a, s.edge_b);
  const double denom = Dot(n, d);
  if (std::fabs(denom) < 1e-15) return {};
  const double t = Dot(n, s.corner - o) / denom;
  // q = a edge_a + b edge_b: crossing with one edge isolates the other's
  // coefficient.
  const Vec3 q = o + t * d - s.corner;
  const double nn = Dot(n, n);
  const double a = Dot(Cross(q, s.edge_b), n) / nn, b = Dot(Cross(s.edge_a, q), n) / nn;
  // A coefficient outside [0, 1] puts the point past an edge of the parallelogram.
  if (a < 0 || a > 1 || b < 0 || b > 1) return {};
  return {t, Facing(Normalized(n), d)};
}

Candidate Intersect(const Box& s, Vec3 o, Vec3 d) {
  const std::array<std::pair<double, double>, 3> slabs{
      Slab(o.x, d.x, s.min.x, s.max.x), Slab(o.y, d.y, s.min.y, s.max.y), Slab(o.z, d.z, s.min.z, s.max.z)};
  // enter is the latest entry over the three slabs and leave the earliest exit. The slab entered
  // last is the face crossed, which gives the normal's axis.
  double enter = -kInf, leave = kInf;
  int axis = 0;
  for (int a = 0; a < 3; ++a) {
    if (slabs[std::size_t(a)].first > enter) {
      enter = slabs[std::size_t(a)].first;
      axis = a;
    }
    leave = std::min(leave, slabs[std::size_t(a)].second);
  }
  // From inside the box, enter is negative, so Cast drops the hit.
  if (enter > leave) return {};
  Vec3 n;
  (axis == 0 ? n.x : axis == 1 ? n.y : n.z) = 1.0;
  return {enter, Facing(n, d)};
}

Candidate Intersect(const Sphere& s, Vec3 o, Vec3 d) {
  const Vec3 oc = o - s.centre;
  // b is half the usual linear term, so the discriminant is b² - ac and the roots are (-b ±
  // sqrt(disc)) / a.
  const double a = Dot(d, d), b = Dot(oc, d), c = Dot(oc, oc) - s.radius * s.radius;
  const double disc = b * b - a * c;
  if (disc < 0) return {};
  // Only the nearer root is taken; from inside the sphere it is negative and Cast rejects it.
  const double t = (-b - std::sqrt(disc)) / a;
  return {t, Normalized(o + t * d - s.centre)};
}

Candidate Intersect(const Cylinder& s, Vec3 o, Vec3 d) {
  const Vec3 ob = o - s.base;
  const double oa = Dot(ob, s.axis), da = Dot(d, s.axis);
  // Removing the axial parts leaves the ray's position and direction across the axis.
  const Vec3 orad = ob - oa * s.axis, drad = d - da * s.axis;
  // The mantle: |orad + t drad| <= radius.
  const double a = Dot(drad, drad), b = Dot(orad, drad), c = Dot(orad, orad) - s.radius * s.radius;
  std::pair<double, double> mantle;
  // A ray along the axis lies wholly inside the mantle or wholly outside it.
  if (a < 1e-24) {
    mantle = c <= 0 ? std::pair{-kInf, kInf} : std::pair{kInf, -kInf};
  } else {
    const double disc = b * b - a * c;
    if (disc < 0) return {};
    const double root = std::sqrt(disc);
    mantle = {(-b - root) / a, (-b + root) / a};
  }
  const auto caps = Slab(oa, da, 0.0, s.length);
  // The solid is the overlap of the mantle's interval and the caps' slab.
  const double enter = std::max(mantle.first, caps.first), leave = std::min(mantle.second, caps.second);
  if (enter > leave) return {};
  if (enter == mantle.first) return {enter, Normalized(orad + enter * drad)};
  // The ray entered through a cap. With da > 0 it runs along the axis and enters at the base,
  // whose outward normal is -axis.
  return {enter, da > 0 ? -1.0 * s.axis : s.axis};
}

}  // namespace

// Normalising the light direction makes the dot product with a unit normal a cosine.
Scene::Scene(Mat3 camera_to_room, Vec3 towards_light, std::vector<SceneObject> objects)
    : camera_to_room_(camera_to_room), towards_light_(Normalized(towards_light)), objects_(std::move(objects)) {}

Hit Scene::Cast(Vec3 origin, Vec3 direction) const {
  // A rotation keeps lengths, so t is the same in both frames.
  const Vec3 o = camera_to_room_ * origin, d = camera_to_room_ * direction;
  Hit best;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    const Candidate c = std::visit([&](const auto& shape) { return Intersect(shape, o, d); }, objects_[i].shape);
    // kMinT rejects hits at the ray's start and behind it. Strict < keeps the earlier object when
    // two hits tie.
    if (c.t > kMinT && c.t < best.t) best = Hit{c.t, int(i), c.normal};
  }
  return best;
}

Vec3 Scene::RoomPoint(Vec3 origin, Vec3 direction, double t) const {
  return camera_to_room_ * (origin + t * direction);
}

Look Scene::LookAt(const Hit& hit, const Vec3& room_point) const {
  // hit.object is used as an index, so it must be >= 0.
  return objects_[std::size_t(hit.object)].texture(room_point);
}

std::array<double, 3> Scene::Shade(const Hit& hit, const Vec3& room_point) const {
  const Look look = LookAt(hit, room_point);
  if (!look.lit) return look.albedo;
  // Brightness runs from 0.35 (ambient only, facing away) to 1.0 (facing the light); for example,
  // a cosine of 0.5 gives 0.675.
  const double light = 0.35 + 0.65 * std::max(0.0, Dot(hit.normal, towards_light_));
  return {look.albedo[0] * light, look.albedo[1] * light, look.albedo[2] * light};
}

}  // namespace groundtruth
