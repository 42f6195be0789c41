// The registration element driven through GstHarness: one harness per sink
// pad, output compared bit for bit with QuilmRegistration on the same
// frames, pairing by time, the live time-out on a test clock, caps and size
// changes, flushes, and the element errors.
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "calibration_files.h"
#include "quilm_registration.h"
#include "register_element.h"
#include "test_support.h"

namespace {

constexpr GstClockTime kMs = GST_MSECOND;

struct Sizes {
  int dw, dh, cw, ch;
};

std::string Caps(const char* format, int w, int h, const char* extra = "") {
  return std::string("video/x-raw,format=") + format + ",width=" + std::to_string(w) + ",height=" +
         std::to_string(h) + ",framerate=30/1" + extra;
}

// A buffer laid out as GStreamer lays out the caps' frames (rows padded to
// four bytes) holding `tight`, rows without padding.
GstBuffer* Frame(GstVideoFormat format, int w, int h, const void* tight, GstClockTime pts) {
  GstVideoInfo info;
  gst_video_info_set_format(&info, format, static_cast<guint>(w), static_cast<guint>(h));
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  std::memset(map.data, 0xEE, map.size);  // padding the element must not read
  const std::size_t row = static_cast<std::size_t>(w) * GST_VIDEO_INFO_COMP_PSTRIDE(&info, 0);
  for (int y = 0; y < h; ++y) {
    std::memcpy(map.data + static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)) * y,
                static_cast<const std::uint8_t*>(tight) + row * y, row);
  }
  gst_buffer_unmap(buffer, &map);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = 33 * kMs;
  return buffer;
}

// The rows of an output buffer without their padding.
template <typename T>
std::vector<T> Rows(GstBuffer* buffer, GstVideoFormat format, int w, int h) {
  GstVideoInfo info;
  gst_video_info_set_format(&info, format, static_cast<guint>(w), static_cast<guint>(h));
  EXPECT_EQ(gst_buffer_get_size(buffer), GST_VIDEO_INFO_SIZE(&info));
  const std::size_t row = static_cast<std::size_t>(w) * GST_VIDEO_INFO_COMP_PSTRIDE(&info, 0);
  std::vector<T> out(row * static_cast<std::size_t>(h) / sizeof(T));
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_READ);
  for (int y = 0; y < h; ++y) {
    std::memcpy(reinterpret_cast<std::uint8_t*>(out.data()) + row * y,
                map.data + static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)) * y, row);
  }
  gst_buffer_unmap(buffer, &map);
  return out;
}

