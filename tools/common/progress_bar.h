// The tools' one-line progress bar: "STAGE [####------] SUFFIX".
//
// Drawn in one of two ways.  In place, the line is redrawn with a carriage
// return as the work goes on (for a terminal).  Appended, the stage and the
// opening bracket are written once and marks are added to the line as the
// bar fills, so that a log or a pipe gets one short line per stage; the
// rest of the bar, its closing bracket and the suffix follow when it ends.
#pragma once

#include <cstdio>
#include <string>

namespace quilm_tools {

// What a tool's bar looks like; the drawing itself is the same for all.
struct ProgressStyle {
  enum class Redraw {
    kInPlace,     // always redrawn in place
    kOnTerminal,  // in place on a terminal, appended otherwise
    kAppend,      // always appended
  };
  int width;                 // marks of a full bar
  Redraw redraw;
  bool percent;              // " NNN%" after the bar of a stage
  std::size_t max_label;     // a count's label is cut to this many characters
};

class ProgressBar {
 public:
  // Drawn on `out` when `enabled`; a disabled bar still prints Message().
  ProgressBar(std::FILE* out, bool enabled, const ProgressStyle& style);
  ~ProgressBar() { Finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Shows `fraction` (0 to 1) of the work done under `stage`, its name
  // padded to ten columns.  A new stage ends the line of the one before and
  // starts its own.
  void Show(const std::string& stage, double fraction);
  // Shows `done` of `total` items, " DONE/TOTAL LABEL" after the bar, with
  // no stage name in front.
  void ShowCount(int done, int total, const std::string& label);
  // Prints a line of text on the bar's stream without tearing the bar.
  void Message(const std::string& text);
  // Ends the bar's line; a later Show starts a new one.
  void Finish();

 private:
  void Begin(const std::string& stage);
  // Shows `marks`: the line redrawn, or the missing marks appended.
  void Advance(int marks);
  void Draw();
  void Erase();
  void Append(int marks);

  std::FILE* out_;
  bool enabled_;
  ProgressStyle style_;
  bool in_place_;
  bool drawn_ = false;
  std::string stage_;
  std::string prefix_;  // what stands before the bar's opening bracket
  std::string suffix_;  // what stands after its closing bracket
  int percent_ = 0;
  int marks_ = 0;                 // marks shown on the line
  std::size_t drawn_width_ = 0;   // columns of the longest line drawn in place
};

}  // namespace quilm_tools
