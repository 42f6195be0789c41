// Output a program printed but the system did not take (a full disk, a
// device that takes nothing, a closed pipe) is a failure the user must hear
// of: the program says so on standard error and ends with a failing status.
#pragma once

namespace quilm_tools {

// Flushes standard output (the C stream and std::cout, which shares it) and
// tells whether everything written to it so far was taken.  When not, and
// when not said before, prints "PROGRAM: cannot write to standard output:
// REASON" on standard error.  A program calls it after each block a reader
// waits for (a JSON line) and before it ends.
bool StandardOutputWritten(const char* program);

}  // namespace quilm_tools
