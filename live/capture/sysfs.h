// Where a camera's video nodes are: the kernel's class directory of video
// nodes, each node's link to its USB interface, and the USB device above
// it with the serial number, identifiers and descriptors.  Read with plain
// open/read/readlink/opendir, nothing cached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dorvak::live::sysfs {

struct VideoNodeEntry {
  std::string name;       // "video2"
  std::string device;     // "/dev/video2"
  int interface = -1;     // bInterfaceNumber of its USB interface
  int index = 0;          // the node's index within its interface (0 video, 1 metadata)
};

struct UsbDeviceEntry {
  std::string sysfs_path;  // "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2"
  std::string usb_path;    // "1-2"
  std::string serial;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  int bus = 0;
  int address = 0;
  std::uint32_t clock_hz = 0;  // dwClockFrequency of its video-control header
  std::vector<VideoNodeEntry> nodes;  // by name
};

// Every USB device that has video nodes, in descending sysfs path (the
// camera SDK's order).
std::vector<UsbDeviceEntry> usb_devices_with_video();

// `link` (a symbolic link's text) taken from directory `dir`, with "." and
// ".." resolved by text: join_link("/sys/class/video4linux",
// "../../devices/x/video0") is "/sys/devices/x/video0".
std::string join_link(const std::string& dir, const std::string& link);

// The clock frequency of a UVC video-control interface header in a device's
// raw descriptors (device descriptor then configuration); 0 without one.
std::uint32_t uvc_clock_frequency(const std::vector<std::uint8_t>& descriptors);

}  // namespace dorvak::live::sysfs