// The element with a harness on each sink pad (the depth harness also takes
// the output) and a bus for its messages.
class Element : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    GST_ELEMENT_REGISTER(dorvakregister, nullptr);
  }

  void SetUp() override {
    char pattern[] = "/tmp/dorvak_gst_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    calibration_path_ = dir_ + "/calibration.bin";
  }

  void TearDown() override {
    if (depth_) gst_harness_teardown(depth_);
    if (color_) gst_harness_teardown(color_);
    if (bus_) gst_object_unref(bus_);
    if (element_) gst_object_unref(element_);
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  void WriteCalibration(const SW_QUILM& record) {
    record_ = record;
    quilm_tools::WriteCalibrationImage(calibration_path_, record);
  }

  // Creates the element with `properties` set (name, value as gst-launch
  // takes them), harnesses on both pads, caps of `s` on both.
  void Start(const Sizes& s, std::vector<std::pair<const char*, const char*>> properties, bool live = false) {
    element_ = gst_element_factory_make("dorvakregister", nullptr);
    ASSERT_NE(element_, nullptr);
    gst_object_ref_sink(element_);
    bus_ = gst_bus_new();
    gst_element_set_bus(element_, bus_);
    g_object_set(element_, "calibration", calibration_path_.c_str(), nullptr);
    for (const auto& [name, value] : properties) gst_util_set_object_arg(G_OBJECT(element_), name, value);
    depth_ = gst_harness_new_with_element(element_, "depth", "src");
    color_ = gst_harness_new_with_element(element_, "color", nullptr);
    gst_harness_set_live(depth_, live);
    gst_harness_set_live(color_, live);
    gst_harness_set_src_caps_str(depth_, Caps("GRAY16_LE", s.dw, s.dh).c_str());
    gst_harness_set_src_caps_str(color_, Caps("RGB", s.cw, s.ch).c_str());
  }

  GstFlowReturn PushDepth(const std::vector<std::uint16_t>& d, const Sizes& s, GstClockTime pts) {
    return gst_harness_push(depth_, Frame(GST_VIDEO_FORMAT_GRAY16_LE, s.dw, s.dh, d.data(), pts));
  }
  GstFlowReturn PushColor(const std::vector<std::uint8_t>& c, const Sizes& s, GstClockTime pts) {
    return gst_harness_push(color_, Frame(GST_VIDEO_FORMAT_RGB, s.cw, s.ch, c.data(), pts));
  }

  // Ends both streams and collects every output buffer.
  std::vector<GstBuffer*> EndAndCollect() {
    gst_harness_push_event(depth_, gst_event_new_eos());
    gst_harness_push_event(color_, gst_event_new_eos());
    std::vector<GstBuffer*> out;
    GstBuffer* buffer = nullptr;
    while (gst_harness_pull_until_eos(depth_, &buffer) && buffer) out.push_back(buffer);
    return out;
  }

  guint64 Counter(const char* name) {
    guint64 value = 0;
    g_object_get(element_, name, &value, nullptr);
    return value;
  }

  // The text of the first error the element posted, "" without one.
  std::string ErrorText() {
    GstMessage* message = gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR);
    if (!message) return "";
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error->message;
    g_error_free(error);
    gst_message_unref(message);
    return text;
  }

  std::string dir_, calibration_path_;
  SW_QUILM record_{};
  GstElement* element_ = nullptr;
  GstBus* bus_ = nullptr;
  GstHarness* depth_ = nullptr;
  GstHarness* color_ = nullptr;
};

std::vector<std::uint8_t> RandomColor(std::mt19937& rng, int w, int h) {
  std::vector<std::uint8_t> c(static_cast<std::size_t>(w) * h * 3);
  for (auto& v : c) v = static_cast<std::uint8_t>(rng());
  return c;
}

// Test names from the cases' own names.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// ---- output against the library ---------------------------------------------

struct OutputCase {
  const char* name;
  Sizes sizes;
  const char* output;
  const char* fill;
  bool distortion;
  const char* min_depth;
  const char* max_depth;
  bool visibility_test;
};

class ElementOutput : public Element, public ::testing::WithParamInterface<OutputCase> {};

