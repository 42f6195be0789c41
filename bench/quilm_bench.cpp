// Speed of the registration library beside, in the same run, the plain
// scalar reference, the memory floor of a frame and (when built with it)
// OpenCV's registerDepth on the same frame.
//
//   build/<dir>/bench/quilm_bench --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true 2>/dev/null
// (the library prints a timing line per frame on stderr). With
// --benchmark_format=json, bench/ratios.py turns the medians into the
// ratios that matter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "depth_to_color_impl.h"
#include "quilm_registration.h"
#include "reference.h"
#include "scenes.h"

#if defined(QUILM_BENCH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/rgbd/depth.hpp>
#endif

namespace {

using namespace quilm_bench;

// Four sloped planes meeting at depth steps, 300 small objects (3 to 20
// pixels across, 0.2 to 1.5 m in front of the planes) and 10 % scattered
// holes: many occlusion edges, short runs of one surface.
DepthScene PlanesScene() {
  struct Object {
    int u0, v0, u1, v1;
    double z;
  };
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  std::vector<Object> objects;
  for (int k = 0; k < 300; ++k) {
    const int u = int(U(rng) * kDepthW), v = int(U(rng) * kDepthH);
    const int w = 3 + int(U(rng) * 17), h = 3 + int(U(rng) * 17);
    objects.push_back({u, v, u + w, v + h, 600 + 1400 * U(rng)});
  }
  return Filled(
      [objects](int u, int v) {
        const int quadrant = (u >= kDepthW / 2) + 2 * (v >= kDepthH / 2);
        const double base[4] = {1800, 2600, 1400, 3200};
        const double su[4] = {2.0, -1.5, 0.8, 1.2}, sv[4] = {-1.0, 2.5, 3.0, -2.0};
        double z = base[quadrant] + su[quadrant] * u + sv[quadrant] * v;
        for (const Object& o : objects)
          if (u >= o.u0 && u < o.u1 && v >= o.v0 && v < o.v1) z = std::min(z, o.z);
        return z;
      },
      4.0, 0.10, 29);
}

// Close range: a hand-sized surface 250 to 330 mm away, seen by a colour
// camera whose focal length is a third of the depth camera's, so that most
// depth points land on a colour pixel another point reaches too.
DepthScene CloseScene() {
  return Filled(
      [](int u, int v) {
        const double du = u - 320.0, dv = v - 240.0;
        return 250.0 + 80.0 * (du * du + dv * dv) / (400.0 * 400.0);
      },
      2.0, 0.02, 31);
}

enum class SceneId { kRoom, kPlanes, kClose };

struct SceneSetup {
  SceneId id;
  const char* name;
  // Colour focal lengths relative to the depth camera's: below 1 packs
  // several depth points onto one colour pixel.
  float colour_zoom;
};
const SceneSetup kScenes[] = {{SceneId::kRoom, "room", 1.0f},
                              {SceneId::kPlanes, "planes", 1.0f},
                              {SceneId::kClose, "close", 1.0f / 3.0f}};

const DepthScene& Scene(SceneId id = SceneId::kRoom, bool noise = true) {
  static const DepthScene room = RoomScene(true), smooth = RoomScene(false), planes = PlanesScene(),
                          close = CloseScene();
  switch (id) {
    case SceneId::kPlanes: return planes;
    case SceneId::kClose: return close;
    case SceneId::kRoom: break;
  }
  return noise ? room : smooth;
}

struct PassSetup {
  bool distortion, gap_fill;
  const char* name;
};
const PassSetup kPasses[] = {{false, false, "linear/plain"},
                             {false, true, "linear/gapfill"},
                             {true, false, "distorted/plain"},
                             {true, true, "distorted/gapfill"}};

std::unique_ptr<DepthToColorImpl> Engine(const SW_QUILM& q, const PassSetup& p) {
  auto engine = std::make_unique<DepthToColorImpl>();
  // The record load prints its values; keep them out of the report.
  std::fflush(stdout);
  const int saved = dup(1), null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  engine->LoadParameters(&q);
  std::fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
  engine->PrepareDepthResolution(kDepthW, kDepthH);
  engine->EnableDistortion(p.distortion);
  engine->EnableDepthGapFill(p.gap_fill);
  return engine;
}

void Library(benchmark::State& state, PassSetup p, SceneSetup scene, ColourSize c) {
  auto engine = Engine(SampleCalibration(c, true, scene.colour_zoom), p);
  std::vector<std::uint16_t> out(std::size_t(c.w * c.h));
  const DepthScene& depth = Scene(scene.id);
  for (auto _ : state) {
    engine->QUILM(depth.data(), kDepthW, kDepthH, out.data(), c.w, c.h);
    benchmark::DoNotOptimize(out.data());
  }
}

void Reference(benchmark::State& state, PassSetup p, ColourSize c) {
  const SW_QUILM q = SampleCalibration(c, true);
  const auto table = p.distortion ? ref::DistortedTable(q, kDepthW, kDepthH)
                                  : ref::LinearTable(q, kDepthW, kDepthH);
  ref::Settings s;
  s.distortion = p.distortion;
  s.gap_fill = p.gap_fill;
  const ref::Frame f{Scene().data(), kDepthW, kDepthH, c.w, c.h};
  for (auto _ : state) benchmark::DoNotOptimize(ref::Register(q, s, table, f));
}

// The colour image on the depth grid: the same projection as the pass, a
// gather of one colour pixel per kept depth pixel instead of the scatter.
std::unique_ptr<QuilmRegistration> Registration(const SW_QUILM& q, bool distortion);

void ColorOnDepthLibrary(benchmark::State& state, bool distortion, SceneSetup scene, ColourSize c) {
  auto reg = Registration(SampleCalibration(c, true, scene.colour_zoom), distortion);
  const auto rgb = SampleColour(c);
  const DepthScene& depth = Scene(scene.id);
  std::vector<std::uint8_t> out(std::size_t(kDepthW * kDepthH) * 3);
  for (auto _ : state) {
    reg->ColorOnDepth(depth.data(), kDepthW, kDepthH, rgb.data(), c.w, c.h, 3, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

// A QuilmRegistration with the sample calibration (its dump kept out of
// the report).
std::unique_ptr<QuilmRegistration> Registration(const SW_QUILM& q, bool distortion) {
  auto reg = std::make_unique<QuilmRegistration>();
  std::fflush(stdout);
  const int saved = dup(1), null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  reg->LoadParameters(&q);
  std::fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
  reg->EnableDistortion(distortion);
  return reg;
}

// Surface fill on a scene, beside the plain pass of the same path, scene
// and colour size (quilm/<path>/plain/<scene>/<size>).
void SurfaceLibrary(benchmark::State& state, bool distortion, SceneSetup scene, ColourSize c) {
  auto reg = Registration(SampleCalibration(c, true, scene.colour_zoom), distortion);
  reg->SetFill(QuilmFill::kSurface);
  std::vector<std::uint16_t> out(std::size_t(c.w * c.h));
  const DepthScene& depth = Scene(scene.id);
  reg->Register(depth.data(), kDepthW, kDepthH, out.data(), c.w, c.h);  // prepares
  for (auto _ : state) {
    reg->Register(depth.data(), kDepthW, kDepthH, out.data(), c.w, c.h);
    benchmark::DoNotOptimize(out.data());
  }
}

void SurfaceReference(benchmark::State& state, bool distortion, ColourSize c) {
  const SW_QUILM q = SampleCalibration(c, true);
  const auto table = distortion ? ref::DistortedTable(q, kDepthW, kDepthH)
                                : ref::LinearTable(q, kDepthW, kDepthH);
  ref::Settings s;
  s.distortion = distortion;
  const ref::Frame f{Scene().data(), kDepthW, kDepthH, c.w, c.h};
  for (auto _ : state) {
    benchmark::DoNotOptimize(ref::SurfaceFill(q, s, table, f, QuilmRegistration::kDefaultDepthJump));
  }
}

// Colour on the depth grid with the visibility test, beside the call
// without it (color_on_depth/<path>/<size> on the room scene,
// color_on_depth/<path>/<scene>/<size> on the others).
void ColorOnDepthHiding(benchmark::State& state, bool distortion, SceneSetup scene, ColourSize c) {
  auto reg = Registration(SampleCalibration(c, true, scene.colour_zoom), distortion);
  const auto rgb = SampleColour(c);
  const DepthScene& depth = Scene(scene.id);
  std::vector<std::uint8_t> out(std::size_t(kDepthW * kDepthH) * 3);
  for (auto _ : state) {
    reg->ColorOnDepth(depth.data(), kDepthW, kDepthH, rgb.data(), c.w, c.h, 3, out.data(),
                      QuilmOcclusion::kHide);
    benchmark::DoNotOptimize(out.data());
  }
}

// The same on the room scene with the colour camera 50 mm before the depth
// camera and none beside it (color_on_depth_hide_in_front/<path>/<size>):
// the test walks from the epipole there, not along sheared rows.
void ColorOnDepthHidingInFront(benchmark::State& state, bool distortion, ColourSize c) {
  SW_QUILM q = SampleCalibration(c, true);
  for (int i = 0; i < 3; ++i) q.quilm_t[i] = -50.0f * q.quilm_r[3 * i + 2];  // t = -R (0, 0, 50)
  auto reg = Registration(q, distortion);
  const auto rgb = SampleColour(c);
  std::vector<std::uint8_t> out(std::size_t(kDepthW * kDepthH) * 3);
  for (auto _ : state) {
    reg->ColorOnDepth(Scene().data(), kDepthW, kDepthH, rgb.data(), c.w, c.h, 3, out.data(),
                      QuilmOcclusion::kHide);
    benchmark::DoNotOptimize(out.data());
  }
}

void ColorOnDepthReference(benchmark::State& state, bool distortion, ColourSize c) {
  const SW_QUILM q = SampleCalibration(c, true);
  const auto table = distortion ? ref::DistortedTable(q, kDepthW, kDepthH)
                                : ref::LinearTable(q, kDepthW, kDepthH);
  ref::Settings s;
  s.distortion = distortion;
  const auto rgb = SampleColour(c);
  const ref::Frame f{Scene().data(), kDepthW, kDepthH, c.w, c.h};
  for (auto _ : state) benchmark::DoNotOptimize(ref::ColorOnDepth(q, s, table, f, rgb.data(), 3));
}

// The bytes a frame must touch, streamed on the same threads as a frame:
// the depth image and the table read, the output written. `copies` sets of
// buffers are used in turn: 1 keeps them in the cache like a frame loop does,
// 24 (over 100 MB) makes every pass come from main memory.
void MemoryFloor(benchmark::State& state, ColourSize c, int copies) {
  const std::size_t pixels = std::size_t(kDepthW) * kDepthH, out_pixels = std::size_t(c.w) * std::size_t(c.h);
  std::vector<std::vector<float>> tables(std::size_t(copies), std::vector<float>(3 * pixels, 1.0f));
  std::vector<std::vector<std::uint16_t>> depths(std::size_t(copies), Scene());
  std::vector<std::vector<std::uint16_t>> outs(std::size_t(copies), std::vector<std::uint16_t>(out_pixels, 0));
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::uint32_t* words = reinterpret_cast<const std::uint32_t*>(tables[turn].data());
    const std::uint16_t* depth = depths[turn].data();
    std::uint16_t* out = outs[turn].data();
    turn = (turn + 1) % std::size_t(copies);
    std::uint32_t sum = 0;
#pragma omp parallel reduction(^ : sum)
    {
      const std::size_t t = std::size_t(omp_get_thread_num()), n = std::size_t(omp_get_num_threads());
      const std::size_t b = pixels * t / n, e = pixels * (t + 1) / n;
      std::uint32_t local = 0;
      for (std::size_t i = 3 * b; i < 3 * e; ++i) local ^= words[i];
      for (std::size_t i = b; i < e; ++i) local ^= depth[i];
      const std::size_t ob = out_pixels * t / n, oe = out_pixels * (t + 1) / n;
      std::memset(out + ob, 0, (oe - ob) * 2);
      sum ^= local;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
}

void PrepareLibrary(benchmark::State& state) {
  auto engine = Engine(SampleCalibration(kColourSizes[0], true), kPasses[0]);
  for (auto _ : state) engine->PrepareDepthResolution(kDepthW, kDepthH);
}

void PrepareReference(benchmark::State& state) {
  const SW_QUILM q = SampleCalibration(kColourSizes[0], true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ref::LinearTable(q, kDepthW, kDepthH));
    benchmark::DoNotOptimize(ref::DistortedTable(q, kDepthW, kDepthH));
  }
}

#if defined(QUILM_BENCH_OPENCV)
struct OpenCvSetup {
  cv::Matx33f depth_K, color_K;
  cv::Matx44f Rt;
  cv::Mat depth;
};

// The same cameras without lens, in the form registerDepth takes: 16-bit
// depth in millimetres and the translation in metres.
OpenCvSetup OpenCvFor(const SW_QUILM& q, SceneId scene = SceneId::kRoom, bool noise = true) {
  OpenCvSetup s;
  s.depth_K = cv::Matx33f(q.d_intr_p[0], 0, q.d_intr_p[2], 0, q.d_intr_p[1], q.d_intr_p[3], 0, 0, 1);
  s.color_K = cv::Matx33f(q.c_intr_p[0], 0, q.c_intr_p[2], 0, q.c_intr_p[1], q.c_intr_p[3], 0, 0, 1);
  s.Rt = cv::Matx44f::eye();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) s.Rt(i, j) = q.quilm_r[3 * i + j];
    s.Rt(i, 3) = q.quilm_t[i] / 1000.0f;
  }
  s.depth = cv::Mat(kDepthH, kDepthW, CV_16UC1, const_cast<std::uint16_t*>(Scene(scene, noise).data()));
  return s;
}

void OpenCv(benchmark::State& state, bool dilation, SceneSetup scene, ColourSize c) {
  const OpenCvSetup s = OpenCvFor(SampleCalibration(c, false, scene.colour_zoom), scene.id);
  cv::Mat out;
  for (auto _ : state) {
    cv::rgbd::registerDepth(s.depth_K, s.color_K, cv::noArray(), s.Rt, s.depth, cv::Size(c.w, c.h),
                            out, dilation);
    benchmark::DoNotOptimize(out.data);
  }
}

// Share of the colour pixels that either registration fills on which both
// agree within one depth unit (pinhole cameras, no dilation, no gap fill).
// Where two depth pixels land on one colour pixel, registerDepth keeps the
// nearer and this library the later one; on a noisy surface the two often
// differ by more than a unit, so the figure is given with and without noise.
void Agreement(benchmark::State& state, ColourSize c, bool noise) {
  const SW_QUILM q = SampleCalibration(c, false);
  auto engine = Engine(q, kPasses[0]);
  std::vector<std::uint16_t> ours(std::size_t(c.w * c.h));
  engine->QUILM(Scene(SceneId::kRoom, noise).data(), kDepthW, kDepthH, ours.data(), c.w, c.h);
  const OpenCvSetup s = OpenCvFor(q, SceneId::kRoom, noise);
  cv::Mat theirs;
  cv::rgbd::registerDepth(s.depth_K, s.color_K, cv::noArray(), s.Rt, s.depth, cv::Size(c.w, c.h),
                          theirs, false);
  std::size_t filled = 0, agree = 0, only_ours = 0, only_theirs = 0, edge = 0;
  for (int v = 0; v < c.h; ++v) {
    for (int u = 0; u < c.w; ++u) {
      const int a = ours[std::size_t(v * c.w + u)], b = theirs.at<std::uint16_t>(v, u);
      if (a == 0 && b == 0) continue;
      ++filled;
      agree += (a != 0 && b != 0 && std::abs(a - b) <= 1);
      only_ours += (b == 0);
      only_theirs += (a == 0);
      edge += (a == 0 && (u == c.w - 1 || v == c.h - 1));
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(agree);
  state.counters["agree_percent"] = 100.0 * double(agree) / double(filled);
  state.counters["filled"] = double(filled);
  state.counters["only_ours"] = double(only_ours);
  state.counters["only_opencv"] = double(only_theirs);
  // registerDepth also fills the last row and column, which this library
  // leaves empty by design.
  state.counters["only_opencv_last_row_col"] = double(edge);
}
#endif

// Names: <contender>/<pass>/<scene>/<colour size>. Every scene runs at
// every colour size, with the surface fill beside its plain passes; the
// room scene also with the scalar reference, colour on depth (with and
// without the visibility test) and the memory floor.
void RegisterAll() {
  auto timed = [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kMicrosecond); };
  for (const ColourSize& c : kColourSizes) {
    for (const SceneSetup& scene : kScenes) {
      const std::string where = std::string("/") + scene.name + "/" + c.name;
      for (const PassSetup& p : kPasses) {
        timed(benchmark::RegisterBenchmark((std::string("quilm/") + p.name + where).c_str(), Library, p, scene, c));
      }
      for (bool distortion : {false, true}) {
        const std::string path = distortion ? "surface/distorted" : "surface/linear";
        timed(benchmark::RegisterBenchmark((path + where).c_str(), SurfaceLibrary, distortion, scene, c));
      }
#if defined(QUILM_BENCH_OPENCV)
      timed(benchmark::RegisterBenchmark(("opencv/plain" + where).c_str(), OpenCv, false, scene, c));
      timed(benchmark::RegisterBenchmark(("opencv/dilation" + where).c_str(), OpenCv, true, scene, c));
#endif
    }
    for (const PassSetup& p : kPasses) {
      timed(benchmark::RegisterBenchmark((std::string("reference/") + p.name + "/room/" + c.name).c_str(),
                                         Reference, p, c));
    }
    for (bool distortion : {false, true}) {
      const std::string path = distortion ? "distorted/" : "linear/";
      // The room scene keeps the names without a scene, so that its figures
      // compare across versions.
      for (const SceneSetup& scene : kScenes) {
        const std::string at = scene.id == SceneId::kRoom ? path + c.name : path + scene.name + "/" + c.name;
        timed(benchmark::RegisterBenchmark(("color_on_depth/" + at).c_str(), ColorOnDepthLibrary, distortion,
                                           scene, c));
        timed(benchmark::RegisterBenchmark(("color_on_depth_hide/" + at).c_str(), ColorOnDepthHiding,
                                           distortion, scene, c));
      }
      timed(benchmark::RegisterBenchmark(("color_on_depth_hide_in_front/" + path + c.name).c_str(),
                                         ColorOnDepthHidingInFront, distortion, c));
      timed(benchmark::RegisterBenchmark(("color_on_depth_reference/" + path + c.name).c_str(),
                                         ColorOnDepthReference, distortion, c));
      timed(benchmark::RegisterBenchmark(("surface_reference/" + path + "room/" + c.name).c_str(),
                                         SurfaceReference, distortion, c));
    }
    timed(benchmark::RegisterBenchmark((std::string("floor/memory/") + c.name).c_str(), MemoryFloor, c, 24));
    timed(benchmark::RegisterBenchmark((std::string("floor/cached/") + c.name).c_str(), MemoryFloor, c, 1));
#if defined(QUILM_BENCH_OPENCV)
    for (bool noise : {true, false}) {
      benchmark::RegisterBenchmark(
          (std::string("agreement/") + (noise ? "noisy/" : "smooth/") + c.name).c_str(), Agreement, c,
          noise)->Iterations(1);
    }
#endif
  }
  benchmark::RegisterBenchmark("prepare/library/640x480", PrepareLibrary)
      ->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("prepare/reference/640x480", PrepareReference)
      ->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Keep freed blocks in the process. Otherwise glibc returns large blocks
  // to the system and a registration that allocates its working buffers per
  // call (registerDepth does) pays page faults on every frame, or not,
  // depending on what ran before it. This is the faster setting for every
  // contender.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
