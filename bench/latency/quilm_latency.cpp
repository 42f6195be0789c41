// The time of each frame as a caller sees it, one frame after the other:
// every registration pass on the room scene, 640 x 480 depth onto a
// 640 x 480 colour grid, through the library's public interface only, so
// that the same binary can run against an older build of the library
// (LD_LIBRARY_PATH); passes that such a build lacks (surface fill, the
// visibility test) are left out with a note on standard error. bench/latency.sh runs it unloaded and under load, with
// the default number of threads and with one, and summarises the samples.
//
//   quilm_latency [--frames N] [--warmup N] [--pass NAME]... [--tag KEY=VALUE]...
//   quilm_latency --write-batch DIR [--batch-frames N]
//
// The first form prints one JSON object per pass on standard output:
// {"contender": "library", "pass": NAME, "threads": T, "us": [...]} with the
// tags as further string fields and the wall time of every timed frame in
// microseconds. The second writes the inputs of the Python and
// quilm-register runs: DIR/calib.txt and DIR/frames/frameNNNN_depth.raw.
#include <dlfcn.h>
#include <omp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calibration_files.h"
#include "depth_to_color.h"
#include "quilm_log.h"
#include "quilm_registration.h"
#include "scenes.h"

namespace {

using namespace quilm_bench;

constexpr ColourSize kColour = {640, 480, "640x480"};

// What one frame of a pass is: the depth image on the colour grid with the
// pass's switches, the same with surface fill, the colour image on the
// depth grid (with or without the visibility test), or the visibility mask.
enum class Work { kRegister, kSurface, kColorOnDepth, kColorOnDepthHidden, kVisible };

struct Pass {
  const char* name;
  Work work;
  bool distortion, gap_fill;
  // An entry point the pass needs that an older library may lack (its
  // mangled name, looked up in the loaded library), or null.
  const char* needs;
};

constexpr const char* kSetFill = "_ZN17QuilmRegistration7SetFillE9QuilmFill";
constexpr const char* kVisible = "_ZN17QuilmRegistration7VisibleEPKtiiiiPh";
constexpr const char* kHiddenColour = "_ZN17QuilmRegistration12ColorOnDepthEPKtiiPKhiiiPh14QuilmOcclusion";

const Pass kPasses[] = {
    {"linear", Work::kRegister, false, false, nullptr},
    {"distorted", Work::kRegister, true, false, nullptr},
    {"gapfill", Work::kRegister, false, true, nullptr},
    {"distorted_gapfill", Work::kRegister, true, true, nullptr},
    {"distorted_surface", Work::kSurface, true, false, kSetFill},
    {"color_on_depth", Work::kColorOnDepth, false, false, nullptr},
    {"color_on_depth_hidden", Work::kColorOnDepthHidden, false, false, kHiddenColour},
    {"visible", Work::kVisible, false, false, kVisible},
};

// Whether the library this process loaded has what the pass calls.
bool Available(const Pass& p) { return p.needs == nullptr || ::dlsym(RTLD_DEFAULT, p.needs) != nullptr; }

struct Options {
  int frames = 500;
  int warmup = 20;
  std::vector<std::string> passes;  // empty: all
  std::vector<std::pair<std::string, std::string>> tags;
  std::string batch_dir;
  int batch_frames = 60;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "quilm_latency: %s\n"
               "usage: quilm_latency [--frames N] [--warmup N] [--pass NAME]... [--tag KEY=VALUE]...\n"
               "       quilm_latency --write-batch DIR [--batch-frames N]\n",
               why);
  std::exit(2);
}

int PositiveNumber(const char* text, const char* option) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 1 || n > 1000000) {
    Usage((std::string(option) + " takes a number from 1 to 1000000").c_str());
  }
  return int(n);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Usage(("missing value after " + arg).c_str());
    const char* value = argv[++i];
    if (arg == "--frames") {
      o.frames = PositiveNumber(value, "--frames");
    } else if (arg == "--warmup") {
      o.warmup = PositiveNumber(value, "--warmup");
    } else if (arg == "--pass") {
      o.passes.emplace_back(value);
    } else if (arg == "--tag") {
      const char* eq = std::strchr(value, '=');
      if (eq == nullptr || eq == value) Usage("--tag takes KEY=VALUE");
      o.tags.emplace_back(std::string(value, eq), std::string(eq + 1));
    } else if (arg == "--write-batch") {
      o.batch_dir = value;
    } else if (arg == "--batch-frames") {
      o.batch_frames = PositiveNumber(value, "--batch-frames");
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  for (const std::string& name : o.passes) {
    bool known = false;
    for (const Pass& p : kPasses) known = known || name == p.name;
    if (!known) Usage(("unknown pass " + name).c_str());
  }
  return o;
}

bool Selected(const Options& o, const Pass& p) {
  if (o.passes.empty()) return true;
  for (const std::string& name : o.passes) {
    if (name == p.name) return true;
  }
  return false;
}

