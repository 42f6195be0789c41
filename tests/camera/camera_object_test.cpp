// Cameras as objects: the listing of every attached camera, opening one by
// index, serial number or USB path, several open at once (from several
// threads), each with its own error; and the flat selection, which must not
// leave one camera's unit or register map in force on another.
#include "camera_fixture.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace camtest {
namespace {

using vcam::CameraConfig;
using vcam::FirmwareSpec;
using vcam::Transfer;

struct Closer {
  void operator()(DorvakCam_Camera* camera) const { DorvakCam_Close(camera); }
};
using Camera = std::unique_ptr<DorvakCam_Camera, Closer>;

DorvakCam_Match byIndex(unsigned index) { return {kVidPid, DCM_Index, index, nullptr, nullptr}; }
DorvakCam_Match bySerial(const char* serial) { return {kVidPid, DCM_Serial, 0, serial, nullptr}; }
DorvakCam_Match byPath(const char* path) { return {kVidPid, DCM_Path, 0, nullptr, path}; }

std::string serialOf(DorvakCam_Camera* camera) {
  unsigned char text[64] = {};
  if (!DorvakCam_CamGetSerialNumber(camera, text, sizeof text - 1)) return "<unreadable>";
  return reinterpret_cast<const char*>(text);
}

// USB path of the camera added as `camera`: every virtual device hangs on a
// root-hub port.
std::string pathOf(int camera) {
  for (const vcam::DeviceInfo& d : vcam::Bus::get().devices())
    if (d.camera == camera) return std::to_string(d.bus) + "-" + std::to_string(d.port);
  return "";
}

bool sameError(const DorvakCam_Error& a, const DorvakCam_Error& b) {
  return a.code == b.code && a.failure == b.failure && a.usbError == b.usbError;
}
std::string describe(const DorvakCam_Error& e) {
  return "{code " + std::to_string(e.code) + ", failure " + std::to_string(e.failure) + ", usbError " +
         std::to_string(e.usbError) + "}";
}
const DorvakCam_Error kNoError = {EC_UnKnow, DCF_None, 0};

class CameraObjectTest : public CameraTest {
 protected:
  void SetUp() override {
    CameraTest::SetUp();
    // The lines of probes and failed transfers are not what these tests
    // look at; they may come from several threads.
    DorvakCam_SetLogHandler(&CameraObjectTest::keep, this);
  }
  void TearDown() override {
    DorvakCam_SetLogHandler(nullptr, nullptr);
    DorvakCam_UnInit();
    EXPECT_EQ(bus().live_contexts(), 0) << "a libusb context was left";
    CameraTest::TearDown();
  }

  vcam::Camera& cameraWithSerial(const std::string& serial, CameraConfig cfg = {}) {
    FirmwareSpec fw;
    fw.serial = serial;
    return addCameraWithFirmware(cfg, fw);
  }

  Camera open(const DorvakCam_Match& match) {
    DorvakCam_Camera* camera = nullptr;
    DorvakCam_Error why = {};
    EXPECT_EQ(DorvakCam_Open(&match, &camera, &why), 1) << describe(why);
    return Camera(camera);
  }

  // Nothing of a camera is held: no handle, claim or context, and every
  // kernel driver bound again.
  void expectAllGivenBack() {
    EXPECT_EQ(bus().open_handles(), 0);
    EXPECT_EQ(bus().live_contexts(), 0);
    for (int i = 0; i < bus().camera_count(); ++i) {
      EXPECT_EQ(bus().claimed_interfaces(i), 0) << "camera " << i;
      EXPECT_TRUE(bus().camera(i).kernel_driver_active()) << "camera " << i;
    }
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(linesMutex_);
    return lines_;
  }

