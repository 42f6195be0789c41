// quilm_groundtruth: how right the registration modes are, measured on an
// analytically rendered scene (bench_scene.h) against its ground truth, for
// the lens models off and on and colour images of 640 x 480, 1280 x 720 and
// 1920 x 1080 from 640 x 480 depth; beside OpenCV's registerDepth on the
// same inputs when built with it. Prints one markdown table per
// configuration, then the quality targets of the library with the lens
// models on, each met or missed, then the visibility test's targets on
// other rigs (the colour camera moved, rolled, its image turned; lens
// models on, colour 1280 x 720). A missed target is a measurement, not a
// failure: the exit status is 0 unless the program could not run.
//
//   quilm_groundtruth [--filter REGEX] [--frames N]
#include <omp.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_scene.h"
#include "quilm_log.h"
#include "quilm_registration.h"
#include "render.h"
#include "report.h"

#if defined(QUILM_GROUNDTRUTH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/rgbd/depth.hpp>
#endif

namespace {

using groundtruth::ModeResult;
using groundtruth::View;

struct Config {
  bool lens;
  int width, height;
  std::string Name() const {
    return std::string(lens ? "lens-on/" : "lens-off/") + std::to_string(width) + "x" + std::to_string(height);
  }
  std::string Title() const {
    return std::string(lens ? "Lens models on" : "Lens models off") + ", colour " + std::to_string(width) + " × " +
           std::to_string(height);
  }
};

// The target sizes first, in the order of the targets' table.
const Config kConfigs[] = {{true, 1280, 720},  {true, 1920, 1080},  {true, 640, 480},
                           {false, 1280, 720}, {false, 1920, 1080}, {false, 640, 480}};

void KeepMessage(int level, const char* message, void* user) {
  if (level == QUILM_LOG_ERROR) *static_cast<std::string*>(user) += message;
}

class LibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One frame of a configuration, and one engine for it that keeps its
// prepared tables from frame to frame.
struct Frame {
  const Config& config;
  const groundtruth::Rig& rig;
  const View& view;
  QuilmRegistration& reg;
  std::string& library_errors;  // what the library reported
};

// A depth image on the colour grid or a colour image on the depth grid.
struct Output {
  std::vector<std::uint16_t> depth;
  std::vector<std::uint8_t> color;
};

// Registers one frame into `out`; throws LibraryError when the registration
// refuses it.
using RunFn = std::function<void(const Frame&, Output& out)>;

struct Contender {
  const char* name;
  bool color_on_depth;  // else depth on the colour grid
  RunFn run;            // empty: not available in this build
  const char* missing;  // why, when not available
};

void CheckLibrary(const Frame& f, int result) {
  if (result != 0) throw LibraryError("the library refused the frame: " + f.library_errors);
}

void RegisterDepth(const Frame& f, Output& out, QuilmFill fill) {
  f.reg.SetFill(fill);
  out.depth.resize(std::size_t(f.view.color_width) * std::size_t(f.view.color_height));
  CheckLibrary(f, f.reg.Register(f.view.depth.data(), f.view.depth_width, f.view.depth_height, out.depth.data(),
                                 f.view.color_width, f.view.color_height));
}

void ColorOnDepth(const Frame& f, Output& out, QuilmOcclusion occlusion) {
  out.color.resize(3 * std::size_t(f.view.depth_width) * std::size_t(f.view.depth_height));
  CheckLibrary(f, f.reg.ColorOnDepth(f.view.depth.data(), f.view.depth_width, f.view.depth_height,
                                     f.view.color.data(), f.view.color_width, f.view.color_height, 3,
                                     out.color.data(), occlusion));
}

#if defined(QUILM_GROUNDTRUTH_OPENCV)
// registerDepth models the colour lens (in OpenCV's order k1, k2, p1, p2,
// k3) but has no parameter for the depth lens: with the lens models on, the
// depth image goes in as the depth camera delivers it, distortion and all.
void OpenCvRegisterDepth(const Frame& f, Output& out, bool dilation) {
  const SW_QUILM& q = f.rig.calibration();
  const cv::Matx33f depth_k(q.d_intr_p[0], 0, q.d_intr_p[2], 0, q.d_intr_p[1], q.d_intr_p[3], 0, 0, 1);
  const cv::Matx33f color_k(q.c_intr_p[0], 0, q.c_intr_p[2], 0, q.c_intr_p[1], q.c_intr_p[3], 0, 0, 1);
  cv::Mat color_lens;
  if (f.config.lens) color_lens = (cv::Mat_<float>(1, 5) << q.c_k[0], q.c_k[1], q.c_k[3], q.c_k[4], q.c_k[2]);
  // Depth in millimetres in, the translation in metres.
  cv::Matx44f rt = cv::Matx44f::eye();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) rt(i, j) = q.quilm_r[3 * i + j];
    rt(i, 3) = q.quilm_t[i] / 1000.0f;
  }
  const cv::Mat depth(f.view.depth_height, f.view.depth_width, CV_16UC1,
                      const_cast<std::uint16_t*>(f.view.depth.data()));
  // registerDepth assigns a matrix of its own to its output on every call
  // (an output given to it is replaced, not written into), so its result is
  // copied into ours; the copy is part of what a caller of it pays.
  cv::Mat registered;
  cv::rgbd::registerDepth(depth_k, color_k, color_lens, rt, depth, cv::Size(f.view.color_width, f.view.color_height),
                          registered, dilation);
  if (registered.type() != CV_16UC1 || registered.cols != f.view.color_width ||
      registered.rows != f.view.color_height) {
    throw LibraryError("registerDepth gave an output of another size or type");
  }
  out.depth.resize(std::size_t(f.view.color_width) * std::size_t(f.view.color_height));
  registered.copyTo(cv::Mat(f.view.color_height, f.view.color_width, CV_16UC1, out.depth.data()));
}
#endif

