// The visibility test: which depth pixels' points the colour camera sees,
// and which a nearer surface hides from it. Used by
// QuilmRegistration::Visible and by ColorOnDepth with QuilmOcclusion::kHide.
//
// The test works along the depth image's epipolar lines: the lines on
// which lie the depth pixels whose points the colour camera sees along one
// plane through both cameras' centres. They depend only on where the
// colour camera sits, not on how it is turned or how its image is laid
// out: rows for a colour camera beside the depth camera, columns above or
// below it, slanted lines for anything between. The walk takes them at the
// principal point and follows them as rows (or columns) sheared by their
// slope, so that every depth pixel lies on exactly one line and eight
// places of a line are a batch. Along such a line the points of a surface
// that both cameras see keep their order on the colour image, taken along
// the direction in which nearer points shift there (the disparity); a
// nearer surface shifts further and, where it passes over the points
// beside it, hides them: their order reverses. So the test walks each line
// from the end whose points shift over the others and keeps the point of
// lowest place reached so far (its "key"), L. The surface L belongs to
// reaches from L back to where that surface began on the line: a point
// where the depth values jump nearer by more than the depth jump
// (QuilmRegistration::SetDepthJump) begins a new one, and between two
// surfaces the colour camera sees past the nearer one. A point is hidden
// when its key lies within L's surface and it is farther than L by more
// than kOcclusionTolerance of its depth.
//
// How far the surface reaches beyond its outermost points depends on what
// lies beyond them. Within one surface a depth pixel stands for half a
// pixel on either side of its centre. Where the surface ends at a depth
// jump (an occluding edge), the depth image only tells that its silhouette
// lies somewhere between the last pixel on the surface and the first one
// beyond it, which sees the farther surface: up to one whole depth pixel
// beyond the last point, measured at the occluder's depth. So the surface
// hides up to one depth pixel before the key where it began (that point
// followed a jump) and, for points farther than L by more than the depth
// jump, one depth pixel beyond L; for nearer points half a depth pixel, so
// that the next point of a steep surface, which lands less than a whole
// pixel beyond L, stays visible.
//
// The lines are straight and parallel only as far as the colour camera
// lies in the depth camera's image plane and the lenses keep lines
// straight, and the sheared rows follow them to within half a row; off
// that, a nearer surface on one line can hide points of the line beside
// it, along the rim below or above an occluding edge. Nearer points drift
// across the lines towards one side, so each point is also tested against
// the lowest point walked up to its place on the neighbouring line on the
// other side, by the same rule, when the two lie less than one depth pixel
// apart across the lines on the colour image (half a pixel unless the
// point lies beyond an occluding edge): the whole pixel an occluding
// edge's silhouette may reach beyond its last point.
//
// A steep surface seen at a grazing angle keeps its order and is not hidden
// however fast its depth changes, as long as neighbouring depth values
// differ by less than the depth jump (beyond it the depth image cannot
// tell such a surface from a staircase of occluding edges); the tolerance
// keeps the order that noise reverses on one surface from hiding its
// points.
//
// Internal to the library; not installed.
#ifndef QUILM_VISIBILITY_PASS_H
#define QUILM_VISIBILITY_PASS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "depth_to_color_impl.h"
#include "frame_kernels.h"
#include "quilm_registration.h"
#include "visibility_sweep.h"
#include "work_team.h"

