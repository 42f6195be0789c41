// quilm-register: registers recorded depth frames onto the colour camera's
// pixel grid with the registration library, one engine for the whole run.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "atomic_file.h"
#include "calibration_files.h"
#include "depth_to_color_impl.h"
#include "quilm_registration.h"
#include "false_color.h"
#include "frames.h"
#include "help_format.h"
#include "image_io.h"
#include "library_output.h"
#include "point_cloud_file.h"
#include "progress_bar.h"
#include "standard_output.h"

namespace {

namespace fs = std::filesystem;
using quilm_register::Frame;
using quilm_tools::ProgressBar;
using quilm_tools::ProgressStyle;
using quilm_tools::CalibrationFormat;
using quilm_tools::ColorImage;
using quilm_tools::DepthImage;
using quilm_tools::ImageSize;

constexpr const char* kProgram = "quilm-register";
// Frames done of all, redrawn in place, the next frame's name beside it.
constexpr ProgressStyle kFramesBar = {30, ProgressStyle::Redraw::kInPlace, false, 40};

// Exit statuses, for scripts.
enum ExitStatus : int {
  kExitOk = 0,            // every frame registered and written
  kExitFrameFailed = 1,   // at least one frame failed; the others were written
  kExitUsage = 2,         // the command line is wrong
  kExitCalibration = 3,   // the calibration cannot be loaded
  kExitFrameSet = 4,      // no frames to work on, or the output folder is unusable
  kExitStandardOutput = 4,  // standard output did not take what was printed
  // Interrupted by a signal: 128 + its number (130 SIGINT, 143 SIGTERM).
};

// Help texts of the footer; help_format.h lays them out (a "Heading:" with
// indented "TERM  text" lines is a list, a section of the manual page).
constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0  all frames written\n"
    "  1  some frame failed (the others were written)\n"
    "  2  wrong command line, or an output would overwrite an input\n"
    "  3  calibration cannot be loaded\n"
    "  4  no frames found, frame list unreadable or output folder unusable, or standard output could not "
    "be written (the files are written all the same)\n"
    "  130, 143  interrupted by SIGINT or SIGTERM: finished frames stay, the one in progress leaves nothing";

#ifndef DORVAK_VERSION
#define DORVAK_VERSION "unknown"
#endif

constexpr const char* kOutputNamesHelp =
    "Outputs, in --out-dir, named after each frame (NAME from NAME_depth.png or NAME.png): "
    "NAME_registered.png (16-bit depth on the colour grid), NAME.ply (--ply), NAME_view.png "
    "(--picture). With --dir, frames are the files NAME_depth.png (and NAME_depth.raw with "
    "--raw-size), each with NAME_color.png, .jpg or .jpeg beside it as its colour image. Every output "
    "replaces its file only when complete.";

struct FormatName {
  const char* name;
  CalibrationFormat format;
};
constexpr FormatName kFormatNames[] = {
    {"auto", CalibrationFormat::kAuto},
    {"text", CalibrationFormat::kText},
    {"image", CalibrationFormat::kImage},
};

struct Options {
  std::string calib;
  std::string calib_format_name = "auto";
  CalibrationFormat calib_format = CalibrationFormat::kAuto;
  std::string depth;
  std::string color;
  std::string dir;
  std::string list;
  std::string raw_size_text;
  std::string size_text;
  std::string out_dir = ".";
  bool distortion = false;
  bool gap_fill = false;
  std::string fill_name;  // empty: from --gap-fill
  QuilmFill fill = QuilmFill::kNone;
  std::optional<float> depth_jump;
  std::optional<float> depth_unit;
  std::optional<float> min_depth;
  std::optional<float> max_depth;
  bool ply = false;
  bool picture = false;
  bool progress = false;
  bool quiet = false;
  bool verbose = false;
  bool json = false;

  std::optional<ImageSize> raw_size;
  std::optional<ImageSize> size;
};

// The fill modes of --fill.
struct FillName {
  const char* name;
  QuilmFill fill;
};
constexpr FillName kFillNames[] = {
    {"none", QuilmFill::kNone},
    {"gap", QuilmFill::kGap},
    {"surface", QuilmFill::kSurface},
};

std::vector<std::string> FillNameList() {
  std::vector<std::string> names;
  for (const FillName& f : kFillNames) names.emplace_back(f.name);
  return names;
}

std::vector<std::string> FormatNameList() {
  std::vector<std::string> names;
  for (const FormatName& f : kFormatNames) names.emplace_back(f.name);
  return names;
}

CLI::Validator ImageSizeValidator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (quilm_tools::ParseImageSize(text)) return "";
        return "expected WIDTHxHEIGHT such as 640x480, at most " + std::to_string(quilm_tools::kMaxImageSide) +
               " a side and " + std::to_string(quilm_tools::kMaxImagePixels) + " pixels, got '" + text + "'";
      },
      "");
}

