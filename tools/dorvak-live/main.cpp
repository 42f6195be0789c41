// dorvak-live: streams the camera's depth and colour (or a recording, or a
// made-up stream), pairs and registers them as they arrive, records them,
// and shows the counters and rates while it runs.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "atomic_file.h"
#ifdef DORVAK_LIVE_CAPTURE
#include "live/capture/capture.h"
#endif
#include "help_format.h"
#include "quilm_log.h"
#include "recording.h"
#include "standard_output.h"
#include "setting_names.h"
#include "stream.h"
#include "synthetic_source.h"

namespace {

using namespace dorvak::live;
using nlohmann::json;

// The prefix of every error line and the name shown by --version.
constexpr const char* kProgram = "dorvak-live";

#ifndef DORVAK_VERSION
#define DORVAK_VERSION "unknown"
#endif

// The status main returns. Run gives each failure its status: a source or recording folder that
// will not open is kExitSource, and a LiveStream that cannot be built is kExitCalibration. A
// stream error or a failed recorder Close after the run is kExitStreamFailed.
enum ExitStatus : int {
  kExitOk = 0,           // the stream ran and ended (its end, --duration, SIGINT or SIGTERM)
  kExitStreamFailed = 1, // the source failed (a camera unplugged) or a recording could not be written
  kExitUsage = 2,
  kExitCalibration = 3,
  kExitSource = 4,       // the source or the recording folder cannot be used
};

constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0  the stream ended: at its end, after --duration, or on SIGINT or SIGTERM (a recording is then "
    "closed: every frame written is whole and listed in its index)\n"
    "  1  the source failed while streaming (a camera unplugged) or the recording could not be written\n"
    "  2  wrong command line\n"
    "  3  calibration cannot be loaded\n"
    "  4  the source or the recording folder cannot be used";

constexpr const char* kPairingHelp =
    "Pairing: a depth frame and a colour frame pair when their timestamps differ by at most --tolerance "
    "and each is the nearest waiting frame of its stream to the other; a frame is never paired twice; a "
    "frame whose partner does not come is dropped and counted as unpaired.";

using Named = SettingName;
// Command-line names mapped to PixelFormat values stored as int, so the same Names and ValueOf
// helpers serve every setting table.
constexpr Named kDepthFormats[] = {{"z16", static_cast<int>(PixelFormat::z16)},
                                   {"y16", static_cast<int>(PixelFormat::y16)}};
constexpr Named kColorFormats[] = {{"yuyv", static_cast<int>(PixelFormat::yuyv)},
                                   {"mjpeg", static_cast<int>(PixelFormat::mjpeg)},
                                   {"rgb", static_cast<int>(PixelFormat::rgb24)}};
template <std::size_t N>
std::vector<std::string> Names(const Named (&table)[N]) {
  std::vector<std::string> names;
  for (const Named& n : table) names.emplace_back(n.name);
  return names;
}

template <std::size_t N>
int ValueOf(const Named (&table)[N], const std::string& name) {
  for (const Named& n : table) {
    if (name == n.name) return n.value;
  }
  return table[0].value;
}

struct Mode {
  int width = 0;
  int height = 0;
  double fps = 0;
};

// "640x480@30"; nullopt when malformed.
std::optional<Mode> ParseMode(const std::string& text) {
  Mode m;
  char tail = 0;
  // The trailing %c catches anything after the rate: "640x480@30" converts three fields, while
  // "640x480@30fps" converts four and is refused.
  if (std::sscanf(text.c_str(), "%dx%d@%lf%c", &m.width, &m.height, &m.fps, &tail) != 3) return std::nullopt;
  // Writing the rate test as !(fps > 0 && fps <= 1000) also refuses a NaN rate, which sscanf can
  // read from "nan".
  if (m.width <= 0 || m.height <= 0 || m.width > 16384 || m.height > 16384 || !(m.fps > 0 && m.fps <= 1000)) {
    return std::nullopt;
  }
  return m;
}

CLI::Validator ModeValidator() {
  // Returns an empty string to accept and a message to refuse; the text itself is left unchanged.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return ParseMode(text) ? "" : "expected WIDTHxHEIGHT@FPS such as 640x480@30, got '" + text + "'";
      },
      "");
}

