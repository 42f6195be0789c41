// The libusb side of the virtual camera: reference counts, kernel-driver
// binding and claims, device faults, fault injection, the trace and the
// virtual clock.
#include "host.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace {

using host::BusTest;
using host::Host;

TEST_F(BusTest, ListOpenFreeCloseExitLeavesNothing) {
  bus().add_camera();
  bus().add_device(0x046d, 0xc52b);
  ASSERT_EQ(libusb_init(nullptr), 0);
  EXPECT_TRUE(bus().context_alive());
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(nullptr, &list), 2);
  EXPECT_EQ(bus().live_device_lists(), 1);
  EXPECT_EQ(bus().referenced_devices(), 2);
  libusb_device_handle* h = nullptr;
  ASSERT_EQ(libusb_open(list[0], &h), 0);
  EXPECT_EQ(bus().open_handles(), 1);
  libusb_free_device_list(list, 1);
  EXPECT_EQ(bus().live_device_lists(), 0);
  EXPECT_EQ(bus().referenced_devices(), 1) << "the open handle keeps its device";
  libusb_close(h);
  EXPECT_EQ(bus().referenced_devices(), 0);
  libusb_exit(nullptr);
  EXPECT_FALSE(bus().context_alive());
}

// Two lists taken while the first is still held must hand out the same libusb_device pointer.
// Freeing one list with unref set drops only that list's reference, so the other list keeps the
// device at a count of 1 until it is freed too.
TEST_F(BusTest, ListsHandOutTheSameDeviceWhileItIsReferenced) {
  bus().add_camera();
  ASSERT_EQ(libusb_init(nullptr), 0);
  libusb_device **a = nullptr, **b = nullptr;
  ASSERT_EQ(libusb_get_device_list(nullptr, &a), 1);
  ASSERT_EQ(libusb_get_device_list(nullptr, &b), 1);
  EXPECT_EQ(a[0], b[0]);
  libusb_free_device_list(a, 1);
  EXPECT_EQ(bus().referenced_devices(), 1);
  libusb_free_device_list(b, 1);
  libusb_exit(nullptr);
}

// Leaks and misuse are recorded on the bus. Freeing the list with 0 keeps its one device
// referenced. Freeing the same pointer again is the first misuse entry, and a second libusb_exit
// with no live context is the second, making 2.
TEST_F(BusTest, LeaksAndMisuseAreVisible) {
  bus().add_camera();
  ASSERT_EQ(libusb_init(nullptr), 0);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(nullptr, &list), 1);
  libusb_free_device_list(list, 0);  // devices not unreferenced: leaked
  EXPECT_EQ(bus().referenced_devices(), 1);
  libusb_free_device_list(list, 1);  // a second free of the same list
  EXPECT_EQ(bus().misuse().size(), 1u);
  libusb_exit(nullptr);
  libusb_exit(nullptr);
  EXPECT_EQ(bus().misuse().size(), 2u);
  bus().reset();  // the fixture's checks start from a clean bus again
}

// The handle is opened and the context initialised, but neither is closed or exited before the
// reset. Afterwards the bus counts no open handle, and the old handle must fail with
// LIBUSB_ERROR_NO_DEVICE and accept its close without a misuse entry.
TEST_F(BusTest, ResetMakesOldHandlesDeadButHarmless) {
  bus().add_camera();
  libusb_device_handle* stale = nullptr;
  {
    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(nullptr, &list), 1);
    ASSERT_EQ(libusb_open(list[0], &stale), 0);
    libusb_free_device_list(list, 1);
  }
  bus().reset();
  EXPECT_EQ(bus().open_handles(), 0);
  // The bytes are laid out as the probe's reg_read does: address 0x101F low byte first, a zero
  // data byte, then 0xFF. The transfer is a host-to-interface class request with selector 1 in
  // wValue's high byte and wIndex 0x0300.
  uint8_t buf[4] = {0x1F, 0x10, 0, 0xFF};
  EXPECT_EQ(libusb_control_transfer(stale, 0x21, 1, 0x100, 0x300, buf, 4, 1000), LIBUSB_ERROR_NO_DEVICE);
  libusb_close(stale);
  EXPECT_TRUE(bus().misuse().empty());
}

