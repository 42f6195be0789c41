#include "live/capture/camera_clock.h"

#include <linux/uvcvideo.h>

namespace dorvak::live {

namespace {
// bmHeaderInfo of a UVC payload header: a presentation time follows.
constexpr std::uint8_t kHasPts = 0x04;
constexpr std::size_t kBlockHead = sizeof(uvc_meta_buf);  // ns, sof, length, flags
}  // namespace

std::optional<std::uint32_t> presentation_time(const std::uint8_t* data, std::size_t size) {
  // Blocks of sizeof(ns) + sizeof(sof) + length bytes, where `length` is the
  // payload header's own length (which counts the length and flags bytes).
  constexpr std::size_t kDriverPart = kBlockHead - 2;
  std::size_t at = 0;
  while (at + kBlockHead <= size) {
    const std::uint8_t length = data[at + 10];
    const std::uint8_t flags = data[at + 11];
    if (length < 2 || at + kDriverPart + length > size) break;
    if ((flags & kHasPts) && length >= 6) {
      const std::uint8_t* p = data + at + kBlockHead;
      return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
             static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    at += kDriverPart + length;
  }
  return std::nullopt;
}

std::int64_t CameraClock::to_ns(std::uint32_t pts) {
  std::int64_t ticks = pts;
  if (last_) ticks = *last_ + static_cast<std::int32_t>(pts - static_cast<std::uint32_t>(*last_));
  last_ = ticks;
  // Whole seconds apart so that the product stays within 64 bits.
  const std::int64_t hz = hz_;
  const std::int64_t seconds = ticks >= 0 ? ticks / hz : -((-ticks + hz - 1) / hz);
  const std::int64_t rest = ticks - seconds * hz;
  return seconds * 1000000000 + rest * 1000000000 / hz;
}

}  // namespace dorvak::live
