// A camera's video nodes: sysfs lookup, extension-unit queries, streaming test.
#include "video_node.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <filesystem>

namespace dorvak_layer {
namespace {

constexpr char kVideoClass[] = "/sys/class/video4linux";

// A small attribute file without its line end; "" when it cannot be read.
std::string attribute(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[256];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// -1 unless the whole text is a number in `base`.
long numberIn(const std::string& text, int base) {
  if (text.empty()) return -1;
  char* end = nullptr;
  const long v = strtol(text.c_str(), &end, base);
  return end != nullptr && *end == '\0' ? v : -1;
}

// `link` read in directory `dir`, "." and ".." resolved by text.
std::string joined(const std::string& dir, const std::string& link) {
  // Lexically, as the kernel's links are written: nothing on the disk is
  // asked, and ".." of the root stays at the root.
  std::string out = (std::filesystem::path("/") / dir / link).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Where `path` leads when it is a symbolic link; "" otherwise.
std::string followed(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  const size_t slash = path.rfind('/');
  return joined(path.substr(0, slash), std::string(buf, static_cast<size_t>(n)));
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string baseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// "videoN" names of the class directory, by their numbers.
std::vector<std::string> videoNames() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(kVideoClass);
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind("video", 0) == 0 && numberIn(name.substr(5), 10) >= 0) names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return numberIn(a.substr(5), 10) < numberIn(b.substr(5), 10);
  });
  return names;
}

bool isDevice(const std::string& dir, const UsbIdentity& usb) {
  return baseOf(dir) == usb.path && numberIn(attribute(dir + "/busnum"), 10) == usb.bus &&
         numberIn(attribute(dir + "/devnum"), 10) == usb.address &&
         numberIn(attribute(dir + "/idVendor"), 16) == usb.vid &&
         numberIn(attribute(dir + "/idProduct"), 16) == usb.pid;
}

}  // namespace

std::vector<std::string> VideoNodesOf(const UsbIdentity& usb) {
  std::vector<std::string> nodes;
  if (usb.path.empty()) return nodes;
  for (const std::string& name : videoNames()) {
    const std::string nodeDir = followed(std::string(kVideoClass) + "/" + name);
    if (nodeDir.empty()) continue;
    const std::string interfaceDir = followed(nodeDir + "/device");  // "<usb path>:1.0"
    if (interfaceDir.empty() || !isDevice(parentOf(interfaceDir), usb)) continue;
    if (numberIn(attribute(nodeDir + "/index"), 10) > 0) continue;  // a metadata node
    nodes.push_back("/dev/" + name);
  }
  return nodes;
}

int NodeQuery(int fd, bool get, uint8_t unit, uint8_t cs, uint8_t* data, uint16_t length) {
  uvc_xu_control_query q = {};
  q.unit = unit;
  q.selector = cs;
  q.query = get ? UVC_GET_CUR : UVC_SET_CUR;
  q.size = length;
  q.data = data;
  int r;
  do r = ::ioctl(fd, UVCIOC_CTRL_QUERY, &q);
  while (r < 0 && errno == EINTR);
  return r < 0 ? -errno : length;
}

bool NodeStreaming(const std::string& node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  v4l2_requestbuffers req = {};
  req.count = 0;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  const bool busy = ::ioctl(fd, VIDIOC_REQBUFS, &req) < 0 && errno == EBUSY;
  ::close(fd);
  return busy;
}

}  // namespace dorvak_layer
