// Several threads and libusb contexts on one virtual bus: transfers to two
// cameras at once, lists, opens and closes from many threads while cameras
// are being added, contexts side by side, the virtual clock, and the scene's
// fault keys counted per camera.
#include "host.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using host::BusTest;
using host::Host;

// Runs fn(0) ... fn(n - 1) on n threads at once and waits for them.
void on_threads(int n, const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(fn, i);
  for (auto& t : threads) t.join();
}

// Unclaimed, undetached cameras that a test opens itself.
vcam::CameraConfig plain_camera() {
  vcam::CameraConfig cfg;
  cfg.kernel_driver_bound = false;
  cfg.protected_at_start = false;
  return cfg;
}

// Two threads, each with its own camera, talk at once: every read returns
// what the same thread wrote, and each camera's count and trace hold its
// own thread's transfers only.  Once with the default context shared by
// both threads, once with a context per thread.
TEST_F(BusTest, TwoThreadsDriveTwoCamerasAtOnce) {
  for (const bool own_contexts : {false, true}) {
    SCOPED_TRACE(own_contexts ? "a context per thread" : "the default context");
    bus().reset();
    vcam::Camera* cams[2] = {&bus().add_camera(plain_camera()), &bus().add_camera(plain_camera())};
    constexpr int kRounds = 300;  // a write and a read (two transfers) each
    std::atomic<int> mixed_up{0};
    on_threads(2, [&](int i) {
      libusb_context* ctx = nullptr;
      if (own_contexts) {
        ASSERT_EQ(libusb_init(&ctx), 0);
      }
      {
        Host h(*cams[i], ctx);
        ASSERT_NE(h.handle(), nullptr);
        for (int k = 0; k < kRounds; ++k) {
          const uint8_t mine = static_cast<uint8_t>(i * 0x80 + k % 0x80);
          h.write(0x1006, mine);
          if (h.read(0x1006) != mine) ++mixed_up;
        }
      }
      if (own_contexts) libusb_exit(ctx);
    });
    EXPECT_EQ(mixed_up.load(), 0);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE("camera " + std::to_string(i));
      EXPECT_EQ(cams[i]->index(), i);
      EXPECT_EQ(cams[i]->transfer_count(), 3u * kRounds);
      const std::vector<vcam::Transfer> trace = bus().trace_of(i);
      ASSERT_EQ(trace.size(), 3u * kRounds);
      for (const vcam::Transfer& t : trace)
        if (t.is_set() && t.out.size() == 4 && t.out[3] == 0x00) {
          EXPECT_EQ(t.out[2] & 0x80, i * 0x80) << "a write of the other thread";
        }
    }
    EXPECT_EQ(bus().transfer_count(), 6u * kRounds);
  }
}

