// The visibility test: which depth pixels' points the colour camera sees,
// and which a nearer surface hides from it. Used by
// QuilmRegistration::Visible and by ColorOnDepth with QuilmOcclusion::kHide.
//
// The test works along the epipolar lines, which for a colour camera beside
// the depth camera are the depth image's rows (above or below it: its
// columns). Along such a line the points of a surface that both cameras see
// keep their order on the colour image; a nearer surface shifts further
// towards one end (the disparity) and, where it passes over the points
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
// The epipolar lines are the depth image's lines only as far as the
// colour camera lies beside the depth camera and the lenses keep lines
// straight; off that, a nearer surface on one line can hide points of the
// line beside it, along the rim below or above an occluding edge. Nearer
// points shift across the lines towards one side, so each point is also
// tested against the lowest point walked up to its place on the
// neighbouring line on the other side, by the same rule, when the two lie
// less than one depth pixel apart across the lines on the colour image:
// the whole pixel an occluding edge's silhouette may reach beyond its last
// point.
//
// A steep surface seen at a grazing angle keeps its order and is not hidden
// however fast its depth changes; the tolerance keeps the order that noise
// reverses on one surface from hiding its points.
//
// Internal to the library; not installed.
#ifndef QUILM_VISIBILITY_PASS_H
#define QUILM_VISIBILITY_PASS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "depth_to_color_impl.h"
#include "frame_kernels.h"
#include "quilm_registration.h"
#include "work_team.h"

namespace quilm {
namespace passes {

using kernels::DepthWindow;
using kernels::DistortedProjection;
using kernels::LinearProjection;

// A point is hidden only by a point nearer than it by more than this share
// of its depth.
inline constexpr float kOcclusionTolerance = QuilmRegistration::kOcclusionTolerance;

// How a frame is walked. Each point's key is `sign` times its colour-image
// x (along rows) or y (along columns); walking each line from its first
// pixel to its last (or from the last when `backward`), the keys of the
// points of one visible surface fall. With L the point of lowest key walked
// before a point P on its line (the first walked among equal keys) and S
// the key of the first point of L's surface (+infinity for the surface the
// line starts with), P is hidden when
//   key(L) - r < key(P) < S + edge_reach  and  Z(P) > Z(L) * farther,
// where r is edge_reach when Z(P) > Z(L) * edge_farther (P lies beyond an
// occluding edge), else reach; and when the same holds for L the lowest
// point walked up to P's place on the neighbouring line `cross_side`, and
// the colour-image coordinates of P and L across the lines differ by less
// than cross_reach.
// A point begins a new surface when the depth value of the point walked
// before it exceeds its own by more than `jump` times its own.
struct VisibilityScan {
  enum class Along { kNothing, kRows, kColumns };
  Along along = Along::kNothing;  // kNothing: no point hides another
  bool backward = false;
  float sign = 1.0f;
  float reach = 0.0f;       // colour pixels: half a depth pixel along the line
  float edge_reach = 0.0f;  // colour pixels: a whole depth pixel
  float cross_reach = 0.0f;  // colour pixels: a whole depth pixel across the line
  int cross_side = 0;        // the neighbouring line that can hide points: -1 before, 1 after, 0 none
  float farther = 1.0f + kOcclusionTolerance;
  float edge_farther = 1.0f;  // 1 + jump
  float jump = 0.0f;
};

// The walk for the engine's calibration: the colour camera's disparity
// decides rows or columns and the direction, the span of one depth pixel
// at the principal point the reaches; `jump` is the depth jump that ends a
// surface. No baseline: kNothing.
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
