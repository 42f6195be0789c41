// The pipeline: every registration mode live gives what the library gives
// for the same frames, the full-queue policies drop or hold as asked, the
// counters add up, and faults end the stream with their reason.
#include <gtest/gtest.h>

#include <ostream>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "calibration_files.h"
#include "live_support.h"
#include "quilm_registration.h"
#include "stream.h"
#include "synthetic_source.h"

namespace {

using namespace dorvak::live;
using namespace std::chrono_literals;

// One registration setting for the live stream and its reference: the fill, distortion,
// colour-on-depth mode, whether a depth range is set, the worker's thread count and the colour
// frames' pixel format.
struct ModeCase {
  const char* name;
  QuilmFill fill;
  bool distortion;
  ColorOnDepth color_on_depth;
  bool range;
  int threads;
  PixelFormat color_format;
};

// Named in the test's output by its name.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// Among them the cases use each fill, each colour-on-depth mode, each of the three colour formats
// and one to three threads.
const ModeCase kModes[] = {
    {"none", QuilmFill::kNone, false, ColorOnDepth::off, false, 1, PixelFormat::yuyv},
    {"gap, distorted", QuilmFill::kGap, true, ColorOnDepth::off, false, 2, PixelFormat::yuyv},
    {"surface", QuilmFill::kSurface, false, ColorOnDepth::all, false, 3, PixelFormat::rgb24},
    {"surface, distorted, range", QuilmFill::kSurface, true, ColorOnDepth::visible, true, 2, PixelFormat::mjpeg},
    {"none, colour on depth", QuilmFill::kNone, true, ColorOnDepth::all, true, 1, PixelFormat::mjpeg},
    {"gap, visibility", QuilmFill::kGap, false, ColorOnDepth::visible, false, 3, PixelFormat::yuyv},
};

class StreamModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(StreamModes, RegistersEveryPairAsTheLibraryDoes) {
  const ModeCase& m = GetParam();
  e2e::TempDir dir;
  const std::string calibration = live_test::WriteSampleCalibration(dir);
  StreamOptions options;
  // Holding capture keeps every one of the 12 pairs, which the counters below expect to be
  // delivered.
  options.full_queue = FullQueue::hold_capture;
  options.registration.fill = m.fill;
  options.registration.distortion = m.distortion;
  options.registration.color_on_depth = m.color_on_depth;
  options.registration.threads = m.threads;
  // The same range, 1000 to 2100 mm, is set on the reference library at the end, so both sides cut
  // depth alike.
  if (m.range) options.registration.depth_range_mm = std::make_pair(1000.0f, 2100.0f);
  LiveStream stream(std::make_unique<SyntheticSource>(live_test::SampleStream(12, m.color_format)), calibration,
                    options);
  stream.Start();
  std::vector<LivePair> got;
  while (auto pair = stream.Next(5s)) got.push_back(std::move(*pair));
  // Having ended tells that `Next` returned empty because the source ran out and not because the 5
  // s wait passed.
  ASSERT_TRUE(stream.Ended());
  ASSERT_EQ(got.size(), 12u);

