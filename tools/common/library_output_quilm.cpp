// Hookup of the registration library and the blob reader to LibraryOutput.
#include <nerrit_log.h>
#include <quilm_log.h>

#include "library_output.h"

namespace {

void ToCapture(int, const char* message, void*) { quilm_tools::CollectLibraryMessage(message); }

// The handlers the host program had set before the capture took over: a
// program (or a GStreamer application around the plugin) that routes the
// libraries' messages itself gets its own handler back, not the console.
// LibraryOutput calls take_over and give_back under its lock, in pairs.
#if QUILM_LOG_HANDLER
quilm_log_fn g_quilm_before = nullptr;
void* g_quilm_before_user = nullptr;
#endif
nerrit_log_fn g_nerrit_before = nullptr;
void* g_nerrit_before_user = nullptr;

void TakeOver() {
#if QUILM_LOG_HANDLER
  quilm_get_log_handler(&g_quilm_before, &g_quilm_before_user);
  quilm_set_log_handler(ToCapture, nullptr);
#endif
  nerrit_get_log_handler(&g_nerrit_before, &g_nerrit_before_user);
  nerrit_set_log_handler(ToCapture, nullptr);
}

void GiveBack() {
#if QUILM_LOG_HANDLER
  quilm_set_log_handler(g_quilm_before, g_quilm_before_user);
#endif
  nerrit_set_log_handler(g_nerrit_before, g_nerrit_before_user);
}

// Registered before main: every program that links this source.
struct Registrar {
  Registrar() { quilm_tools::RegisterLibraryMessageRoute({TakeOver, GiveBack}); }
} const registrar;

}  // namespace
