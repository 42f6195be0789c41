// dorvakcam.stream(): the live path from Python. Pairs of depth and colour
// frames, registered as they arrive, as NumPy arrays that share the frames'
// own memory (read-only) and the registered images' (writable) without a
// copy; an iterator and a context manager over dorvak::live::LiveStream.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "arguments.h"
#ifdef DORVAK_LIVE_CAPTURE
#include "live/capture/capture.h"
#endif
#include "recording.h"
#include "setting_names.h"
#include "stream.h"
#include "stream_module.h"

namespace dorvak_python {
namespace {

using namespace dorvak::live;

// How long one wait for a pair lasts before Python may handle a signal
// (Ctrl-C) between two.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

using Named = SettingName;
// Names for the colour formats a pair can report; NameIn scans this table to turn a pair's format
// back into the text that color_format returns.
constexpr Named kFormats[] = {{"z16", static_cast<int>(PixelFormat::z16)},   {"y16", static_cast<int>(PixelFormat::y16)},
                              {"yuyv", static_cast<int>(PixelFormat::yuyv)}, {"mjpeg", static_cast<int>(PixelFormat::mjpeg)},
                              {"rgb24", static_cast<int>(PixelFormat::rgb24)}};

// Maps a Python str onto the value of the entry with exactly that name (case matters), scanning
// the table in order. None or any other non-str gives TypeError. An unknown name gives ValueError
// listing every name, e.g. for kFormats and 'rgb': "must be one of 'z16', 'y16', 'yuyv', 'mjpeg',
// 'rgb24', not 'rgb'".
template <std::size_t N>
int Choice(const Named (&table)[N], const py::handle& obj, const std::string& argument) {
  if (!py::isinstance<py::str>(obj)) throw py::type_error(argument + " must be a str, not " + TypeName(obj));
  const std::string text = obj.cast<std::string>();
  std::string names;
  for (const Named& n : table) {
    if (text == n.name) return n.value;
    // The first name opens with a bare quote and later ones with a comma, so two entries read
    // "'z16', 'y16'".
    names += (names.empty() ? "'" : ", '") + std::string(n.name) + "'";
  }
  throw py::value_error(argument + " must be one of " + names + ", not " + Repr(obj));
}

// Reverse of Choice: the first entry holding the value wins, and a value missing from the table
// gives "unknown" rather than an error, so color_format never throws.
template <std::size_t N>
const char* NameIn(const Named (&table)[N], int value) {
  for (const Named& n : table) {
    if (n.value == value) return n.name;
  }
  return "unknown";
}

// A pair delivered to Python; the arrays keep it alive.
class PyPair {
 public:
  // The pair moves into a shared_ptr so that every array made from it later can hold its own
  // reference; copies of a PyPair share one LivePair.
  explicit PyPair(LivePair&& pair) : pair_(std::make_shared<LivePair>(std::move(pair))) {}

