// Recording and replay: what is recorded is what was sent (depth values,
// the camera's JPEG bytes, times and sequence numbers), the tools read the
// folder as it is, and a replay through the pipeline gives bit for bit what
// quilm-register gives on the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "image_io.h"
#include "live_support.h"
#include "recording.h"
#include "stream.h"
#include "synthetic_source.h"

namespace {

using namespace dorvak::live;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records a synthetic stream into dir/"rec"; returns the pairs as sent.
std::vector<LivePair> Record(const e2e::TempDir& dir, const SyntheticOptions& o, const std::string& calibration) {
  StreamOptions options;
  // Holding capture instead of dropping means no pair is lost to a full queue, so every pair the
  // stream makes reaches both the tap and `sent`, and the index can be compared with `sent` one
  // for one.
  options.full_queue = FullQueue::hold_capture;
  // Registration is off because only the raw frames, times and sequence numbers are recorded and
  // compared here.
  options.registration.enabled = false;
  LiveStream stream(std::make_unique<SyntheticSource>(o), calibration, options);
  Recorder recorder(dir / "rec", calibration);
  // The tap hands each pair the stream makes to the recorder, which stores it in the folder.
  stream.SetPairTap([&](const Frame& d, const Frame& c) { recorder.Add(d, c); });
  stream.Start();
  std::vector<LivePair> sent;
  while (auto p = stream.Next(5s)) sent.push_back(std::move(*p));
  // Closing after `Next` has returned empty writes the final counters into the index; the test
  // then expects the index to read as complete.
  recorder.Close(stream.Counters());
  return sent;
}

class Recording : public ::testing::TestWithParam<PixelFormat> {};

TEST_P(Recording, KeepsWhatWasSentAndReplaysIt) {
  e2e::TempDir dir;
  const std::string calibration = live_test::WriteSampleCalibration(dir);
  SyntheticOptions o = live_test::SampleStream(8, GetParam());
  // Losing a fifth of the colour frames leaves some depth frames without a partner, so the check
  // that paired plus unpaired depth adds up to the 8 captured covers both kinds.
  o.lose_color = 0.2;
  o.jitter_ns = 1'000'000;
  const std::vector<LivePair> sent = Record(dir, o, calibration);
  ASSERT_FALSE(sent.empty());

  const fs::path rec = dir.path() / "rec";
  EXPECT_EQ(e2e::ReadFile((rec / "calibration.txt").string()), e2e::ReadFile(calibration));
  const auto index = nlohmann::json::parse(e2e::ReadFile((rec / kRecordingIndexName).string()));
  EXPECT_TRUE(index.at("complete").get<bool>());
  EXPECT_EQ(index.at("frames").size(), sent.size());
  EXPECT_EQ(index.at("counters").at("paired").get<std::uint64_t>(), sent.size());
  const auto& counters = index.at("counters");
  // No depth loss is set, so all 8 depth frames of the stream are counted as captured.
  EXPECT_EQ(counters.at("captured_depth").get<std::uint64_t>(), 8u);
  EXPECT_EQ(counters.at("paired").get<std::uint64_t>() + counters.at("unpaired_depth").get<std::uint64_t>(), 8u)
      << "every depth frame is paired or counted unpaired";

  ReplaySource replay(rec.string(), false);
  EXPECT_EQ(replay.calibration_path(), (rec / "calibration.txt").string());
  // The replay reports the driver's colour losses read back from the index's counters.
  EXPECT_EQ(replay.lost_by_driver(StreamKind::color), index["counters"]["lost_by_driver_color"].get<std::uint64_t>());
  // The replay gives each recorded pair as two frames in turn, depth first and then colour, in the
  // order the pairs were sent.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto depth = replay.next(0ms);
    const auto color = replay.next(0ms);
    ASSERT_TRUE(depth && color);
    for (const auto& [got, want] : {std::make_pair(&*depth, &sent[i].depth), std::make_pair(&*color, &sent[i].color)}) {
      EXPECT_EQ(got->sequence, want->sequence);
      EXPECT_EQ(got->time_ns, want->time_ns);
      EXPECT_EQ(got->time_source, want->time_source);
    }
    EXPECT_EQ(std::vector<std::uint8_t>(depth->data, depth->data + depth->size),
              std::vector<std::uint8_t>(sent[i].depth.data, sent[i].depth.data + sent[i].depth.size));
    // MJPEG colour is stored as the camera's bytes; any other format is stored as RGB, so the
    // expected bytes come from converting the sent frame the same way.
    if (GetParam() == PixelFormat::mjpeg) {
      EXPECT_EQ(color->format, PixelFormat::mjpeg);
      EXPECT_EQ(std::vector<std::uint8_t>(color->data, color->data + color->size),
                std::vector<std::uint8_t>(sent[i].color.data, sent[i].color.data + sent[i].color.size))
          << "the camera's JPEG is kept as sent";
    } else {
      RgbImage want;
      ConvertToRgb(sent[i].color, want);
      EXPECT_EQ(color->format, PixelFormat::rgb24);
      EXPECT_EQ(std::vector<std::uint8_t>(color->data, color->data + color->size), want.rgb);
    }
  }
  // After the last pair the replay has nothing more to give and reports itself finished.
  EXPECT_FALSE(replay.next(0ms));
  EXPECT_TRUE(replay.finished());
}

