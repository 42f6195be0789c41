// dorvaksrc against the virtual camera's video nodes (the bed plays the
// video driver in this process): caps and times on both pads, the bed's
// frame numbers through the registration element, and the camera's
// faults as element errors.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "calibration_files.h"
#include "camera_source.h"
#include "register_element.h"
#include "test_support.h"
#include "vcam/v4l2_bed.h"

namespace bed = vcam::v4l2;

namespace {

constexpr int kFps = 100;

// Small images at 100 fps: a test takes tenths of a second.
bed::CameraSetup FastCamera() {
  bed::CameraSetup s;
  s.depth.modes = {{V4L2_PIX_FMT_Z16, 64, 48, {kFps, 30}}};
  s.color.modes = {{V4L2_PIX_FMT_RGB24, 64, 48, {kFps, 30}},
                   {V4L2_PIX_FMT_YUYV, 64, 48, {kFps, 30}},
                   {V4L2_PIX_FMT_MJPEG, 64, 48, {kFps, 30}}};
  return s;
}

const std::string kFastSource =
    "dorvaksrc name=s buffers=16 stats-interval=0 depth-width=64 depth-height=48 color-width=64 color-height=48 ";

struct Seen {
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  guint64 offset = 0;
  std::uint32_t number = 0;  // the bed's frame number in the buffer's bytes
};

std::uint32_t FourccOf(const GstCaps* caps) {
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (gst_structure_has_name(s, "image/jpeg")) return V4L2_PIX_FMT_MJPEG;
  const std::string format = gst_structure_get_string(s, "format");
  if (format == "GRAY16_LE") return V4L2_PIX_FMT_Z16;
  if (format == "YUY2") return V4L2_PIX_FMT_YUYV;
  return V4L2_PIX_FMT_RGB24;
}

// What passes one pad: its caps and buffers, from the streaming thread.
struct PadLog {
  std::mutex lock;
  GstCaps* caps = nullptr;
  std::vector<Seen> buffers;
  ~PadLog() {
    if (caps) gst_caps_unref(caps);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> l(lock);
    return buffers.size();
  }
};

GstPadProbeReturn LogProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* log = static_cast<PadLog*>(data);
  std::lock_guard<std::mutex> l(log->lock);
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      gst_caps_replace(&log->caps, caps);
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  Seen seen{GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer), GST_BUFFER_OFFSET(buffer), 0};
  GstCaps* caps = log->caps ? log->caps : gst_pad_get_current_caps(pad);
  GstMapInfo map;
  if (caps && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    seen.number = bed::frame_number(map.data, map.size, FourccOf(caps));
    gst_buffer_unmap(buffer, &map);
  }
  if (caps && caps != log->caps) gst_caps_unref(caps);
  log->buffers.push_back(seen);
  return GST_PAD_PROBE_OK;
}

class CameraSource : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    GST_ELEMENT_REGISTER(dorvaksrc, nullptr);
    GST_ELEMENT_REGISTER(dorvakregister, nullptr);
  }
  void SetUp() override { bed::reset(); }
  void TearDown() override {
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
    bed::reset();
  }

  void Launch(const std::string& description) {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error->message;
  }

  // Logs what passes `element`'s pad `pad`.
  void Watch(const char* element, const char* pad, PadLog* log) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), element);
    ASSERT_NE(e, nullptr) << element;
    GstPad* p = gst_element_get_static_pad(e, pad);
    ASSERT_NE(p, nullptr) << element << "." << pad;
    gst_pad_add_probe(p, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      LogProbe, log, nullptr);
    gst_object_unref(p);
    gst_object_unref(e);
  }

  // Plays until `done` says so or an error comes (its text returned), at
  // most `limit`.
  std::string PlayUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline_);
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string error;
    while (error.empty() && !done() && std::chrono::steady_clock::now() < end) {
      GstMessage* m = gst_bus_timed_pop_filtered(bus, 20 * GST_MSECOND, GST_MESSAGE_ERROR);
      if (!m) continue;
      GError* e = nullptr;
      gst_message_parse_error(m, &e, nullptr);
      error = e->message;
      g_error_free(e);
      gst_message_unref(m);
    }
    gst_object_unref(bus);
    return error;
  }

  guint64 Counter(const char* name) {
    GstElement* s = gst_bin_get_by_name(GST_BIN(pipeline_), "s");
    guint64 v = 0;
    g_object_get(s, name, &v, nullptr);
    gst_object_unref(s);
    return v;
  }

  GstElement* pipeline_ = nullptr;
};