// Every frame of every mode equals what the library computes with the same
// settings; odd widths give rows padded to four bytes on both sides.
TEST_P(ElementOutput, EqualsTheLibraryBitForBit) {
  const OutputCase& c = GetParam();
  const Sizes& s = c.sizes;
  std::mt19937 rng(7);
  WriteCalibration(qt::RandomCalibration(rng, s.dw, s.dh, s.cw, s.ch));
  Start(s, {{"output", c.output},
            {"fill", c.fill},
            {"distortion", c.distortion ? "true" : "false"},
            {"min-depth", c.min_depth},
            {"max-depth", c.max_depth},
            {"visibility-test", c.visibility_test ? "true" : "false"}});

  QuilmRegistration reference;
  reference.LoadParameters(&record_);
  reference.EnableDistortion(c.distortion);
  gint fill = 0;
  g_object_get(element_, "fill", &fill, nullptr);
  reference.SetFill(static_cast<QuilmFill>(fill));
  reference.SetDepthRange(std::stof(c.min_depth), std::stof(c.max_depth));
  const bool color_output = std::string(c.output) == "color";

  constexpr int kFrames = 3;
  std::vector<std::vector<std::uint16_t>> depths;
  std::vector<std::vector<std::uint8_t>> colors;
  for (int i = 0; i < kFrames; ++i) {
    depths.push_back(qt::RandomScene(rng, s.dw, s.dh));
    colors.push_back(RandomColor(rng, s.cw, s.ch));
    ASSERT_EQ(PushDepth(depths.back(), s, i * 33 * kMs), GST_FLOW_OK);
    ASSERT_EQ(PushColor(colors.back(), s, i * 33 * kMs), GST_FLOW_OK);
  }
  std::vector<GstBuffer*> out = EndAndCollect();
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kFrames)) << ErrorText();
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(GST_BUFFER_PTS(out[i]), i * 33 * kMs);
    if (color_output) {
      std::vector<std::uint8_t> expected(static_cast<std::size_t>(s.dw) * s.dh * 3);
      ASSERT_EQ(reference.ColorOnDepth(depths[i].data(), s.dw, s.dh, colors[i].data(), s.cw, s.ch, 3,
                                       expected.data(),
                                       c.visibility_test ? QuilmOcclusion::kHide : QuilmOcclusion::kIgnore),
                0);
      EXPECT_EQ(Rows<std::uint8_t>(out[i], GST_VIDEO_FORMAT_RGB, s.dw, s.dh), expected) << "frame " << i;
    } else {
      std::vector<std::uint16_t> expected(static_cast<std::size_t>(s.cw) * s.ch);
      ASSERT_EQ(reference.Register(depths[i].data(), s.dw, s.dh, expected.data(), s.cw, s.ch), 0);
      EXPECT_EQ(Rows<std::uint16_t>(out[i], GST_VIDEO_FORMAT_GRAY16_LE, s.cw, s.ch), expected) << "frame " << i;
    }
    gst_buffer_unref(out[i]);
  }
  EXPECT_EQ(Counter("paired"), static_cast<guint64>(kFrames));
}

constexpr Sizes kEven{64, 48, 96, 72};
constexpr Sizes kOdd{63, 47, 95, 71};  // padded rows in and out

INSTANTIATE_TEST_SUITE_P(
    Modes, ElementOutput,
    ::testing::Values(OutputCase{"DepthNone", kEven, "depth", "none", false, "0", "3.4e38", false},
                      OutputCase{"DepthGapDistorted", kEven, "depth", "gap", true, "0", "3.4e38", false},
                      OutputCase{"DepthSurfaceRange", kEven, "depth", "surface", true, "800", "2500", false},
                      OutputCase{"DepthSurfacePaddedRows", kOdd, "depth", "surface", true, "0", "3.4e38", false},
                      OutputCase{"ColorOnDepth", kEven, "color", "none", true, "0", "3.4e38", false},
                      OutputCase{"ColorVisibilityPaddedRows", kOdd, "color", "none", true, "0", "3.4e38", true}),
    CaseName<OutputCase>);

// ---- pairing by time ------------------------------------------------------------

struct PairingCase {
  const char* name;
  std::vector<int> depth_ms, color_ms;  // PTS of the buffers pushed
  // Per output buffer: the depth time, and the colour buffer (index) paired.
  std::vector<std::pair<int, int>> pairs;
  guint64 dropped_depth, dropped_color;
};

class ElementPairing : public Element, public ::testing::WithParamInterface<PairingCase> {};

