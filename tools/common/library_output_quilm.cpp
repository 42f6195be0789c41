// Hookup of the registration library and the blob reader to LibraryOutput.
#include <nerrit_log.h>
#include <quilm_log.h>

#include "library_output.h"

namespace {

void ToCapture(int, const char* message, void*) { quilm_tools::CollectLibraryMessage(message); }

// Registered before main: every program that links this source.
struct Registrar {
  Registrar() {
    quilm_tools::RegisterLibraryMessageRoute({[] {
#if QUILM_LOG_HANDLER
                                                 quilm_set_log_handler(ToCapture, nullptr);
#endif
                                                 nerrit_set_log_handler(ToCapture, nullptr);
                                               },
                                               [] {
#if QUILM_LOG_HANDLER
                                                 quilm_set_log_handler(nullptr, nullptr);
#endif
                                                 nerrit_set_log_handler(nullptr, nullptr);
                                               }});
  }
} const registrar;

}  // namespace
