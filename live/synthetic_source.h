// A FrameSource that makes its frames up: a depth scene and a colour
// pattern at a set rate, with the faults of a real camera's two streams
// (timestamp jitter, frames the driver loses, colour delivered out of
// order, one stream's clock drifting against the other's, sequence numbers
// that wrap). It knows which depth and colour frames belong together, so
// that tests and benchmarks check pairing against the truth.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "frame.h"

namespace dorvak::live {

struct SyntheticOptions {
  int depth_width = 640;
  int depth_height = 480;
  int color_width = 640;
  int color_height = 480;
  PixelFormat color_format = PixelFormat::yuyv;  // yuyv, rgb24 or mjpeg
  double fps = 30.0;
  std::int64_t frames = 90;            // depth frames the stream lasts
  std::int64_t start_ns = 1'000'000'000;
  std::int64_t color_offset_ns = 1'000'000;  // colour exposure after depth's
  double color_drift_ppm = 0.0;        // colour clock faster (+) or slower (-)
  std::int64_t jitter_ns = 0;          // each stamp off by up to this, either way
  double lose_depth = 0.0;             // chance the driver loses a depth frame
  double lose_color = 0.0;             // ... a colour frame
  double reorder_color = 0.0;          // chance a colour frame comes after the next one
  std::int64_t color_delay_ns = 4'000'000;  // colour reaches the host this much later
  std::uint32_t first_sequence = 0;    // near 2^32 to test wrap-around
  bool realtime = false;               // deliver at the frames' times on the steady clock
  std::uint32_t seed = 1;
};

class SyntheticSource : public FrameSource {
 public:
  explicit SyntheticSource(const SyntheticOptions& options);
  ~SyntheticSource() override;

  std::optional<Frame> next(std::chrono::milliseconds timeout) override;
  void stop() noexcept override;
  std::uint64_t lost_by_driver(StreamKind stream) const noexcept override;
  bool finished() const noexcept override { return at_ >= events_.size(); }

  // (depth sequence, colour sequence) of every pair the rule must make with
  // this tolerance: frames both delivered, each the nearest delivered frame
  // of its stream to the other on their true (jitter-free) times, within
  // the tolerance.
  std::set<std::pair<std::uint32_t, std::uint32_t>> ExpectedPairs(std::int64_t tolerance_ns) const;

  // The depth value the scene gives depth frame `index` at pixel (u, v).
  static std::uint16_t SceneDepth(std::int64_t index, int u, int v, int width, int height);

 private:
  struct Event {
    StreamKind stream;
    std::int64_t index;      // frame number of its stream
    std::int64_t true_ns;    // when it was taken
    std::int64_t stamp_ns;   // its timestamp, jitter included
    std::int64_t arrival_ns; // when the host gets it
    bool lost;
  };
  Frame Make(const Event& e);

  SyntheticOptions options_;
  std::vector<Event> events_;  // in delivery order
  std::size_t at_ = 0;
  std::atomic<std::uint64_t> lost_[2] = {{0}, {0}};  // read by other threads
  std::shared_ptr<std::vector<std::uint8_t>> color_bytes_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace dorvak::live
