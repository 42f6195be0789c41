// A frame as the live path hands it on: one buffer of one of the camera's
// two video streams, with the time it was taken and what keeps its memory.
//
// The capture layer fills these from the video driver's buffers without a
// copy: `owner` holds the driver's buffer out of the driver's queue, and the
// buffer goes back to the driver when the last copy of the Frame is gone.
// Everything downstream (pairing, registration, recording) works on Frames
// and never on the driver directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace dorvak::live {

enum class StreamKind : std::uint8_t { depth, color };

enum class PixelFormat : std::uint8_t {
  z16,    // 16-bit depth, little-endian
  y16,    // 16-bit grey, little-endian, taken as depth
  yuyv,   // YUV 4:2:2, Y0 U Y1 V
  mjpeg,  // one JPEG image per buffer
  rgb24,  // R G B, 8 bits each
};

// Which clock `time_ns` is on: the camera's own (from the UVC payload
// header's presentation time and source clock, carried by the metadata
// node) or the host's CLOCK_MONOTONIC at the driver's buffer timestamp.
enum class TimeSource : std::uint8_t { camera_clock, host_monotonic };

struct Frame {
  StreamKind stream = StreamKind::depth;
  PixelFormat format = PixelFormat::z16;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;  // bytes per row; 0 for compressed formats
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;    // bytes used in `data`
  std::uint32_t sequence = 0;  // the driver's sequence number of this stream
  std::int64_t time_ns = 0;    // on the clock `time_source` names
  TimeSource time_source = TimeSource::host_monotonic;
  std::int64_t arrival_ns = 0;  // host CLOCK_MONOTONIC when dequeued
  std::shared_ptr<const void> owner;  // keeps `data` valid
};

// A fault of the live path: the message names the device or file and the
// reason, ready to show to a user.
class LiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where frames come from: the camera's video nodes, the virtual camera, or a
// recording being replayed.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The next frame of either stream, in the order the source delivers
  // them; std::nullopt when `timeout` passes first or after stop().
  // Device faults (a camera unplugged, a busy node) throw LiveError.
  virtual std::optional<Frame> next(std::chrono::milliseconds timeout) = 0;
  // Wakes a next() that waits and makes later calls return at once.
  // Safe from any thread.
  virtual void stop() noexcept = 0;
  // Frames the driver skipped (gaps in the sequence numbers). Safe from
  // any thread: the pipeline's counters read it while next() runs.
  virtual std::uint64_t lost_by_driver(StreamKind stream) const noexcept = 0;
  // True once the source has delivered its last frame (a recording replayed
  // to its end): next() then returns std::nullopt for good. A camera's
  // streams never end by themselves.
  virtual bool finished() const noexcept { return false; }
};

}  // namespace dorvak::live