  std::uint64_t index() const { return pair_->index; }
  // Strides are in bytes: rows step by the frame's stride, which may exceed width * 2 when rows
  // are padded, and pixels step by 2 for uint16. Example: width 640 with stride 1344 skips 64
  // padding bytes per row.
  py::array depth() const {
    const Frame& f = pair_->depth;
    return Shared<std::uint16_t>({f.height, f.width}, {static_cast<py::ssize_t>(f.stride), 2}, f.data, false);
  }
  py::array color() const {
    const Frame& f = pair_->color;
    switch (f.format) {
      case PixelFormat::rgb24:
        // Three bytes per pixel with a channel step of 1, rows again by the frame's own stride.
        return Shared<std::uint8_t>({f.height, f.width, 3}, {static_cast<py::ssize_t>(f.stride), 3, 1}, f.data, false);
      case PixelFormat::yuyv:
        // YUYV is kept packed, two bytes per pixel, as 2 * width uint8 columns (640 wide gives
        // 1280); nothing is unpacked here.
        return Shared<std::uint8_t>({f.height, f.width * 2}, {static_cast<py::ssize_t>(f.stride), 1}, f.data, false);
      default:  // a JPEG as the camera sent it
        // Every format not named above, mjpeg included, comes out as one flat run of f.size bytes.
        return Shared<std::uint8_t>({static_cast<py::ssize_t>(f.size)}, {1}, f.data, false);
    }
  }
  std::string color_format() const { return NameIn(kFormats, static_cast<int>(pair_->color.format)); }
  // An empty registered buffer means no registered image was made for this pair. Its rows are
  // packed with no padding, so the row stride is registered_width * 2 bytes (2560 for 1280 wide).
  // It is writable because the pair owns the vector.
  py::object registered() const {
    if (pair_->registered.empty()) return py::none();
    return Shared<std::uint16_t>({pair_->registered_height, pair_->registered_width},
                                 {static_cast<py::ssize_t>(pair_->registered_width) * 2, 2},
                                 pair_->registered.data(), true);
  }
  // Packed RGB owned by the pair: rows of width * 3 bytes, None when the vector is empty.
  py::object color_rgb() const {
    const RgbImage& rgb = pair_->color_rgb;
    if (rgb.rgb.empty()) return py::none();
    return Shared<std::uint8_t>({rgb.height, rgb.width, 3}, {static_cast<py::ssize_t>(rgb.width) * 3, 3, 1},
                                rgb.rgb.data(), true);
  }
  // This image lies on the depth grid, so its shape and packed row stride (width * 3) come from
  // the depth frame, not the colour frame.
  py::object color_on_depth() const {
    if (pair_->color_on_depth.empty()) return py::none();
    const Frame& d = pair_->depth;
    return Shared<std::uint8_t>({d.height, d.width, 3}, {static_cast<py::ssize_t>(d.width) * 3, 3, 1},
                                pair_->color_on_depth.data(), true);
  }
  // Plain access to the pair for the timestamp and sequence properties registered below.
  const LivePair& pair() const { return *pair_; }

 private:
  // An array over memory the pair owns; the array's base holds the pair.
  template <typename T>
  py::array Shared(std::vector<py::ssize_t> shape, std::vector<py::ssize_t> strides, const void* data,
                   bool writable) const {
    // The capsule carries only a raw pointer, so a heap copy of the shared_ptr is made; its
    // deleter runs when NumPy frees the array's base, dropping that reference. The pair thus lives
    // as long as any array over it, even after the PyPair is gone.
    auto* keep = new std::shared_ptr<LivePair>(pair_);
    py::capsule base(keep, [](void* p) { delete static_cast<std::shared_ptr<LivePair>*>(p); });
    // Passing a base makes the array a view over data, not a copy.
    py::array_t<T> a(shape, strides, static_cast<const T*>(data), base);
    // Clearing NumPy's writeable flag makes assignment into frame memory raise in Python.
    if (!writable) a.attr("flags").attr("writeable") = false;
    return std::move(a);
  }

  std::shared_ptr<LivePair> pair_;
};

// kCounterNames holds pointers to LiveCounters members; c.*n.value reads each one, so the dict has
// one key per entry of that table.
py::dict CountersDict(const LiveCounters& c) {
  py::dict d;
  for (const CounterName& n : kCounterNames) d[n.name] = c.*n.value;
  return d;
}

// Three states: built but not started, started, and closed (stream_ null). Start is idempotent;
// once closed, Start and Next raise ValueError while counters() and latency() read the snapshot
// taken by Close.
class PyStream {
 public:
  // Building the LiveStream does not start it; Enter or the first Next does.
  PyStream(std::unique_ptr<FrameSource> source, const std::string& calibration, StreamOptions options, double timeout_s)
      : stream_(std::make_unique<LiveStream>(std::move(source), calibration, options)), timeout_s_(timeout_s) {}

  PyStream& Enter() {
    Start();
    return *this;
  }
  // Returns None whatever the arguments, so an exception inside a with-block still propagates
  // after the stream is closed.
  void Exit(const py::args&) { Close(); }

  // started_ keeps stream_->Start from running twice when Enter is followed by Next, or on every
  // Next.
  void Start() {
    if (!stream_) throw py::value_error("the stream is closed");
    if (!started_) {
      stream_->Start();
      started_ = true;
    }
  }

