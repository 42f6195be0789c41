// quilm-register used carelessly: the user's files are never lost.  Outputs
// that would replace inputs, full disks, interruptions, unusable output
// folders, batches of many sizes, and what scripts read (--json, --version,
// standard output that takes nothing).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "atomic_file_testing.h"
#include "calibration_files.h"
#include "e2e_support.h"
#include "image_io.h"

namespace {

namespace fs = std::filesystem;
using e2e::RunResult;
using quilm_tools::ColorImage;
using quilm_tools::DepthImage;
using ::testing::HasSubstr;

RunResult Register(const std::vector<std::string>& args) { return e2e::Run(QUILM_REGISTER_PATH, args); }

// Every file below dir with its contents, to show that a run changed nothing.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().string()] = e2e::ReadFile(entry.path().string());
  }
  return files;
}

// Temporaries of unfinished outputs left in dir.
std::vector<std::string> LeftoverTemporaries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (dorvak_files::IsTemporaryName(name) || name.rfind(".quilm-register-probe", 0) == 0) found.push_back(name);
  }
  return found;
}

class SafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quilm_tools::WriteParameterText(calib_, calibration_);
    quilm_tools::WriteDepthPng(dir_ / "scan_depth.png", depth_);
    quilm_tools::WriteColorPng(dir_ / "scan_color.png", color_);
  }

  e2e::TempDir dir_;
  const SW_QUILM calibration_ = e2e::TestCalibration();
  const DepthImage depth_ = e2e::TestDepth();
  const ColorImage color_ = e2e::TestColor();
  const std::string calib_ = dir_ / "cal.txt";
};

// ---- outputs never touch inputs --------------------------------------------

struct ClashCase {
  const char* name;
  std::function<std::vector<std::string>(const e2e::TempDir&)> prepare;  // returns the frame options
  const char* output;  // the output named in the message, relative to the folder
  const char* input;   // the input named in the message
};

std::string RawBytes(const DepthImage& depth) {
  std::string bytes;
  for (std::uint16_t v : depth.pixels) {
    bytes += static_cast<char>(v & 0xFF);
    bytes += static_cast<char>(v >> 8);
  }
  return bytes;
}

const ClashCase kClashCases[] = {
    {"ListNamesAFrameAndItsOutput",
     [](const e2e::TempDir& d) {
       quilm_tools::WriteDepthPng(d / "a.png", e2e::TestDepth());
       quilm_tools::WriteDepthPng(d / "a_registered.png", e2e::TestDepth());
       e2e::WriteFile(d / "frames.txt", "a.png\na_registered.png\n");
       return std::vector<std::string>{"--list", d / "frames.txt", "-o", d.path().string()};
     },
     "a_registered.png", "a_registered.png"},
    {"PictureOverColourInput",
     [](const e2e::TempDir& d) {
       quilm_tools::WriteDepthPng(d / "shot.png", e2e::TestDepth());
       quilm_tools::WriteColorPng(d / "shot_view.png", e2e::TestColor());
       return std::vector<std::string>{"--depth", d / "shot.png", "--color", d / "shot_view.png", "--picture",
                                       "-o", d.path().string()};
     },
     "shot_view.png", "shot_view.png"},
    {"PointCloudOverRawDepth",
     [](const e2e::TempDir& d) {
       e2e::WriteFile(d / "scan.ply", RawBytes(e2e::TestDepth()));
       quilm_tools::WriteColorPng(d / "c.png", e2e::TestColor());
       return std::vector<std::string>{"--depth", d / "scan.ply", "--raw-size", "64x48", "--color", d / "c.png",
                                       "--ply", "-o", d.path().string()};
     },
     "scan.ply", "scan.ply"},
    {"OutputFolderIsALinkToTheInputs",
     [](const e2e::TempDir& d) {
       quilm_tools::WriteDepthPng(d / "b.png", e2e::TestDepth());
       quilm_tools::WriteDepthPng(d / "b_registered.png", e2e::TestDepth());
       e2e::WriteFile(d / "frames.txt", "b.png\nb_registered.png\n");
       fs::create_directory_symlink(d.path(), d / "out");
       return std::vector<std::string>{"--list", d / "frames.txt", "-o", d / "out"};
     },
     "out/b_registered.png", "b_registered.png"},
    {"OutputIsAHardLinkOfTheCalibration",
     [](const e2e::TempDir& d) {
       quilm_tools::WriteDepthPng(d / "c.png", e2e::TestDepth());
       fs::create_directories(d / "out");
       fs::create_hard_link(d / "cal.txt", d / "out/c_registered.png");
       return std::vector<std::string>{"--depth", d / "c.png", "-o", d / "out"};
     },
     "out/c_registered.png", "cal.txt"},
};

