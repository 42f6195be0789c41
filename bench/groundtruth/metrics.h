// How right a registration is, measured against a rendered View.
//
// Depth on the colour grid (a registered depth image, millimetres, 0: none):
//   coverage     share of the colour pixels whose surface the depth camera
//                sees that get a depth;
//   gross        share of the pixels given a depth whose depth is more than
//                max(10 mm, 2 % of the truth) from the true Z: the wrong
//                surface, or an edge bled across;
//   shadow fill  share of the colour pixels whose surface the depth camera
//                does not see (hidden behind a nearer surface, off its
//                sensor, or giving no return) that get a depth anyway;
//   median and 99th-percentile absolute error over the pixels given a depth.
//
// Colour on the depth grid (three bytes per depth pixel, all 0: none):
//   coverage     share of the depth pixels whose point the colour camera
//                sees that get a colour;
//   ghosting     share of the depth pixels whose point is hidden from the
//                colour camera that get a colour anyway; also over the
//                hidden pixels none of whose eight neighbours the colour
//                camera sees (the inside of the hidden region, away from
//                its rim);
//   wrong colour share of the coloured depth pixels whose colour is not the
//                colour of the point they see. The colour camera images the
//                point at some sub-pixel place; right is the colour of the
//                pixel nearest to it (whose footprint holds the point, even
//                where its centre sees another object across an edge), or
//                of another pixel of the 3 x 3 block around that one that
//                sees the same scene object. The block covers the rounding
//                to a colour pixel and the depth camera's truncation (under
//                a third of a colour pixel per millimetre at every size and
//                depth of the benchmark). A depth pixel whose point the
//                colour camera does not see has no right colour.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "render.h"

namespace groundtruth {

// Gross error: more than max(kGrossMm, kGrossShare x truth) from the truth.
constexpr double kGrossMm = 10.0;
constexpr double kGrossShare = 0.02;

// Percent of part in whole; NaN when whole is 0.
inline double Percent(std::size_t part, std::size_t whole) {
  return whole == 0 ? std::numeric_limits<double>::quiet_NaN() : 100.0 * double(part) / double(whole);
}

struct DepthQuality {
  std::size_t seen = 0, seen_covered = 0;
  std::size_t unseen = 0, unseen_filled = 0;
  std::size_t registered = 0, gross = 0;
  double median_error_mm = std::numeric_limits<double>::quiet_NaN();
  double p99_error_mm = std::numeric_limits<double>::quiet_NaN();

  double Coverage() const { return Percent(seen_covered, seen); }
  double ShadowFill() const { return Percent(unseen_filled, unseen); }
  double Gross() const { return Percent(gross, registered); }
};

struct ColorQuality {
  std::size_t seen = 0, seen_colored = 0;
  std::size_t hidden = 0, hidden_colored = 0;
  std::size_t hidden_inner = 0, hidden_inner_colored = 0;  // no seen neighbour
  std::size_t colored = 0, wrong = 0;

  double Coverage() const { return Percent(seen_colored, seen); }
  double Ghosting() const { return Percent(hidden_colored, hidden); }
  double GhostingInner() const { return Percent(hidden_inner_colored, hidden_inner); }
  double WrongColor() const { return Percent(wrong, colored); }
};

// `registered` holds view.color_width x view.color_height values.
DepthQuality MeasureDepthOnColor(const View& view, const std::uint16_t* registered);

// `on_depth` holds view.depth_width x view.depth_height pixels of three
// bytes.
ColorQuality MeasureColorOnDepth(const View& view, const std::uint8_t* on_depth);

// Whether an absolute error counts as gross for a true depth.
inline bool IsGross(double error_mm, double truth_mm) {
  return !(error_mm <= std::max(kGrossMm, kGrossShare * truth_mm));
}

}  // namespace groundtruth