// Four threads list, open and close every device over and over, two on the
// default context and two on contexts of their own, while a fifth adds
// cameras as a second fixture building its scene would.  Nothing leaks, and
// each context's objects are its own.
TEST_F(BusTest, ListsOpensAndClosesFromManyThreads) {
  bus().add_camera();
  bus().add_device(0x046d, 0xc52b);
  std::atomic<int> failures{0};
  on_threads(5, [&](int i) {
    if (i == 4) {
      for (int k = 0; k < 20; ++k) bus().add_camera();
      return;
    }
    libusb_context* ctx = nullptr;
    if (libusb_init(i % 2 ? &ctx : nullptr) != 0) ++failures;
    for (int round = 0; round < 100; ++round) {
      libusb_device** list = nullptr;
      const ssize_t n = libusb_get_device_list(ctx, &list);
      if (n < 2) ++failures;
      for (ssize_t d = 0; d < n; ++d) {
        libusb_device_descriptor desc{};
        libusb_device_handle* h = nullptr;
        if (libusb_get_device_descriptor(list[d], &desc) != 0 || libusb_open(list[d], &h) != 0) {
          ++failures;
          continue;
        }
        if (libusb_kernel_driver_active(h, 0) < 0) ++failures;
        libusb_close(h);
      }
      libusb_free_device_list(list, 1);
    }
    const vcam::Bus::ContextUse use = bus().context_use(ctx);
    if (ctx && (!use.alive || use.open_handles || use.live_device_lists || use.referenced_devices)) ++failures;
    libusb_exit(ctx);
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bus().camera_count(), 21);
  EXPECT_EQ(bus().live_contexts(), 0);
}

// Two handles of one camera from two threads claim interface 0 at the same
// moment: exactly one gets it, every time.
TEST_F(BusTest, ConcurrentClaimsOfOneInterfaceHaveOneWinner) {
  vcam::Camera& cam = bus().add_camera(plain_camera());
  ASSERT_EQ(libusb_init(nullptr), 0);
  for (int round = 0; round < 50; ++round) {
    libusb_device_handle* h[2] = {nullptr, nullptr};
    int result[2] = {1, 1};
    on_threads(2, [&](int i) {
      h[i] = libusb_open_device_with_vid_pid(nullptr, 0x4e7a, 0x91c3);
      result[i] = libusb_claim_interface(h[i], 0);
    });
    EXPECT_EQ(std::min(result[0], result[1]), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(std::max(result[0], result[1]), 0);
    EXPECT_EQ(bus().claimed_interfaces(cam.index()), 1);
    libusb_close(h[0]);
    libusb_close(h[1]);
  }
  libusb_exit(nullptr);
}

// Contexts alive at once each have their own device objects and reference
// counts; the device behind them is one (a claim through one context holds
// against the other), and ending one context leaves the other working.
TEST_F(BusTest, ContextsSideBySideKeepTheirOwnDevices) {
  bus().add_camera(plain_camera());
  libusb_context *a = nullptr, *b = nullptr;
  ASSERT_EQ(libusb_init(&a), 0);
  ASSERT_EQ(libusb_init(&b), 0);
  libusb_device **la = nullptr, **lb = nullptr;
  ASSERT_EQ(libusb_get_device_list(a, &la), 1);
  ASSERT_EQ(libusb_get_device_list(b, &lb), 1);
  EXPECT_NE(la[0], lb[0]);
  libusb_device* kept = libusb_ref_device(lb[0]);
  libusb_free_device_list(lb, 1);
  EXPECT_EQ(bus().context_use(b).referenced_devices, 1) << "the extra reference";
  EXPECT_EQ(bus().context_use(a).live_device_lists, 1);
  EXPECT_EQ(bus().context_use(nullptr).live_device_lists, 0) << "the default context holds nothing";

  libusb_device_handle *ha = nullptr, *hb = nullptr;
  ASSERT_EQ(libusb_open(la[0], &ha), 0);
  ASSERT_EQ(libusb_open(kept, &hb), 0);
  libusb_free_device_list(la, 1);
  ASSERT_EQ(libusb_claim_interface(ha, 0), 0);
  EXPECT_EQ(libusb_claim_interface(hb, 0), LIBUSB_ERROR_BUSY);
  libusb_close(ha);
  libusb_exit(a);
  EXPECT_FALSE(bus().context_use(a).alive);
  EXPECT_EQ(libusb_claim_interface(hb, 0), 0) << "the other context goes on";
  libusb_close(hb);
  libusb_unref_device(kept);
  const vcam::Bus::ContextUse use = bus().context_use(b);
  EXPECT_TRUE(use.alive);
  EXPECT_EQ(use.open_handles + use.live_device_lists + use.referenced_devices, 0);
  libusb_exit(b);
}

// Each thread starts a 30 ms sector erase on its own camera, then sleeps in
// quarter milliseconds while the others do the same: its camera is still
// busy after 29 ms of its own sleeps and done after 30, whatever the other
// threads slept; the bus adds up every thread's sleeps.
TEST_F(BusTest, EachThreadsSleepsAdvanceTheCamerasItDrives) {
  constexpr int kThreads = 4;
  std::vector<vcam::Camera*> cams;
  for (int i = 0; i < kThreads; ++i) cams.push_back(&bus().add_camera(plain_camera()));
  std::atomic<int> wrong{0};
  on_threads(kThreads, [&](int i) {
    Host h(*cams[static_cast<size_t>(i)], nullptr);
    h.wren();
    h.spi({0x20, 0x00, 0x10, 0x00});  // sector erase at 0x1000
    if (!cams[static_cast<size_t>(i)]->flash_busy()) ++wrong;
    for (int q = 0; q < 29 * 4; ++q) usleep(250);
    if (!cams[static_cast<size_t>(i)]->flash_busy()) ++wrong;
    for (int q = 0; q < 4; ++q) usleep(250);
    if (cams[static_cast<size_t>(i)]->flash_busy()) ++wrong;
    if (bus().slept_us_this_thread() != 30000) ++wrong;
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(bus().slept_us(), kThreads * 30000u);
  EXPECT_EQ(bus().slept_us_this_thread(), 0u);
}

// The scene's count keys count the transfers of their own camera, exact
// while another thread talks to another camera: the first camera fails
// after 50 transfers (its count kept in a file), the second hangs at its
// 40th (the time-out on its thread's clock) and leaves the bus at its 60th.
TEST_F(BusTest, SceneFaultKeysCountEachCamerasOwnTransfers) {
  const std::string count_file = ::testing::TempDir() + "vcam_threads_count";
  std::remove(count_file.c_str());
  std::string error;
  ASSERT_TRUE(vcam::load_scene("[camera]\nkernel_driver = no\nfail_after_transfers = 50\ntransfer_count_file = " +
                                   count_file + "\n[camera]\nkernel_driver = no\nhang_at = 40\nunplug_at = 60\n",
                               &error))
      << error;
  // Index of each transfer's result, 1-based, as each thread saw them.
  std::vector<int> results[2];
  uint64_t slept[2] = {0, 0};
  on_threads(2, [&](int i) {
    Host h(bus().camera(i), nullptr);
    for (int k = 0; k < 80; ++k) {
      unsigned char reply[11] = {};
      results[i].push_back(libusb_control_transfer(h.handle(), 0xA1, 0x81, 0x0500, 0x0300, reply, 11, 1000));
    }
    slept[i] = bus().slept_us_this_thread();
  });
  for (int k = 1; k <= 80; ++k) {
    SCOPED_TRACE("transfer " + std::to_string(k));
    EXPECT_EQ(results[0][static_cast<size_t>(k - 1)], k <= 50 ? 11 : LIBUSB_ERROR_IO);
    const int second = k == 40 ? LIBUSB_ERROR_TIMEOUT : k >= 60 ? LIBUSB_ERROR_NO_DEVICE : 11;
    EXPECT_EQ(results[1][static_cast<size_t>(k - 1)], second);
  }
  EXPECT_EQ(slept[0], 0u);
  EXPECT_EQ(slept[1], 1000000u) << "libusb's time-out, on the thread that waited";
  ASSERT_TRUE(vcam::write_transfer_counts(&error)) << error;
  std::ifstream f(count_file);
  uint64_t counted = 0;
  f >> counted;
  EXPECT_EQ(counted, 80u);
  EXPECT_EQ(bus().camera(0).transfer_count(), 80u);
  EXPECT_EQ(bus().camera(1).transfer_count(), 60u) << "none reach it once it has left the bus";
  std::remove(count_file.c_str());
}

// A camera's own nth-transfer fault is exact while other cameras are busy.
TEST_F(BusTest, CameraFaultCountsItsOwnTransfers) {
  vcam::Camera& a = bus().add_camera(plain_camera());
  vcam::Camera& b = bus().add_camera(plain_camera());
  a.fail_transfer(25, LIBUSB_ERROR_PIPE);
  int first_failure[2] = {0, 0};
  on_threads(2, [&](int i) {
    Host h(i == 0 ? a : b, nullptr);
    for (int k = 1; k <= 40 && !first_failure[i]; ++k)
      if (h.set_cur(1, {0x06, 0x10, 0x01, 0x00}) != 4) first_failure[i] = k;
  });
  EXPECT_EQ(first_failure[0], 25);
  EXPECT_EQ(first_failure[1], 0);
}

}  // namespace