// Colour frames are uniform, each its own value, and both cameras are one
// pinhole: the colour output shows which colour frame each depth frame met.
TEST_P(ElementPairing, PairsNearestWithinTolerance) {
  const PairingCase& c = GetParam();
  const Sizes s{8, 6, 8, 6};
  WriteCalibration(qt::IdentityCalibration(8.0f, 4.0f, 3.0f));
  // A second of latency lets one thread queue ahead on both pads (each
  // pad would otherwise hold one buffer and block the next push).
  Start(s, {{"output", "color"}, {"latency", "1000000000"}});
  const std::vector<std::uint16_t> depth(48, 1000);
  // Pushed in time order across both pads, as a live pipeline delivers.
  std::size_t di = 0, ci = 0;
  while (di < c.depth_ms.size() || ci < c.color_ms.size()) {
    if (ci == c.color_ms.size() || (di < c.depth_ms.size() && c.depth_ms[di] <= c.color_ms[ci])) {
      ASSERT_EQ(PushDepth(depth, s, c.depth_ms[di++] * kMs), GST_FLOW_OK);
    } else {
      const std::vector<std::uint8_t> color(48 * 3, static_cast<std::uint8_t>(10 + ci));
      ASSERT_EQ(PushColor(color, s, c.color_ms[ci++] * kMs), GST_FLOW_OK);
    }
  }
  std::vector<GstBuffer*> out = EndAndCollect();
  ASSERT_EQ(out.size(), c.pairs.size()) << ErrorText();
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(GST_BUFFER_PTS(out[i]), c.pairs[i].first * kMs) << "output " << i;
    EXPECT_EQ(Rows<std::uint8_t>(out[i], GST_VIDEO_FORMAT_RGB, 8, 6)[0], 10 + c.pairs[i].second) << "output " << i;
    gst_buffer_unref(out[i]);
  }
  EXPECT_EQ(Counter("paired"), c.pairs.size());
  EXPECT_EQ(Counter("dropped-depth"), c.dropped_depth);
  EXPECT_EQ(Counter("dropped-color"), c.dropped_color);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, ElementPairing,
    ::testing::Values(
        PairingCase{"SameTimes", {0, 33, 66}, {0, 33, 66}, {{0, 0}, {33, 1}, {66, 2}}, 0, 0},
        PairingCase{"JitterWithinTolerance", {0, 33, 66}, {4, 29, 75}, {{0, 0}, {33, 1}, {66, 2}}, 0, 0},
        PairingCase{"ColourLostByTheDriver", {0, 33, 66}, {1, 67}, {{0, 0}, {66, 1}}, 1, 0},
        PairingCase{"DepthLost", {0, 66}, {0, 33, 66}, {{0, 0}, {66, 2}}, 0, 1},
        PairingCase{"NearerLaterColourWins", {10}, {0, 8}, {{10, 1}}, 0, 1},
        PairingCase{"NearerLaterDepthWins", {0, 8}, {10}, {{8, 0}}, 1, 0},
        PairingCase{"TieGoesToTheEarlier", {10}, {5, 15}, {{10, 0}}, 0, 1},
        PairingCase{"NoBufferUsedTwice", {0, 2}, {1}, {{0, 0}}, 1, 0},
        PairingCase{"BeyondTolerance", {0, 40}, {20, 60}, {}, 2, 2},
        PairingCase{"OneStreamEndsEarly", {0, 33, 66}, {0}, {{0, 0}}, 2, 0}),
    CaseName<PairingCase>);

// ---- live time-out, size change, flush ----------------------------------------

