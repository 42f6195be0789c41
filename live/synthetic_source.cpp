/*
 * Produces a scripted depth and colour stream for tests. The constructor lays out every frame in
 * advance as an event, drawing jitter, losses and reordering from one seeded generator, then sorts
 * the events by arrival. next() walks the events in that order, counting lost ones as driver
 * losses and, in realtime mode, sleeping until each arrival is due; Make() builds the pixels of
 * the frame handed out. ExpectedPairs() pairs the surviving events by their true times, so a test
 * can compare a pairer's output with the ideal answer.
 */
#include "synthetic_source.h"

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "color_convert.h"

namespace dorvak::live {
namespace {

// Frames' arrival times are taken on the monotonic clock the pipeline measures latency against.
std::int64_t MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The colour pattern: a gradient with a grid, so that a shifted or
// scrambled image shows.
void PatternRgb(int width, int height, std::vector<std::uint8_t>& rgb) {
  // Grid lines every 40 pixels are white. Elsewhere red rises across the image and green rises
  // down it: at width 640, u=319 gives 319*255/639 = 127. max(1, ...) keeps a one-pixel image from
  // dividing by zero.
  rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(v) * static_cast<std::size_t>(width) + static_cast<std::size_t>(u)) * 3];
      const bool line = (u % 40 == 0) || (v % 40 == 0);
      p[0] = static_cast<std::uint8_t>(line ? 255 : (u * 255) / std::max(1, width - 1));
      p[1] = static_cast<std::uint8_t>(line ? 255 : (v * 255) / std::max(1, height - 1));
      p[2] = static_cast<std::uint8_t>(line ? 255 : 96);
    }
  }
}

void PatternYuyv(int width, int height, std::vector<std::uint8_t>& yuyv) {
  yuyv.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2);
  // Each 4-byte group covers two pixels: two luma bytes in 16..235 and one shared U, V pair in
  // 16..240. U rises down the image and V falls across it, and the grid test at the group's even u
  // sets both luma bytes to 235.
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; u += 2) {
      std::uint8_t* p = &yuyv[(static_cast<std::size_t>(v) * static_cast<std::size_t>(width) + static_cast<std::size_t>(u)) * 2];
      const bool line = (u % 40 == 0) || (v % 40 == 0);
      p[0] = static_cast<std::uint8_t>(line ? 235 : 16 + (u * 219) / std::max(1, width - 1));
      p[1] = static_cast<std::uint8_t>(16 + (v * 224) / std::max(1, height - 1));
      p[2] = static_cast<std::uint8_t>(line ? 235 : 16 + ((u + 1) * 219) / std::max(1, width - 1));
      p[3] = static_cast<std::uint8_t>(240 - (u * 224) / std::max(1, width - 1));
    }
  }
}

// One JPEG of the pattern, made once: the source sends the same bytes for
// every colour frame, as a camera of a still scene would.
std::vector<std::uint8_t> PatternJpeg(int width, int height) {
  std::vector<std::uint8_t> rgb;
  PatternRgb(width, height, rgb);
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  // jpeg_mem_dest allocates the output buffer; its bytes are copied into a vector before free()
  // releases it after the compressor is destroyed.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // Rows are fed one at a time from the packed RGB buffer, at next_scanline*width*3.
    JSAMPROW row = rgb.data() + static_cast<std::size_t>(info.next_scanline) * static_cast<std::size_t>(width) * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

}  // namespace

std::uint16_t SyntheticSource::SceneDepth(std::int64_t index, int u, int v, int width, int height) {
  // A wall 2 m away, tilted a little, and a box 1.2 m away that moves one
  // pixel to the right per frame.
  const int box_left = static_cast<int>((index % (width / 2)) + width / 8);
  const bool in_box = u >= box_left && u < box_left + width / 4 && v >= height / 3 && v < (2 * height) / 3;
  if (in_box) return 1200;
  // The box is tested first, but for widths of 32 and more it starts at column 4 or later, so it
  // never covers the hole.
  if (u < 4 && v < 4) return 0;  // a hole, as real depth has
  return static_cast<std::uint16_t>(2000 + (v * 200) / std::max(1, height));
}