void PrintTo(const ClashCase& c, std::ostream* os) { *os << c.name; }

class OutputClash : public SafetyTest, public ::testing::WithParamInterface<ClashCase> {};

TEST_P(OutputClash, IsRefusedBeforeAnythingIsWritten) {
  const ClashCase& c = GetParam();
  std::vector<std::string> args{"-c", calib_};
  const std::vector<std::string> frame_args = c.prepare(dir_);
  args.insert(args.end(), frame_args.begin(), frame_args.end());
  const auto before = Snapshot(dir_.path());

  const RunResult run = Register(args);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_THAT(run.err, HasSubstr("the output '" + (dir_ / c.output) + "' would overwrite the input '"));
  EXPECT_THAT(run.err, HasSubstr(c.input + std::string("'")));
  EXPECT_EQ(Snapshot(dir_.path()), before);
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputClash, ::testing::ValuesIn(kClashCases),
                         [](const auto& test_param) { return std::string(test_param.param.name); });

// ---- all or nothing per file -------------------------------------------------

struct DiskFullCase {
  const char* name;
  const char* size;             // of the file system the outputs go to
  bool fill;                    // fill it up before the run
  const char* previous;         // an earlier result already there, or nullptr
  const char* failing;          // the output named in the message
  std::vector<std::string> absent;  // outputs that must not exist afterwards
};

const DiskFullCase kDiskFullCases[] = {
    // A rerun into a full disk keeps the earlier result.
    {"RerunKeepsThePreviousResult", "256k", true, "scan_registered.png", "scan_registered.png", {"scan.ply"}},
    // The cloud does not fit after the depth image: no truncated cloud.
    {"PointCloudLargerThanTheSpaceLeft", "96k", false, nullptr, "scan.ply", {"scan.ply"}},
};

void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.name; }

class DiskFull : public SafetyTest, public ::testing::WithParamInterface<DiskFullCase> {};

TEST_P(DiskFull, LeavesThePreviousFileAndNoPartialOne) {
  const DiskFullCase& c = GetParam();
  e2e::SmallFileSystem small(c.size);
  if (!small.ok()) GTEST_SKIP() << small.reason();
  const std::string previous_bytes = "an earlier result";
  if (c.previous) e2e::WriteFile(small / c.previous, previous_bytes);
  if (c.fill) small.Fill();

  const RunResult run = Register({"-c", calib_, "--depth", dir_ / "scan_depth.png", "--color",
                                  dir_ / "scan_color.png", "--ply", "-o", small / ""});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("cannot write"));
  EXPECT_THAT(run.err, HasSubstr(c.failing));
  EXPECT_THAT(run.err, HasSubstr("No space left on device"));
  if (c.previous) {
    EXPECT_EQ(e2e::ReadFile(small / c.previous), previous_bytes);
  }
  for (const std::string& name : c.absent) EXPECT_FALSE(fs::exists(small / name)) << name;
  EXPECT_THAT(LeftoverTemporaries(small / ""), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskFull, ::testing::ValuesIn(kDiskFullCases),
                         [](const auto& test_param) { return std::string(test_param.param.name); });

// ---- interruption ------------------------------------------------------------

// The vertex count a PLY header promises, and the vertex lines that follow.
std::pair<long, long> PlyVertexCounts(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  long promised = -1;
  while (std::getline(in, line) && line != "end_header") {
    if (line.rfind("element vertex ", 0) == 0) promised = std::stol(line.substr(15));
  }
  long lines = 0;
  while (std::getline(in, line)) ++lines;
  return {promised, lines};
}

struct SignalCase {
  const char* name;
  int signal_number;
  int exit_code;
};

class Interrupted : public SafetyTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Interrupted, LeavesFinishedFramesWholeAndNoTemporary) {
  const SignalCase& c = GetParam();
  // Frames large enough that a cloud takes a while to write.
  const std::string frames = dir_ / "frames";
  fs::create_directories(frames);
  DepthImage depth(320, 240);
  for (int v = 0; v < depth.height; ++v) {
    for (int u = 0; u < depth.width; ++u) depth.at(u, v) = static_cast<std::uint16_t>(1500 + u + v);
  }
  quilm_tools::WriteDepthPng(frames + "/f00_depth.png", depth);
  quilm_tools::WriteColorPng(frames + "/f00_color.png", e2e::TestColor(400, 300));
  constexpr int kFrames = 16;
  for (int i = 1; i < kFrames; ++i) {
    const std::string stem = frames + "/f" + (i < 10 ? "0" : "") + std::to_string(i);
    fs::copy_file(frames + "/f00_depth.png", stem + "_depth.png");
    fs::copy_file(frames + "/f00_color.png", stem + "_color.png");
  }
  const std::string out = dir_ / "out";