  // The deadline is set once per call, so the timeout bounds the whole wait, not each slice: with
  // timeout 5.0 s and 100 ms slices, about 50 empty waits pass before TimeoutError.
  PyPair Next() {
    Start();
    const auto give_up = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_s_));
    for (;;) {
      std::optional<LivePair> pair;
      {
        // The GIL is released only around the blocking wait, so other Python threads run
        // meanwhile; it is held again for every step after the block.
        py::gil_scoped_release unlocked;
        pair = stream_->Next(kWaitSlice);
      }
      if (pair) {
        // A pair carrying an error string becomes RuntimeError instead of being delivered.
        if (!pair->error.empty()) throw std::runtime_error(pair->error);
        return PyPair(std::move(*pair));
      }
      // Ended is checked only after an empty wait, so pairs already queued at the end are still
      // delivered first; an ended stream with an error raises RuntimeError instead of
      // StopIteration.
      if (stream_->Ended()) {
        const std::string error = stream_->Error();
        if (!error.empty()) throw std::runtime_error(error);
        throw py::stop_iteration();
      }
      // Runs Python's signal handlers with the GIL held; a KeyboardInterrupt they raise is already
      // set and is rethrown as is.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      // Checked after the signal check, so Ctrl-C is honoured even when the deadline has also
      // passed.
      if (std::chrono::steady_clock::now() >= give_up) RaiseNoPairInTime();
    }
  }

  // A source that delivers nothing for the timeout has failed, not ended:
  // ending the iteration quietly would pass a stalled camera off as the end
  // of the stream. The likeliest cause is named: pairs the caller keeps
  // hold the driver's buffers, and the camera has none left to fill.
  [[noreturn]] void RaiseNoPairInTime() const {
    // Counters are read while the stream is still open, so the message shows how many frames of
    // each kind arrived before the stall.
    const LiveCounters c = stream_->Counters();
    std::ostringstream text;
    text << "no pair within " << timeout_s_ << " s (" << c.captured_depth << " depth and " << c.captured_color
         << " colour frames captured so far): the source stalled. A camera stalls when the caller keeps "
            "its pairs, which hold the driver's buffers: keep copies (pair.depth.copy()) instead";
    // Setting the Python error directly and throwing error_already_set makes Python see exactly
    // TimeoutError with this text.
    PyErr_SetString(PyExc_TimeoutError, text.str().c_str());
    throw py::error_already_set();
  }

  // Stops the stream and lets the source go (a camera's nodes are free for
  // the next stream at once); the counters and latency stay readable.
  void Close() {
    // A second close, or __exit__ after close(), does nothing.
    if (!stream_) return;
    // The GIL is released so other Python threads can run while the stream stops.
    py::gil_scoped_release unlocked;
    stream_->Stop();
    // The snapshot is taken after Stop, so it holds everything counted up to the stop.
    final_counters_ = stream_->Counters();
    final_latency_ = stream_->Latency();
    // Destroying the LiveStream releases its source; stream_ being null is what marks the stream
    // closed.
    stream_.reset();
  }

  // Live counters while open, the snapshot after close, and default-constructed counters only if
  // neither has been read.
  py::dict Counters() const { return CountersDict(stream_ ? stream_->Counters() : final_counters_); }
  py::dict Latency() const {
    const LatencySummary l = stream_ ? stream_->Latency() : final_latency_;
    py::dict d;
    d["count"] = l.count;
    d["median_ms"] = l.median_ms;
    d["p99_ms"] = l.p99_ms;
    d["max_ms"] = l.max_ms;
    d["register_median_ms"] = l.register_median_ms;
    return d;
  }

 private:
  // Null once Close has run.
  std::unique_ptr<LiveStream> stream_;
  LiveCounters final_counters_;
  LatencySummary final_latency_;
  // Seconds, above 0 as checked by Open.
  double timeout_s_;
  bool started_ = false;
};

// (width, height, fps) of a camera mode.
void CheckMode(const py::handle& obj, const std::string& argument) {
  if (obj.is_none()) return;
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
  if (!py::isinstance<py::sequence>(obj) || py::isinstance<py::str>(obj) || seq.size() != 3) {
    throw py::type_error(argument + " must be (width, height, fps), not " + Repr(obj));
  }
  Integer(seq[0], argument + " width", 1, 16384);
  Integer(seq[1], argument + " height", 1, 16384);
  const double fps = Real(seq[2], argument + " fps");
  // Written as a negated range test so that a NaN fps fails as well.
  if (!(fps > 0 && fps <= 1000)) throw py::value_error(argument + " fps must lie in 0 .. 1000, not " + Repr(seq[2]));
}

