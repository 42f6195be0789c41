// The tools' progress bar: the exact bytes each tool's style writes, in
// place and appended, and inputs that must not break the line.
#include "progress_bar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

namespace {

using quilm_tools::ProgressBar;
using quilm_tools::ProgressStyle;

// Checks the exact bytes ProgressBar writes in each tool's style by drawing into a temporary file,
// reading it back and comparing with strings built from marks and spaces. Each draw runs in its
// own scope, so the bar's destructor has ended its line before the file is read. The styles' first
// and fourth fields show up as 40, 50 or 30 marks and, for kFrames, a 40-character limit on the
// frame name.
constexpr ProgressStyle kStages = {40, ProgressStyle::Redraw::kOnTerminal, true, 0};  // dorvakctl
constexpr ProgressStyle kBurn = {50, ProgressStyle::Redraw::kAppend, false, 0};       // fwdemo
constexpr ProgressStyle kFrames = {30, ProgressStyle::Redraw::kInPlace, false, 40};   // quilm-register

// What `draw` writes through a bar of `style` on a file (not a terminal).
std::string Drawn(const ProgressStyle& style, const std::function<void(ProgressBar&)>& draw, bool enabled = true) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  {
    ProgressBar bar(file, enabled, style);
    draw(bar);
  }  // the destructor ends an open line
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

std::string Marks(int n, char c = '#') { return std::string(static_cast<std::size_t>(n), c); }

TEST(ProgressBar, EachStyleWritesItsLine) {
  const struct {
    const char* name;
    ProgressStyle style;
    std::function<void(ProgressBar&)> draw;
    std::string expected;
  } cases[] = {
      {"stages appended in a log: one line each, where it stopped at the end", kStages,
       [](ProgressBar& b) {
         // On a file a stage appears once, where it stopped: reading ends at 1.0, so 40 marks and
         // 100%; writing at 0.25 gets 10 of 40 marks. Names are padded to ten columns.
         for (double f : {0.0, 0.1, 0.1, 0.5, 1.0}) b.Show("reading", f);
         b.Show("writing", 0.25);
       },
       "reading    [" + Marks(40) + "] 100%\n" + "writing    [" + Marks(10) + Marks(30, ' ') + "]  25%\n"},
      {"a burn line: a long stage name unpadded, no percentage", kBurn,
       [](ProgressBar& b) {
         // Marks are appended as the fraction grows: 0.7 of 50 gives 35, and the closing line pads
         // the other 15.
         for (double f : {0.0, 0.02, 0.5, 0.7}) b.Show("burning camera 1", f);
       },
       "burning camera 1 [" + Marks(35) + Marks(15, ' ') + "]\n"},
      {"frames redrawn in place, padded over a longer line before", kFrames,
       [](ProgressBar& b) {
         b.ShowCount(0, 3, "first-frame");
         // Lines are padded to the longest so far: the first is 48 columns, "1/3 b" is 38 and
         // needs 10 spaces, and "3/3 done" is 41 and needs 7.
         b.ShowCount(1, 3, "b");
         b.ShowCount(3, 3, "done");
         b.Finish();
       },
       "\r[" + Marks(30, '-') + "] 0/3 first-frame" + "\r[" + Marks(10) + Marks(20, '-') + "] 1/3 b" +
           Marks(10, ' ') + "\r[" + Marks(30) + "] 3/3 done" + Marks(7, ' ') + "\n"},
      {"a long frame name keeps its end", kFrames,
       [](ProgressBar& b) { b.ShowCount(0, 1, std::string(30, 'a') + std::string(20, 'z')); },
       "\r[" + Marks(30, '-') + "] 0/1 ..." + std::string(17, 'a') + std::string(20, 'z') + "\n"},
      {"a message in place: the bar erased, the text, the bar again", kFrames,
       [](ProgressBar& b) {
         b.ShowCount(1, 2, "x");
         // The erase is 38 spaces, the width of the line "[" plus 30 marks plus "] 1/2 x".
         b.Message("note");
       },
       "\r[" + Marks(15) + Marks(15, '-') + "] 1/2 x" + "\r" + std::string(38, ' ') + "\rnote\n" + "\r[" + Marks(15) +
           Marks(15, '-') + "] 1/2 x" + "\n"},
      {"a message in a log: on its own line, the marks started again", kBurn,
       [](ProgressBar& b) {
         b.Show("burning camera 0", 0.1);
         b.Message("note");
       },
       "burning camera 0 [" + Marks(5) + "\nnote\nburning camera 0 [" + Marks(5) + Marks(45, ' ') + "]\n"},
      {"fractions out of range or not numbers stay within the bar", kStages,
       [](ProgressBar& b) {
         // NaN and -3.0 end up no further than 7.0, whose line, full at 100%, is the only one
         // written.
         b.Show("x", std::numeric_limits<double>::quiet_NaN());
         b.Show("x", -3.0);
         b.Show("x", 7.0);
       },
       "x          [" + Marks(40) + "] 100%\n"},
      {"counts beyond the total or without one fill the bar", kFrames,
       [](ProgressBar& b) {
         // Both count cases fill all 30 marks.
         b.ShowCount(5, 2, "over");
         b.ShowCount(0, 0, "none");
       },
       "\r[" + Marks(30) + "] 5/2 over" + "\r[" + Marks(30) + "] 0/0 none" + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Drawn(c.style, c.draw), c.expected);
  }
}

TEST(ProgressBar, ADisabledBarDrawsNothingButItsMessages) {
  const auto draw = [](ProgressBar& b) {
    b.Show("reading", 0.5);
    b.ShowCount(1, 2, "x");
    b.Message("error line");
    b.Finish();
  };
  // The same draw yields only the message for both styles.
  EXPECT_EQ(Drawn(kStages, draw, false), "error line\n");
  EXPECT_EQ(Drawn(kFrames, draw, false), "error line\n");
}

}  // namespace