// Accepts a finite number (above zero when positive is set).
CLI::Validator NumberValidator(bool positive) {
  return CLI::Validator(
      [positive](std::string& text) -> std::string {
        try {
          std::size_t used = 0;
          const float v = std::stof(text, &used);
          if (used == text.size() && std::isfinite(v) && (!positive || v > 0)) return "";
        } catch (const std::exception&) {
        }
        return std::string(positive ? "expected a number above 0" : "expected a finite number") + ", got '" +
               text + "'";
      },
      "");
}

// Any number, as a float takes it: infinity and NaN included, a number
// beyond the float range infinite, one below it 0. The option's own rule
// (the library's) decides what it takes.
CLI::Validator NumberTextValidator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const float v = std::strtof(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size()) return "expected a number, got '" + text + "'";
        // The option's own conversion reads the value as written here.
        if (std::isinf(v) || v == 0.0f) text = v > 0.0f ? "inf" : v < 0.0f ? "-inf" : std::signbit(v) ? "-0" : "0";
        return "";
      },
      "");
}

void Describe(CLI::App& app, Options& o) {
  dorvak_tools::UseHelpFormatter(app);
  app.description(
      "Registers recorded depth frames onto the colour camera's pixel grid: each output pixel holds "
      "the depth of the surface the colour camera sees there, or 0.");
  app.footer(std::string(kOutputNamesHelp) + "\n\n" + kExitStatusHelp);

  app.add_option("-c,--calib", o.calib,
                 "Calibration: a parameter text file or a 6188-byte calibration image")
      ->required()
      ->type_name("FILE");
  app.add_option("--calib-format", o.calib_format_name, "How to read --calib: auto (by content), text or image")
      ->check(CLI::IsMember(FormatNameList()))
      ->type_name("FORMAT")
      ->capture_default_str();

  auto* inputs = app.add_option_group("Frames", "exactly one of --depth, --dir and --list");
  auto* depth = inputs->add_option("--depth", o.depth, "Depth image of one frame: 16-bit PNG, or raw with --raw-size")
                    ->type_name("FILE");
  inputs->add_option("--dir", o.dir, "Directory of frames NAME_depth.png [+ NAME_color.png/.jpg]")->type_name("DIR");
  inputs->add_option("--list", o.list, "List file: one frame per line, 'DEPTH [COLOR]'; '#' starts a comment")
      ->type_name("FILE");
  inputs->require_option(1);
  app.add_option("--color", o.color, "Colour image of the --depth frame (PNG or JPEG)")->needs(depth)->type_name("FILE");

  app.add_option("--raw-size", o.raw_size_text, "Depth files that are not PNG are raw little-endian 16-bit of this size")
      ->check(ImageSizeValidator())
      ->type_name("WxH");
  app.add_option("--size", o.size_text,
                 "Size of the registered image for frames without a colour image (default: the depth image's)")
      ->check(ImageSizeValidator())
      ->type_name("WxH");

  app.add_flag("--distortion", o.distortion, "Model the lens distortion of both cameras");
  app.add_flag("--gap-fill", o.gap_fill, "Fill one-pixel holes (each point fills a 2x2 block, nearest wins); the same as --fill gap");
  app.add_option("--fill", o.fill_name,
                 "How the colour grid is covered: none (each depth pixel on the one colour pixel it lands "
                 "on), gap (as --gap-fill), surface (neighbouring depth pixels as triangles drawn with a "
                 "depth test, the nearer winning: no holes at any colour size, no surface across a depth "
                 "jump, shadows left empty; default none)")
      ->check(CLI::IsMember(FillNameList()))
      ->type_name("MODE");
  app.add_option("--depth-jump", o.depth_jump,
                 "With --fill surface: a triangle whose corners' depths differ by more than this share "
                 "of the nearest one's is not drawn (default 0.05; inf joins every depth)")
      ->check(NumberTextValidator())
      ->type_name("SHARE");
  app.add_option("--depth-unit", o.depth_unit, "Millimetres per depth value (default 1)")
      ->check(NumberValidator(true))
      ->type_name("MM");
  app.add_option("--min-depth", o.min_depth, "Nearest depth kept, in mm (default 0)")
      ->check(NumberValidator(false))
      ->type_name("MM");
  app.add_option("--max-depth", o.max_depth, "Farthest depth kept, in mm (default: no limit)")
      ->check(NumberValidator(false))
      ->type_name("MM");

  app.add_option("-o,--out-dir", o.out_dir, "Folder for the outputs, created if missing (default: the current folder)")
      ->type_name("DIR")
      ->capture_default_str();
  app.add_flag("--ply", o.ply, "Also write the coloured point cloud NAME.ply (needs colour images)");
  app.add_flag("--picture", o.picture, "Also write NAME_view.png: registered depth over the colour image, beside the input depth");

  auto* progress = app.add_flag("--progress", o.progress, "Show the progress bar also when standard error is not a terminal");
  app.add_flag("-q,--quiet", o.quiet, "No progress bar and no summary line")->excludes(progress);
  app.add_flag("-v,--verbose", o.verbose, "Also show the library's own messages and a line per frame");
  app.add_flag("--json", o.json,
               "One JSON object per frame on standard output (inputs, outputs written, coverage, "
               "milliseconds, error); the summary line goes to standard error");
  app.set_version_flag("--version", std::string(kProgram) + " " + DORVAK_VERSION, "Print the version and exit");
}

