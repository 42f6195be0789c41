// A camera object beside the live path's stream: one virtual camera on
// both sides of the bed (its USB device and its video nodes, vcam/v4l2_usb.h).
// While the video driver has the camera, the object reads through the
// driver's video node and the stream goes on; flash writes need the
// driver detached and are refused while the camera streams, unless allowed.
#include "live/capture/capture.h"

#include <DorvakCamera.h>
#include <DorvakService.h>
#include <vcam/v4l2_usb.h>

#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dorvak::live {
namespace {

using std::chrono::milliseconds;
namespace bed = vcam::v4l2;

// Frame rate of the one mode each node offers; the stream request below asks for the same rate, so
// the request fits a mode.
constexpr int kFps = 100;
// Serial number written into the built firmware image; reads of the serial through either path are
// compared with it.
constexpr char kSerial[] = "NODE0001";
constexpr unsigned short kChipIdRegister = 0x101F;  // first architecture

// Every console line of the SDK, kept for the test to read.
std::string g_log;
// Log handler for the SDK: appends each line as given and ignores the first argument and the user
// pointer.
void keepLine(int, const char* line, void*) { g_log += line; }

// Deleter for `CameraPtr`: a failed open leaves the pointer null, and `unique_ptr` never calls its
// deleter for null.
struct CameraCloser {
  void operator()(DorvakCam_Camera* c) const { DorvakCam_Close(c); }
};
using CameraPtr = std::unique_ptr<DorvakCam_Camera, CameraCloser>;

class CameraWhileStreaming : public ::testing::Test {
 protected:
  // Each test starts with an empty bed and bus, real-time sleeps, an empty log and the log handler
  // installed.
  void SetUp() override {
    bed::reset();
    bus().reset();
    // The bed's frames come in real time; the SDK's waits must pass too.
    bus().set_real_sleep(true);
    g_log.clear();
    DorvakCam_SetLogHandler(keepLine, nullptr);
  }
  // The stream is closed before the bed is reset, so its nodes still exist while it shuts down;
  // after that, no handle may remain open on the bus.
  void TearDown() override {
    DorvakCam_SetLogHandler(nullptr, nullptr);
    source_.reset();
    bed::reset();
    EXPECT_EQ(bus().open_handles(), 0);
    bus().set_real_sleep(false);
    bus().reset();
  }

  static vcam::Bus& bus() { return vcam::Bus::get(); }

  // An empty bed and bus between the cases of one test.
  void cleanUp() {
    // Clears state the same way as `TearDown` and `SetUp` combined, so one test can try a second
    // camera setup from scratch.
    source_.reset();
    bed::reset();
    bus().reset();
    bus().set_real_sleep(true);
    g_log.clear();
  }

  // The USB camera, with video nodes unless `nodes` is false.
  vcam::Camera& addCamera(bool nodes = true, bool extension_unit = true, std::uint8_t unit = 3) {
    // The firmware is built with the serial and with the config's ROM model and chip id, and the
    // flash starts unprotected so allowed writes can succeed.
    vcam::CameraConfig cfg;
    cfg.unit = unit;
    vcam::FirmwareSpec fw;
    fw.serial = kSerial;
    fw.rom_model = cfg.rom_model;
    fw.chip_id = cfg.chip_id;
    cfg.flash_image = vcam::build_firmware(fw);
    cfg.protected_at_start = false;
    vcam::Camera& usb = bus().add_camera(cfg);
    if (nodes) {
      bed::CameraSetup s;
      // Both nodes offer one 64 x 48 mode at `kFps`, which `startStream` requests.
      s.depth.modes = {{V4L2_PIX_FMT_Z16, 64, 48, {kFps}}};
      s.color.modes = {{V4L2_PIX_FMT_YUYV, 64, 48, {kFps}}};
      // The nodes are tied to the USB camera, so queries through them reach the same ASIC and they
      // follow its driver binding.
      s = bed::on_usb_camera(s, usb);
      // Without the extension unit the driver knows no unit of the camera, and queries through the
      // node are refused.
      if (!extension_unit) s.extension_unit = nullptr;
      nodes_ = bed::add_camera(s);
    }
    // The first device on the bus is the camera just added; the last part of its sysfs path is the
    // USB path used both to open the stream and to match the camera.
    const std::string path = vcam::sysfs_path(bus().devices().front());
    path_ = path.substr(path.rfind('/') + 1);
    return usb;
  }

