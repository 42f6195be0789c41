// The live path's two targets, from a made-up stream at real time:
//
//   live_bench pairing [--pairs N] [--fast]
//     N pairs (default 10,000) at 30 fps with timestamp jitter, frames lost
//     by the driver and reordered colour, paired by the pipeline: wrong
//     pairs (none allowed), true pairs missed, and every frame accounted
//     for (captured + lost by the driver = sent; paired + unpaired =
//     captured).
//
//   live_bench latency [--seconds S] [--fast]
//     640 x 480 depth to 1280 x 720 MJPEG colour, surface fill, one worker
//     thread with one registration thread, while recording into a
//     temporary folder: the latency from a pair's later frame to its
//     delivery (target: 99th percentile at most one frame period, 33 ms;
//     median at most 1.5 times the registration call alone, measured
//     beforehand on the same frames without the pipeline).
//
// Exit status 0 when the target holds, 1 when it does not.
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "calibration_files.h"
#include "quilm_log.h"
#include "recording.h"
#include "scenes.h"
#include "stream.h"
#include "synthetic_source.h"

namespace {

using namespace dorvak::live;
namespace fs = std::filesystem;

// The library's timing line of every frame is not the benchmark's output.
extern "C" void DropLibraryMessage(int, const char*, void*) {}

// Collects what the stream delivers; the tap sees every pair made.
struct PairLog {
  std::mutex mutex;
  std::set<std::pair<std::uint32_t, std::uint32_t>> made;
  std::uint64_t repeated = 0;
};

int Pairing(std::int64_t pairs, bool fast) {
  SyntheticOptions o;
  o.depth_width = 64;  // pairing alone: small frames, the rule is what counts
  o.depth_height = 48;
  o.color_width = 64;
  o.color_height = 48;
  o.frames = pairs;
  o.jitter_ns = 2'000'000;
  o.lose_depth = 0.01;
  o.lose_color = 0.01;
  o.reorder_color = 0.05;
  o.first_sequence = 0xFFFFF000u;  // the sequence numbers wrap on the way
  o.realtime = !fast;
  o.seed = 2026;
  auto source = std::make_unique<SyntheticSource>(o);
  SyntheticSource* truth = source.get();
  StreamOptions options;
  options.registration.enabled = false;
  options.full_queue = FullQueue::hold_capture;
  LiveStream stream(std::move(source), "", options);
  PairLog log;
  stream.SetPairTap([&](const Frame& d, const Frame& c) {
    std::lock_guard<std::mutex> lock(log.mutex);
    if (!log.made.emplace(d.sequence, c.sequence).second) ++log.repeated;
  });
  stream.SetCallback([](LivePair&) {});
  const auto start = std::chrono::steady_clock::now();
  stream.Start();
  stream.WaitUntilDone(std::chrono::hours(24));
  stream.Stop();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const auto expected = truth->ExpectedPairs(options.pairing.tolerance_ns);
  std::uint64_t wrong = 0, missed = 0;
  for (const auto& p : log.made) wrong += expected.count(p) ? 0 : 1;
  for (const auto& p : expected) missed += log.made.count(p) ? 0 : 1;
  const LiveCounters c = stream.Counters();
  // Colour frames sent: those captured plus those the driver lost.
  const std::uint64_t depth_sent = static_cast<std::uint64_t>(pairs);
  const bool depth_accounted = c.captured_depth + c.lost_by_driver_depth == depth_sent;
  const bool captured_accounted = c.paired + c.unpaired_depth == c.captured_depth &&
                                  c.paired + c.unpaired_color == c.captured_color;
  std::printf("pairing: %lld depth frames at 30 fps (%s) in %.1f s\n", static_cast<long long>(pairs),
              fast ? "as fast as possible" : "real time", seconds);
  std::printf("  captured %llu depth, %llu colour; lost by the driver %llu depth, %llu colour\n",
              static_cast<unsigned long long>(c.captured_depth), static_cast<unsigned long long>(c.captured_color),
              static_cast<unsigned long long>(c.lost_by_driver_depth),
              static_cast<unsigned long long>(c.lost_by_driver_color));
  std::printf("  paired %llu of %zu true pairs; wrong %llu, missed %llu, paired twice %llu; unpaired %llu depth, "
              "%llu colour\n",
              static_cast<unsigned long long>(c.paired), expected.size(), static_cast<unsigned long long>(wrong),
              static_cast<unsigned long long>(missed), static_cast<unsigned long long>(log.repeated),
              static_cast<unsigned long long>(c.unpaired_depth), static_cast<unsigned long long>(c.unpaired_color));
  std::printf("  every depth frame sent is captured or lost by the driver: %s; every captured frame is paired "
              "or unpaired: %s\n",
              depth_accounted ? "yes" : "NO", captured_accounted ? "yes" : "NO");
  const bool ok = wrong == 0 && missed == 0 && log.repeated == 0 && depth_accounted && captured_accounted;
  std::printf("pairing target (0 wrong pairs, every frame accounted for): %s\n", ok ? "holds" : "MISSED");
  return ok ? 0 : 1;
}

// The registration call alone on the stream's own frames, for the
// comparison of the median.
double RegistrationAloneMs(const std::string& calibration, int frames) {
  omp_set_num_threads(1);
  QuilmRegistration reg;
  quilm_tools::LoadCalibration(reg, calibration, quilm_tools::CalibrationFormat::kAuto, nullptr);
  reg.SetFill(QuilmFill::kSurface);
  std::vector<std::uint16_t> depth(640 * 480), out(1280 * 720);
  std::vector<double> ms;
  for (int k = 0; k < frames; ++k) {
    for (int v = 0; v < 480; ++v) {
      for (int u = 0; u < 640; ++u) depth[static_cast<std::size_t>(v * 640 + u)] = SyntheticSource::SceneDepth(k, u, v, 640, 480);
    }
    const auto start = std::chrono::steady_clock::now();
    reg.Register(depth.data(), 640, 480, out.data(), 1280, 720);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return Percentile(ms, 0.5);
}

int Latency(double seconds, bool fast) {
  const fs::path dir = fs::temp_directory_path() / ("live_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string calibration = (dir / "calibration.bin").string();
  quilm_tools::WriteCalibrationImage(calibration, quilm_bench::SampleCalibration(quilm_bench::kColourSizes[1], false));
  const double alone_ms = RegistrationAloneMs(calibration, 30);

  SyntheticOptions o;
  o.color_width = 1280;
  o.color_height = 720;
  o.color_format = PixelFormat::mjpeg;
  o.frames = static_cast<std::int64_t>(seconds * 30.0);
  o.realtime = !fast;
  StreamOptions options;
  options.registration.fill = QuilmFill::kSurface;
  options.registration.threads = 1;
  // Viewing: the newest pair matters, a second one waiting only adds a
  // registration's time to its latency.
  options.queue_capacity = 1;
  LiveStream stream(std::make_unique<SyntheticSource>(o), calibration, options);
  int status = 1;
  {
    Recorder recorder((dir / "recording").string(), calibration);
    stream.SetPairTap([&](const Frame& d, const Frame& c) { recorder.Add(d, c); });
    stream.SetCallback([](LivePair&) {});
    // After every calibration load: the loads' capture of the library's
    // messages gives the default back when it ends.
    quilm_set_log_handler(DropLibraryMessage, nullptr);
    stream.Start();
    stream.WaitUntilDone(std::chrono::hours(24));
    stream.Stop();
    recorder.Close(stream.Counters());
    const LiveCounters c = stream.Counters();
    const LatencySummary l = stream.Latency();
    std::printf("latency: 640x480 depth -> 1280x720 MJPEG colour, surface fill, one worker, recording; %.0f s (%s)\n",
                seconds, fast ? "as fast as possible" : "real time");
    std::printf("  pairs %llu, delivered %llu, dropped by the pipeline %llu, recorded %llu\n",
                static_cast<unsigned long long>(c.paired), static_cast<unsigned long long>(c.delivered),
                static_cast<unsigned long long>(c.dropped_by_pipeline),
                static_cast<unsigned long long>(recorder.written()));
    std::printf("  latency median %.2f ms, p99 %.2f ms, max %.2f ms; registration in the pipeline median %.2f ms; "
                "registration alone median %.2f ms\n",
                l.median_ms, l.p99_ms, l.max_ms, l.register_median_ms, alone_ms);
    const bool p99_ok = l.p99_ms <= 33.0;
    const bool median_ok = l.median_ms <= 1.5 * alone_ms;
    std::printf("latency target: p99 <= 33 ms %s; median <= 1.5 x registration alone (%.2f ms) %s\n",
                p99_ok ? "holds" : "MISSED", 1.5 * alone_ms, median_ok ? "holds" : "MISSED");
    status = p99_ok && median_ok ? 0 : 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string what = argc > 1 ? argv[1] : "";
    bool fast = false;
    std::int64_t pairs = 10'000;
    double seconds = 20.0;
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--fast") {
        fast = true;
      } else if (a == "--pairs" && i + 1 < argc) {
        pairs = std::atoll(argv[++i]);
      } else if (a == "--seconds" && i + 1 < argc) {
        seconds = std::atof(argv[++i]);
      } else {
        std::fprintf(stderr, "live_bench: unknown argument '%s'\n", a.c_str());
        return 2;
      }
    }
    if (what == "pairing" && pairs > 0) return Pairing(pairs, fast);
    if (what == "latency" && seconds > 0) return Latency(seconds, fast);
    std::fprintf(stderr, "usage: live_bench pairing [--pairs N] [--fast] | latency [--seconds S] [--fast]\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "live_bench: %s\n", e.what());
    return 2;
  }
}
