#include "standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace quilm_tools {

bool StandardOutputWritten(const char* program) {
  static bool reported = false;
  // The C stream first: its failing write leaves the reason in errno.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  std::cout.flush();
  if (flushed && !std::ferror(stdout) && !std::cout.fail()) return true;
  if (!reported) {
    // The reason is the system's when the failure happened just now; an
    // earlier one has left only the stream's error flag behind.
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program,
                 std::strerror(error != 0 ? error : EIO));
    reported = true;
  }
  return false;
}

}  // namespace quilm_tools
