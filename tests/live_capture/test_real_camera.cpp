// On a machine with the camera attached: its nodes are found and a few
// frames of each stream arrive with their times.  Skips itself where no
// camera's video node exists (build machines, CI).
#include "live/capture/capture.h"

#include <gtest/gtest.h>

namespace dorvak::live {
namespace {

TEST(RealCamera, StreamsAFewFramesOfEach) {
  const std::vector<CameraNodes> cameras = list_cameras();
  if (cameras.empty()) GTEST_SKIP() << "no camera with video nodes attached";
  CameraRequest request;
  request.usb_path = cameras.front().usb_path;
  const auto source = open_camera_streams(request);
  int seen[2] = {0, 0};
  for (int i = 0; i < 200 && (seen[0] < 5 || seen[1] < 5); ++i) {
    const auto frame = source->next(std::chrono::milliseconds(2000));
    ASSERT_TRUE(frame) << "no frame within 2 s";
    EXPECT_GT(frame->size, 0u);
    EXPECT_NE(frame->time_ns, 0);
    ++seen[frame->stream == StreamKind::depth ? 0 : 1];
  }
  EXPECT_GE(seen[0], 5);
  EXPECT_GE(seen[1], 5);
}

}  // namespace
}  // namespace dorvak::live