 private:
  static void keep(int, const char* line, void* self) {
    auto* test = static_cast<CameraObjectTest*>(self);
    std::lock_guard<std::mutex> lock(test->linesMutex_);
    test->lines_.push_back(line);
  }
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

// ------------------------------------------------------------- listing

TEST_F(CameraObjectTest, ListingTellsEveryAttachedCameraInTheFlatOrder) {
  struct Case {
    const char* serial;
    int open_error, claim_failures;
    uint8_t chip_id, unit;
    int state, usbError;
    bool hasSerial;
  } cases[] = {
      {"LIST-A", 0, 0, 0xE1, 3, DCS_Opened, 0, true},
      {"LIST-B", LIBUSB_ERROR_ACCESS, 0, 0xE1, 3, DCS_AccessDenied, LIBUSB_ERROR_ACCESS, false},
      {"LIST-C", 0, 1000, 0xE1, 3, DCS_Busy, LIBUSB_ERROR_BUSY, false},
      {"LIST-D", 0, 0, 0xE1, 4, DCS_Opened, 0, true},
      {"LIST-E", 0, 0, 0x42, 3, DCS_NoAnswer, 0, false},  // answers, but with no known chip
  };
  for (const Case& c : cases) {
    CameraConfig cfg;
    cfg.open_error = c.open_error;
    cfg.claim_failures = c.claim_failures;
    cfg.chip_id = c.chip_id;
    cfg.unit = c.unit;
    cameraWithSerial(c.serial, cfg);
    if (&c == &cases[1]) bus().add_device(0x1234, 0x5678);  // not a camera
  }

  DorvakCam_CameraInfo listed[8] = {};
  unsigned count = 0;
  ASSERT_EQ(DorvakCam_ListCameras(kVidPid, listed, 8, &count), 1);
  ASSERT_EQ(count, 5u);
  expectAllGivenBack();
  for (unsigned i = 0; i < count; ++i) {
    const int added = cameraAt(i);
    const Case& c = cases[added];
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(listed[i].at.bus, bus().camera(added).bus_number());
    EXPECT_EQ(listed[i].at.address, bus().camera(added).address());
    EXPECT_EQ(listed[i].at.path, pathOf(added));
    EXPECT_EQ(listed[i].state, c.state);
    EXPECT_EQ(listed[i].usbError, c.usbError);
    EXPECT_EQ(listed[i].hasSerial, c.hasSerial ? 1 : 0);
    EXPECT_STREQ(listed[i].serial, c.hasSerial ? c.serial : "");
  }

  // The flat enumeration sees the same cameras in the same order (its
  // first camera here is one it cannot use, so it fails, and says why).
  testing::internal::CaptureStdout();
  DorvakCam_Init(kVidPid);
  testing::internal::GetCapturedStdout();
  DorvakCam_DeviceStatus flat[8] = {};
  ASSERT_EQ(DorvakCam_GetDeviceStatus(flat, 8), count);
  for (unsigned i = 0; i < count; ++i) {
    EXPECT_EQ(flat[i].bus, listed[i].at.bus);
    EXPECT_EQ(flat[i].address, listed[i].at.address);
  }

  // A short array gets the first entries and the whole count.
  DorvakCam_CameraInfo first = {};
  unsigned again = 0;
  ASSERT_EQ(DorvakCam_ListCameras(kVidPid, &first, 1, &again), 1);
  EXPECT_EQ(again, count);
  EXPECT_EQ(first.at.address, listed[0].at.address);
  EXPECT_EQ(DorvakCam_ListCameras(kVidPid, nullptr, 0, &again), 1);
  EXPECT_EQ(again, count);
}

TEST_F(CameraObjectTest, ListingRefusesBadArgumentsAndShowsCamerasThisProcessHoldsAsBusy) {
  cameraWithSerial("HELD");
  cameraWithSerial("FREE");
  unsigned count = 0;
  DorvakCam_CameraInfo listed[2] = {};
  EXPECT_EQ(DorvakCam_ListCameras("4e7a91c", listed, 2, &count), 0);
  EXPECT_EQ(DorvakCam_ListCameras("4e7a91cz", listed, 2, &count), 0);
  EXPECT_EQ(DorvakCam_ListCameras(kVidPid, listed, 2, nullptr), 0);
  EXPECT_EQ(DorvakCam_ListCameras(kVidPid, nullptr, 2, &count), 0);
  EXPECT_EQ(bus().transfer_count(), 0u);

  Camera held = open(bySerial("HELD"));
  ASSERT_TRUE(held);
  ASSERT_EQ(DorvakCam_ListCameras(kVidPid, listed, 2, &count), 1);
  ASSERT_EQ(count, 2u);
  for (const DorvakCam_CameraInfo& info : listed) {
    if (info.state == DCS_Busy) {
      DorvakCam_UsbLocation at = {};
      ASSERT_EQ(DorvakCam_CamGetLocation(held.get(), &at), 1);
      EXPECT_STREQ(info.at.path, at.path);
    } else {
      EXPECT_STREQ(info.serial, "FREE");
    }
  }
  EXPECT_EQ(serialOf(held.get()), "HELD") << "the listing left the held camera alone";
}

// ------------------------------------------------------------- opening

TEST_F(CameraObjectTest, OpensTheCameraChosenByIndexSerialOrPath) {
  const char* const serials[] = {"OPEN-0", "OPEN-1", "OPEN-2"};
  for (const char* s : serials) cameraWithSerial(s);
  const std::string path1 = pathOf(1);
  struct Case {
    DorvakCam_Match match;
    std::string serial;
  } cases[] = {
      {byIndex(0), serials[cameraAt(0)]},
      {byIndex(2), serials[cameraAt(2)]},
      {bySerial("OPEN-1"), "OPEN-1"},
      {byPath(path1.c_str()), "OPEN-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    Camera camera = open(c.match);
    ASSERT_TRUE(camera);
    EXPECT_EQ(serialOf(camera.get()), c.serial);
    EXPECT_TRUE(sameError(DorvakCam_CamGetError(camera.get()), kNoError));
    DorvakCam_UsbLocation at = {};
    ASSERT_EQ(DorvakCam_CamGetLocation(camera.get(), &at), 1);
    const int added = static_cast<int>(std::find(std::begin(serials), std::end(serials), c.serial) - serials);
    EXPECT_EQ(at.address, bus().camera(added).address());
    EXPECT_EQ(at.path, pathOf(added));
    EXPECT_EQ(bus().claimed_interfaces(added), 1);
    EXPECT_FALSE(bus().camera(added).kernel_driver_active());
    EXPECT_EQ(bus().open_handles(), 1) << "the candidates that did not match were given back";
    camera.reset();
    expectAllGivenBack();
  }
}

// A string item is read with its length: a zero byte inside it does not
// cut it short, as the zero-terminated readers must.
TEST_F(CameraObjectTest, StringItemsAreReadWithTheirLength) {
  const std::string serial("AB\0CD", 5);
  cameraWithSerial(serial);
  Camera camera = open(byIndex(0));
  ASSERT_TRUE(camera);
  unsigned char text[64] = {};
  long length = -1;
  ASSERT_EQ(DorvakCam_CamGetString(camera.get(), DPS_SerialNumber, text, sizeof text, &length), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length)), serial);
  ASSERT_EQ(DorvakCam_CamGetString(camera.get(), DPS_Manufacturer, text, sizeof text, nullptr), 1);
  EXPECT_EQ(DorvakCam_CamGetString(camera.get(), 99, text, sizeof text, &length), 0);
  EXPECT_EQ(DorvakCam_CamGetError(camera.get()).failure, DCF_Refused);
}

TEST_F(CameraObjectTest, OpenFailsWithItsReasonAndLeavesNothingOpen) {
  cameraWithSerial("SAME");
  cameraWithSerial("SAME");
  CameraConfig denied;
  denied.open_error = LIBUSB_ERROR_ACCESS;
  cameraWithSerial("DENIED", denied);
  CameraConfig busy;
  busy.claim_failures = 1000;
  cameraWithSerial("BUSY", busy);
  CameraConfig unknown;
  unknown.chip_id = 0x42;
  cameraWithSerial("UNKNOWN", unknown);
  const std::string deniedPath = pathOf(2), busyPath = pathOf(3), unknownPath = pathOf(4);
  struct Case {
    const char* name;
    DorvakCam_Match match;
    DorvakCam_Error error;
  } cases[] = {
      {"identifier too short", {"4e7a91c", DCM_Index, 0, nullptr, nullptr}, {EC_UnKnow, DCF_Refused, 0}},
      {"no identifier", {nullptr, DCM_Index, 0, nullptr, nullptr}, {EC_UnKnow, DCF_Refused, 0}},
      {"serial missing", {kVidPid, DCM_Serial, 0, nullptr, nullptr}, {EC_UnKnow, DCF_Refused, 0}},
      {"unknown way to match", {kVidPid, 7, 0, nullptr, nullptr}, {EC_UnKnow, DCF_Refused, 0}},
      {"index past the last", byIndex(5), {EC_NoFindDevice, DCF_NotFound, 0}},
      {"no such path", byPath("9-9"), {EC_NoFindDevice, DCF_NotFound, 0}},
      // The busy and the denied camera could not be asked for theirs: the
      // first of them in libusb's order (the busy one, added later) says why.
      {"no such serial", bySerial("NONE"), {EC_NoFindDevice, DCF_NotFound, LIBUSB_ERROR_BUSY}},
      {"serial on two cameras", bySerial("SAME"), {EC_UnKnow, DCF_Ambiguous, 0}},
      {"access denied", byPath(deniedPath.c_str()), {EC_UnKnow, DCF_Usb, LIBUSB_ERROR_ACCESS}},
      {"busy", byPath(busyPath.c_str()), {EC_UnKnow, DCF_Usb, LIBUSB_ERROR_BUSY}},
      {"no known chip", byPath(unknownPath.c_str()), {EC_NoFindDevice, DCF_Camera, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DorvakCam_Camera* camera = reinterpret_cast<DorvakCam_Camera*>(&cases);
    DorvakCam_Error why = {};
    EXPECT_EQ(DorvakCam_Open(&c.match, &camera, &why), 0);
    EXPECT_EQ(camera, nullptr);
    EXPECT_TRUE(sameError(why, c.error)) << describe(why);
    expectAllGivenBack();
  }
  DorvakCam_Camera* camera = nullptr;
  EXPECT_EQ(DorvakCam_Open(nullptr, &camera, nullptr), 0);
  const DorvakCam_Match any = byIndex(0);
  EXPECT_EQ(DorvakCam_Open(&any, nullptr, nullptr), 0);
  EXPECT_TRUE(sameError(DorvakCam_CamGetError(nullptr), {EC_UnKnow, DCF_Refused, 0}));
  DorvakCam_Close(nullptr);
  expectAllGivenBack();
}

// An open that fails gives its code at once, and so does every repeated
// failure: nothing has to succeed first, and nothing is guessed from a
// code that did not change.
TEST_F(CameraObjectTest, EveryFailedOpenGivesItsCodeAtOnce) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    DorvakCam_Camera* camera = nullptr;
    DorvakCam_Error why = {};
    const DorvakCam_Match match = byIndex(0);
    EXPECT_EQ(DorvakCam_Open(&match, &camera, &why), 0);
    EXPECT_TRUE(sameError(why, {EC_NoFindDevice, DCF_NotFound, 0})) << "attempt " << attempt << ": " << describe(why);
  }
  cameraWithSerial("LATER");
  Camera camera = open(byIndex(0));
  ASSERT_TRUE(camera);
  EXPECT_TRUE(sameError(DorvakCam_CamGetError(camera.get()), kNoError)) << "an older failure does not show";
}

// ------------------------------------------------------------- errors

TEST_F(CameraObjectTest, EachCameraKeepsItsOwnErrorWhichEveryCallSets) {
  cameraWithSerial("ERR-A");
  cameraWithSerial("ERR-B");
  Camera a = open(bySerial("ERR-A"));
  Camera b = open(bySerial("ERR-B"));
  ASSERT_TRUE(a && b);
  BYTE image[0x200] = {};
  BYTE byte = 0;
  using Call = std::function<BOOL(DorvakCam_Camera*)>;
  const Call unknownFlash = [&](DorvakCam_Camera* c) {
    return DorvakCam_CamBurnerFW(c, image, sizeof image, nullptr, nullptr, SFT_UNKNOW, FALSE);
  };
  const Call registerRead = [&](DorvakCam_Camera* c) { return DorvakCam_CamAsicRegisterRead(c, 0x101F, &byte, 1); };
  const Call nullBuffer = [&](DorvakCam_Camera* c) { return DorvakCam_CamSerialFlashRead(c, 0, nullptr, 8); };
  const DorvakCam_Error unknownFlashError = {EC_UnKnowSerialFlashType, DCF_Refused, 0};
  const DorvakCam_Error refused = {EC_UnKnow, DCF_Refused, 0};
  struct Step {
    DorvakCam_Camera* on;
    const Call* call;
    BOOL result;
    DorvakCam_Error a, b;  // each camera's error after the step
  } steps[] = {
      {a.get(), &unknownFlash, 0, unknownFlashError, kNoError},
      {b.get(), &registerRead, 1, unknownFlashError, kNoError},     // never shows on the other camera
      {a.get(), &unknownFlash, 0, unknownFlashError, kNoError},     // a repeated failure is still there
      {a.get(), &registerRead, 1, kNoError, kNoError},              // success clears it
      {b.get(), &nullBuffer, 0, kNoError, refused},                 // a failure without a code is one
      {a.get(), &unknownFlash, 0, unknownFlashError, refused},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    EXPECT_EQ((*s.call)(s.on), s.result);
    EXPECT_TRUE(sameError(DorvakCam_CamGetError(a.get()), s.a)) << describe(DorvakCam_CamGetError(a.get()));
    EXPECT_TRUE(sameError(DorvakCam_CamGetError(b.get()), s.b)) << describe(DorvakCam_CamGetError(b.get()));
  }
  EXPECT_EQ(gEC, EC_UnKnow) << "the flat code never sees a camera object's";
}

TEST_F(CameraObjectTest, FailuresOfOneCameraLeaveTheOtherUntouched) {
  vcam::Camera& first = cameraWithSerial("KEEP");
  CameraConfig busy;
  busy.claim_failures = 1000;
  vcam::Camera& held = cameraWithSerial("HELD", busy);
  CameraConfig unknown;
  unknown.chip_id = 0x42;
  cameraWithSerial("UNKNOWN", unknown);
  vcam::Camera& leaving = cameraWithSerial("LEAVING");

  Camera keep = open(bySerial("KEEP"));
  Camera gone = open(bySerial("LEAVING"));
  ASSERT_TRUE(keep && gone);
  BYTE before = 0;
  ASSERT_EQ(DorvakCam_CamAsicRegisterRead(keep.get(), 0x1006, &before, 1), 1);

  // A claim and a probe that fail on two more cameras, and one camera
  // unplugged under its object.
  for (int camera : {1, 2}) {
    const std::string path = pathOf(camera);
    const DorvakCam_Match match = byPath(path.c_str());
    DorvakCam_Camera* none = nullptr;
    DorvakCam_Error why = {};
    EXPECT_EQ(DorvakCam_Open(&match, &none, &why), 0);
    EXPECT_EQ(why.failure, camera == 1 ? DCF_Usb : DCF_Camera);
  }
  EXPECT_EQ(held.kernel_driver_active(), true);
  leaving.unplug();
  BYTE value = 0;
  EXPECT_EQ(DorvakCam_CamAsicRegisterRead(gone.get(), 0x1006, &value, 1), 0);
  EXPECT_TRUE(sameError(DorvakCam_CamGetError(gone.get()), {EC_UnKnow, DCF_Usb, LIBUSB_ERROR_NO_DEVICE}));

  bus().clear_trace();
  BYTE after = 0;
  EXPECT_EQ(DorvakCam_CamAsicRegisterRead(keep.get(), 0x1006, &after, 1), 1);
  EXPECT_EQ(after, before);
  EXPECT_EQ(serialOf(keep.get()), "KEEP");
  EXPECT_TRUE(sameError(DorvakCam_CamGetError(keep.get()), kNoError));
  for (const Transfer& t : bus().trace()) EXPECT_EQ(t.device, 0);
  EXPECT_EQ(bus().claimed_interfaces(0), 1);
  EXPECT_FALSE(first.kernel_driver_active());
  gone.reset();  // closing an unplugged camera is fine
}

// ------------------------------------------------------------- flash ranges

struct ProgressLog {
  std::vector<float> values;
  static void record(void* self, float p) { static_cast<ProgressLog*>(self)->values.push_back(p); }
  bool risesToOne() const {
    return !values.empty() && std::is_sorted(values.begin(), values.end()) && values.back() == 1.0f &&
           values.front() > 0.0f;
  }
};

TEST_F(CameraObjectTest, FlashRangesReadEraseAndWriteWithProgress) {
  vcam::Camera& cam = cameraWithSerial("RANGES");
  Camera camera = open(byIndex(0));
  ASSERT_TRUE(camera);
  const std::vector<uint8_t> before = cam.flash();
  constexpr long kAt = 0x11800, kLen = 0x1800;  // touches the sectors 0x11000 and 0x12000

  std::vector<uint8_t> read(kLen);
  ProgressLog reading;
  ASSERT_EQ(DorvakCam_CamReadFlashRange(camera.get(), kAt, read.data(), kLen, ProgressLog::record, &reading), 1);
  EXPECT_TRUE(std::equal(read.begin(), read.end(), before.begin() + kAt));
  EXPECT_EQ(reading.values, (std::vector<float>{0x1000 / float(kLen), 1.0f}));

  ProgressLog erasing;
  ASSERT_EQ(DorvakCam_CamEraseFlashRange(camera.get(), kAt, kLen, SFT_MXIC, ProgressLog::record, &erasing), 1)
      << describe(DorvakCam_CamGetError(camera.get()));
  EXPECT_EQ(erasing.values, (std::vector<float>{0.5f, 1.0f}));
  const auto& flash = cam.flash();
  EXPECT_TRUE(std::all_of(flash.begin() + 0x11000, flash.begin() + 0x13000, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 0x11000, flash.begin())) << "the sectors before";
  EXPECT_TRUE(std::equal(before.begin() + 0x13000, before.end(), flash.begin() + 0x13000)) << "the sectors after";

  std::vector<uint8_t> data(kLen);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  ProgressLog writing;
  ASSERT_EQ(DorvakCam_CamWriteFlashRange(camera.get(), kAt, data.data(), kLen, ProgressLog::record, &writing), 1);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + kAt));
  EXPECT_TRUE(writing.risesToOne());
  EXPECT_EQ(std::count_if(writing.values.begin(), writing.values.end(), [](float p) { return p <= 0.5f; }), 2)
      << "the writes report up to one half, the check the rest";

  // Written again over what is there now: the flash keeps the old bytes
  // where a bit would have to rise, and the check says so.
  std::reverse(data.begin(), data.end());
  EXPECT_EQ(DorvakCam_CamWriteFlashRange(camera.get(), kAt, data.data(), kLen, nullptr, nullptr), 0);
  EXPECT_TRUE(sameError(DorvakCam_CamGetError(camera.get()), {EC_BurnerCheckFail, DCF_Camera, 0}));
}

