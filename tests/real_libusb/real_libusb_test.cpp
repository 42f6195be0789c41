// The unmodified tools on Debian's real libusb, with vcam's model behind
// usbfs through the umockdev bed (vcam-umockdev): enumeration order,
// kernel-driver handling, claims, access rights, time-outs and unplugging
// as Linux's libusb does them, not as vcam's libusb stand-in models them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One line of `dorvakctl list`.
struct Listed {
  int index = -1, bus = 0, address = 0;
};

struct Outcome {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out, err;
  double seconds = 0;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines of `text` that contain `what`, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) found.push_back(line);
  return found;
}

class RealLibusb : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/real-libusb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path scene(const std::string& text) {
    const fs::path p = dir_ / "cameras.scene";
    std::ofstream(p) << text;
    return p;
  }
  fs::path events() const { return dir_ / "events.txt"; }

  // Runs `argv` with the given extra environment, in the test's folder.
  Outcome run(std::vector<std::string> argv, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      if (var.rfind("LD_PRELOAD=", 0) != 0 && var.rfind("VCAM_SCENE=", 0) != 0) env.push_back(var);
    }
    // The tools' folders come first for the shell scripts below.
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + fs::path(DORVAKCTL_PATH).parent_path().string() + ":" +
                  fs::path(USB_HOLD_PATH).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp, args;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (std::string& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    Outcome r;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // `program` on the real libusb against `scene_file`.
  Outcome on_bed(const fs::path& scene_file, std::vector<std::string> program) {
    std::vector<std::string> argv = {BED_PATH, "--events", events().string(), scene_file.string()};
    argv.insert(argv.end(), program.begin(), program.end());
    return run(argv);
  }
  // The same program on vcam's libusb stand-in.
  Outcome on_preload(const fs::path& scene_file, std::vector<std::string> program) {
    return run(program, {std::string("LD_PRELOAD=") + VCAM_PRELOAD_PATH, "VCAM_SCENE=" + scene_file.string(),
                         "ASAN_OPTIONS=verify_asan_link_order=0"});
  }

  // The camera with `serial` in `dorvakctl list` on the real libusb.
  Listed listed(const fs::path& scene_file, const std::string& serial) {
    const Outcome list = on_bed(scene_file, {DORVAKCTL_PATH, "list"});
    std::istringstream in(list.out);
    for (std::string line; std::getline(in, line);) {
      Listed c;
      char found[64] = {};
      if (std::sscanf(line.c_str(), "camera %d: bus %d, address %d, serial %63s", &c.index, &c.bus, &c.address,
                      found) == 4 &&
          serial == found)
        return c;
    }
    return {};
  }
  int index_of(const fs::path& scene_file, const std::string& serial) { return listed(scene_file, serial).index; }

  fs::path dir_;
};

// Two cameras of one identifier and one small firmware image each, with
// their flash kept in files of the test's folder.
std::string two_cameras(const fs::path& dir, const std::string& second_extra = "") {
  return "[camera]\nserial = DV2025A001\nrom_model = ROMM24\nfirmware_size = 0x12000\nflash_file = " +
         (dir / "a.flash").string() + "\n[device]\nvid = 0x046d\npid = 0xc52b\n" +
         "[camera]\nserial = DV2024B002\nrom_model = ROMM24\nfirmware_size = 0x12000\nflash_file = " +
         (dir / "b.flash").string() + "\n" + second_extra;
}

TEST_F(RealLibusb, ToolsListBothCamerasInTheOrderOfThePreload) {
  const fs::path s = TWO_CAMERA_SCENE;
  const std::vector<std::vector<std::string>> programs = {{SERIALPROBE_PATH}, {DORVAKCTL_PATH, "list"}};
  for (const auto& program : programs) {
    SCOPED_TRACE(program.back());
    const Outcome real = on_bed(s, program);
    const Outcome model = on_preload(s, program);
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(model.status, 0) << model.err;
    EXPECT_NE(real.out.find("DV2024A001"), std::string::npos) << real.out;
    EXPECT_NE(real.out.find("DV2024B002"), std::string::npos) << real.out;
    // Same cameras at the same indices, with the same bus and address.
    EXPECT_EQ(real.out, model.out);
  }
}