std::vector<Contender> Contenders() {
  std::vector<Contender> list{
      {"plain pass", false, [](const Frame& f, Output& o) { RegisterDepth(f, o, QuilmFill::kNone); }, ""},
      {"2×2 gap fill", false, [](const Frame& f, Output& o) { RegisterDepth(f, o, QuilmFill::kGap); }, ""},
      {"surface fill", false, [](const Frame& f, Output& o) { RegisterDepth(f, o, QuilmFill::kSurface); }, ""},
      {"colour on depth", true, [](const Frame& f, Output& o) { ColorOnDepth(f, o, QuilmOcclusion::kIgnore); }, ""},
      {"colour on depth, occlusion test", true,
       [](const Frame& f, Output& o) { ColorOnDepth(f, o, QuilmOcclusion::kHide); }, ""},
  };
#if defined(QUILM_GROUNDTRUTH_OPENCV)
  list.push_back({"OpenCV registerDepth", false, [](const Frame& f, Output& o) { OpenCvRegisterDepth(f, o, false); },
                  ""});
  list.push_back({"OpenCV registerDepth, dilation", false,
                  [](const Frame& f, Output& o) { OpenCvRegisterDepth(f, o, true); }, ""});
#else
  list.push_back({"OpenCV registerDepth", false, nullptr, "not built with OpenCV"});
  list.push_back({"OpenCV registerDepth, dilation", false, nullptr, "not built with OpenCV"});
#endif
  return list;
}

// The CPU time of the calling thread, in milliseconds.
double ThreadMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// Everything runs on one thread: where points from two threads' blocks
// meet on one colour pixel either may stay, so only one thread gives the
// same figures in every run; and the CPU time of one thread hardly depends
// on what else the machine runs (speed on all cores is quilm_bench's
// business). The time is the median of `frames` frames after the measured
// one.
ModeResult Measure(const Contender& c, const Frame& frame, int frames) {
  ModeResult r;
  r.mode = c.name;
  if (!c.run) {
    r.missing = c.missing;
    return r;
  }
  Output out;
  try {
    frame.library_errors.clear();
    c.run(frame, out);
  } catch (const LibraryError& e) {
    r.missing = e.what();
    return r;
  }
  if (c.color_on_depth) {
    r.color = groundtruth::MeasureColorOnDepth(frame.view, out.color.data());
  } else {
    r.depth = groundtruth::MeasureDepthOnColor(frame.view, out.depth.data());
  }
  if (frames > 0) {
    std::vector<double> ms;
    for (int i = 0; i < frames; ++i) {
      const double start = ThreadMilliseconds();
      c.run(frame, out);
      ms.push_back(ThreadMilliseconds() - start);
    }
    std::nth_element(ms.begin(), ms.begin() + long(ms.size() / 2), ms.end());
    r.ms = ms[ms.size() / 2];
  }
  return r;
}

// --- Targets of the library with the lens models on ----------------------

