// dorvakctl end to end: the built tool run as a user runs it, against
// virtual cameras whose flash persists between runs in files of the test's
// own directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "preload_environment.h"
#include "shell_words.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Json = nlohmann::json;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// "key: value" lines of info, by key.
std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(' ', colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Two cameras of the default identifier; the second on another bus at a
// fixed address, so that list shows what the bus reports.
constexpr const char* kTwoCameras = R"(
[camera]
serial = DV2025A001
chip_id = 0xE1
rom_model = ROMM24
cus_ver = CV-2.01.00
day_ver = 2025031001
code_ver = V2010
flash_file = @DIR@/cam0.flash

[device]
vid = 0x046d
pid = 0xc52b

[camera]
serial = DV2024B002
chip_id = 0xF3
rom_model = ROMM24
bus = 2
address = 7
flash_file = @DIR@/cam1.flash
)";

// A camera whose flash refuses writes in the middle of a burn.
constexpr const char* kWriteFault = R"(
[camera]
serial = DV2025A001
flash_file = @DIR@/cam0.flash
[camera]
serial = DV2024B002
unwritable = 0x8000-0x8007
flash_file = @DIR@/cam1.flash
)";

// The second camera has another ROM model: its firmware keeps the
// parameter table elsewhere.
constexpr const char* kOtherRomModel = R"(
[camera]
serial = DV2025A001
rom_model = ROMM24
flash_file = @DIR@/cam0.flash
[camera]
serial = DV2024B002
rom_model = ROMM06V1
flash_file = @DIR@/cam1.flash
)";

