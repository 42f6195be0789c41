// The parameter text file: six blocks of 9, 9, 9, 3, 5 and 5 numbers, each
// after one label line that is read and dropped.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "depth_to_color_impl.h"
#include "messages.h"
#include "quilm_flavour.h"

namespace {

using quilm::ReportError;

// Reads and drops one line; the line must fit the line buffer.
bool SkipLine(std::istream& in, const char* before, std::string& reason) {
  // The buffer holds QUILM_PARAM_LINE_BUFFER - 1 characters plus the terminating NUL, so the
  // flavour decides the longest line accepted (8191 characters on Linux, 511 on Windows).
  char line[QUILM_PARAM_LINE_BUFFER];
  in.getline(line, sizeof line);
  // getline sets failbit only when it extracts nothing or fills the buffer before a newline; a
  // last line ending without a newline sets just eofbit and still counts as read.
  if (!in.fail()) return true;
  // Failing at end of file with nothing extracted means the file ran out; any other failure is a
  // line that filled the buffer.
  if (in.eof() && in.gcount() == 0) {
    reason = std::string("the file ends before the ") + before;
  } else {
    reason = std::string("a line before the ") + before + " is longer than " +
             std::to_string(QUILM_PARAM_LINE_BUFFER - 1) + " characters";
  }
  return false;
}

}  // namespace

bool DepthToColorImpl::ReadParameterStream(std::istream& in, Calibration& out,
                                           std::string& reason) {
  // Everything is read into a local copy and assigned to `out` only after every block is read, so
  // a failed read leaves `out` as it was.
  Calibration read;
  struct Section {
    const char* name;
    float* values;
    int count;
  };
  const Section sections[] = {
      {"depth intrinsic matrix", read.depth_K.data(), 9},
      {"color intrinsic matrix", read.color_K.data(), 9},
      {"rotation", read.rot.data(), 9},
      {"translation", read.trans.data(), 3},
      {"depth distortion coefficients", read.depth_distort.data(), 5},
      {"color distortion coefficients", read.color_distort.data(), 5},
  };
  // The first label begins the stream, so it is the only label not preceded by the tail of a
  // number line.
  bool first = true;
  for (const Section& section : sections) {
    // The rest of the previous block's last line, then the label.
    if (!first && !SkipLine(in, section.name, reason)) return false;
    if (!SkipLine(in, section.name, reason)) return false;
    first = false;
    for (int i = 0; i < section.count; ++i) {
      // Whitespace, newlines included, is skipped before each number, so a block's numbers may
      // spread over several lines; text after the last number on its line is dropped by the next
      // SkipLine.
      if (in >> section.values[i]) continue;
      // eofbit tells running out from a bad token; `i` counts the numbers already read, so a
      // rotation cut after seven numbers reports "after 7 of 9".
      reason = in.eof() ? "the file ends after " + std::to_string(i) + " of " +
                              std::to_string(section.count) + " numbers of the " + section.name
                        : "number " + std::to_string(i + 1) + " of the " + section.name +
                              " is not a valid number";
      return false;
    }
  }
  out = read;
  return true;
}

bool DepthToColorImpl::LoadParameters(const char* param_ini) {
  if (param_ini == nullptr) {
    ReportError("Open file \"%s\" failed: %s", "", std::strerror(EINVAL));
    return false;
  }
  // errno is cleared so that a failed open which sets no errno reports code 0 rather than a
  // leftover code.
  errno = 0;
  std::ifstream file(param_ini);
  if (!file.is_open()) {
    ReportError("Open file \"%s\" failed: %s", param_ini, std::strerror(errno));
    return false;
  }
  // Parsed and checked on the side: a refused file changes nothing.
  Calibration read;
  std::string reason;
  if (!ReadParameterStream(file, read, reason)) {
    ReportError("Read file \"%s\" failed: %s", param_ini, reason.c_str());
    return false;
  }
  file.close();
  if (!CheckFocalLengths(read.depth_K, read.color_K, reason)) {
    ReportError("Invalid Parameters: %s", reason.c_str());
    return false;
  }
  // The engine's members change only after the file has been read and checked.
  depth_K_ = read.depth_K;
  color_K_ = read.color_K;
  rot_ = read.rot;
  trans_ = read.trans;
  depth_distort_ = read.depth_distort;
  color_distort_ = read.color_distort;
  // param_loaded_ is set last; DumpColoredPCL refuses to run until it is true.
  ClearMatrixCache();
  param_loaded_ = true;
  return true;
}

bool DepthToColorImpl::CheckFocalLengths(const Matrix3& depth_K, const Matrix3& color_K,
                                         std::string& err_str) {
  // A focal length is refused when its magnitude is below 1e-6, so negative values pass while 5e-7
  // fails; the depth matrix is checked first, so its message wins when both are bad.
  const auto too_small = [](float f) { return std::fabs(f) < 1e-6; };
  if (too_small(depth_K(0, 0)) || too_small(depth_K(1, 1))) {
    err_str = "Too small depth focal length";
    return false;
  }
  if (too_small(color_K(0, 0)) || too_small(color_K(1, 1))) {
    err_str = "Too small color focal length";
    return false;
  }
  return true;
}
