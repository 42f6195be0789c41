/*
 * Records pairs of depth and colour frames into a folder, and replays such a folder as a
 * FrameSource. A Recorder checks and copies the calibration, then a writer thread takes pairs that
 * Add() puts in a bounded queue, writes each pair as image files and keeps one index entry per
 * pair, rewriting the index every few seconds. Close() stops and joins that thread, writes the
 * final index with the counters and then reports any failure the writer met. A ReplaySource reads
 * that index, or scans for depth images when there is none, and next() hands out each pair's depth
 * frame and then its colour frame, paced to the recorded times when asked.
 */
#include "recording.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "atomic_file.h"
#include "calibration_files.h"
#include "color_convert.h"
#include "image_io.h"

namespace dorvak::live {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Replay refuses an index whose version is above this one; lower versions are read.
constexpr int kIndexVersion = 1;
constexpr const char* kIndexFormat = "dorvak-live-recording";
// The index is rewritten at least this often while recording, so that a
// recording ended without its Close() (a crash, a power cut) still lists
// nearly every frame it holds.
constexpr auto kIndexInterval = std::chrono::seconds(2);
// A calibration file larger than this (1 MiB) is refused by the Recorder's constructor.
constexpr std::uintmax_t kMaxCalibrationBytes = 1 << 20;
// The times given to frames of a folder without an index: frame n is at n/30 s, so frame 3 is at
// 100,000,000 ns.
constexpr double kReplayFps = 30.0;

struct FormatName {
  PixelFormat format;
  const char* name;
};
constexpr FormatName kFormatNames[] = {
    {PixelFormat::z16, "z16"}, {PixelFormat::y16, "y16"}, {PixelFormat::yuyv, "yuyv"},
    {PixelFormat::mjpeg, "mjpeg"}, {PixelFormat::rgb24, "rgb24"},
};

// A format missing from kFormatNames is written as "unknown".
const char* NameOf(PixelFormat f) {
  for (const FormatName& n : kFormatNames) {
    if (n.format == f) return n.name;
  }
  return "unknown";
}

// Every value but camera_clock is written as host_monotonic, and TimeSourceNamed reads names back
// the same way.
const char* NameOf(TimeSource t) { return t == TimeSource::camera_clock ? "camera_clock" : "host_monotonic"; }

// Nanoseconds on the clock Frame::arrival_ns uses, so replayed frames arrive on the same clock as
// live ones.
std::int64_t MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Six zero-padded digits keep names of one width up to 999999, e.g. 42 gives frame_000042, so a
// plain string sort, as the replay scan does, follows their numbers.
std::string FrameName(std::uint64_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%06llu", static_cast<unsigned long long>(number));
  return name;
}

// Where a colour frame's pixels go: the camera's JPEG as it is, anything
// else as an RGB PNG.
const char* ColorExtension(PixelFormat f) { return f == PixelFormat::mjpeg ? ".jpg" : ".png"; }

// Replay reads sequence, time_ns and time_source back; arrival_ns is kept only in the index.
json FrameJson(const Frame& f) {
  return json{{"sequence", f.sequence}, {"time_ns", f.time_ns}, {"time_source", NameOf(f.time_source)},
              {"arrival_ns", f.arrival_ns}};
}

json StreamJson(const Frame& f) {
  return json{{"width", f.width}, {"height", f.height}, {"format", NameOf(f.format)}};
}

// Only counters marked as recorded go in, each read through its member pointer.
json CountersJson(const LiveCounters& c) {
  json j = json::object();
  for (const CounterName& n : kCounterNames)
    if (n.recorded) j[n.name] = c.*n.value;
  return j;
}

// Copies each row into a packed image, dropping row padding; a stride of 0 means packed rows. The
// last row needs only `row` bytes, so 640x480 with stride 1536 needs 1536*479+1280 bytes.
quilm_tools::DepthImage DepthImageOf(const Frame& f) {
  const std::size_t row = static_cast<std::size_t>(f.width) * 2;
  const std::size_t stride = f.stride == 0 ? row : f.stride;
  if (f.width <= 0 || f.height <= 0 || f.data == nullptr || stride < row ||
      f.size < stride * static_cast<std::size_t>(f.height - 1) + row) {
    throw LiveError("depth frame " + std::to_string(f.sequence) + ": its buffer does not hold its size");
  }
  quilm_tools::DepthImage image(f.width, f.height);
  for (int v = 0; v < f.height; ++v) {
    std::memcpy(image.pixels.data() + static_cast<std::size_t>(v) * static_cast<std::size_t>(f.width),
                f.data + stride * static_cast<std::size_t>(v), row);
  }
  return image;
}

// Opening or reading failures throw LiveError naming the path.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw LiveError("cannot read '" + path + "'");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw LiveError("cannot read '" + path + "'");
  return bytes;
}

}  // namespace

