// Recordings of the live path: a folder of paired frames that the
// registration tools read as they are, and a FrameSource that replays one.
//
// A recording folder holds
//   frame_000000_depth.png    16-bit depth, the values as the camera sent them
//   frame_000000_color.jpg    MJPEG colour: the camera's bytes, never re-encoded
//   frame_000000_color.png    YUYV or RGB colour: 8-bit RGB, the pixels the
//                             registration takes
//   calibration.txt / .bin    the calibration the stream used, byte for byte
//                             (a parameter text file or a calibration image)
//   recording.json            the index: streams, every frame's sequence
//                             numbers and timestamps, the counters
// so that `quilm-register --dir FOLDER --calib FOLDER/calibration.txt`, the
// Python readers and the dataset script take it as any folder of frames.
// Every file is written through the project's safe writer: a frame's files
// are whole or absent, and the index is replaced only by a whole index.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "stream.h"

namespace dorvak::live {

constexpr const char* kRecordingIndexName = "recording.json";

// Writes pairs into a recording folder on a thread of its own; Add() waits
// while `capacity` pairs are waiting to be written, so a recorder never
// drops a pair (it holds capture instead, and the driver's losses are
// counted).
class Recorder {
 public:
  // Creates the folder (or takes an empty one) and copies the calibration
  // file into it. Throws LiveError naming the folder or file and the reason;
  // a folder that already holds a recording is refused.
  static constexpr std::size_t kDefaultCapacity = 8;
  Recorder(const std::string& folder, const std::string& calibration_path,
           std::size_t capacity = kDefaultCapacity);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Queues one pair for writing. After a write failed, pairs are refused
  // (LiveError with the reason of the failure).
  void Add(const Frame& depth, const Frame& color);
  // Writes what is queued, then the index with the counters. Throws
  // LiveError when a frame or the index could not be written.
  void Close(const LiveCounters& counters);

  std::uint64_t written() const;
  const std::string& folder() const { return folder_; }
  const std::string& calibration_name() const { return calibration_name_; }

 private:
  struct Entry;
  void WriterLoop();
  void WritePair(const Frame& depth, const Frame& color, std::uint64_t number);
  void WriteIndex(const LiveCounters* counters);

  std::string folder_;
  std::string calibration_name_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::pair<Frame, Frame>> queue_;
  bool closing_ = false;
  std::string failure_;
  std::vector<std::string> index_entries_;  // one JSON object per frame, written ones only
  std::string streams_json_;                // the streams' description, from the first pair
  std::uint64_t written_ = 0;
  std::chrono::steady_clock::time_point last_index_;
  std::thread writer_;
};

// Replays a recording folder (or any folder of NAME_depth.png frames with
// their NAME_color.png/.jpg, at 30 frames a second when it has no index):
// each pair's depth frame, then its colour frame, with the recorded
// sequence numbers and times. MJPEG colour comes back as the bytes
// recorded; PNG colour as RGB.
class ReplaySource : public FrameSource {
 public:
  // Reads the index (or lists the folder); throws LiveError naming the
  // folder or file and the reason. `realtime`: frames are delivered at the
  // pace of their recorded times.
  ReplaySource(const std::string& folder, bool realtime);
  ~ReplaySource() override;

  std::optional<Frame> next(std::chrono::milliseconds timeout) override;
  void stop() noexcept override;
  std::uint64_t lost_by_driver(StreamKind stream) const noexcept override;
  bool finished() const noexcept override;

  // The calibration file in the folder, or empty when it has none.
  const std::string& calibration_path() const { return calibration_path_; }
  std::size_t pairs() const;

 private:
  struct Recorded;
  Frame Load(const Recorded& r, StreamKind stream) const;

  std::string folder_;
  std::string calibration_path_;
  std::vector<Recorded> frames_;
  std::size_t at_ = 0;  // frames delivered, two per pair
  bool realtime_;
  std::uint64_t lost_[2] = {0, 0};
  std::chrono::steady_clock::time_point started_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

}  // namespace dorvak::live