// Live: a depth frame whose colour partner does not come by the deadline
// is dropped when the clock passes it; no sleep, the test clock is cranked.
TEST_F(Element, LiveDeadlineDropsALoneFrameAndPairsAWaitingOne) {
  const Sizes s{8, 6, 8, 6};
  WriteCalibration(qt::IdentityCalibration(8.0f, 4.0f, 3.0f));
  Start(s, {{"latency", "10000000"}}, /*live=*/true);
  gst_harness_set_upstream_latency(depth_, 5 * kMs);
  gst_harness_set_upstream_latency(color_, 5 * kMs);
  const std::vector<std::uint16_t> depth(48, 1000);
  const std::vector<std::uint8_t> color(48 * 3, 7);
  ASSERT_EQ(PushDepth(depth, s, 0), GST_FLOW_OK);
  ASSERT_TRUE(gst_harness_crank_single_clock_wait(depth_));
  for (int i = 0; i < 100 && Counter("dropped-depth") == 0; ++i) g_usleep(10000);
  EXPECT_EQ(Counter("dropped-depth"), 1u);
  EXPECT_EQ(gst_harness_buffers_in_queue(depth_), 0u);

  // The stream goes on: the next pair is registered.
  ASSERT_EQ(PushDepth(depth, s, 33 * kMs), GST_FLOW_OK);
  ASSERT_EQ(PushColor(color, s, 33 * kMs), GST_FLOW_OK);
  GstBuffer* out = gst_harness_pull(depth_);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(GST_BUFFER_PTS(out), 33 * kMs);
  gst_buffer_unref(out);
  EXPECT_EQ(Counter("paired"), 1u);

  // Depth 66 would wait for the next depth buffer to know whether that one
  // is nearer to colour 70; at the deadline the two are paired as they are.
  ASSERT_EQ(PushDepth(depth, s, 66 * kMs), GST_FLOW_OK);
  ASSERT_EQ(PushColor(color, s, 70 * kMs), GST_FLOW_OK);
  ASSERT_TRUE(gst_harness_crank_single_clock_wait(depth_));
  out = gst_harness_pull(depth_);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(GST_BUFFER_PTS(out), 66 * kMs);
  gst_buffer_unref(out);
  EXPECT_EQ(Counter("paired"), 2u);
  EXPECT_EQ(Counter("dropped-depth"), 1u);
}

// New caps on both pads mid-stream: the output follows the new sizes and
// still equals the library's.
TEST_F(Element, SizeChangeMidStream) {
  std::mt19937 rng(3);
  const Sizes a{64, 48, 96, 72}, b{32, 24, 40, 30};
  WriteCalibration(qt::RandomCalibration(rng, a.dw, a.dh, a.cw, a.ch));
  Start(a, {{"fill", "surface"}});
  const auto d1 = qt::RandomScene(rng, a.dw, a.dh);
  ASSERT_EQ(PushDepth(d1, a, 0), GST_FLOW_OK);
  ASSERT_EQ(PushColor(RandomColor(rng, a.cw, a.ch), a, 0), GST_FLOW_OK);
  gst_harness_set_src_caps_str(depth_, Caps("GRAY16_LE", b.dw, b.dh).c_str());
  gst_harness_set_src_caps_str(color_, Caps("RGB", b.cw, b.ch).c_str());
  const auto d2 = qt::RandomScene(rng, b.dw, b.dh);
  ASSERT_EQ(PushDepth(d2, b, 33 * kMs), GST_FLOW_OK);
  ASSERT_EQ(PushColor(RandomColor(rng, b.cw, b.ch), b, 33 * kMs), GST_FLOW_OK);
  std::vector<GstBuffer*> out = EndAndCollect();
  ASSERT_EQ(out.size(), 2u) << ErrorText();

  QuilmRegistration reference;
  reference.LoadParameters(&record_);
  reference.SetFill(QuilmFill::kSurface);
  std::vector<std::uint16_t> e1(static_cast<std::size_t>(a.cw) * a.ch), e2(static_cast<std::size_t>(b.cw) * b.ch);
  reference.Register(d1.data(), a.dw, a.dh, e1.data(), a.cw, a.ch);
  reference.Register(d2.data(), b.dw, b.dh, e2.data(), b.cw, b.ch);
  EXPECT_EQ(Rows<std::uint16_t>(out[0], GST_VIDEO_FORMAT_GRAY16_LE, a.cw, a.ch), e1);
  EXPECT_EQ(Rows<std::uint16_t>(out[1], GST_VIDEO_FORMAT_GRAY16_LE, b.cw, b.ch), e2);
  for (GstBuffer* buffer : out) gst_buffer_unref(buffer);
}