SyntheticSource::SyntheticSource(const SyntheticOptions& options) : options_(options) {
  // A frame count of 0 is accepted and gives an empty source.
  if (options.fps <= 0 || options.frames < 0 || options.depth_width <= 0 || options.depth_height <= 0 ||
      options.color_width <= 0 || options.color_height <= 0) {
    throw LiveError("synthetic source: sizes, rate and frame count must be positive");
  }
  if (!IsColorFormat(options.color_format)) throw LiveError("synthetic source: the colour format is not colour");
  // Braced lists evaluate left to right, so the draws come in a fixed order: depth jitter and
  // loss, colour jitter and loss, then the reorder chances. The same options therefore give the
  // same events.
  std::mt19937 random(options.seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::uniform_int_distribution<std::int64_t> jitter(-options.jitter_ns, options.jitter_ns);
  const double depth_period = 1e9 / options.fps;
  // Colour runs color_drift_ppm faster: 100 ppm at 30 fps gives 33333333.3/1.0001, about 33330000
  // ns, so colour gains about 3.3 µs a frame.
  const double color_period = depth_period / (1.0 + options.color_drift_ppm * 1e-6);
  // Colour frames are made up to this end, so offset and drift change how many there are compared
  // with depth.
  const std::int64_t end_ns = options.start_ns + static_cast<std::int64_t>(depth_period * static_cast<double>(options.frames));
  for (std::int64_t k = 0; k < options.frames; ++k) {
    const auto t = options.start_ns + static_cast<std::int64_t>(std::llround(depth_period * static_cast<double>(k)));
    // Depth frame k is due at start_ns + round(k*period); at 30 fps, k=3 gives start_ns +
    // 100000000. The event also carries that time plus a jitter draw in ±jitter_ns, that time plus
    // 2 ms, and a loss draw.
    events_.push_back({StreamKind::depth, k, t, t + jitter(random), t + 2'000'000, chance(random) < options.lose_depth});
  }
  for (std::int64_t k = 0;; ++k) {
    const auto t = options.start_ns + options.color_offset_ns +
                   static_cast<std::int64_t>(std::llround(color_period * static_cast<double>(k)));
    if (t >= end_ns) break;
    events_.push_back({StreamKind::color, k, t, t + jitter(random), t + options.color_delay_ns,
                       chance(random) < options.lose_color});
  }
  // The sort is stable, so on equal arrival times depth events, pushed first, stay ahead of
  // colour.
  std::stable_sort(events_.begin(), events_.end(),
                   [](const Event& a, const Event& b) { return a.arrival_ns < b.arrival_ns; });
  // Reordering: a colour frame swaps places with the next colour frame,
  // which is not moved again (a frame comes at most one frame late).
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (events_[i].stream != StreamKind::color || chance(random) >= options.reorder_color) continue;
    for (std::size_t j = i + 1; j < events_.size(); ++j) {
      if (events_[j].stream == StreamKind::color) {
        // Swapping the arrival times and then the events leaves each position's time in place and
        // exchanges only the frames, so the list stays sorted by arrival; i = j then skips the
        // moved frame.
        std::swap(events_[i].arrival_ns, events_[j].arrival_ns);
        std::swap(events_[i], events_[j]);
        i = j;
        break;
      }
    }
  }
  // Every colour frame shares one buffer through its owner. Any colour format other than yuyv and
  // rgb24 gets the JPEG bytes.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  switch (options.color_format) {
    case PixelFormat::yuyv: PatternYuyv(options.color_width, options.color_height, *bytes); break;
    case PixelFormat::rgb24: PatternRgb(options.color_width, options.color_height, *bytes); break;
    default: *bytes = PatternJpeg(options.color_width, options.color_height); break;
  }
  color_bytes_ = std::move(bytes);
  started_ = std::chrono::steady_clock::now();
}

SyntheticSource::~SyntheticSource() = default;

Frame SyntheticSource::Make(const Event& e) {
  Frame f;
  f.stream = e.stream;
  // Sequence numbers count every event, lost ones included, so a lost frame leaves a gap in the
  // sequence.
  f.sequence = options_.first_sequence + static_cast<std::uint32_t>(e.index);
  f.time_ns = e.stamp_ns;
  f.time_source = TimeSource::camera_clock;
  // Arrival is the real moment of Make, not the scripted arrival, so latency is measured as it
  // would be for a camera.
  f.arrival_ns = MonotonicNow();
  if (e.stream == StreamKind::depth) {
    // Each depth frame gets its own buffer, since the box moves from frame to frame.
    auto pixels = std::make_shared<std::vector<std::uint16_t>>(
        static_cast<std::size_t>(options_.depth_width) * static_cast<std::size_t>(options_.depth_height));
    for (int v = 0; v < options_.depth_height; ++v) {
      for (int u = 0; u < options_.depth_width; ++u) {
        (*pixels)[static_cast<std::size_t>(v) * static_cast<std::size_t>(options_.depth_width) + static_cast<std::size_t>(u)] =
            SceneDepth(e.index, u, v, options_.depth_width, options_.depth_height);
      }
    }
    f.format = PixelFormat::z16;
    f.width = options_.depth_width;
    f.height = options_.depth_height;
    f.stride = static_cast<std::size_t>(f.width) * 2;
    f.data = reinterpret_cast<const std::uint8_t*>(pixels->data());
    f.size = pixels->size() * 2;
    f.owner = std::move(pixels);
  } else {
    f.format = options_.color_format;
    f.width = options_.color_width;
    f.height = options_.color_height;
    f.stride = options_.color_format == PixelFormat::yuyv    ? static_cast<std::size_t>(f.width) * 2
               : options_.color_format == PixelFormat::rgb24 ? static_cast<std::size_t>(f.width) * 3
                                                             : 0;
    f.data = color_bytes_->data();
    f.size = color_bytes_->size();
    f.owner = color_bytes_;
  }
  return f;
}

