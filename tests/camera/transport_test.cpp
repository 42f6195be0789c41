// Device connection and extension-unit transport: identifier parsing,
// enumeration, claiming, the unit probe, selection, close, and the exact
// bytes of every request kind.
#include "camera_fixture.h"
#include "DorvakCamera.h"

#include <cstring>
#include <memory>
#include <utility>

namespace camtest {
namespace {

using vcam::CameraConfig;
using vcam::Transfer;

// ------------------------------------------------------------- parsing

// The SDK's public reading, for callers that check what a user typed:
// hexadecimal digits only, read as the layer reads them.
TEST(VidPidParsing, PublicReadingTakesDigitsOnly) {
  // One row per input: the text, the expected return, and the identifiers it should produce when
  // accepted.
  struct Case {
    const char* text;
    BOOL ok;
    unsigned short vid, pid;
  } cases[] = {
      {"4e7a91c3", 1, 0x4e7a, 0x91c3}, {"4E7A91C3", 1, 0x4e7a, 0x91c3}, {"ffffFFFF", 1, 0xffff, 0xffff},
      {"4g7a91cz", 0, 0, 0},           {"4e7a 1c3", 0, 0, 0},           {"4e7a91c", 0, 0, 0},
      {"4e7a91c3a", 0, 0, 0},          {"", 0, 0, 0},                   {"0x4e7a91", 0, 0, 0},
  };
  // Each call starts from sentinel outputs 0x1111 and 0x2222, so a rejected text must leave both
  // untouched, not zero them.
  for (const Case& c : cases) {
    unsigned short vid = 0x1111, pid = 0x2222;
    EXPECT_EQ(DorvakCam_ParseVidPid(c.text, &vid, &pid), c.ok) << c.text;
    EXPECT_EQ(vid, c.ok ? c.vid : 0x1111) << c.text;
    EXPECT_EQ(pid, c.ok ? c.pid : 0x2222) << c.text;
  }
  // Both a null text and a null output pointer make the public parser return 0 rather than
  // dereference.
  unsigned short vid = 0, pid = 0;
  EXPECT_EQ(DorvakCam_ParseVidPid(nullptr, &vid, &pid), 0);
  EXPECT_EQ(DorvakCam_ParseVidPid("4e7a91c3", nullptr, &pid), 0);
}

// The internal parser is more lenient than the public one: "4g7a91cz" is accepted, with 'g' and
// 'z' read as 0, giving 0x407a and 0x91c0. Only a length other than eight is rejected.
TEST(VidPidParsing, DigitsCaseLengthAndInvalidCharacters) {
  struct Case {
    const char* text;
    BOOL ok;
    USHORT vid, pid;
  } cases[] = {
      {"4e7a91c3", 1, 0x4e7a, 0x91c3},  {"4E7A91C3", 1, 0x4e7a, 0x91c3}, {"00000000", 1, 0, 0},
      {"ffffFFFF", 1, 0xffff, 0xffff},  {"4g7a91cz", 1, 0x407a, 0x91c0},  // invalid digits count as 0
      {"4e7a91c", 0, 0, 0},             {"4e7a91c3a", 0, 0, 0},           {"", 0, 0, 0},
  };
  // A rejected length leaves the output at its sentinel. Only vid is checked on that path.
  for (const Case& c : cases) {
    USHORT vid = 0x1111, pid = 0x2222;
    EXPECT_EQ(VidPidStringToInt(c.text, &vid, &pid), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(vid, c.vid) << c.text;
      EXPECT_EQ(pid, c.pid) << c.text;
    } else {
      EXPECT_EQ(vid, 0x1111) << c.text;
    }
  }
  USHORT vid = 7, pid = 9;
  EXPECT_EQ(VidPidStringToInt(nullptr, &vid, &pid), 1);  // null succeeds without output
  EXPECT_EQ(vid, 7);
  EXPECT_EQ(pid, 9);
}

// Helper rules: chr2hex maps any non-hex character to 0, and cal_pow returns 1 both for exponent 0
// and for a negative exponent.
TEST(VidPidParsing, DigitAndPowerHelpers) {
  EXPECT_EQ(chr2hex('0'), 0);
  EXPECT_EQ(chr2hex('9'), 9);
  EXPECT_EQ(chr2hex('a'), 10);
  EXPECT_EQ(chr2hex('F'), 15);
  EXPECT_EQ(chr2hex('G'), 0);
  EXPECT_EQ(chr2hex(' '), 0);
  EXPECT_EQ(cal_pow(16, 3), 4096);
  EXPECT_EQ(cal_pow(16, 0), 1);
  EXPECT_EQ(cal_pow(16, -2), 1);
}

// ------------------------------------------------------------- enumeration

class EnumerationTest : public CameraTest {};

// A non-camera device is skipped. Both cameras are printed in libusb's list order and both are
// opened, but only the first gets its kernel driver detached, its interface claimed and the unit
// probe. That probe leaves the unit ID at 0x0300 (unit 3 in the high byte).
TEST_F(EnumerationTest, TwoCamerasAreListedOpenedAndOnlyTheFirstIsClaimedAndProbed) {
  bus().add_device(0x1234, 0x5678);  // not a camera
  bus().add_camera();
  bus().add_camera();
  testing::internal::CaptureStdout();
  ASSERT_EQ(openLayer(), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  // cameraAt maps the SDK's numbering to the fixture's order of addition, because libusb's order
  // need not match the order the cameras were added.
  const int first = cameraAt(0), second = cameraAt(1);  // in the order of libusb's list
  char expected[128];
  snprintf(expected, sizeof expected, "4e7a:91c3 (bus 1, device %d)\n4e7a:91c3 (bus 1, device %d)\n",
           bus().camera(first).address(), bus().camera(second).address());
  EXPECT_EQ(out, expected);
  EXPECT_EQ(Get_Devices_num(), 2u);
  EXPECT_EQ(bus().open_handles(), 2);
  EXPECT_EQ(bus().claimed_interfaces(first), 1);
  EXPECT_EQ(bus().claimed_interfaces(second), 0);
  EXPECT_FALSE(bus().camera(first).kernel_driver_active());
  EXPECT_TRUE(bus().camera(second).kernel_driver_active());
  // Every transfer of the whole enumeration, probe included, goes to the first camera.
  for (const Transfer& t : bus().trace()) EXPECT_EQ(t.device, first);
  EXPECT_EQ(g_CurDspExtendUnitID, 0x0300);
}

// Only a device with other identifiers is present: openLayer returns 0 with no output on either
// stream, an empty table and no transfers.
TEST_F(EnumerationTest, NoMatchingCameraFailsQuietlyAndLeavesNothingOpen) {
  bus().add_device(0x1234, 0x5678);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(openLayer(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Get_Devices_num(), 0u);
  EXPECT_EQ(bus().transfer_count(), 0u);
}

// A seven-digit identifier and a null identifier both fail before any transfer is made.
TEST_F(EnumerationTest, BadIdentifierFails) {
  bus().add_camera();
  EXPECT_EQ(openLayer("4e7a91c"), 0);
  EXPECT_EQ(openLayer(nullptr), 0);
  EXPECT_EQ(bus().transfer_count(), 0u);
}

// Claiming is tried up to three times. Each BUSY failure (-6) writes one stderr line, and success
// on the third try still returns 1. Three failures print "usb claim interface failed", close every
// handle and release the libusb context.
TEST_F(EnumerationTest, ClaimIsRetriedWithItsMessages) {
  struct Case {
    int failures;
    BOOL result;
    int messages;
  } cases[] = {{0, 1, 0}, {2, 1, 2}, {3, 0, 3}};
  for (const Case& c : cases) {
    // The bus is reset on each iteration so every case starts from one fresh camera.
    bus().reset();
    CameraConfig cfg;
    cfg.claim_failures = c.failures;
    cfg.claim_error = LIBUSB_ERROR_BUSY;
    bus().add_camera(cfg);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(openLayer(), c.result) << c.failures;
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The message carries the negated code as errno text: strerror(6) for LIBUSB_ERROR_BUSY, which
    // is -6.
    std::string line = "usb_claim_interface error -6 ";
    line += strerror(6);
    line += "\n";
    std::string expected_err;
    for (int i = 0; i < c.messages; ++i) expected_err += line;
    EXPECT_EQ(err, expected_err) << c.failures;
    EXPECT_EQ(out.find("usb claim interface failed\n") != std::string::npos, c.result == 0) << out;
    if (c.result == 0) {
      EXPECT_EQ(bus().open_handles(), 0);
      EXPECT_FALSE(bus().context_alive());
    }
    // Closing after every case, including the failed one, keeps the next iteration's enumeration
    // independent.
    LibUsb_CloseDevice();
  }
}

// The probe tries unit 3 first. The stall there (LIBUSB_ERROR_PIPE, -9) is logged as "F0 error
// -9", and unit 4 then answers, so the unit ID becomes 0x0400.
TEST_F(EnumerationTest, CameraOnUnitFourIsFoundAfterOneFailedRead) {
  CameraConfig cfg;
  cfg.unit = 4;
  bus().add_camera(cfg);
  testing::internal::CaptureStderr();
  ASSERT_EQ(openLayer(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "F0 error -9\n");
  EXPECT_EQ(g_CurDspExtendUnitID, 0x0400);
  // After the probe, register, ROM and flash requests all address unit 4 in wIndex and all
  // succeed.
  const auto trace = traceOf([] {
    BYTE v = 0;
    BYTE rom[8];
    LibUsb_ReadFromASIC(0x1006, &v);
    LibUsb_WriteToASIC(0x1006, 0x01);
    LibUsb_ReadFromROM(0x9FF8, rom);
    LibUsb_ReadDataFormFlash(0, rom, 8);
  });
  ASSERT_FALSE(trace.empty());
  for (const Transfer& t : trace) {
    EXPECT_EQ(t.wIndex, 0x0400);
    EXPECT_GE(t.result, 0);
  }
}

// A camera that opens but does not answer as one when probed fails the
// enumeration; its entry tells why, with the first failed transfer's code
// (a time-out of the probe's first SET_CUR shows only there: the GET_CUR
// after it stalls).  Stalls are answers, not faults: an unknown chip meets
// them on the other unit.
TEST_F(EnumerationTest, CameraThatDoesNotAnswerTheProbeIsReportedWithTheReason) {
  // A chip ID the probe does not recognise fails on both units even though every transfer
  // succeeds. The other two cases fail only the first transfer of the enumeration.
  struct Case {
    const char* name;
    uint8_t chip_id;
    int first_transfer_error;  // 0: every transfer goes through
  } cases[] = {
      {"unknown chip on both units", 0x42, 0},
      {"time-out", 0xE1, LIBUSB_ERROR_TIMEOUT},
      {"unplugged", 0xE1, LIBUSB_ERROR_NO_DEVICE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bus().reset();
    CameraConfig cfg;
    cfg.chip_id = c.chip_id;
    bus().add_camera(cfg);
    if (c.first_transfer_error != 0) {
      // The flag is shared through shared_ptr so every copy of the predicate sees it.
      // std::exchange returns true once and then leaves false, so exactly one transfer fails.
      auto first = std::make_shared<bool>(true);
      bus().fail_if([first](const Transfer&) { return std::exchange(*first, false); }, c.first_transfer_error);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(openLayer(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Get uvc extend unit id fail\n"), std::string::npos);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bus().open_handles(), 0);
    // A camera rejected by the probe is released as completely as one that never opened: no
    // handle, no claimed interface, no context.
    EXPECT_EQ(bus().claimed_interfaces(0), 0);
    EXPECT_FALSE(bus().context_alive());
    // The status table outlives the failed enumeration. Its single entry has no SDK index (-1) and
    // keeps the first transfer's code, or 0 when nothing failed.
    DorvakCam_DeviceStatus found = {};
    ASSERT_EQ(DorvakCam_GetDeviceStatus(&found, 1), 1u);
    EXPECT_EQ(found.state, DCS_NoAnswer);
    EXPECT_EQ(found.index, -1);
    EXPECT_EQ(found.usbError, c.first_transfer_error);
  }
}

// A camera that cannot be opened or claimed is skipped and its reason kept;
// the others are numbered without it.  With none left the enumeration fails
// and the reasons stay readable.
TEST_F(EnumerationTest, CamerasThatCannotBeOpenedOrClaimedAreSkippedWithTheirReason) {
  // Each case breaks one of three cameras in a different way. The busy case uses 1000 claim
  // failures so that every retry fails.
  struct Case {
    const char* name;
    int open_error, claim_failures, claim_error;
    int state;
  } cases[] = {
      {"access denied", LIBUSB_ERROR_ACCESS, 0, 0, DCS_AccessDenied},
      {"I/O error", LIBUSB_ERROR_IO, 0, 0, DCS_IoError},
      {"busy", 0, 1000, LIBUSB_ERROR_BUSY, DCS_Busy},
  };
  for (const Case& c : cases) {
    // The broken camera is placed first and then second in the SDK's order, to check that the
    // cameras after it are still numbered from 0 without a gap.
    for (int broken_at : {0, 1}) {  // place in the SDK's (libusb's) order
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(broken_at));
      bus().reset();
      for (int i = 0; i < 3; ++i) bus().add_camera();
      // A first pass with three healthy cameras finds the SDK order. The bus is then rebuilt with
      // the same additions, and the broken configuration is put on the camera that comes at
      // position broken_at.
      const std::vector<int> order = camerasInSdkOrder();  // the same for the same additions
      bus().reset();
      CameraConfig broken;
      broken.open_error = c.open_error;
      broken.claim_failures = c.claim_failures;
      broken.claim_error = c.claim_error;
      for (int i = 0; i < 3; ++i) {
        if (i == order[static_cast<size_t>(broken_at)]) bus().add_camera(broken);
        else bus().add_camera();
      }
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      ASSERT_EQ(openLayer(), 1);
      testing::internal::GetCapturedStdout();
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(Get_Devices_num(), 2u);
      DorvakCam_DeviceStatus found[4] = {};
      // The status table lists all three cameras in SDK order, the broken one included. A capacity
      // of 4 shows the returned count is the number of entries, not the capacity.
      ASSERT_EQ(DorvakCam_GetDeviceStatus(found, 4), 3u);
      std::vector<int> opened;  // cameras (order of addition) in the SDK's numbering
      for (int j = 0; j < 3; ++j) {
        const int cam = order[static_cast<size_t>(j)];
        EXPECT_EQ(found[j].address, bus().camera(cam).address());
        EXPECT_EQ(found[j].state, j == broken_at ? c.state : DCS_Opened);
        // Opened cameras get consecutive indices in the order they are met, so with broken_at 0
        // the entries read -1, 0, 1.
        EXPECT_EQ(found[j].index, j == broken_at ? -1 : static_cast<int>(opened.size()));
        if (j != broken_at) opened.push_back(cam);
      }
      // Two handles stay open, one for each working camera. Only opened[0] is claimed and talked
      // to.
      EXPECT_EQ(bus().open_handles(), 2);
      // The selected camera is the first one that opened; the other was
      // only probed.
      for (const Transfer& t : bus().trace()) EXPECT_EQ(t.device, opened[0]);
      EXPECT_EQ(bus().claimed_interfaces(opened[1]), 0);
      LibUsb_CloseDevice();
    }
  }

  // With the only camera refused access, the enumeration returns 0 and frees everything, yet its
  // reason and libusb code can still be read.
  bus().reset();
  CameraConfig denied;
  denied.open_error = LIBUSB_ERROR_ACCESS;
  bus().add_camera(denied);
  testing::internal::CaptureStdout();
  EXPECT_EQ(openLayer(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(bus().open_handles(), 0);
  EXPECT_FALSE(bus().context_alive());
  DorvakCam_DeviceStatus found = {};
  ASSERT_EQ(DorvakCam_GetDeviceStatus(&found, 1), 1u);
  EXPECT_EQ(found.state, DCS_AccessDenied);
  EXPECT_EQ(found.usbError, LIBUSB_ERROR_ACCESS);
}

// The camera whose descriptor cannot be read is reported on stderr and left out of the table, so
// the camera added second becomes entry 0 and is the one claimed.
TEST_F(EnumerationTest, UnreadableDescriptorIsReportedAndSkipped) {
  CameraConfig broken;
  broken.descriptor_unreadable = true;
  bus().add_camera(broken);
  bus().add_camera();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(openLayer(), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to get device descriptor\n");
  EXPECT_EQ(Get_Devices_num(), 1u);
  EXPECT_EQ(bus().claimed_interfaces(1), 1);
}

// Of twelve cameras only ten are opened and printed, one line each.
TEST_F(EnumerationTest, MoreThanTenCamerasOpenOnlyTheFirstTen) {
  for (int i = 0; i < 12; ++i) bus().add_camera();
  testing::internal::CaptureStdout();
  ASSERT_EQ(openLayer(), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Get_Devices_num(), 10u);
  EXPECT_EQ(bus().open_handles(), 10);
  size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  EXPECT_EQ(lines, 10u);
}

// Closing releases handles, device lists, device references and the context. It reattaches kernel
// drivers and empties the table, and it returns 1 even when nothing is open or it is called twice.
TEST_F(EnumerationTest, CloseGivesEverythingBackAndAllowsANewEnumeration) {
  EXPECT_EQ(LibUsb_CloseDevice(), 1);  // before any enumeration: harmless
  bus().add_camera();
  bus().add_camera();
  testing::internal::CaptureStdout();
  ASSERT_EQ(openLayer(), 1);
  SET_DevicesID(1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(LibUsb_CloseDevice(), 1);
  EXPECT_EQ(bus().open_handles(), 0);
  EXPECT_EQ(bus().live_device_lists(), 0);
  EXPECT_EQ(bus().referenced_devices(), 0);
  EXPECT_FALSE(bus().context_alive());
  EXPECT_EQ(bus().claimed_interfaces(0), 0);
  EXPECT_EQ(bus().claimed_interfaces(1), 0);
  EXPECT_TRUE(bus().camera(0).kernel_driver_active());
  EXPECT_TRUE(bus().camera(1).kernel_driver_active());
  EXPECT_EQ(Get_Devices_num(), 0u);
  BYTE v = 0;
  // With no handle left, a register read fails without a transfer.
  EXPECT_EQ(LibUsb_ReadFromASIC(0x101F, &v), 0);  // no handle left
  EXPECT_EQ(LibUsb_CloseDevice(), 1);

  testing::internal::CaptureStdout();
  // A new enumeration after close works, and the selection made with SET_DevicesID(1) is reset to
  // 0.
  ASSERT_EQ(openLayer(), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Get_Devices_num(), 2u);
  EXPECT_EQ(devices_ID, 0);
}

// ------------------------------------------------------------- selection

class SelectionTest : public CameraTest {
 protected:
  // Two cameras that differ in unit (3 and 4), chip ID and register architecture, so a selection
  // switch shows up in the unit ID and in sfRdyAddr.
  void SetUp() override {
    CameraTest::SetUp();
    bus().add_camera();
    CameraConfig second;
    second.unit = 4;
    second.chip_id = 0xF5;
    second.arch = vcam::Arch::Second;
    bus().add_camera(second);
    testing::internal::CaptureStdout();
    ASSERT_EQ(openLayer(), 1);
    testing::internal::GetCapturedStdout();
  }
};

// Selecting a camera prints "devices_ID=n", claims its interface, probes its unit and switches the
// register map. Every later transfer then goes to it.
TEST_F(SelectionTest, SelectedCameraReceivesEveryTransferOnItsOwnUnitAndMap) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // sdkIndexOf maps an order of addition to the SDK index, the reverse of cameraAt.
  const unsigned second = sdkIndexOf(1);  // the unit-4 camera
  SET_DevicesID(static_cast<BYTE>(second));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "devices_ID=" + std::to_string(second) + "\n");
  testing::internal::GetCapturedStderr();  // the unit probe's failed read on unit 3
  EXPECT_EQ(bus().claimed_interfaces(1), 1);
  EXPECT_EQ(g_CurDspExtendUnitID, 0x0400);
  EXPECT_EQ(sfRdyAddr, 0x8E04);  // second register map
  const auto trace = traceOf([] {
    BYTE v = 0;
    BYTE data[8];
    LibUsb_ReadFromASIC(0x8200, &v);
    LibUsb_WriteToASIC(0x8201, 0x01);
    LibUsb_ReadFromROM(0x9FF8, data);
    LibUsb_ReadDataFormFlash(0, data, 8);
    LibUsb_WriteDataToFlash(0, data, 8);
  });
  // Reads send a SET then a GET, writes a single SET. Register read 2, register write 1, ROM read
  // 2, flash read 2 and flash write 1 make 8.
  ASSERT_EQ(trace.size(), 8u);
  for (const Transfer& t : trace) EXPECT_EQ(t.device, 1);

  testing::internal::CaptureStdout();
  const unsigned first = sdkIndexOf(0);
  SET_DevicesID(static_cast<BYTE>(first));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "devices_ID=" + std::to_string(first) + "\n");
  EXPECT_EQ(g_CurDspExtendUnitID, 0x0300);
  // Selecting the first camera again restores unit 3 and the first register map.
  EXPECT_EQ(sfRdyAddr, 0x1084);
}

// With two cameras the table has entries 0 and 1. Index 2 and index 255 are dropped silently, and
// camera 0 stays selected.
TEST_F(SelectionTest, IndexOutsideTheTableIsIgnored) {
  testing::internal::CaptureStdout();
  SET_DevicesID(2);
  SET_DevicesID(255);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(devices_ID, 0);
  BYTE v = 0;
  const auto trace = traceOf([&] { LibUsb_ReadFromASIC(0x101F, &v); });
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front().device, cameraAt(0));
}

// ------------------------------------------------------------- request bytes

class RequestBytesTest : public CameraTest {
 protected:
  void SetUp() override {
    CameraTest::SetUp();
    bus().add_camera();
    testing::internal::CaptureStdout();
    ASSERT_EQ(openLayer(), 1);
    testing::internal::GetCapturedStdout();
  }
};

// A register read is a SET of four bytes (address low, address high, 0x00, 0xFF) on selector 1
// (wValue 0x0100) and unit 3, followed by a four-byte GET.
TEST_F(RequestBytesTest, RegisterReadAndWrite) {
  bus().camera(0).set_reg(0x1010, 0xA5);
  BYTE v = 0;
  auto trace = traceOf([&] { EXPECT_EQ(LibUsb_ReadFromASIC(0x1010, &v), 1); });
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_TRUE(trace[0].is_set());
  EXPECT_EQ(trace[0].wValue, 0x0100);
  EXPECT_EQ(trace[0].wIndex, 0x0300);
  EXPECT_EQ(trace[0].out, (std::vector<uint8_t>{0x10, 0x10, 0x00, 0xFF}));
  EXPECT_TRUE(trace[1].is_get());
  EXPECT_EQ(trace[1].wLength, 4);
  EXPECT_EQ(v, 0xA5);

  trace = traceOf([&] { LibUsb_ReadFromASIC(0x101F, &v); });
  EXPECT_EQ(trace[0].out, (std::vector<uint8_t>{0x1F, 0x10, 0x00, 0xFF}));
  // 0xE1 is what the fixture camera's register 0x101F holds by default, as set_reg is not called
  // for it.
  EXPECT_EQ(v, 0xE1);

  // A write is one SET of address low, address high, value, 0x00, with no GET after it.
  trace = traceOf([] { EXPECT_EQ(LibUsb_WriteToASIC(0x1006, 0x5A), 1); });
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].out, (std::vector<uint8_t>{0x06, 0x10, 0x5A, 0x00}));
}

// Byte 2 of a flash request packs the bank (address >> 16) into bits 4-5 and the byte count into
// the low nibble, and sets 0x80 for reads. For example, a read of 1 byte at 0x2FFF0 gives 0x80 |
// 2<<4 | 1 = 0xA1.
TEST_F(RequestBytesTest, FlashDataControlByteCarriesBankAndCount) {
  struct Case {
    bool read;
    int64_t addr;
    BYTE len;
    uint8_t control;
    size_t moved;
  } cases[] = {
      {true, 0x0000, 8, 0x88, 8},   {true, 0x1FFF8, 8, 0x98, 8}, {true, 0x2FFF0, 1, 0xA1, 1},
      {true, 0x3FFF8, 8, 0xB8, 8},  {true, 0x100, 12, 0x88, 8},  // cut to 8
      {false, 0x30000, 3, 0x33, 3}, {false, 0x10000, 8, 0x18, 8}, {false, 0x0004, 2, 0x02, 2},
  };
  for (const Case& c : cases) {
    BYTE data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto trace = traceOf([&] {
      if (c.read)
        LibUsb_ReadDataFormFlash(c.addr, data, c.len);
      else
        LibUsb_WriteDataToFlash(c.addr, data, c.len);
    });
    // Flash requests use selector 3 (wValue 0x0300) and always carry 11 bytes. A read adds a GET.
    ASSERT_EQ(trace.size(), c.read ? 2u : 1u);
    const Transfer& req = trace[0];
    EXPECT_TRUE(req.is_set());
    EXPECT_EQ(req.wValue, 0x0300);
    EXPECT_EQ(req.wLength, 11);
    ASSERT_EQ(req.out.size(), 11u);
    // Bytes 0 and 1 carry only the low 16 bits of the address. The bank travels in the control
    // byte.
    EXPECT_EQ(req.out[0], c.addr & 0xFF) << std::hex << c.addr;
    EXPECT_EQ(req.out[1], (c.addr >> 8) & 0xFF) << std::hex << c.addr;
    EXPECT_EQ(req.out[2], c.control) << std::hex << c.addr;
    if (!c.read) {
      EXPECT_EQ(std::vector<uint8_t>(req.out.begin() + 3, req.out.begin() + 3 + c.moved),
                std::vector<uint8_t>(data, data + c.moved));
    } else {
      const auto& flash = bus().camera(0).flash();
      EXPECT_EQ(std::vector<uint8_t>(data, data + c.moved),
                std::vector<uint8_t>(flash.begin() + c.addr, flash.begin() + c.addr + c.moved));
      // A 12-byte request is cut to 8, so data[8] keeps its initial value 9.
      EXPECT_EQ(data[8], 9) << "nothing stored past the count";
    }
  }
}

// Addresses past the fourth bank, writes that would cross 0x3FFFF, and negative addresses are
// refused with LIBUSB_ERROR_INVALID_PARAM (-2) before any transfer is sent.
TEST_F(RequestBytesTest, FlashDataPastTheLastBankIsRefused) {
  BYTE data[8] = {};
  testing::internal::CaptureStderr();
  const auto trace = traceOf([&] {
    EXPECT_EQ(LibUsb_ReadDataFormFlash(0x40000, data, 8), 0);
    EXPECT_EQ(LibUsb_WriteDataToFlash(0x3FFFC, data, 8), 0);  // would run past 0x3FFFF
    EXPECT_EQ(LibUsb_WriteDataToFlash(-8, data, 8), 0);
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "F3 error -2\nF4 error -2\nF4 error -2\n");
  EXPECT_TRUE(trace.empty());
}

// A ROM read is selector 4 (wValue 0x0400), with address low, address high and a count of 8. Of
// the nine bytes stored, only eight come back.
TEST_F(RequestBytesTest, RomReadMemoryTypeAndRawTransfers) {
  bus().camera(0).set_rom(0x1230, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  BYTE rom[8] = {};
  auto trace = traceOf([&] { EXPECT_EQ(LibUsb_ReadFromROM(0x1230, rom), 1); });
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].wValue, 0x0400);
  EXPECT_EQ(std::vector<uint8_t>(trace[0].out.begin(), trace[0].out.begin() + 3),
            (std::vector<uint8_t>{0x30, 0x12, 0x08}));
  EXPECT_EQ(std::vector<uint8_t>(rom, rom + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  BYTE mem = 0xEE;
  // The memory type is a single 11-byte GET on selector 5.
  trace = traceOf([&] { EXPECT_EQ(LibUsb_GetMemType(&mem), 1); });
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_TRUE(trace[0].is_get());
  EXPECT_EQ(trace[0].wValue, 0x0500);
  EXPECT_EQ(trace[0].wLength, 11);
  EXPECT_EQ(mem, bus().camera(0).config().memory_type);

  BYTE req[4] = {0x1F, 0x10, 0x00, 0xFF};
  BYTE reply[4] = {};
  trace = traceOf([&] {
    // Raw transfers take the unit and selector as arguments: unit 3 with selector 1 goes out as
    // wIndex 0x0300 and wValue 0x0100.
    EXPECT_EQ(XU_Write(req, 4, 3, 1), 1);
    EXPECT_EQ(XU_Read(reply, 4, 3, 1), 1);
    // The unit-4 read stalls and returns 0. The 0x10000-byte read is refused without a transfer,
    // so the trace holds only three entries.
    EXPECT_EQ(LibUsb_Read(reply, 4, 4, 1), 0);  // wrong unit stalls
    EXPECT_EQ(LibUsb_Read(reply, 0x10000, 3, 1), 0);  // longer than a control transfer: refused
  });
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].wIndex, 0x0300);
  EXPECT_EQ(trace[0].wValue, 0x0100);
  EXPECT_EQ(trace[2].wIndex, 0x0400);
  EXPECT_EQ(reply[2], 0xE1);
}

// Each case fails one selector with LIBUSB_ERROR_IO. The F0-F4 operations log their tag with -1,
// while the memory-type and raw reads log nothing. Every one returns 0.
TEST_F(RequestBytesTest, FailedTransfersReportTheirStatusAndKeepTheOutput) {
  struct Case {
    uint8_t selector;
    const char* message;
    bool reads;
    BOOL (*op)(BYTE*);
  } cases[] = {
      {1, "F0 error -1\n", true, [](BYTE* b) { return LibUsb_ReadFromASIC(0x1006, b); }},
      {1, "F1 error -1\n", false, [](BYTE*) { return LibUsb_WriteToASIC(0x1006, 1); }},
      {4, "F2 error -1\n", true, [](BYTE* b) { return LibUsb_ReadFromROM(0x9FF8, b); }},
      {3, "F3 error -1\n", true, [](BYTE* b) { return LibUsb_ReadDataFormFlash(0, b, 8); }},
      {3, "F4 error -1\n", false, [](BYTE* b) { return LibUsb_WriteDataToFlash(0, b, 8); }},
      {5, "", true, [](BYTE* b) { return LibUsb_GetMemType(b); }},
      {1, "", true, [](BYTE* b) { return XU_Read(b, 4, 3, 1); }},
  };
  for (const Case& c : cases) {
    // Faults from the previous case are cleared so that only this case's selector fails.
    bus().clear_faults();
    bus().fail_selector(c.selector, LIBUSB_ERROR_IO);
    BYTE out[8] = {0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77};
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.op(out), 0) << c.message;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    // A failed read leaves the caller's buffer at its 0x77 filler instead of writing partial data.
    if (c.reads) {
      EXPECT_EQ(out[0], 0x77) << c.message;
    }
  }
  // Faults are cleared at the end so they do not carry over into later tests.
  bus().clear_faults();
}

}  // namespace
}  // namespace camtest
