// A camera's video nodes, for the camera object's way to the extension unit
// while the kernel's video driver has the camera: found in sysfs from the
// camera's own USB device, queried with UVCIOC_CTRL_QUERY, and asked
// whether another program streams from them.  Read with plain
// open/read/readlink/opendir, nothing cached.
#ifndef DORVAK_VIDEO_NODE_H
#define DORVAK_VIDEO_NODE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace dorvak_layer {

// The identity of a USB device as sysfs tells it.
struct UsbIdentity {
  std::string path;  // "1-2", "3-1.4"
  int bus = 0, address = 0;
  uint16_t vid = 0, pid = 0;
};

// The video nodes ("/dev/video2") of the USB device `usb` (every field must
// match), metadata nodes left out, in the order of their numbers; none when
// the video driver is not bound to it.
std::vector<std::string> VideoNodesOf(const UsbIdentity& usb);

// One UVCIOC_CTRL_QUERY on an open node: GET_CUR when `get`, else SET_CUR,
// on extension unit `unit` with selector `cs`.  `length`, or -errno.
int NodeQuery(int fd, bool get, uint8_t unit, uint8_t cs, uint8_t* data, uint16_t length);

// Whether another file holds the buffers of `node` (a program streams from
// it): on a file of its own, VIDIOC_REQBUFS with count 0 answers EBUSY then.
bool NodeStreaming(const std::string& node);

}  // namespace dorvak_layer

#endif  // DORVAK_VIDEO_NODE_H