// Interface 0 starts bound to a kernel driver, so class requests and claims fail until it is
// detached, and a second detach finds no driver. set_configuration stays busy while any interface
// is claimed or driver-bound, so interface 1 must also be detached before it succeeds.
TEST_F(BusTest, KernelDriverBlocksClassRequestsAndClaimsUntilDetached) {
  bus().add_camera();
  ASSERT_EQ(libusb_init(nullptr), 0);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(nullptr, &list), 1);
  libusb_device_handle* h = nullptr;
  ASSERT_EQ(libusb_open(list[0], &h), 0);
  libusb_free_device_list(list, 1);
  uint8_t req[4] = {0x1F, 0x10, 0x00, 0xFF};
  // A return of 1 means a kernel driver is bound to that interface.
  EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
  // usbfs refuses the submission (EBUSY); Linux's libusb reports that as an I/O error.
  EXPECT_EQ(libusb_control_transfer(h, 0x21, 1, 0x100, 0x300, req, 4, 1000), LIBUSB_ERROR_IO);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
  ASSERT_EQ(libusb_detach_kernel_driver(h, 0), 0);
  EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);
  // usbfs claims a free interface for the transfer by itself
  EXPECT_EQ(libusb_control_transfer(h, 0x21, 1, 0x100, 0x300, req, 4, 1000), 4);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  EXPECT_EQ(bus().claimed_interfaces(0), 1);
  EXPECT_EQ(libusb_attach_kernel_driver(h, 0), LIBUSB_ERROR_BUSY) << "claimed";
  EXPECT_EQ(libusb_set_configuration(h, 1), LIBUSB_ERROR_BUSY) << "claimed";
  EXPECT_EQ(libusb_release_interface(h, 0), 0);
  // Releasing an interface that is no longer claimed gives LIBUSB_ERROR_NOT_FOUND, as detaching an
  // absent driver does.
  EXPECT_EQ(libusb_release_interface(h, 0), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_set_configuration(h, 1), LIBUSB_ERROR_BUSY) << "the driver still holds interface 1";
  ASSERT_EQ(libusb_detach_kernel_driver(h, 1), 0);
  EXPECT_EQ(libusb_set_configuration(h, 1), 0);
  // With the claim released, the driver can be attached again, and the camera then reports its
  // driver as active.
  EXPECT_EQ(libusb_attach_kernel_driver(h, 0), 0);
  EXPECT_TRUE(bus().camera(0).kernel_driver_active());
  libusb_close(h);
  libusb_exit(nullptr);
}

// claim_failures = 2 makes exactly the first two claims fail with claim_error, and the third
// succeeds. kernel_driver_bound = false lets the claim proceed without a detach first.
TEST_F(BusTest, ClaimFailsForTheFirstAttempts) {
  vcam::CameraConfig cfg;
  cfg.kernel_driver_bound = false;
  cfg.claim_failures = 2;
  cfg.claim_error = LIBUSB_ERROR_ACCESS;
  bus().add_camera(cfg);
  ASSERT_EQ(libusb_init(nullptr), 0);
  // This call returns a handle or nullptr rather than an error code, hence the ASSERT_NE.
  libusb_device_handle* h = libusb_open_device_with_vid_pid(nullptr, 0x4e7a, 0x91c3);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_ACCESS);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_ACCESS);
  EXPECT_EQ(libusb_claim_interface(h, 0), 0);
  libusb_close(h);
  EXPECT_EQ(bus().claimed_interfaces(0), 0) << "closing releases the claim";
  libusb_exit(nullptr);
}

// descriptor_unreadable makes the descriptor read fail with LIBUSB_ERROR_IO yet still lets the
// device open. open_error leaves the descriptor readable but makes libusb_open return that error.
// The last part unplugs camera 0 while its handle is still open.
TEST_F(BusTest, DeviceFaults) {
  vcam::CameraConfig unreadable, unopenable;
  unreadable.descriptor_unreadable = true;
  unopenable.open_error = LIBUSB_ERROR_ACCESS;
  bus().add_camera(unreadable);
  bus().add_camera(unopenable);
  ASSERT_EQ(libusb_init(nullptr), 0);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(nullptr, &list), 2);
  // The list is in libusb's order, not in the order of adding: find each.
  const auto entry = [&](int camera) {
    // The list ends in a null entry, which this loop relies on.
    for (libusb_device** p = list; *p; ++p)
      if (libusb_get_device_address(*p) == bus().camera(camera).address()) return *p;
    return static_cast<libusb_device*>(nullptr);
  };
  libusb_device* const unreadable_dev = entry(0);
  libusb_device* const unopenable_dev = entry(1);
  ASSERT_NE(unreadable_dev, nullptr);
  ASSERT_NE(unopenable_dev, nullptr);
  libusb_device_descriptor d{};
  EXPECT_EQ(libusb_get_device_descriptor(unreadable_dev, &d), LIBUSB_ERROR_IO);
  EXPECT_EQ(libusb_get_device_descriptor(unopenable_dev, &d), 0);
  libusb_device_handle* h = nullptr;
  EXPECT_EQ(libusb_open(unopenable_dev, &h), LIBUSB_ERROR_ACCESS);
  ASSERT_EQ(libusb_open(unreadable_dev, &h), 0);
  libusb_free_device_list(list, 1);

  // After the unplug, calls on the still-open handle fail with LIBUSB_ERROR_NO_DEVICE, and a new
  // list holds only the other camera.
  bus().camera(0).unplug();
  EXPECT_EQ(libusb_kernel_driver_active(h, 0), LIBUSB_ERROR_NO_DEVICE);
  ASSERT_EQ(libusb_get_device_list(nullptr, &list), 1) << "an unplugged device is not listed";
  libusb_free_device_list(list, 1);
  // The handle to the unplugged device is still closed, so the fixture sees no open handle left.
  libusb_close(h);
  libusb_exit(nullptr);
}

