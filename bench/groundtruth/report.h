// The measurements of several registration modes on one view as one
// markdown table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "metrics.h"

namespace groundtruth {

struct ModeResult {
  std::string mode;
  std::optional<DepthQuality> depth;  // a depth image on the colour grid
  std::optional<ColorQuality> color;  // a colour image on the depth grid
  std::optional<double> ms;           // time per frame
  std::string missing;                // why the mode was not measured
};

// One row per mode: coverage, gross, shadow fill, median and 99th-percentile
// error for depth on the colour grid; coverage, ghosting (all hidden depth
// pixels, and those with no seen neighbour) and wrong colour for colour on
// the depth grid; "–" where a measure does not apply; the time per frame
// when some mode was timed.
std::string MarkdownTable(const std::vector<ModeResult>& rows);

// The share of colour pixels of each kind in a view: what the figures are
// shares of.
std::string DescribeView(const View& view);

// "12.34 %", or "–" for NaN.
std::string FormatPercent(double percent);

}  // namespace groundtruth
