// serialprobe end to end: the built, unmodified binary run against virtual
// cameras through the preloadable stand-in for libusb.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "preload_environment.h"

namespace {

struct ProbeRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs serialprobe with `args` and `scene` preloaded; stdout and stderr
// kept apart.  Standard output goes to `stdoutTo` when given (and is then
// not read back).
ProbeRun runSerialprobe(const std::string& scene, std::vector<std::string> args = {},
                        const std::string& stdoutTo = "") {
  char outPath[] = "/tmp/serialprobe-out-XXXXXX";
  char errPath[] = "/tmp/serialprobe-err-XXXXXX";
  const int tempFd = mkstemp(outPath);
  const int outFd = stdoutTo.empty() ? tempFd : open(stdoutTo.c_str(), O_WRONLY);
  const int errFd = mkstemp(errPath);
  ProbeRun run;
  if (tempFd < 0 || outFd < 0 || errFd < 0) return run;

  std::vector<std::string> env = test_support::PreloadEnvironment(VCAM_PRELOAD_PATH, scene);
  std::vector<char*> envp = test_support::EnvironmentPointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  char path[] = SERIALPROBE_PATH;
  std::vector<char*> argv = {path};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, path, &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (outFd != tempFd) close(outFd);
  close(tempFd);
  close(errFd);
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  unlink(outPath);
  unlink(errPath);
  return run;
}

// Lines of `text` that do not come from enumeration ("vid:pid (bus ...)").
std::vector<std::string> toolLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);)
    if (line.find(" (bus ") == std::string::npos) lines.push_back(line);
  return lines;
}

TEST(SerialprobeEndToEnd, TwoCamerasPrintBothSerialNumbersInOrder) {
  const ProbeRun run = runSerialprobe(TWO_CAMERA_SCENE);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // In the order of libusb's list: the camera on the bus's last port first.
  const std::vector<std::string> expected = {"find uvc device",          "devices_ID=0",
                                             "SerialNumber: DV2024B002", "devices_ID=1",
                                             "SerialNumber: DV2024A001", "close uvc sucess1"};
  EXPECT_EQ(toolLines(run.out), expected) << run.out;
  EXPECT_EQ(run.out.rfind("4e7a:91c3 (bus 1, device ", 0), 0u) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(SerialprobeEndToEnd, NoCameraPrintsOneMessageAndFails) {
  const ProbeRun run = runSerialprobe(SCENE_DIR "/no-camera.scene");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Could not find/open dorvak device, vidpid=4e7a91c3\n");
  EXPECT_EQ(run.err, "");
}

TEST(SerialprobeEndToEnd, UnreadableSerialSlotPrintsAnEmptySerialAndGoesOn) {
  const ProbeRun run = runSerialprobe(SCENE_DIR "/unreadable-serial.scene");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The failed read repeats nothing of the camera before, and the loop goes on.
  const std::vector<std::string> expected = {"find uvc device",          "devices_ID=0",   "SerialNumber: DV2024B002",
                                             "devices_ID=1",             "SerialNumber: ", "devices_ID=2",
                                             "SerialNumber: DV2024A001", "close uvc sucess1"};
  EXPECT_EQ(toolLines(run.out), expected) << run.out;
  EXPECT_NE(run.err.find("F3 error"), std::string::npos) << run.err;
}

// A scene written for one test, removed with it.
class SceneFile {
 public:
  explicit SceneFile(const std::string& text) {
    char name[] = "/tmp/serialprobe-scene-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      close(fd);
    }
  }
  ~SceneFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Serial numbers with escape sequences or bytes that are not UTF-8 reach
// the terminal escaped; ordinary ones keep the format as it is.
TEST(SerialprobeEndToEnd, SerialNumbersAreShownEscaped) {
  const SceneFile scene("[camera]\nserial = DV2024A001\n[camera]\nserial = \x1b[31mRED\n"
                        "[camera]\nserial = \x1b]0;title\x07\n[camera]\nserial = BAD\xff\xfe\n");
  const ProbeRun run = runSerialprobe(scene.path());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> expected = {"find uvc device",
                                             "devices_ID=0",
                                             "SerialNumber: BAD\\xff\\xfe",
                                             "devices_ID=1",
                                             "SerialNumber: \\x1b]0;title\\x07",
                                             "devices_ID=2",
                                             "SerialNumber: \\x1b[31mRED",
                                             "devices_ID=3",
                                             "SerialNumber: DV2024A001",
                                             "close uvc sucess1"};
  EXPECT_EQ(toolLines(run.out), expected) << run.out;
  for (unsigned char c : run.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c);
}

TEST(SerialprobeEndToEnd, LostOutputFails) {
  const ProbeRun run = runSerialprobe(TWO_CAMERA_SCENE, {}, "/dev/full");
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.err, "serialprobe: cannot write to standard output: No space left on device\n");
}

// --help and --version answer without opening a camera (no SDK line); other
// arguments are refused, again without probing.
TEST(SerialprobeEndToEnd, HelpAndVersionAnswerWithoutProbing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out_starts;
    const char* err;
  } cases[] = {
      {{"--help"}, 0, "usage: serialprobe [--help | --version]\n", ""},
      {{"--version"}, 0, "serialprobe ", ""},
      {{"--list"}, 2, "", "serialprobe: unknown argument '--list'\nusage: serialprobe [--help | --version]\n"},
      {{"--version", "x"}, 2, "", "serialprobe: unknown argument 'x'\nusage: serialprobe [--help | --version]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProbeRun run = runSerialprobe(TWO_CAMERA_SCENE, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out.rfind(c.out_starts, 0), 0u) << run.out;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out.find(" (bus "), std::string::npos) << run.out;
  }
  EXPECT_EQ(runSerialprobe(TWO_CAMERA_SCENE, {"--help"}, "/dev/full").status, 4);
}

}  // namespace
