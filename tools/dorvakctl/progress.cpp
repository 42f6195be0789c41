/*
 * Draws one progress line per stage. Show turns the fraction into a percent and a mark count, and
 * starts a line when none is drawn. On a terminal, Redraw rewrites the whole line after a carriage
 * return. Otherwise, Append writes only the marks added since the last call. Finish ends the line,
 * and the next Show starts a new one.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace dorvakctl {
namespace {
constexpr int kBarWidth = 40;  // one mark is 2.5 %
}  // namespace

ProgressBar::ProgressBar(bool enabled, FILE* out)
    : enabled_(enabled), out_(out), terminal_(isatty(fileno(out)) == 1) {}

void ProgressBar::Show(const std::string& stage, double fraction) {
  if (!enabled_) return;
  if (drawn_ && stage != stage_) Finish();
  const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
  // Integer division rounds down: fraction 0.37 gives percent 37 and 37 * 40 / 100 = 14 marks.
  const int marks = percent * kBarWidth / 100;
  // Returns early when nothing visible changed: in a log, no new marks; on a terminal, no new
  // marks and the same percent.
  if (!drawn_) {
    stage_ = stage;
    marks_ = 0;
    drawn_ = true;
    if (!terminal_) std::fprintf(out_, "%-10s [", stage_.c_str());
  } else if (marks <= marks_ && (!terminal_ || percent == percent_)) {
    return;
  }
  percent_ = percent;
  if (terminal_) {
    marks_ = marks;
    Redraw();
  } else {
    Append(marks);
  }
  std::fflush(out_);
}

void ProgressBar::Redraw() {
  std::string bar(static_cast<size_t>(marks_), '#');
  bar.append(static_cast<size_t>(kBarWidth - marks_), '-');
  std::fprintf(out_, "\r%-10s [%s] %3d%%", stage_.c_str(), bar.c_str(), percent_);
}

void ProgressBar::Append(int marks) {
  for (; marks_ < marks; ++marks_) std::fputc('#', out_);
}

void ProgressBar::Finish() {
  if (!drawn_) return;
  // A log line shows where the stage stopped.
  if (!terminal_) std::fprintf(out_, "%*s] %3d%%", kBarWidth - marks_, "", percent_);
  // In a log, the unfilled marks are padded with spaces before the bracket and percent are
  // written.
  std::fputc('\n', out_);
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace dorvakctl
