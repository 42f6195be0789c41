// Capture against the virtual camera's video nodes with a live camera's
// faults, checked against the bed's truth: every frame is the one its
// sequence number says, every frame the driver lost is counted, and the two
// frames of a pair carry one camera time.  Counts and ratios, not a timed
// test.
//
//   build/release/bench/capture_bench [FRAMES [FPS]]    (default 10000 at 1000 fps)
//
// The bed runs in real time: 10000 frames at 1000 fps take ten seconds.
#include "live/capture/capture.h"

#include <vcam/v4l2_bed.h>

#include <linux/videodev2.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

using namespace dorvak::live;
namespace bed = vcam::v4l2;

// User plus system processor time of the whole process in seconds, with the microsecond fields
// scaled by 1e-6.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Any format other than z16 is taken as YUYV, the only two modes the bed is given below.
std::uint32_t fourcc_of(PixelFormat f) { return f == PixelFormat::z16 ? V4L2_PIX_FMT_Z16 : V4L2_PIX_FMT_YUYV; }

// Tally of one stream: frames received, frames whose pixel-encoded number differs from their
// sequence number, and the sequence number of the latest frame.
struct StreamCount {
  std::uint64_t delivered = 0;
  std::uint64_t wrong_number = 0;  // pixels and sequence number disagree
  std::uint32_t last = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t frames = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 10000;
  const int fps = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (frames < 10 || fps < 1 || fps > 1000) {
    std::fprintf(stderr, "usage: capture_bench [FRAMES >= 10 [FPS 1..1000]]\n");
    return 2;
  }
  bed::CameraSetup setup;
  setup.depth.modes = {{V4L2_PIX_FMT_Z16, 64, 48, {fps}}};
  setup.color.modes = {{V4L2_PIX_FMT_YUYV, 64, 48, {fps}}};
  // At 1000 fps the period is 1000 us, so jitter is 200 us and colour arrives 1500 us late.
  const int period_us = 1000000 / fps;
  setup.depth.jitter_us = setup.color.jitter_us = period_us / 5;
  setup.color.late_us = period_us * 3 / 2;  // colour k after depth k+1
  setup.drift_ppm = 40;
  setup.clock_start = 0xFFFFFFFFu - 48000000u;  // wraps a second in
  // Depth frames 50, 147, 244, and so on are dropped by the bed. At 10000 frames that is 103 of
  // them.
  for (std::uint32_t k = 50; k < frames; k += 97) setup.depth.lost.insert(k);
  for (std::uint32_t k = 70; k < frames; k += 89) setup.color.lost.insert(k);
  const bed::Nodes nodes = bed::add_camera(setup);

  CameraRequest request;
  request.depth = {64, 48, fps, PixelFormat::z16};
  request.color = {64, 48, fps, PixelFormat::yuyv};
  request.buffers = 16;
  const auto source = open_camera_streams(request);
  StreamCount count[2];
  std::map<std::uint32_t, std::int64_t> time_of[2];
  std::uint64_t host_timed = 0;
  const double cpu0 = cpu_seconds();
  // Sequence numbers start at 0, so last + 1 is the number of frames sent up to the latest one.
  // The loop ends once both streams have delivered frame number frames - 1.
  while (count[0].last + 1 < frames || count[1].last + 1 < frames) {
    const auto f = source->next(std::chrono::milliseconds(2000));
    if (!f) {
      std::fprintf(stderr, "no frame within 2 s\n");
      return 1;
    }
    const int s = f->stream == StreamKind::depth ? 0 : 1;
    ++count[s].delivered;
    count[s].last = f->sequence;
    // The bed writes each frame's number into its pixels. Decoding it checks that the frame is
    // really the one its sequence number names.
    if (bed::frame_number(f->data, f->size, fourcc_of(f->format)) != f->sequence) ++count[s].wrong_number;
    if (f->time_source != TimeSource::camera_clock) ++host_timed;
    // Keyed by sequence number, so depth and colour frames can be matched afterwards regardless of
    // arrival order.
    time_of[s][f->sequence] = f->time_ns;
  }
  const double cpu = cpu_seconds() - cpu0;

  std::uint64_t pairs = 0, pairs_apart = 0;
  // A pair is a depth and a colour frame with the same sequence number. Both must carry the
  // identical camera time, or the pair counts as apart.
  for (const auto& [k, t] : time_of[0]) {
    const auto c = time_of[1].find(k);
    if (c == time_of[1].end()) continue;
    ++pairs;
    pairs_apart += c->second != t;
  }
  std::printf("capture_bench: %u frames a stream at %d fps, jitter %d us, colour %d us late, 40 ppm drift, clock wrap\n",
              frames, fps, period_us / 5, period_us * 3 / 2);
  const char* names[2] = {"depth", "colour"};
  const std::string devices[2] = {nodes.depth, nodes.color};
  int bad = 0;
  for (int s = 0; s < 2; ++s) {
    std::uint64_t truth = 0;
    // Only losses before the last delivered frame count, since later frames were never reached.
    for (std::uint32_t k : bed::lost_frames(devices[s])) truth += k < count[s].last;
    const std::uint64_t counted = source->lost_by_driver(s == 0 ? StreamKind::depth : StreamKind::color);
    // The gap between frames sent and frames seen, minus the counted losses. With last 9999, 9897
    // delivered and 103 counted: 10000 - 9897 - 103 = 0.
    const std::uint64_t unexplained = count[s].last + 1 - count[s].delivered - counted;
    std::printf("  %-6s delivered %llu, lost by the driver %llu (counted %llu), unexplained %llu, wrong frame %llu\n",
                names[s], static_cast<unsigned long long>(count[s].delivered), static_cast<unsigned long long>(truth),
                static_cast<unsigned long long>(counted), static_cast<unsigned long long>(unexplained),
                static_cast<unsigned long long>(count[s].wrong_number));
    bad += truth != counted || unexplained != 0 || count[s].wrong_number != 0;
  }
  std::printf("  pairs by frame number %llu, camera times apart %llu, frames on host time %llu\n",
              static_cast<unsigned long long>(pairs), static_cast<unsigned long long>(pairs_apart),
              static_cast<unsigned long long>(host_timed));
  std::printf("  processor time %.3f s for %llu frames: %.1f us a frame (capture and bed together)\n", cpu,
              static_cast<unsigned long long>(count[0].delivered + count[1].delivered),
              cpu * 1e6 / static_cast<double>(count[0].delivered + count[1].delivered));
  // Fails on any stream with a mismatch, any pair whose times differ, or any frame stamped with a
  // host time instead of the camera clock.
  return bad || pairs_apart || host_timed ? 1 : 0;
}
