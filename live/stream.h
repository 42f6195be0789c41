// The live path's pipeline: frames from a FrameSource paired (pairing.h),
// handed to a worker thread through a bounded queue, registered there with
// every mode of the registration library, and delivered to a callback or to
// a blocking next(). Capture never waits for registration unless the caller
// asks it to (FullQueue::hold_capture, for recording).
//
//   LiveStream stream(std::move(source), "calibration.txt", options);
//   stream.Start();
//   while (auto frame = stream.Next(std::chrono::seconds(1))) use(*frame);
//   LiveCounters c = stream.Counters();
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "color_convert.h"
#include "frame.h"
#include "pairing.h"
#include "quilm_registration.h"

namespace dorvak::live {

// What happens when a pair finds the worker's queue full.
enum class FullQueue {
  drop_oldest,   // the oldest waiting pair is dropped and counted (live viewing)
  hold_capture,  // capture waits for room (recording: nothing dropped here)
};

// The colour image on the depth grid, beside the depth on the colour grid.
enum class ColorOnDepth {
  off,
  all,      // every placed depth pixel takes its colour
  visible,  // with the visibility test: hidden points black
};

struct RegistrationSettings {
  bool enabled = true;  // false: pairs are delivered without registration
  QuilmFill fill = QuilmFill::kNone;
  float depth_jump = QuilmRegistration::kDefaultDepthJump;
  bool distortion = false;
  float depth_unit_mm = 1.0f;
  std::optional<std::pair<float, float>> depth_range_mm;  // nearest, farthest kept
  ColorOnDepth color_on_depth = ColorOnDepth::off;
  int threads = 0;  // OpenMP threads of the worker's registration; 0: the runtime's default
};

struct StreamOptions {
  PairingRule pairing;
  std::size_t queue_capacity = 2;  // pairs waiting for the worker, and frames waiting for Next()
  FullQueue full_queue = FullQueue::drop_oldest;
  RegistrationSettings registration;
};

// The video driver's buffers per stream that a stream with `options` needs
// so that the driver always has one to fill: each frame keeps its driver
// buffer until it is let go (no copy), so a stream may hold one frame
// waiting for its partner, `queue_capacity` pairs waiting for the worker,
// the pair being registered, `queue_capacity` pairs waiting for delivery
// and the one the caller has, and `also_held` pairs elsewhere (those a
// Recorder queues for its writer); the driver fills two more meanwhile.
// With the default queue and no recording that is 9 (four, as before, left
// the driver none as soon as delivery fell two pairs behind, and frames
// were lost).  At most 32, the most the video driver gives.
inline unsigned DriverBuffersFor(const StreamOptions& options, std::size_t also_held = 0) {
  const std::size_t held = 1 + options.queue_capacity + 1 + options.queue_capacity + 1 + also_held;
  return static_cast<unsigned>(std::min<std::size_t>(held + 2, 32));
}

// Counters of the whole stream, always available.
struct LiveCounters {
  std::uint64_t captured_depth = 0;
  std::uint64_t captured_color = 0;
  std::uint64_t paired = 0;
  std::uint64_t lost_by_driver_depth = 0;  // from the source: sequence gaps
  std::uint64_t lost_by_driver_color = 0;
  std::uint64_t dropped_by_pipeline = 0;   // pairs dropped from a full queue
  std::uint64_t unpaired_depth = 0;        // frames whose partner never came
  std::uint64_t unpaired_color = 0;
  std::uint64_t delivered = 0;             // pairs handed to the callback or Next()
  std::uint64_t failed = 0;                // pairs the worker could not register
};

// The counters by the names every report of them uses (the tool's status
// and JSON lines, a recording's index), in that order.  A recording keeps
// what capture and pairing counted, not what was delivered from it.
struct CounterName {
  const char* name;
  std::uint64_t LiveCounters::*value;
  bool recorded;  // kept in a recording's index
};
inline constexpr CounterName kCounterNames[] = {
    {"captured_depth", &LiveCounters::captured_depth, true},
    {"captured_color", &LiveCounters::captured_color, true},
    {"paired", &LiveCounters::paired, true},
    {"lost_by_driver_depth", &LiveCounters::lost_by_driver_depth, true},
    {"lost_by_driver_color", &LiveCounters::lost_by_driver_color, true},
    {"dropped_by_pipeline", &LiveCounters::dropped_by_pipeline, true},
    {"unpaired_depth", &LiveCounters::unpaired_depth, true},
    {"unpaired_color", &LiveCounters::unpaired_color, true},
    {"delivered", &LiveCounters::delivered, false},
    {"failed", &LiveCounters::failed, false},
};

// Latency from the later frame of a pair reaching the host to the pair's
// delivery, and the registration call alone, in milliseconds.
struct LatencySummary {
  std::size_t count = 0;
  double median_ms = 0.0;
  double p99_ms = 0.0;
  double max_ms = 0.0;
  double register_median_ms = 0.0;
};

// One delivered pair.
struct LivePair {
  std::uint64_t index = 0;  // 0, 1, 2... in pairing order
  Frame depth;
  Frame color;
  // Depth on the colour grid (colour frame's size), when registration is on.
  std::vector<std::uint16_t> registered;
  int registered_width = 0;
  int registered_height = 0;
  // The colour frame as RGB, when a mode needed its pixels.
  RgbImage color_rgb;
  // RGB on the depth grid (depth frame's size), with ColorOnDepth.
  std::vector<std::uint8_t> color_on_depth;
  std::int64_t latency_ns = 0;
  double register_ms = 0.0;
  std::string error;  // why registration failed; empty when it did not
};

class LiveStream {
 public:
  using Callback = std::function<void(LivePair&)>;
  // Called on the capture thread with every pair, before the worker's queue:
  // a recorder that may hold capture.
  using PairTap = std::function<void(const Frame& depth, const Frame& color)>;

