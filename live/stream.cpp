/*
 * Runs the live pipeline on two threads. The capture thread pulls frames from the source, pairs
 * them and pushes the pairs into a bounded work queue. The worker thread registers each pair and
 * puts the result in a bounded output queue, or hands it to the callback. One mutex guards both
 * queues, the counters, the latency samples and the flags stopping_, capture_done_ and
 * worker_done_, and four condition variables wake each side when a queue gains a pair or room. The
 * end passes downstream: capture sets capture_done_, the worker drains work_ and then sets
 * worker_done_, and Next() and WaitUntilDone() wait for that; the callback and tap are read by the
 * threads without the lock, hence their setting before Start().
 */
#include "stream.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "calibration_files.h"

namespace dorvak::live {
namespace {

// Capture waits at most this long on the source per call, so it checks stopping_ and the source's
// end at least every 100 ms even when no frame comes.
constexpr auto kSourceWait = std::chrono::milliseconds(100);
// Latencies kept for the summary: an hour at 30 pairs a second.
constexpr std::size_t kMaxLatencySamples = 108'000;

// Latency subtracts a frame's arrival_ns from this clock, so a source's arrival times must be
// taken on CLOCK_MONOTONIC too.
std::int64_t MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

PairSide SideOf(StreamKind kind) { return kind == StreamKind::depth ? PairSide::depth : PairSide::color; }

// Only these two 16-bit formats are read as depth, one uint16 per pixel.
bool IsDepthFormat(PixelFormat f) { return f == PixelFormat::z16 || f == PixelFormat::y16; }

// The depth pixels as the registration takes them: the frame's own buffer
// when it is packed and aligned, otherwise a packed copy in `scratch`.
const std::uint16_t* DepthPixels(const Frame& depth, std::vector<std::uint16_t>& scratch) {
  if (!IsDepthFormat(depth.format)) throw LiveError("depth frame " + std::to_string(depth.sequence) + ": not a depth format");
  // A packed row is two bytes per pixel; a stride of 0 means the rows are packed.
  const std::size_t row = static_cast<std::size_t>(depth.width) * 2;
  const std::size_t stride = depth.stride == 0 ? row : depth.stride;
  // The last row needs only `row` bytes, not a whole stride: 640x480 with a stride of 1344 needs
  // 1344*479+1280 = 645056 bytes.
  if (depth.width <= 0 || depth.height <= 0 || stride < row || depth.data == nullptr ||
      depth.size < stride * static_cast<std::size_t>(depth.height - 1) + row) {
    throw LiveError("depth frame " + std::to_string(depth.sequence) + ": " + std::to_string(depth.size) +
                    " bytes do not hold " + std::to_string(depth.width) + "x" + std::to_string(depth.height) +
                    " depth values");
  }
  // The frame's buffer is used in place only when its rows are contiguous and its address is
  // 2-byte aligned for uint16 reads; otherwise each row is copied, and the caller keeps `scratch`
  // alive as long as the returned pointer.
  if (stride == row && reinterpret_cast<std::uintptr_t>(depth.data) % alignof(std::uint16_t) == 0) {
    return reinterpret_cast<const std::uint16_t*>(depth.data);
  }
  scratch.resize(static_cast<std::size_t>(depth.width) * static_cast<std::size_t>(depth.height));
  for (int v = 0; v < depth.height; ++v) {
    std::memcpy(scratch.data() + static_cast<std::size_t>(v) * static_cast<std::size_t>(depth.width),
                depth.data + stride * static_cast<std::size_t>(v), row);
  }
  return scratch.data();
}

// Both branches set the range, so the registration's range follows these settings alone.
void Configure(QuilmRegistration& reg, const RegistrationSettings& s) {
  reg.EnableDistortion(s.distortion);
  reg.SetFill(s.fill);
  reg.SetDepthJump(s.depth_jump);
  reg.SetDepthUnit(s.depth_unit_mm);
  if (s.depth_range_mm) {
    reg.SetDepthRange(s.depth_range_mm->first, s.depth_range_mm->second);
  } else {
    reg.ClearDepthRange();
  }
}

std::string CheckSettings(const RegistrationSettings& s) {
  // The negated comparisons also reject NaN: NaN >= 0 is false, so !(NaN >= 0) returns the
  // message.
  if (!(s.depth_jump >= 0.0f)) return "the depth jump must be at least 0";
  // isfinite also rejects +infinity, which passes the comparison above.
  if (!(s.depth_unit_mm > 0.0f) || !std::isfinite(s.depth_unit_mm)) return "the depth unit must be above 0 mm";
  if (s.depth_range_mm && !(s.depth_range_mm->first < s.depth_range_mm->second)) {
    return "the nearest depth must be below the farthest";
  }
  if (s.threads < 0) return "the registration's thread count cannot be negative";
  return "";
}

}  // namespace

// Nearest rank: rank = ceil(share*n), used 1-based and clamped to the last element. For n=10,
// share 0.99 gives rank 10, index 9, the maximum; share 0.5 gives rank 5, index 4. The vector is
// taken by value because nth_element reorders it.
double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0.0;
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  const std::size_t at = std::min(values.size() - 1, rank == 0 ? 0 : rank - 1);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

LiveStream::LiveStream(std::unique_ptr<FrameSource> source, const std::string& calibration_path,
                       StreamOptions options)
    : source_(std::move(source)), options_(options) {
  if (!source_) throw LiveError("no frame source");
  if (options_.queue_capacity == 0) throw LiveError("the queue must hold at least one pair");
  if (const std::string reason = CheckSettings(options_.registration); !reason.empty()) throw LiveError(reason);
  if (options_.registration.enabled) {
    // Loaded here, on the caller's thread, so that a bad file is refused
    // before anything starts and the library's messages of the load are
    // kept apart while the caller waits; the worker alone uses it later.
    registration_ = std::make_unique<QuilmRegistration>();
    try {
      quilm_tools::LoadCalibration(*registration_, calibration_path, quilm_tools::CalibrationFormat::kAuto, nullptr);
    } catch (const std::exception& e) {
      // The library's message is rethrown as the LiveError the header promises.
      throw LiveError(e.what());
    }
    Configure(*registration_, options_.registration);
  }
}

// Stop joins both threads, so neither outlives the members it uses.
LiveStream::~LiveStream() { Stop(); }

void LiveStream::Start() {
  // A second call while the threads run does nothing.
  if (capture_.joinable()) return;
  worker_ = std::thread([this] { WorkerLoop(); });
  capture_ = std::thread([this] { CaptureLoop(); });
}

// stopping_ is set under the lock so that a waiter cannot miss it between checking its predicate
// and sleeping. The source is then told to stop so a blocked next() returns. The queue waits of
// capture and worker include stopping_ in their predicates, so the notifications release them.
void LiveStream::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  source_->stop();
  work_room_.notify_all();
  work_ready_.notify_all();
  out_room_.notify_all();
  out_ready_.notify_all();
  // The worker leaves at its next check of stopping_, and any pairs still in work_ are not
  // processed.
  if (capture_.joinable()) capture_.join();
  if (worker_.joinable()) worker_.join();
}