// Each field starts at the default the help shows. depth_mode_given and color_mode_given are set
// by main from CLI11's count after parsing, not by an option of their own.
struct Options {
  std::string replay;
  bool synthetic = false;
  std::string serial;
  std::optional<int> index;
  std::string usb_path;
  std::vector<std::string> video_devices;  // depth node, colour node
  bool list_modes = false;
  std::string calib;
  std::string depth_mode = "640x480@30";
  std::string color_mode = "1280x720@30";
  bool depth_mode_given = false;  // a camera's mode is left to its nodes unless given
  bool color_mode_given = false;
  std::string depth_format;  // a camera's: Z16 where the node has it, else Y16
  std::string color_format;  // --synthetic's default mjpeg; a camera's: the node's best
  std::int64_t frames = 300;
  std::string fill = "none";
  bool distortion = false;
  std::optional<float> depth_jump;
  float depth_unit = 1.0f;
  std::optional<float> min_depth;
  std::optional<float> max_depth;
  std::string color_on_depth = "off";
  bool no_register = false;
  double tolerance_ms = 10.0;
  std::size_t queue = 2;
  std::string full_queue = "drop-oldest";
  int threads = 0;
  std::string record;
  double duration = 0;
  bool fast = false;
  bool json = false;
  bool quiet = false;
  double interval = 1.0;
};