  // Loads and checks the calibration (a parameter text file or a
  // calibration image; not read when registration is off); throws
  // LiveError naming the file and the reason. The registration library
  // prints a timing line per frame in the fill modes none and gap: a
  // program with output of its own sets the library's handler
  // (quilm_log.h) after constructing the stream.
  LiveStream(std::unique_ptr<FrameSource> source, const std::string& calibration_path, StreamOptions options);
  ~LiveStream();
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;

  // Both before Start().
  void SetCallback(Callback callback) { callback_ = std::move(callback); }
  void SetPairTap(PairTap tap) { tap_ = std::move(tap); }

  void Start();
  // The next registered pair; nullopt when `timeout` passes or the stream
  // has ended (Ended() tells which). Only without a callback.
  std::optional<LivePair> Next(std::chrono::milliseconds timeout);
  // Ends capture and the worker; pairs not yet delivered are dropped.
  void Stop();
  // Waits until the source has ended and every pair is delivered (or
  // `timeout` passes); true when it has.
  bool WaitUntilDone(std::chrono::milliseconds timeout);
  bool Ended() const;

  LiveCounters Counters() const;
  LatencySummary Latency() const;
  // The fault that ended capture (a camera unplugged), or empty.
  std::string Error() const;

 private:
  using Pair = Pairer<Frame>::Pair;
  void CaptureLoop();
  void WorkerLoop();
  void Enqueue(Pair pair);
  void Deliver(LivePair&& pair);
  void Process(QuilmRegistration* reg, Pair&& pair, LivePair& out);

  std::unique_ptr<FrameSource> source_;
  std::unique_ptr<QuilmRegistration> registration_;  // the worker's once it starts
  StreamOptions options_;
  Callback callback_;
  PairTap tap_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;   // worker: a pair or the end
  std::condition_variable work_room_;    // capture: room in the queue
  std::condition_variable out_ready_;    // Next(): a pair or the end
  std::condition_variable out_room_;     // worker: room for Next()
  std::deque<Pair> work_;
  std::deque<LivePair> out_;
  bool stopping_ = false;
  bool capture_done_ = false;
  bool worker_done_ = false;
  std::string error_;
  LiveCounters counters_;
  std::vector<double> latencies_ms_;
  std::vector<double> register_ms_;
  std::uint64_t next_index_ = 0;

  std::thread capture_;
  std::thread worker_;
};

// The median and the 99th percentile (nearest rank) of `values`.
double Percentile(std::vector<double> values, double share);

}  // namespace dorvak::live