bool LiveStream::Ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // With a callback, out_ stays empty, so only worker_done_ decides.
  return worker_done_ && out_.empty();
}

bool LiveStream::WaitUntilDone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With a callback, pairs never enter out_; otherwise out_ must also be empty, meaning Next() has
  // taken every pair.
  return out_ready_.wait_for(lock, timeout, [&] { return worker_done_ && (callback_ || out_.empty()); });
}

LiveCounters LiveStream::Counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  LiveCounters c = counters_;
  // Driver losses are read from the source at each call rather than kept in counters_.
  c.lost_by_driver_depth = source_->lost_by_driver(StreamKind::depth);
  c.lost_by_driver_color = source_->lost_by_driver(StreamKind::color);
  return c;
}

LatencySummary LiveStream::Latency() const {
  std::vector<double> latencies, registering;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The samples are copied under the lock and summarised outside it, so that the partial sorts
    // in Percentile do not hold up capture and the worker.
    latencies = latencies_ms_;
    registering = register_ms_;
  }
  LatencySummary s;
  s.count = latencies.size();
  if (latencies.empty()) return s;
  s.median_ms = Percentile(latencies, 0.5);
  s.p99_ms = Percentile(latencies, 0.99);
  s.max_ms = *std::max_element(latencies.begin(), latencies.end());
  s.register_median_ms = Percentile(registering, 0.5);
  return s;
}