std::optional<Frame> SyntheticSource::next(std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!stopped_.load()) {
    // Lost events are counted as next() passes them, so lost_ grows during replay rather than all
    // at construction.
    while (at_ < events_.size() && events_[at_].lost) {
      ++lost_[events_[at_].stream == StreamKind::depth ? 0 : 1];
      ++at_;
    }
    if (at_ >= events_.size()) return std::nullopt;
    const Event& e = events_[at_];
    if (options_.realtime) {
      // An event is due its arrival offset after construction: an arrival 2 ms after start_ns is
      // due 2 ms after the source was built.
      const auto due = started_ + std::chrono::nanoseconds(e.arrival_ns - options_.start_ns);
      std::unique_lock<std::mutex> lock(mutex_);
      if (std::chrono::steady_clock::now() < due) {
        // If the frame is due after the caller's deadline, next() waits only until the deadline or
        // a stop and returns empty. Otherwise it sleeps until the due time and loops to recheck
        // stop.
        if (give_up < due) {
          wake_.wait_until(lock, give_up, [&] { return stopped_.load(); });
          return std::nullopt;
        }
        wake_.wait_until(lock, due, [&] { return stopped_.load(); });
        continue;
      }
    }
    ++at_;
    return Make(e);
  }
  return std::nullopt;
}

void SyntheticSource::stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored under the mutex so that a wait in next() cannot miss it between checking its
    // predicate and sleeping.
    stopped_.store(true);
  }
  wake_.notify_all();
}

std::uint64_t SyntheticSource::lost_by_driver(StreamKind stream) const noexcept {
  return lost_[stream == StreamKind::depth ? 0 : 1];
}

// Surviving frames pair when each is the other's nearest by true time and they lie within
// tolerance_ns. With depth at 0 and 33 ms and colour at 20 ms, the colour frame's nearest depth is
// at 33 ms (13 ms against 20 ms), so only that depth frame pairs, and only if the tolerance is at
// least 13 ms.
std::set<std::pair<std::uint32_t, std::uint32_t>> SyntheticSource::ExpectedPairs(std::int64_t tolerance_ns) const {
  std::vector<const Event*> depth, color;
  for (const Event& e : events_) {
    if (!e.lost) (e.stream == StreamKind::depth ? depth : color).push_back(&e);
  }
  auto by_time = [](const Event* a, const Event* b) { return a->true_ns < b->true_ns; };
  std::sort(depth.begin(), depth.end(), by_time);
  std::sort(color.begin(), color.end(), by_time);
  // The nearest of a list sorted by time: one of the two around t, the
  // earlier on a tie.
  auto nearest = [](const std::vector<const Event*>& list, std::int64_t t) -> const Event* {
    auto after = std::lower_bound(list.begin(), list.end(), t,
                                  [](const Event* e, std::int64_t time) { return e->true_ns < time; });
    const Event* best = after == list.end() ? nullptr : *after;
    if (after != list.begin()) {
      const Event* before = *(after - 1);
      // On equal distance the earlier frame wins.
      if (!best || std::llabs(before->true_ns - t) <= std::llabs(best->true_ns - t)) best = before;
    }
    return best;
  };
  std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const Event* d : depth) {
    const Event* c = nearest(color, d->true_ns);
    if (!c || std::llabs(c->true_ns - d->true_ns) > tolerance_ns || nearest(depth, c->true_ns) != d) continue;
    // The numbers are those Make gives, so they match the frames' sequence fields.
    pairs.emplace(options_.first_sequence + static_cast<std::uint32_t>(d->index),
                  options_.first_sequence + static_cast<std::uint32_t>(c->index));
  }
  return pairs;
}

}  // namespace dorvak::live