  e2e::Child child(QUILM_REGISTER_PATH,
                   {"-c", calib_, "--dir", frames, "--distortion", "--ply", "--picture", "-o", out}, {});
  // Once the first frame is complete, the next one is in progress.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(out + "/f00_view.png") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(child.pid(), c.signal_number);
  const RunResult run = child.Wait();

  ASSERT_EQ(run.exit_code, c.exit_code) << run.err;
  EXPECT_THAT(run.err, HasSubstr("quilm-register: interrupted; "));
  EXPECT_THAT(run.err, HasSubstr(" of 16 frames finished"));
  EXPECT_THAT(LeftoverTemporaries(out), ::testing::IsEmpty());
  int clouds = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() != ".ply") continue;
    ++clouds;
    const auto [promised, lines] = PlyVertexCounts(entry.path().string());
    EXPECT_GT(promised, 0) << entry.path();
    EXPECT_EQ(lines, promised) << entry.path();
  }
  EXPECT_GE(clouds, 1);
  EXPECT_LT(clouds, kFrames) << "the run ended before the signal; the test proves nothing";
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT, 130}, SignalCase{"SIGTERM", SIGTERM, 143}),
                         [](const auto& test_param) { return std::string(test_param.param.name); });

// A run killed where temporaries have names (NFS) leaves one behind; the
// next run into the folder removes it, and keeps one that a writer still
// holds.
TEST_F(SafetyTest, StaleTemporariesOfKilledRunsAreRemovedBeforeTheFirstFrame) {
  const std::string out = dir_ / "out";
  fs::create_directories(out);
  e2e::WriteFile(out + "/.scan_registered.png.tmp-Ab3dE9", "half of an image");
  const dorvak_files::testing::NamedTemporariesOnly named;
  dorvak_files::AtomicFile at_work(out + "/other.png");
  const std::string held = fs::path(at_work.WritePath()).filename().string();

  const RunResult run = Register({"-c", calib_, "--depth", dir_ / "scan_depth.png", "-o", out});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(LeftoverTemporaries(out), ::testing::ElementsAre(held));
  at_work.Abandon();
  EXPECT_THAT(LeftoverTemporaries(out), ::testing::IsEmpty());
}

// ---- the output folder is checked once ----------------------------------------

TEST_F(SafetyTest, UnwritableOutputFolderIsOneMessageAndStatusFour) {
  const std::string frames = dir_ / "frames";
  fs::create_directories(frames);
  for (int i = 0; i < 12; ++i) fs::copy_file(dir_ / "scan_depth.png", frames + "/f" + std::to_string(i) + "_depth.png");

  // Root writes through permission bits: a read-only file system is needed then.
  std::unique_ptr<e2e::SmallFileSystem> read_only;
  std::string out = dir_ / "locked";
  if (geteuid() == 0) {
    read_only = std::make_unique<e2e::SmallFileSystem>("64k", true);
    if (!read_only->ok()) GTEST_SKIP() << read_only->reason();
    out = *read_only / "";
  } else {
    fs::create_directories(out);
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec);
  }

  const RunResult run = Register({"-c", calib_, "--dir", frames, "-o", out});
  EXPECT_EQ(run.exit_code, 4) << run.err;
  EXPECT_THAT(run.err, HasSubstr("cannot write into output folder '" + out + "'"));
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.out, "");
  if (!read_only) fs::permissions(out, fs::perms::owner_all);
}

// ---- bounded memory in a batch -------------------------------------------------

