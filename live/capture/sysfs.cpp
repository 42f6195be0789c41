/*
 * Finds the USB devices that carry video nodes. It walks the kernel's video4linux class directory
 * and follows each node's device link to its USB interface, then to that interface's parent USB
 * device. Each device directory is read once into an entry keyed by its sysfs path, and every node
 * found under it is appended to that entry. Attribute reads are tolerant: a file that cannot be
 * read or parsed yields an empty string or -1 rather than an error. The device's raw descriptors
 * are also scanned for the UVC clock frequency.
 */
#include "live/capture/sysfs.h"

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstdlib>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace dorvak::live::sysfs {

namespace {

constexpr char kVideoClass[] = "/sys/class/video4linux";

// The whole of a small attribute file; "" when it cannot be read.
std::string read_attribute(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // An interrupted read is retried; end of file or any other error ends the loop, keeping
    // whatever was read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // The loop stops after the first chunk that passes 1 MiB, so the text can run slightly over
    // that size.
    if (text.size() > (1u << 20)) break;  // attributes are small; never read a device's worth
  }
  ::close(fd);
  return text;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

long number_in(const std::string& text, int base) {
  const std::string t = trimmed(text);
  // Returns -1 for an empty attribute or for one with characters strtol did not consume, such as
  // "12ab". Callers either clamp the -1 or keep it.
  if (t.empty()) return -1;
  char* end = nullptr;
  const long v = std::strtol(t.c_str(), &end, base);
  return (end != nullptr && *end == '\0') ? v : -1;
}

// Where the path `path` leads when it is a symbolic link; itself otherwise.
std::string followed(const std::string& path) {
  char buf[4096];
  // One byte of the buffer is held back, and the returned length n builds the string because
  // readlink does not terminate it. readlink fails for a path that is not a link, and then the
  // path itself is returned.
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return path;
  const std::string link(buf, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  // A relative link is resolved from the directory that holds the link.
  return join_link(slash == std::string::npos ? "." : path.substr(0, slash), link);
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A path with no slash, or one directly below the root, gets the root as its parent.
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> video_node_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(kVideoClass);
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind("video", 0) == 0) names.push_back(name);
  }
  ::closedir(dir);
  // This is plain string order, so "video10" sorts before "video2", and nodes are appended to
  // their device in that order.
  std::sort(names.begin(), names.end());
  return names;
}

UsbDeviceEntry read_usb_device(const std::string& dir) {
  UsbDeviceEntry d;
  d.sysfs_path = dir;
  d.usb_path = base_of(dir);
  d.serial = trimmed(read_attribute(dir + "/serial"));
  // A missing or malformed identifier becomes 0 rather than -1, while bus and address below keep
  // the -1.
  d.vid = static_cast<std::uint16_t>(std::max(0L, number_in(read_attribute(dir + "/idVendor"), 16)));
  d.pid = static_cast<std::uint16_t>(std::max(0L, number_in(read_attribute(dir + "/idProduct"), 16)));
  d.bus = static_cast<int>(number_in(read_attribute(dir + "/busnum"), 10));
  d.address = static_cast<int>(number_in(read_attribute(dir + "/devnum"), 10));
  const std::string raw = read_attribute(dir + "/descriptors");
  // The descriptors attribute is binary and is handed over byte for byte.
  d.clock_hz = uvc_clock_frequency(std::vector<std::uint8_t>(raw.begin(), raw.end()));
  return d;
}

}  // namespace

std::string join_link(const std::string& dir, const std::string& link) {
  // Lexically, as the kernel's links are written: nothing on the disk is
  // asked, and ".." of the root stays at the root.
  std::string out = (std::filesystem::path("/") / dir / link).lexically_normal().string();
  // lexically_normal leaves a trailing slash when the link ends in ".." or ".". That slash is
  // dropped, except when the result is the root itself.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::uint32_t uvc_clock_frequency(const std::vector<std::uint8_t>& d) {
  constexpr std::uint8_t kInterface = 0x04, kClassInterface = 0x24, kVideo = 0x0E, kControl = 0x01, kHeader = 0x01;
  bool in_video_control = false;
  // Descriptors form a chain of records, each starting with its length byte and then its type. A
  // length under 2, or one reaching past the end, stops the walk, so a truncated chain yields 0.
  for (std::size_t at = 0; at + 2 <= d.size();) {
    const std::size_t length = d[at];
    if (length < 2 || at + length > d.size()) break;
    const std::uint8_t type = d[at + 1];
    // Each standard interface descriptor resets the flag. It is set only while inside an interface
    // of class 0x0E and subclass 1, which is video control.
    if (type == kInterface && length >= 9) in_video_control = d[at + 5] == kVideo && d[at + 6] == kControl;
    // The first class-specific header inside that interface carries dwClockFrequency at offset 7,
    // in little-endian order.
    if (type == kClassInterface && in_video_control && length >= 11 && d[at + 2] == kHeader)
      return static_cast<std::uint32_t>(d[at + 7]) | static_cast<std::uint32_t>(d[at + 8]) << 8 |
             static_cast<std::uint32_t>(d[at + 9]) << 16 | static_cast<std::uint32_t>(d[at + 10]) << 24;
    at += length;
  }
  return 0;
}

std::vector<UsbDeviceEntry> usb_devices_with_video() {
  std::map<std::string, UsbDeviceEntry> by_path;
  for (const std::string& name : video_node_names()) {
    const std::string node_dir = followed(std::string(kVideoClass) + "/" + name);
    const std::string interface_dir = followed(node_dir + "/device");
    // followed returns its input unchanged when the path is not a link.
    if (interface_dir == node_dir + "/device") continue;  // not linked to a device
    // The interface directory's parent is the USB device directory.
    const std::string usb_dir = parent_of(interface_dir);
    auto found = by_path.find(usb_dir);
    // Each device is read from sysfs only once, when its first node is met.
    if (found == by_path.end()) found = by_path.emplace(usb_dir, read_usb_device(usb_dir)).first;
    VideoNodeEntry node;
    node.name = name;
    node.device = "/dev/" + name;
    // bInterfaceNumber is written in hex, and this stays -1 when it cannot be read.
    node.interface = static_cast<int>(number_in(read_attribute(interface_dir + "/bInterfaceNumber"), 16));
    node.index = static_cast<int>(std::max(0L, number_in(read_attribute(node_dir + "/index"), 10)));
    found->second.nodes.push_back(std::move(node));
  }
  std::vector<UsbDeviceEntry> out;
  // Iterating the map in reverse gives the entries in descending sysfs path order.
  for (auto it = by_path.rbegin(); it != by_path.rend(); ++it) out.push_back(std::move(it->second));
  return out;
}

}  // namespace dorvak::live::sysfs