INSTANTIATE_TEST_SUITE_P(Formats, Recording, ::testing::Values(PixelFormat::mjpeg, PixelFormat::yuyv));

// The register tool runs on the recorded folder with surface fill and distortion on; the folder is
// then replayed through the stream with the same settings, and each registered image must equal
// the tool's PNG of the same index, value for value.
TEST(Recording, ReplayThroughThePipelineIsWhatQuilmRegisterGives) {
  e2e::TempDir dir;
  const std::string calibration = live_test::WriteSampleCalibration(dir);
  Record(dir, live_test::SampleStream(6, PixelFormat::mjpeg), calibration);
  const std::string rec = dir / "rec";

  const e2e::RunResult run = e2e::Run(QUILM_REGISTER_PATH, {"--dir", rec, "--calib", rec + "/calibration.txt",
                                                            "--fill", "surface", "--distortion", "-q", "-o",
                                                            dir / "out"});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  StreamOptions options;
  options.full_queue = FullQueue::hold_capture;
  options.registration.fill = QuilmFill::kSurface;
  options.registration.distortion = true;
  auto replay = std::make_unique<ReplaySource>(rec, false);
  const std::string replay_calibration = replay->calibration_path();
  LiveStream stream(std::move(replay), replay_calibration, options);
  stream.Start();
  std::size_t n = 0;
  while (auto p = stream.Next(5s)) {
    char name[64];
    // The index `n` counts from zero and is padded to six digits: the fourth pair, n = 3, is read
    // from frame_000003_registered.png.
    std::snprintf(name, sizeof name, "frame_%06zu_registered.png", n++);
    const quilm_tools::DepthImage want = e2e::ReadGray16Png(dir / ("out/" + std::string(name)));
    EXPECT_EQ(p->registered, want.pixels) << name;
  }
  // Six pairs were recorded with nothing lost, so six must come back.
  EXPECT_EQ(n, 6u);
}

// A folder that already holds files is refused and its file left as it was; then each of three
// damaged indexes must be refused with an error naming both the reason and recording.json.
TEST(Recording, RefusesAFolderInUseAndADamagedIndex) {
  e2e::TempDir dir;
  const std::string calibration = live_test::WriteSampleCalibration(dir);
  fs::create_directories(dir.path() / "busy");
  e2e::WriteFile(dir / "busy/x_depth.png", "x");
  try {
    Recorder recorder(dir / "busy", calibration);
    ADD_FAILURE() << "a folder with files accepted";
  } catch (const LiveError& e) {
    EXPECT_NE(std::string(e.what()).find("not empty"), std::string::npos) << e.what();
  }
  EXPECT_EQ(e2e::ReadFile(dir / "busy/x_depth.png"), "x");

  Record(dir, live_test::SampleStream(3), calibration);
  const std::string index = dir / "rec/recording.json";
  const std::string good = e2e::ReadFile(index);
  // The three damages: the index cut to half its length, an index of another format, and one frame
  // name replaced by a path that climbs out of the folder.
  const std::pair<std::string, const char*> damaged[] = {
      {good.substr(0, good.size() / 2), "damaged"},
      {"{\"format\": \"other\"}", "not a recording index"},
      {std::string(good).replace(good.find("frame_000001"), 12, "../../etc/x"), "frame name"},
  };
  for (const auto& [text, reason] : damaged) {
    // Each case overwrites the same index, so the damages are tried one at a time on the good
    // text.
    e2e::WriteFile(index, text);
    try {
      ReplaySource replay(dir / "rec", false);
      ADD_FAILURE() << "accepted: " << reason;
    } catch (const LiveError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("recording.json"), std::string::npos) << e.what();
    }
  }
}

// A folder of loose files is paired by name, `x_depth` with `x_color`; lonely_depth.png has no
// colour partner, so two pairs are counted.
TEST(Recording, ReplaysAPlainFolderOfFrames) {
  e2e::TempDir dir;
  quilm_tools::WriteDepthPng(dir / "b_depth.png", e2e::TestDepth());
  e2e::WriteJpeg(dir / "b_color.jpg", e2e::TestColor());
  quilm_tools::WriteDepthPng(dir / "a_depth.png", e2e::TestDepth());
  quilm_tools::WriteColorPng(dir / "a_color.png", e2e::TestColor());
  quilm_tools::WriteDepthPng(dir / "lonely_depth.png", e2e::TestDepth());
  ReplaySource replay(dir.path().string(), false);
  EXPECT_EQ(replay.pairs(), 2u);
  // The expected formats follow the pairs in name order, a before b, depth then colour:
  // a_color.png is read as RGB and b_color.jpg keeps its JPEG bytes.
  const PixelFormat formats[] = {PixelFormat::z16, PixelFormat::rgb24, PixelFormat::z16, PixelFormat::mjpeg};
  for (PixelFormat f : formats) {
    const auto frame = replay.next(0ms);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->format, f);
  }
  EXPECT_TRUE(replay.finished());
}

}  // namespace