TEST_F(CameraObjectTest, FlashRangesRefuseWhatTheTransferDoesNotReach) {
  cameraWithSerial("RANGES");
  Camera camera = open(byIndex(0));
  ASSERT_TRUE(camera);
  BYTE buffer[16] = {};
  struct Case {
    const char* name;
    long addr, len;
    BYTE* data;
  } cases[] = {
      {"negative address", -8, 8, buffer},
      {"negative length", 0, -1, buffer},
      {"past the last address", 0x3FFF8, 16, buffer},
      {"no buffer", 0, 8, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto trace = traceOf([&] {
      EXPECT_EQ(DorvakCam_CamReadFlashRange(camera.get(), c.addr, c.data, c.len, nullptr, nullptr), 0);
      EXPECT_TRUE(sameError(DorvakCam_CamGetError(camera.get()), {EC_UnKnow, DCF_Refused, 0}));
      EXPECT_EQ(DorvakCam_CamWriteFlashRange(camera.get(), c.addr, c.data, c.len, nullptr, nullptr), 0);
      EXPECT_TRUE(sameError(DorvakCam_CamGetError(camera.get()), {EC_UnKnow, DCF_Refused, 0}));
      if (c.data != nullptr) {
        EXPECT_EQ(DorvakCam_CamEraseFlashRange(camera.get(), c.addr, c.len, SFT_MXIC, nullptr, nullptr), 0);
        EXPECT_TRUE(sameError(DorvakCam_CamGetError(camera.get()), {EC_UnKnow, DCF_Refused, 0}));
      }
    });
    EXPECT_TRUE(trace.empty());
  }
  EXPECT_EQ(DorvakCam_CamEraseFlashRange(camera.get(), 0, 8, SFT_UNKNOW, nullptr, nullptr), 0);
  EXPECT_TRUE(sameError(DorvakCam_CamGetError(camera.get()), {EC_UnKnowSerialFlashType, DCF_Refused, 0}));
}

// ------------------------------------------------------------- two cameras

// Two cameras told apart by their extension unit and register map: a
// transfer that reached the wrong one would carry the other's unit.
class TwoCameras : public CameraObjectTest {
 protected:
  void SetUp() override {
    CameraObjectTest::SetUp();
    cameraWithSerial("TWO-A");
    CameraConfig second;
    second.unit = 4;
    second.chip_id = 0xF5;
    second.arch = vcam::Arch::Second;
    FirmwareSpec fw;
    fw.serial = "TWO-B";
    addCameraWithFirmware(second, fw);
    a_ = open(bySerial("TWO-A"));
    b_ = open(bySerial("TWO-B"));
    ASSERT_TRUE(a_ && b_);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    CameraObjectTest::TearDown();
  }

  // Every transfer of the trace went to its camera on that camera's unit.
  static void expectOwnUnits(const std::vector<Transfer>& trace) {
    for (const Transfer& t : trace) {
      ASSERT_TRUE(t.device == 0 || t.device == 1);
      EXPECT_EQ(t.wIndex, t.device == 0 ? 0x0300 : 0x0400) << "camera " << t.device;
      EXPECT_GE(t.result, 0) << "camera " << t.device;
    }
  }

  Camera a_, b_;
};

TEST_F(TwoCameras, InterleavedCallsEachReachOnlyTheirCamera) {
  bus().camera(0).set_reg(0x1010, 0xA1);
  bus().camera(1).set_reg(0x8010, 0xB2);
  const auto trace = traceOf([&] {
    BYTE v = 0x5A;
    EXPECT_EQ(DorvakCam_CamAsicRegisterWrite(a_.get(), 0x1011, &v, 1), 1);
    EXPECT_EQ(DorvakCam_CamAsicRegisterRead(b_.get(), 0x8010, &v, 1), 1);
    EXPECT_EQ(v, 0xB2);
    EXPECT_EQ(DorvakCam_CamAsicRegisterRead(a_.get(), 0x1010, &v, 1), 1);
    EXPECT_EQ(v, 0xA1);
    EXPECT_EQ(serialOf(b_.get()), "TWO-B");
    EXPECT_EQ(serialOf(a_.get()), "TWO-A");
    BYTE flash[16] = {};
    EXPECT_EQ(DorvakCam_CamSerialFlashRead(b_.get(), 0x160, flash, sizeof flash), 1);
    EXPECT_TRUE(std::equal(flash, flash + 16, bus().camera(1).flash().begin() + 0x160));
    SERIAL_FLASH_TYPE sft = SFT_UNKNOW;
    EXPECT_EQ(DorvakCam_CamGetSerialFlashType(a_.get(), &sft), 1);
    EXPECT_EQ(sft, SFT_MXIC);
    BYTE sensor[2] = {0x12, 0x34};
    EXPECT_EQ(DorvakCam_CamSensorRegisterWrite(b_.get(), 0x6C, 0x0100, sensor, 2), 1);
  });
  expectOwnUnits(trace);
  EXPECT_EQ(bus().camera(0).reg(0x1011), 0x5A);
  EXPECT_EQ(bus().camera(1).sensor_reg(0x0100), 0x12);
  EXPECT_EQ(bus().camera(0).i2c_transactions(), 0);
}

// A burn on one camera while another thread reads the other one: each
// camera sees only its own transfers, both finish as they would alone.
TEST_F(TwoCameras, BurnOnOneWhileAnotherThreadReadsTheOther) {
  const std::vector<uint8_t> image = [] {
    FirmwareSpec fw;
    fw.serial = "BURNT";
    fw.size = 0x12000;
    fw.seed = 9;
    return vcam::build_firmware(fw);
  }();
  std::vector<uint8_t> burn(image);
  const std::vector<uint8_t> otherFlash = bus().camera(1).flash();
  bus().camera(1).set_reg(0x8010, 0xB2);
  bus().clear_trace();

  BOOL burnt = 0;
  std::atomic<bool> burning{true};
  std::thread burner([&] {
    burnt = DorvakCam_CamBurnerFW(a_.get(), burn.data(), static_cast<LONG>(burn.size()), nullptr, nullptr, SFT_MXIC,
                                  TRUE);
    burning = false;
  });
  // Reads until the burn is over, at least a few rounds.
  int rounds = 0, readsOk = 0;
  for (; burning || rounds < 5; ++rounds) {
    BYTE v = 0;
    BYTE flash[24] = {};
    const bool ok = DorvakCam_CamAsicRegisterRead(b_.get(), 0x8010, &v, 1) == 1 && v == 0xB2 &&
                    serialOf(b_.get()) == "TWO-B" &&
                    DorvakCam_CamSerialFlashRead(b_.get(), 0x1000, flash, sizeof flash) == 1 &&
                    std::equal(flash, flash + sizeof flash, otherFlash.begin() + 0x1000);
    readsOk += ok ? 1 : 0;
  }
  burner.join();

  EXPECT_EQ(burnt, 1) << describe(DorvakCam_CamGetError(a_.get()));
  EXPECT_EQ(readsOk, rounds);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), bus().camera(0).flash().begin()));
  EXPECT_EQ(bus().camera(1).flash(), otherFlash);
  EXPECT_TRUE(sameError(DorvakCam_CamGetError(a_.get()), kNoError));
  EXPECT_TRUE(sameError(DorvakCam_CamGetError(b_.get()), kNoError));
  expectOwnUnits(bus().trace());
  EXPECT_EQ(serialOf(a_.get()), "BURNT");
}