std::string LiveStream::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void LiveStream::CaptureLoop() {
  // The pairer belongs to this thread alone and needs no lock; its counts reach counters_ only
  // through publish_pairing.
  Pairer<Frame> pairer(options_.pairing);
  std::vector<Pair> pairs;
  auto publish_pairing = [&] {
    const PairingCounts pc = pairer.counts();
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.paired = pc.paired;
    counters_.unpaired_depth = pc.unpaired[0];
    counters_.unpaired_color = pc.unpaired[1];
  };
  try {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
      }
      std::optional<Frame> frame = source_->next(kSourceWait);
      if (!frame) {
        // An empty result is either a timeout or the source's end; finished() tells which.
        if (source_->finished()) break;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++(frame->stream == StreamKind::depth ? counters_.captured_depth : counters_.captured_color);
      }
      const PairSide side = SideOf(frame->stream);
      // The times are read before the frame is moved into the pairer.
      const std::int64_t time_ns = frame->time_ns;
      const std::int64_t arrival_ns = frame->arrival_ns;
      pairer.offer(side, time_ns, arrival_ns, std::move(*frame), pairs);
      publish_pairing();
      for (Pair& pair : pairs) {
        // The tap runs on this thread before Enqueue. A slow tap, such as a Recorder waiting for
        // room, holds capture too, and it sees every pair, including those a full queue drops
        // later.
        if (tap_) tap_(pair.depth, pair.color);
        Enqueue(std::move(pair));
      }
      // Cleared so that the next offer's pairs are not enqueued a second time.
      pairs.clear();
    }
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = e.what();
  }
  // flush() gets no output vector, so nothing it settles is enqueued; the counts published after
  // it are the final ones.
  pairer.flush();
  publish_pairing();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lets the worker leave once work_ is empty instead of waiting for more.
    capture_done_ = true;
  }
  work_ready_.notify_all();
}

void LiveStream::Enqueue(Pair pair) {
  std::unique_lock<std::mutex> lock(mutex_);
  // hold_capture blocks capture until the worker takes a pair or Stop runs. drop_oldest keeps the
  // freshest pairs: with capacity 2 and pairs 5 and 6 waiting, pair 7 pushes out 5.
  if (options_.full_queue == FullQueue::hold_capture) {
    work_room_.wait(lock, [&] { return stopping_ || work_.size() < options_.queue_capacity; });
    if (stopping_) return;
  } else if (work_.size() >= options_.queue_capacity) {
    work_.pop_front();
    ++counters_.dropped_by_pipeline;
  }
  work_.push_back(std::move(pair));
  // Unlocked before notifying, so the woken worker does not block on the mutex at once.
  lock.unlock();
  work_ready_.notify_one();
}

