#include "nerrit.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {
// Layout of the calibration image: 1547 little-endian 32-bit words, the
// record being the last 30 of them.
constexpr int kImageSize = 6188;
constexpr std::size_t kRecordOffset = kImageSize - sizeof(SW_QUILM);  // 6068
static_assert(kRecordOffset == 6068, "the record is the image's last 120 bytes");

// ------------------------------------------------------------- messages

struct Installed {
  nerrit_log_fn fn;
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
// buffer when no memory is left.
void Deliver(const Installed& to, const char* format, std::va_list args) {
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
  if (n >= 0) to.fn(NERRIT_LOG_ERROR, text, to.user);
}

// The reader's one message channel: the caller's handler, or standard
// output. MinGW's C++ standard streams print in the GNU manner (%zu).
#if defined(__MINGW32__)
__attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void ReportError(const char* format, ...) {
  const Installed handler = InstalledHandler();
  std::va_list args;
  va_start(args, format);
  if (handler.fn != nullptr) {
    Deliver(handler, format, args);
  } else {
    std::vprintf(format, args);
  }
  va_end(args);
}

// Closes the stream when the read is over, on every path.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

extern "C" void nerrit_set_log_handler(nerrit_log_fn fn, void* user) {
  std::lock_guard<std::mutex> lock(g_handler_mutex);
  g_handler = {fn, fn != nullptr ? user : nullptr};
}

extern "C" void nerrit_get_log_handler(nerrit_log_fn* fn, void** user) {
  std::lock_guard<std::mutex> lock(g_handler_mutex);
  if (fn != nullptr) *fn = g_handler.fn;
  if (user != nullptr) *user = g_handler.user;
}

Nerrit::Nerrit() = default;

int Nerrit::getDataSize() { return kImageSize; }

int Nerrit::parse_buffer_to_params(const char* buffer, SW_QUILM* params) {
  // Words are copied unchanged: no conversion, no validation.
  std::memcpy(params, buffer + kRecordOffset, sizeof(SW_QUILM));
  return 0;
}

int Nerrit::parse_bin_to_params(const char* path, SW_QUILM* params) {
  const char* const name = path ? path : "";
  std::unique_ptr<std::FILE, FileCloser> file(path ? std::fopen(path, "r") : nullptr);
  if (!file) {
    ReportError("error: %s open error!\n", name);
    return -1;
  }
  std::unique_ptr<char[]> image(new char[kImageSize]);
  const std::size_t got = std::fread(image.get(), 1, kImageSize, file.get());
  if (got != static_cast<std::size_t>(kImageSize)) {
    // A short image would leave the record's tail undefined: refuse it.
    ReportError("error: %s is too short: %zu of %d bytes read!\n", name, got, kImageSize);
    return -1;
  }
  return parse_buffer_to_params(image.get(), params);
}