  void startStream() {
    // Sixteen buffers and both streams at 64 x 48, `kFps`; ten depth frames are taken so the
    // stream is running before the test acts.
    CameraRequest r;
    r.usb_path = path_;
    r.buffers = 16;
    r.depth = {64, 48, kFps, {}};
    r.color = {64, 48, kFps, PixelFormat::yuyv};
    source_ = open_camera_streams(r);
    takeFrames(10);
  }

  // `count` depth frames, each handed back at once; false when none came
  // within 2 s.
  bool takeFrames(int count) {
    // Colour frames are taken but not counted; one wait of 2 s without any frame gives false.
    for (int seen = 0; seen < count;) {
      auto f = source_->next(milliseconds(2000));
      if (!f) return false;
      if (f->stream == StreamKind::depth) ++seen;
    }
    return true;
  }

  CameraPtr open(DorvakCam_Error* error = nullptr) {
    // Matches the camera by its USB path; the vidpid string is passed as it stands.
    DorvakCam_Match m = {};
    m.vidpid = "4e7a91c3";
    m.by = DCM_Path;
    m.path = path_.c_str();
    DorvakCam_Camera* c = nullptr;
    DorvakCam_Error e = {};
    // The open's result is read from the pointer: it stays null on failure, and the error goes to
    // the caller's struct if one was given, else to a local one.
    DorvakCam_Open(&m, &c, error != nullptr ? error : &e);
    return CameraPtr(c);
  }

