// The registration element's time per frame beside the library call it
// makes, on the same frames and settings: 640 x 480 depth to a 1280 x 720
// colour image, lens model on, each fill mode. The element's time is a
// pair pushed through its two pads and the output taken from its source
// pad (GstHarness, non-live), so it includes the pairing, the mapping of
// the buffers and the hand-over to the aggregating thread. Names are
// gst/<library|element>/<fill>.
//
// The CPU column is the whole process's CPU time per frame (every thread:
// the pushing thread, the element's aggregating thread, the library's
// workers), the figure that holds on a machine that other work shares;
// compare with OMP_NUM_THREADS=1, where the wall clock of a loaded
// machine says more about the scheduler than about the element.
#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <quilm_log.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "calibration_files.h"
#include "quilm_registration.h"
#include "register_element.h"
#include "scenes.h"

namespace {

using quilm_bench::kColourSizes;
using quilm_bench::kDepthH;
using quilm_bench::kDepthW;

const quilm_bench::ColourSize& Colour() { return kColourSizes[1]; }  // 1280 x 720

struct Fill {
  const char* name;
  QuilmFill fill;
};
constexpr Fill kFills[] = {{"none", QuilmFill::kNone}, {"gap", QuilmFill::kGap}, {"surface", QuilmFill::kSurface}};

void Library(benchmark::State& state, QuilmFill fill) {
  const SW_QUILM record = quilm_bench::SampleCalibration(Colour(), true);
  QuilmRegistration reg;
  reg.LoadParameters(&record);
  reg.EnableDistortion(true);
  reg.SetFill(fill);
  const quilm_bench::DepthScene depth = quilm_bench::RoomScene(true);
  std::vector<std::uint16_t> out(std::size_t(Colour().w) * std::size_t(Colour().h));
  reg.Register(depth.data(), kDepthW, kDepthH, out.data(), Colour().w, Colour().h);  // tables prepared
  for (auto _ : state) {
    reg.Register(depth.data(), kDepthW, kDepthH, out.data(), Colour().w, Colour().h);
    benchmark::DoNotOptimize(out.data());
  }
}

GstBuffer* Wrap(const void* data, std::size_t size) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  gst_buffer_fill(buffer, 0, data, size);
  return buffer;
}

void Element(benchmark::State& state, const char* fill) {
  const SW_QUILM record = quilm_bench::SampleCalibration(Colour(), true);
  char dir[] = "/tmp/dorvak_gst_bench_XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string calibration = std::string(dir) + "/calibration.bin";
  quilm_tools::WriteCalibrationImage(calibration, record);

  GstElement* element = gst_element_factory_make("dorvakregister", nullptr);
  gst_util_set_object_arg(G_OBJECT(element), "calibration", calibration.c_str());
  gst_util_set_object_arg(G_OBJECT(element), "distortion", "true");
  gst_util_set_object_arg(G_OBJECT(element), "fill", fill);
  GstHarness* depth_h = gst_harness_new_with_element(element, "depth", "src");
  GstHarness* color_h = gst_harness_new_with_element(element, "color", nullptr);
  gst_harness_set_live(depth_h, FALSE);
  gst_harness_set_live(color_h, FALSE);
  gst_harness_set_src_caps_str(depth_h, ("video/x-raw,format=GRAY16_LE,width=" + std::to_string(kDepthW) +
                                         ",height=" + std::to_string(kDepthH) + ",framerate=30/1")
                                            .c_str());
  gst_harness_set_src_caps_str(color_h, ("video/x-raw,format=RGB,width=" + std::to_string(Colour().w) +
                                         ",height=" + std::to_string(Colour().h) + ",framerate=30/1")
                                            .c_str());
  const quilm_bench::DepthScene depth = quilm_bench::RoomScene(true);
  const std::vector<std::uint8_t> rgb = quilm_bench::SampleColour(Colour());
  GstBuffer* depth_buffer = Wrap(depth.data(), depth.size() * 2);
  GstBuffer* color_buffer = Wrap(rgb.data(), rgb.size());

  // Each push shares the frame's memory (a copy of the buffer's header
  // only), as a source hands on the same kind of buffer every frame.
  GstClockTime pts = 0;
  auto one_frame = [&] {
    GstBuffer* d = gst_buffer_copy(depth_buffer);
    GstBuffer* c = gst_buffer_copy(color_buffer);
    GST_BUFFER_PTS(d) = GST_BUFFER_PTS(c) = pts;
    pts += 33 * GST_MSECOND;
    gst_harness_push(depth_h, d);
    gst_harness_push(color_h, c);
    GstBuffer* out = gst_harness_pull(depth_h);
    benchmark::DoNotOptimize(out);
    if (out) gst_buffer_unref(out);
  };
  one_frame();  // tables prepared, caps and pool set
  for (auto _ : state) one_frame();

  gst_buffer_unref(depth_buffer);
  gst_buffer_unref(color_buffer);
  gst_harness_teardown(depth_h);
  gst_harness_teardown(color_h);
  gst_object_unref(element);
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  GST_ELEMENT_REGISTER(dorvakregister, nullptr);
  // The library's per-frame timing line is the same for both contenders:
  // not printed here.
  quilm_set_log_handler([](int, const char*, void*) {}, nullptr);
  for (const Fill& f : kFills) {
    benchmark::RegisterBenchmark((std::string("gst/library/") + f.name).c_str(), Library, f.fill)
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("gst/element/") + f.name).c_str(), Element, f.name)
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
