/*
 * Draws the bar in one of two ways, chosen once at construction: it redraws the whole line after a
 * carriage return (Draw, Erase), or it writes a prefix once (Begin) and then only the new "#"
 * marks (Append). Show and ShowCount work out the marks and the suffix and open a line through
 * Begin when none is drawn. They then hand the marks to Advance. Finish closes the line, and
 * Message slips a text line above it. drawn_, marks_ and drawn_width_ carry the current line's
 * state between calls.
 */
#include "progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <string>

namespace quilm_tools {
namespace {

constexpr std::size_t kStageColumns = 10;  // stage names are padded to this width

bool DrawnInPlace(ProgressStyle::Redraw redraw, std::FILE* out) {
  switch (redraw) {
    case ProgressStyle::Redraw::kInPlace:
      return true;
    case ProgressStyle::Redraw::kAppend:
      return false;
    case ProgressStyle::Redraw::kOnTerminal:
      break;
  }
  return isatty(fileno(out)) == 1;
}

// 0 to 100; anything that is not a number counts as no progress.
int PercentOf(double fraction) {
  // The negated comparison makes NaN, which fails every comparison, count as 0 as well.
  if (!(fraction >= 0.0)) return 0;
  // Truncates: 0.999 gives 99, so 100% shows only at a fraction of 1 or more.
  return static_cast<int>(std::min(fraction, 1.0) * 100.0);
}

// A long label keeps its end, where file names differ.
std::string CutLabel(const std::string& label, std::size_t max_label) {
  if (max_label < 4 || label.size() <= max_label) return label;
  // With max_label 10, a 20-character label keeps its last 7 characters behind "...", 10 in all.
  return "..." + label.substr(label.size() - (max_label - 3));
}

}  // namespace

ProgressBar::ProgressBar(std::FILE* out, bool enabled, const ProgressStyle& style)
    : out_(out), enabled_(enabled), style_(style), in_place_(DrawnInPlace(style.redraw, out)) {}

void ProgressBar::Show(const std::string& stage, double fraction) {
  if (!enabled_) return;
  if (drawn_ && stage != stage_) Finish();
  const int percent = PercentOf(fraction);
  const int marks = percent * style_.width / 100;
  if (!drawn_) {
    Begin(stage);
  } else if (marks <= marks_ && (!in_place_ || percent == percent_)) {
    return;  // nothing new to show
  }
  percent_ = percent;
  if (style_.percent) {
    char text[8];
    std::snprintf(text, sizeof text, " %3d%%", percent);
    suffix_ = text;
  }
  Advance(marks);
}

void ProgressBar::ShowCount(int done, int total, const std::string& label) {
  if (!enabled_) return;
  if (drawn_ && !stage_.empty()) Finish();
  // A zero or negative total shows a full bar. The long long product keeps done * width from
  // overflowing int, e.g. 3 of 12 at width 40 gives 10 marks.
  const long long filled = total > 0 ? static_cast<long long>(done) * style_.width / total : style_.width;
  const int marks = static_cast<int>(std::clamp<long long>(filled, 0, style_.width));
  if (!drawn_) Begin("");
  suffix_ = " " + std::to_string(done) + "/" + std::to_string(total) + " " + CutLabel(label, style_.max_label);
  Advance(marks);
}

void ProgressBar::Message(const std::string& text) {
  if (drawn_) {
    if (in_place_) Erase();
    else std::fputc('\n', out_);
  }
  std::fprintf(out_, "%s\n", text.c_str());
  if (drawn_) {
    if (in_place_) {
      Draw();
    } else {
      // The appended line starts again with the marks it had.
      const int marks = marks_;
      // Append writes marks from marks_ upwards, so zeroing it rewrites every earlier mark on the
      // new line.
      marks_ = 0;
      std::fprintf(out_, "%s[", prefix_.c_str());
      Append(marks);
    }
  }
  std::fflush(out_);
}

void ProgressBar::Finish() {
  if (!drawn_) return;
  // An appended line shows where the bar stopped.
  if (!in_place_) std::fprintf(out_, "%*s]%s", style_.width - marks_, "", suffix_.c_str());
  std::fputc('\n', out_);
  std::fflush(out_);
  drawn_ = false;
  drawn_width_ = 0;
}

void ProgressBar::Begin(const std::string& stage) {
  stage_ = stage;
  prefix_.clear();
  if (!stage.empty()) {
    prefix_ = stage;
    if (prefix_.size() < kStageColumns) prefix_.resize(kStageColumns, ' ');
    prefix_ += ' ';
  }
  suffix_.clear();
  marks_ = 0;
  drawn_ = true;
  if (!in_place_) std::fprintf(out_, "%s[", prefix_.c_str());
}

void ProgressBar::Advance(int marks) {
  if (in_place_) {
    marks_ = marks;
    Draw();
  } else {
    Append(marks);
  }
  std::fflush(out_);
}

void ProgressBar::Draw() {
  std::string line = "\r" + prefix_ + "[";
  line.append(static_cast<std::size_t>(marks_), '#');
  line.append(static_cast<std::size_t>(style_.width - marks_), '-');
  line += "]" + suffix_;
  // Pad over what a longer earlier line left behind.
  const std::size_t width = line.size() - 1;
  if (width < drawn_width_) line.append(drawn_width_ - width, ' ');
  drawn_width_ = std::max(width, drawn_width_);
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
  drawn_ = true;
}

void ProgressBar::Erase() { std::fprintf(out_, "\r%*s\r", static_cast<int>(drawn_width_), ""); }

void ProgressBar::Append(int marks) {
  for (; marks_ < marks; ++marks_) std::fputc('#', out_);
}

}  // namespace quilm_tools