// Each colour format the capture delivers reaches the colour pad with its
// caps; depth carries the depth unit; the buffers are the bed's frames in
// order (a frame the driver lost is a gap and counted), timed one frame
// period apart on rising running times.
TEST_F(CameraSource, BothPadsCarryTheFramesWithTheirCapsAndTimes) {
  const struct {
    const char* color_format;
    const char* media;
    const char* format;  // nullptr: compressed
  } cases[] = {
      {"RGB", "video/x-raw", "RGB"},
      {"YUYV", "video/x-raw", "YUY2"},
      {"MJPEG", "image/jpeg", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.color_format);
    bed::reset();
    bed::CameraSetup setup = FastCamera();
    setup.depth.lost = {5};
    bed::add_camera(setup);
    Launch(kFastSource + "depth-fps=100 color-fps=100 depth-unit=0.25 color-format=" + c.color_format +
           " s.depth ! queue ! fakesink s.color ! queue ! fakesink");
    PadLog depth, color;
    Watch("s", "depth", &depth);
    Watch("s", "color", &color);
    ASSERT_EQ(PlayUntil([&] { return depth.count() >= 20 && color.count() >= 20; }), "");
    // A live source, one frame period late, at most as many as the
    // driver's buffers hold.
    for (const char* pad_name : {"depth", "color"}) {
      GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "s");
      GstPad* pad = gst_element_get_static_pad(src, pad_name);
      GstQuery* latency = gst_query_new_latency();
      EXPECT_TRUE(gst_pad_query(pad, latency)) << pad_name;
      gboolean live = FALSE;
      GstClockTime min_latency = 0, max_latency = 0;
      gst_query_parse_latency(latency, &live, &min_latency, &max_latency);
      gst_query_unref(latency);
      gst_object_unref(pad);
      gst_object_unref(src);
      EXPECT_TRUE(live) << pad_name;
      EXPECT_EQ(min_latency, GST_SECOND / kFps) << pad_name;
      EXPECT_EQ(max_latency, 16 * (GST_SECOND / kFps)) << pad_name;
    }
    gst_element_set_state(pipeline_, GST_STATE_PAUSED);  // the streaming thread stops pushing

    const GstStructure* ds = gst_caps_get_structure(depth.caps, 0);
    EXPECT_STREQ(gst_structure_get_string(ds, "format"), "GRAY16_LE");
    double unit = 0;
    EXPECT_TRUE(gst_structure_get_double(ds, "depth-unit", &unit));
    EXPECT_EQ(unit, 0.25);
    const GstStructure* cs = gst_caps_get_structure(color.caps, 0);
    EXPECT_TRUE(gst_structure_has_name(cs, c.media)) << gst_structure_get_name(cs);
    if (c.format) {
      EXPECT_STREQ(gst_structure_get_string(cs, "format"), c.format);
    }
    for (const GstStructure* s : {ds, cs}) {
      int w = 0, h = 0, n = 0, d = 0;
      gst_structure_get_int(s, "width", &w);
      gst_structure_get_int(s, "height", &h);
      gst_structure_get_fraction(s, "framerate", &n, &d);
      EXPECT_EQ(w, 64);
      EXPECT_EQ(h, 48);
      EXPECT_EQ(n, kFps);
      EXPECT_EQ(d, 1);
    }
    for (PadLog* log : {&depth, &color}) {
      std::lock_guard<std::mutex> l(log->lock);
      for (std::size_t i = 0; i < log->buffers.size(); ++i) {
        const Seen& b = log->buffers[i];
        EXPECT_EQ(b.number, b.offset) << i;  // the frame's own bytes, not a neighbour's
        EXPECT_EQ(b.duration, GST_SECOND / kFps);
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(b.pts)) << i;
        if (i == 0) continue;
        const Seen& a = log->buffers[i - 1];
        EXPECT_GT(b.number, a.number) << i;
        EXPECT_GT(b.pts, a.pts) << i;
        // Camera times: spaced as the frames were taken, lost ones included.
        const double spacing = static_cast<double>(b.pts - a.pts) * kFps / GST_SECOND;
        EXPECT_NEAR(spacing, b.number - a.number, 0.05) << i;
      }
    }
    {
      std::lock_guard<std::mutex> l(depth.lock);
      for (const Seen& b : depth.buffers) EXPECT_NE(b.number, 5u);
    }
    EXPECT_EQ(Counter("depth-lost"), 1u);
    EXPECT_EQ(Counter("color-lost"), 0u);
    EXPECT_GE(Counter("depth-captured"), 19u);
    EXPECT_GE(Counter("color-captured"), 20u);

    // The counters' element message when the camera stops (read before
    // the pipeline's bus flushes at NULL).
    gst_element_set_state(pipeline_, GST_STATE_READY);
    GstBus* bus = gst_element_get_bus(pipeline_);
    bool counted = false;
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ELEMENT)) {
      const GstStructure* s = gst_message_get_structure(m);
      guint64 lost = 0, captured = 0;
      if (gst_structure_has_name(s, "dorvaksrc-counters") && gst_structure_get_uint64(s, "depth-lost", &lost) &&
          gst_structure_get_uint64(s, "color-captured", &captured)) {
        counted = true;
        EXPECT_EQ(lost, 1u);
        EXPECT_GE(captured, 20u);
      }
      gst_message_unref(m);
    }
    gst_object_unref(bus);
    EXPECT_TRUE(counted);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
}