// A flush (as a seek makes) forgets the buffer held back to see its
// successor: after it, only the new buffers meet.
TEST_F(Element, FlushForgetsHeldBuffers) {
  const Sizes s{8, 6, 8, 6};
  WriteCalibration(qt::IdentityCalibration(8.0f, 4.0f, 3.0f));
  Start(s, {});
  const std::vector<std::uint16_t> depth(48, 1000);
  const std::vector<std::uint8_t> color(48 * 3, 7);
  // Depth 0 waits for the next depth buffer to know whether it is nearest
  // to colour 5.
  ASSERT_EQ(PushDepth(depth, s, 0), GST_FLOW_OK);
  ASSERT_EQ(PushColor(color, s, 5 * kMs), GST_FLOW_OK);
  for (GstHarness* h : {depth_, color_}) {
    gst_harness_push_event(h, gst_event_new_flush_start());
    gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h, gst_event_new_segment(&segment));
  }
  ASSERT_EQ(PushDepth(depth, s, 3 * kMs), GST_FLOW_OK);
  ASSERT_EQ(PushColor(color, s, 3 * kMs), GST_FLOW_OK);
  std::vector<GstBuffer*> out = EndAndCollect();
  ASSERT_EQ(out.size(), 1u) << ErrorText();
  EXPECT_EQ(GST_BUFFER_PTS(out[0]), 3 * kMs);
  gst_buffer_unref(out[0]);
  EXPECT_EQ(Counter("dropped-depth"), 0u);
}

// ---- errors ----------------------------------------------------------------------

struct StartErrorCase {
  const char* name;
  const char* calibration;  // written into the calibration file; nullptr: no file, "-": property unset
  const char* message;      // part of the element error
};

class ElementStartError : public Element, public ::testing::WithParamInterface<StartErrorCase> {};

