/*
 * Compares a registration's output with a rendered View pixel by pixel and only counts; the
 * percentages come later from the DepthQuality and ColorQuality accessors. For depth on the colour
 * grid, each colour pixel is classed by whether the depth camera sees its surface. Each pixel
 * given a depth adds an absolute error against color_z, and the median and 99th percentile of
 * those errors are taken at the end. For colour on the depth grid, each depth pixel is classed by
 * depth_sight, hidden ones are split again by their neighbours, and each coloured pixel is checked
 * against colour pixels near where the colour camera images its point. The buffers must have the
 * sizes of the View's grids.
 */
#include "metrics.h"

#include <algorithm>
#include <vector>

namespace groundtruth {

namespace {

// Nearest-rank percentile (p in 0 .. 1) of a non-empty sample; reorders it.
double Percentile(std::vector<double>& sample, double p) {
  // The rank counts from 1 and is rounded up, with no averaging between neighbours. For example, p
  // = 0.5 over 3 errors gives rank ceil(1.5) = 2, the middle one; over 4 errors it gives rank 2,
  // the lower of the two middle ones.
  const auto rank = std::size_t(std::ceil(p * double(sample.size())));
  // The max keeps rank 0, which occurs only for p = 0, from becoming index -1.
  const auto nth = sample.begin() + long(std::max<std::size_t>(rank, 1) - 1);
  // Only the element at nth is placed in order, so the second call on the same vector still works:
  // it needs the values, not their order.
  std::nth_element(sample.begin(), nth, sample.end());
  return *nth;
}

// Neighbours outside the depth image are not counted. A hidden pixel on the border whose in-image
// neighbours are all unseen therefore counts as inner.
bool AnySeenNeighbour(const View& view, int u, int v) {
  for (int dv = -1; dv <= 1; ++dv) {
    for (int du = -1; du <= 1; ++du) {
      const int nu = u + du, nv = v + dv;
      if ((du == 0 && dv == 0) || nu < 0 || nv < 0 || nu >= view.depth_width || nv >= view.depth_height) continue;
      if (view.depth_sight[view.DepthIndex(nu, nv)] == Sight::kSeen) return true;
    }
  }
  return false;
}

// Rounds the sub-pixel image point to the nearest colour pixel and searches the 3 x 3 block around
// it, clipped to the image. For example, a point at (10.4, 5.6) gives centre (10, 6), u from 9 to
// 11 and v from 5 to 7.
bool IsRightColor(const View& view, std::size_t depth_index, const std::uint8_t* rgb) {
  if (view.depth_sight[depth_index] != Sight::kSeen) return false;
  const PixelCoord at = view.depth_in_color[depth_index];
  const int cu = int(std::lround(at.u)), cv = int(std::lround(at.v));
  for (int v = std::max(cv - 1, 0); v <= std::min(cv + 1, view.color_height - 1); ++v) {
    for (int u = std::max(cu - 1, 0); u <= std::min(cu + 1, view.color_width - 1); ++u) {
      const std::size_t c = view.ColorIndex(u, v);
      // The pixel whose footprint holds the point may show another object
      // at its centre (the point lies on an edge): its colour is as right
      // as a camera can give.
      const bool same_surface = (u == cu && v == cv) || view.color_object[c] == view.depth_object[depth_index];
      // A match needs all three bytes equal; a near colour is wrong.
      if (same_surface && std::equal(rgb, rgb + 3, &view.color[3 * c])) return true;
    }
  }
  return false;
}

}  // namespace

DepthQuality MeasureDepthOnColor(const View& view, const std::uint16_t* registered) {
  DepthQuality q;
  std::vector<double> errors;
  const std::size_t pixels = std::size_t(view.color_width) * std::size_t(view.color_height);
  errors.reserve(pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    // A depth of 0 means "none" here, as in the renderer.
    const bool has_depth = registered[i] != 0;
    // Hidden, off-sensor and no-return pixels all count as unseen, so all three feed the shadow
    // fill.
    if (view.color_sight[i] == Sight::kSeen) {
      ++q.seen;
      q.seen_covered += has_depth;
    } else {
      ++q.unseen;
      q.unseen_filled += has_depth;
    }
    if (!has_depth) continue;
    ++q.registered;
    const double truth = view.color_z[i];
    // A depth where no surface is at all is as wrong as can be.
    const double error = std::isnan(truth) ? std::numeric_limits<double>::infinity()
                                           : std::fabs(double(registered[i]) - truth);
    // An infinite error is always gross. For example, with truth 2000 mm the limit is max(10, 40)
    // = 40 mm, so a registered 2035 mm (error 35) is not gross.
    q.gross += IsGross(error, truth);
    errors.push_back(error);
  }
  // With no pixel given a depth, both errors stay NaN and print as "–".
  if (!errors.empty()) {
    q.median_error_mm = Percentile(errors, 0.5);
    q.p99_error_mm = Percentile(errors, 0.99);
  }
  return q;
}

ColorQuality MeasureColorOnDepth(const View& view, const std::uint8_t* on_depth) {
  ColorQuality q;
  for (int v = 0; v < view.depth_height; ++v) {
    for (int u = 0; u < view.depth_width; ++u) {
      const std::size_t i = view.DepthIndex(u, v);
      const std::uint8_t* rgb = on_depth + 3 * i;
      // The renderer never gives a colour pixel three zero bytes, so all zeros can only mean
      // "none".
      const bool colored = rgb[0] != 0 || rgb[1] != 0 || rgb[2] != 0;
      switch (view.depth_sight[i]) {
        case Sight::kSeen:
          ++q.seen;
          q.seen_colored += colored;
          break;
        case Sight::kHidden: {
          ++q.hidden;
          q.hidden_colored += colored;
          if (!AnySeenNeighbour(view, u, v)) {
            ++q.hidden_inner;
            q.hidden_inner_colored += colored;
          }
          break;
        }
        case Sight::kOutside:
        // These pixels count in neither coverage nor ghosting, but if they are coloured they still
        // reach the wrong-colour check.
        case Sight::kNoReturn: break;
      }
      if (!colored) continue;
      ++q.colored;
      // IsRightColor returns false for any pixel that is not kSeen, so each coloured pixel the
      // colour camera does not see counts as wrong.
      q.wrong += !IsRightColor(view, i, rgb);
    }
  }
  return q;
}

}  // namespace groundtruth
