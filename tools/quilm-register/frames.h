// The frames one run of quilm-register works on: given one by one on the
// command line, found in a directory by their names, or read from a list.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace quilm_register {

class FrameSetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Frame {
  std::string depth;  // path of the depth image
  std::string color;  // path of the colour image, empty if the frame has none
  std::string stem;   // base of the output file names
};

// "scan_007_depth.png" and "scan_007.png" both give "scan_007".
std::string StemOf(const std::string& depth_path);

// One frame from explicit paths.
Frame SingleFrame(const std::string& depth, const std::string& color);

// Every NAME_depth.png in dir (and NAME_depth.raw when raw frames are
// accepted), sorted by name, each with NAME_color.png, .jpg or .jpeg of the
// same directory as its colour image when one exists.
std::vector<Frame> FramesInDirectory(const std::string& dir, bool accept_raw);

// A list file: one frame per line, "DEPTH [COLOR]" separated by blanks;
// blank lines and lines starting with '#' are skipped; relative paths are
// taken from the list file's directory. A name with blanks is written in
// double quotes ("my scan_depth.png"), in which \" stands for a quote and
// \\ for a backslash; outside quotes every character but a blank is the
// name's own, backslashes included. A UTF-8 byte-order mark at the start of
// the file and a carriage return at the end of a line are not part of it.
std::vector<Frame> FramesFromList(const std::string& list_path);

// The fields of one list line, without a comment; throws FrameSetError
// (with `where` in front) for an unterminated quote or more than two fields.
std::vector<std::string> ListLineFields(const std::string& line, const std::string& where);

// Refuses two frames that would write to the same output names.
void CheckDistinctStems(const std::vector<Frame>& frames);

// An output that would replace one of the run's inputs.
class OutputClashError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Refuses the run when an output names an input: the same path once
// symbolic links and "." or ".." are resolved, or the same file (device and
// inode, so hard links too).  Throws OutputClashError naming both files.
void CheckOutputsSpareInputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);

}  // namespace quilm_register