// ---- recording ----------------------------------------------------------

Recorder::Recorder(const std::string& folder, const std::string& calibration_path, std::size_t capacity)
    : folder_(folder), capacity_(std::max<std::size_t>(capacity, 1)) {
  // The calibration is parsed only to learn its format, which names the copy: calibration.bin for
  // the image form, calibration.txt otherwise.
  quilm_tools::CalibrationFormat format = quilm_tools::CalibrationFormat::kText;
  try {
    format = quilm_tools::ReadCalibrationFile(calibration_path, quilm_tools::CalibrationFormat::kAuto).format;
  } catch (const std::exception& e) {
    throw LiveError(e.what());
  }
  std::error_code ec;
  // On error file_size returns the largest uintmax_t, so `!ec` keeps an unreadable size from being
  // reported as too large.
  if (fs::file_size(calibration_path, ec) > kMaxCalibrationBytes && !ec) {
    throw LiveError("calibration '" + calibration_path + "' is larger than a calibration file can be");
  }
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) {
    throw LiveError("cannot create recording folder '" + folder + "'" + (ec ? ": " + ec.message() : ""));
  }
  // An error while looking counts as not empty, as does any file, so frame names never mix with
  // older ones.
  if (!fs::is_empty(folder, ec) || ec) {
    throw LiveError("recording folder '" + folder + "' is not empty; a recording goes into a new or empty folder");
  }
  calibration_name_ = format == quilm_tools::CalibrationFormat::kImage ? "calibration.bin" : "calibration.txt";
  // The copy is byte for byte, not rewritten from the parsed calibration.
  const std::string bytes = ReadWhole(calibration_path);
  try {
    dorvak_files::WriteWholeFile((fs::path(folder) / calibration_name_).string(), bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    throw LiveError(e.what());
  }
  last_index_ = std::chrono::steady_clock::now();
  // Started after every step that can throw: a joinable std::thread destroyed while a constructor
  // throws calls std::terminate.
  writer_ = std::thread([this] { WriterLoop(); });
}

// Stops like Close(): the writer still writes every queued pair, but no final index is written.
Recorder::~Recorder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
  if (writer_.joinable()) writer_.join();
}

std::uint64_t Recorder::written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

void Recorder::Add(const Frame& depth, const Frame& color) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Blocks while capacity_ pairs wait. Each queued Frame copy holds its `owner`, so this bound
  // also limits how many driver buffers stay out of the driver's queue.
  room_.wait(lock, [&] { return closing_ || !failure_.empty() || queue_.size() < capacity_; });
  // A writer failure is reported before closing, so the caller learns why recording stopped.
  if (!failure_.empty()) throw LiveError(failure_);
  if (closing_) throw LiveError("recording '" + folder_ + "' is closed");
  queue_.emplace_back(depth, color);
  lock.unlock();
  ready_.notify_one();
}

void Recorder::Close(const LiveCounters& counters) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
  // Joining first makes written_ and the index entries final before the index is written.
  if (writer_.joinable()) writer_.join();
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failure = failure_;
  }
  // The index lists what was written, also after a failure.
  WriteIndex(&counters);
  if (!failure.empty()) throw LiveError(failure);
}

