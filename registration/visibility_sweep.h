// The visibility test walked from the epipole, for a colour camera that
// sits before or behind the depth camera: there the depth image's epipolar
// lines are the rays from the epipole (the point where the colour camera's
// centre C projects into the depth image), and when the epipole lies in or
// near the image they fan out too much for the sheared rows of
// visibility_pass.h to follow them.
//
// Which way to walk. A ray of the colour camera holds the points C + t D,
// t > 0, nearer to the colour camera for smaller t. In the depth image the
// point of t projects to x(t) = (C_xy + t D_xy) / (C_z + t D_z) (up to the
// intrinsics), a projective function of t: it runs along one line from
// x(0), the epipole e, to x(infinity), the vanishing point of D, without
// turning back.
// - Colour camera in front (C_z > 0): every t > 0 lies before the depth
//   camera, so the ray's points fill the segment from e to the vanishing
//   point, the nearer ones closer to e. A point can only be hidden by one
//   closer to the epipole: walk away from it.
// - Colour camera behind (C_z < 0): only t > -C_z / D_z lies before the
//   depth camera; those points come from infinity (at Z = 0) towards the
//   vanishing point, on the side away from e, the nearer ones farther from
//   e: walk towards it.
// On the colour image the same reasoning about the depth camera's rays
// (from the depth camera's centre O, which projects to the colour epipole
// e'): with the colour camera in front, O lies behind it and a depth ray's
// nearer points land farther from e'; behind, nearer points land closer
// to e'. So a point's key, its place along its epipolar line on the colour
// image, is its distance from e', negated in front: nearer points of one
// colour ray have the lower key, as on the sheared rows.
//
// The walk is an angular sweep rather than pixel-exact rays: the depth
// pixels are visited in square rings around the epipole's pixel (outward or
// inward; along a ray from the epipole the rings come in the ray's order),
// the directions from the epipole are cut into bins fine enough that a
// pixel of the outermost ring covers about two, and each bin keeps what a
// line of the sheared walk keeps: the lowest point so far (key, Z, the key
// where its surface began), the depth value walked before and the key
// where that surface began. A pixel, taken as the disc of half a pixel
// around its centre, is tested against the bins its disc covers by the
// rule of visibility_pass.h (reaches along the line in colour pixels, here
// taken at the occluder's depth; the depth jump, kOcclusionTolerance):
// beyond an occluding edge in all of them (less than one depth pixel from
// the occluder across the lines), else in the bin of its centre (less than
// half). Once its whole ring is tested, it is written into those bins, so
// that no pixel of a ring hides another of the same ring, and the depth
// value a bin passes on to the next ring is the nearest its ring brought
// (a bin's direction runs between pixels, and two of one ring, one on each
// side of an edge almost along the line, may both cover it).
//
// Internal to the library; not installed.
#ifndef QUILM_VISIBILITY_SWEEP_H
#define QUILM_VISIBILITY_SWEEP_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quilm {
namespace passes {

// The sweep of a calibration. `usable` only when the colour camera sits
// before or behind the depth camera (and both cameras agree on it).
struct EpipoleSweep {
  bool usable = false;
  float epipole_u = 0.0f, epipole_v = 0.0f;  // in the depth image, pixels
  bool outward = true;                       // colour camera in front
  float key_u = 0.0f, key_v = 0.0f;          // the colour epipole e'
  float key_sign = -1.0f;                    // key = key_sign * |colour point - e'|
  // Colour pixels one depth pixel spans far away; at a point of depth
  // value d and depth z along the colour camera's axis, step * d / z (a
  // colour camera far before the depth camera sees near points larger).
  float step = 0.0f;
  float farther = 1.0f, edge_farther = 1.0f, jump = 0.0f;
};

// Whether a frame of `width` x `height` depth pixels is walked from the
// epipole rather than along sheared rows: when the epipole lies in the
// image or less than kSweepMargin times the image's larger side outside it.
bool SweepTakesFrame(const EpipoleSweep& sweep, int width, int height);

// Times the image's larger side within which an epipole outside the image
// still makes the sweep take the frame. Measured on the ground-truth
// benchmark's room (640 x 480, lens models on), the colour camera 50 mm to
// the right and moved forward: 20 mm forward puts the epipole 1.7 widths
// out (sheared rows 7.3 % ghosting, the sweep 0.23 %), 10 mm 4.0 widths
// (3.6 % against 0.25 %), 5 mm 8.4 widths (0.75 % against 0.26 %: both
// within the target). The cut lies between 4 and 8.4; 5 keeps the sheared
// rows wherever they were measured within the target, and with them every
// rig beside, above or below the depth camera (epipole at infinity) or a
// couple of millimetres off its plane (the random rigs of the tests lie 5.9
// widths out and more), bit for bit as before. It also bounds the sweep's
// bins (a few times the image's perimeter).
inline constexpr float kSweepMargin = 5.0f;

// The points of a frame, one per depth pixel in row order: key (+infinity
// where the pass drops the pixel), Z along the colour camera's axis and
// depth value.
struct SweepPoints {
  const float* key;
  const float* z;
  const float* d;
};

// The bins one depth pixel covers (visibility_sweep.cpp).
struct Footprint {
  int first, count, centre;
};

// What the sweep keeps, reused from frame to frame.
struct SweepScratch {
  std::vector<float> bins;  // six records of the bins' state
  std::vector<int> bin_rings;
  std::vector<int> ring;    // one ring's pixels
  std::vector<Footprint> footprints;  // and the bins they cover
};

// Marks in `hidden` (one byte per depth pixel, 1 hidden) the pixels a
// nearer surface hides. Runs on the calling thread: the result cannot
// depend on the number of threads.
void SweepHidden(const EpipoleSweep& sweep, int width, int height, const SweepPoints& points,
                 std::uint8_t* hidden, SweepScratch& scratch);

}  // namespace passes
}  // namespace quilm

#endif  // QUILM_VISIBILITY_SWEEP_H
