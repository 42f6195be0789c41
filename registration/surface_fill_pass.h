// Surface fill: depth on the colour grid without holes. Neighbouring depth
// pixels form triangles, two per 2 x 2 quad, which are drawn onto the colour
// grid with a depth test (the nearer surface wins). Used by
// QuilmRegistration::Register in the fill mode QuilmFill::kSurface.
//
// Internal to the library; not installed.
#ifndef QUILM_SURFACE_FILL_PASS_H
#define QUILM_SURFACE_FILL_PASS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame_kernels.h"
#include "nearest_bands.h"
#include "work_team.h"

namespace quilm {
namespace passes {

using kernels::DepthWindow;
using kernels::DistortedProjection;
using kernels::LinearProjection;

// One frame of the surface fill.
struct SurfaceFrame {
  const std::uint16_t* depth;
  const float* coeff;  // the path's table, three floats per depth pixel
  int depth_width, depth_height;
  DepthWindow window;
  int color_width, color_height;
  std::uint16_t* out;
  // A triangle is drawn only when its corners' depth values differ by at
  // most depth_jump times the smallest of them.
  float depth_jump;
  // ... when its pixel centres span at most max_side columns and rows,
  int max_side;
  // ... and when its corners, in the order they have in the depth image,
  // turn the way `orientation` (+1 or -1) says on the colour grid: the way
  // a surface that both cameras see from its front turns. 0 draws nothing.
  int orientation;
};

// Memory a surface-fill frame works in, kept by its owner from frame to
// frame: two rows of projected corners per part of the frame and the lists
// of values the parts hand each other.
struct SurfaceScratch {
  std::vector<float> corners;         // per part: x, y, Z of two rows
  std::vector<std::uint16_t> depths;  // per part: two rows of depth values, 0 where no corner
  NearestLists lists;
};

// The colour image's side lengths (in pixel centres) beyond which no
// triangle is drawn: a few times the colour pixels a depth pixel spans.
int SurfaceMaxSide(float focal_ratio_x, float focal_ratio_y);

// Registers one frame, its work shared by `team`; allocates only when
// `scratch` must grow.
void SurfaceFillFrame(WorkTeam& team, const LinearProjection& projection, const SurfaceFrame& frame,
                      SurfaceScratch& scratch);
void SurfaceFillFrame(WorkTeam& team, const DistortedProjection& projection,
                      const SurfaceFrame& frame, SurfaceScratch& scratch);

}  // namespace passes
}  // namespace quilm

#endif  // QUILM_SURFACE_FILL_PASS_H