void LiveStream::Process(QuilmRegistration* reg, Pair&& pair, LivePair& out) {
  // The frames are moved first, so a pair whose registration throws still reaches delivery with
  // its frames and the error.
  out.depth = std::move(pair.depth);
  out.color = std::move(pair.color);
  const RegistrationSettings& s = options_.registration;
  // registration_ exists only when registration was enabled at construction, so the pair goes out
  // with its frames alone.
  if (!s.enabled || reg == nullptr) return;
  std::vector<std::uint16_t> scratch;
  const std::uint16_t* depth = DepthPixels(out.depth, scratch);
  const int dw = out.depth.width, dh = out.depth.height;
  out.registered_width = out.color.width;
  out.registered_height = out.color.height;
  out.registered.assign(static_cast<std::size_t>(out.color.width) * static_cast<std::size_t>(out.color.height), 0);
  // register_ms times Register and, when on, ColorOnDepth and its colour conversion, but not the
  // depth copy in DepthPixels.
  const auto start = std::chrono::steady_clock::now();
  if (reg->Register(depth, dw, dh, out.registered.data(), out.color.width, out.color.height) != 0) {
    throw LiveError("pair " + std::to_string(out.index) + ": the registration refused the frames");
  }
  if (s.color_on_depth != ColorOnDepth::off) {
    // ColorOnDepth needs RGB pixels, so MJPEG or YUYV colour is converted first, and the converted
    // image's own size is passed on.
    ConvertToRgb(out.color, out.color_rgb);
    out.color_on_depth.assign(static_cast<std::size_t>(dw) * static_cast<std::size_t>(dh) * 3, 0);
    const QuilmOcclusion occlusion = s.color_on_depth == ColorOnDepth::visible ? QuilmOcclusion::kHide : QuilmOcclusion::kIgnore;
    if (reg->ColorOnDepth(depth, dw, dh, out.color_rgb.rgb.data(), out.color_rgb.width, out.color_rgb.height, 3,
                         out.color_on_depth.data(), occlusion) != 0) {
      throw LiveError("pair " + std::to_string(out.index) + ": the registration refused the colour image");
    }
  }
  out.register_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// omp_set_num_threads sets the count for the calling thread, which is why it runs here on the
// worker, where the registration runs.
void LiveStream::WorkerLoop() {
  if (options_.registration.threads > 0) omp_set_num_threads(options_.registration.threads);
  // After Start, only this thread touches the registration.
  std::unique_ptr<QuilmRegistration> reg = std::move(registration_);
  for (;;) {
    Pair pair;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [&] { return stopping_ || capture_done_ || !work_.empty(); });
      // On stop, the worker leaves even with pairs queued. After capture ends, it drains work_ and
      // leaves only when the queue is empty.
      if (stopping_ || work_.empty()) break;
      pair = std::move(work_.front());
      work_.pop_front();
    }
    // Capture may be waiting for room under hold_capture.
    work_room_.notify_one();
    LivePair out;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Indices follow the order in which pairs leave work_. A pair dropped before reaching the
      // worker takes none, but one later dropped from out_ leaves a gap for Next().
      out.index = next_index_++;
    }
    try {
      Process(reg.get(), std::move(pair), out);
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    // The pair could first form when its later frame arrived. Depth at 100 ms, colour at 103 ms
    // and delivery at 140 ms give 37 ms, covering the queue waits and the registration.
    const std::int64_t later = std::max(out.depth.arrival_ns, out.color.arrival_ns);
    out.latency_ns = MonotonicNow() - later;
    Deliver(std::move(out));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes Next() and WaitUntilDone(), whose predicates wait for worker_done_.
    worker_done_ = true;
  }
  out_ready_.notify_all();
  work_room_.notify_all();
}

void LiveStream::Deliver(LivePair&& pair) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Failures and latency samples are counted for every pair the worker finishes, including one
    // later dropped from out_.
    if (!pair.error.empty()) ++counters_.failed;
    if (latencies_ms_.size() < kMaxLatencySamples) {
      latencies_ms_.push_back(static_cast<double>(pair.latency_ns) / 1e6);
      register_ms_.push_back(pair.register_ms);
    }
  }
  // The callback runs on the worker thread without the lock. While it runs the worker takes no new
  // pair, so a slow callback lets work_ fill.
  if (callback_) {
    callback_(pair);
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.delivered;
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Same policy as Enqueue, applied to the pairs waiting for Next().
  if (options_.full_queue == FullQueue::hold_capture) {
    out_room_.wait(lock, [&] { return stopping_ || out_.size() < options_.queue_capacity; });
    if (stopping_) return;
  } else if (out_.size() >= options_.queue_capacity) {
    out_.pop_front();
    ++counters_.dropped_by_pipeline;
  }
  out_.push_back(std::move(pair));
  lock.unlock();
  out_ready_.notify_one();
}

std::optional<LivePair> LiveStream::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // After the worker ends, pairs still in out_ are returned; nullopt comes only from a timeout or
  // an empty out_.
  if (!out_ready_.wait_for(lock, timeout, [&] { return !out_.empty() || worker_done_; })) return std::nullopt;
  if (out_.empty()) return std::nullopt;
  LivePair pair = std::move(out_.front());
  out_.pop_front();
  // Without a callback, a pair counts as delivered only when Next() hands it out.
  ++counters_.delivered;
  lock.unlock();
  out_room_.notify_one();
  return pair;
}

}  // namespace dorvak::live