struct Target {
  const char* measure;
  const char* mode;
  double (*value)(const ModeResult&);
  bool at_least;  // else at most
  double bound[3];  // 1280 x 720, 1920 x 1080, 640 x 480 (kConfigs' order)
};

double DepthCoverage(const ModeResult& r) { return r.depth ? r.depth->Coverage() : NAN; }
double DepthGross(const ModeResult& r) { return r.depth ? r.depth->Gross() : NAN; }
double DepthShadow(const ModeResult& r) { return r.depth ? r.depth->ShadowFill() : NAN; }
double Ghosting(const ModeResult& r) { return r.color ? r.color->Ghosting() : NAN; }
double GhostingInner(const ModeResult& r) { return r.color ? r.color->GhostingInner() : NAN; }
double WrongColor(const ModeResult& r) { return r.color ? r.color->WrongColor() : NAN; }

const Target kTargets[] = {
    {"surface fill coverage", "surface fill", DepthCoverage, true, {99.0, 98.5, 99.0}},
    {"surface fill gross", "surface fill", DepthGross, false, {0.5, 0.5, 0.5}},
    {"surface fill shadow fill", "surface fill", DepthShadow, false, {0.5, 0.5, 0.5}},
    {"colour on depth with occlusion: ghosting, all hidden depth pixels", "colour on depth, occlusion test", Ghosting,
     false, {1.0, 1.0, 1.0}},
    {"the same, hidden depth pixels with no seen neighbour", "colour on depth, occlusion test", GhostingInner, false,
     {0.1, 0.1, 0.1}},
    {"colour on depth with occlusion: wrong colour", "colour on depth, occlusion test", WrongColor, false,
     {1.0, 1.0, 1.0}},
};

std::string TargetCell(const Target& t, std::size_t size, const std::map<std::string, std::vector<ModeResult>>& runs) {
  char bound[32];
  std::snprintf(bound, sizeof bound, "%s %g %%", t.at_least ? "≥" : "≤", t.bound[size]);
  const auto run = runs.find(kConfigs[size].Name());
  if (run == runs.end()) return std::string(bound) + ": not run";
  for (const ModeResult& r : run->second) {
    if (r.mode != t.mode) continue;
    const double value = t.value(r);
    if (std::isnan(value)) return std::string(bound) + ": not measured";
    const bool met = t.at_least ? value >= t.bound[size] : value <= t.bound[size];
    return groundtruth::FormatPercent(value) + " (" + bound + "): " + (met ? "met" : "**missed**");
  }
  return std::string(bound) + ": not measured";
}

void PrintTargets(const std::map<std::string, std::vector<ModeResult>>& runs) {
  std::printf("## Targets, lens models on\n\n| measure | 1280 × 720 | 1920 × 1080 | 640 × 480 |\n|---|---|---|---|\n");
  for (const Target& t : kTargets) {
    std::printf("| %s | %s | %s | %s |\n", t.measure, TargetCell(t, 0, runs).c_str(), TargetCell(t, 1, runs).c_str(),
                TargetCell(t, 2, runs).c_str());
  }
}

// --- The visibility test on other rigs -----------------------------------

// Lone planes at steep slants, tilted several ways.
struct PlaneCase {
  double slant, turn;
};
const PlaneCase kLonePlanes[] = {{60.0, 0.0}, {80.0, 90.0}, {75.0, 225.0}};

// Whether the depth values around pixel i all lie within the depth jump of
// its own: where they do not, the depth image cannot tell a steep plane
// from a staircase of occluding edges (near a plane's horizon).
bool WithinTheJump(const View& view, int u, int v) {
  const double here = view.depth[view.DepthIndex(u, v)];
  for (int dv = -1; dv <= 1; ++dv) {
    for (int du = -1; du <= 1; ++du) {
      if (u + du < 0 || u + du >= view.depth_width || v + dv < 0 || v + dv >= view.depth_height) continue;
      const double there = view.depth[view.DepthIndex(u + du, v + dv)];
      if (there == 0 || here > there * (1.0 + QuilmRegistration::kDefaultDepthJump) ||
          there > here * (1.0 + QuilmRegistration::kDefaultDepthJump)) {
        return false;
      }
    }
  }
  return true;
}

