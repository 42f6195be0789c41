// Where the registration library's messages go: the caller's handler when
// one is set, otherwise the flavour's default channel.
#include "messages.h"

#include <cstdarg>
#include <cstdio>

#include "quilm_flavour.h"
#include "quilm_log.h"

#if QUILM_LOG_TO_ANDROID
#include <android/log.h>
#endif

#if QUILM_LOG_HANDLER
#include <memory>
#include <mutex>
#include <new>
#endif

namespace quilm {
namespace {

static_assert(QUILM_LOG_ERROR == 0 && QUILM_LOG_INFO == 1 && QUILM_LOG_TIMING == 2,
              "the levels index the tables below");

#if QUILM_LOG_TO_ANDROID
// Log priority of each level.
constexpr int kAndroidPriority[] = {ANDROID_LOG_ERROR, ANDROID_LOG_INFO, ANDROID_LOG_ERROR};

void PrintByDefault(int level, const char* format, std::va_list args) {
  __android_log_vprint(kAndroidPriority[level], QUILM_LOG_TAG, format, args);
}
#else
// Whether a level goes to standard error (else standard output).
constexpr bool kOnStandardError[] = {true, false, true};

void PrintByDefault(int level, const char* format, std::va_list args) {
  std::vfprintf(kOnStandardError[level] ? stderr : stdout, format, args);
}
#endif

#if QUILM_LOG_HANDLER
struct Installed {
  quilm_log_fn fn;
  void* user;
};

std::mutex g_handler_mutex;
Installed g_handler = {nullptr, nullptr};

Installed InstalledHandler() {
  std::lock_guard<std::mutex> lock(g_handler_mutex);
  return g_handler;
}

// Formats the message and hands it over. Messages fit the buffer on the
// stack; a longer one (a long path) is formatted on the heap, or cut to the
// buffer when no memory is left: a message never makes an operation throw.
void Deliver(const Installed& to, int level, const char* format, std::va_list args) {
  char small[512];
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  std::unique_ptr<char[]> large;
  const char* text = small;
  if (n >= static_cast<int>(sizeof small)) {
    large.reset(new (std::nothrow) char[static_cast<std::size_t>(n) + 1]);
    if (large) {
      std::vsnprintf(large.get(), static_cast<std::size_t>(n) + 1, format, again);
      text = large.get();
    }
  }
  va_end(again);
  if (n >= 0) to.fn(level, text, to.user);
}
#endif

void Report(int level, const char* format, std::va_list args) {
#if QUILM_LOG_HANDLER
  const Installed handler = InstalledHandler();
  if (handler.fn != nullptr) {
    Deliver(handler, level, format, args);
    return;
  }
#endif
  PrintByDefault(level, format, args);
}

}  // namespace

void ReportError(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  Report(QUILM_LOG_ERROR, format, args);
  va_end(args);
}

void ReportInfo(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  Report(QUILM_LOG_INFO, format, args);
  va_end(args);
}

void ReportTiming(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  Report(QUILM_LOG_TIMING, format, args);
  va_end(args);
}

}  // namespace quilm

#if QUILM_LOG_HANDLER
extern "C" void quilm_set_log_handler(quilm_log_fn fn, void* user) {
  std::lock_guard<std::mutex> lock(quilm::g_handler_mutex);
  quilm::g_handler = {fn, fn != nullptr ? user : nullptr};
}

extern "C" void quilm_get_log_handler(quilm_log_fn* fn, void** user) {
  std::lock_guard<std::mutex> lock(quilm::g_handler_mutex);
  if (fn != nullptr) *fn = quilm::g_handler.fn;
  if (user != nullptr) *user = quilm::g_handler.user;
}
#endif
