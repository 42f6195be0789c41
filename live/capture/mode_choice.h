// Which of a node's modes a stream runs in: the user's request, else the
// documented default (see StreamMode in capture.h).
#pragma once

#include "live/capture/capture.h"
#include "live/capture/v4l2_node.h"

#include <string>
#include <vector>

namespace dorvak::live {

struct ChosenMode {
  PixelFormat format = PixelFormat::z16;
  std::uint32_t fourcc = 0;
  int width = 0;
  int height = 0;
  int fps = 0;
};

// Throws LiveError naming `node` and what it offers when it has no mode of
// the request or no format of `stream` the live path takes.
ChosenMode choose_mode(const std::vector<v4l2::NodeMode>& offered, StreamKind stream, const StreamMode& request,
                       const std::string& node);

// "Z16 640x480 at 30/15 fps, YUYV 1280x720 at 10 fps"
std::string offered_text(const std::vector<v4l2::NodeMode>& offered);

}  // namespace dorvak::live