// How many of the depth pixels the colour camera sees on lone planes the
// occlusion test hides (it should hide none), and of how many: over the
// pixels the pass places on the colour image and whose neighbours lie
// within the depth jump.
struct LoneCount {
  std::size_t hidden = 0, seen = 0;
};
LoneCount LonePlanesHidden(const groundtruth::Rig& rig) {
  std::size_t seen = 0, hidden = 0;
  for (const PlaneCase& p : kLonePlanes) {
    const View view = groundtruth::Render(groundtruth::LonePlane(p.slant, p.turn), rig);
    QuilmRegistration reg;
    if (!reg.LoadParameters(&rig.calibration())) throw LibraryError("calibration refused");
    reg.EnableDistortion(rig.lens_on());
    std::vector<std::uint8_t> mask(view.depth.size()), landed(3 * view.depth.size());
    if (reg.Visible(view.depth.data(), view.depth_width, view.depth_height, view.color_width, view.color_height,
                    mask.data()) != 0 ||
        reg.ColorOnDepth(view.depth.data(), view.depth_width, view.depth_height, view.color.data(),
                         view.color_width, view.color_height, 3, landed.data()) != 0) {
      throw LibraryError("the library refused a lone plane");
    }
    for (int v = 0; v < view.depth_height; ++v) {
      for (int u = 0; u < view.depth_width; ++u) {
        const std::size_t i = view.DepthIndex(u, v);
        // Only what the pass places on the colour image can be seen at all
        // (colour images hold no black).
        const bool lands = landed[3 * i] != 0 || landed[3 * i + 1] != 0 || landed[3 * i + 2] != 0;
        if (view.depth_sight[i] != groundtruth::Sight::kSeen || !lands || !WithinTheJump(view, u, v)) continue;
        ++seen;
        hidden += mask[i] == 0;
      }
    }
  }
  return {hidden, seen};
}

struct RigResult {
  const groundtruth::RigVariant* variant;
  groundtruth::ColorQuality quality;
  LoneCount lone;
};

std::string Checked(double value, double bound) {
  return groundtruth::FormatPercent(value) + (value <= bound ? "" : " **missed**");
}

void PrintRigs(const std::vector<RigResult>& results) {
  std::printf("\n## The visibility test on other rigs\n\n"
              "Lens models on, colour 1280 × 720 (720 × 1280 turned), the room scene; lone planes: the share of the\n"
              "depth pixels the colour camera sees on three lone planes (slant 60°, 80°, 75°) that the test hides, over\n"
              "those whose neighbours lie within the depth jump (nearer the planes' horizon the depth image cannot\n"
              "tell a plane from a staircase of occluding edges).\n"
              "Targets: ghosting ≤ 1 %%, with no seen neighbour ≤ 0.1 %%, wrong colour ≤ 1 %%, no lone-plane pixel hidden.\n\n"
              "| rig | colour camera | coverage | ghosting | ghosting, no seen neighbour | wrong colour | lone planes hidden |\n"
              "|---|---|---:|---:|---:|---:|---:|\n");
  for (const RigResult& r : results) {
    std::printf("| `rig/%s` | %s | %s | %s | %s | %s | %zu of %zu%s |\n", r.variant->name, r.variant->where,
                groundtruth::FormatPercent(r.quality.Coverage()).c_str(), Checked(r.quality.Ghosting(), 1.0).c_str(),
                Checked(r.quality.GhostingInner(), 0.1).c_str(), Checked(r.quality.WrongColor(), 1.0).c_str(),
                r.lone.hidden, r.lone.seen, r.lone.hidden == 0 ? "" : " **missed**");
  }
  std::printf("\n");
}

// The rigs whose name `filter` finds: the occlusion test on the room scene
// and on lone planes.
std::vector<RigResult> RunRigs(const std::regex& filter, const groundtruth::Scene& scene, int threads,
                               std::string& library_errors) {
  std::vector<RigResult> results;
  for (int k = 0; k < groundtruth::kRigVariantCount; ++k) {
    const groundtruth::RigVariant& variant = groundtruth::kRigVariants[k];
    if (!std::regex_search(std::string("rig/") + variant.name, filter)) continue;
    const int width = variant.turned ? 720 : 1280, height = variant.turned ? 1280 : 720;
    const groundtruth::Rig rig(groundtruth::VariantCalibration(variant, 1280, 720), groundtruth::kBenchDepthWidth,
                               groundtruth::kBenchDepthHeight, width, height, true);
    omp_set_num_threads(threads);
    const View view = groundtruth::Render(scene, rig);
    QuilmRegistration reg;
    library_errors.clear();
    if (!reg.LoadParameters(&rig.calibration())) throw LibraryError("calibration refused: " + library_errors);
    reg.EnableDistortion(true);
    std::vector<std::uint8_t> colors(3 * view.depth.size());
    if (reg.ColorOnDepth(view.depth.data(), view.depth_width, view.depth_height, view.color.data(), view.color_width,
                         view.color_height, 3, colors.data(), QuilmOcclusion::kHide) != 0) {
      throw LibraryError("the library refused the frame: " + library_errors);
    }
    results.push_back({&variant, groundtruth::MeasureColorOnDepth(view, colors.data()),
                       LonePlanesHidden(rig)});
    omp_set_num_threads(1);
  }
  return results;
}