  std::string path_;
  bed::Nodes nodes_;
  std::unique_ptr<FrameSource> source_;
};

std::string serialOf(DorvakCam_Camera* c) {
  // Zeroed buffer with one byte held back, so the text read is always terminated; "(unread)" marks
  // a failed read.
  unsigned char text[64] = {};
  if (!DorvakCam_CamGetSerialNumber(c, text, sizeof text - 1)) return "(unread)";
  return reinterpret_cast<char*>(text);
}

// The bed itself: a node's query reaches the USB camera's ASIC, and the
// nodes follow the USB side's driver binding.
TEST_F(CameraWhileStreaming, BedNodesAnswerWithTheUsbCamerasAsicAndFollowItsDriver) {
  vcam::Camera& usb = addCamera();
  auto query = [](int fd, std::uint8_t kind, std::uint8_t unit, std::uint8_t selector, std::uint8_t* data,
                  std::uint16_t size) {
    // Field order of the driver's query struct: unit, selector, query kind, size, data; the helper
    // returns 0 on success and errno otherwise.
    uvc_xu_control_query q = {unit, selector, kind, size, data};
    return ::ioctl(fd, UVCIOC_CTRL_QUERY, &q) == 0 ? 0 : errno;
  };
  const int fd = ::open(nodes_.depth.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The first two bytes give the register address, low byte first; after GET_CUR the third byte
  // holds the register's value, compared with the USB side.
  std::uint8_t packet[4] = {kChipIdRegister & 0xFF, kChipIdRegister >> 8, 0x00, 0xFF};
  EXPECT_EQ(query(fd, UVC_SET_CUR, 3, 1, packet, 4), 0);
  EXPECT_EQ(query(fd, UVC_GET_CUR, 3, 1, packet, 4), 0);
  EXPECT_EQ(packet[2], usb.reg(kChipIdRegister));
  struct Refused {
    const char* what;
    std::string node;
    std::uint8_t kind, unit, selector;
    int error;
  };
  // Each query must be refused with the listed errno, by the kind of node and the unit, selector
  // and query kind used.
  const std::vector<Refused> refused = {
      {"a unit the camera does not have", nodes_.depth, UVC_GET_CUR, 4, 1, ENOENT},
      {"a selector the unit stalls", nodes_.depth, UVC_GET_CUR, 3, 9, EPIPE},
      {"queries other than GET_CUR and SET_CUR", nodes_.depth, UVC_GET_LEN, 3, 1, EINVAL},
      {"a metadata node", nodes_.depth_meta, UVC_GET_CUR, 3, 1, ENOTTY},
  };
  for (const Refused& r : refused) {
    const int other = ::open(r.node.c_str(), O_RDWR);
    std::uint8_t bytes[4] = {};
    EXPECT_EQ(query(other, r.kind, r.unit, r.selector, bytes, 4), r.error) << r.what;
    ::close(other);
  }

  // Detaching the kernel driver from interface 0 over libusb must kill the open node file
  // (ENODEV), make the node unopenable and remove its sysfs entry; reattaching brings a working
  // node back.
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device_handle* h = nullptr;
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
  ASSERT_EQ(libusb_open(list[0], &h), 0);
  libusb_free_device_list(list, 1);
  ASSERT_EQ(libusb_detach_kernel_driver(h, 0), 0);
  EXPECT_EQ(query(fd, UVC_GET_CUR, 3, 1, packet, 4), ENODEV);
  EXPECT_LT(::open(nodes_.depth.c_str(), O_RDWR), 0);
  // Dropping the first five characters, "/dev/", gives the node's name under
  // /sys/class/video4linux.
  EXPECT_NE(::access(("/sys/class/video4linux/" + nodes_.depth.substr(5)).c_str(), F_OK), 0);
  ASSERT_EQ(libusb_attach_kernel_driver(h, 0), 0);
  const int again = ::open(nodes_.depth.c_str(), O_RDWR);
  EXPECT_GE(again, 0);
  EXPECT_EQ(query(again, UVC_SET_CUR, 3, 1, packet, 4), 0);
  EXPECT_EQ(query(fd, UVC_GET_CUR, 3, 1, packet, 4), ENODEV);  // a file of the old binding stays dead
  ::close(again);
  ::close(fd);
  libusb_close(h);
  libusb_exit(ctx);
}

TEST_F(CameraWhileStreaming, ReadsGoThroughTheNodeAndTheStreamGoesOn) {
  vcam::Camera& usb = addCamera();
  startStream();
  // Requests the camera has handled on the USB side before the SDK opens it; the count must grow,
  // showing the SDK's calls reached the ASIC.
  const std::size_t before = bus().trace_of(0).size();
  {
    CameraPtr cam = open();
    ASSERT_NE(cam, nullptr) << g_log;
    // The driver stays attached and no interface is claimed: the SDK reaches the camera through
    // the video node and not by taking the USB device.
    EXPECT_TRUE(usb.kernel_driver_active());
    EXPECT_EQ(bus().claimed_interfaces(0), 0);
    EXPECT_EQ(serialOf(cam.get()), kSerial);
    unsigned char chip = 0;
    ASSERT_TRUE(DorvakCam_CamAsicRegisterRead(cam.get(), kChipIdRegister, &chip, 1));
    EXPECT_EQ(chip, usb.reg(kChipIdRegister));  // the same bytes as over USB
    unsigned char version[64] = {};
    EXPECT_TRUE(DorvakCam_CamGetFwVersion(cam.get(), version, sizeof version, TRUE)) << g_log;
    unsigned char flash[16] = {};
    // Flash read through the node must give the same bytes as the camera's flash at that offset.
    ASSERT_TRUE(DorvakCam_CamSerialFlashRead(cam.get(), 0x160, flash, sizeof flash));
    EXPECT_EQ(0, std::memcmp(flash, usb.flash_contents().data() + 0x160, sizeof flash));
    // A register write through the node is no flash write: no detach.
    unsigned char value = 0x5A;
    // A register write is allowed while streaming and leaves the driver attached.
    EXPECT_TRUE(DorvakCam_CamAsicRegisterWrite(cam.get(), 0x1000, &value, 1));
    EXPECT_EQ(usb.reg(0x1000), 0x5A);
    EXPECT_TRUE(usb.kernel_driver_active());
  }
  // Everything went to the ASIC, through the driver.
  EXPECT_GT(bus().trace_of(0).size(), before);
  EXPECT_TRUE(usb.kernel_driver_active());
  // The stream goes on after the camera object is closed: 20 more depth frames, none lost by the
  // driver or by the bed.
  EXPECT_TRUE(takeFrames(20));
  EXPECT_EQ(source_->lost_by_driver(StreamKind::depth), 0u);
  EXPECT_TRUE(bed::lost_frames(nodes_.depth).empty());
}

TEST_F(CameraWhileStreaming, FlashWritesAreRefusedWhileStreaming) {
  struct Write {
    const char* what;
    std::function<BOOL(DorvakCam_Camera*)> call;
  };
  // Static, so the lambdas below can use the bytes without capturing, as `std::function` holding a
  // plain lambda needs no state.
  static unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Five calls that change the flash; while streaming each must fail with the streaming failure,
  // log the camera's path and its depth node, and leave the driver attached.
  const std::vector<Write> writes = {
      {"flash write", [](DorvakCam_Camera* c) { return DorvakCam_CamSerialFlashWrite(c, 0x3F000, bytes, 8); }},
      {"sector erase", [](DorvakCam_Camera* c) { return DorvakCam_CamEraseSectorFlash(c, 0x3F000, SFT_MXIC); }},
      {"chip erase", [](DorvakCam_Camera* c) { return DorvakCam_CamEraseSerialFlash(c, SFT_MXIC); }},
      {"write-protect release",
       [](DorvakCam_Camera* c) { return DorvakCam_CamDisableSerialFlashWriteProtect(c, SFT_MXIC); }},
      {"range write",
       [](DorvakCam_Camera* c) {
         return DorvakCam_CamWriteFlashRange(c, 0x3F000, bytes, 8, nullptr, nullptr);
       }},
  };
  vcam::Camera& usb = addCamera();
  startStream();
  const std::vector<uint8_t> flash = usb.flash_contents();
  CameraPtr cam = open();
  ASSERT_NE(cam, nullptr) << g_log;
  for (const Write& w : writes) {
    g_log.clear();
    EXPECT_FALSE(w.call(cam.get())) << w.what;
    const DorvakCam_Error e = DorvakCam_CamGetError(cam.get());
    EXPECT_EQ(e.failure, DCF_Streaming) << w.what;
    EXPECT_NE(g_log.find("camera at " + path_ + " is streaming"), std::string::npos) << w.what << ": " << g_log;
    EXPECT_NE(g_log.find(nodes_.depth), std::string::npos) << w.what << ": " << g_log;
    EXPECT_TRUE(usb.kernel_driver_active()) << w.what;
  }
  // The flash is unchanged, nothing was erased and the status register was never written.
  EXPECT_EQ(usb.flash_contents(), flash);
  EXPECT_EQ(usb.flash_erases(), 0);
  EXPECT_EQ(usb.flash_status_writes(), 0);
  EXPECT_TRUE(takeFrames(10));
  EXPECT_EQ(source_->lost_by_driver(StreamKind::depth), 0u);
}

TEST_F(CameraWhileStreaming, AllowedFlashWriteDetachesAndEndsTheStream) {
  vcam::Camera& usb = addCamera();
  startStream();
  CameraPtr cam = open();
  ASSERT_NE(cam, nullptr) << g_log;
  // Allowing the detach lets the flash write go through; the driver is then detached.
  ASSERT_TRUE(DorvakCam_CamSetDetachWhileStreaming(cam.get(), 1));
  unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(DorvakCam_CamDisableSerialFlashWriteProtect(cam.get(), SFT_MXIC)) << g_log;
  ASSERT_TRUE(DorvakCam_CamWriteFlashRange(cam.get(), 0x3F000, bytes, 8, nullptr, nullptr)) << g_log;
  EXPECT_EQ(0, std::memcmp(usb.flash_contents().data() + 0x3F000, bytes, 8));
  EXPECT_FALSE(usb.kernel_driver_active());
  // The stream ends as when the camera is unplugged.
  std::string error = "(no error)";
  try {
    // Up to 50 waits of 100 ms for the stream to notice the detach; if none throws, the error
    // stays "(no error)" and the check below fails.
    for (int i = 0; i < 50; ++i) source_->next(milliseconds(100));
  } catch (const LiveError& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("unplugged"), std::string::npos) << error;
  // Reads go on over USB; closing gives the camera back to its driver.
  EXPECT_EQ(serialOf(cam.get()), kSerial);
  cam.reset();
  EXPECT_TRUE(usb.kernel_driver_active());
}

// The servicing layer says the refusal before it reads a backup or
// records anything, and its option allows the detach.
TEST_F(CameraWhileStreaming, ServicedWriteIsRefusedWhileStreamingUnlessAllowed) {
  // State and runtime folders point into a fresh temporary folder while the servicing layer runs,
  // and are unset and removed at the end.
  char dir[] = "/tmp/dorvak-node-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("XDG_STATE_HOME", dir, 1);
  setenv("XDG_RUNTIME_DIR", dir, 1);
  vcam::Camera& usb = addCamera();
  startStream();
  const std::vector<uint8_t> flash = usb.flash_contents();
  CameraPtr cam = open();
  ASSERT_NE(cam, nullptr) << g_log;
  std::string product = "Streaming Camera";
  ChangeParamInfo change{};
  // Asks to change the product string, a change that writes flash.
  DorvakCam_SetChangeString(&change, DPS_Product, reinterpret_cast<BYTE*>(product.data()),
                            static_cast<unsigned>(product.size()));
  DorvakCam_ServiceOptions o;
  DorvakCam_ServiceInitOptions(&o);
  DorvakCam_ServiceReport r;
  // Refused while streaming: no flash change and an empty backup path, with a message naming the
  // camera's path, its depth node and the option that allows the detach.
  EXPECT_EQ(DorvakCam_ServiceSetStrings(cam.get(), &change, &o, &r), DSO_Refused);
  EXPECT_EQ(r.refusal, DSR_Streaming);
  EXPECT_EQ(r.flash, DFS_Unchanged);
  EXPECT_STREQ(r.backup, "");
  const std::string message = r.message;
  EXPECT_NE(message.find("camera at " + path_ + " is streaming (" + nodes_.depth), std::string::npos) << message;
  EXPECT_NE(message.find("--detach-while-streaming"), std::string::npos) << message;
  EXPECT_EQ(usb.flash_contents(), flash);
  EXPECT_TRUE(usb.kernel_driver_active());
  // The refused call left the stream running.
  EXPECT_TRUE(takeFrames(5));

  // With the detach allowed the same change completes, the driver is detached, and the product
  // reads back as written.
  o.detachWhileStreaming = 1;
  EXPECT_EQ(DorvakCam_ServiceSetStrings(cam.get(), &change, &o, &r), DSO_Done) << r.message;
  EXPECT_FALSE(usb.kernel_driver_active());
  unsigned char text[64] = {};
  ASSERT_TRUE(DorvakCam_CamGetProduct(cam.get(), text, sizeof text - 1));
  EXPECT_EQ(reinterpret_cast<char*>(text), product);
  unsetenv("XDG_STATE_HOME");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(std::system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
}

// With no stream open, a flash write detaches the driver without the option being set.
TEST_F(CameraWhileStreaming, NotStreamingWritesDetachWithoutBeingAllowed) {
  vcam::Camera& usb = addCamera();
  CameraPtr cam = open();
  ASSERT_NE(cam, nullptr) << g_log;
  EXPECT_TRUE(usb.kernel_driver_active());
  unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(DorvakCam_CamDisableSerialFlashWriteProtect(cam.get(), SFT_MXIC)) << g_log;
  ASSERT_TRUE(DorvakCam_CamWriteFlashRange(cam.get(), 0x3F000, bytes, 8, nullptr, nullptr)) << g_log;
  EXPECT_FALSE(usb.kernel_driver_active());
}

// Without video nodes the SDK detaches the driver at open and reattaches it at close.
TEST_F(CameraWhileStreaming, WithoutANodeTheCameraIsDetachedAsBefore) {
  vcam::Camera& usb = addCamera(false);
  CameraPtr cam = open();
  ASSERT_NE(cam, nullptr) << g_log;
  EXPECT_FALSE(usb.kernel_driver_active());
  EXPECT_EQ(serialOf(cam.get()), kSerial);
  cam.reset();
  EXPECT_TRUE(usb.kernel_driver_active());
}

// The driver knows only the camera's own unit: the probe's query of the
// other one is refused (ENOENT) and is no fault to tell.
TEST_F(CameraWhileStreaming, AUnitFourCameraIsProbedThroughTheNodeQuietly) {
  // Camera on unit 4: opening succeeds through the node with the driver attached, and nothing
  // about the video node is logged.
  vcam::Camera& usb = addCamera(true, true, 4);
  CameraPtr cam = open();
  ASSERT_NE(cam, nullptr) << g_log;
  EXPECT_TRUE(usb.kernel_driver_active());
  EXPECT_EQ(serialOf(cam.get()), kSerial);
  EXPECT_EQ(g_log.find("video node"), std::string::npos) << g_log;
}

TEST_F(CameraWhileStreaming, RejectedQueriesNameTheNode) {
  {
    SCOPED_TRACE("EIO from the link");
    vcam::Camera& usb = addCamera();
    CameraPtr cam = open();
    ASSERT_NE(cam, nullptr) << g_log;
    g_log.clear();
    // The camera fails the next USB transfer with an I/O error; the register read then fails, the
    // error carries that libusb code, the log names the node and EIO's text, and the driver stays
    // attached.
    usb.fail_transfer(1, LIBUSB_ERROR_IO);
    unsigned char chip = 0;
    EXPECT_FALSE(DorvakCam_CamAsicRegisterRead(cam.get(), kChipIdRegister, &chip, 1));
    EXPECT_EQ(DorvakCam_CamGetError(cam.get()).usbError, LIBUSB_ERROR_IO);
    EXPECT_NE(g_log.find("video node /dev/video"), std::string::npos) << g_log;
    EXPECT_NE(g_log.find(std::strerror(EIO)), std::string::npos) << g_log;
    EXPECT_TRUE(usb.kernel_driver_active());
  }
  cleanUp();
  {
    SCOPED_TRACE("ENOENT: the driver knows no such unit");
    // With no extension unit on the nodes, the open fails with a not-found error and the log names
    // the node and ENOENT's text.
    addCamera(true, false);
    DorvakCam_Error error = {};
    CameraPtr cam = open(&error);
    EXPECT_EQ(cam, nullptr);
    EXPECT_EQ(error.usbError, LIBUSB_ERROR_NOT_FOUND);
    EXPECT_NE(g_log.find("video node /dev/video"), std::string::npos) << g_log;
    EXPECT_NE(g_log.find(std::strerror(ENOENT)), std::string::npos) << g_log;
  }
}

}  // namespace
}  // namespace dorvak::live