// Through dorvakregister, each registered frame pairs depth frame k with
// colour frame k, as the bed took them, although every colour frame
// reaches the host half a frame late and the host's stamps jitter: the
// buffers carry the camera's clock.
TEST_F(CameraSource, RegistrationPairsTheFramesTheCameraTookTogether) {
  char pattern[] = "/tmp/dorvak_gst_src_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::mt19937 rng(3);
  quilm_tools::WriteCalibrationImage(dir + "/calibration.bin", qt::RandomCalibration(rng, 64, 48, 64, 48));

  bed::CameraSetup setup = FastCamera();
  setup.depth.modes[0].fps = {30};
  setup.color.modes = {{V4L2_PIX_FMT_RGB24, 64, 48, {30}}};
  setup.color.late_us = 16000;
  setup.depth.jitter_us = setup.color.jitter_us = 2000;
  bed::add_camera(setup);
  Launch(kFastSource + "color-format=RGB s.depth ! queue ! reg.depth s.color ! queue ! reg.color"
                       " dorvakregister name=reg calibration=" + dir + "/calibration.bin ! fakesink name=out");
  PadLog depth, color, out;
  Watch("reg", "depth", &depth);
  Watch("reg", "color", &color);
  Watch("out", "sink", &out);
  ASSERT_EQ(PlayUntil([&] { return out.count() >= 15; }), "");
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);

  std::map<GstClockTime, std::uint32_t> depth_at, color_at;
  for (const Seen& b : depth.buffers) depth_at[b.pts] = b.number;
  for (const Seen& b : color.buffers) color_at[b.pts] = b.number;
  ASSERT_FALSE(color_at.empty());
  for (const Seen& o : out.buffers) {
    ASSERT_EQ(depth_at.count(o.pts), 1u) << "output at " << o.pts << " is no depth frame's time";
    // The colour frame the rule takes: the one nearest in time.
    auto next = color_at.lower_bound(o.pts);
    auto nearest = next;
    if (next == color_at.end() || (next != color_at.begin() && o.pts - std::prev(next)->first < next->first - o.pts))
      nearest = std::prev(next);
    EXPECT_EQ(nearest->second, depth_at[o.pts]) << "at " << o.pts;
  }
}

// The camera's faults end the stream with an element error that names
// them, never a hang: unplugged while streaming, a node another program
// holds.
TEST_F(CameraSource, CameraFaultsAreElementErrors) {
  const struct {
    const char* name;
    std::function<void(bed::CameraSetup&)> fault;
    const char* said;
  } cases[] = {
      {"unplugged", [](bed::CameraSetup& s) { s.unplug_at = 10; }, "the camera was unplugged"},
      {"busy", [](bed::CameraSetup& s) { s.color.busy = true; }, "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bed::reset();
    bed::CameraSetup setup = FastCamera();
    c.fault(setup);
    bed::add_camera(setup);
    Launch(kFastSource + "depth-fps=100 color-fps=100 color-format=RGB"
                         " s.depth ! queue ! fakesink s.color ! queue ! fakesink");
    const std::string error = PlayUntil([] { return false; }, std::chrono::seconds(5));
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
}

// End-of-stream sent to the pipeline (gst-launch-1.0 -e) ends both pads'
// streams, so the pipeline ends.
TEST_F(CameraSource, EndOfStreamEndsBothPads) {
  bed::add_camera(FastCamera());
  Launch(kFastSource + "depth-fps=100 color-fps=100 s.depth ! queue ! fakesink s.color ! queue ! fakesink");
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(gst_element_send_event(pipeline_, gst_event_new_eos()));
  GstBus* bus = gst_element_get_bus(pipeline_);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
  gst_message_unref(m);
  gst_object_unref(bus);
  EXPECT_GT(Counter("depth-captured"), 0u);
}

}  // namespace
