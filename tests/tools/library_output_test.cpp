// LibraryOutput over the three libraries' handlers: the camera SDK's
// enumeration lines, a registration error and a blob reader error all land
// in one capture, in order, and nothing reaches file descriptors 1 and 2.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <vcam/vcam.h>

#include "DorvakCamera.h"
#include "depth_to_color.h"
#include "library_output.h"
#include "nerrit.h"
#include "quilm_log.h"

namespace {

TEST(LibraryOutput, TakesTheMessagesOfAllThreeLibraries) {
  vcam::Bus::get().reset();
  vcam::Bus::get().add_camera();
  vcam::Bus::get().add_camera();
  // One line per camera, in the order of libusb's list.
  std::string enumeration;
  for (const vcam::DeviceInfo& d : vcam::Bus::get().devices()) {
    char line[64];
    std::snprintf(line, sizeof line, "4e7a:91c3 (bus 1, device %d)\n", d.address);
    enumeration += line;
  }

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::string text = quilm_tools::CaptureLibraryOutput([] {
    EXPECT_EQ(DorvakCam_Init("4e7a91c3"), 1);
    DepthToColor engine;
    EXPECT_FALSE(engine.LoadParameters("/nonexistent/calibration.txt"));
    SW_QUILM record{};
    EXPECT_EQ(Nerrit().parse_bin_to_params("/nonexistent/calib.bin", &record), -1);
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(text, enumeration +
                      "Open file \"/nonexistent/calibration.txt\" failed: No such file or directory"
                      "error: /nonexistent/calib.bin open error!\n");

  // Given back: the SDK prints again.
  testing::internal::CaptureStdout();
  DorvakCamera_SetDevicesID(1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "devices_ID=1\n");
  DorvakCam_UnInit();
  vcam::Bus::get().reset();
}

// A program that routes the libraries' messages itself (a GStreamer
// application around the plugin, say) keeps its handlers across a capture:
// they were once cleared, and the messages went to the console after it.
TEST(LibraryOutput, GivesBackTheHandlersTheProgramHadSet) {
  struct Seen {
    std::string text;
  } quilm_seen, nerrit_seen;
  const auto append = [](int, const char* message, void* user) { static_cast<Seen*>(user)->text += message; };
  quilm_set_log_handler(append, &quilm_seen);
  nerrit_set_log_handler(append, &nerrit_seen);

  const std::string captured = quilm_tools::CaptureLibraryOutput([] {
    EXPECT_FALSE(DepthToColor().LoadParameters("/nonexistent/a.txt"));
  });
  EXPECT_NE(captured.find("/nonexistent/a.txt"), std::string::npos);
  EXPECT_EQ(quilm_seen.text, "");

  EXPECT_FALSE(DepthToColor().LoadParameters("/nonexistent/b.txt"));
  SW_QUILM record{};
  EXPECT_EQ(Nerrit().parse_bin_to_params("/nonexistent/b.bin", &record), -1);
  EXPECT_NE(quilm_seen.text.find("/nonexistent/b.txt"), std::string::npos);
  EXPECT_NE(nerrit_seen.text.find("/nonexistent/b.bin"), std::string::npos);

  quilm_set_log_handler(nullptr, nullptr);
  nerrit_set_log_handler(nullptr, nullptr);
}

}  // namespace
