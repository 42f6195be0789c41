// dorvak-live run as a user runs it: its refusals and exit statuses, its
// JSON lines, and a recording ended by SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "atomic_file.h"
#include "e2e_support.h"
#include "image_io.h"
#include "live_support.h"
#include "recording.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs dorvak-live with no extra environment, unlike the camera tests.
e2e::RunResult Live(const std::vector<std::string>& args) { return e2e::Run(DORVAK_LIVE_PATH, args); }

// Parses every stdout line as JSON, so any non-JSON line makes json::parse throw and fails the
// test.
std::vector<json> JsonLines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// The statuses the cases expect are 2 for misused options, 3 for an unreadable calibration file
// and 4 for inputs or outputs that cannot be used.
TEST(DorvakLiveTool, RefusesWhatItCannotUseWithTheReason) {
  e2e::TempDir dir;
  const std::string calibration = live_test::WriteSampleCalibration(dir);
  e2e::WriteFile(dir / "bad.txt", "no calibration here\n");
  // A non-empty recording target, whose kept file is checked after every case has run.
  fs::create_directories(dir.path() / "busy");
  e2e::WriteFile(dir / "busy/keep.txt", "keep");
  // With --synthetic, an empty replay directory is a usage error (status 2). Alone, it is an input
  // that holds no pair (status 4).
  fs::create_directories(dir.path() / "empty");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{}, 2, "--replay"},
      {{"--synthetic", "--replay", dir / "empty"}, 2, "--replay"},
      {{"--synthetic"}, 2, "--synthetic needs --calib"},
      {{"--synthetic", "--calib", calibration, "--depth-mode", "640x480"}, 2, "WIDTHxHEIGHT@FPS"},
      {{"--synthetic", "--calib", calibration, "--depth-jump", "0.1"}, 2, "--depth-jump needs --fill surface"},
      {{"--serial", "X1"}, 4, "capture from a camera"},
      {{"--replay", dir / "missing"}, 4, "missing"},
      {{"--replay", dir / "empty"}, 4, "holds no pair"},
      {{"--synthetic", "--calib", dir / "bad.txt"}, 3, "bad.txt"},
      {{"--synthetic", "--calib", calibration, "--record", dir / "busy"}, 4, "not empty"},
  };
  // The message only needs to appear somewhere in stderr.
  for (const Case& c : cases) {
    const e2e::RunResult r = Live(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(e2e::ReadFile(dir / "busy/keep.txt"), "keep");
}

TEST(DorvakLiveTool, RecordsAndReplaysWithJsonLines) {
  e2e::TempDir dir;
  const std::string calibration = live_test::WriteSampleCalibration(dir);
  const std::string rec = dir / "rec";
  const std::vector<std::string> synthetic{"--synthetic", "--calib", calibration, "--depth-mode", "64x48@30",
                                           "--color-mode", "80x60@30", "--frames", "20", "--fast"};
  std::vector<std::string> args = synthetic;
  // The empty string holds the place of --record's value. synthetic has 10 entries, so --record
  // lands at index 10 and its value at 11, which the next line fills with rec.
  for (const char* a : {"--record", "", "--json", "--fill", "surface", "--full-queue", "hold"}) args.emplace_back(a);
  args[synthetic.size() + 1] = rec;
  e2e::RunResult r = Live(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<json> lines = JsonLines(r.out);
  ASSERT_FALSE(lines.empty());
  const json& last = lines.back();
  // The last line is the final summary, and every one of the 20 synthetic pairs is paired,
  // recorded, delivered and timed.
  EXPECT_TRUE(last.at("final").get<bool>());
  EXPECT_EQ(last.at("paired").get<int>(), 20);
  EXPECT_EQ(last.at("recorded").get<int>(), 20);
  EXPECT_EQ(last.at("delivered").get<int>(), 20);
  EXPECT_EQ(last.at("latency_ms").at("count").get<int>(), 20);

  // Replays the recording with a colour-on-depth option, and none of the 20 pairs may fail.
  r = Live({"--replay", rec, "--fast", "--json", "--full-queue", "hold", "--color-on-depth", "visible"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  lines = JsonLines(r.out);
  EXPECT_EQ(lines.back().at("paired").get<int>(), 20);
  EXPECT_EQ(lines.back().at("failed").get<int>(), 0);

  // Without --json: the summary a person reads.
  r = Live({"--replay", rec, "--fast"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The text output names the pair count and latency.
  EXPECT_NE(r.out.find("paired: 20"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("latency"), std::string::npos) << r.out;
}

TEST(DorvakLiveTool, SigintEndsARecordingWithEveryFrameWholeAndTheIndexComplete) {
  e2e::TempDir dir;
  const std::string calibration = live_test::WriteSampleCalibration(dir);
  const std::string rec = dir / "rec";
  // Without --fast and with 100000 frames, the run lasts long enough to be interrupted
  // mid-recording.
  e2e::Child child(DORVAK_LIVE_PATH,
                   {"--synthetic", "--calib", calibration, "--depth-mode", "64x48@30", "--color-mode", "80x60@30",
                    "--color-format", "yuyv", "--frames", "100000", "--record", rec, "--json"},
                   {});
  // Until the first frames are on disk.
  for (int i = 0; i < 100 && !fs::exists(rec + "/frame_000010_depth.png"); ++i) {
    // Polls up to 100 times, 50 ms apart (about 5 s), for the eleventh depth file.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // SIGINT must end the run with status 0, like a normal finish.
  ASSERT_EQ(kill(child.pid(), SIGINT), 0);
  const e2e::RunResult r = child.Wait(60);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const json index = json::parse(e2e::ReadFile(rec + "/" + dorvak::live::kRecordingIndexName));
  EXPECT_TRUE(index.at("complete").get<bool>());
  const auto& frames = index.at("frames");
  ASSERT_GE(frames.size(), 10u);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(rec)) {
    const std::string name = entry.path().filename().string();
    // No temporary file may remain after the interrupt.
    EXPECT_FALSE(dorvak_files::IsTemporaryName(name)) << name;
    if (name.size() > 10 && name.compare(name.size() - 10, 10, "_depth.png") == 0) ++files;
  }
  // Each depth PNG on disk is listed in the index, and the index lists no more than are on disk.
  EXPECT_EQ(files, frames.size()) << "every frame on disk is in the index";
  for (const auto& f : frames) {
    const std::string base = rec + "/" + f.at("name").get<std::string>();
    // Each listed frame must decode at the configured width: 64 for depth and 80 for colour.
    EXPECT_EQ(quilm_tools::ReadDepthImage(base + "_depth.png", std::nullopt).width, 64);
    EXPECT_EQ(quilm_tools::ReadColorImage(base + "_color.png").width, 80);
  }
  // The final JSON line's count agrees with the index.
  EXPECT_EQ(JsonLines(r.out).back().at("recorded").get<std::size_t>(), frames.size());
}

}  // namespace