// Binds each option to a field of o, so o must stay alive through app.parse. The Source group sets
// no counts; CheckCombinations enforces the one-source rule after parsing.
void Describe(CLI::App& app, Options& o) {
  dorvak_tools::UseHelpFormatter(app);
  app.description(
      "Streams depth and colour, pairs the frames by time, registers each pair as it arrives (depth on the "
      "colour grid, optionally colour on the depth grid), optionally records the pairs, and shows the "
      "counters and rates while it runs.");
  app.footer(std::string(kPairingHelp) + "\n\n" + kExitStatusHelp);

  auto* source = app.add_option_group(
      "Source", "exactly one of --replay, --synthetic and a camera (--serial, --index, --path, --video-device; "
                "given together, each must match)");
  source->add_option("--replay", o.replay, "Replay a recording folder (or a folder of NAME_depth.png frames)")
      ->type_name("DIR");
  source->add_flag("--synthetic", o.synthetic, "A made-up stream: a moving box before a wall, at --depth-mode and --color-mode");
  source->add_option("--serial", o.serial, "The camera with this serial number")->type_name("SERIAL");
  source->add_option("--index", o.index, "The camera at this position of the list (0 first)")
      ->check(CLI::NonNegativeNumber)
      ->type_name("N");
  source->add_option("--path", o.usb_path, "The camera at this USB path, such as 1-2 or 3-1.4")->type_name("PATH");
  // "/dev/video0,/dev/video2" splits at the comma into two entries; CheckCombinations refuses any
  // other count.
  source->add_option("--video-device", o.video_devices,
                     "The camera's depth and colour video nodes, for systems where they cannot be found")
      ->delimiter(',')
      ->type_name("DEPTH,COLOR");
  app.add_flag("--list-modes", o.list_modes,
               "List the cameras' video nodes and their modes (only the camera named, where one is) and exit");

  app.add_option("-c,--calib", o.calib,
                 "Calibration: a parameter text file or a 6188-byte calibration image (default with --replay: "
                 "the recording's)")
      ->type_name("FILE");
  app.add_option("--depth-mode", o.depth_mode,
                 "Depth size and rate (a camera's default: 640x480@30 or the node's closest mode)")
      ->check(ModeValidator())
      ->capture_default_str();
  app.add_option("--color-mode", o.color_mode,
                 "Colour size and rate (a camera's default: 1280x720@30 or the node's closest mode)")
      ->check(ModeValidator())
      ->capture_default_str();
  app.add_option("--depth-format", o.depth_format, "A camera's depth format: z16 or y16 (default: z16 where offered)")
      ->check(CLI::IsMember(Names(kDepthFormats)))
      ->type_name("FORMAT");
  app.add_option("--color-format", o.color_format,
                 "Colour format: yuyv, mjpeg or rgb (default: mjpeg; a camera's: mjpeg, else yuyv, else rgb)")
      ->check(CLI::IsMember(Names(kColorFormats)))
      ->type_name("FORMAT");
  app.add_option("--frames", o.frames, "Depth frames of --synthetic")->check(CLI::Range(1, 100'000'000))->capture_default_str();

  app.add_option("--fill", o.fill, "How the colour grid is covered: none, gap or surface")
      ->check(CLI::IsMember(Names(kFillNames)))
      ->capture_default_str();
  app.add_flag("--distortion", o.distortion, "Model the lens distortion of both cameras");
  app.add_option("--depth-jump", o.depth_jump, "With --fill surface: the share of depth that separates surfaces (default 0.05)")
      ->check(CLI::NonNegativeNumber)
      ->type_name("SHARE");
  app.add_option("--depth-unit", o.depth_unit, "Millimetres per depth value")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--min-depth", o.min_depth, "Nearest depth kept, mm")->type_name("MM");
  app.add_option("--max-depth", o.max_depth, "Farthest depth kept, mm")->type_name("MM");
  app.add_option("--color-on-depth", o.color_on_depth,
                 "Also the colour image on the depth grid: off, all (every placed pixel) or visible (with the "
                 "visibility test, hidden points black)")
      ->check(CLI::IsMember(Names(kColorOnDepthNames)))
      ->capture_default_str();
  app.add_flag("--no-register", o.no_register, "Pair (and record) only, without registering");

  app.add_option("--tolerance", o.tolerance_ms, "Largest time difference of a pair, ms")
      ->check(CLI::Range(0.0, 1000.0))
      ->capture_default_str();
  app.add_option("--queue", o.queue, "Pairs that may wait for the registration")->check(CLI::Range(1, 64))->capture_default_str();
  app.add_option("--full-queue", o.full_queue,
                 "When the queue is full: drop-oldest (live viewing; counted) or hold (capture waits)")
      ->check(CLI::IsMember(Names(kFullQueueNames)))
      ->capture_default_str();
  app.add_option("--threads", o.threads, "Threads of the registration (default: the OpenMP default)")
      ->check(CLI::Range(1, 256))
      ->type_name("N");

  app.add_option("--record", o.record,
                 "Record the pairs into this new or empty folder (quilm-register and the Python readers read it "
                 "as it is); the recorder never drops a pair")
      ->type_name("DIR");
  app.add_option("--duration", o.duration, "Stop after this many seconds (default: at the end of the source)")
      ->check(CLI::PositiveNumber)
      ->type_name("S");
  app.add_flag("--fast", o.fast, "Replay or make up frames as fast as they are taken, not at their rate");
  app.add_option("--interval", o.interval, "Seconds between status lines")->check(CLI::Range(0.05, 3600.0))->capture_default_str();
  app.add_flag("--json", o.json,
               "One JSON object of counters, rates and latency per interval on standard output, and a last one "
               "with \"final\": true");
  app.add_flag("-q,--quiet", o.quiet, "No status line and no summary");
  app.set_version_flag("--version", std::string(kProgram) + " " + DORVAK_VERSION, "Print the version and exit");
}

// Every error goes to standard error as "dorvak-live: MESSAGE", which keeps standard output for
// --json lines and the summary.
void Fail(const std::string& message) { std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str()); }

// ---- signals --------------------------------------------------------------
//
// The first SIGINT or SIGTERM asks the main loop to end the stream and close
// the recording; a second one ends the program at once, removing the
// temporaries of files in progress (the frames written so far stay whole).

std::atomic<int> g_signal{0};