// Linux's libusb lists udev's devices (sorted by sysfs path) by putting
// each at the head of its list: descending sysfs paths, the last port of
// the highest bus first.
TEST_F(BusTest, DevicesAreListedInLinuxLibusbOrder) {
  // The third argument picks the bus, and each new device takes the next port on it. The order of
  // adding is 1-1, 1-2, 2-1, 1-3, while the listing order is 2-1, 1-3, 1-2, 1-1.
  bus().add_device(0x1234, 0x0001, 1);  // 1-1
  bus().add_camera();                   // 1-2
  bus().add_device(0x1234, 0x0002, 2);  // 2-1
  bus().add_camera();                   // 1-3
  struct Expected {
    const char* path;
    uint16_t pid;
    uint8_t port;
  } expected[] = {
      {"/devices/pci0000:00/0000:00:14.0/usb2/2-1", 0x0002, 1},
      {"/devices/pci0000:00/0000:00:14.0/usb1/1-3", 0x91c3, 3},
      {"/devices/pci0000:00/0000:00:14.0/usb1/1-2", 0x91c3, 2},
      {"/devices/pci0000:00/0000:00:14.0/usb1/1-1", 0x0001, 1},
  };
  // bus().devices() must already be in the listing order, since devices[i] is matched against
  // list[i] by product id, port and address.
  const std::vector<vcam::DeviceInfo> devices = bus().devices();
  ASSERT_EQ(devices.size(), 4u);
  ASSERT_EQ(libusb_init(nullptr), 0);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(nullptr, &list), 4);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(vcam::sysfs_path(devices[i]), expected[i].path);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
    EXPECT_EQ(d.idProduct, expected[i].pid);
    EXPECT_EQ(libusb_get_port_number(list[i]), expected[i].port);
    EXPECT_EQ(libusb_get_device_address(list[i]), devices[i].address);
  }
  // camera is the index in the order of adding. The 1-3 camera was added second, so it is camera 1
  // and sits at position 1. The 1-2 camera was added first, so it is camera 0 and sits at position
  // 2.
  EXPECT_EQ(devices[1].camera, 1);
  EXPECT_EQ(devices[2].camera, 0);
  libusb_free_device_list(list, 1);
  libusb_exit(nullptr);
}