void Recorder::WriterLoop() {
  for (;;) {
    std::pair<Frame, Frame> pair;
    std::uint64_t number = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The writer returns on closing only once the queue is empty, so Close() drains every queued
      // pair.
      ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty() || !failure_.empty()) return;
      pair = std::move(queue_.front());
      queue_.pop_front();
      // Only this thread increments written_, so the number stays correct until WritePair counts
      // the pair.
      number = written_;
    }
    // One pair left the queue, so one blocked Add() may go on.
    room_.notify_one();
    try {
      WritePair(pair.first, pair.second, number);
      // Checked only after a pair, so an idle recording never rewrites its index.
      if (std::chrono::steady_clock::now() - last_index_ >= kIndexInterval) {
        WriteIndex(nullptr);
        last_index_ = std::chrono::steady_clock::now();
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Queued pairs are dropped, releasing their buffers, and every waiting Add() wakes to throw
      // this message.
      failure_ = std::string("recording '") + folder_ + "' stopped: " + e.what();
      queue_.clear();
      room_.notify_all();
      return;
    }
  }
}

void Recorder::WritePair(const Frame& depth, const Frame& color, std::uint64_t number) {
  const std::string name = FrameName(number);
  const fs::path base = fs::path(folder_) / name;
  // Colour first: a frame counts once its depth image is there, the file
  // every reader looks for first.
  const std::string color_path = base.string() + "_color" + ColorExtension(color.format);
  if (color.format == PixelFormat::mjpeg) {
    dorvak_files::WriteWholeFile(color_path, color.data, color.size);
  } else {
    RgbImage rgb;
    // ConvertToRgb throws on a malformed frame, which stops the recording through WriterLoop.
    ConvertToRgb(color, rgb);
    quilm_tools::ColorImage image(rgb.width, rgb.height);
    image.rgb = std::move(rgb.rgb);
    quilm_tools::WriteColorPng(color_path, image);
  }
  quilm_tools::WriteDepthPng(base.string() + "_depth.png", DepthImageOf(depth));
  json entry{{"name", name}, {"depth", FrameJson(depth)}, {"color", FrameJson(color)}};
  // The lock guards only the state WriteIndex reads; the image writes above run without it.
  std::lock_guard<std::mutex> lock(mutex_);
  if (streams_json_.empty()) {
    // Kept from the first pair alone; later pairs of another size do not change it.
    streams_json_ = json{{"depth", StreamJson(depth)}, {"color", StreamJson(color)}}.dump();
  }
  index_entries_.push_back(entry.dump());
  ++written_;
}

// Called by the writer thread and by Close() after the join, never both at once; "complete" is
// true only when Close() passes its counters.
void Recorder::WriteIndex(const LiveCounters* counters) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    json head{{"format", kIndexFormat},
              {"version", kIndexVersion},
              {"complete", counters != nullptr},
              {"calibration", calibration_name_},
              {"streams", streams_json_.empty() ? json(nullptr) : json::parse(streams_json_)},
              {"counters", counters ? CountersJson(*counters) : json(nullptr)}};
    text = head.dump(1);
    // The frames as one line each, appended to the head's object.
    text.resize(text.size() - 2);  // "\n}"
    text += ",\n \"frames\": [";
    for (std::size_t i = 0; i < index_entries_.size(); ++i) {
      text += i == 0 ? "\n  " : ",\n  ";
      text += index_entries_[i];
    }
    text += "\n ]\n}\n";
  }
  dorvak_files::WriteWholeFile((fs::path(folder_) / kRecordingIndexName).string(), text.data(), text.size());
}

// ---- replay ---------------------------------------------------------------

struct ReplaySource::Recorded {
  // Index 0 of each array is the depth frame, 1 the colour frame.
  std::string depth_path;
  std::string color_path;
  std::uint32_t sequence[2] = {0, 0};
  std::int64_t time_ns[2] = {0, 0};
  TimeSource time_source[2] = {TimeSource::host_monotonic, TimeSource::host_monotonic};
};

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Tries .png, .jpg and .jpeg in that order; an empty string when none is a regular file.
std::string ColorPartner(const fs::path& folder, const std::string& stem) {
  for (const char* ext : {".png", ".jpg", ".jpeg"}) {
    std::error_code ec;
    const fs::path p = folder / (stem + "_color" + ext);
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return {};
}

// A "calibration" name in the index replaces this choice when that file exists.
std::string CalibrationIn(const fs::path& folder) {
  for (const char* name : {"calibration.txt", "calibration.bin"}) {
    std::error_code ec;
    if (fs::is_regular_file(folder / name, ec)) return (folder / name).string();
  }
  return {};
}

// A missing or unknown name gives host_monotonic.
TimeSource TimeSourceNamed(const std::string& name) {
  return name == "camera_clock" ? TimeSource::camera_clock : TimeSource::host_monotonic;
}

}  // namespace

