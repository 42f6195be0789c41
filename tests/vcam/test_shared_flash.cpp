// One camera for several processes: a camera with a `flash_file` keeps its
// flash array and the non-volatile bits of its status register in that file,
// mapped by every process whose scene names it, and its interface claims
// hold against the other processes.  Each test runs a second process (a
// fork that loads its own scene, as a second program would) beside the
// test's own and lets the two take turns through pipes.
#include "host.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

using host::BusTest;
using host::Host;

// A second process and two pipes for taking turns with it.
class Peer {
 public:
  // Starts `body` in a child process; its result (0: all went as expected,
  // else the number of the check that failed) is its exit status.
  explicit Peer(const std::function<int(Peer&)>& body) {
    if (::pipe(to_child_) != 0 || ::pipe(to_parent_) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);  // the child must not write this process's pending output again
    pid_ = ::fork();
    // Each side keeps only its own ends, so that it reads an end of file
    // once the other is gone.
    if (pid_ == 0) {
      close_fd(to_child_[1]);
      close_fd(to_parent_[0]);
    } else {
      close_fd(to_child_[0]);
      close_fd(to_parent_[1]);
    }
    if (pid_ == 0) {
      in_child_ = true;
      int status = 100;
      try {
        status = body(*this);
      } catch (...) {
      }
      std::fflush(nullptr);
      ::_exit(status);
    }
  }
  ~Peer() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      finish();
    }
    for (int& fd : {std::ref(to_child_[0]), std::ref(to_child_[1]), std::ref(to_parent_[0]), std::ref(to_parent_[1])})
      close_fd(fd);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Hands the turn to the other process, and waits for it to come back.
  void pass() { ::write(in_child_ ? to_parent_[1] : to_child_[1], "x", 1); }
  bool await() {
    char c;
    return ::read(in_child_ ? to_child_[0] : to_parent_[0], &c, 1) == 1;
  }
  // The child's exit status (128 + signal when killed).
  int finish() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void kill_now() { ::kill(pid_, SIGKILL); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int to_child_[2] = {-1, -1}, to_parent_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool in_child_ = false, reaped_ = false;
};

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class SharedFlash : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    dir_ = ::testing::TempDir() + "vcam_shared_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str());
    flash_ = dir_ + "/cam.flash";
  }
  void TearDown() override {
    bus().reset();  // unmaps the file before it goes
    std::system(("rm -rf '" + dir_ + "'").c_str());
    BusTest::TearDown();
  }

  // A camera whose firmware writes the flash without opcodes from the host,
  // on the flash file, with `more` keys.
  std::string Scene(const std::string& more = "") const {
    return "[camera]\nrom_model = ROMM01\nkernel_driver = no\nflash_file = " + flash_ + "\n" + more;
  }
  static bool Load(const std::string& scene) {
    std::string error;
    const bool ok = vcam::load_scene(scene, &error);
    if (!ok) std::fprintf(stderr, "scene: %s\n", error.c_str());
    return ok;
  }

  std::string dir_, flash_;
};

constexpr uint32_t kPieces = 0x3F000;  // erased: past the firmware image

std::vector<uint8_t> Piece(int turn) { return std::vector<uint8_t>(8, static_cast<uint8_t>(0xA0 + turn)); }

// One turn on the camera: claim it, find the other process's last piece,
// write this turn's, let go.  0 when all went as expected.
int Turn(vcam::Camera& cam, int turn) {
  Host h(cam, nullptr);
  if (!h.handle()) return 1;
  if (turn > 0 && h.flash_read(kPieces + 8 * static_cast<uint32_t>(turn - 1), 8) != Piece(turn - 1)) return 2;
  return h.flash_write(kPieces + 8 * static_cast<uint32_t>(turn), Piece(turn)) == 11 ? 0 : 3;
}

// The two processes take turns with the camera, each claiming it for its
// turn and writing an 8-byte piece of one erased area: each finds the
// other's last piece on its turn, and at the end the array and the file
// hold every piece of both.
TEST_F(SharedFlash, TwoProcessesTakingTurnsWriteOneArray) {
  constexpr int kTurns = 16;  // even turns the child's, odd turns this process's
  const std::string scene = Scene("protected = no\n");
  Peer child([&](Peer& p) {
    if (!Load(scene)) return 10;
    for (int turn = 0; turn < kTurns; turn += 2) {
      if (turn > 0 && !p.await()) return 11;
      if (const int wrong = Turn(vcam::Bus::get().camera(0), turn)) return wrong;
      p.pass();
    }
    return 0;
  });
  ASSERT_TRUE(Load(scene));
  for (int turn = 1; turn < kTurns; turn += 2) {
    ASSERT_TRUE(child.await());
    ASSERT_EQ(Turn(bus().camera(0), turn), 0) << "turn " << turn;
    if (turn + 1 < kTurns) child.pass();  // after the last turn the child is gone: no one reads
  }
  EXPECT_EQ(child.finish(), 0);
  const std::vector<uint8_t> contents = bus().camera(0).flash_contents();
  for (int turn = 0; turn < kTurns; ++turn)
    EXPECT_EQ(std::vector<uint8_t>(contents.begin() + kPieces + 8 * turn, contents.begin() + kPieces + 8 * turn + 8),
              Piece(turn))
        << turn;
  EXPECT_EQ(read_file(flash_), contents) << "the file is the chip";
  EXPECT_THROW(bus().camera(0).flash(), std::logic_error) << "no vector of its own";
}