TEST_F(RealLibusb, KernelDriverDetachedAtOpenAndAttachedAgainAtClose) {
  const Outcome r = on_bed(TWO_CAMERA_SCENE, {SERIALPROBE_PATH});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = slurp(events());
  for (const std::string camera : {"1-1", "1-3"}) {  // the other device is 1-2
    SCOPED_TRACE(camera);
    const auto detached = log.find(camera + ": interface 0: kernel driver detached");
    const auto claimed = log.find(camera + ": interface 0 claimed by client");
    const auto attached = log.find(camera + ": interface 0: kernel driver attached");
    ASSERT_NE(detached, std::string::npos) << log;
    ASSERT_NE(claimed, std::string::npos) << log;
    ASSERT_NE(attached, std::string::npos) << log;
    EXPECT_LT(detached, claimed);
    EXPECT_LT(claimed, attached);
    EXPECT_NE(log.find(camera + ": interface 0 at exit: kernel driver bound"), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("1-2: interface 0: kernel driver detached"), std::string::npos) << "only cameras are touched";
}

TEST_F(RealLibusb, InfoAndBurnWithFullCheckOnTheSecondCamera) {
  const fs::path s = scene(two_cameras(dir_));
  const int second = index_of(s, "DV2024B002");  // also writes both flash files
  ASSERT_GE(second, 0);

  const Outcome info = on_bed(s, {DORVAKCTL_PATH, "info", "--device", std::to_string(second)});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("DV2024B002"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("DV2025A001"), std::string::npos) << info.out;

  const std::string first_before = slurp(dir_ / "a.flash");
  ASSERT_EQ(first_before.size(), 256u * 1024u);
  const std::string image = first_before.substr(0, 0x12000);
  std::ofstream(dir_ / "image.bin", std::ios::binary) << image;

  // The image carries the first camera's serial number: --force burns it.
  const Outcome burn =
      on_bed(s, {DORVAKCTL_PATH, "burn", "image.bin", "--full-check", "-q", "--no-backup", "--force", "--device",
                 std::to_string(second)});
  ASSERT_EQ(burn.status, 0) << burn.out << burn.err;
  EXPECT_NE(burn.out.find("every byte verified"), std::string::npos) << burn.out;
  EXPECT_EQ(slurp(dir_ / "a.flash"), first_before) << "the other camera's flash changed";
  EXPECT_EQ(slurp(dir_ / "b.flash").substr(0, image.size()), image);
  // The image carries the first camera's serial number: both cameras list
  // it now, and none the second's.
  const Outcome after = on_bed(s, {DORVAKCTL_PATH, "list"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(lines_with(after.out, ", serial DV2025A001").size(), 2u) << after.out;
  EXPECT_EQ(lines_with(after.out, "DV2024B002").size(), 0u) << after.out;
}

TEST_F(RealLibusb, ClaimRefusedWhileAnotherProcessHoldsTheInterface) {
  const fs::path s = scene("[camera]\nserial = DV2025A001\nrom_model = ROMM24\nbus = 1\naddress = 5\n");
  const Outcome r = on_bed(s, {"sh", "-c",
                           "usb_hold 1 5 held & holder=$!\n"
                           "while [ ! -e held ]; do sleep 0.05; done\n"
                           "dorvakctl list -v; rc=$?\n"
                           "kill $holder; wait $holder; exit $rc"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("cannot open the camera on bus 1, address 5: Resource busy (LIBUSB_ERROR_BUSY): another "
                       "program holds the camera"),
            std::string::npos)
      << r.err;
  const std::string log = slurp(events());
  EXPECT_FALSE(lines_with(log, "claim by client 2 refused, held by client 1").empty()) << log;
}

TEST_F(RealLibusb, NodeWithoutAccessRightsIsReportedAsAccessDenied) {
  const fs::path s = scene("[camera]\nserial = DV2025A001\nrom_model = ROMM24\nopen_error = access\n");
  for (const Outcome& r : {on_bed(s, {DORVAKCTL_PATH, "list"}), on_preload(s, {DORVAKCTL_PATH, "list"})}) {
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("cannot open the camera on bus 1, address 2: Access denied (insufficient permissions)"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(RealLibusb, CameraUnpluggedDuringABurn) {
  // While the burn reads the flash window for its checks (its writes come
  // after some 67000 transfers, minutes on this bed under a sanitizer; the
  // virtual camera's tests cut writes at every tenth).
  const fs::path s = scene(two_cameras(dir_, "unplug_at = 3000\n"));
  const int second = index_of(s, "DV2024B002");
  ASSERT_GE(second, 0);
  fs::remove(dir_ / "b.flash");  // the first camera's image, burnt onto the second
  std::ofstream(dir_ / "image.bin", std::ios::binary) << slurp(dir_ / "a.flash").substr(0, 0x12000);
  const Listed where = listed(s, "DV2024B002");
  ASSERT_EQ(where.bus, 1);
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", where.address);

  const Outcome r = on_bed(s, {"sh", "-c",
                           "dorvakctl burn image.bin --full-check -q -v --no-backup --keep-serial --device " +
                               std::to_string(second) +
                               "; echo \"burn exit $?\"\n"
                               "dorvakctl list\n"
                               "[ -e " + node + " ] && echo 'node still there'\n"
                               "[ -e /sys/devices/pci0000:00/0000:00:14.0/usb1/1-3 ] && echo 'sysfs entry still there'\n"
                               "exit 0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("burn exit 1"), std::string::npos) << r.out << r.err;  // failed, not crashed
  EXPECT_NE(r.err.find("error -4"), std::string::npos) << r.err;              // LIBUSB_ERROR_NO_DEVICE
  EXPECT_NE(r.err.find("reading the flash of camera " + std::to_string(second) +
                       " failed: a USB transfer failed: No such device"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("still there"), std::string::npos) << r.out;
  EXPECT_EQ(lines_with(r.out, "serial DV2025A001").size(), 1u) << r.out;
  // The burn named the camera before writing; the list after it no longer has it.
  EXPECT_EQ(r.out.find("DV2024B002", r.out.find("burn exit")), std::string::npos) << r.out;
  EXPECT_NE(slurp(events()).find("1-3: unplugged"), std::string::npos);
}

TEST_F(RealLibusb, ControlRequestThatNeverCompletesTimesOut) {
  const fs::path s = scene("[camera]\nserial = DV2025A001\nrom_model = ROMM24\nhang_at = 12\n");
  const Outcome real = on_bed(s, {DORVAKCTL_PATH, "list", "-v"});
  // The serial number's flash read waits out libusb's 1000 ms and fails
  // with LIBUSB_ERROR_TIMEOUT; the listing reads it again and the camera
  // answers.  The vcam stand-in does alike.
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_NE(real.out.find("serial DV2025A001"), std::string::npos) << real.out;
  EXPECT_NE(real.err.find("F3 error -7"), std::string::npos) << real.err;
  EXPECT_GE(real.seconds, 1.0);
  EXPECT_LT(real.seconds, 30.0);
  const std::string log = slurp(events());
  EXPECT_NE(log.find("1-1: control transfer never completes"), std::string::npos) << log;
  EXPECT_NE(log.find("1-1: control transfer discarded"), std::string::npos) << log;

  const Outcome model = on_preload(s, {DORVAKCTL_PATH, "list", "-v"});
  EXPECT_EQ(model.status, real.status);
  EXPECT_EQ(model.out, real.out);
  EXPECT_NE(model.err.find("F3 error -7"), std::string::npos) << model.err;
}

// The SDK's camera objects on the real libusb: the listing in the flat
// order with each camera's USB path and serial number, opening by path,
// by serial number and by index, and two cameras open at once; the
// vcam stand-in gives the same answers.
TEST_F(RealLibusb, CameraObjectsListOpenAndWorkSideBySide) {
  const fs::path s = scene(two_cameras(dir_));
  const Outcome list = on_bed(s, {CAMERA_OBJECTS_PATH, "list"});
  ASSERT_EQ(list.status, 0) << list.out << list.err;
  // The other maker's device is 1-2 (addresses are given from 2 on).
  const std::vector<std::string> a = lines_with(list.out, "path 1-1,"), b = lines_with(list.out, "path 1-3,");
  ASSERT_EQ(a.size(), 1u) << list.out;
  ASSERT_EQ(b.size(), 1u) << list.out;
  EXPECT_NE(a[0].find("state 0, usb 0, serial DV2025A001"), std::string::npos) << a[0];
  EXPECT_NE(b[0].find("state 0, usb 0, serial DV2024B002"), std::string::npos) << b[0];
  // In the order of the flat interface, which dorvakctl lists.
  for (const char* serial : {"DV2025A001", "DV2024B002"}) {
    const Listed flat = listed(s, serial);
    char entry[96];
    std::snprintf(entry, sizeof entry, "camera %d: path 1-", flat.index);
    EXPECT_EQ(lines_with(list.out, entry).size(), 1u) << list.out;
    EXPECT_NE(list.out.find(serial, list.out.find(entry)), std::string::npos);
  }
  EXPECT_EQ(on_preload(s, {CAMERA_OBJECTS_PATH, "list"}).out, list.out);

  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"open", "path", "1-3"}, "path 1-3, bus 1, address 4, serial DV2024B002"},
      {{"open", "serial", "DV2025A001"}, "path 1-1, bus 1, address 2, serial DV2025A001"},
      {{"open", "index", std::to_string(index_of(s, "DV2024B002"))}, "path 1-3, bus 1, address 4, serial DV2024B002"},
      {{"two", "DV2025A001", "DV2024B002"}, "both open: DV2025A001 and DV2024B002"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> program = {CAMERA_OBJECTS_PATH};
    program.insert(program.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Outcome real = on_bed(s, program);
    EXPECT_EQ(real.status, 0) << real.out << real.err;
    EXPECT_NE(real.out.find(c.expected), std::string::npos) << real.out;
    EXPECT_EQ(on_preload(s, program).out, real.out);
  }
  const std::string log = slurp(events());
  for (const std::string camera : {"1-1", "1-3"})
    EXPECT_NE(log.find(camera + ": interface 0 at exit: kernel driver bound"), std::string::npos) << log;
}

// A camera another process holds is listed as busy and refused by an
// open; the other camera is listed and opened as usual.
TEST_F(RealLibusb, CameraObjectsShowABusyCameraAndRefuseIt) {
  const fs::path s = scene("[camera]\nserial = DV2025A001\nrom_model = ROMM24\nbus = 1\naddress = 5\n"
                           "[camera]\nserial = DV2024B002\nrom_model = ROMM24\n");
  const std::string objects = CAMERA_OBJECTS_PATH;
  const Outcome r = on_bed(s, {"sh", "-c",
                           "usb_hold 1 5 held & holder=$!\n"
                           "while [ ! -e held ]; do sleep 0.05; done\n" +
                               objects + " list\n" + objects + " open path 1-1\n" + objects +
                               " open path 1-2\n"
                               "kill $holder; wait $holder; exit 0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_with(r.out, "path 1-1, bus 1, address 5, state 2, usb -6, serial -").size(), 1u) << r.out;
  EXPECT_EQ(lines_with(r.out, "path 1-2, bus 1, address 2, state 0, usb 0, serial DV2024B002").size(), 1u) << r.out;
  EXPECT_NE(r.out.find("open path 1-1 failed: code 0, failure 2, usb -6"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("opened: path 1-2, bus 1, address 2, serial DV2024B002"), std::string::npos) << r.out;
}

TEST_F(RealLibusb, BedRefusesWhatItCannotShow) {
  struct Case {
    std::string scene, message;
  } cases[] = {
      {"[camera]\nserial = X\n[bogus]\n", "unknown section 'bogus'"},
      {"[camera]\ndescriptor_unreadable = yes\n", "descriptor_unreadable cannot be shown"},
      {"[camera]\nopen_error = io\n", "only open_error = access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    const Outcome r = on_bed(scene(c.scene), {SERIALPROBE_PATH});
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "the program must not run";
  }
}

}  // namespace
