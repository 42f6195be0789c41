// The built plugin as users meet it: gst-inspect-1.0 documents every
// property, and the README's pipelines run with gst-launch-1.0 on a folder
// of recorded frames, their output equal to the library's.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "calibration_files.h"
#include "image_io.h"
#include "quilm_registration.h"
#include "register_element.h"
#include "test_support.h"

namespace {

// Runs a shell command with the built plugin on GStreamer's path; returns
// its exit status and fills `output` with what it printed.
int RunWithPlugin(const std::string& command, std::string* output = nullptr) {
  // The prefix and plugin directory must be string literals, since they join by adjacency before
  // the std::string concatenation. GST_PLUGIN_PATH lets the command-line tools load the built
  // plugin, and 2>&1 puts the tool's errors into the captured text.
  const std::string full = DORVAK_GST_TOOL_ENV "GST_PLUGIN_PATH='" DORVAK_GST_PLUGIN_DIR "' " + command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  // A failed popen returns -1, the same value as an abnormal exit, so a caller expecting 0 fails
  // either way.
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int status = pclose(pipe);
  if (output) *output = text;
  // A command ended by a signal has no exit code and gives -1; otherwise the result is the shell's
  // exit status, 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Plugin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    // Registering in this process lets gst_element_factory_make build the element for the property
    // list; the shell tools load it separately through GST_PLUGIN_PATH.
    GST_ELEMENT_REGISTER(dorvakregister, nullptr);
  }
  void SetUp() override {
    // mkdtemp rewrites the Xs in place, so pattern then names the created directory.
    char pattern[] = "/tmp/dorvak_gst_pipe_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string dir_;
};

// Every property of the element is listed with its description.
TEST_F(Plugin, InspectDocumentsEveryProperty) {
  std::string text;
  ASSERT_EQ(RunWithPlugin("gst-inspect-1.0 dorvakregister", &text), 0) << text;
  GstElement* element = gst_element_factory_make("dorvakregister", nullptr);
  guint count = 0;
  // The element's own property list is the reference that gst-inspect's text must match. The array
  // is newly allocated but its specs are not owned, so only the array is freed at the end.
  GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(element), &count);
  for (guint i = 0; i < count; ++i) {
    const std::string name = g_param_spec_get_name(specs[i]);
    const char* blurb = g_param_spec_get_blurb(specs[i]);
    EXPECT_TRUE(blurb && *blurb) << name << " has no description";
    // Each line must be a newline, two spaces, the name padded with spaces to 20 columns (none for
    // longer names), then ": " and the blurb; "fill" gets 16 spaces.
    EXPECT_NE(text.find("\n  " + name + std::string(std::max<std::size_t>(20, name.size()) - name.size(), ' ') +
                        ": " + (blurb ? blurb : "")),
              std::string::npos)
        << name << " is not documented by gst-inspect-1.0";
  }
  g_free(specs);
  gst_object_unref(element);
}