// ------------------------------------------------------------- flat selection

// Selecting a camera whose probe fails must not leave the camera selected
// before (or the last unit tried) in force: the selected camera has no unit
// then, its calls fail on it and say so, and once it answers again the next
// call finds its own unit and map.
TEST_F(CameraObjectTest, FlatSelectionWhoseProbeFailsLeavesNoOtherCamerasUnitOrMap) {
  std::vector<std::pair<CameraConfig, FirmwareSpec>> cameras(2);
  cameras[0].first.unit = 4;  // selected first: second architecture, unit 4
  cameras[0].first.chip_id = 0xF5;
  cameras[0].first.arch = vcam::Arch::Second;
  cameras[0].second.serial = "FLAT-0";
  cameras[1].second.serial = "FLAT-1";  // first architecture, unit 3
  addCamerasInSdkOrder(cameras);
  testing::internal::CaptureStdout();
  ASSERT_EQ(DorvakCam_Init(kVidPid), 1);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(sfRdyAddr, 0x8E04);
  const int second = cameraAt(1);

  // Camera 1 does not answer while it is selected.
  bus().camera(second).fail_all_transfers(LIBUSB_ERROR_IO);
  DorvakCamera_SetDevicesID(1);
  EXPECT_EQ(g_CurDspExtendUnitID, 0) << "no unit answered";
  EXPECT_EQ(sfRdyAddr, 0x1084) << "the camera's own map, not the one selected before";
  unsigned char text[64] = {};
  bus().clear_trace();
  EXPECT_EQ(DorvakCam_GetSerialNumber(text, 63), 0);
  for (const Transfer& t : bus().trace()) EXPECT_EQ(t.device, second);
  const std::vector<std::string> said = lines();
  EXPECT_NE(std::find(said.begin(), said.end(), "Get uvc extend unit id fail\n"), said.end());
  // A transfer without a unit fails with what kept the probe from finding one.
  EXPECT_NE(std::find(said.begin(), said.end(), "F2 error -1\n"), said.end());

  // It answers again: the next call finds its unit.
  bus().camera(second).fail_all_transfers(0);
  bus().clear_trace();
  EXPECT_EQ(DorvakCam_GetSerialNumber(text, 63), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "FLAT-1");
  EXPECT_EQ(g_CurDspExtendUnitID, 0x0300);
  for (const Transfer& t : bus().trace()) {
    EXPECT_EQ(t.device, second);
    if (t.result >= 0) {
      EXPECT_EQ(t.wIndex, 0x0300);
    }
  }
  DorvakCamera_SetDevicesID(0);
  EXPECT_EQ(sfRdyAddr, 0x8E04);
  EXPECT_EQ(DorvakCam_GetSerialNumber(text, 63), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "FLAT-0");
}