// Frames of one pass; each call is timed alone.
class Runner {
 public:
  explicit Runner(const Pass& pass) : pass_(pass), depth_(RoomScene(true)), colour_(SampleColour(kColour)) {
    const SW_QUILM calibration = SampleCalibration(kColour, true);
    if (pass.work == Work::kRegister) {
      engine_.LoadParameters(&calibration);
      engine_.EnableDistortion(pass.distortion);
      engine_.EnableDepthGapFill(pass.gap_fill);
      engine_.PrepareDepthResolution(kDepthW, kDepthH);
    } else {
      registration_.LoadParameters(&calibration);
      registration_.EnableDistortion(pass.distortion);
      if (pass.work == Work::kSurface) registration_.SetFill(QuilmFill::kSurface);
    }
    out_.resize(std::size_t(kColour.w) * std::size_t(kColour.h));
    on_depth_.resize(std::size_t(kDepthW) * std::size_t(kDepthH) * 3);
  }

  // Wall time of one frame in microseconds.
  double Frame() {
    const auto start = std::chrono::steady_clock::now();
    const int result = Run();
    const auto end = std::chrono::steady_clock::now();
    if (result != 0) {
      std::fprintf(stderr, "quilm_latency: a frame of pass %s failed\n", pass_.name);
      std::exit(1);
    }
    return std::chrono::duration<double, std::micro>(end - start).count();
  }

 private:
  int Run() {
    switch (pass_.work) {
      case Work::kRegister:
        return engine_.QUILM(depth_.data(), kDepthW, kDepthH, out_.data(), kColour.w, kColour.h);
      case Work::kSurface:
        return registration_.Register(depth_.data(), kDepthW, kDepthH, out_.data(), kColour.w, kColour.h);
      case Work::kColorOnDepth:
        return registration_.ColorOnDepth(depth_.data(), kDepthW, kDepthH, colour_.data(), kColour.w,
                                          kColour.h, 3, on_depth_.data());
      case Work::kColorOnDepthHidden:
        return registration_.ColorOnDepth(depth_.data(), kDepthW, kDepthH, colour_.data(), kColour.w,
                                          kColour.h, 3, on_depth_.data(), QuilmOcclusion::kHide);
      case Work::kVisible:
        return registration_.Visible(depth_.data(), kDepthW, kDepthH, kColour.w, kColour.h, on_depth_.data());
    }
    return -1;
  }

  const Pass& pass_;
  DepthScene depth_;
  std::vector<std::uint8_t> colour_;
  DepthToColor engine_;
  QuilmRegistration registration_;
  std::vector<std::uint16_t> out_;
  std::vector<std::uint8_t> on_depth_;
};

void PrintSamples(const Options& o, const Pass& p, const std::vector<double>& us) {
  std::printf("{\"contender\": \"library\", \"pass\": \"%s\", \"threads\": %d", p.name, omp_get_max_threads());
  for (const auto& tag : o.tags) std::printf(", \"%s\": \"%s\"", tag.first.c_str(), tag.second.c_str());
  std::printf(", \"us\": [");
  for (std::size_t i = 0; i < us.size(); ++i) std::printf("%s%.1f", i ? ", " : "", us[i]);
  std::printf("]}\n");
  std::fflush(stdout);
}

void WriteBatch(const Options& o) {
  const std::string frames = o.batch_dir + "/frames";
  ::mkdir(o.batch_dir.c_str(), 0777);
  ::mkdir(frames.c_str(), 0777);
  quilm_tools::WriteParameterText(o.batch_dir + "/calib.txt", SampleCalibration(kColour, true));
  const DepthScene depth = RoomScene(true);
  for (int f = 0; f < o.batch_frames; ++f) {
    char name[64];
    std::snprintf(name, sizeof name, "/frame%04d_depth.raw", f);
    std::ofstream out(frames + name, std::ios::binary);
    // Little-endian 16-bit, as quilm-register reads raw depth.
    for (std::uint16_t d : depth) {
      const char bytes[2] = {char(d & 0xFF), char(d >> 8)};
      out.write(bytes, 2);
    }
    if (!out) {
      std::fprintf(stderr, "quilm_latency: cannot write %s%s\n", frames.c_str(), name);
      std::exit(1);
    }
  }
}

// The library's messages (parameter dump, a timing line per frame) would
// only slow the frames down and clutter the output.
void Drop(int, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (!o.batch_dir.empty()) {
    WriteBatch(o);
    return 0;
  }
  quilm_set_log_handler(Drop, nullptr);
  for (const Pass& p : kPasses) {
    if (!Selected(o, p)) continue;
    if (!Available(p)) {
      std::fprintf(stderr, "quilm_latency: pass %s left out: the library has no %s\n", p.name, p.needs);
      continue;
    }
    Runner runner(p);
    for (int i = 0; i < o.warmup; ++i) runner.Frame();
    std::vector<double> us;
    us.reserve(std::size_t(o.frames));
    for (int i = 0; i < o.frames; ++i) us.push_back(runner.Frame());
    PrintSamples(o, p, us);
  }
  return 0;
}