  // The library on the worker's thread count: the pipeline adds nothing to
  // its arithmetic, whatever the count.
  omp_set_num_threads(m.threads);
  QuilmRegistration reference;
  quilm_tools::LoadCalibration(reference, calibration, quilm_tools::CalibrationFormat::kAuto, nullptr);
  reference.EnableDistortion(m.distortion);
  reference.SetFill(m.fill);
  if (m.range) reference.SetDepthRange(1000.0f, 2100.0f);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const LivePair& p = got[i];
    ASSERT_TRUE(p.error.empty()) << p.error;
    // Pairs come out in order with indexes counting from zero, and the synthetic depth and colour
    // frames of one pair carry the same sequence number.
    EXPECT_EQ(p.index, i);
    EXPECT_EQ(p.depth.sequence, p.color.sequence);
    // The depth frame's bytes are 16-bit depth values on the 64 x 48 grid.
    const auto* depth = reinterpret_cast<const std::uint16_t*>(p.depth.data);
    // The registered image is on the colour grid, 80 x 60; `Register` returns 0 on success.
    std::vector<std::uint16_t> expected(80 * 60);
    ASSERT_EQ(reference.Register(depth, 64, 48, expected.data(), 80, 60), 0);
    EXPECT_EQ(p.registered, expected) << "pair " << i;
    EXPECT_EQ(p.registered_width, 80);
    if (m.color_on_depth == ColorOnDepth::off) {
      EXPECT_TRUE(p.color_on_depth.empty());
      continue;
    }
    // Colour on depth takes RGB at 3 bytes per pixel and gives an image on the depth grid, 64 x 48
    // x 3; the visible mode maps to hiding occluded points and the all mode to ignoring occlusion.
    RgbImage rgb;
    ConvertToRgb(p.color, rgb);
    std::vector<std::uint8_t> on_depth(64 * 48 * 3);
    ASSERT_EQ(reference.ColorOnDepth(depth, 64, 48, rgb.rgb.data(), 80, 60, 3, on_depth.data(),
                                     m.color_on_depth == ColorOnDepth::visible ? QuilmOcclusion::kHide
                                                                                : QuilmOcclusion::kIgnore),
              0);
    EXPECT_EQ(p.color_on_depth, on_depth) << "pair " << i;
  }
  const LiveCounters c = stream.Counters();
  EXPECT_EQ(c.captured_depth, 12u);
  EXPECT_EQ(c.paired, 12u);
  EXPECT_EQ(c.delivered, 12u);
  // The four counters are summed so that one check asserts each of them is zero.
  EXPECT_EQ(c.dropped_by_pipeline + c.unpaired_depth + c.unpaired_color + c.failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Registration, StreamModes, ::testing::ValuesIn(kModes),
                         [](const auto& tc) { return "case" + std::to_string(tc.index); });

// A consumer slower than the stream: dropping the oldest keeps capture going
// and counts every pair it drops; holding capture drops none.
TEST(StreamQueue, FullQueuePolicies) {
  // With a queue of one pair and a callback that sleeps 5 ms per pair, the 30 pairs come faster
  // than they are taken: dropping the oldest must lose some, and holding capture must lose none.
  for (FullQueue policy : {FullQueue::drop_oldest, FullQueue::hold_capture}) {
    e2e::TempDir dir;
    StreamOptions options;
    options.full_queue = policy;
    options.queue_capacity = 1;
    LiveStream stream(std::make_unique<SyntheticSource>(live_test::SampleStream(30)),
                      live_test::WriteSampleCalibration(dir), options);
    std::atomic<int> seen{0};
    stream.SetCallback([&](LivePair&) {
      std::this_thread::sleep_for(5ms);
      ++seen;
    });
    stream.Start();
    // Waiting up to 20 s lets the slow callback take every pair that is kept.
    ASSERT_TRUE(stream.WaitUntilDone(20s));
    const LiveCounters c = stream.Counters();
    EXPECT_EQ(c.paired, 30u);
    // The delivered counter must equal the number of times the callback ran.
    EXPECT_EQ(c.delivered, static_cast<std::uint64_t>(seen.load()));
    // Every pair made is either delivered or dropped by the pipeline, under either policy.
    EXPECT_EQ(c.delivered + c.dropped_by_pipeline, c.paired);
    if (policy == FullQueue::hold_capture) {
      EXPECT_EQ(c.dropped_by_pipeline, 0u);
    } else {
      EXPECT_GT(c.dropped_by_pipeline, 0u) << "the source runs far faster than the consumer";
    }
    const LatencySummary l = stream.Latency();
    // One latency sample is kept per delivered pair, so the count equals the delivered counter.
    EXPECT_EQ(l.count, c.delivered);
    EXPECT_LE(l.median_ms, l.p99_ms);
  }
}

// A source that fails like an unplugged camera after a few frames.
class FailingSource : public FrameSource {
 public:
  // Wraps a 100-frame synthetic stream and throws once `frames` calls to `next` have been served.
  explicit FailingSource(int frames) : inner_(live_test::SampleStream(100)), left_(frames) {}
  std::optional<Frame> next(std::chrono::milliseconds timeout) override {
    // The count drops on each call, so with 10 the first ten calls pass frames through and the
    // eleventh throws.
    if (left_-- <= 0) throw LiveError("camera 'test': unplugged (No such device)");
    return inner_.next(timeout);
  }
  void stop() noexcept override { inner_.stop(); }
  // This source loses no frames itself.
  std::uint64_t lost_by_driver(StreamKind) const noexcept override { return 0; }