namespace quilm {
namespace passes {

using kernels::DepthWindow;
using kernels::DistortedProjection;
using kernels::LinearProjection;

// A point is hidden only by a point nearer than it by more than this share
// of its depth.
inline constexpr float kOcclusionTolerance = QuilmRegistration::kOcclusionTolerance;

// How a frame is walked. The lines walked follow the depth image's
// epipolar lines: rows (or columns) sheared by `slope`, so that line n holds
// at place p (a column along rows, a row along columns) the pixel of row
// (column) n + Offset(p). Each point's key is its colour-image coordinate
// taken along (key_x, key_y), the direction against which nearer points
// shift; walking each line from its first place to its last (or from the
// last when `backward`), the keys of the points of one visible surface
// fall. With L the point of lowest key walked before a point P on its line
// (the first walked among equal keys) and S the key of the first point of
// L's surface (+infinity for the surface the line starts with), P is
// hidden when
//   key(L) - r < key(P) < S + edge_reach  and  Z(P) > Z(L) * farther,
// where r is edge_reach when Z(P) > Z(L) * edge_farther (P lies beyond an
// occluding edge), else reach; and when the same holds for L the lowest
// point walked up to P's place on the neighbouring line `cross_side`, and
// the colour-image coordinates of P and L across the lines (along
// (cross_x, cross_y)) differ by less than cross_reach when Z(P) >
// Z(L) * edge_farther, else cross_near_reach.
// A point begins a new surface when the depth value of the point walked
// before it exceeds its own by more than `jump` times its own.
struct VisibilityScan {
  enum class Along { kNothing, kRows, kColumns };
  Along along = Along::kNothing;  // kNothing: no point hides another
  bool backward = false;
  float key_x = -1.0f, key_y = 0.0f;    // key = key_x * x + key_y * y
  float cross_x = 0.0f, cross_y = 1.0f;  // across the lines: cross_x * x + cross_y * y
  float slope = 0.0f;   // rows (columns) the line moves by per place
  float centre = 0.0f;  // the place where the lines meet their rows (columns)
  float reach = 0.0f;       // colour pixels: half a depth pixel along the line
  float edge_reach = 0.0f;  // colour pixels: a whole depth pixel
  float cross_reach = 0.0f;  // colour pixels: a whole depth pixel across the line
  float cross_near_reach = 0.0f;  // half of it
  int cross_side = 0;        // the neighbouring line that can hide points: -1 before, 1 after, 0 none
  float farther = 1.0f + kOcclusionTolerance;
  float edge_farther = 1.0f;  // 1 + jump
  float jump = 0.0f;
  // The walk from the epipole, for the frames whose epipole lies in or near
  // the image (SweepTakesFrame), where the sheared rows cannot follow the
  // lines.
  EpipoleSweep sweep;

  // How many rows (columns) a line is moved by at `place`.
  int Offset(int place) const {
    return static_cast<int>(std::floor(slope * (static_cast<float>(place) - centre) + 0.5f));
  }
};

// The walk for the engine's calibration, taken at the depth image's
// principal point: there the colour camera's disparity gives the key's
// direction, and the step in the depth image that moves a point along it
// the epipolar line (rows when it runs more along the rows, else columns,
// sheared by its slope); the span of one depth pixel the reaches. Nothing
// here depends on the colour image's axes: turning the colour image keeps
// the lines and the keys' order. `jump` is the depth jump that ends a
// surface. No disparity there: kNothing. With the colour camera before or
// behind the depth camera, also the walk from the epipole.
VisibilityScan ScanFor(const DepthToColorImpl& engine, float jump);

// One frame of the test. `mask` gets one byte per depth pixel (1 seen, 0
// not: hidden, off the colour image or no point), or `colors` the colour
// on the depth grid with `channels` bytes per pixel (0 where not seen).
struct VisibilityFrame {
  const std::uint16_t* depth;
  const float* coeff;
  int depth_width, depth_height;
  DepthWindow window;
  const std::uint8_t* color;      // with `colors`
  int color_width, color_height;  // at least 2 x 2
  int channels;
  std::uint8_t* mask;
  std::uint8_t* colors;
};

// What each part of the frame keeps while walking: the records of the
// lines beside each other, and per column its state; reused from frame to
// frame.
struct VisibilityScratch {
  std::vector<float> parts;
  std::vector<int> offsets;  // VisibilityScan::Offset of every place
  // The walk from the epipole: per depth pixel its key, Z and depth value,
  // and whether it is hidden.
  std::vector<float> sweep_points;
  std::vector<std::uint8_t> hidden;
  SweepScratch sweep;
};

// Runs the test, its work shared by `team`; allocates only when `scratch`
// must grow.
void VisibilityFrameRun(WorkTeam& team, const LinearProjection& projection,
                        const VisibilityScan& scan, const VisibilityFrame& frame,
                        VisibilityScratch& scratch);
void VisibilityFrameRun(WorkTeam& team, const DistortedProjection& projection,
                        const VisibilityScan& scan, const VisibilityFrame& frame,
                        VisibilityScratch& scratch);

}  // namespace passes
}  // namespace quilm

#endif  // QUILM_VISIBILITY_PASS_H