// The flat interface and camera objects side by side: the flat interface's
// claimed camera is busy for an object, the others open as objects.
TEST_F(CameraObjectTest, FlatInterfaceAndObjectsSideBySide) {
  cameraWithSerial("SIDE-0");
  cameraWithSerial("SIDE-1");
  testing::internal::CaptureStdout();
  ASSERT_EQ(DorvakCam_Init(kVidPid), 1);
  testing::internal::GetCapturedStdout();
  const int flatCamera = cameraAt(0), other = cameraAt(1);
  const std::string flatPath = pathOf(flatCamera), otherPath = pathOf(other);

  DorvakCam_Camera* none = nullptr;
  DorvakCam_Error why = {};
  const DorvakCam_Match taken = byPath(flatPath.c_str());
  EXPECT_EQ(DorvakCam_Open(&taken, &none, &why), 0);
  EXPECT_TRUE(sameError(why, {EC_UnKnow, DCF_Usb, LIBUSB_ERROR_BUSY})) << describe(why);

  Camera object = open(byPath(otherPath.c_str()));
  ASSERT_TRUE(object);
  unsigned char text[64] = {};
  ASSERT_EQ(DorvakCam_GetSerialNumber(text, 63), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text)), flatCamera == 0 ? "SIDE-0" : "SIDE-1");
  EXPECT_EQ(serialOf(object.get()), other == 0 ? "SIDE-0" : "SIDE-1");
  EXPECT_EQ(DorvakCam_UnInit(), 1);
  EXPECT_EQ(serialOf(object.get()), other == 0 ? "SIDE-0" : "SIDE-1") << "the flat close leaves objects open";
  EXPECT_TRUE(bus().context_alive() == false);
}

}  // namespace
}  // namespace camtest