ReplaySource::ReplaySource(const std::string& folder, bool realtime) : folder_(folder), realtime_(realtime) {
  const fs::path dir(folder);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw LiveError("recording '" + folder + "' is not a folder");
  const fs::path index_path = dir / kRecordingIndexName;
  calibration_path_ = CalibrationIn(dir);
  if (fs::exists(index_path, ec)) {
    json index;
    try {
      index = json::parse(ReadWhole(index_path.string()));
      if (index.at("format").get<std::string>() != kIndexFormat) throw LiveError("not a recording index");
      if (index.at("version").get<int>() > kIndexVersion) throw LiveError("written by a newer version");
      if (index.contains("calibration") && index["calibration"].is_string()) {
        const fs::path named = dir / index["calibration"].get<std::string>();
        if (fs::is_regular_file(named, ec)) calibration_path_ = named.string();
      }
      if (index.contains("counters") && index["counters"].is_object()) {
        // Restores the driver's losses from the recording, so lost_by_driver reports them; 0
        // without counters.
        lost_[0] = index["counters"].value("lost_by_driver_depth", std::uint64_t{0});
        lost_[1] = index["counters"].value("lost_by_driver_color", std::uint64_t{0});
      }
      for (const json& f : index.at("frames")) {
        Recorded r;
        const std::string name = f.at("name").get<std::string>();
        // A name with a slash or a leading dot, or an empty one, would point at files outside the
        // frame set.
        if (name.find('/') != std::string::npos || name.empty() || name[0] == '.') throw LiveError("frame name '" + name + "'");
        r.depth_path = (dir / (name + "_depth.png")).string();
        r.color_path = ColorPartner(dir, name);
        // A listed frame without colour is an error here, while the scan without an index skips
        // such a frame.
        if (r.color_path.empty()) throw LiveError("frame '" + name + "' has no colour image");
        const char* sides[2] = {"depth", "color"};
        for (int s = 0; s < 2; ++s) {
          const json& side = f.at(sides[s]);
          r.sequence[s] = side.at("sequence").get<std::uint32_t>();
          r.time_ns[s] = side.at("time_ns").get<std::int64_t>();
          r.time_source[s] = TimeSourceNamed(side.value("time_source", std::string()));
        }
        frames_.push_back(std::move(r));
      }
    } catch (const LiveError& e) {
      throw LiveError("recording index '" + index_path.string() + "': " + e.what());
    } catch (const std::exception& e) {
      // JSON parse errors, missing keys and wrong types land here as a damaged index.
      throw LiveError("recording index '" + index_path.string() + "' is damaged: " + e.what());
    }
  } else {
    std::vector<std::string> stems;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      if (EndsWith(file, "_depth.png")) stems.push_back(file.substr(0, file.size() - std::strlen("_depth.png")));
    }
    if (ec) throw LiveError("cannot read folder '" + folder + "': " + ec.message());
    std::sort(stems.begin(), stems.end());
    for (const std::string& stem : stems) {
      const std::string color = ColorPartner(dir, stem);
      if (color.empty()) continue;  // a depth image without colour cannot pair
      Recorded r;
      r.depth_path = (dir / (stem + "_depth.png")).string();
      r.color_path = color;
      // Both frames of a pair get the same sequence and time, so they pair within any tolerance.
      const auto n = static_cast<std::int64_t>(frames_.size());
      r.sequence[0] = r.sequence[1] = static_cast<std::uint32_t>(n);
      r.time_ns[0] = r.time_ns[1] = static_cast<std::int64_t>(static_cast<double>(n) * 1e9 / kReplayFps);
      frames_.push_back(std::move(r));
    }
  }
  if (frames_.empty()) throw LiveError("recording '" + folder + "' holds no pair of depth and colour frames");
  // The origin of realtime pacing in next().
  started_ = std::chrono::steady_clock::now();
}