// Checks that need several options together; returns the reason or "".
std::string CheckCombinations(Options& o) {
  for (const FormatName& f : kFormatNames) {
    if (o.calib_format_name == f.name) o.calib_format = f.format;
  }
  if (!o.raw_size_text.empty()) o.raw_size = quilm_tools::ParseImageSize(o.raw_size_text);
  if (!o.size_text.empty()) o.size = quilm_tools::ParseImageSize(o.size_text);
  const float lo = o.min_depth.value_or(0.0f);
  const float hi = o.max_depth.value_or(std::numeric_limits<float>::max());
  if (!(lo < hi)) return "--min-depth must be below --max-depth";
  o.fill = o.gap_fill ? QuilmFill::kGap : QuilmFill::kNone;
  for (const FillName& f : kFillNames) {
    if (o.fill_name == f.name) {
      if (o.gap_fill && f.fill != QuilmFill::kGap) return "--gap-fill is --fill gap, not --fill " + o.fill_name;
      o.fill = f.fill;
    }
  }
  // The library's rule, so that every jump it takes is taken here.
  if (o.depth_jump && !QuilmRegistration::AcceptsDepthJump(*o.depth_jump)) {
    return "--depth-jump must be at least 0";
  }
  if (o.depth_jump && o.fill != QuilmFill::kSurface) return "--depth-jump needs --fill surface";
  return "";
}

// ---- the run ------------------------------------------------------------

class Registrar {
 public:
  explicit Registrar(const Options& o) : options_(o) {}

  // Loads the calibration and sets the switches; throws CalibrationError.
  void Setup() {
    quilm_tools::LoadCalibration(reg_, options_.calib, options_.calib_format, &library_text_);
    reg_.EnableDistortion(options_.distortion);
    reg_.SetFill(options_.fill);
    if (options_.depth_jump) reg_.SetDepthJump(*options_.depth_jump);
    if (options_.depth_unit) reg_.SetDepthUnit(*options_.depth_unit);
    if (options_.min_depth || options_.max_depth) {
      reg_.SetDepthRange(options_.min_depth.value_or(0.0f),
                            options_.max_depth.value_or(std::numeric_limits<float>::max()));
    }
  }

  // What one frame did, for the JSON line.
  struct Outcome {
    std::vector<std::string> written;
    double coverage = 0.0;  // share of registered pixels that hold a depth
    double milliseconds = 0.0;
  };

