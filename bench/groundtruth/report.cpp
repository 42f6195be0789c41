/*
 * Turns measurements into text. Cells lays one ModeResult out as strings under kHeader, Row joins
 * cells with markdown pipes, and MarkdownTable stacks a header row, an alignment rule and one row
 * per mode. Format prints NaN as a dash and infinity as "∞", so empty counts and missing
 * percentiles show as "–". DescribeView counts the four Sight kinds on each grid and prints each
 * as a share of that grid.
 */
#include "report.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace groundtruth {

namespace {

constexpr const char* kNone = "–";

// NaN and infinity are handled before snprintf; 64 bytes holds any value these formats print.
std::string Format(const char* format, double value) {
  if (std::isnan(value)) return kNone;
  if (std::isinf(value)) return "∞";
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Millimetres(double value) { return std::isnan(value) ? kNone : Format("%.1f mm", value); }

constexpr std::array<const char*, 10> kHeader{
    "mode",      "coverage", "gross", "shadow fill", "median error", "p99 error",
    "ghosting", "ghosting, no seen neighbour", "wrong colour", "CPU ms/frame"};

std::array<std::string, kHeader.size()> Cells(const ModeResult& r) {
  std::array<std::string, kHeader.size()> cells;
  // Each cell starts as the dash, so measures that a mode lacks stay "–".
  cells.fill(kNone);
  cells[0] = r.mode;
  // A mode with a reason shows it in the coverage column and nothing else, not even a time it may
  // have.
  if (!r.missing.empty()) {
    cells[1] = r.missing;
    return cells;
  }
  if (r.depth) {
    cells[1] = FormatPercent(r.depth->Coverage());
    cells[2] = FormatPercent(r.depth->Gross());
    cells[3] = FormatPercent(r.depth->ShadowFill());
    cells[4] = Millimetres(r.depth->median_error_mm);
    cells[5] = Millimetres(r.depth->p99_error_mm);
  }
  if (r.color) {
    // Depth and colour coverage share the coverage column; when both are set, the colour figure is
    // the one shown.
    cells[1] = FormatPercent(r.color->Coverage());
    cells[6] = FormatPercent(r.color->Ghosting());
    cells[7] = FormatPercent(r.color->GhostingInner());
    cells[8] = FormatPercent(r.color->WrongColor());
  }
  if (r.ms) cells[9] = Format("%.2f", *r.ms);
  return cells;
}

std::string Row(const std::array<std::string, kHeader.size()>& cells, std::size_t columns) {
  std::string line = "|";
  // Only the first `columns` cells are written, so dropping the last column drops the time from
  // every row.
  for (std::size_t i = 0; i < columns; ++i) line += " " + cells[i] + " |";
  return line + "\n";
}

}  // namespace

std::string FormatPercent(double percent) { return Format("%.2f %%", percent); }

std::string MarkdownTable(const std::vector<ModeResult>& rows) {
  // The time column only where some mode was timed.
  const bool timed = std::any_of(rows.begin(), rows.end(), [](const ModeResult& r) { return r.ms.has_value(); });
  // The time column is last in kHeader, so leaving it out is simply one column fewer.
  const std::size_t columns = timed ? kHeader.size() : kHeader.size() - 1;
  std::array<std::string, kHeader.size()> header, rule;
  for (std::size_t i = 0; i < kHeader.size(); ++i) {
    header[i] = kHeader[i];
    // "---:" right-aligns the figure columns in markdown; the mode column keeps the default
    // alignment.
    rule[i] = i == 0 ? "---" : "---:";
  }
  std::string table = Row(header, columns) + Row(rule, columns);
  for (const ModeResult& r : rows) table += Row(Cells(r), columns);
  return table;
}

std::string DescribeView(const View& view) {
  std::array<std::size_t, 4> color{}, depth{};
  // Sight's underlying values index the counts: kSeen 0, kHidden 1, kOutside 2, kNoReturn 3, the
  // order the format string prints them in.
  for (Sight s : view.color_sight) ++color[std::size_t(s)];
  for (Sight s : view.depth_sight) ++depth[std::size_t(s)];
  const std::size_t colors = view.color_sight.size(), depths = view.depth_sight.size();
  char text[512];
  std::snprintf(text, sizeof text,
                "colour pixels: %s seen by the depth camera, %s hidden from it, %s off its sensor, %s no return; "
                "depth pixels: %s seen by the colour camera, %s hidden from it, %s off its sensor, %s no depth",
                FormatPercent(Percent(color[0], colors)).c_str(), FormatPercent(Percent(color[1], colors)).c_str(),
                FormatPercent(Percent(color[2], colors)).c_str(), FormatPercent(Percent(color[3], colors)).c_str(),
                FormatPercent(Percent(depth[0], depths)).c_str(), FormatPercent(Percent(depth[1], depths)).c_str(),
                FormatPercent(Percent(depth[2], depths)).c_str(), FormatPercent(Percent(depth[3], depths)).c_str());
  return text;
}

}  // namespace groundtruth
