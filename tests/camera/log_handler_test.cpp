// The SDK's message handler: with one set, every console line of the SDK
// and its layer reaches it with the stream it would have gone to, and
// nothing reaches file descriptors 1 and 2; clearing it restores printing.
#include "camera_fixture.h"

#include <ostream>
#include <string>
#include <vector>

namespace camtest {
namespace {

struct Line {
  int stream;
  std::string text;
  bool operator==(const Line& o) const { return stream == o.stream && text == o.text; }
  friend std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << l.stream << ": \"" << l.text << '"';
  }
};

struct Received {
  std::vector<Line> lines;
  static void take(int stream, const char* line, void* self) {
    static_cast<Received*>(self)->lines.push_back({stream, line});
  }
};

class LogHandlerTest : public CameraTest {
 protected:
  void TearDown() override {
    DorvakCam_SetLogHandler(nullptr, nullptr);
    CameraTest::TearDown();
  }

  // Runs fn with descriptors 1 and 2 captured; both must stay empty.
  template <class Fn>
  static void expectNothingPrinted(Fn fn) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }

  static std::string enumerationLine(int camera) {
    char line[64];
    snprintf(line, sizeof line, "4e7a:91c3 (bus 1, device %d)\n", bus().camera(camera).address());
    return line;
  }
};

TEST_F(LogHandlerTest, EveryLineOfTwoCamerasGoesToTheHandlerAndNoneToTheConsole) {
  vcam::CameraConfig cfg;
  cfg.rom_model = vcam::rom_model_index("ROMM20V1");  // parameter table at 0xC000, CRC record at 0xCF00
  addCameraWithFirmware(cfg);
  vcam::FirmwareSpec fw;
  fw.rom_model = cfg.rom_model;
  fw.chip_id = cfg.chip_id;
  addCameraWithFirmware(cfg, fw);
  std::vector<uint8_t> image = vcam::build_firmware(fw);

  Received got;
  DorvakCam_SetLogHandler(Received::take, &got);  // while the SDK is closed
  expectNothingPrinted([&] {
    ASSERT_EQ(DorvakCam_Init(kVidPid), 1);
    DorvakCamera_SetDevicesID(1);
    ChangeParamInfo none = {};
    EXPECT_EQ(DorvakCam_SetParamTableFormFWFile(image.data(), static_cast<long>(image.size()), &none, nullptr,
                                                nullptr, SFT_MXIC, nullptr),
              1);
    bus().fail_selector(1);
    BYTE value = 0;
    EXPECT_EQ(DorvakCam_AsicRegisterRead(0x1000, &value, 1), 0);
    bus().clear_faults();
  });
  const std::vector<Line> expected = {
      {1, enumerationLine(cameraAt(0))},  // in the order of libusb's list
      {1, enumerationLine(cameraAt(1))},
      {1, "devices_ID=1\n"},
      // Without a line end, as it is printed.
      {1, "dwParaTableStartAddr :c000, dwParaTableEndAddr : cf00, dwCRCStartAddr: cf00"},
      {2, "F0 error -1\n"},
  };
  EXPECT_EQ(got.lines, expected);
}

TEST_F(LogHandlerTest, ClearingTheHandlerPrintsAgain) {
  addCameraWithFirmware();
  addCameraWithFirmware();
  Received got;
  DorvakCam_SetLogHandler(Received::take, &got);
  expectNothingPrinted([] { ASSERT_EQ(DorvakCam_Init(kVidPid), 1); });
  EXPECT_EQ(got.lines.size(), 2u);

  DorvakCam_SetLogHandler(nullptr, &got);
  testing::internal::CaptureStdout();
  DorvakCamera_SetDevicesID(1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "devices_ID=1\n");
  EXPECT_EQ(got.lines.size(), 2u);
}

}  // namespace
}  // namespace camtest