// Scene keys that stop one transfer: the nth never completes (libusb's
// time-out, 1000 ms on the virtual clock) or finds the camera unplugged.
TEST_F(BusTest, SceneHangsOrUnplugsAtTheNthTransfer) {
  // The first read succeeds and the second is the one the key stops. hang_at spends the 1000 ms
  // time-out as 1000000 µs of virtual time, keeps the camera plugged and lets the third read
  // return 11 bytes again. unplug_at spends no time and leaves every later read failing.
  struct Case {
    const char* scene;
    int failing_result;
    uint64_t slept_us;
    bool plugged_after;
    int result_after;
  } cases[] = {
      {"[camera]\nhang_at = 2\n", LIBUSB_ERROR_TIMEOUT, 1000000, true, 11},
      {"[camera]\nunplug_at = 2\n", LIBUSB_ERROR_NO_DEVICE, 0, false, LIBUSB_ERROR_NO_DEVICE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    std::string error;
    ASSERT_TRUE(vcam::load_scene(c.scene, &error)) << error;
    {
      Host h;
      const auto memory_type = [&] {
        unsigned char reply[11] = {};
        // This is the class GET direction: selector 5 in wValue's high byte, wIndex 0x0300, and an
        // 11-byte reply.
        return libusb_control_transfer(h.handle(), 0xA1, 0x81, 0x0500, 0x0300, reply, sizeof reply, 1000);
      };
      EXPECT_EQ(memory_type(), 11);
      EXPECT_EQ(memory_type(), c.failing_result);
      EXPECT_EQ(bus().slept_us(), c.slept_us);
      EXPECT_EQ(bus().camera(0).plugged(), c.plugged_after);
      EXPECT_EQ(memory_type(), c.result_after);
    }
    // The inner block destroys Host before the reset, so its handle is closed on the scene's own
    // camera. The reset then empties the bus and its clock before the next scene loads.
    vcam::Bus::get().reset();
  }
}

// Text values of a scene (descriptor strings, version fields) take `\xNN`
// for any byte and `\\` for a backslash, so that a scene file can give
// escape sequences and bytes that are not UTF-8; the firmware keeps the
// bytes as given.  Other backslashes are refused with the line and key.
TEST_F(BusTest, SceneTextValuesTakeByteEscapes) {
  // field is a pointer to member, so one loop covers serial, manufacturer, product and customer.
  // Each case builds the expected image from a default FirmwareSpec with only that field set.
  struct Case {
    const char* key;
    std::string vcam::FirmwareSpec::*field;
    const char* value;     // as the scene file spells it
    std::string expected;  // the bytes the firmware holds
  } const cases[] = {
      {"serial", &vcam::FirmwareSpec::serial, R"(\x1b[31mRED)", "\x1b[31mRED"},
      {"manufacturer", &vcam::FirmwareSpec::manufacturer, R"(\x1B]0;title\x07)", "\x1b]0;title\x07"},
      {"product", &vcam::FirmwareSpec::product, R"(BAD\xff\xfe)", "BAD\xff\xfe"},
      {"serial", &vcam::FirmwareSpec::serial, R"(a\\x41\\)", R"(a\x41\)"},  // an escaped backslash is not read again
      {"serial", &vcam::FirmwareSpec::serial, R"(\x20\x23 kept\x20)", " # kept "},
      {"serial", &vcam::FirmwareSpec::serial, "caf\xc3\xa9", "caf\xc3\xa9"},  // raw bytes stay as they are
      {"customer", &vcam::FirmwareSpec::customer, R"(CU\x00\x9b2J)", std::string("CU\0\x9b" "2J", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    std::string error;
    ASSERT_TRUE(vcam::load_scene(std::string("[camera]\n") + c.key + " = " + c.value + "\n", &error)) << error;
    vcam::FirmwareSpec spec;
    spec.*c.field = c.expected;
    const std::vector<uint8_t> image = vcam::build_firmware(spec);
    const std::vector<uint8_t> flash = bus().camera(0).flash_contents();
    // This compares only the image's length, so it checks that the flash begins with the image.
    // The flash must be at least that long.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  }
  for (const char* bad : {R"(\q)", R"(A\x4)", R"(\xZZ)", R"(ends\)", R"(\X41)"}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_FALSE(vcam::load_scene(std::string("[camera]\nserial = ") + bad + "\n", &error));
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(error.rfind("line 2: serial: '\\", 0), 0u) << error;
    EXPECT_NE(error.find("is not an escape"), std::string::npos) << error;
    EXPECT_EQ(bus().camera_count(), 0);
  }
}

// fail_init makes init return the error and leave no context. clear_faults removes that fault, and
// fail_device_list then makes the list call fail while the context stays alive.
TEST_F(BusTest, InitAndListFaults) {
  bus().fail_init(LIBUSB_ERROR_OTHER);
  EXPECT_EQ(libusb_init(nullptr), LIBUSB_ERROR_OTHER);
  EXPECT_FALSE(bus().context_alive());
  bus().clear_faults();
  ASSERT_EQ(libusb_init(nullptr), 0);
  bus().fail_device_list(LIBUSB_ERROR_NO_MEM);
  libusb_device** list = nullptr;
  EXPECT_EQ(libusb_get_device_list(nullptr, &list), LIBUSB_ERROR_NO_MEM);
  libusb_exit(nullptr);
}

// A camera opened and claimed, on the default register map.
class OpenCamera : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    bus().add_camera();
    host_ = std::make_unique<Host>();
  }
  // Host is destroyed before BusTest::TearDown, so its handle and claim are gone before the
  // fixture's end-of-test checks.
  void TearDown() override {
    host_.reset();
    BusTest::TearDown();
  }
  Host& h() { return *host_; }
  std::unique_ptr<Host> host_;
};

// read(0x101F) takes two transfers. A SET carries the address and 0xFF, then a GET returns the
// same four bytes with the value 0xE1 in the third.
TEST_F(OpenCamera, TraceHoldsTheBytesOfEachTransfer) {
  bus().clear_trace();
  EXPECT_EQ(h().read(0x101F), 0xE1);
  const auto& t = bus().trace();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].is_set());
  EXPECT_EQ(t[0].wValue, 0x0100);
  EXPECT_EQ(t[0].wIndex, 0x0300);
  EXPECT_EQ(t[0].out, (std::vector<uint8_t>{0x1F, 0x10, 0x00, 0xFF}));
  EXPECT_TRUE(t[1].is_get());
  EXPECT_EQ(t[1].in, (std::vector<uint8_t>{0x1F, 0x10, 0xE1, 0xFF}));
  EXPECT_EQ(t[1].result, 4);
  EXPECT_EQ(t[1].device, 0);
}