class Dorvakctl : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/dorvakctl-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void UseScene(std::string text) {
    for (size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir_);
    std::ofstream(Path("scene")) << text;
    NoteCameraLocations(text);
  }

  // The tool's index of the scene's camera `cam` (0 = the first [camera]
  // of the scene).  The tool numbers cameras in libusb's order, not in the
  // scene's, so the camera is found in `list` by its bus and address.
  std::string Dev(int cam) const {
    const std::string at = ": " + locations_.at(static_cast<size_t>(cam)) + ",";
    std::stringstream lines(Dorvak({"list"}).out);
    for (std::string line; std::getline(lines, line);)
      if (Contains(line, at)) return line.substr(7, line.find(':') - 7);  // "camera N: bus B, address A, ..."
    ADD_FAILURE() << "camera " << cam << " (" << locations_.at(static_cast<size_t>(cam)) << ") is not listed";
    return "99";
  }

  // "bus B, address A" of every camera of the scene: the address given, or
  // the next free one of its bus from 2 on, as the virtual bus assigns them.
  void NoteCameraLocations(const std::string& text) {
    locations_.clear();
    std::vector<std::pair<int, int>> devices;  // (bus, address) of every section
    std::vector<bool> is_camera;
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line == "[camera]" || line == "[device]") {
        devices.emplace_back(1, 0);
        is_camera.push_back(line == "[camera]");
      } else if (!devices.empty() && line.rfind("bus = ", 0) == 0) {
        devices.back().first = std::stoi(line.substr(6));
      } else if (!devices.empty() && line.rfind("address = ", 0) == 0) {
        devices.back().second = std::stoi(line.substr(10));
      }
    }
    for (size_t i = 0; i < devices.size(); ++i) {
      auto& [bus, address] = devices[i];
      for (int a = 2; address == 0; ++a) {
        bool used = false;
        for (size_t j = 0; j < i; ++j) used = used || (devices[j].first == bus && devices[j].second == a);
        if (!used) address = a;
      }
      if (is_camera[i]) locations_.push_back("bus " + std::to_string(bus) + ", address " + std::to_string(address));
    }
  }

  // Runs dorvakctl with `args` against the scene; stdout and stderr kept apart.
  ToolRun Dorvak(const std::vector<std::string>& args, const std::string& stdout_to = "") const {
    return Run(DORVAKCTL_PATH, args, stdout_to);
  }
  ToolRun Fwdemo(const std::vector<std::string>& args) const { return Run(FWDEMO_PATH, args, ""); }

  // Runs `program` with `args` against the scene; its standard output goes
  // to `stdout_to` when given (and is then not read back).  With
  // `interrupt_after`, the program gets SIGINT once its standard error has
  // shown that text.
  ToolRun Run(const char* program, const std::vector<std::string>& args, const std::string& stdout_to,
              const char* interrupt_after = nullptr) const {
    ToolRun run;
    const std::string out_path = stdout_to.empty() ? Path("stdout") : stdout_to, err_path = Path("stderr");
    // Backups, records and the writers' lock files stay in the test's
    // folder (the virtual cameras' USB paths are the same in every test).
    mkdir(Path("run").c_str(), 0700);
    std::vector<std::string> env = test_support::PreloadEnvironment(
        VCAM_PRELOAD_PATH, Path("scene"), {"XDG_STATE_HOME=" + Path("state"), "XDG_RUNTIME_DIR=" + Path("run")});
    std::vector<char*> envp = test_support::EnvironmentPointers(env);

    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    int pipe_ends[2] = {-1, -1};
    if (interrupt_after != nullptr) {
      EXPECT_EQ(pipe(pipe_ends), 0);
      posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
      posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
      posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
      if (interrupt_after != nullptr) {
        close(pipe_ends[1]);
        bool sent = false;
        char buffer[4096];
        for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
          run.err.append(buffer, static_cast<size_t>(n));
          if (!sent && Contains(run.err, interrupt_after)) sent = kill(pid, SIGINT) == 0;
        }
        close(pipe_ends[0]);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = stdout_to.empty() ? Slurp(out_path) : "";
    if (interrupt_after == nullptr) run.err = Slurp(err_path);
    return run;
  }

  // Starts `program` (dorvakctl unless given) with `args` against the
  // scene, its standard output and error going to files named after `tag`;
  // Finish waits for it.
  pid_t Start(const std::vector<std::string>& args, const std::string& tag,
              const char* program = DORVAKCTL_PATH) const {
    mkdir(Path("run").c_str(), 0700);
    std::vector<std::string> env = test_support::PreloadEnvironment(
        VCAM_PRELOAD_PATH, Path("scene"), {"XDG_STATE_HOME=" + Path("state"), "XDG_RUNTIME_DIR=" + Path("run")});
    std::vector<char*> envp = test_support::EnvironmentPointers(env);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, Path(tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, Path(tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  ToolRun Finish(pid_t pid, const std::string& tag) const {
    ToolRun run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = Slurp(Path(tag + ".out"));
    run.err = Slurp(Path(tag + ".err"));
    return run;
  }

  // The whole flash of camera i as the last run left it.
  Bytes Flash(int i) const { return ReadBytes(Path("cam" + std::to_string(i) + ".flash")); }

  // The first `size` bytes of the scene's camera i's flash, exported with the tool.
  Bytes Export(int i, const std::string& name, size_t size = 0x20000) const {
    const ToolRun run = Dorvak({"read", Path(name), "--size", std::to_string(size), "-d", Dev(i), "-q"});
    EXPECT_EQ(run.status, 0) << run.err;
    return ReadBytes(Path(name));
  }

  // The restore command a failed write printed ("put it back with: ..."),
  // followed word for word as a user types it.
  ToolRun FollowAdvice(const std::string& err) const {
    const std::string lead = "put it back with: ";
    const size_t at = err.find(lead);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no advice in: " << err;
      return {};
    }
    std::string command = err.substr(at + lead.size(), err.find('\n', at) - at - lead.size());
    const size_t note = command.find(" (the camera as it was");
    if (note != std::string::npos) command.resize(note);
    const std::vector<std::string> words = test_support::ShellWords(command);
    EXPECT_TRUE(!words.empty() && words[0] == "dorvakctl") << command;
    return Dorvak(std::vector<std::string>(words.begin() + 1, words.end()));
  }
  // The record of the unfinished write to the camera at USB path `path`.
  std::string RecordOf(const std::string& path) const { return Path("state/dorvakctl/unfinished/" + path + ".txt"); }

  std::string dir_;
  std::vector<std::string> locations_;
};

TEST_F(Dorvakctl, ListShowsEveryCameraWithBusAddressAndSerial) {
  UseScene(kTwoCameras);
  const ToolRun run = Dorvak({"list"});
  EXPECT_EQ(run.status, 0) << run.err;
  // In libusb's order: the highest bus first.
  EXPECT_EQ(run.out,
            "camera 0: bus 2, address 7, serial DV2024B002\n"
            "camera 1: bus 1, address 2, serial DV2025A001\n");
  EXPECT_EQ(run.err, "");  // the SDK's own console lines stay off both streams

  const ToolRun verbose = Dorvak({"list", "-v"});
  EXPECT_EQ(verbose.out, run.out);
}

TEST_F(Dorvakctl, InfoDescribesTheSelectedCamera) {
  UseScene(kTwoCameras);
  const ToolRun run = Dorvak({"info", "--device", Dev(1)});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::map<std::string, std::string> f = Fields(run.out);
  EXPECT_EQ(f.at("camera"), Dev(1) + " (bus 2, address 7)");
  EXPECT_EQ(f.at("chip"), "0xF3");
  EXPECT_EQ(f.at("ROM size"), "128 KiB");
  EXPECT_EQ(f.at("ROM model").rfind("M24R0, version 1", 0), 0u) << f.at("ROM model");
  EXPECT_EQ(f.at("flash family"), "MXIC");
  EXPECT_EQ(f.at("firmware version"), "V123-CV1.02.03-4-V202406_15_01-CUSTOMER01");
  EXPECT_EQ(f.at("vendor:product"), "4e7a:91c3");
  EXPECT_EQ(f.at("serial number"), "DV2024B002");
  EXPECT_EQ(f.at("product"), "Dorvak RGB-D Camera");
  EXPECT_EQ(f.at("manufacturer"), "Dorvak");
  EXPECT_EQ(f.at("interface"), "Dorvak Video");

  const ToolRun first = Dorvak({"info", "--device", Dev(0)});
  EXPECT_EQ(Fields(first.out).at("firmware version"), "V201-CV2.01.00-0-V202503_10_01-CUSTOMER01");
}

TEST_F(Dorvakctl, UnreadableParameterTableIsShownAndFails) {
  UseScene(R"(
[camera]
serial = DV2025A001
[camera]
serial = DV2024B002
unreadable = 0x10000-0x10FFF
)");
  const ToolRun list = Dorvak({"list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out,
            "camera 0: bus 1, address 3, serial (unreadable)\n"
            "camera 1: bus 1, address 2, serial DV2025A001\n");
  EXPECT_TRUE(Contains(list.err, "dorvakctl: the serial number of some camera could not be read")) << list.err;

  const ToolRun info = Dorvak({"info", "-d", Dev(1)});
  EXPECT_EQ(info.status, 1);
  const std::map<std::string, std::string> f = Fields(info.out);
  EXPECT_EQ(f.at("chip"), "0xE1");  // what does not live in the table is still shown
  EXPECT_EQ(f.at("serial number"), "(unreadable)");
  EXPECT_EQ(f.at("vendor:product"), "(unreadable)");
  EXPECT_TRUE(Contains(info.err, "dorvakctl: camera " + Dev(1) + ": some items could not be read")) << info.err;
}

class DorvakctlBurn : public Dorvakctl, public ::testing::WithParamInterface<bool> {};

TEST_P(DorvakctlBurn, BurnsWithProgressAndExportGivesTheImageBack) {
  const bool full_check = GetParam();
  UseScene(kTwoCameras);
  const Bytes image = Export(0, "image.bin");
  ASSERT_EQ(image.size(), 0x20000u);

  const std::string second = Dev(1);
  // The image carries the first camera's serial number: --force burns it.
  std::vector<std::string> args = {"burn", Path("image.bin"), "--device", second, "--force"};
  if (!full_check) args.push_back("--fast-check");
  const ToolRun burn = Dorvak(args);
  ASSERT_EQ(burn.status, 0) << burn.err;
  EXPECT_TRUE(Contains(burn.err, "warning: the camera's serial number DV2024B002 becomes DV2025A001 (force)"))
      << burn.err;
  EXPECT_TRUE(Contains(burn.out, "camera " + second + ": serial DV2024B002, bus 2, address 7 (--path usb:2-1): burning " +
                                     Path("image.bin") + "\n")) << burn.out;
  EXPECT_TRUE(Contains(burn.out, "camera " + second + ": burnt 131072 bytes from " + Path("image.bin") + ", " +
                                     (full_check ? "every byte verified" : "verified by samples") + "\n"))
      << burn.out;
  EXPECT_TRUE(Contains(burn.err, "erasing    [########################################] 100%\n")) << burn.err;
  EXPECT_TRUE(Contains(burn.err, "writing    [########################################] 100%\n")) << burn.err;
  EXPECT_EQ(Contains(burn.err, "verifying  [########################################] 100%\n"), full_check) << burn.err;

  EXPECT_EQ(Export(1, "back.bin"), image);
  EXPECT_EQ(Dorvak({"list"}).out,
            "camera 0: bus 2, address 7, serial DV2025A001\n"
            "camera 1: bus 1, address 2, serial DV2025A001\n");
}

INSTANTIATE_TEST_SUITE_P(Verification, DorvakctlBurn, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "FullCheck" : "Sampled"; });

TEST_F(Dorvakctl, BurnCanKeepTheCamerasSerialNumber) {
  UseScene(kTwoCameras);
  const Bytes image = Export(0, "image.bin");
  const ToolRun burn = Dorvak({"burn", Path("image.bin"), "-d", Dev(1), "--keep-serial", "-q"});
  ASSERT_EQ(burn.status, 0) << burn.err;
  EXPECT_TRUE(Contains(burn.out, "camera " + Dev(1) + ": serial number DV2024B002 kept\n")) << burn.out;
  EXPECT_EQ(ReadBytes(Path("image.bin")), image);
  EXPECT_EQ(Fields(Dorvak({"info", "-d", Dev(1)}).out).at("serial number"), "DV2024B002");

  // Only the serial slot (table at 0x10000) and the CRC record after the
  // table differ from the image.
  const Bytes burnt = Export(1, "burnt.bin");
  ASSERT_EQ(burnt.size(), image.size());
  for (size_t i = 0; i < image.size(); ++i) {
    const bool serial_slot = i >= 0x100C0 && i < 0x10100;
    const bool crc = i == 0x11014 || i == 0x11015;
    if (!serial_slot && !crc) {
      ASSERT_EQ(burnt[i], image[i]) << "at " << i;
    }
  }
  EXPECT_NE(burnt, image);
}

TEST_F(Dorvakctl, QuietBurnShowsNoProgress) {
  UseScene(kTwoCameras);
  Export(0, "image.bin");
  const ToolRun burn = Dorvak({"-q", "burn", Path("image.bin"), "-d", Dev(1), "--keep-serial"});
  EXPECT_EQ(burn.status, 0) << burn.err;
  EXPECT_EQ(burn.err, "");
}

TEST_F(Dorvakctl, MalformedImagesAreRefusedAndNothingIsWritten) {
  UseScene(kOtherRomModel);
  const Bytes good = Export(0, "good.bin");
  const Bytes foreign = Export(1, "foreign.bin");
  const Bytes flash0 = Flash(0), flash1 = Flash(1);
  const std::string first = Dev(0);  // the camera whose ROM model `good` was made for

  struct Case {
    const char* name;
    std::function<Bytes()> image;
    const char* message;
  };
  const Case cases[] = {
      {"empty", [] { return Bytes(); }, "the image is empty; nothing was sent"},
      {"not whole pieces", [&] { return Bytes(good.begin(), good.end() - 3); }, "is not a multiple of 8 bytes"},
      {"no sector table", [&] { return Bytes(good.begin(), good.begin() + 0x168); }, "is too short"},
      {"beyond the flash-data reach", [&] { Bytes b = good; b.resize(256 * 1024 + 8, 0xFF); return b; },
       "is larger than the flash window"},
      {"table cut off", [&] { return Bytes(good.begin(), good.begin() + 0x10800); }, "does not lie inside the image"},
      {"other ROM model", [&] { return foreign; }, "not made for this camera's ROM model"},
      {"damaged table", [&] { Bytes b = good; b[0x10000 + 0xC0 + 2] ^= 0x01; return b; }, "does not match its CRC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path("bad.bin"), c.image());
    const ToolRun run = Dorvak({"burn", Path("bad.bin"), "-d", first});
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    EXPECT_FALSE(Contains(run.err, "writing")) << run.err;
    EXPECT_EQ(Flash(0), flash0);
    EXPECT_EQ(Flash(1), flash1);
  }

  const ToolRun missing = Dorvak({"burn", Path("no-such-image.bin"), "-d", first});
  EXPECT_EQ(missing.status, 4);
  EXPECT_TRUE(Contains(missing.err, Path("no-such-image.bin") + ": cannot open")) << missing.err;
}

TEST_F(Dorvakctl, SetStringsThenListShowsTheNewSerial) {
  UseScene(kTwoCameras);
  const ToolRun set = Dorvak({"set-strings", "-d", Dev(1), "--new-serial", "SN-0000000000000000000000000031",
                          "--product", "Bench Camera", "--pid", "91c4"});
  ASSERT_EQ(set.status, 0) << set.err;
  const std::string second = Dev(1);
  EXPECT_TRUE(Contains(set.out, "camera " + second + ": serial number SN-0000000000000000000000000031\n"
                                "camera " + second + ": product Bench Camera\n"
                                "camera " + second + ": vendor:product 4e7a:91c4\n")) << set.out;
  EXPECT_TRUE(Contains(set.err, "reading")) << set.err;

  EXPECT_EQ(Dorvak({"list"}).out,
            "camera 0: bus 2, address 7, serial SN-0000000000000000000000000031\n"
            "camera 1: bus 1, address 2, serial DV2025A001\n");
  const std::map<std::string, std::string> f = Fields(Dorvak({"info", "-d", second}).out);
  EXPECT_EQ(f.at("product"), "Bench Camera");
  EXPECT_EQ(f.at("manufacturer"), "Dorvak");  // not asked for: kept
  EXPECT_EQ(f.at("vendor:product"), "4e7a:91c4");
  EXPECT_EQ(f.at("firmware version"), "V123-CV1.02.03-4-V202406_15_01-CUSTOMER01");
}

TEST_F(Dorvakctl, SetStringsRefusesWhatTheTableCannotHold) {
  UseScene(kTwoCameras);
  Dorvak({"list"});
  const Bytes flash0 = Flash(0), flash1 = Flash(1);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--new-serial", std::string(32, 'S')}, "32 characters, at most 31 fit"},
      {{"--product", "Kamera \xc3\xa4"}, "only printable ASCII"},
      {{"--vid", "12345"}, "up to 4 hexadecimal digits"},
      {{}, "nothing to change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"set-strings"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Dorvak(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    EXPECT_EQ(Flash(0), flash0);
    EXPECT_EQ(Flash(1), flash1);
  }
}

TEST_F(Dorvakctl, OnlyTheSelectedCameraIsTouched) {
  UseScene(kTwoCameras);
  const Bytes image = Export(0, "image.bin");
  const Bytes flash0 = Flash(0), flash1 = Flash(1);

  ASSERT_EQ(Dorvak({"burn", Path("image.bin"), "--device", Dev(1), "-q", "--force"}).status, 0);
  EXPECT_EQ(Flash(0), flash0);
  const Bytes burnt = Flash(1);
  EXPECT_EQ(Bytes(burnt.begin(), burnt.begin() + 0x20000), image);
  EXPECT_NE(Flash(1), flash1);

  const Bytes burnt1 = Flash(1);
  ASSERT_EQ(Dorvak({"set-strings", "--device", Dev(1), "--new-serial", "SECOND", "-q"}).status, 0);
  EXPECT_EQ(Flash(0), flash0);
  EXPECT_NE(Flash(1), burnt1);
}

TEST_F(Dorvakctl, BurnInterruptedByAFaultFailsClearly) {
  UseScene(kWriteFault);
  Export(0, "image.bin");
  const ToolRun run = Dorvak({"burn", Path("image.bin"), "-d", Dev(1), "--keep-serial"});
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(Contains(run.out, "burnt")) << run.out;
  EXPECT_TRUE(Contains(run.err, "writing    [##########")) << run.err;  // the bar got part of the way
  EXPECT_TRUE(Contains(run.err, "dorvakctl: burning camera " + Dev(1) + " failed: a USB transfer failed"))
      << run.err;
  EXPECT_TRUE(Contains(run.err, "may be left erased or partly written")) << run.err;
  EXPECT_NE(Export(1, "after.bin"), ReadBytes(Path("image.bin")));
}

TEST_F(Dorvakctl, FlashOfAnUnknownFamilyIsNeverWritten) {
  UseScene(R"(
[camera]
serial = DV2025A001
flash_file = @DIR@/cam0.flash
[camera]
serial = DV2024B002
flash = unknown
flash_file = @DIR@/cam1.flash
)");
  Export(0, "image.bin");
  const Bytes flash1 = Flash(1);
  const std::string second = Dev(1);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"burn", Path("image.bin"), "-d", second}, {"set-strings", "--new-serial", "X", "-d", second}}) {
    SCOPED_TRACE(args[0]);
    const ToolRun run = Dorvak(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, "camera " + second + ": the flash did not identify itself")) << run.err;
    EXPECT_FALSE(Contains(run.err, "writing")) << run.err;
    EXPECT_EQ(Flash(1), flash1);
  }
}

