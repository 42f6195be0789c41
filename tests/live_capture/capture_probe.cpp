// A plain program on the capture library, for the preload's test: lists
// the cameras' nodes, then streams N frames (argument) from the only
// camera and prints one line per frame.  Exit status 1 on a LiveError.
#include "live/capture/capture.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  using namespace dorvak::live;
  try {
    for (const CameraNodes& c : list_cameras()) {
      std::printf("camera %s at %s\n", c.serial.c_str(), c.usb_path.c_str());
      for (const NodeInfo& n : c.nodes)
        std::printf("  %s %s %zu modes\n", n.device.c_str(),
                    n.role == NodeInfo::Role::depth   ? "depth"
                    : n.role == NodeInfo::Role::color ? "colour"
                    : n.role == NodeInfo::Role::metadata ? "metadata"
                                                         : "other",
                    n.modes.size());
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 0;
    if (count == 0) return 0;
    const auto source = open_camera_streams(CameraRequest{});
    for (int i = 0; i < count; ++i) {
      const auto f = source->next(std::chrono::milliseconds(2000));
      if (!f) {
        std::printf("no frame\n");
        return 1;
      }
      std::printf("%s %u %s\n", f->stream == StreamKind::depth ? "depth" : "colour", f->sequence,
                  f->time_source == TimeSource::camera_clock ? "camera" : "host");
    }
  } catch (const LiveError& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
  return 0;
}