// A recorded folder (NAME_depth.png, NAME_color.png, a calibration) registered
// by the README's pipeline; each registered PNG equals the library's result.
TEST_F(Plugin, RegistersARecordedFolder) {
  // The colour size differs from the depth size, so the registered images must come out 96x72, as
  // checked below.
  constexpr int dw = 64, dh = 48, cw = 96, ch = 72, kFrames = 4;
  std::mt19937 rng(5);
  const SW_QUILM record = qt::RandomCalibration(rng, dw, dh, cw, ch);
  quilm_tools::WriteParameterText(dir_ + "/calibration.txt", record);
  ASSERT_EQ(std::system(("mkdir '" + dir_ + "/rec' '" + dir_ + "/out'").c_str()), 0);
  std::vector<quilm_tools::DepthImage> depths;
  for (int i = 0; i < kFrames; ++i) {
    char name[64];
    quilm_tools::DepthImage depth(dw, dh);
    depth.pixels = qt::RandomScene(rng, dw, dh);
    // %05d gives 00000_depth.png onward, the numbering the pipeline's location patterns read from
    // 0.
    std::snprintf(name, sizeof name, "/rec/%05d_depth.png", i);
    quilm_tools::WriteDepthPng(dir_ + name, depth);
    quilm_tools::ColorImage color(cw, ch);
    for (auto& v : color.rgb) v = static_cast<std::uint8_t>(rng());
    std::snprintf(name, sizeof name, "/rec/%05d_color.png", i);
    quilm_tools::WriteColorPng(dir_ + name, color);
    depths.push_back(depth);
  }

  const std::string rec = dir_ + "/rec", out = dir_ + "/out";
  std::string text;
  // Each multifilesrc ends its stream when the next numbered file is missing, which lets
  // gst-launch exit. PNG keeps 16-bit samples big-endian, hence GRAY16_BE before pngenc.
  ASSERT_EQ(RunWithPlugin("gst-launch-1.0 -q dorvakregister name=reg calibration='" + dir_ +
                    "/calibration.txt' fill=surface distortion=true"
                    " ! videoconvert ! video/x-raw,format=GRAY16_BE ! pngenc"
                    " ! multifilesink location='" + out + "/%05d_registered.png'"
                    " multifilesrc location='" + rec + "/%05d_depth.png' caps=image/png,framerate=30/1"
                    " ! pngdec ! videoconvert ! video/x-raw,format=GRAY16_LE ! reg.depth"
                    " multifilesrc location='" + rec + "/%05d_color.png' caps=image/png,framerate=30/1"
                    " ! pngdec ! videoconvert ! video/x-raw,format=RGB ! reg.color",
                &text),
            0)
      << text;

  // The reference takes the same record and the settings the pipeline sets: distortion=true,
  // fill=surface.
  QuilmRegistration reference;
  reference.LoadParameters(&record);
  reference.EnableDistortion(true);
  reference.SetFill(QuilmFill::kSurface);
  for (int i = 0; i < kFrames; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/%05d_registered.png", i);
    const quilm_tools::DepthImage got = quilm_tools::ReadDepthImage(out + name, std::nullopt);
    std::vector<std::uint16_t> expected(static_cast<std::size_t>(cw) * ch);
    reference.Register(depths[i].pixels.data(), dw, dh, expected.data(), cw, ch);
    ASSERT_EQ(got.width, cw);
    EXPECT_EQ(got.pixels, expected) << "frame " << i;
  }
}

// The README's other pipelines, with the display replaced by fakesink:
// the colour image on the depth grid, and live sources (videotestsrc
// is-live=true) recorded as a folder of 16-bit PNG files.
TEST_F(Plugin, ReadmePipelinesRun) {
  std::mt19937 rng(9);
  quilm_tools::WriteCalibrationImage(dir_ + "/calibration.bin", qt::RandomCalibration(rng, 64, 48, 96, 72));
  const std::string calib = " calibration='" + dir_ + "/calibration.bin'";
  // num-buffers=5 ends every source, so each gst-launch run finishes without a display or a
  // signal.
  const std::vector<std::string> pipelines = {
      "dorvakregister name=reg" + calib +
          " output=color visibility-test=true ! videoconvert ! fakesink"
          " videotestsrc num-buffers=5 ! video/x-raw,format=GRAY16_LE,width=64,height=48 ! reg.depth"
          " videotestsrc num-buffers=5 ! video/x-raw,format=RGB,width=96,height=72 ! reg.color",
      "dorvakregister name=reg" + calib +
          " fill=gap ! videoconvert ! video/x-raw,format=GRAY16_BE ! pngenc ! multifilesink location='" + dir_ +
          "/%05d_registered.png'"
          " videotestsrc is-live=true num-buffers=5 ! video/x-raw,format=GRAY16_LE,width=64,height=48 ! reg.depth"
          " videotestsrc is-live=true num-buffers=5 ! video/x-raw,format=RGB,width=96,height=72 ! reg.color",
  };
  for (const std::string& pipeline : pipelines) {
    std::string text;
    // EXPECT rather than ASSERT, so the second pipeline still runs when the first fails.
    EXPECT_EQ(RunWithPlugin("gst-launch-1.0 -q " + pipeline, &text), 0) << pipeline << "\n" << text;
  }
}

}  // namespace