TEST_F(Dorvakctl, ReadRefusesAnOutputItCannotWrite) {
  UseScene(kTwoCameras);
  const ToolRun run = Dorvak({"export", Path("no-such-dir/flash.bin"), "-q"});
  EXPECT_EQ(run.status, 4);
  EXPECT_TRUE(Contains(run.err, "cannot write " + Path("no-such-dir/flash.bin"))) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST_F(Dorvakctl, ExitStatusesOfBadCommandLinesAndMissingCameras) {
  UseScene(kTwoCameras);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{}, 2, "A subcommand is required"},
      {{"flash"}, 2, "dorvakctl: "},
      {{"--vidpid", "4e7a91c", "list"}, 2, "expected 8 hexadecimal digits"},
      {{"--device", "-1", "info"}, 2, "dorvakctl: "},
      {{"burn"}, 2, "FILE is required"},
      {{"read", "x.bin", "--size", "0"}, 2, "dorvakctl: "},
      {{"read", "x.bin", "--size", "262145"}, 2, "dorvakctl: "},
      {{"--device", "2", "info"}, 3, "there is no camera 2: 2 camera(s) 4e7a:91c3 found"},
      {{"--vidpid", "12345678", "list"}, 3, "no camera 1234:5678 found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ToolRun run = Dorvak(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(Dorvakctl, EveryCommandHasHelpWithTheExitStatuses) {
  UseScene(kTwoCameras);
  for (const char* command : {"", "list", "info", "read", "export", "burn", "set-strings", "restore", "verify"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    if (*command) args.push_back(command);
    args.push_back("--help");
    const ToolRun run = Dorvak(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Contains(run.out, "\nExit status:\n  0 ")) << run.out;
    EXPECT_TRUE(Contains(run.out, "the operation failed on the camera")) << run.out;
    // Laid out for 80 columns and for help2man, without the parser's words.
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 79u) << line;
      for (const char* artefact : {"REQUIRED", "Needs:", "Excludes:", "TEXT", "INT:", "Subcommands"}) {
        EXPECT_FALSE(Contains(line, artefact)) << line;
      }
    }
  }
}

// ------------------------------------------------------------------ files

// Output targets as a careless user gives them: nothing is replaced that is
// not a regular file, and a read-only file is kept unless --force.
TEST_F(Dorvakctl, ReadWritesEveryKindOfTargetWithoutReplacingIt) {
  UseScene(kTwoCameras);
  const std::string node = Path("null"), fifo = Path("fifo"), link = Path("link"), linked = Path("linked.bin"),
                    readonly = Path("readonly.bin");
  ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "tests run as root";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  WriteBytes(linked, Bytes(3, 1));
  ASSERT_EQ(symlink("linked.bin", link.c_str()), 0);
  WriteBytes(readonly, Bytes(3, 2));
  ASSERT_EQ(chmod(readonly.c_str(), 0444), 0);

  struct stat st;
  ASSERT_EQ(Dorvak({"read", node, "--size", "16", "-q"}).status, 0);
  ASSERT_EQ(lstat(node.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node stays a device";

  std::string from_fifo;
  std::thread reader([&] { from_fifo = Slurp(fifo); });
  const ToolRun to_fifo = Dorvak({"read", fifo, "--size", "16", "-q"});
  reader.join();
  EXPECT_EQ(to_fifo.status, 0) << to_fifo.err;
  EXPECT_EQ(from_fifo.size(), 16u);
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  ASSERT_EQ(Dorvak({"read", link, "--size", "16", "-q"}).status, 0);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(ReadBytes(linked).size(), 16u) << "and its target got the flash";

  const ToolRun refused = Dorvak({"read", readonly, "--size", "16", "-q"});
  EXPECT_EQ(refused.status, 4);
  EXPECT_TRUE(Contains(refused.err, "read-only")) << refused.err;
  EXPECT_EQ(ReadBytes(readonly), Bytes(3, 2));
  ASSERT_EQ(Dorvak({"read", readonly, "--size", "16", "-q", "--force"}).status, 0);
  EXPECT_EQ(ReadBytes(readonly).size(), 16u);
  ASSERT_EQ(stat(readonly.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u) << "the mode is kept";

  // No temporary is left beside the outputs.
  const ToolRun ls = Run("/bin/ls", {"-A", dir_}, "");
  EXPECT_FALSE(Contains(ls.out, ".part")) << ls.out;
  EXPECT_FALSE(Contains(ls.out, ".readonly")) << ls.out;
}

// An output that cannot be written is named once with the system's reason,
// and leaves nothing behind.
TEST_F(Dorvakctl, UnwritableOutputsNameThePathAndTheReason) {
  UseScene(kTwoCameras);
  const std::string sock = Path("sock");
  const std::string missing = Path("missing/flash.bin"), loop = Path("loop");
  ASSERT_EQ(symlink("loop", loop.c_str()), 0);
  ASSERT_EQ(mknod(sock.c_str(), S_IFSOCK | 0644, 0), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {missing, "dorvakctl: cannot write " + missing + ": No such file or directory\n"},
      {loop, "dorvakctl: cannot write " + loop + ": Too many levels of symbolic links\n"},
      {sock, "dorvakctl: cannot write " + sock + ": it is a socket\n"},
      {dir_, "dorvakctl: cannot write " + dir_ + ": it is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ToolRun run = Dorvak({"read", c.path, "--size", "16", "-q"});
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.err, c.message);
  }
  const ToolRun ls = Run("/bin/ls", {"-A", dir_}, "");
  EXPECT_FALSE(Contains(ls.out, ".tmp-")) << ls.out;
}

// Inputs that are not files, or larger than the flash window, are refused
// before they are read whole: the tools neither hang nor fill memory.
TEST_F(Dorvakctl, InputsThatAreNotImagesAreRefusedAtOnce) {
  UseScene(kTwoCameras);
  Dorvak({"list"});
  const Bytes flash0 = Flash(0), flash1 = Flash(1);
  const std::string node = Path("zero"), fifo = Path("fifo"), big = Path("big.bin");
  ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0) << "tests run as root";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  WriteBytes(big, Bytes(256 * 1024 + 1, 0xFF));
  struct Case {
    std::string path;
    const char* message;
  };
  const Case cases[] = {
      {dir_, "is a directory"}, {node, "is a device"}, {fifo, "is a FIFO"}, {big, "larger than the flash window"}};
  for (const Case& c : cases) {
    for (const char* command : {"burn", "restore", "verify"}) {
      SCOPED_TRACE(std::string(command) + " " + c.path);
      const ToolRun run = Dorvak({command, c.path, "--path", "2-7"});
      EXPECT_EQ(run.status, 4);
      EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    }
    SCOPED_TRACE("fwdemo " + c.path);
    const ToolRun demo = Fwdemo({"--image", c.path});
    EXPECT_EQ(demo.status, 1);
    EXPECT_TRUE(Contains(demo.err, c.message)) << demo.err;
  }
  EXPECT_EQ(Flash(0), flash0);
  EXPECT_EQ(Flash(1), flash1);
}

TEST_F(Dorvakctl, FailedWritesToStandardOutputFail) {
  UseScene(kTwoCameras);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"list"}, {"info"}, {"list", "--json"}}) {
    SCOPED_TRACE(args[0]);
    const ToolRun run = Dorvak(args, "/dev/full");
    EXPECT_EQ(run.status, 4);
    EXPECT_TRUE(Contains(run.err, "cannot write to standard output")) << run.err;
  }
}

// -------------------------------------------------------- camera selection