// Block protect and SRWD are non-volatile, kept in PATH.status: what one
// process sets, the next finds, whatever its scene says; the write-enable
// latch is not kept.  A new status file starts as a shipped camera.
TEST_F(SharedFlash, StatusBitsOutliveTheProcessLatchesDoNot) {
  const std::string scene = Scene("protected = yes\n");
  Peer first([&](Peer&) {
    if (!Load(scene)) return 1;
    Host h(vcam::Bus::get().camera(0), nullptr);
    if (h.status() != 0x9C) return 2;  // SRWD and BP0-2: shipped
    vcam::Bus::get().camera(0).set_flash_status(vcam::kStatusWel);  // unprotected, latch set
    return h.status() == vcam::kStatusWel ? 0 : 3;
  });
  ASSERT_EQ(first.finish(), 0);
  ASSERT_TRUE(Load(scene));
  {
    Host h(bus().camera(0), nullptr);
    EXPECT_EQ(h.status(), 0x00) << "protection lifted by the other process, latch cleared";
  }
  bus().reset();
  std::remove((flash_ + ".status").c_str());
  ASSERT_TRUE(Load(scene));
  Host h(bus().camera(0), nullptr);
  EXPECT_EQ(h.status(), 0x9C);
}

// A claim of the shared camera's interface 0 holds against the other
// process (claims refused, requests to the interface fail), until the
// holder is gone, even killed.  The holder claims through libusb, or as the
// umockdev bed does for its program (Camera::hold_across_processes).
TEST_F(SharedFlash, AClaimHoldsAgainstOtherProcessesUntilTheHolderIsGone) {
  struct Case {
    const char* holder;
    std::function<bool(vcam::Camera&)> hold;  // true when it holds interface 0, kept until the process ends
  } cases[] = {
      {"libusb_claim_interface",
       [](vcam::Camera& cam) { return (new Host(cam, nullptr))->handle() != nullptr; }},  // never closed
      {"the bed's hold", [](vcam::Camera& cam) { return cam.hold_across_processes(0, true); }},
  };
  const std::string scene = Scene();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    Peer holder([&](Peer& p) {
      if (!Load(scene) || !c.hold(vcam::Bus::get().camera(0))) return 1;
      p.pass();
      p.await();  // killed while waiting
      return 2;
    });
    ASSERT_TRUE(holder.await());
    ASSERT_TRUE(Load(scene));
    EXPECT_FALSE(bus().camera(0).hold_across_processes(0, true)) << "the bed's claim is refused too";
    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_device_handle* h = libusb_open_device_with_vid_pid(nullptr, 0x4e7a, 0x91c3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    unsigned char reply[11] = {};
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x81, 0x0500, 0x0300, reply, 11, 1000), LIBUSB_ERROR_IO);
    EXPECT_EQ(libusb_claim_interface(h, 1), 0) << "interface 1 is free";
    holder.kill_now();
    EXPECT_EQ(holder.finish(), 128 + SIGKILL);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x81, 0x0500, 0x0300, reply, 11, 1000), 11);
    libusb_close(h);
    libusb_exit(nullptr);
    bus().reset();
  }
}

// The fault keys count each process's own transfers: with the two
// processes taking turns on the one camera, each sees the fault at its own
// nth transfer.
TEST_F(SharedFlash, FaultKeysCountEachProcesssOwnTransfers) {
  struct Case {
    const char* keys;
    std::vector<int> results;  // of six memory-type reads in a row
  } cases[] = {
      {"fail_after_transfers = 4\n", {11, 11, 11, 11, LIBUSB_ERROR_IO, LIBUSB_ERROR_IO}},
      {"hang_at = 3\n", {11, 11, LIBUSB_ERROR_TIMEOUT, 11, 11, 11}},
      {"unplug_at = 5\n", {11, 11, 11, 11, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE}},
  };
  // One read in a turn of its own: the camera opened for it and let go.
  const auto read_in_turn = [] {
    Host h(vcam::Bus::get().camera(0), nullptr);
    if (!h.handle()) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);  // gone from this process's bus
    unsigned char reply[11] = {};
    return libusb_control_transfer(h.handle(), 0xA1, 0x81, 0x0500, 0x0300, reply, 11, 1000);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const std::string scene = Scene(c.keys);
    Peer child([&](Peer& p) {
      if (!Load(scene)) return 1;
      int wrong = 0;
      for (const int expected : c.results) {
        if (!p.await()) return 2;
        wrong += read_in_turn() != expected;
        p.pass();
      }
      return wrong ? 3 : 0;
    });
    ASSERT_TRUE(Load(scene));
    for (size_t k = 0; k < c.results.size(); ++k) {
      EXPECT_EQ(read_in_turn(), c.results[k]) << k;
      child.pass();
      ASSERT_TRUE(child.await());
    }
    EXPECT_EQ(child.finish(), 0);
    bus().reset();
  }
}

// A flash file that cannot be the chip is refused with the file's name and
// the reason, and the scene changes nothing.
TEST_F(SharedFlash, UnusableFlashFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* reason;
  } cases[] = {
      {"empty", [](const std::string& p) { std::ofstream(p, std::ios::binary); }, "is empty"},
      {"larger", [](const std::string& p) { std::ofstream(p, std::ios::binary) << std::string(256 * 1024 + 1, 'x'); },
       "is larger than the flash"},
      {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, "cannot be opened: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name;
    c.make(path);
    std::string error;
    EXPECT_FALSE(vcam::load_scene("[camera]\nflash_file = " + path + "\n", &error));
    EXPECT_NE(error.find("flash file '" + path + "' " + c.reason), std::string::npos) << error;
    EXPECT_EQ(bus().camera_count(), 0);
  }
}

}  // namespace
