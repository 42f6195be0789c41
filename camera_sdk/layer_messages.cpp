// The one channel of the camera side's console lines (sdk_messages.h): in
// the layer's relocatable object, so that it needs nothing beyond its
// tables and libusb.
#include "sdk_messages.h"

#include <stdarg.h>
#include <stdio.h>

#include <memory>
#include <mutex>
#include <new>

namespace dorvak_log {
namespace {

struct Installed {
  Handler fn;
  void* user;
};

std::mutex g_handlerMutex;
Installed g_handler = {nullptr, nullptr};

Installed installedHandler() {
  std::lock_guard<std::mutex> lock(g_handlerMutex);
  return g_handler;
}

// Formats the line and hands it over.  Lines fit the buffer on the stack; a
// longer one is formatted on the heap, or cut to the buffer when no memory
// is left for it.
void deliver(const Installed& to, Stream stream, const char* format, va_list args) {
  char small[256];
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(small, sizeof small, format, args);
  std::unique_ptr<char[]> large;
  const char* text = small;
  if (n >= static_cast<int>(sizeof small)) {
    large.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
    if (large) {
      vsnprintf(large.get(), static_cast<size_t>(n) + 1, format, again);
      text = large.get();
    }
  }
  va_end(again);
  if (n >= 0) to.fn(stream, text, to.user);
}

}  // namespace

void SetHandler(Handler fn, void* user) {
  std::lock_guard<std::mutex> lock(g_handlerMutex);
  g_handler = {fn, fn != nullptr ? user : nullptr};
}

void Print(Stream stream, const char* format, ...) {
  const Installed handler = installedHandler();
  va_list args;
  va_start(args, format);
  if (handler.fn != nullptr) {
    deliver(handler, stream, format, args);
  } else {
    vfprintf(stream == kStderr ? stderr : stdout, format, args);
  }
  va_end(args);
}

}  // namespace dorvak_log
