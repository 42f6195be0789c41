// The camera's clock as the UVC payload headers carry it: a 32-bit
// presentation time counted at the camera's clock frequency, which wraps
// (every 89 s at 48 MHz).  The metadata node hands each frame's header in a
// struct uvc_meta_buf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace dorvak::live {

// The presentation time of the first payload header in a metadata buffer
// that carries one; std::nullopt when none does.
std::optional<std::uint32_t> presentation_time(const std::uint8_t* data, std::size_t size);

// Extends 32-bit presentation times to a 64-bit count and to nanoseconds.
// Each value is taken as the nearest one to the last (within half the
// 32-bit range), so a stream that runs on past the wrap keeps counting up
// and a frame a little older than the last (late colour) stays a little
// older.
class CameraClock {
 public:
  explicit CameraClock(std::uint32_t hz) : hz_(hz) {}
  std::int64_t to_ns(std::uint32_t pts);

 private:
  std::uint32_t hz_;
  std::optional<std::int64_t> last_;
};

}  // namespace dorvak::live