  // Registers one frame and writes its outputs; throws on failure.  The
  // outputs already written stay in outcome->written.
  void Process(const Frame& frame, Outcome* outcome) {
    const DepthImage depth = quilm_tools::ReadDepthImage(frame.depth, options_.raw_size);
    std::optional<ColorImage> color;
    if (!frame.color.empty()) color = quilm_tools::ReadColorImage(frame.color);
    const ImageSize out_size = RegisteredSize(depth, color);

    Prepare(depth.width, depth.height);
    DepthImage registered(out_size.width, out_size.height);
    int result = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::string text = quilm_tools::CaptureLibraryOutput([&] {
      result = reg_.Register(depth.pixels.data(), depth.width, depth.height, registered.pixels.data(),
                             registered.width, registered.height);
    });
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    library_text_ += text;
    if (result != 0) throw std::runtime_error("registration failed: " + quilm_tools::OneLine(text));
    outcome->milliseconds = elapsed.count();
    outcome->coverage = Coverage(registered);

    const std::string registered_path = OutputPath(frame, kRegisteredSuffix);
    quilm_tools::WriteDepthPng(registered_path, registered);
    outcome->written.push_back(registered_path);
    if (options_.ply) {
      WritePly(OutputPath(frame, kPlySuffix), registered, *color);
      outcome->written.push_back(OutputPath(frame, kPlySuffix));
    }
    if (options_.picture) {
      const std::string view_path = OutputPath(frame, kViewSuffix);
      quilm_tools::WriteColorPng(
          view_path, quilm_tools::ComposeView(depth, registered, color ? &*color : nullptr,
                                              quilm_tools::ChooseDepthScale(depth), options_.depth_unit.value_or(1.0f)));
      outcome->written.push_back(view_path);
    }
    char note[160];
    std::snprintf(note, sizeof note, "%s: %dx%d -> %dx%d, %.2f ms", frame.stem.c_str(), depth.width, depth.height,
                  out_size.width, out_size.height, elapsed.count());
    last_frame_note_ = note;
  }

  // The library's messages since the last call.
  std::string TakeLibraryText() { return std::exchange(library_text_, std::string()); }
  const std::string& LastFrameNote() const { return last_frame_note_; }

  // Every file the run may write, in the order the frames write them.
  std::vector<std::string> OutputsOf(const std::vector<Frame>& frames) const {
    std::vector<std::string> paths;
    for (const Frame& frame : frames) {
      paths.push_back(OutputPath(frame, kRegisteredSuffix));
      if (options_.ply) paths.push_back(OutputPath(frame, kPlySuffix));
      if (options_.picture) paths.push_back(OutputPath(frame, kViewSuffix));
    }
    return paths;
  }

 private:
  ImageSize RegisteredSize(const DepthImage& depth, const std::optional<ColorImage>& color) const {
    if (!color) return options_.size.value_or(ImageSize{depth.width, depth.height});
    if (options_.size && (options_.size->width != color->width || options_.size->height != color->height)) {
      throw std::runtime_error("the colour image is " + std::to_string(color->width) + "x" +
                               std::to_string(color->height) + ", not the --size " + options_.size_text);
    }
    return ImageSize{color->width, color->height};
  }

  static constexpr const char* kRegisteredSuffix = "_registered.png";
  static constexpr const char* kPlySuffix = ".ply";
  static constexpr const char* kViewSuffix = "_view.png";

  static double Coverage(const DepthImage& registered) {
    if (registered.pixels.empty()) return 0.0;
    const auto filled = std::count_if(registered.pixels.begin(), registered.pixels.end(),
                                      [](std::uint16_t v) { return v != 0; });
    return static_cast<double>(filled) / static_cast<double>(registered.pixels.size());
  }

  // The tables of one depth resolution are kept while frames of that size
  // follow each other; a new size releases the previous one's tables first,
  // so that a batch of many sizes needs the memory of one.
  void Prepare(int width, int height) {
    if (prepared_ && prepared_->first == width && prepared_->second == height) return;
    if (prepared_) reg_.DiscardDepthResolution(prepared_->first, prepared_->second);
    prepared_.reset();
    library_text_ += quilm_tools::CaptureLibraryOutput([&] { reg_.PrepareDepthResolution(width, height); });
    prepared_.emplace(width, height);
  }

  // The library writes the cloud to a temporary that replaces the file only
  // when complete.
  void WritePly(const std::string& path, const DepthImage& registered, const ColorImage& color) {
    quilm_tools::WritePointCloudFile(reg_.Engine(), registered, color, path, &library_text_);
  }

  std::string OutputPath(const Frame& frame, const char* suffix) const {
    return (fs::path(options_.out_dir) / (frame.stem + suffix)).string();
  }

  const Options& options_;
  QuilmRegistration reg_;
  std::optional<std::pair<int, int>> prepared_;
  std::string library_text_;
  std::string last_frame_note_;
};