TEST_F(Dorvakctl, WritesRefuseToGuessAmongSeveralCameras) {
  UseScene(kTwoCameras);
  const Bytes image = Export(0, "image.bin");
  const std::string first = Dev(0), second = Dev(1);
  const Bytes flash0 = Flash(0), flash1 = Flash(1);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-q", "burn", Path("image.bin")}, {"set-strings", "--product", "X"}, {"restore", Path("image.bin")}}) {
    SCOPED_TRACE(args[1]);
    const ToolRun run = Dorvak(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(Contains(run.err, "2 cameras 4e7a:91c3 are attached; choose one with --serial SN")) << run.err;
    EXPECT_TRUE(Contains(run.err, "camera " + second + ": bus 2, address 7, serial DV2024B002")) << run.err;
  }
  EXPECT_EQ(Flash(0), flash0);
  EXPECT_EQ(Flash(1), flash1);

  // Each way of naming the second camera reaches it and only it, and the
  // output names it before the write.
  for (const std::vector<std::string>& select : std::vector<std::vector<std::string>>{
           {"--serial", "DV2024B002"}, {"--path", "2-7"}, {"-d", second}}) {
    SCOPED_TRACE(select[0]);
    std::vector<std::string> args = select;
    args.insert(args.end(), {"set-strings", "--product", "Named " + select[0], "-q", "--no-backup"});
    const ToolRun run = Dorvak(args);
    ASSERT_EQ(run.status, 0) << run.err;
    // Named by its USB path, which stays the same when it is plugged in again.
    EXPECT_TRUE(Contains(run.out, "camera " + second + ": serial DV2024B002, bus 2, address 7 (--path usb:2-1): rewriting"))
        << run.out;
    EXPECT_EQ(Flash(0), flash0);
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case bad[] = {
      {{"--serial", "NOPE", "info"}, 3, "no camera 4e7a:91c3 matches the selection"},
      {{"--path", "3-1", "info"}, 3, "no camera 4e7a:91c3 matches the selection"},
      {{"--path", "2-7", "-d", first, "info"}, 3, "matches the selection"},
      {{"--path", "27", "info"}, 2, "expected a USB path (such as 1-2, 3-1.4 or usb:1-2) or BUS-ADDRESS"},
      {{"--path", "2-1.", "info"}, 2, "expected a USB path"},
      {{"--device", "-1", "info"}, 2, "expected a number from 0 to 999 (decimal, or hexadecimal after 0x), got '-1'"},
      {{"--device", "99999999999999999999", "info"}, 2, "'99999999999999999999' is out of range: from 0 to 999"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ToolRun run = Dorvak(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    EXPECT_LT(run.err.size(), 400u) << "no number of hundreds of digits: " << run.err;
  }
}

// A camera that cannot be opened or claimed no longer hides the others,
// and what is refused it names the reason.
TEST_F(Dorvakctl, CamerasThatCannotBeOpenedAreListedWithTheReason) {
  struct Case {
    const char* fault;
    const char* reason;
  };
  const Case cases[] = {
      {"open_error = access", "Access denied (insufficient permissions) (LIBUSB_ERROR_ACCESS): this user may not open "
                              "the camera; install the udev rule lib/udev/rules.d/70-dorvak-camera.rules"},
      {"open_error = io", "Input/Output Error (LIBUSB_ERROR_IO)"},
      {"claim_failures = 1000\nclaim_error = busy", "Resource busy (LIBUSB_ERROR_BUSY): another program holds the camera"},
  };
  for (const Case& c : cases) {
    for (int broken : {0, 1}) {
      SCOPED_TRACE(std::string(c.fault) + " on camera " + std::to_string(broken));
      std::string scene;
      for (int i = 0; i < 2; ++i)
        scene += "[camera]\nserial = SN" + std::to_string(i) + "\naddress = " + std::to_string(10 + i) + "\n" +
                 (i == broken ? std::string(c.fault) + "\n" : "");
      UseScene(scene);
      const ToolRun list = Dorvak({"list"});
      EXPECT_EQ(list.status, 0) << list.err;
      const std::string good = "camera 0: bus 1, address " + std::to_string(11 - broken) + ", serial SN" +
                               std::to_string(1 - broken) + "\n";
      const std::string bad =
          "camera -: bus 1, address " + std::to_string(10 + broken) + ", cannot be used: " + c.reason;
      EXPECT_TRUE(Contains(list.out, good)) << list.out;
      EXPECT_TRUE(Contains(list.out, bad)) << list.out;

      const ToolRun json = Dorvak({"list", "--json"});
      EXPECT_EQ(json.status, 0);
      const Json listed = Json::parse(json.out);
      ASSERT_EQ(listed.size(), 2u) << json.out;
      const Json& unusable = listed[broken == 0 ? 1 : 0];  // libusb lists the higher address first
      const Json& usable = listed[broken == 0 ? 0 : 1];
      EXPECT_EQ(unusable["index"], nullptr);
      EXPECT_EQ(unusable["address"], 10 + broken);
      EXPECT_EQ(unusable["path"], "1-" + std::to_string(10 + broken));
      EXPECT_EQ(unusable["usb_path"], "1-" + std::to_string(1 + broken));  // ports in the order of adding
      EXPECT_EQ(unusable["serial"], nullptr);
      EXPECT_EQ(unusable["openable"], false);
      EXPECT_TRUE(Contains(unusable["reason"].get<std::string>(), c.reason)) << json.out;
      EXPECT_EQ(usable["index"], 0);
      EXPECT_EQ(usable["serial"], "SN" + std::to_string(1 - broken));
      EXPECT_EQ(usable["openable"], true);
      EXPECT_EQ(usable["reason"], nullptr);

      const ToolRun chosen = Dorvak({"--path", "1-" + std::to_string(10 + broken), "info"});
      EXPECT_EQ(chosen.status, 3);
      EXPECT_TRUE(Contains(chosen.err, c.reason)) << chosen.err;
      // A write says so too (once a listing's probe would have ended),
      // also when another program (not a writer) holds the camera.
      const ToolRun write = Dorvak({"--path", "1-" + std::to_string(10 + broken), "set-strings", "--product", "P", "-q"});
      EXPECT_EQ(write.status, 3);
      EXPECT_TRUE(Contains(write.err, "the camera at bus 1, address " + std::to_string(10 + broken) +
                                          " cannot be used: " + c.reason))
          << write.err;
    }
  }

  UseScene("[camera]\nopen_error = access\n");
  const ToolRun none = Dorvak({"list"});
  EXPECT_EQ(none.status, 3);
  EXPECT_TRUE(Contains(none.out, "cannot be used: Access denied")) << none.out;
  const ToolRun info = Dorvak({"info"});
  EXPECT_EQ(info.status, 3);
  EXPECT_TRUE(Contains(info.err, "no camera 4e7a:91c3 could be opened\ndorvakctl: cannot open the camera on bus 1, "
                                 "address 2: Access denied (insufficient permissions) (LIBUSB_ERROR_ACCESS): this user "
                                 "may not open"))
      << info.err;
}

// Another program's listing claims each camera for a moment to see whether
// it is free.  A camera busy for a few claims only is waited for, by
// readers and by writers, whose lock does not keep listings away.
TEST_F(Dorvakctl, ACameraBusyForAMomentIsWaitedFor) {
  const std::vector<std::vector<std::string>> commands = {
      {"info"}, {"list"}, {"set-strings", "--product", "Later", "-q"}};
  for (const std::vector<std::string>& command : commands) {
    for (int claims : {8, 30}) {
      SCOPED_TRACE(command.front() + " after " + std::to_string(claims) + " busy claims");
      UseScene("[camera]\nserial = SN0\nclaim_failures = " + std::to_string(claims) + "\nclaim_error = busy\n");
      const ToolRun run = Dorvak(command);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_FALSE(Contains(run.out, "cannot be used")) << run.out;
    }
  }
}

// The wait is for the other program, so it lasts in real time: here
// another process holds the camera for 0.4 s (the tools' sleeps pass no
// real time under the virtual camera, so a wait counted in sleeps would
// give up long before).
TEST_F(Dorvakctl, ACameraAnotherProgramHoldsForAMomentIsWaitedForInRealTime) {
  UseScene(kTwoCameras);
  const std::vector<std::vector<std::string>> commands = {
      {"--path", "2-7", "info"}, {"list"}, {"--path", "2-7", "set-strings", "--product", "Later", "-q"}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.at(command.size() > 1 ? 2 : 0));
    const std::string ready = Path("held");
    std::filesystem::remove(ready);
    const pid_t holder = Start({"2", "7", ready, "400"}, "holder", USB_HOLD_PATH);
    while (!std::filesystem::exists(ready) && waitpid(holder, nullptr, WNOHANG) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(std::filesystem::exists(ready)) << Slurp(Path("holder.err"));
    const ToolRun run = Dorvak(command);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(Contains(run.out, "cannot be used")) << run.out;
    EXPECT_EQ(Finish(holder, "holder").status, 0);
  }
  EXPECT_EQ(Fields(Dorvak({"--path", "2-7", "info"}).out).at("product"), "Later");
}

// A camera whose descriptor cannot be read is not counted: the numbers
// shift, so writes name the camera they reach, and --serial finds the
// right one.
TEST_F(Dorvakctl, WritesNameTheCameraTheyReach) {
  UseScene(R"(
[camera]
serial = FIRST
descriptor_unreadable = yes
flash_file = @DIR@/cam0.flash
[camera]
serial = SECOND
flash_file = @DIR@/cam1.flash
)");
  const ToolRun run = Dorvak({"set-strings", "-d", "0", "--product", "X", "-q", "--no-backup"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "camera 0: serial SECOND, bus 1, address 3 (--path usb:1-2): rewriting")) << run.out;
  const ToolRun missing = Dorvak({"--serial", "FIRST", "set-strings", "--product", "Y", "-q"});
  EXPECT_EQ(missing.status, 3);
}

// ------------------------------------------------ backups, restore, verify

TEST_F(Dorvakctl, EveryWriteKeepsABackupThatRestoreAndVerifyUse) {
  UseScene(kTwoCameras);
  // The camera's own firmware with one byte of code changed.
  Bytes image = Export(1, "image.bin");
  image[0x1000] ^= 0xFF;
  WriteBytes(Path("image.bin"), image);
  const Bytes before = Flash(1);
  const std::string name = "camera " + Dev(1);
  const std::string list = Dorvak({"list"}).out;

  const ToolRun burn = Dorvak({"burn", Path("image.bin"), "--path", "2-7", "-q"});
  ASSERT_EQ(burn.status, 0) << burn.err;
  const std::string prefix = name + ": backup of 262144 bytes of flash written to " + Path("state") +
                             "/dorvakctl/backups/DV2024B002-bus2-addr7-";
  ASSERT_TRUE(Contains(burn.out, prefix)) << burn.out;
  const size_t at = burn.out.find(prefix) + prefix.size() - std::string("DV2024B002-bus2-addr7-").size() -
                    std::string(Path("state") + "/dorvakctl/backups/").size();
  const std::string backup = burn.out.substr(at, burn.out.find('\n', at) - at);
  EXPECT_LT(burn.out.find("backup of"), burn.out.find("burning")) << "the backup is kept before the first write";
  EXPECT_EQ(ReadBytes(backup), Bytes(before.begin(), before.begin() + 256 * 1024));

  const ToolRun same = Dorvak({"verify", Path("image.bin"), "--path", "2-7", "-q"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, name + ": the flash matches " + Path("image.bin") + " (131072 bytes)\n");
  const ToolRun differs = Dorvak({"verify", backup, "--path", "2-7", "-q"});
  EXPECT_EQ(differs.status, 1);
  EXPECT_TRUE(Contains(differs.out, name + ": the flash differs from " + backup + ": first at 0x")) << differs.out;
  const ToolRun json = Dorvak({"verify", backup, "--path", "2-7", "--json"});
  EXPECT_EQ(json.status, 1);
  const Json verified = Json::parse(json.out);
  EXPECT_EQ(verified["equal"], false);
  EXPECT_TRUE(verified["first_difference"].is_number_unsigned()) << json.out;
  EXPECT_EQ(verified["size"], 256 * 1024);

  const ToolRun restore = Dorvak({"restore", backup, "--path", "2-7", "-q", "--backup", Path("second.bin")});
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(Dorvak({"verify", backup, "--path", "2-7", "-q"}).status, 0);
  EXPECT_EQ(Dorvak({"list"}).out, list);

  // A set-strings backup holds the parameter region; restoring it keeps
  // the flash after it.
  const ToolRun set =
      Dorvak({"--path", "2-7", "set-strings", "--new-serial", "CHANGED", "-q", "--backup", Path("table.bin")});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(ReadBytes(Path("table.bin")).size(), 0x14000u);
  // It carries the serial number the camera had: --force puts it back.
  const ToolRun other = Dorvak({"restore", Path("table.bin"), "--path", "2-7", "-q", "--no-backup"});
  EXPECT_EQ(other.status, 4);
  EXPECT_TRUE(Contains(other.err, "carries serial number DV2024B002, the camera CHANGED")) << other.err;
  ASSERT_EQ(Dorvak({"restore", Path("table.bin"), "--path", "2-7", "-q", "--no-backup", "--force"}).status, 0);
  EXPECT_EQ(Dorvak({"verify", backup, "--path", "2-7", "-q"}).status, 0);

  // The backup never overwrites the input, nor a read-only file.
  const ToolRun onto_input = Dorvak({"burn", Path("image.bin"), "--path", "2-7", "-q", "--backup", Path("image.bin")});
  EXPECT_EQ(onto_input.status, 4);
  EXPECT_TRUE(Contains(onto_input.err, "the file exists, and a backup never replaces a file")) << onto_input.err;
  EXPECT_EQ(ReadBytes(Path("image.bin")), image);
}

// ------------------------------------------------------ damaged tables

TEST_F(Dorvakctl, SetStringsNeverSealsADamagedTable) {
  constexpr const char* kTableFault = R"(
[camera]
serial = DV2025A001
flash_file = @DIR@/cam0.flash
[camera]
serial = DV2024B002
flash_file = @DIR@/cam1.flash
@FAULT@
)";
  auto scene = [&](const std::string& fault) {
    std::string text = kTableFault;
    text.replace(text.find("@FAULT@"), 7, fault);
    UseScene(text);
  };
  scene("");
  Dorvak({"list"});
  const Bytes original = Flash(1);
  scene("unwritable = 0x10100-0x10107");
  const ToolRun first =
      Dorvak({"--path", "1-3", "set-strings", "--new-serial", "NEWSER", "-q", "--backup", Path("b.bin")});
  EXPECT_EQ(first.status, 1);
  EXPECT_TRUE(Contains(first.err, "the table may now be damaged; put it back with: dorvakctl --path usb:1-2 restore "
                                  "--adopt '" + RecordOf("1-2") + "' '" + Path("b.bin") + "'")) << first.err;
  const Bytes damaged = Flash(1);

  scene("");
  ToolRun retry = Dorvak({"--path", "1-3", "set-strings", "--new-serial", "NEWSER", "-q", "--backup", Path("c.bin")});
  EXPECT_EQ(retry.status, 2);
  // Its serial number cannot be read: the record is named, not guessed.
  EXPECT_TRUE(Contains(retry.err, "(record " + RecordOf("1-2") + "): backup " + Path("b.bin"))) << retry.err;
  retry = Dorvak({"--path", "1-3", "set-strings", "--new-serial", "NEWSER", "-q", "--backup", Path("c.bin"),
                  "--adopt", RecordOf("1-2")});
  EXPECT_EQ(retry.status, 1);
  EXPECT_TRUE(Contains(retry.err, "its parameter table is damaged")) << retry.err;
  // The retry names the backup of the first attempt, not the one it would keep.
  EXPECT_TRUE(Contains(retry.err, "' '" + Path("b.bin") + "'")) << retry.err;
  EXPECT_EQ(Flash(1), damaged) << "nothing is written over a damaged table";

  ASSERT_EQ(FollowAdvice(first.err).status, 0);
  EXPECT_EQ(Flash(1), original);
}

TEST_F(Dorvakctl, KeepSerialNeverBurnsAnotherCamerasSerial) {
  UseScene(kWriteFault);
  const Bytes image = Export(0, "image.bin");
  const std::string second = Dev(1);
  const ToolRun first =
      Dorvak({"burn", Path("image.bin"), "--path", "1-3", "--keep-serial", "-q", "--backup", Path("b.bin")});
  EXPECT_EQ(first.status, 1);
  EXPECT_TRUE(Contains(first.out, "camera " + second + ": serial DV2024B002, bus 1, address 3"))
      << "the serial is shown first";
  EXPECT_TRUE(Contains(first.err, "' '" + Path("b.bin") + "'")) << first.err;

  UseScene(R"(
[camera]
serial = DV2025A001
flash_file = @DIR@/cam0.flash
[camera]
serial = DV2024B002
flash_file = @DIR@/cam1.flash
)");
  const Bytes damaged = Flash(1);
  // Without the record of the failed burn (another user, another machine)
  // nothing tells the serial number the camera had: the burn is refused.
  ASSERT_EQ(rename(Path("state").c_str(), Path("state.kept").c_str()), 0);
  const ToolRun blind = Dorvak({"burn", Path("image.bin"), "--path", "1-3", "--keep-serial", "-q"});
  EXPECT_EQ(blind.status, 4);
  EXPECT_TRUE(Contains(blind.err, "its serial number cannot be read")) << blind.err;
  EXPECT_TRUE(Contains(blind.err, "--new-serial SN")) << blind.err;
  EXPECT_EQ(Flash(1), damaged);
  // fwdemo refuses the same camera rather than give it the other's serial.
  const ToolRun demo = Fwdemo({"--camera", second, "--image", Path("image.bin")});
  EXPECT_EQ(demo.status, 1);
  EXPECT_TRUE(Contains(demo.err, "its serial number cannot be read")) << demo.err;
  EXPECT_EQ(Flash(1), damaged);

  // The retry finds the record: the serial number the first attempt read.
  ASSERT_EQ(std::system(("rm -rf '" + Path("state") + "'").c_str()), 0);
  ASSERT_EQ(rename(Path("state.kept").c_str(), Path("state").c_str()), 0);
  const ToolRun unsure = Dorvak({"burn", Path("image.bin"), "--path", "1-3", "--keep-serial", "-q"});
  EXPECT_EQ(unsure.status, 2);
  EXPECT_TRUE(Contains(unsure.err, "--adopt RECORD")) << unsure.err;
  EXPECT_EQ(Flash(1), damaged);
  const ToolRun demoUnsure = Fwdemo({"--camera", second, "--image", Path("image.bin")});
  EXPECT_EQ(demoUnsure.status, 1);
  EXPECT_TRUE(Contains(demoUnsure.err, "(record " + RecordOf("1-2") + ")")) << demoUnsure.err;
  EXPECT_EQ(Flash(1), damaged);
  const ToolRun demoOther = Fwdemo({"--camera", second, "--image", Path("image.bin"), "--adopt", Path("x.txt")});
  EXPECT_EQ(demoOther.status, 1);
  EXPECT_TRUE(Contains(demoOther.err, "there is no record of an unfinished write")) << demoOther.err;
  const ToolRun retry =
      Dorvak({"burn", Path("image.bin"), "--path", "1-3", "--keep-serial", "-q", "--adopt", RecordOf("1-2")});
  ASSERT_EQ(retry.status, 0) << retry.err;
  EXPECT_TRUE(Contains(retry.err, Path("b.bin") + " holds the camera as it was before it and is kept")) << retry.err;
  EXPECT_TRUE(Contains(Dorvak({"list"}).out, "camera " + second + ": bus 1, address 3, serial DV2024B002\n"));
}

TEST_F(Dorvakctl, FwdemoRefusesImagesThatDoNotFitAndBoundsItsSize) {
  UseScene(kOtherRomModel);
  const Bytes good = Export(0, "good.bin");
  Bytes damaged = good;
  damaged[0x10000 + 0xC0 + 2] ^= 0x01;
  WriteBytes(Path("damaged.bin"), damaged);
  Export(1, "foreign.bin");
  const Bytes flash0 = Flash(0), flash1 = Flash(1);
  const std::string first = Dev(0);  // the camera `good` was made for
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"--camera", first, "--image", Path("damaged.bin")}, 1, "does not match its CRC"},
      {{"--camera", first, "--image", Path("foreign.bin")}, 1, "not made for this camera's ROM model"},
      {{"--size", "99999999999999"}, 2, "fwdemo: --size: '99999999999999' is out of range: from 8 to 262144"},
      {{"--size", "7"}, 2, "fwdemo: --size: '7' is out of range: from 8 to 262144"},
      {{"--size", "012"}, 2, "fwdemo: --size takes a multiple of 8, not 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ToolRun run = Fwdemo(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    EXPECT_EQ(Flash(0), flash0);
    EXPECT_EQ(Flash(1), flash1);
  }
  // A burn that goes ahead keeps the flash it replaces first.
  const ToolRun burn = Fwdemo({"--camera", first, "--image", Path("good.bin"), "--backup", Path("fw-backup.bin")});
  ASSERT_EQ(burn.status, 0) << burn.err;
  EXPECT_TRUE(Contains(burn.out, "camera " + first + ": backup of 262144 bytes of flash written to " + Path("fw-backup.bin")))
      << burn.out;
  EXPECT_EQ(ReadBytes(Path("fw-backup.bin")), Bytes(flash0.begin(), flash0.begin() + 256 * 1024));

  const ToolRun version = Fwdemo({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("fwdemo ", 0), 0u) << version.out;
  EXPECT_EQ(Dorvak({"--version"}).out.rfind("dorvakctl ", 0), 0u);
}

// ---------------------------------------------------------- messages

TEST_F(Dorvakctl, SdkLinesNeverReachTheTerminalWithoutVerbose) {
  // A camera on unit 4 makes the SDK print a transfer error while probing.
  UseScene("[camera]\nserial = DV2025A001\nunit = 4\nflash_file = @DIR@/cam0.flash\n");
  Export(0, "image.bin");
  const ToolRun burn = Dorvak({"burn", Path("image.bin"), "--no-backup"});
  ASSERT_EQ(burn.status, 0) << burn.err;
  EXPECT_FALSE(Contains(burn.err, "error -")) << burn.err;
  EXPECT_TRUE(Contains(Dorvak({"-v", "info"}).err, "F0 error -9")) << "shown with -v";

  UseScene("[camera]\nserial = DV2025A001\nready_stuck = yes\n");
  const ToolRun stuck = Dorvak({"set-strings", "--product", "X", "-q"});
  EXPECT_EQ(stuck.status, 1);
  EXPECT_TRUE(Contains(stuck.err, "it never became ready")) << stuck.err;
}

// ------------------------------------------------ text read from a camera

// Nothing but printable ASCII and line ends: no byte of a camera's text
// reaches the terminal as it is.
bool OnlyPrintable(const std::string& text) {
  for (unsigned char c : text)
    if (c != '\n' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// Escape sequences (colours, the window title, a C1 control) and bytes that
// are not UTF-8 in the serial numbers, descriptor strings and version
// fields of two cameras.
constexpr const char* kHostileText =
    "[camera]\nserial = \x1b[31mRED\nproduct = \xc2\x9b" "2Jclear\ncus_ver = CV\x1b[5m\nflash_file = @DIR@/cam0.flash\n"
    "[camera]\nserial = BAD\xff\xfe\nmanufacturer = \x1b]0;title\x07\nflash_file = @DIR@/cam1.flash\n";

TEST_F(Dorvakctl, TextFromACameraIsShownEscapedAndJsonParsesWithItsBytes) {
  UseScene(kHostileText);
  const ToolRun list = Dorvak({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(OnlyPrintable(list.out)) << list.out;
  EXPECT_TRUE(Contains(list.out, "camera " + Dev(0) + ": bus 1, address 2, serial \\x1b[31mRED\n")) << list.out;
  EXPECT_TRUE(Contains(list.out, "camera " + Dev(1) + ": bus 1, address 3, serial BAD\\xff\\xfe\n")) << list.out;

  const ToolRun list_json = Dorvak({"list", "--json"});
  EXPECT_EQ(list_json.status, 0) << list_json.err;
  const Json listed = Json::parse(list_json.out);  // throws when not valid UTF-8 JSON
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["serial"], "BAD\\xff\\xfe");
  EXPECT_EQ(listed[0]["serial_hex"], "424144fffe");
  EXPECT_EQ(listed[1]["serial"], "\\x1b[31mRED");
  EXPECT_EQ(listed[1]["serial_hex"], "1b5b33316d524544");

  struct Case {
    int camera;
    std::map<std::string, std::string> shown;  // info's labels
    std::map<std::string, std::string> json;   // info --json members
  };
  const Case cases[] = {
      {0,
       {{"serial number", "\\x1b[31mRED"}, {"product", "\\xc2\\x9b2Jclear"}, {"manufacturer", "Dorvak"}},
       {{"serial", "\\x1b[31mRED"}, {"serial_hex", "1b5b33316d524544"}, {"product", "\\xc2\\x9b2Jclear"},
        {"product_hex", "c29b324a636c656172"}}},
      {1,
       {{"serial number", "BAD\\xff\\xfe"}, {"manufacturer", "\\x1b]0;title\\x07"}},
       {{"serial", "BAD\\xff\\xfe"}, {"manufacturer", "\\x1b]0;title\\x07"},
        {"manufacturer_hex", "1b5d303b7469746c6507"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("camera " + std::to_string(c.camera));
    const ToolRun info = Dorvak({"info", "-d", Dev(c.camera)});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(OnlyPrintable(info.out)) << info.out;
    const std::map<std::string, std::string> fields = Fields(info.out);
    for (const auto& [label, value] : c.shown) EXPECT_EQ(fields.at(label), value) << label;

    const ToolRun info_json = Dorvak({"info", "-d", Dev(c.camera), "--json"});
    EXPECT_EQ(info_json.status, 0) << info_json.err;
    const Json doc = Json::parse(info_json.out);
    for (const auto& [key, value] : c.json) EXPECT_EQ(doc[key], value) << key;
    EXPECT_EQ(doc["chip"], 0xE1);  // numbers are numbers
    EXPECT_EQ(doc["vid"], 0x4E7A);
    EXPECT_EQ(doc["pid"], 0x91C3);
  }
  EXPECT_TRUE(Contains(Fields(Dorvak({"info", "-d", Dev(0)}).out).at("firmware version"), "CV\\x1b[5m"));

  // verify --json parses too, whatever the file's name.
  const std::string odd_name = Path("flash-\xff.bin");
  ASSERT_EQ(Dorvak({"read", odd_name, "--size", "64", "-d", Dev(1), "-q"}).status, 0);
  const ToolRun verify = Dorvak({"verify", odd_name, "-d", Dev(1), "--json"});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(Json::parse(verify.out)["equal"], true);

  // --serial takes a serial as list shows it, or its bytes.
  for (const std::string& serial : {std::string("BAD\\xff\\xfe"), std::string("BAD\xff\xfe")}) {
    const ToolRun chosen = Dorvak({"--serial", serial, "info"});
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(Fields(chosen.out).at("camera"), Dev(1) + " (bus 1, address 3)");
  }
}

// A camera that times out or is unplugged while the SDK opens it is never
// listed as openable, and the reason is said in libusb's words.
TEST_F(Dorvakctl, CameraLostWhileListingHidesNoOtherCamera) {
  struct Case {
    const char* scene;
    const char* listed;  // what list shows
  } cases[] = {
      // Unplugged at its first transfer: it left the bus, the other is listed.
      {"[camera]\nserial = SECOND\nunplug_at = 1\n[camera]\nserial = FIRST\n",
       "camera 0: bus 1, address 3, serial FIRST\n"},
      {"[camera]\nserial = SECOND\n[camera]\nserial = FIRST\nunplug_at = 1\n",
       "camera 0: bus 1, address 2, serial SECOND\n"},
      // One time-out while it is probed: it answers the next request.
      {"[camera]\nserial = SECOND\n[camera]\nserial = FIRST\nhang_at = 1\n",
       "camera 0: bus 1, address 3, serial FIRST\ncamera 1: bus 1, address 2, serial SECOND\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    UseScene(c.scene);
    const ToolRun list = Dorvak({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, c.listed);
    const ToolRun info = Dorvak({"info", "-d", "0"});
    EXPECT_EQ(info.status, 0) << info.err;
  }
}

// --serial chooses a camera wherever it stands; a new serial number is
// --new-serial, and the old spelling after set-strings is refused.
TEST_F(Dorvakctl, SerialAlwaysChoosesTheCamera) {
  UseScene(kTwoCameras);
  const std::string list = Dorvak({"list"}).out;
  const Bytes flash0 = Flash(0), flash1 = Flash(1);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"set-strings", "--serial", "DV2024B002", "--product", "X"},
           {"set-strings", "--serial", "DV2024B002", "--product", "X", "--device", Dev(0)},
           {"--device", Dev(0), "set-strings", "--product", "X", "--serial", "DV2024B002"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ToolRun run = Dorvak(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(Contains(run.err, "set-strings takes the new serial number as --new-serial SN")) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(Flash(0), flash0);
  EXPECT_EQ(Flash(1), flash1);
  EXPECT_EQ(Dorvak({"list"}).out, list) << "no camera renamed";

  const ToolRun set = Dorvak({"--serial", "DV2024B002", "set-strings", "--new-serial", "DV2026C003", "-q"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(Flash(0), flash0);
  // After another command's name --serial chooses, as before it.
  const ToolRun info = Dorvak({"info", "--serial", "DV2026C003"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(Fields(info.out).at("camera"), Dev(1) + " (bus 2, address 7)");
}

// Numbers are decimal or 0x hexadecimal wherever they stand: a leading zero
// is never octal.
TEST_F(Dorvakctl, NumbersWithALeadingZeroAreDecimal) {
  std::string scene;
  for (int i = 0; i < 10; ++i)
    scene += "[camera]\nserial = CAM" + std::to_string(i) + "\nflash_file = @DIR@/cam" + std::to_string(i) + ".flash\n";
  UseScene(scene);
  ASSERT_EQ(Dorvak({"list"}).status, 0);
  std::vector<Bytes> before;
  for (int i = 0; i < 10; ++i) before.push_back(Flash(i));

  const ToolRun ten = Dorvak({"--device", "010", "set-strings", "--product", "X", "-q", "--no-backup"});
  EXPECT_EQ(ten.status, 3);
  EXPECT_TRUE(Contains(ten.err, "there is no camera 10: 10 camera(s)")) << ten.err;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Flash(i), before[static_cast<size_t>(i)]) << "camera " << i;

  const ToolRun eight = Dorvak({"--device", "0x8", "info"});
  EXPECT_EQ(eight.status, 0) << eight.err;
  EXPECT_EQ(Fields(eight.out).at("camera").rfind("8 (", 0), 0u) << eight.out;

  struct Case {
    const char* size;
    size_t bytes;
  } sizes[] = {{"010", 10}, {"0x10", 16}, {"0100", 100}};
  for (const Case& c : sizes) {
    SCOPED_TRACE(c.size);
    ASSERT_EQ(Dorvak({"read", Path("part.bin"), "--size", c.size, "-q"}).status, 0);
    EXPECT_EQ(ReadBytes(Path("part.bin")).size(), c.bytes);
  }
  const ToolRun too_large = Dorvak({"read", Path("part.bin"), "--size", "0x40001"});
  EXPECT_EQ(too_large.status, 2);
  EXPECT_TRUE(Contains(too_large.err, "'0x40001' is out of range: from 1 to 262144")) << too_large.err;
  const ToolRun path = Dorvak({"--path", "01-02", "info"});
  EXPECT_EQ(path.status, 0) << path.err;

  const ToolRun demo = Fwdemo({"--camera", "010"});
  EXPECT_EQ(demo.status, 1);
  EXPECT_TRUE(Contains(demo.err, "there is no camera 10: 10 camera(s) found")) << demo.err;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Flash(i), before[static_cast<size_t>(i)]) << "camera " << i;
}

// A burn that fails says why in words, names the command that puts the
// backup back, and no SDK line lands inside the bar.
TEST_F(Dorvakctl, FwdemoFailureNamesTheReasonAndTheRestoreCommand) {
  UseScene(kWriteFault);
  Export(0, "image.bin");
  const Bytes original = Flash(1);
  const ToolRun run = Fwdemo({"--camera", Dev(1), "--image", Path("image.bin"), "--backup", Path("b.bin")});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.err, "fwdemo: burning camera " + Dev(1) +
                                    " failed: a USB transfer failed: Input/Output Error (LIBUSB_ERROR_IO); its flash "
                                    "may be left erased or partly written; put it back with: dorvakctl --path usb:1-2 "
                                    "restore --adopt '" + RecordOf("1-2") + "' '" + Path("b.bin") + "'\n"))
      << run.err;
  EXPECT_FALSE(Contains(run.err, "error code 0")) << run.err;
  // The bar is one line of marks, closed, with nothing of the SDK's in it.
  const size_t bar = run.out.find("burning camera " + Dev(1) + " [");
  ASSERT_NE(bar, std::string::npos) << run.out;
  const std::string bar_line = run.out.substr(bar, run.out.find('\n', bar) - bar);
  EXPECT_EQ(bar_line.find_first_not_of("#- ]", bar_line.find('[') + 1), std::string::npos) << bar_line;
  EXPECT_FALSE(Contains(run.out + run.err, "F4 error")) << run.out << run.err;

  UseScene("[camera]\nserial = DV2025A001\nflash_file = @DIR@/cam0.flash\n"
           "[camera]\nserial = DV2024B002\nflash_file = @DIR@/cam1.flash\n");  // the fault is gone
  ASSERT_EQ(FollowAdvice(run.err).status, 0);
  EXPECT_EQ(Flash(1), original);
}

TEST_F(Dorvakctl, FwdemoFailsWhenItsOutputIsLost) {
  UseScene(kOtherRomModel);
  Export(0, "good.bin");
  const ToolRun run = Run(FWDEMO_PATH, {"--camera", Dev(0), "--image", Path("good.bin")}, "/dev/full");
  EXPECT_EQ(run.status, 4);
  EXPECT_TRUE(Contains(run.err, "fwdemo: cannot write to standard output: No space left on device")) << run.err;
  const ToolRun help = Run(FWDEMO_PATH, {"--help"}, "/dev/full");
  EXPECT_EQ(help.status, 4);
}

// ------------------------------------------------- one writer, signals

// Another process holds the camera's writer lock: --no-wait refuses at
// once with exit 5 and changes nothing; without it the write waits, says
// who holds the camera, and goes on when the lock is free.
TEST_F(Dorvakctl, OneWriterPerCameraAcrossProcesses) {
  UseScene(kTwoCameras);
  Dorvak({"list"});
  const Bytes flash1 = Flash(1);
  mkdir(Path("run").c_str(), 0700);
  const int held = open(Path("run/dorvakcam-2-1.lock").c_str(), O_RDWR | O_CREAT, 0644);  // camera 1: USB path 2-1
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const std::string pid = std::to_string(getpid());
  ASSERT_EQ(pwrite(held, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));

  const ToolRun refused = Dorvak({"--path", "2-7", "set-strings", "--product", "Busy", "--no-wait", "-q"});
  EXPECT_EQ(refused.status, 5);
  EXPECT_TRUE(Contains(refused.err, "another process (PID " + pid + ") is writing to the camera")) << refused.err;
  EXPECT_EQ(Flash(1), flash1);
  EXPECT_EQ(Dorvak({"--path", "2-7", "info"}).status, 0) << "readers do not wait";

  std::thread release([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flock(held, LOCK_UN);
  });
  const ToolRun waited = Dorvak({"--path", "2-7", "set-strings", "--product", "Waited", "-q"});
  release.join();
  close(held);
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_TRUE(Contains(waited.err, "waiting until it has finished")) << waited.err;
  EXPECT_EQ(Fields(Dorvak({"info", "--path", "2-7"}).out).at("product"), "Waited");
}

// SIGINT during a burn: the step in progress ends, the tool says what the
// flash holds and the command that puts the backup back, and exits 130;
// that command gives the original flash back.
TEST_F(Dorvakctl, SigintDuringABurnNamesTheRestoreCommand) {
  UseScene(kTwoCameras);
  Dorvak({"list"});
  const Bytes original = Flash(1);
  Bytes image(original.begin(), original.begin() + 256 * 1024);  // the camera's own firmware, one byte changed
  image[0x1000] ^= 0xFF;
  WriteBytes(Path("image.bin"), image);
  const ToolRun run = Run(DORVAKCTL_PATH, {"burn", Path("image.bin"), "--path", "2-7", "--backup", Path("b.bin")}, "",
                          "erasing    [########################################] 100%");
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_TRUE(Contains(run.err, " stopped by SIGINT: ")) << run.err;
  EXPECT_TRUE(Contains(run.err, "' '" + Path("b.bin") + "'")) << run.err;
  EXPECT_NE(Flash(1), original);
  ASSERT_EQ(FollowAdvice(run.err).status, 0);
  EXPECT_EQ(Flash(1), original);
}

// The table of what a serviced write refuses or does, shared with the
// library's and the Python module's tests: dorvakctl refuses the same
// images and damaged tables, with its exit statuses.
TEST_F(Dorvakctl, ServicedWritesRefuseWhatTheTableSays) {
  const Json table = Json::parse(Slurp(SERVICE_CASES));
  std::string scene;
  for (const auto& [name, camera] : table["cameras"].items())
    scene += "[camera]\nserial = " + camera["serial"].get<std::string>() + "\nrom_model = " +
             camera["rom_model"].get<std::string>() + "\nflash_file = @DIR@/" + name + ".flash\n";
  auto hex = [](const Json& text) { return std::stoul(text.get<std::string>(), nullptr, 16); };
  for (const Json& c : table["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    for (const auto& [name, camera] : table["cameras"].items()) std::remove(Path(name + ".flash").c_str());
    std::system(("rm -rf '" + Path("state") + "'").c_str());
    UseScene(scene);
    Dorvak({"list"});  // the flash files are made
    Bytes target = ReadBytes(Path("target.flash"));
    for (const Json& at : c.value("damage", Json::array())) target[hex(at)] ^= 0x01;
    WriteBytes(Path("target.flash"), target);
    const std::string serial = table["cameras"]["target"]["serial"];
    std::vector<std::string> args = {"--serial", serial, c["operation"].get<std::string>(), "-q"};
    if (c.contains("image")) {
      const Json& spec = c["image"];
      Bytes image = ReadBytes(Path(spec["from"].get<std::string>() + ".flash"));
      image.resize(hex(spec["length"]));
      for (const Json& at : spec.value("flip", Json::array())) image[hex(at)] ^= 0x01;
      WriteBytes(Path("image.bin"), image);
      args.push_back(Path("image.bin"));
    }
    if (c.contains("change")) args.insert(args.end(), {"--product", c["change"]["product"].get<std::string>()});
    const Json options = c.value("options", Json::object());
    if (options.value("force", false)) args.push_back("--force");
    if (options.value("keep_serial", false)) args.push_back("--keep-serial");
    if (options.contains("new_serial")) args.insert(args.end(), {"--new-serial", options["new_serial"].get<std::string>()});

    const ToolRun run = Dorvak(args);
    const Json& expect = c["expect"];
    EXPECT_EQ(run.status, expect["exit"].get<int>()) << run.err;
    if (expect["outcome"] == "refused") {
      EXPECT_TRUE(Contains(run.err, expect["message"].get<std::string>())) << run.err;
      EXPECT_EQ(ReadBytes(Path("target.flash")), target) << "nothing is written";
    } else {
      EXPECT_TRUE(Contains(Dorvak({"list"}).out, "serial " + expect["serial"].get<std::string>() + "\n"));
    }
  }
}

// Several set-strings on one camera whose flash every process shares
// (flash_file): each waits for the writer before it, every change
// persists, and every run keeps a backup file of its own.
TEST_F(Dorvakctl, ConcurrentSetStringsEachWaitAndAllPersist) {
  UseScene(kTwoCameras);
  Dorvak({"list"});
  struct Round {
    std::vector<std::vector<std::string>> changes;  // one process each
    int spacing_ms;                                 // between their starts
    std::map<std::string, std::string> expected;    // info's fields afterwards
  };
  const Round rounds[] = {
      {{{"--product", "Two-A"}, {"--manufacturer", "Two-B"}}, 300,
       {{"product", "Two-A"}, {"manufacturer", "Two-B"}}},
      {{{"--new-serial", "SIX-1"}, {"--product", "Six-2"}, {"--manufacturer", "Six-3"}, {"--string3", "Six-4"},
        {"--interface", "Six-5"}, {"--pid", "91c6"}},
       0,
       {{"serial number", "SIX-1"}, {"product", "Six-2"}, {"manufacturer", "Six-3"}, {"string 3", "Six-4"},
        {"interface", "Six-5"}, {"vendor:product", "4e7a:91c6"}}},
  };
  int runs = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(std::to_string(round.changes.size()) + " writers");
    std::vector<std::pair<pid_t, std::string>> started;
    for (const std::vector<std::string>& change : round.changes) {
      std::vector<std::string> args = {"--path", "2-7", "set-strings", "-q"};
      args.insert(args.end(), change.begin(), change.end());
      const std::string tag = "writer" + std::to_string(runs++);
      started.emplace_back(Start(args, tag), tag);
      std::this_thread::sleep_for(std::chrono::milliseconds(round.spacing_ms));
    }
    for (const auto& [pid, tag] : started) {
      const ToolRun run = Finish(pid, tag);
      EXPECT_EQ(run.status, 0) << tag << ": " << run.err;
    }
    const std::map<std::string, std::string> f = Fields(Dorvak({"info", "--path", "2-7"}).out);
    for (const auto& [field, value] : round.expected) EXPECT_EQ(f.at(field), value) << field;
  }
  // Every run kept a backup of its own: no name taken twice.
  size_t backups = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Path("state/dorvakctl/backups"))) {
    EXPECT_EQ(entry.file_size(), 0x14000u) << entry.path();
    ++backups;
  }
  EXPECT_EQ(backups, static_cast<size_t>(runs));
}

// ---------------------------------------------- interrupted, then retried

class DorvakctlInterrupted : public Dorvakctl {
 protected:
  // The scene with the second camera's transfers failing after `limit`
  // (none for -1), counting them into a file.
  void SceneCuttingAfter(long long limit) {
    std::string text = std::string(kTwoCameras) + "transfer_count_file = @DIR@/count\n";
    if (limit >= 0) text += "fail_after_transfers = " + std::to_string(limit) + "\n";
    UseScene(text);
  }
  long long CountOf(const std::vector<std::string>& args) {
    SceneCuttingAfter(-1);
    EXPECT_EQ(Dorvak(args).status, 0);
    return std::stoll(Slurp(Path("count")));
  }
  // Bytes of the parameter table with the serial slot and the CRC record
  // left out.
  static Bytes TableWithoutSerial(const Bytes& flash) {
    Bytes table(flash.begin() + 0x10000, flash.begin() + 0x11100);
    std::fill(table.begin() + 0xC0, table.begin() + 0x100, 0);
    std::fill(table.begin() + 0x1014, table.begin() + 0x1016, 0);
    return table;
  }
};

// A burn cut at every tenth of its transfers, then retried with the serial
// kept: the camera ends with its serial and table, or a refusal names the
// backup and restoring it brings both back.
TEST_F(DorvakctlInterrupted, BurnRetriedKeepsSerialAndTable) {
  SceneCuttingAfter(-1);
  const Bytes image = Export(0, "image.bin");
  const Bytes original = Flash(1);
  const std::vector<std::string> burn = {"burn", Path("image.bin"), "--path", "2-7", "--keep-serial", "-q"};
  std::vector<std::string> first = burn;
  first.insert(first.end(), {"--backup", Path("before.bin")});
  const long long total = CountOf(first);
  for (int tenth = 1; tenth <= 9; ++tenth) {
    SCOPED_TRACE("cut after " + std::to_string(tenth) + "/10 of " + std::to_string(total) + " transfers");
    WriteBytes(Path("cam1.flash"), original);
    std::remove(Path("before.bin").c_str());
    SceneCuttingAfter(total * tenth / 10);
    const ToolRun cut = Dorvak(first);
    EXPECT_NE(cut.status, 0);
    SceneCuttingAfter(-1);
    const ToolRun retry = Dorvak(burn);
    if (retry.status != 0) {
      // The cut left the serial number unreadable: the retry names the
      // record rather than guess, and the cut's advice puts the camera back.
      EXPECT_TRUE(Contains(retry.err, "--adopt RECORD")) << retry.err;
      ASSERT_EQ(ReadBytes(Path("before.bin")).size(), 256u * 1024) << cut.out << cut.err;
      EXPECT_TRUE(Contains(cut.err, "' '" + Path("before.bin") + "'")) << cut.err;
      ASSERT_EQ(FollowAdvice(cut.err).status, 0);
      EXPECT_EQ(Flash(1), original);
    } else {
      EXPECT_EQ(Fields(Dorvak({"info", "--path", "2-7"}).out).at("serial number"), "DV2024B002");
      EXPECT_EQ(TableWithoutSerial(Flash(1)), TableWithoutSerial(image));
    }
  }
}

TEST_F(DorvakctlInterrupted, SetStringsRetriedEndsWithTheNewSerialAndTheTable) {
  SceneCuttingAfter(-1);
  Dorvak({"list"});
  const Bytes original = Flash(1);
  const std::vector<std::string> set = {"--path", "2-7", "set-strings", "--new-serial", "NEWSER", "-q"};
  std::vector<std::string> first = set;
  first.insert(first.end(), {"--backup", Path("before.bin")});
  const long long total = CountOf(first);
  for (int tenth = 1; tenth <= 9; ++tenth) {
    SCOPED_TRACE("cut after " + std::to_string(tenth) + "/10 of " + std::to_string(total) + " transfers");
    WriteBytes(Path("cam1.flash"), original);
    std::remove(Path("before.bin").c_str());
    SceneCuttingAfter(total * tenth / 10);
    const ToolRun cut = Dorvak(first);
    EXPECT_NE(cut.status, 0);
    SceneCuttingAfter(-1);
    ToolRun retry = Dorvak(set);
    if (retry.status != 0) {
      EXPECT_TRUE(Contains(retry.err, "its parameter table is damaged") || Contains(retry.err, "--adopt RECORD"))
          << retry.err;
      ASSERT_EQ(FollowAdvice(cut.err).status, 0);
      EXPECT_EQ(Flash(1), original);
      retry = Dorvak(set);
      ASSERT_EQ(retry.status, 0) << retry.err;
    }
    EXPECT_EQ(Fields(Dorvak({"info", "--path", "2-7"}).out).at("serial number"), "NEWSER");
    EXPECT_EQ(TableWithoutSerial(Flash(1)), TableWithoutSerial(original));
  }
}

// ------------------------------- the table of retries, through the tool

// The writes of tests/servicing/retries.json made with dorvakctl: a write
// cut off by a flash that refuses a write there (right after the chip
// erase, in the middle of the image, inside the parameter table), each
// advice the tool prints followed word for word.
class DorvakctlRetries : public Dorvakctl {
 protected:
  struct Cam {
    std::string serial;
    Bytes start;
    std::vector<size_t> damage;  // bytes flipped in its flash
  };
  std::string FlashFile(int c) const { return Path("cam" + std::to_string(c) + ".flash"); }

  // The scene: the cameras `ports` on bus 1 (-1: another device), camera
  // `cut` refusing writes in `range`.
  void Plug(const std::vector<int>& ports, int cut = -1, const std::string& range = "") {
    plugged_ = ports;
    std::string text;
    for (int c : ports) {
      if (c < 0) {
        text += "[device]\nvid = 0x1d6b\npid = 0x0002\n";
        continue;
      }
      text += "[camera]\nserial = " + cams_[static_cast<size_t>(c)].serial + "\nflash_file = " + FlashFile(c) + "\n";
      if (c == cut) text += "unwritable = " + range + "\n";
    }
    UseScene(text);
  }
  // The USB path of scenario camera `c` as plugged now.
  std::string UsbPath(int c) const {
    for (size_t i = 0; i < plugged_.size(); ++i)
      if (plugged_[i] == c) return "usb:1-" + std::to_string(i + 1);
    return "";
  }

  std::vector<Cam> cams_;
  std::vector<int> plugged_;
};

TEST_F(DorvakctlRetries, EveryAdvicePrintedPutsEveryCameraBack) {
  const Json table = Json::parse(Slurp(SERVICE_RETRIES));
  for (const Json& scenario : table["scenarios"]) {
    SCOPED_TRACE(scenario["name"].get<std::string>());
    std::system(("rm -rf '" + Path("state") + "' " + Path("cam") + "*.flash").c_str());
    cams_.clear();
    std::vector<int> all;
    for (const Json& c : scenario["cameras"]) {
      all.push_back(static_cast<int>(cams_.size()));
      cams_.push_back({c["serial"], {}, {}});
    }
    Plug(all);
    ASSERT_EQ(Dorvak({"list"}).status, 0);  // the flash files come into being
    for (size_t c = 0; c < cams_.size(); ++c) {
      Bytes flash = ReadBytes(FlashFile(static_cast<int>(c)));
      for (const Json& at : scenario["cameras"][c].value("damage", Json::array()))
        cams_[c].damage.push_back(static_cast<size_t>(std::stol(at.get<std::string>(), nullptr, 16)));
      for (size_t at : cams_[c].damage) flash[at] ^= 0x01;
      WriteBytes(FlashFile(static_cast<int>(c)), flash);
      cams_[c].start = flash;
    }
    std::map<int, std::string> advice;  // what each camera's last cut write printed
    int n = 0;
    for (const Json& step : scenario["steps"]) {
      SCOPED_TRACE("step " + std::to_string(n++) + ": " + step.dump());
      if (step.contains("plug")) {
        std::vector<int> ports;
        for (const Json& p : step["plug"]) ports.push_back(p.is_null() ? -1 : p.get<int>());
        Plug(ports);
        continue;
      }
      if (step.contains("follow")) {
        const int c = step["follow"];
        Plug(plugged_);
        const ToolRun run = FollowAdvice(advice[c]);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(ReadBytes(FlashFile(c)), cams_[static_cast<size_t>(c)].start) << "the advice did not put it back";
        continue;
      }
      const int c = step["camera"];
      const std::string op = step["write"], cut = step.value("cut", "");
      // Where the flash refuses a write: right after the erase, in the
      // middle of the image, or inside the parameter table.
      const std::string range = cut == "erased" ? "0x0-0x7" : op == "set-strings" ? "0x10100-0x10107" : "0x8000-0x8007";
      Plug(plugged_, cut.empty() ? -1 : c, range);
      std::vector<std::string> args = {"--path", UsbPath(c)};
      if (op == "burn") {
        Bytes image(cams_[static_cast<size_t>(c)].start.begin(), cams_[static_cast<size_t>(c)].start.begin() + 0x40000);
        image[0x1000] ^= 0xFF;  // other code, the same table, whole
        for (size_t at : cams_[static_cast<size_t>(c)].damage) image[at] ^= 0x01;
        WriteBytes(Path("image.bin"), image);
        args.insert(args.end(), {"burn", Path("image.bin"), "-q"});
      } else {
        args.insert(args.end(), {"set-strings", "--product", "PY", "-q"});
      }
      const Json options = step.value("options", Json::object());
      if (options.value("keep_serial", false)) args.push_back("--keep-serial");
      const std::string adopt = options.value("adopt", "");
      if (adopt == "none") args.insert(args.end(), {"--adopt", "none"});
      const Bytes before = ReadBytes(FlashFile(c));
      ToolRun run = Dorvak(args);
      const size_t named = run.err.find("(record ");
      if (adopt == "as told" && run.status == 2 && named != std::string::npos) {
        const std::string record = run.err.substr(named + 8, run.err.find(')', named) - named - 8);
        args.insert(args.end(), {"--adopt", record});
        run = Dorvak(args);
      }
      const Json expect = step.value("expect", Json::object());
      const std::string outcome = expect.value("outcome", cut.empty() ? "done" : "cut");
      if (outcome == "cut") {
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(Contains(run.err, "put it back with: dorvakctl ")) << run.err;
        advice[c] = run.err;
      } else if (outcome == "refused") {
        EXPECT_EQ(run.status, expect.value("refusal", "") == "unrecognised" ? 2 : 1) << run.err;
        EXPECT_EQ(ReadBytes(FlashFile(c)), before) << "a refused write changed the flash";
      } else {
        EXPECT_EQ(run.status, 0) << run.err;
      }
      if (expect.contains("message")) {
        EXPECT_TRUE(Contains(run.err, expect["message"].get<std::string>())) << run.err;
      }
      if (expect.contains("retry")) {
        EXPECT_EQ(Contains(run.err, "of this camera did not finish"), expect["retry"].get<bool>()) << run.err;
      }
    }
    for (size_t c = 0; c < cams_.size(); ++c)
      EXPECT_EQ(ReadBytes(FlashFile(static_cast<int>(c))), cams_[c].start) << "camera " << c << " is not as it was";
    EXPECT_FALSE(std::filesystem::exists(Path("state/dorvakctl/unfinished")) &&
                 !std::filesystem::is_empty(Path("state/dorvakctl/unfinished")))
        << "a record outlived its write";
  }
}

// A file-size limit smaller than the backup: refused before anything is
// written, said plainly, and no file is left that looks like a backup (the
// tool used to be killed by SIGXFSZ with a truncated backup left behind).
TEST_F(Dorvakctl, AFileSizeLimitBelowTheBackupIsRefusedAndLeavesNoFile) {
  UseScene(kTwoCameras);
  Dorvak({"list"});
  const Bytes before = Flash(1);
  Bytes image(before.begin(), before.begin() + 0x40000);
  image[0x1000] ^= 0xFF;
  WriteBytes(Path("image.bin"), image);
  // 100 blocks of 512 bytes: far below the 256 KiB backup.
  const ToolRun run = Run("/bin/sh", {"-c", "ulimit -f 100 && exec \"$0\" \"$@\"", DORVAKCTL_PATH, "--path", "2-7",
                                      "burn", Path("image.bin"), "-q"},
                          "");
  EXPECT_EQ(run.status, 4) << run.err;
  EXPECT_TRUE(Contains(run.err, "the file-size limit of this process (ulimit -f) is smaller than the 262144 bytes"))
      << run.err;
  EXPECT_EQ(Flash(1), before);
  const std::string backups = Path("state/dorvakctl/backups");
  EXPECT_TRUE(!std::filesystem::exists(backups) || std::filesystem::is_empty(backups));
}

// A full disk where the backup goes: refused before the camera is
// touched, said plainly, and no file is left in the backup's folder.  The
// disk is a 64 KiB tmpfs in a mount namespace of the run's own (skipped
// where the system does not give one), so what is left on it is listed
// from inside before the namespace ends.
TEST_F(Dorvakctl, AFullDiskWhereTheBackupGoesIsRefusedAndLeavesNoFile) {
  UseScene(kTwoCameras);
  Dorvak({"list"});
  const Bytes before = Flash(1);
  Bytes image(before.begin(), before.begin() + 0x40000);
  image[0x1000] ^= 0xFF;
  WriteBytes(Path("image.bin"), image);
  struct Case {
    const char* name;
    std::string disk;                  // mounted full there
    std::vector<std::string> backup;   // the options that put the backup on it
    std::string folder;                // where no file may be left
  } cases[] = {
      {"a backup file given", Path("full"), {"--backup", Path("full/first.bin")}, Path("full")},
      {"the backup folder", Path("state"), {}, Path("state/dorvakctl/backups")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(c.disk);
    std::filesystem::create_directories(c.disk);
    std::vector<std::string> args = {"-rm", "/bin/sh", "-c",
                                     "mount -t tmpfs -o size=64k none \"$0\" || exit 99; f=\"$1\"; "
                                     "shift; \"$@\"; s=$?; echo \"left: $(find \"$f\" -type f 2>/dev/null)\" >&2; "
                                     "exit $s",
                                     c.disk, c.folder, DORVAKCTL_PATH, "--path", "2-7", "burn", Path("image.bin"), "-q"};
    args.insert(args.end(), c.backup.begin(), c.backup.end());
    const ToolRun run = Run("/usr/bin/unshare", args, "");
    if (run.status == 99 || Contains(run.err, "unshare failed")) GTEST_SKIP() << "no mount namespace here: " << run.err;
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_TRUE(Contains(run.err, "the disk is full (262144 bytes to write)")) << run.err;
    EXPECT_TRUE(Contains(run.err, "left: \n")) << "a file was left: " << run.err;
    EXPECT_EQ(Flash(1), before);
  }
}

}  // namespace