int Usage(std::FILE* to, const char* argv0) {
  std::fprintf(to,
               "usage: %s [--filter REGEX] [--frames N]\n"
               "  --filter REGEX  only the configurations whose name REGEX finds:\n"
               "                  lens-on/1280x720, lens-on/1920x1080, lens-on/640x480, lens-off/...,\n"
               "                  rig/left, rig/diagonal, ... (the visibility test on other rigs)\n"
               "  --frames N      frames timed per mode, median printed (default 5; 0: no timing)\n",
               argv0);
  return to == stdout ? 0 : 2;
}

int Run(const std::regex& filter, int frames) {
  // The rendering below runs on every core; the registrations on one.
  const int threads = omp_get_max_threads();
  std::printf("# Registration against ground truth\n\n"
              "Depth 640 × 480 (millimetres, truncated), colour camera 50 mm to the right; one thread, time the\n"
              "median CPU time of %d frames.\n\n",
              frames);
  const groundtruth::Scene scene = groundtruth::BenchScene();
  const std::vector<Contender> contenders = Contenders();
  // The library's messages (the parameter dump of every load, a timing
  // line per frame) are kept out of the report; its errors are reported.
  std::string library_errors;
  quilm_set_log_handler(KeepMessage, &library_errors);
#if defined(QUILM_GROUNDTRUTH_OPENCV)
  cv::setNumThreads(1);
#endif
  std::map<std::string, std::vector<ModeResult>> runs;
  for (const Config& config : kConfigs) {
    if (!std::regex_search(config.Name(), filter)) continue;
    const groundtruth::Rig rig(groundtruth::BenchCalibration(config.width, config.height),
                               groundtruth::kBenchDepthWidth, groundtruth::kBenchDepthHeight, config.width,
                               config.height, config.lens);
    omp_set_num_threads(threads);
    const View view = groundtruth::Render(scene, rig);
    omp_set_num_threads(1);
    QuilmRegistration reg;
    library_errors.clear();
    if (!reg.LoadParameters(&rig.calibration())) throw LibraryError("calibration refused: " + library_errors);
    reg.EnableDistortion(config.lens);
    const Frame frame{config, rig, view, reg, library_errors};
    std::vector<ModeResult> rows;
    for (const Contender& c : contenders) rows.push_back(Measure(c, frame, frames));
    std::printf("## %s (`%s`)\n\n%s.\n\n%s\n", config.Title().c_str(), config.Name().c_str(),
                groundtruth::DescribeView(view).c_str(), groundtruth::MarkdownTable(rows).c_str());
    std::fflush(stdout);
    runs[config.Name()] = std::move(rows);
  }
  const std::vector<RigResult> rigs = RunRigs(filter, scene, threads, library_errors);
  if (runs.empty() && rigs.empty()) {
    std::fprintf(stderr, "quilm_groundtruth: no configuration matches the filter\n");
    return 2;
  }
  if (!runs.empty()) PrintTargets(runs);
  if (!rigs.empty()) PrintRigs(rigs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string filter = ".";
  int frames = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(stdout, argv[0]);
    if ((arg == "--filter" || arg == "--frames") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--filter") {
        filter = value;
      } else {
        char* end = nullptr;
        const long n = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || n < 0 || n > 1000) return Usage(stderr, argv[0]);
        frames = int(n);
      }
      continue;
    }
    return Usage(stderr, argv[0]);
  }
  try {
    return Run(std::regex(filter), frames);
  } catch (const std::regex_error& e) {
    std::fprintf(stderr, "quilm_groundtruth: bad --filter '%s': %s\n", filter.c_str(), e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quilm_groundtruth: %s\n", e.what());
    return 1;
  }
}