// A str is used as it is; anything else goes through os.fsdecode, which takes bytes and
// os.PathLike, and any error it raises is reported as TypeError naming the given type.
std::string PathText(const py::handle& obj, const std::string& argument) {
  if (py::isinstance<py::str>(obj)) return obj.cast<std::string>();
  const py::object fs = py::module_::import("os").attr("fsdecode");
  try {
    return fs(obj).cast<std::string>();
  } catch (const py::error_already_set&) {
    throw py::type_error(argument + " must be a path (str, bytes or os.PathLike), not " + TypeName(obj));
  }
}

// True when any one of the three camera selectors is given.
bool NamesCamera(const py::object& serial, const py::object& index, const py::object& path) {
  return !serial.is_none() || !index.is_none() || !path.is_none();
}

#ifdef DORVAK_LIVE_CAPTURE
// A camera's mode from (width, height, fps) already checked; None leaves it
// to the node.
StreamMode CameraMode(const py::object& obj, const std::string& argument) {
  // A default StreamMode when None, leaving the camera's choice to the node.
  StreamMode m;
  if (obj.is_none()) return m;
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
  m.width = static_cast<int>(Integer(seq[0], argument + " width", 1, 16384));
  m.height = static_cast<int>(Integer(seq[1], argument + " height", 1, 16384));
  const double fps = Real(seq[2], argument + " fps");
  // CheckMode allowed any fps in range, but a camera takes whole frames only: 30.0 becomes 30,
  // while 29.97 gives ValueError here.
  if (fps != std::floor(fps)) {
    throw py::value_error("a camera's " + argument + " fps is whole frames per second, not " + Repr(seq[2]));
  }
  m.fps = static_cast<int>(fps);
  return m;
}

// Copies each given selector into the request; index must lie in 0 .. 1048576, and the driver's
// buffer count is derived from the stream options by DriverBuffersFor.
std::unique_ptr<FrameSource> OpenCamera(const py::object& serial, const py::object& index, const py::object& path,
                                        const py::object& depth, const py::object& color,
                                        const StreamOptions& options) {
  CameraRequest request;
  request.buffers = DriverBuffersFor(options);
  if (!serial.is_none()) request.serial = Text(serial, "serial");
  if (!index.is_none()) request.index = static_cast<unsigned>(Integer(index, "index", 0, 1 << 20));
  if (!path.is_none()) request.usb_path = Text(path, "path");
  request.depth = CameraMode(depth, "depth");
  request.color = CameraMode(color, "color");
  // Nothing Python is touched after this point, so the GIL can be released for the blocking open.
  py::gil_scoped_release unlocked;  // opening waits on the driver
  return open_camera_streams(request);
}
#endif