// exchange records this signal and returns the one before it. The first call therefore only sets
// g_signal, which the main loop polls. A second call sees a non-zero value and exits with 128 plus
// its number, e.g. 130 for a second SIGINT. _exit runs no atexit handlers or static destructors.
extern "C" void OnSignal(int signal_number) {
  if (g_signal.exchange(signal_number) != 0) {
    dorvak_files::RemovePendingTemporaries();
    _exit(128 + signal_number);
  }
}

void InstallSignalHandlers() {
  // With sa_flags zero, the handler stays installed after the first signal, so the second one also
  // reaches OnSignal rather than the default action.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM}) sigaction(s, &action, nullptr);
}

// The library's timing line per frame would break the status line; its
// errors reach the pair's error instead.
extern "C" void DropLibraryMessage(int, const char*, void*) {}

// ---- the run ------------------------------------------------------------------

struct Report {
  // One snapshot of the stream's counters and latency, taken by the report lambda in Run and
  // shared by the status line, the JSON lines and the summary.
  LiveCounters counters;
  LatencySummary latency;
  std::uint64_t recorded = 0;
  double elapsed_s = 0;
  double pair_rate = 0;
};

json ReportJson(const Report& r, bool final_line) {
  json j = {{"elapsed_s", r.elapsed_s}};
  // kCounterNames pairs each JSON key with a pointer to a LiveCounters member, so each counter it
  // lists appears under its own name without being spelled out here.
  for (const CounterName& n : kCounterNames) j[n.name] = r.counters.*n.value;
  j.update({{"recorded", r.recorded},
            {"pairs_per_s", r.pair_rate},
            {"latency_ms",
             {{"count", r.latency.count},
              {"median", r.latency.median_ms},
              {"p99", r.latency.p99_ms},
              {"max", r.latency.max_ms},
              {"register_median", r.latency.register_median_ms}}},
            {"final", final_line}});
  return j;
}

std::string StatusLine(const Report& r) {
  const LiveCounters& c = r.counters;
  char line[256];
  // snprintf cuts the line at 255 characters. "lost" and "unpaired" show depth/colour, e.g. "lost
  // 0/3".
  std::snprintf(line, sizeof line,
                "%6.1f s  paired %llu (%.1f/s)  lost %llu/%llu  dropped %llu  unpaired %llu/%llu  latency "
                "p50 %.1f p99 %.1f ms  recorded %llu",
                r.elapsed_s, static_cast<unsigned long long>(c.paired), r.pair_rate,
                static_cast<unsigned long long>(c.lost_by_driver_depth),
                static_cast<unsigned long long>(c.lost_by_driver_color),
                static_cast<unsigned long long>(c.dropped_by_pipeline),
                static_cast<unsigned long long>(c.unpaired_depth), static_cast<unsigned long long>(c.unpaired_color),
                r.latency.median_ms, r.latency.p99_ms, static_cast<unsigned long long>(r.recorded));
  return line;
}

void PrintSummary(const Report& r) {
  const LiveCounters& c = r.counters;
  std::printf("captured: %llu depth, %llu colour\n", static_cast<unsigned long long>(c.captured_depth),
              static_cast<unsigned long long>(c.captured_color));
  std::printf("paired: %llu (%.1f pairs/s); delivered %llu, failed %llu, recorded %llu\n",
              static_cast<unsigned long long>(c.paired), r.pair_rate, static_cast<unsigned long long>(c.delivered),
              static_cast<unsigned long long>(c.failed), static_cast<unsigned long long>(r.recorded));
  std::printf("lost by the driver: %llu depth, %llu colour; dropped by the pipeline: %llu; unpaired: %llu depth, "
              "%llu colour\n",
              static_cast<unsigned long long>(c.lost_by_driver_depth),
              static_cast<unsigned long long>(c.lost_by_driver_color),
              static_cast<unsigned long long>(c.dropped_by_pipeline), static_cast<unsigned long long>(c.unpaired_depth),
              static_cast<unsigned long long>(c.unpaired_color));
  std::printf("latency (later frame of a pair to delivery): median %.2f ms, p99 %.2f ms, max %.2f ms; "
              "registration alone: median %.2f ms\n",
              r.latency.median_ms, r.latency.p99_ms, r.latency.max_ms, r.latency.register_median_ms);
}