TEST_P(ElementStartError, RefusesToStartWithAClearMessage) {
  const StartErrorCase& c = GetParam();
  element_ = gst_element_factory_make("dorvakregister", nullptr);
  gst_object_ref_sink(element_);
  bus_ = gst_bus_new();
  gst_element_set_bus(element_, bus_);
  if (std::string(c.calibration ? c.calibration : "") != "-") {
    g_object_set(element_, "calibration", calibration_path_.c_str(), nullptr);
  }
  if (c.calibration && std::string(c.calibration) != "-") {
    FILE* f = std::fopen(calibration_path_.c_str(), "w");
    std::fputs(c.calibration, f);
    std::fclose(f);
  }
  EXPECT_EQ(gst_element_set_state(element_, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  EXPECT_NE(ErrorText().find(c.message), std::string::npos);
  gst_element_set_state(element_, GST_STATE_NULL);
}

INSTANTIATE_TEST_SUITE_P(
    Calibration, ElementStartError,
    ::testing::Values(StartErrorCase{"PropertyUnset", "-", "No calibration"},
                      StartErrorCase{"MissingFile", nullptr, "calibration.bin"},
                      StartErrorCase{"NotACalibration", "these are not the numbers you want\n", "calibration.bin"}),
    CaseName<StartErrorCase>);

// Faults of the stream: each stops the stream with an element error that
// says what is wrong, and nothing crashes.
TEST_F(Element, StreamFaultsAreElementErrors) {
  const Sizes s{8, 6, 8, 6};
  WriteCalibration(qt::IdentityCalibration(8.0f, 4.0f, 3.0f));
  const std::vector<std::uint16_t> depth(48, 1000);
  const std::vector<std::uint8_t> color(48 * 3, 7);
  struct Fault {
    const char* name;
    std::function<void()> act;
    const char* message;
  };
  const std::vector<Fault> faults = {
      {"buffer of another frame size",
       [&] {
         const std::vector<std::uint16_t> bigger(96, 1000);
         gst_harness_push(depth_, Frame(GST_VIDEO_FORMAT_GRAY16_LE, 16, 6, bigger.data(), 0));
         PushColor(color, s, 0);
       },
       "does not match its caps"},
      {"no timestamp",
       [&] {
         PushDepth(depth, s, GST_CLOCK_TIME_NONE);
         PushColor(color, s, 0);
       },
       "has no timestamp"},
      {"depth range upside down",
       [&] {
         g_object_set(element_, "min-depth", 900.0f, "max-depth", 100.0f, nullptr);
         PushDepth(depth, s, 0);
         PushColor(color, s, 0);
       },
       "must be below max-depth"},
      {"depth unit of zero in the caps",
       [&] {
         gst_harness_set_src_caps_str(depth_, Caps("GRAY16_LE", 8, 6, ",depth-unit=(double)0").c_str());
         PushDepth(depth, s, 0);
         PushColor(color, s, 0);
       },
       "depth-unit must be a positive"},
      {"depth unit that is not a number",
       [&] {
         gst_harness_set_src_caps_str(depth_, Caps("GRAY16_LE", 8, 6, ",depth-unit=(string)mm").c_str());
         PushDepth(depth, s, 0);
         PushColor(color, s, 0);
       },
       "depth-unit must be a positive"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    Start(s, {});
    fault.act();
    gst_harness_push_event(depth_, gst_event_new_eos());
    gst_harness_push_event(color_, gst_event_new_eos());
    GstMessage* message = gst_bus_timed_pop_filtered(bus_, 5 * GST_SECOND, GST_MESSAGE_ERROR);
    ASSERT_NE(message, nullptr);
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    EXPECT_NE(std::string(error->message).find(fault.message), std::string::npos) << error->message;
    g_error_free(error);
    gst_message_unref(message);
    gst_harness_teardown(depth_);
    gst_harness_teardown(color_);
    depth_ = color_ = nullptr;
    gst_object_unref(bus_);
    gst_object_unref(element_);
    bus_ = nullptr;
    element_ = nullptr;
  }
}

// The depth unit of the depth caps reaches the library and the output caps.
TEST_F(Element, DepthUnitFromTheCaps) {
  std::mt19937 rng(11);
  const Sizes s{32, 24, 48, 36};
  WriteCalibration(qt::RandomCalibration(rng, s.dw, s.dh, s.cw, s.ch));
  Start(s, {{"min-depth", "500"}, {"max-depth", "2000"}});
  gst_harness_set_src_caps_str(depth_, Caps("GRAY16_LE", s.dw, s.dh, ",depth-unit=(double)0.5").c_str());
  const auto d = qt::RandomScene(rng, s.dw, s.dh);
  ASSERT_EQ(PushDepth(d, s, 0), GST_FLOW_OK);
  ASSERT_EQ(PushColor(RandomColor(rng, s.cw, s.ch), s, 0), GST_FLOW_OK);
  std::vector<GstBuffer*> out = EndAndCollect();
  ASSERT_EQ(out.size(), 1u) << ErrorText();
  QuilmRegistration reference;
  reference.LoadParameters(&record_);
  reference.SetDepthUnit(0.5f);
  reference.SetDepthRange(500.0f, 2000.0f);
  std::vector<std::uint16_t> expected(static_cast<std::size_t>(s.cw) * s.ch);
  reference.Register(d.data(), s.dw, s.dh, expected.data(), s.cw, s.ch);
  EXPECT_EQ(Rows<std::uint16_t>(out[0], GST_VIDEO_FORMAT_GRAY16_LE, s.cw, s.ch), expected);
  gst_buffer_unref(out[0]);
  GstCaps* caps = gst_pad_get_current_caps(GST_AGGREGATOR_SRC_PAD(element_));
  gdouble unit = 0;
  EXPECT_TRUE(gst_structure_get_double(gst_caps_get_structure(caps, 0), "depth-unit", &unit));
  EXPECT_EQ(unit, 0.5);
  gst_caps_unref(caps);
}

}  // namespace