// All settings are checked and converted before any source is opened, so a bad argument never
// leaves a camera or recording half open.
PyStream Open(const py::object& recording, const py::object& serial, const py::object& index, const py::object& path,
              const py::object& depth, const py::object& color,
              const py::object& calibration, const py::object& fill, const py::object& distortion,
              const py::object& depth_unit, const py::object& depth_range, const py::object& color_on_depth,
              const py::object& tolerance_ms, const py::object& queue, const py::object& full_queue,
              const py::object& realtime, const py::object& threads, const py::object& timeout) {
  CheckMode(depth, "depth");
  CheckMode(color, "color");
  StreamOptions options;
  RegistrationSettings& r = options.registration;
  // fill defaults to 'none' from Python; passing None raises TypeError through Choice.
  r.fill = static_cast<QuilmFill>(Choice(kFillNames, fill, "fill"));
  r.distortion = Flag(distortion, "distortion");
  // depth_unit only has to convert to a real number; no range check is made here.
  r.depth_unit_mm = static_cast<float>(Real(depth_unit, "depth_unit"));
  if (!depth_range.is_none()) {
    const py::sequence range = py::reinterpret_borrow<py::sequence>(depth_range);
    if (!py::isinstance<py::sequence>(depth_range) || range.size() != 2) {
      throw py::type_error("depth_range must be (nearest, farthest) in mm, not " + Repr(depth_range));
    }
    r.depth_range_mm = std::make_pair(static_cast<float>(Real(range[0], "depth_range")),
                                      static_cast<float>(Real(range[1], "depth_range")));
  }
  // None keeps the registration's own default for color_on_depth.
  if (!color_on_depth.is_none()) r.color_on_depth = static_cast<ColorOnDepth>(Choice(kColorOnDepthNames, color_on_depth, "color_on_depth"));
  if (!threads.is_none()) r.threads = static_cast<int>(Integer(threads, "threads", 1, 256));
  const double tolerance = Real(tolerance_ms, "tolerance_ms");
  if (!(tolerance >= 0 && tolerance <= 1000)) throw py::value_error("tolerance_ms must lie in 0 .. 1000, not " + Repr(tolerance_ms));
  // Milliseconds to nanoseconds, rounded: 10.0 gives 10000000 ns, 0.0000004 rounds to 0.
  options.pairing.tolerance_ns = static_cast<std::int64_t>(std::llround(tolerance * 1e6));
  options.queue_capacity = static_cast<std::size_t>(Integer(queue, "queue", 1, 64));
  options.full_queue = static_cast<FullQueue>(Choice(kFullQueueNames, full_queue, "full_queue"));
  const double timeout_s = Real(timeout, "timeout");
  // The negated test rejects NaN as well as zero and negatives.
  if (!(timeout_s > 0)) throw py::value_error("timeout must be above 0 seconds, not " + Repr(timeout));

  const bool camera = NamesCamera(serial, index, path);
  // The sides are equal when both or neither are given. Recording plus serial: camera is true,
  // is_none() is false, and the "not camera" side is false, so both sides match and the call
  // throws.
  if (recording.is_none() == !camera) {
    throw py::value_error("give one source: recording=, or a camera (serial=, index=, path=; together, each must match)");
  }
  if (camera) {
#ifdef DORVAK_LIVE_CAPTURE
    // Unlike a recording, a camera has no calibration file of its own to fall back on.
    if (calibration.is_none()) throw py::value_error("a camera needs calibration= (its calibration file or image)");
    const std::string calibration_path = PathText(calibration, "calibration");
    try {
      // The calibration path is resolved before the camera opens, so a bad path fails without
      // touching the driver; LiveError is rethrown as RuntimeError for Python.
      return PyStream(OpenCamera(serial, index, path, depth, color, options), calibration_path, options, timeout_s);
    } catch (const LiveError& e) {
      throw std::runtime_error(e.what());
    }
#else
    // Without capture support, any camera selector ends here, but only after every argument has
    // passed its checks.
    throw std::runtime_error("capture from a camera is not part of this build: give recording=");
#endif
  }
  const std::string folder = PathText(recording, "recording");
  try {
    // realtime is read only for recordings; a camera never uses it.
    auto source = std::make_unique<ReplaySource>(folder, Flag(realtime, "realtime"));
    const std::string calibration_path =
        calibration.is_none() ? source->calibration_path() : PathText(calibration, "calibration");
    // An empty path means the recording has no calibration file and none was given.
    if (calibration_path.empty()) throw LiveError("recording '" + folder + "' holds no calibration file; give calibration=");
    return PyStream(std::move(source), calibration_path, options, timeout_s);
  } catch (const LiveError& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace

void RegisterStream(py::module_& m) {
  py::class_<PyPair>(m, "StreamPair", "A pair of depth and colour frames from stream(), registered")
      .def_property_readonly("index", &PyPair::index, "0, 1, 2... in pairing order")
      .def_property_readonly("depth", &PyPair::depth, "The depth frame, (height, width) uint16, read-only, not copied")
      .def_property_readonly("color", &PyPair::color,
                             "The colour frame as sent, read-only, not copied: 'rgb24' (height, width, 3), 'yuyv' "
                             "(height, 2 * width), 'mjpeg' the JPEG's bytes")
      .def_property_readonly("color_format", &PyPair::color_format, "'rgb24', 'yuyv' or 'mjpeg'")
      .def_property_readonly("registered", &PyPair::registered,
                             "Depth on the colour grid, (color height, color width) uint16, or None")
      .def_property_readonly("color_rgb", &PyPair::color_rgb,
                             "The colour frame as RGB (height, width, 3) uint8 where color_on_depth needed it, or None")
      .def_property_readonly("color_on_depth", &PyPair::color_on_depth,
                             "The colour image on the depth grid (depth height, depth width, 3) uint8, or None")
      .def_property_readonly("depth_time_ns", [](const PyPair& p) { return p.pair().depth.time_ns; }, "Depth timestamp, ns")
      .def_property_readonly("color_time_ns", [](const PyPair& p) { return p.pair().color.time_ns; }, "Colour timestamp, ns")
      .def_property_readonly("depth_sequence", [](const PyPair& p) { return p.pair().depth.sequence; }, "Depth sequence number")
      .def_property_readonly("color_sequence", [](const PyPair& p) { return p.pair().color.sequence; }, "Colour sequence number")
      .def_property_readonly(
          "time_source",
          [](const PyPair& p) {
            // Only camera_clock is told apart; any other value reads as host_monotonic, and only
            // the depth frame's clock is consulted.
            return std::string(p.pair().depth.time_source == TimeSource::camera_clock ? "camera_clock" : "host_monotonic");
          },
          "The clock of the timestamps: 'camera_clock' or 'host_monotonic'")
      .def_property_readonly("latency_ms", [](const PyPair& p) { return static_cast<double>(p.pair().latency_ns) / 1e6; },
                             "From the later frame reaching the host to delivery, ms");

  // __enter__ and __iter__ return the stream itself with reference_internal, so Python gets the
  // same object back rather than a copy.
  py::class_<PyStream>(m, "Stream", "Pairs registered as they arrive: an iterator and a context manager")
      .def("__enter__", &PyStream::Enter, py::return_value_policy::reference_internal,
           DORVAK_SIGNATURE("__enter__(self)") "Starts the stream")
      .def("__exit__", &PyStream::Exit, DORVAK_SIGNATURE("__exit__(self, *args)") "Stops the stream")
      .def("__iter__", [](PyStream& s) -> PyStream& { return s; }, py::return_value_policy::reference_internal,
           DORVAK_SIGNATURE("__iter__(self)") "The stream itself")
      .def("__next__", &PyStream::Next, DORVAK_SIGNATURE("__next__(self)")
           "The next pair; StopIteration at the end of the source, TimeoutError after the stream's timeout without a pair")
      .def("close", &PyStream::Close, DORVAK_SIGNATURE("close(self)") "Stops the stream; pairs not yet taken are dropped")
      .def("counters", &PyStream::Counters, DORVAK_SIGNATURE("counters(self)")
           "Frames captured per stream, pairs made, frames lost by the driver, pairs dropped by the pipeline, "
           "frames unpaired per stream, pairs delivered and failed")
      .def("latency", &PyStream::Latency, DORVAK_SIGNATURE("latency(self)")
           "Latency from a pair's later frame to delivery: count, median_ms, p99_ms, max_ms, and "
           "register_median_ms (the registration alone)");

  // kw_only makes every argument keyword-only; the defaults given here match the ones written in
  // the signature text.
  m.def("stream", &Open, py::kw_only(), py::arg("recording") = py::none(), py::arg("serial") = py::none(),
        py::arg("index") = py::none(), py::arg("path") = py::none(),
        py::arg("depth") = py::none(), py::arg("color") = py::none(), py::arg("calibration") = py::none(),
        py::arg("fill") = "none", py::arg("distortion") = false, py::arg("depth_unit") = 1.0,
        py::arg("depth_range") = py::none(), py::arg("color_on_depth") = py::none(), py::arg("tolerance_ms") = 10.0,
        py::arg("queue") = 2, py::arg("full_queue") = "drop-oldest", py::arg("realtime") = true,
        py::arg("threads") = py::none(), py::arg("timeout") = 5.0,
        DORVAK_SIGNATURE("stream(*, recording=None, serial=None, index=None, path=None, depth=None, color=None, calibration=None, "
                         "fill='none', distortion=False, depth_unit=1.0, depth_range=None, color_on_depth=None, "
                         "tolerance_ms=10.0, queue=2, full_queue='drop-oldest', realtime=True, threads=None, "
                         "timeout=5.0)")
        "Streams pairs of depth and colour frames, paired by nearest time within tolerance_ms and registered as "
        "they arrive on a worker thread: from a recording folder (recording=, its calibration file unless "
        "calibration= names another; realtime=False replays as fast as it goes), or from a camera through the video driver (serial=, index= "
        "or path= the USB path such as '1-2'; given together, each must match; depth=(width, height, fps) and "
        "color=(width, height, fps), each closest to 640x480 and 1280x720 at 30 fps where not given; calibration= "
        "is needed). "
        "fill: 'none', 'gap' or 'surface'; color_on_depth: None (or 'off'), 'all' or 'visible'; depth_range: (nearest, "
        "farthest) mm; queue: pairs that may wait for the worker; full_queue: 'drop-oldest' or 'hold'");
}

}  // namespace dorvak_python
