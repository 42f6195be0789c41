// dorvak-live, unmodified, against the virtual camera's video nodes (the
// preload stands in for the kernel's video driver): it streams, records and
// lists a camera's modes, and each way a camera can fail ends with the
// camera or node named, the documented exit status, and a recording that
// stays whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "live_support.h"
#include "recording.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A small camera at 60 fps so that a second gives enough pairs.
constexpr const char* kCamera =
    "[camera]\n"
    "serial = CAM1\n"
    "usb_path = 2-3\n"
    "depth_modes = Z16 64x48@60, Y16 64x48@30\n"
    "color_modes = YUYV 80x60@60, MJPEG 80x60@30\n";

struct Bed {
  e2e::TempDir dir;
  std::string calibration = live_test::WriteSampleCalibration(dir);

  e2e::RunResult Live(const std::string& scene_extra, std::vector<std::string> args) {
    const std::string scene = dir / "camera.scene";
    e2e::WriteFile(scene, std::string(kCamera) + scene_extra);
    return e2e::Run(DORVAK_LIVE_PATH, args,
                    {"LD_PRELOAD=" VCAM_V4L2_PRELOAD, "VCAM_V4L2_SCENE=" + scene,
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
  }
  std::vector<std::string> Camera(std::vector<std::string> args) const {
    args.insert(args.end(), {"--calib", calibration, "--depth-mode", "64x48@60", "--color-mode", "80x60@60"});
    return args;
  }
};

json FinalLine(const std::string& out) {
  std::istringstream in(out);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return json::parse(last);
}

// Every frame the index lists is on disk, and nothing else half-written.
void ExpectWholeRecording(const std::string& rec, std::size_t recorded) {
  const json index = json::parse(e2e::ReadFile(rec + "/" + dorvak::live::kRecordingIndexName));
  EXPECT_TRUE(index.at("complete").get<bool>());
  EXPECT_EQ(index.at("frames").size(), recorded);
  std::size_t depth_files = 0;
  bool calibration = false;
  for (const auto& entry : fs::directory_iterator(rec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 10 && name.compare(name.size() - 10, 10, "_depth.png") == 0) ++depth_files;
    calibration = calibration || name.rfind("calibration", 0) == 0;
  }
  EXPECT_EQ(depth_files, recorded);
  EXPECT_TRUE(calibration) << rec;
}

TEST(DorvakLiveCamera, StreamsRecordsAndReplaysTheCamera) {
  Bed bed;
  const std::string rec = bed.dir / "rec";
  e2e::RunResult r = bed.Live("", bed.Camera({"--serial", "CAM1", "--path", "2-3", "--duration", "1", "--record", rec,
                                              "--json", "--fill", "surface", "--full-queue", "hold"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json last = FinalLine(r.out);
  const auto paired = last.at("paired").get<std::size_t>();
  EXPECT_GE(paired, 10u);
  EXPECT_EQ(last.at("recorded").get<std::size_t>(), paired);
  EXPECT_EQ(last.at("failed").get<int>(), 0);
  ExpectWholeRecording(rec, paired);

  r = e2e::Run(DORVAK_LIVE_PATH, {"--replay", rec, "--fast", "--json", "--full-queue", "hold"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(FinalLine(r.out).at("delivered").get<std::size_t>(), paired);
}

TEST(DorvakLiveCamera, ListsTheNodesAndTheirModes) {
  Bed bed;
  const e2e::RunResult r = bed.Live("", {"--list-modes", "--serial", "CAM1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* line : {"serial CAM1, USB path 2-3", "/dev/video0  depth", "Z16   64x48 @ 60 fps",
                           "Y16   64x48 @ 30 fps", "/dev/video2  colour", "MJPG  80x60 @ 30 fps"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  const e2e::RunResult none = bed.Live("", {"--list-modes", "--serial", "OTHER"});
  EXPECT_EQ(none.exit_code, 4);
  EXPECT_NE(none.err.find("no camera matches"), std::string::npos) << none.err;
}

// Each refusal names the camera or node and the reason; an unplugged
// camera ends the stream with status 1 and the recording closed whole.
TEST(DorvakLiveCamera, CameraFaultsEndWithTheNodeAndTheReason) {
  Bed bed;
  struct Case {
    const char* scene;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"", bed.Camera({"--serial", "NOPE"}), 4, "serial CAM1"},
      {"", bed.Camera({"--index", "1"}), 4, "there is no camera"},
      {"color_busy = yes\n", bed.Camera({"--serial", "CAM1"}), 4, "/dev/video2: cannot set the format: the node is busy"},
      {"", {"--index", "0", "--calib", bed.calibration, "--depth-mode", "640x480@30"}, 4, "/dev/video0: no mode 640x480"},
      {"", bed.Camera({"--index", "0", "--depth-format", "y16"}), 4, "/dev/video0: no mode Y16 64x48 at 60 fps"},
      {"", bed.Camera({"--video-device", "/dev/video0"}), 2, "--video-device takes the depth node and the colour node"},
      {"", {"--serial", "CAM1"}, 2, "a camera needs --calib"},
      {"", {"--serial", "CAM1", "--calib", bed.calibration, "--depth-mode", "64x48@29.97"}, 2, "whole frames per second"},
      {"", {"--list-modes", "--synthetic"}, 2, "--list-modes lists cameras"},
  };
  for (const Case& c : cases) {
    const e2e::RunResult r = bed.Live(c.scene, c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }

  const std::string rec = bed.dir / "unplugged";
  const e2e::RunResult r = bed.Live("unplug_at = 30\n", bed.Camera({"--serial", "CAM1", "--record", rec, "--json",
                                                                     "--full-queue", "hold"}));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // Whichever of the camera's nodes is polled first after the unplug names it.
  EXPECT_NE(r.err.find("dorvak-live: /dev/video"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": cannot take a frame: the camera was unplugged"), std::string::npos) << r.err;
  ExpectWholeRecording(rec, FinalLine(r.out).at("recorded").get<std::size_t>());
}

}  // namespace