TEST_F(SafetyTest, BatchOfSixSizesNeedsTheMemoryOfItsLargestFrame) {
  if (!e2e::kMemoryFiguresMeaningful) GTEST_SKIP() << "peak memory is not the program's own under AddressSanitizer";
  constexpr int kSide = 2048;
  const std::string frames = dir_ / "frames";
  const std::string largest = dir_ / "largest";
  fs::create_directories(frames);
  fs::create_directories(largest);
  for (int i = 0; i < 6; ++i) {
    DepthImage depth(kSide, kSide + i);
    for (int v = 0; v < depth.height; ++v) {
      for (int u = 0; u < depth.width; ++u) depth.at(u, v) = static_cast<std::uint16_t>(1000 + (u ^ v) % 512);
    }
    quilm_tools::WriteDepthPng(frames + "/f" + std::to_string(i) + "_depth.png", depth);
    if (i == 5) quilm_tools::WriteDepthPng(largest + "/f5_depth.png", depth);
  }

  const RunResult one = Register({"-c", calib_, "--dir", largest, "-o", dir_ / "out_one", "-q"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  const RunResult batch = Register({"-c", calib_, "--dir", frames, "-o", dir_ / "out_batch", "-q"});
  ASSERT_EQ(batch.exit_code, 0) << batch.err;
  RecordProperty("peak_kb_one_frame", std::to_string(one.max_rss_kb));
  RecordProperty("peak_kb_six_sizes", std::to_string(batch.max_rss_kb));
  EXPECT_LT(batch.max_rss_kb, 2 * one.max_rss_kb)
      << "one frame " << one.max_rss_kb << " kB, six sizes " << batch.max_rss_kb << " kB";
}

// ---- what scripts read -----------------------------------------------------------

TEST_F(SafetyTest, JsonGivesOneObjectPerFrame) {
  const std::string frames = dir_ / "frames";
  fs::create_directories(frames);
  fs::copy_file(dir_ / "scan_depth.png", frames + "/a_depth.png");
  fs::copy_file(dir_ / "scan_color.png", frames + "/a_color.png");
  e2e::WriteFile(frames + "/b_depth.png", "not a PNG");
  const std::string out = dir_ / "out";

  const RunResult run = Register({"-c", calib_, "--dir", frames, "--json", "--picture", "-o", out});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("registered 1 of 2 frames into"));
  std::istringstream lines(run.out);
  std::vector<nlohmann::json> objects;
  for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(objects.size(), 2u) << run.out;

  const nlohmann::json& a = objects[0];
  EXPECT_EQ(a["depth"], frames + "/a_depth.png");
  EXPECT_EQ(a["color"], frames + "/a_color.png");
  EXPECT_EQ(a["outputs"], nlohmann::json({out + "/a_registered.png", out + "/a_view.png"}));
  EXPECT_TRUE(a["error"].is_null());
  EXPECT_GT(a["coverage"].get<double>(), 0.5);
  EXPECT_LE(a["coverage"].get<double>(), 1.0);
  EXPECT_GE(a["milliseconds"].get<double>(), 0.0);

  const nlohmann::json& b = objects[1];
  EXPECT_TRUE(b["color"].is_null());
  EXPECT_EQ(b["outputs"], nlohmann::json::array());
  EXPECT_THAT(b["error"].get<std::string>(), HasSubstr("is not a PNG file"));
}

// Standard output that takes nothing (a full disk behind a redirection):
// every mode that prints says so and fails; the files are written all the
// same.  The device is made here, so that the test does not depend on the
// machine's /dev.
TEST_F(SafetyTest, LostStandardOutputFailsWithItsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "making a full device (mknod 1:7) needs root";
  const std::string full = dir_ / "full";
  ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << std::strerror(errno);
  const std::string out = dir_ / "out";
  const std::vector<std::string> frame = {"-c", calib_, "--depth", dir_ / "scan_depth.png", "-o", out};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), frame.begin(), frame.end());
    return args;
  };
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int exit_code;
    bool writes_the_frame;
  } cases[] = {
      {"summary", QUILM_REGISTER_PATH, with({}), 4, true},
      {"json", QUILM_REGISTER_PATH, with({"--json", "-q"}), 4, true},
      {"help", QUILM_REGISTER_PATH, {"--help"}, 4, false},
      {"version", QUILM_REGISTER_PATH, {"--version"}, 4, false},
      {"quiet_prints_nothing_to_lose", QUILM_REGISTER_PATH, with({"-q"}), 0, true},
      {"demo", QUILM_DEMO_PATH, {dir_ / "demo"}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" > \"$FULL\"", c.program};
    shell.insert(shell.end(), c.args.begin(), c.args.end());
    const RunResult run = e2e::Run("/bin/sh", shell, {"FULL=" + full});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code != 0) {
      EXPECT_THAT(run.err, HasSubstr(": cannot write to standard output: No space left on device"));
    }
    EXPECT_EQ(fs::exists(out + "/scan_registered.png"), c.writes_the_frame);
  }
}

TEST(QuilmRegisterVersion, PrintsTheProjectVersion) {
  const RunResult run = Register({"--version"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, std::string("quilm-register ") + DORVAK_TEST_VERSION + "\n");
}

}  // namespace