ReplaySource::~ReplaySource() = default;

std::size_t ReplaySource::pairs() const { return frames_.size(); }

// The files are read when the frame is handed out; `owner` keeps the decoded image or bytes alive
// for as long as any copy of the Frame.
Frame ReplaySource::Load(const Recorded& r, StreamKind stream) const {
  const int s = stream == StreamKind::depth ? 0 : 1;
  Frame f;
  f.stream = stream;
  f.sequence = r.sequence[s];
  f.time_ns = r.time_ns[s];
  f.time_source = r.time_source[s];
  f.arrival_ns = MonotonicNow();
  try {
    if (stream == StreamKind::depth) {
      auto image = std::make_shared<quilm_tools::DepthImage>(quilm_tools::ReadDepthImage(r.depth_path, std::nullopt));
      f.format = PixelFormat::z16;
      f.width = image->width;
      f.height = image->height;
      f.stride = static_cast<std::size_t>(f.width) * 2;
      f.data = reinterpret_cast<const std::uint8_t*>(image->pixels.data());
      f.size = image->pixels.size() * 2;
      f.owner = std::move(image);
    } else if (EndsWith(r.color_path, ".png")) {
      auto image = std::make_shared<quilm_tools::ColorImage>(quilm_tools::ReadColorImage(r.color_path));
      f.format = PixelFormat::rgb24;
      f.width = image->width;
      f.height = image->height;
      f.stride = static_cast<std::size_t>(f.width) * 3;
      f.data = image->rgb.data();
      f.size = image->rgb.size();
      f.owner = std::move(image);
    } else {
      // The camera's JPEG as recorded; its size from a decode, checked as
      // the tools check it.
      const quilm_tools::ColorImage decoded = quilm_tools::ReadColorImage(r.color_path);
      auto bytes = std::make_shared<std::string>(ReadWhole(r.color_path));
      f.format = PixelFormat::mjpeg;
      f.width = decoded.width;
      f.height = decoded.height;
      f.data = reinterpret_cast<const std::uint8_t*>(bytes->data());
      f.size = bytes->size();
      f.owner = std::move(bytes);
    }
  } catch (const LiveError&) {
    throw;
  } catch (const std::exception& e) {
    throw LiveError(e.what());
  }
  return f;
}

std::optional<Frame> ReplaySource::next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // at_ counts half-pairs: an even at_ is the depth frame of pair at_/2, an odd one its colour
  // frame, so at_ = 5 is pair 2's colour.
  if (stopped_ || at_ >= frames_.size() * 2) return std::nullopt;
  const Recorded& r = frames_[at_ / 2];
  const StreamKind stream = at_ % 2 == 0 ? StreamKind::depth : StreamKind::color;
  if (realtime_) {
    const std::int64_t first = frames_.front().time_ns[0];
    const int s = stream == StreamKind::depth ? 0 : 1;
    // Due at started_ plus the frame's time after the first depth frame, clamped at 0 for frames
    // timed before it.
    const auto due = started_ + std::chrono::nanoseconds(std::max<std::int64_t>(0, r.time_ns[s] - first));
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    if (wake_.wait_until(lock, std::min(due, give_up), [&] { return stopped_; })) return std::nullopt;
    // The timeout came first: at_ is not advanced, so the next call waits for the same frame.
    if (std::chrono::steady_clock::now() < due) return std::nullopt;
  }
  ++at_;
  // Load runs without the lock, so stop() and finished() never wait on file reads.
  lock.unlock();
  return Load(r, stream);
}

void ReplaySource::stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so a next() in wait_until cannot miss the wake.
    stopped_ = true;
  }
  wake_.notify_all();
}

std::uint64_t ReplaySource::lost_by_driver(StreamKind stream) const noexcept {
  // Set only by the constructor, so reading needs no lock.
  return lost_[stream == StreamKind::depth ? 0 : 1];
}

bool ReplaySource::finished() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // True once the last pair's colour frame has been handed out.
  return at_ >= frames_.size() * 2;
}

}  // namespace dorvak::live