// Each fault must fail the SET with its error, keep 0x1006 at 0 and show as the last trace entry's
// result. After clear_faults the same write lands. The selector and predicate faults give
// LIBUSB_ERROR_IO, and the register is reset for the next case.
TEST_F(OpenCamera, InjectedFaultsFailTheTransferBeforeItReachesTheDevice) {
  struct Case {
    const char* name;
    std::function<void(vcam::Bus&)> inject;
    int error;
  };
  const Case cases[] = {
      {"nth", [](vcam::Bus& b) { b.fail_transfer(1, LIBUSB_ERROR_TIMEOUT); }, LIBUSB_ERROR_TIMEOUT},
      {"selector", [](vcam::Bus& b) { b.fail_selector(1); }, LIBUSB_ERROR_IO},
      {"predicate", [](vcam::Bus& b) { b.fail_if([](const vcam::Transfer& t) { return t.is_set() && t.out[0] == 0x06; }); },
       LIBUSB_ERROR_IO},
      {"device", [](vcam::Bus& b) { b.camera(0).fail_all_transfers(LIBUSB_ERROR_PIPE); }, LIBUSB_ERROR_PIPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject(bus());
    // This writes 0x5A to address 0x1006, low address byte first; the predicate's out[0] == 0x06
    // tests that low byte.
    EXPECT_EQ(h().set_cur(1, {0x06, 0x10, 0x5A, 0x00}), c.error);
    EXPECT_EQ(bus().camera(0).reg(0x1006), 0x00) << "the write must not land";
    EXPECT_EQ(bus().trace().back().result, c.error);
    bus().clear_faults();
    EXPECT_EQ(h().set_cur(1, {0x06, 0x10, 0x5A, 0x00}), 4);
    EXPECT_EQ(bus().camera(0).reg(0x1006), 0x5A);
    bus().camera(0).set_reg(0x1006, 0);
  }
}

// The count starts at the call, so the third transfer after it fails, with LIBUSB_ERROR_IO when no
// error is given. The write of 3 never lands, and the fourth leaves 4.
TEST_F(OpenCamera, NthFaultCountsFromNow) {
  bus().fail_transfer(3);
  EXPECT_EQ(h().set_cur(1, {0x06, 0x10, 1, 0}), 4);
  EXPECT_EQ(h().set_cur(1, {0x06, 0x10, 2, 0}), 4);
  EXPECT_EQ(h().set_cur(1, {0x06, 0x10, 3, 0}), LIBUSB_ERROR_IO);
  EXPECT_EQ(h().set_cur(1, {0x06, 0x10, 4, 0}), 4);
  EXPECT_EQ(bus().camera(0).reg(0x1006), 4);
}

// Host still holds its handle and claim when camera 0 is unplugged, and the next transfer on it
// gives LIBUSB_ERROR_NO_DEVICE.
TEST_F(OpenCamera, UnpluggedOrClosedHandlesFailWithNoDevice) {
  bus().camera(0).unplug();
  EXPECT_EQ(h().set_cur(1, {0x06, 0x10, 1, 0}), LIBUSB_ERROR_NO_DEVICE);
}

// The three sleeps add to the virtual clock: 1500 µs plus 2 s (2000000 µs) plus 250000 ns (250 µs)
// make 2001750 µs. Less than two real seconds pass, and reset zeroes the clock.
TEST_F(BusTest, SleepsAdvanceTheVirtualClock) {
  const time_t before = time(nullptr);
  usleep(1500);
  sleep(2);
  const timespec ts{0, 250000};
  nanosleep(&ts, nullptr);
  EXPECT_EQ(bus().slept_us(), 1500u + 2000000u + 250u);
  EXPECT_LE(time(nullptr) - before, 1) << "no real sleeping";
  bus().reset();
  EXPECT_EQ(bus().slept_us(), 0u);
}

}  // namespace