std::vector<Frame> CollectFrames(const Options& o) {
  std::vector<Frame> frames;
  if (!o.depth.empty()) frames.push_back(quilm_register::SingleFrame(o.depth, o.color));
  if (!o.dir.empty()) frames = quilm_register::FramesInDirectory(o.dir, o.raw_size.has_value());
  if (!o.list.empty()) frames = quilm_register::FramesFromList(o.list);
  if (frames.empty()) {
    throw quilm_register::FrameSetError(o.dir.empty() ? "the frame list '" + o.list + "' names no frame"
                                                      : "no frames (NAME_depth.png) in '" + o.dir + "'");
  }
  quilm_register::CheckDistinctStems(frames);
  return frames;
}

// The point cloud takes its colours from the colour image.
std::string FrameWithoutColor(const std::vector<Frame>& frames) {
  for (const Frame& f : frames) {
    if (f.color.empty()) return f.depth;
  }
  return "";
}

void Fail(const std::string& message) { std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str()); }

// Every file the run reads.
std::vector<std::string> InputsOf(const Options& o, const std::vector<Frame>& frames) {
  std::vector<std::string> inputs{o.calib};
  if (!o.list.empty()) inputs.push_back(o.list);
  for (const Frame& f : frames) {
    inputs.push_back(f.depth);
    if (!f.color.empty()) inputs.push_back(f.color);
  }
  return inputs;
}

// The output folder exists (or is created) and takes a new file; checked
// once, before the first frame, by creating and removing a probe file.
std::string UnusableOutputFolderReason(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The non-throwing form: a parent that cannot be searched is a reason too.
  std::error_code status_ec;
  if (!fs::is_directory(dir, status_ec)) {
    if (!ec) ec = status_ec;
    return "cannot create output folder '" + dir + "'" + (ec ? ": " + ec.message() : "");
  }
  std::string probe = (fs::path(dir) / ".quilm-register-probe-XXXXXX").string();
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return "cannot write into output folder '" + dir + "': " + std::strerror(errno);
  close(fd);
  unlink(probe.c_str());
  return "";
}

// ---- interruption -------------------------------------------------------
//
// SIGINT and SIGTERM end the run at once: the temporaries of the frame in
// progress are removed, finished outputs stay, and the exit status is 128 +
// the signal's number.  Only async-signal-safe calls in the handler.

volatile std::sig_atomic_t g_frames_done = 0;
volatile std::sig_atomic_t g_frames_total = 0;
// Standard error as the program got it: while the library runs, descriptor
// 2 is redirected into the capture of its messages.
int g_stderr_fd = STDERR_FILENO;

// Appends the decimal digits of value to buffer at *at.
void AppendNumber(char* buffer, std::size_t* at, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < static_cast<int>(sizeof digits));
  while (n > 0) buffer[(*at)++] = digits[--n];
}

void AppendText(char* buffer, std::size_t* at, const char* text) {
  const std::size_t n = std::strlen(text);
  std::memcpy(buffer + *at, text, n);
  *at += n;
}

extern "C" void OnTerminatingSignal(int signal_number) {
  dorvak_files::RemovePendingTemporaries();
  char message[160];
  std::size_t at = 0;
  AppendText(message, &at, "\nquilm-register: interrupted; ");
  AppendNumber(message, &at, g_frames_done);
  AppendText(message, &at, " of ");
  AppendNumber(message, &at, g_frames_total);
  AppendText(message, &at, " frames finished, the frame in progress was not written\n");
  const ssize_t ignored = write(g_stderr_fd, message, at);
  (void)ignored;
  _exit(128 + signal_number);
}

void InstallSignalHandlers() {
  if (const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0); saved >= 0) g_stderr_fd = saved;
  struct sigaction action {};
  action.sa_handler = OnTerminatingSignal;
  sigemptyset(&action.sa_mask);
  // The other signal waits while one is handled.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  for (int signal_number : {SIGINT, SIGTERM}) sigaction(signal_number, &action, nullptr);
}

// One line of --json output.
void PrintJsonLine(const Frame& frame, const Registrar::Outcome& outcome, const std::string& error) {
  nlohmann::json line{{"depth", frame.depth},
                      {"color", frame.color.empty() ? nlohmann::json(nullptr) : nlohmann::json(frame.color)},
                      {"outputs", outcome.written},
                      {"coverage", outcome.coverage},
                      {"milliseconds", outcome.milliseconds},
                      {"error", error.empty() ? nlohmann::json(nullptr) : nlohmann::json(error)}};
  // Replaced rather than thrown on paths that are not UTF-8.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::printf("%s\n", text.c_str());
  // A script reads each frame as it ends; a line lost is said at once.
  quilm_tools::StandardOutputWritten(kProgram);
}