// Any of the four camera selectors makes a camera the source, even when no serial is given.
bool NamesCamera(const Options& o) {
  return !o.serial.empty() || o.index || !o.usb_path.empty() || !o.video_devices.empty();
}

#ifdef DORVAK_LIVE_CAPTURE
// A camera's stream mode: what the user gave, the rest left to the node.
StreamMode StreamModeOf(const std::string& mode, bool given, const std::string& format) {
  StreamMode m;
  if (given) {
    // Dereferenced without a check, because a given mode has passed ModeValidator. The rate is
    // truncated to int; CheckCombinations has already refused a fractional camera rate.
    const Mode parsed = *ParseMode(mode);
    m.width = parsed.width;
    m.height = parsed.height;
    m.fps = static_cast<int>(parsed.fps);
  }
  // An empty format leaves m.format as StreamMode initialises it.
  if (!format.empty()) m.format = pixel_format_named(format);
  return m;
}

CameraRequest CameraRequestOf(const Options& o) {
  CameraRequest r;
  if (!o.serial.empty()) r.serial = o.serial;
  if (!o.usb_path.empty()) r.usb_path = o.usb_path;
  if (o.index) r.index = static_cast<unsigned>(*o.index);
  // Both nodes or neither: CheckCombinations has refused any other count of --video-device
  // entries.
  if (o.video_devices.size() == 2) {
    r.depth_device = o.video_devices[0];
    r.color_device = o.video_devices[1];
  }
  r.depth = StreamModeOf(o.depth_mode, o.depth_mode_given, o.depth_format);
  r.color = StreamModeOf(o.color_mode, o.color_mode_given, o.color_format);
  return r;
}

const char* RoleName(NodeInfo::Role role) {
  switch (role) {
    case NodeInfo::Role::depth: return "depth";
    case NodeInfo::Role::color: return "colour";
    case NodeInfo::Role::metadata: return "metadata";
    case NodeInfo::Role::other: break;
  }
  return "other";
}

// Each criterion given must match, and an absent one matches every camera. --index is compared
// with the camera's position in list_cameras, so given with --serial, both must agree.
bool Selected(const Options& o, const CameraNodes& camera, std::size_t position) {
  return (o.serial.empty() || camera.serial == o.serial) && (o.usb_path.empty() || camera.usb_path == o.usb_path) &&
         (!o.index || static_cast<std::size_t>(*o.index) == position);
}

std::string RatesText(const std::vector<double>& fps) {
  std::string text;
  char rate[32];
  for (double f : fps) {
    // Rates {30, 15} give "30, 15"; %g drops trailing zeros, so 30.0 prints as 30.
    std::snprintf(rate, sizeof rate, "%s%g", text.empty() ? "" : ", ", f);
    text += rate;
  }
  return text;
}

// --list-modes: the cameras' nodes and their modes on standard output.
int ListModes(const Options& o) {
  const std::vector<CameraNodes> cameras = list_cameras();
  std::size_t shown = 0;
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const CameraNodes& c = cameras[i];
    if (!Selected(o, c, i)) continue;
    ++shown;
    std::printf("camera %zu: serial %s, USB path %s (bus %d, address %d), %04x:%04x\n", i, c.serial.c_str(),
                c.usb_path.c_str(), c.bus, c.address, c.vid, c.pid);
    for (const NodeInfo& n : c.nodes) {
      std::printf("  %s  %s, interface %d%s%s\n", n.device.c_str(), RoleName(n.role), n.interface,
                  n.error.empty() ? "" : ": ", n.error.c_str());
      for (const NodeInfo::Mode& m : n.modes) {
        std::printf("    %-5s %dx%d @ %s fps%s\n", m.fourcc.c_str(), m.width, m.height, RatesText(m.fps).c_str(),
                    m.format ? "" : " (not taken by this tool)");
      }
    }
  }
  // Zero shown covers both an empty list and a selection that matched nothing; the two are told
  // apart only for the message.
  if (shown == 0) {
    Fail(cameras.empty() ? "no camera with video nodes found" : "no camera matches the selection");
    return kExitSource;
  }
  return kExitOk;
}
#endif