 private:
  SyntheticSource inner_;
  int left_;
};

TEST(StreamFaults, AnUnpluggedCameraEndsTheStreamWithItsReasonAndKeepsWhatWasDelivered) {
  e2e::TempDir dir;
  StreamOptions options;
  options.full_queue = FullQueue::hold_capture;
  LiveStream stream(std::make_unique<FailingSource>(10), live_test::WriteSampleCalibration(dir), options);
  stream.Start();
  std::vector<LivePair> got;
  while (auto pair = stream.Next(5s)) got.push_back(std::move(*pair));
  EXPECT_TRUE(stream.Ended());
  EXPECT_NE(stream.Error().find("unplugged"), std::string::npos) << stream.Error();
  // The ten frames before the failure make the five pairs the test expects.
  EXPECT_EQ(got.size(), 5u);
  // Each pair delivered before the failure is registered in full, 80 x 60 values.
  for (const LivePair& p : got) EXPECT_EQ(p.registered.size(), 80u * 60u);
}

TEST(StreamFaults, RefusesBadSettingsAndCalibrationBeforeStarting) {
  e2e::TempDir dir;
  const std::string good = live_test::WriteSampleCalibration(dir);
  e2e::WriteFile(dir / "bad.txt", "not a calibration\n");
  struct Case {
    std::string calibration;
    void (*change)(StreamOptions&);
    const char* reason;
  };
  // Each case pairs a bad calibration path or a bad option with a text the constructor's error
  // must contain; all are refused when the stream is built, before `Start`.
  const Case cases[] = {
      {dir / "missing.txt", [](StreamOptions&) {}, "missing.txt"},
      {dir / "bad.txt", [](StreamOptions&) {}, "bad.txt"},
      {good, [](StreamOptions& o) { o.queue_capacity = 0; }, "queue"},
      {good, [](StreamOptions& o) { o.registration.depth_unit_mm = 0; }, "depth unit"},
      {good, [](StreamOptions& o) { o.registration.depth_range_mm = std::make_pair(5.0f, 5.0f); }, "nearest depth"},
      {good, [](StreamOptions& o) { o.registration.depth_jump = -1; }, "depth jump"},
  };
  for (const Case& c : cases) {
    StreamOptions options;
    c.change(options);
    try {
      LiveStream stream(std::make_unique<SyntheticSource>(live_test::SampleStream(3)), c.calibration, options);
      ADD_FAILURE() << "accepted: " << c.reason;
    } catch (const LiveError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// Halving the size of colour frame 2 cuts its JPEG short; only that pair may carry an error, the
// other three register normally, and the failed counter counts one.
TEST(StreamFaults, AFrameOfTheWrongSizeFailsThatPairOnly) {
  e2e::TempDir dir;
  // Colour frames of another size than the calibration's: the registration
  // still places depth on that grid; a colour frame whose buffer is short
  // fails its pair alone.
  SyntheticOptions o = live_test::SampleStream(4, PixelFormat::mjpeg);
  StreamOptions options;
  options.registration.color_on_depth = ColorOnDepth::all;
  options.full_queue = FullQueue::hold_capture;
  class Truncating : public FrameSource {
   public:
    explicit Truncating(const SyntheticOptions& o) : inner_(o) {}
    std::optional<Frame> next(std::chrono::milliseconds t) override {
      auto f = inner_.next(t);
      // Only colour frames are changed, and only the one with sequence 2.
      if (f && f->stream == StreamKind::color && f->sequence == 2) f->size /= 2;
      return f;
    }
    void stop() noexcept override { inner_.stop(); }
    std::uint64_t lost_by_driver(StreamKind) const noexcept override { return 0; }
    // The inner source's end is passed on, so the stream can tell when this source has run out.
    bool finished() const noexcept override { return inner_.finished(); }

   private:
    SyntheticSource inner_;
  };
  LiveStream stream(std::make_unique<Truncating>(o), live_test::WriteSampleCalibration(dir), options);
  stream.Start();
  std::vector<LivePair> got;
  while (auto pair = stream.Next(5s)) got.push_back(std::move(*pair));
  ASSERT_EQ(got.size(), 4u);
  for (const LivePair& p : got) {
    // A pair's error is empty exactly when its colour frame is not the truncated one.
    EXPECT_EQ(p.error.empty(), p.color.sequence != 2) << p.error;
  }
  EXPECT_EQ(stream.Counters().failed, 1u);
}

}  // namespace
