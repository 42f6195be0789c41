// The video nodes under the preload: a program built on the capture
// library alone runs against a scene file's cameras, and a bad scene stops
// it before its main() does anything with the nodes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/wait.h>

namespace {

// Holds the probe's stdout and stderr merged together, and its exit status. The status stays -1
// when popen fails or the probe does not exit normally.
struct ProbeRun {
  std::string out;
  int status = -1;
};

ProbeRun run_probe(const std::string& scene, const std::string& args) {
  // The scene file is named after the running test, so tests writing different scenes never share
  // a file.
  const std::string path = ::testing::TempDir() + "live_capture_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".scene";
  // The temporary stream closes at the end of this statement, so the whole scene is on disk before
  // the probe starts.
  std::ofstream(path) << scene;
  // The build's macros must be string literals for these adjacent literals to join. Leak detection
  // and the link-order check are off, and 2>&1 puts the probe's errors into the captured text.
  const std::string command = "LD_PRELOAD=" VCAM_V4L2_PRELOAD
                              " ASAN_OPTIONS=${ASAN_OPTIONS}:verify_asan_link_order=0:detect_leaks=0"
                              " VCAM_V4L2_SCENE=" +
                              path + " " CAPTURE_PROBE " " + args + " 2>&1";
  ProbeRun r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) r.out += buf;
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(CapturePreload, ProgramListsAndStreamsTheScenesCamera) {
  const ProbeRun r = run_probe(
      "[camera]\n"
      "serial = PRE1\n"
      "usb_path = 3-1.4\n"
      "depth_modes = Z16 64x48@100\n"
      "color_modes = YUYV 64x48@100\n"
      "depth_lost = 1\n",
      "8");
  EXPECT_EQ(r.status, 0) << r.out;
  // Only the listing before the first frame line is compared whole: four nodes, each streaming
  // node followed by a metadata node with no modes.
  EXPECT_EQ(r.out.substr(0, r.out.find("depth 0")),
            "camera PRE1 at 3-1.4\n"
            "  /dev/video0 depth 1 modes\n"
            "  /dev/video1 metadata 0 modes\n"
            "  /dev/video2 colour 1 modes\n"
            "  /dev/video3 metadata 0 modes\n")
      << r.out;
  EXPECT_NE(r.out.find("depth 0 camera\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("depth 2 camera\n"), std::string::npos) << r.out;  // 1 lost
  // With depth_lost = 1, the frame numbered 1 must be absent while its neighbours arrive.
  EXPECT_EQ(r.out.find("depth 1 camera"), std::string::npos) << r.out;
}

// The scene kept beside the bed for trying programs by hand stays one the
// bed reads, with the camera it says.
TEST(CapturePreload, ShippedSceneStreams) {
  std::ifstream f(VCAM_V4L2_SCENE_DIR "/live-camera.scene");
  const std::string scene((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(scene.empty());
  const ProbeRun r = run_probe(scene, "4");
  EXPECT_EQ(r.status, 0) << r.out;
  // rfind at position 0 only tests that the output starts with this camera line.
  EXPECT_EQ(r.out.rfind("camera VCAM0001 at 1-2\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("depth 0 camera\n"), std::string::npos) << r.out;
}

TEST(CapturePreload, SceneErrorsNameTheLine) {
  const struct {
    const char* scene;
    const char* said;
  } cases[] = {
      {"[camera]\ndepth_modes = Z16 640x480\n", "line 2: depth_modes: mode 'Z16 640x480': expected FORMAT WIDTHxHEIGHT@FPS"},
      {"[camera]\ncolor_modes = NV12 640x480@30\n", "line 2: color_modes: unknown format 'NV12'"},
      {"serial = X\n", "line 1: a key before the first [camera]"},
      {"[camera]\ndepth_busy = maybe\n", "line 2: depth_busy: 'maybe' is neither yes nor no"},
  };
  for (const auto& c : cases) {
    const ProbeRun r = run_probe(c.scene, "");
    // Each bad scene must end the probe with status 2 and a message naming the line and the key.
    EXPECT_EQ(r.status, 2) << c.scene;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
  }
}

}  // namespace