// The source the options name; throws LiveError.
StreamOptions StreamOptionsOf(const Options& o) {
  StreamOptions s;
  // Milliseconds to nanoseconds, rounded to the nearest: --tolerance 2.5 gives 2 500 000 ns.
  s.pairing.tolerance_ns = static_cast<std::int64_t>(std::llround(o.tolerance_ms * 1e6));
  s.queue_capacity = o.queue;
  s.full_queue = static_cast<FullQueue>(ValueOf(kFullQueueNames, o.full_queue));
  RegistrationSettings& r = s.registration;
  r.enabled = !o.no_register;
  r.fill = static_cast<QuilmFill>(ValueOf(kFillNames, o.fill));
  r.distortion = o.distortion;
  if (o.depth_jump) r.depth_jump = *o.depth_jump;
  r.depth_unit_mm = o.depth_unit;
  // A single bound gets the widest limit on the other side: --max-depth 2000 alone gives 0 to 2000
  // mm, and --min-depth 300 alone gives 300 to the largest float.
  if (o.min_depth || o.max_depth) {
    r.depth_range_mm = std::make_pair(o.min_depth.value_or(0.0f), o.max_depth.value_or(std::numeric_limits<float>::max()));
  }
  r.color_on_depth = static_cast<ColorOnDepth>(ValueOf(kColorOnDepthNames, o.color_on_depth));
  // 0 means --threads was not given, since its allowed range starts at 1.
  r.threads = o.threads;
  return s;
}

// Tries replay, then synthetic, then camera; CheckCombinations has left exactly one of them set.
// calibration works both ways: a replay with no --calib fills it from the recording, and the
// caller passes the result on to LiveStream and Recorder.
std::unique_ptr<FrameSource> OpenSource(const Options& o, std::string& calibration) {
  if (!o.replay.empty()) {
    // Without --fast, the replay is paced at the recorded rate.
    auto replay = std::make_unique<ReplaySource>(o.replay, !o.fast);
    if (calibration.empty()) calibration = replay->calibration_path();
    if (calibration.empty()) throw LiveError("recording '" + o.replay + "' holds no calibration file; give --calib");
    return replay;
  }
  if (o.synthetic) {
    const Mode depth = *ParseMode(o.depth_mode);
    const Mode color = *ParseMode(o.color_mode);
    SyntheticOptions s;
    s.depth_width = depth.width;
    s.depth_height = depth.height;
    s.fps = depth.fps;
    s.color_width = color.width;
    s.color_height = color.height;
    // The colour rate becomes clock drift against depth: depth at 30 and colour at 15 fps give
    // (0.5 - 1) * 1e6 = -500000 ppm, and equal rates give 0.
    s.color_drift_ppm = (color.fps / depth.fps - 1.0) * 1e6;
    s.color_format = o.color_format.empty() ? PixelFormat::mjpeg
                                            : static_cast<PixelFormat>(ValueOf(kColorFormats, o.color_format));
    s.frames = o.frames;
    s.realtime = !o.fast;
    return std::make_unique<SyntheticSource>(s);
  }
#ifdef DORVAK_LIVE_CAPTURE
  CameraRequest request = CameraRequestOf(o);
  // A recording's writer holds pairs too.
  request.buffers = DriverBuffersFor(StreamOptionsOf(o), o.record.empty() ? 0 : Recorder::kDefaultCapacity);
  return open_camera_streams(request);
#else
  throw LiveError("capture from a camera is not part of this build: use --replay or --synthetic");
#endif
}

