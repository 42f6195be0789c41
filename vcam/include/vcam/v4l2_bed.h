// The virtual camera's video nodes: a stand-in for the kernel's video
// driver below the V4L2 calls, so that capture code runs unchanged.
//
// Once a camera is added, this process's calls of open, close, ioctl, mmap,
// munmap and poll on the bed's nodes (/dev/videoN) and its sysfs entries
// (/sys/class/video4linux, /sys/devices/vcam; open, opendir and readlink)
// reach the bed instead of the kernel; every other path and file goes to
// the system as before.  Real video nodes are hidden meanwhile.  Each camera
// has a depth node and a colour node, each with a metadata node (UVC payload
// headers: presentation time and source clock on the camera's clock) on the
// same USB interface, and a video-control header that gives the camera's
// clock frequency.
//
// Frames come at the stream's rate in real time from the moment the first
// node of the camera starts streaming: frame k of a stream is taken at
// start + k / fps on the camera's clock, so depth frame k and colour frame k
// of two streams at one rate belong together.  Each frame carries its
// number k in its first bytes (frame_number() reads it back) and its
// sequence number is k, so a frame lost by the driver is a gap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vcam::v4l2 {

struct Mode {
  std::uint32_t fourcc = 0;  // V4L2_PIX_FMT_...
  int width = 0;
  int height = 0;
  std::vector<int> fps;      // highest first
};

struct StreamSetup {
  std::vector<Mode> modes;
  bool metadata = true;             // has a metadata node
  int jitter_us = 0;                // host timestamps (and arrival) off by up to this, either way
  int late_us = 0;                  // every frame reaches the host this late (camera time unchanged)
  std::set<std::uint32_t> lost;     // frame numbers the driver loses
  std::set<std::uint32_t> damaged;  // frame numbers handed out marked in error (cut short)
  std::set<std::uint32_t> eagain_at;  // the Nth dequeue (from 1) answers EAGAIN although a frame waits
  bool busy = false;                // another program streams from the node: its settings answer EBUSY
};

struct CameraSetup {
  std::string serial = "VCAM0001";
  std::string usb_path = "1-2";     // bus 1, port 2
  std::uint16_t vid = 0x4e7a;
  std::uint16_t pid = 0x91c3;
  std::uint32_t clock_hz = 48000000;  // 0: the descriptors give no clock frequency
  std::uint32_t clock_start = 0;      // presentation time of frame 0 (near 2^32 to see it wrap)
  double drift_ppm = 0;               // the camera's clock runs this much fast
  std::optional<std::uint32_t> unplug_at;  // the camera leaves when depth frame N is due
  StreamSetup depth;
  StreamSetup color;
  int devnum = 0;                   // the USB device's address; 0: 2 + the cameras added before it
  // The camera's extension unit as its driver reaches it: UVCIOC_CTRL_QUERY
  // on a video node hands GET_CUR (get) or SET_CUR here with the query's
  // unit, selector and bytes; the bytes moved, or -errno for the ioctl to
  // answer.  Empty: the query answers ENOENT (no such unit).
  std::function<int(bool get, std::uint8_t unit, std::uint8_t selector, std::uint8_t* data, std::uint16_t size)>
      extension_unit;
  // Whether the video driver is bound to the camera (asked at every call on
  // its nodes).  Empty: always.  While it is not, the nodes are gone as if
  // unplugged (open ENOENT, calls ENODEV, poll POLLERR | POLLHUP, streams
  // end); bound again, the nodes come back for new opens, and files opened
  // before stay dead, as after a real unbind and rebind.
  std::function<bool()> driver_bound;
};

// A camera with 640x480 Z16 depth and 1280x720 MJPEG and YUYV colour (and a
// few smaller modes), each at 30 and 15 fps.
CameraSetup default_camera();

struct Nodes {
  std::string depth, depth_meta, color, color_meta;  // "/dev/videoN"; "" when absent
};

// Adds the cameras of a scene (see v4l2/scene.cpp for its keys); false
// with the line and the reason in *error, adding none.  A program run with
// VCAM_V4L2_SCENE=FILE (the preload libvcam_v4l2_preload.so, or a program
// linking `vcam_v4l2`) gets the scene of FILE at the bed's first call.
bool load_scene(const std::string& text, std::string* error);

// Adds a camera to this process's bed (starting the bed on first use).
Nodes add_camera(const CameraSetup& setup);
// Removes every camera; files still open on their nodes answer ENODEV.
void reset();

// The frame numbers a video node's driver lost so far, in order: those the
// scene loses or damages and those due while no buffer was queued.
std::vector<std::uint32_t> lost_frames(const std::string& device);

// For leak checks: files open on the bed's nodes, buffers mapped.
std::size_t open_files();
std::size_t mappings();

// Frame number k written in a buffer of `fourcc` by the bed.
std::uint32_t frame_number(const std::uint8_t* data, std::size_t size, std::uint32_t fourcc);

// The camera-clock time of frame k of a stream at `fps`, in ticks before
// the 32-bit wrap (what the metadata node carries, extended): for truth
// in tests.
std::uint64_t presentation_ticks(const CameraSetup& setup, int fps, std::uint32_t k);

}  // namespace vcam::v4l2
