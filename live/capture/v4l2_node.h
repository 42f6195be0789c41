// The one layer of the live path that talks to the video driver: a V4L2
// node opened, asked what it is and what it offers, set to a mode and
// streamed from through memory-mapped buffers.  Nothing else in the live
// path makes a V4L2 call.
//
// Buffers are lent out without a copy: `dequeue` hands back a Buffer whose
// `owner` holds the driver's buffer; when the last copy of it is gone the
// buffer is queued to the driver again (if the node still streams).  The
// mapping and the file stay alive as long as any lent buffer does, so a
// frame delivered before a fault (an unplugged camera) stays readable.
#pragma once

#include "live/frame.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dorvak::live::v4l2 {

// One size of one format, with the frame rates the node offers for it.
struct NodeMode {
  std::uint32_t fourcc = 0;
  int width = 0;
  int height = 0;
  std::vector<double> fps;  // highest first
};

std::string fourcc_text(std::uint32_t fourcc);  // "Z16 ", "YUYV"

// A driver buffer taken out of the driver's queue.
struct Buffer {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;            // bytes used
  std::uint32_t sequence = 0;      // the driver's count of this node's frames
  std::int64_t timestamp_ns = 0;   // the buffer's timestamp (CLOCK_MONOTONIC)
  bool monotonic = false;          // the timestamp is on CLOCK_MONOTONIC
  std::shared_ptr<const void> owner;  // requeues the buffer when released
};

// What one dequeue found.  `damaged`: the driver marked the buffer in
// error (a frame cut short on the bus); it went straight back to the
// driver, and its sequence number is missing from what follows, so it
// counts as lost.
enum class Dequeued { frame, damaged, nothing };

class Node {
 public:
  enum class Kind { video, metadata };

  // Opens `path` non-blocking and asks its capabilities.  Throws LiveError
  // naming the node: it does not exist, access is refused, it is no V4L2
  // node.
  static std::unique_ptr<Node> open(const std::string& path);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& path() const noexcept;
  const std::string& card() const noexcept;       // the driver's name of the device
  const std::string& bus_info() const noexcept;   // "usb-0000:00:14.0-2"
  bool captures_video() const noexcept;            // V4L2_CAP_VIDEO_CAPTURE
  bool captures_metadata() const noexcept;         // V4L2_CAP_META_CAPTURE
  int fd() const noexcept;                         // for poll()

  // Every format, size and rate of a video node (ENUM_FMT, ENUM_FRAMESIZES,
  // ENUM_FRAMEINTERVALS).  A stepwise size range is listed as its largest
  // size.
  std::vector<NodeMode> modes() const;
  // The metadata formats a metadata node offers (ENUM_FMT).
  std::vector<std::uint32_t> meta_formats() const;

  // Sets the video format and rate (S_FMT, S_PARM); throws LiveError when
  // the driver changes the size or format (the node lacks it) or the node
  // is busy.  Returns the bytes per line and the image size the driver set.
  struct SetFormat {
    std::size_t stride = 0;
    std::size_t image_size = 0;
  };
  SetFormat set_video_format(std::uint32_t fourcc, int width, int height, int fps);
  void set_meta_format(std::uint32_t fourcc);

  // REQBUFS, QUERYBUF and mmap of `count` buffers, QBUF of each, STREAMON.
  void start(unsigned count);
  // Takes the next filled buffer without waiting (the caller polls fd()).
  // `nothing` when none is ready (EAGAIN).  Throws LiveError on a fault:
  // the camera unplugged (ENODEV), any other error of the driver.
  Dequeued dequeue(Buffer* out);
  // STREAMOFF.  Buffers still lent stay readable; they are not queued again.
  void stop() noexcept;
  bool streaming() const noexcept;

 private:
  struct State;
  explicit Node(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The reason of errno `error` as this layer reports it about a node
// ("the camera was unplugged", "another program is using it").
std::string reason_of(int error);

}  // namespace dorvak::live::v4l2
