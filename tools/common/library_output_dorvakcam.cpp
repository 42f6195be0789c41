// Hookup of the camera SDK to LibraryOutput.
#include <DorvakCamera.h>

#include "library_output.h"

namespace {

void ToCapture(int, const char* line, void*) { quilm_tools::CollectLibraryMessage(line); }

// Registered before main: every program that links this source.
struct Registrar {
  Registrar() {
    quilm_tools::RegisterLibraryMessageRoute({[] { DorvakCam_SetLogHandler(ToCapture, nullptr); },
                                              [] { DorvakCam_SetLogHandler(nullptr, nullptr); }});
  }
} const registrar;

}  // namespace