int Run(Options& o) {
  if (const std::string reason = CheckCombinations(o); !reason.empty()) {
    Fail(reason);
    return kExitUsage;
  }

  std::vector<Frame> frames;
  try {
    frames = CollectFrames(o);
  } catch (const quilm_register::FrameSetError& e) {
    Fail(e.what());
    return kExitFrameSet;
  }
  if (o.ply) {
    if (const std::string lacking = FrameWithoutColor(frames); !lacking.empty()) {
      Fail("--ply needs a colour image for every frame; '" + lacking + "' has none");
      return kExitUsage;
    }
  }

  Registrar registrar(o);
  try {
    quilm_register::CheckOutputsSpareInputs(registrar.OutputsOf(frames), InputsOf(o, frames));
  } catch (const quilm_register::OutputClashError& e) {
    Fail(e.what());
    return kExitUsage;
  }
  try {
    registrar.Setup();
  } catch (const std::exception& e) {
    Fail(e.what());
    return kExitCalibration;
  }
  if (o.verbose) std::fputs(registrar.TakeLibraryText().c_str(), stderr);

  if (const std::string reason = UnusableOutputFolderReason(o.out_dir); !reason.empty()) {
    Fail(reason);
    return kExitFrameSet;
  }
  // What killed runs left (where temporaries have names); the temporaries
  // of runs still at work stay.  Best effort: the folder takes files.
  try {
    dorvak_files::RemoveStaleTemporaries(o.out_dir);
  } catch (const dorvak_files::AtomicFileError&) {
  }

  const int total = static_cast<int>(frames.size());
  g_frames_total = total;
  InstallSignalHandlers();
  ProgressBar bar(stderr, !o.quiet && (o.progress || isatty(STDERR_FILENO)), kFramesBar);
  int failed = 0;
  for (int i = 0; i < total; ++i) {
    const Frame& frame = frames[static_cast<std::size_t>(i)];
    bar.ShowCount(i, total, frame.stem);
    Registrar::Outcome outcome;
    std::string error;
    try {
      registrar.Process(frame, &outcome);
      if (o.verbose) bar.Message(registrar.TakeLibraryText() + registrar.LastFrameNote());
    } catch (const std::exception& e) {
      ++failed;
      error = e.what();
      registrar.TakeLibraryText();
      bar.Message(std::string(kProgram) + ": frame '" + frame.depth + "': " + error);
    }
    g_frames_done = i + 1;
    if (o.json) PrintJsonLine(frame, outcome, error);
  }
  bar.ShowCount(total, total, "done");
  bar.Finish();

  if (!o.quiet) {
    std::fprintf(o.json ? stderr : stdout, "registered %d of %d frame%s into %s\n", total - failed, total,
                 total == 1 ? "" : "s", o.out_dir.c_str());
  }
  return failed == 0 ? kExitOk : kExitFrameFailed;
}

// What main returns: `status`, or the status of lost output when everything
// else went well.
int WithStandardOutputChecked(int status) {
  if (!quilm_tools::StandardOutputWritten(kProgram) && status == kExitOk) return kExitStandardOutput;
  return status;
}

// The help, a few hundred bytes at a time, each flushed: the help is longer
// than the stream's buffer, and only the write that fails knows the reason
// (a later flush sees just the stream's error flag).
int PrintHelp(const std::string& help) {
  constexpr std::size_t kPiece = 512;
  for (std::size_t at = 0; at < help.size(); at += kPiece) {
    std::fwrite(help.data() + at, 1, std::min(kPiece, help.size() - at), stdout);
    if (!quilm_tools::StandardOutputWritten(kProgram)) return kExitStandardOutput;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"", kProgram};
  Options options;
  Describe(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Printed here rather than by app.exit(), so that a failure keeps its
    // reason for the message.
    return PrintHelp(app.help());
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return WithStandardOutputChecked(kExitOk);
  } catch (const CLI::ParseError& e) {
    Fail(e.what());
    std::fprintf(stderr, "Run '%s --help' for the options.\n", kProgram);
    return kExitUsage;
  }
  try {
    return WithStandardOutputChecked(Run(options));
  } catch (const std::exception& e) {
    Fail(e.what());
    return kExitFrameFailed;
  } catch (...) {
    Fail("unexpected failure");
    return kExitFrameFailed;
  }
}