// Returns the first reason found, or an empty string when the options work together. --list-modes
// skips every check but the one against --replay and --synthetic.
std::string CheckCombinations(const Options& o) {
  // Each bool adds 0 or 1, so giving both --replay and --serial counts as 2 sources and is
  // refused.
  const int sources = int{!o.replay.empty()} + int{o.synthetic} + int{NamesCamera(o)};
  if (o.list_modes) {
    if (!o.replay.empty() || o.synthetic) return "--list-modes lists cameras; drop --replay and --synthetic";
    return "";
  }
  if (sources != 1) return "give one source: --replay, --synthetic or a camera (--serial, --index, --path, --video-device)";
  if (o.synthetic && o.calib.empty()) return "--synthetic needs --calib";
  if (NamesCamera(o) && o.calib.empty()) return "a camera needs --calib (its calibration file or image)";
  if (!o.video_devices.empty() && o.video_devices.size() != 2) {
    return "--video-device takes the depth node and the colour node, such as /dev/video0,/dev/video2";
  }
  // Only --depth-format is refused outside a camera; --color-format stays open because --synthetic
  // uses it.
  if (!o.depth_format.empty() && !NamesCamera(o)) return "--depth-format is a camera's";
  if (NamesCamera(o)) {
    for (const auto& [mode, given] : {std::make_pair(o.depth_mode, o.depth_mode_given),
                                      std::make_pair(o.color_mode, o.color_mode_given)}) {
      const double fps = ParseMode(mode)->fps;
      if (given && fps != std::floor(fps)) {
        return "a camera's rate is whole frames per second, not '" + mode + "'";
      }
    }
  }
  if (o.depth_jump && o.fill != "surface") return "--depth-jump needs --fill surface";
  // Written as !(min < max), so equal bounds are refused too.
  if (o.min_depth && o.max_depth && !(*o.min_depth < *o.max_depth)) return "--min-depth must be below --max-depth";
  if (o.no_register && o.color_on_depth != "off") return "--color-on-depth needs registration; drop --no-register";
  return "";
}

