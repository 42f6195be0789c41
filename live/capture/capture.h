// Capture of the camera's two video streams through the kernel's video
// driver: the camera the user names is found among the video nodes, its
// depth and colour nodes are set to the modes asked for and stream into
// memory-mapped buffers that reach the caller as Frames without a copy.
//
// Which node is which: a video node offering a 16-bit depth format (Z16 or
// Y16) is the depth node; one offering YUYV, MJPEG or RGB the colour node; a
// metadata node (UVC payload headers) belongs to the video node of the same
// USB interface.  Each frame's time is on the camera's clock when that
// stream's metadata node gives the payload header's presentation time and
// the camera's clock frequency is known (from its video-control
// descriptor); otherwise it is the buffer's CLOCK_MONOTONIC time.  Camera
// times count from an arbitrary origin: compare them with the other
// stream's camera times, not with the host's clock.  The camera's time is
// taken only when both streams have it, so the two are always comparable.
#pragma once

#include "live/frame.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dorvak::live {

// A stream's mode: what is given (non-zero, or a format) must match; what
// is left open is chosen from the node's modes, closest to the default
//   depth: 640x480 at 30 fps in Z16, else Y16
//   colour: 1280x720 at 30 fps in MJPEG, else YUYV, else RGB
// in size first, then rate, then format: a node without the default's size
// gives its first fitting mode in the driver's order, at 30 fps where that
// mode has it and else at its highest rate.  A request the node cannot
// meet is an error that names what the node offers.
struct StreamMode {
  int width = 0;
  int height = 0;
  int fps = 0;
  std::optional<PixelFormat> format;
};

struct CameraRequest {
  // Which camera: by serial number, by USB path ("1-2", "3-1.4") or by
  // index in the order the camera SDK lists the cameras of `vidpid`
  // (descending sysfs path), counting those with video nodes; none of
  // them: the only camera (an error when there are several).  Given
  // together, each must match.
  std::string vidpid = "4e7a91c3";
  std::optional<std::string> serial;
  std::optional<std::string> usb_path;
  std::optional<unsigned> index;
  // Explicit nodes ("/dev/video2") for unusual systems: they replace the
  // search (the metadata nodes are still looked for beside them unless
  // given).
  std::string depth_device;
  std::string color_device;
  std::string depth_meta_device;
  std::string color_meta_device;

  StreamMode depth;
  StreamMode color;
  bool want_color = true;       // false: depth alone
  unsigned buffers = 4;          // driver buffers per stream
  bool camera_clock = true;      // false: always the host's monotonic time
};

// One node of a camera, as list_cameras finds it.
struct NodeInfo {
  enum class Role : std::uint8_t { depth, color, metadata, other };
  std::string device;       // "/dev/video2"
  int interface = -1;       // USB interface number; -1 when not known
  Role role = Role::other;
  struct Mode {
    std::string fourcc;     // "Z16 ", "YUYV", "MJPG"
    std::optional<PixelFormat> format;  // when the live path takes it
    int width = 0;
    int height = 0;
    std::vector<double> fps;
  };
  std::vector<Mode> modes;  // video nodes
  std::string error;        // why the node could not be asked ("" when it could)
};

struct CameraNodes {
  std::string serial;
  std::string usb_path;     // "1-2"
  int bus = 0;
  int address = 0;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint32_t clock_hz = 0;  // the camera's clock for presentation times; 0 when not known
  std::vector<NodeInfo> nodes;
};

// The attached cameras of `vidpid` that have video nodes, in the camera
// SDK's order, each node opened for a moment to tell what it is and what it
// offers.  Throws LiveError for a malformed identifier.
std::vector<CameraNodes> list_cameras(const std::string& vidpid = "4e7a91c3");

// Opens the camera's streams as the request says and starts them.  The
// source delivers depth and colour frames in the order they arrive.
// Throws LiveError naming the camera or node and the reason.
std::unique_ptr<FrameSource> open_camera_streams(const CameraRequest& request);

// "Z16", "YUYV", ... as users write them; std::nullopt for another name.
std::optional<PixelFormat> pixel_format_named(const std::string& name);
const char* pixel_format_name(PixelFormat format);

}  // namespace dorvak::live