// Failures before streaming return at once with their own status: the checks, then the source,
// then the stream (calibration), then the recorder. After streaming, a recorder Close failure and
// a stream error both give kExitStreamFailed, and the final report is still printed.
int Run(const Options& o) {
  if (const std::string reason = CheckCombinations(o); !reason.empty()) {
    Fail(reason);
    return kExitUsage;
  }
  if (o.list_modes) {
#ifdef DORVAK_LIVE_CAPTURE
    try {
      return ListModes(o);
    } catch (const std::exception& e) {
      Fail(e.what());
      return kExitSource;
    }
#else
    Fail("capture from a camera is not part of this build");
    return kExitSource;
#endif
  }
  std::string calibration = o.calib;
  std::unique_ptr<FrameSource> source;
  try {
    source = OpenSource(o, calibration);
  } catch (const std::exception& e) {
    Fail(e.what());
    return kExitSource;
  }
  std::unique_ptr<LiveStream> stream;
  try {
    stream = std::make_unique<LiveStream>(std::move(source), calibration, StreamOptionsOf(o));
  } catch (const std::exception& e) {
    Fail(e.what());
    return kExitCalibration;
  }
  std::unique_ptr<Recorder> recorder;
  if (!o.record.empty()) {
    try {
      recorder = std::make_unique<Recorder>(o.record, calibration);
    } catch (const std::exception& e) {
      Fail(e.what());
      return kExitSource;
    }
    stream->SetPairTap([&recorder](const Frame& depth, const Frame& color) { recorder->Add(depth, color); });
  }
  // Delivered pairs are not used here; the program relies on the counters and, when recording, the
  // pair tap.
  stream->SetCallback([](LivePair&) {});
  quilm_set_log_handler(DropLibraryMessage, nullptr);
  // Installed just before Start, so a signal while opening still ends the program by the default
  // action.
  InstallSignalHandlers();

  // The status line redraws with "\r", so it is shown only when standard error is a terminal and
  // neither --quiet nor --json is given.
  const bool status_line = !o.quiet && !o.json && isatty(STDERR_FILENO);
  const auto start = std::chrono::steady_clock::now();
  auto report = [&] {
    Report r;
    r.counters = stream->Counters();
    r.latency = stream->Latency();
    r.recorded = recorder ? recorder->written() : 0;
    r.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Guards the division in the first instant, when no time has yet passed.
    r.pair_rate = r.elapsed_s > 0 ? static_cast<double>(r.counters.paired) / r.elapsed_s : 0.0;
    return r;
  };
  stream->Start();
  // Reports fall at fixed steps from the start: with --interval 1, at 1 s, 2 s, 3 s, even when a
  // report runs late.
  auto next_report = start + std::chrono::duration<double>(o.interval);
  bool done = false;
  while (!done && g_signal.load() == 0) {
    // Waits at most 50 ms, so a signal, --duration and a due report are noticed within about that
    // time; the result ends the loop once set.
    done = stream->WaitUntilDone(std::chrono::milliseconds(50));
    // --duration 0 (not given) never stops the loop here. This check comes before the report, so a
    // stop at the deadline skips that interval's line.
    if (o.duration > 0 && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(o.duration)) break;
    if (std::chrono::steady_clock::now() >= next_report) {
      next_report += std::chrono::duration<double>(o.interval);
      const Report r = report();
      if (o.json) {
        std::printf("%s\n", ReportJson(r, false).dump().c_str());
        quilm_tools::StandardOutputWritten(kProgram);
      } else if (status_line) {
        // "\033[K" clears the rest of the terminal line, so a shorter status leaves no tail of the
        // longer one before it.
        std::fprintf(stderr, "\r%s\033[K", StatusLine(r).c_str());
      }
    }
  }
  // Stopped before the recorder is closed, so no pair reaches the tap during Close.
  stream->Stop();
  // Moves past the status line so the summary starts on a line of its own.
  if (status_line) std::fputc('\n', stderr);
  int status = kExitOk;
  // These counters, taken at the stop, are the ones handed to the recorder's Close.
  const Report r = report();
  if (recorder) {
    try {
      recorder->Close(r.counters);
    } catch (const std::exception& e) {
      Fail(e.what());
      status = kExitStreamFailed;
    }
  }
  if (const std::string error = stream->Error(); !error.empty()) {
    Fail(error);
    status = kExitStreamFailed;
  }
  // A fresh report after Close, with recorded read again, so the last line counts what Close
  // wrote.
  Report last = report();
  if (recorder) last.recorded = recorder->written();
  if (o.json) {
    std::printf("%s\n", ReportJson(last, true).dump().c_str());
  } else if (!o.quiet) {
    PrintSummary(last);
    if (recorder) std::printf("recording: %s\n", recorder->folder().c_str());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"", kProgram};
  Options options;
  Describe(app, options);
  try {
    app.parse(argc, argv);
    // count tells whether the user gave the option, since the field holds a value either way.
    options.depth_mode_given = app.count("--depth-mode") > 0;
    options.color_mode_given = app.count("--color-mode") > 0;
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    // Help counts as success only if it reached standard output; otherwise the program ends with
    // kExitSource.
    return quilm_tools::StandardOutputWritten(kProgram) ? kExitOk : kExitSource;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    Fail(e.what());
    std::fprintf(stderr, "Run '%s --help' for the options.\n", kProgram);
    return kExitUsage;
  }
  try {
    const int status = Run(options);
    // A run that ended well but whose standard output was not taken (the JSON lines or the
    // summary) ends with kExitSource; an earlier failing status is kept as it is.
    if (!quilm_tools::StandardOutputWritten(kProgram) && status == kExitOk) return kExitSource;
    return status;
  } catch (const std::exception& e) {
    Fail(e.what());
    // Any exception that escapes Run ends the program as a stream failure, after its message.
    return kExitStreamFailed;
  } catch (...) {
    Fail("unexpected failure");
    return kExitStreamFailed;
  }
}
