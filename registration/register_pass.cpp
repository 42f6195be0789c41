// The registration pass, depth on the colour grid (QUILM): both paths,
// linear and distorted, plain or with gap fill (gap_fill.h).
//
// All image arithmetic is single precision in a fixed order and the library
// is compiled without floating-point contraction, so a build gives the same
// bits whichever instruction set its kernels run on. The hot loops work on
// batches of eight pixels with the compiler's vector extensions; IEEE vector
// operations round exactly like their scalar forms, so the batches compute
// the same values a plain per-pixel loop would.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "depth_to_color_impl.h"
#include "frame_kernels.h"
#include "frame_steps.h"
#include "gap_fill.h"
#include "work_team.h"

namespace {

using namespace quilm::kernels;
using namespace quilm::gapfill;
using quilm::FrameTimer;

// Everything a thread needs to register its share of the depth pixels.
struct FrameSpan {
  const std::uint16_t* depth;
  const float* coeff;  // three floats per depth pixel
  std::size_t begin, end;
  DepthWindow window;
  int color_width, color_height;
  std::uint16_t* out;
  Band fill;  // gap fill: this thread's band of the table (fill.table null when off)
};

// What a pass does with its kept points: write the output or enter them
// into the gap-fill table.
enum class Sink { kOutput, kTable };

// What a thread carries from one batch of its span to the next.
struct SpanState {
  UnsharedBlocks unshared;
};

// Projects eight depth pixels and hands each kept one to the sink, in index
// order.
template <class Projection, Sink kSink>
QUILM_INLINE void RegisterBatch(const Projection& projection, const FrameSpan& s,
                                const std::uint16_t* depth, const float* coeff,
                                const PixelLimits& limits, SpanState& state) {
  const Landing landing =
      Land(projection, depth, coeff, s.window, s.color_width, s.color_height, limits);
  I8 keep = landing.keep;
  // The output step costs the same whatever lanes it keeps.
  if (kSink == Sink::kTable && !AnyLane(keep)) return;
  const F8 u = landing.u, v = landing.v, Z = landing.Z;
  const I8 uc = landing.uc, vc = landing.vc;
  const I8 z = __builtin_convertvector(Select(keep, Z, Splat(0.0f)), I8);

  // Colour pixel index of each kept lane (0 for the others), and the lanes
  // spilled to plain arrays for the in-order output step.
  const I8 index = (vc & keep) * s.color_width + (uc & keep);
  std::int32_t kept[kLanes], pixel[kLanes], depth_of[kLanes];
  std::memcpy(kept, &keep, sizeof kept);
  std::memcpy(pixel, &index, sizeof pixel);
  std::memcpy(depth_of, &z, sizeof depth_of);
  if (kSink == Sink::kTable) {
    std::int32_t key[4][kLanes], row[kLanes];
    BlockKeys(keep, u, v, uc, vc, z, key);
    std::memcpy(row, &vc, sizeof row);
    std::uint32_t offered[kLanes][4];
    PackEntries(key, z, offered);
    const std::size_t below = static_cast<std::size_t>(s.color_width);
    for (int l = 0; l < kLanes; ++l) {
      if (!kept[l]) continue;
      // The 2x2 block at and after (uc, vc), rows r and r + 1.
      const std::int32_t r = row[l];
      if (r >= s.fill.first && r + 1 < s.fill.end) {
        state.unshared.Enter(s.fill.table + pixel[l], below, offered[l]);
      } else {
        state.unshared.Forget();
        OfferBlockAcrossBands(s.fill, static_cast<std::size_t>(pixel[l]), r, offered[l]);
      }
    }
  } else {
    // Every lane stores, in lane order; a lane without a point stores to a
    // local sink. The address is chosen with a mask rather than a condition,
    // which compilers turn into a branch that holes in the depth image make
    // unpredictable.
    std::uint16_t sink;
    const std::uintptr_t sink_at = reinterpret_cast<std::uintptr_t>(&sink);
    const std::uintptr_t out_at = reinterpret_cast<std::uintptr_t>(s.out);
    for (int l = 0; l < kLanes; ++l) {
      const std::uintptr_t lane_mask = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(kept[l]));
      const std::uintptr_t pixel_at =
          out_at + static_cast<std::uintptr_t>(pixel[l]) * sizeof(std::uint16_t);
      const std::uintptr_t target = sink_at ^ ((pixel_at ^ sink_at) & lane_mask);
      StoreRelaxed(reinterpret_cast<std::uint16_t*>(target), static_cast<std::uint16_t>(depth_of[l]));
    }
  }
}

template <class Projection, Sink kSink>
QUILM_INLINE void RegisterSpan(const Projection& projection, const FrameSpan& s) {
  const PixelLimits limits{FloatNotBelow(s.color_width - 1), FloatNotBelow(s.color_height - 1)};
  SpanState state;
  std::size_t i = s.begin;
  for (; i + kLanes <= s.end; i += kLanes) {
    RegisterBatch<Projection, kSink>(projection, s, s.depth + i, s.coeff + 3 * i, limits, state);
  }
  if (i == s.end) return;
  // Tail: pad to a whole batch with zero depth, which no rule accepts.
  std::uint16_t depth[kLanes] = {};
  float coeff[3 * kLanes] = {};
  std::copy(s.depth + i, s.depth + s.end, depth);
  std::copy(s.coeff + 3 * i, s.coeff + 3 * s.end, coeff);
  RegisterBatch<Projection, kSink>(projection, s, depth, coeff, limits, state);
}

QUILM_CLONES void LinearSpanPlain(const LinearProjection& p, const FrameSpan& s) {
  RegisterSpan<LinearProjection, Sink::kOutput>(p, s);
}
QUILM_CLONES void LinearSpanGapFill(const LinearProjection& p, const FrameSpan& s) {
  RegisterSpan<LinearProjection, Sink::kTable>(p, s);
}
QUILM_CLONES void DistortedSpanPlain(const DistortedProjection& p, const FrameSpan& s) {
  RegisterSpan<DistortedProjection, Sink::kOutput>(p, s);
}
QUILM_CLONES void DistortedSpanGapFill(const DistortedProjection& p, const FrameSpan& s) {
  RegisterSpan<DistortedProjection, Sink::kTable>(p, s);
}

void RunSpan(const LinearProjection& p, const FrameSpan& s) {
  s.fill.table ? LinearSpanGapFill(p, s) : LinearSpanPlain(p, s);
}
void RunSpan(const DistortedProjection& p, const FrameSpan& s) {
  s.fill.table ? DistortedSpanGapFill(p, s) : DistortedSpanPlain(p, s);
}

// How each path cuts the depth image into thread blocks: the linear pass by
// pixel index, the distorted pass by whole rows.
std::size_t PartitionGranule(const LinearProjection&, int) { return 1; }
std::size_t PartitionGranule(const DistortedProjection&, int depth_width) {
  return static_cast<std::size_t>(std::max(depth_width, 1));
}


}  // namespace

int DepthToColorImpl::QUILM(const std::uint16_t* depth_buffer, int depth_width, int depth_height,
                            std::uint16_t* out_depth, int color_width, int color_height) {
  const FrameTimer timer;
  const int result = distortion_switch_
                         ? QUILM_Distortion(depth_buffer, depth_width, depth_height, out_depth,
                                            color_width, color_height)
                         : QUILM_Linear(depth_buffer, depth_width, depth_height, out_depth,
                                        color_width, color_height);
  timer.Report(quilm::TimingFormat(distortion_switch_));
  return result;
}

int DepthToColorImpl::QUILM_Linear(const std::uint16_t* depth_buffer, int depth_width,
                                   int depth_height, std::uint16_t* out_depth, int color_width,
                                   int color_height) {
  const LinearProjection projection = LinearProjectionOf(*this);
  return RegisterFrame(projection, linear_rot_coeff_ht, depth_buffer, depth_width, depth_height,
                       out_depth, color_width, color_height);
}

int DepthToColorImpl::QUILM_Distortion(const std::uint16_t* depth_buffer, int depth_width,
                                       int depth_height, std::uint16_t* out_depth,
                                       int color_width, int color_height) {
  const DistortedProjection projection = DistortedProjectionOf(*this);
  return RegisterFrame(projection, disto_rot_coeff_ht, depth_buffer, depth_width, depth_height,
                       out_depth, color_width, color_height);
}

template <class Projection>
int DepthToColorImpl::RegisterFrame(const Projection& projection, const CoeffCache& cache,
                                    const std::uint16_t* depth_buffer, int depth_width,
                                    int depth_height, std::uint16_t* out_depth, int color_width,
                                    int color_height) {
  // Checks: nothing is written before all of them have passed.
  const auto found = param_loaded_ ? cache.find({depth_width, depth_height}) : cache.end();
  if (!quilm::CheckFrame(param_loaded_, found != cache.end(), depth_buffer, out_depth)) return -1;

  // Working buffers: the gap-fill table only when gap fill is on.
  const std::size_t color_pixels = ElementCount(color_width, color_height, 1);
  const std::size_t depth_pixels = ElementCount(depth_width, depth_height, 1);
  const bool gap_fill = enable_depthFix_;
  const GapFillTableScope table_scope(quilmDists, gap_fill, color_pixels);
  std::uint32_t* const table = quilmDists;
  // The frame is cut into parts, one per thread the runtime offers, which
  // whatever threads run take in turn (work_team.h). With gap fill, part k
  // also owns band k of the colour rows (gap_fill.h).
  const int parts = quilm::WorkTeam::Parts();
  std::vector<Deferred> deferred(
      gap_fill ? static_cast<std::size_t>(parts) * static_cast<std::size_t>(parts) : 0);
  // Room for a few rows of blocks at each band edge, so that the lists
  // rarely grow inside the parallel region.
  for (Deferred& d : deferred) d.offers.reserve(4 * static_cast<std::size_t>(std::max(color_width, 0)));
  // An allocation that fails inside the region cannot leave it: it stops
  // that part's pass and is raised once the region has ended.
  std::atomic<bool> out_of_memory{false};

  const Band no_band{table, color_width, color_height, 0, 0, 1, nullptr};
  const FrameSpan frame{depth_buffer, found->second.get(), 0, 0, DepthWindowOf(*this), color_width,
                        color_height, out_depth, no_band};
  const std::size_t granule = PartitionGranule(projection, depth_width);
  const std::size_t row_pixels = static_cast<std::size_t>(std::max(color_width, 0));
  // The depth pixels of a part, and with gap fill the colour rows it owns.
  const auto span_of = [&](int part) {
    const Block units = StaticBlock(depth_pixels / granule, parts, part);
    FrameSpan span = frame;
    span.begin = units.begin * granule;
    span.end = units.end * granule;
    return span;
  };
  const auto band_of = [&](int part) {
    return StaticBlock(static_cast<std::size_t>(color_height), parts, part);
  };

  if (gap_fill) {
    team_->Run(
        parts,
        [&](int part) {  // the band cleared, then the part's points entered
          const Block band = band_of(part);
          FrameSpan span = span_of(part);
          span.fill.first = static_cast<std::int32_t>(band.begin);
          span.fill.end = static_cast<std::int32_t>(band.end);
          span.fill.bands = parts;
          span.fill.deferred = deferred.data() + static_cast<std::size_t>(part) * static_cast<std::size_t>(parts);
          ClearEntries(table + band.begin * row_pixels, (band.end - band.begin) * row_pixels);
          try {
            RunSpan(projection, span);
          } catch (const std::bad_alloc&) {
            out_of_memory.store(true, std::memory_order_relaxed);
          }
        },
        [&](int part) {  // what the other parts offered to the band, then its copy-out
          const Block band = band_of(part);
          const std::size_t first = band.begin * row_pixels, end = band.end * row_pixels;
          EnterDeferred(table, deferred, parts, part);
          CopyOutDepths(table + first, end - first, out_depth + first);
        });
  } else {
    team_->Run(
        parts,
        [&](int part) {
          const Block own = StaticBlock(color_pixels, parts, part);
          if (own.end > own.begin) {
            std::memset(out_depth + own.begin, 0, (own.end - own.begin) * sizeof(std::uint16_t));
          }
        },
        [&](int part) { RunSpan(projection, span_of(part)); });
  }
  if (out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
  return 0;
}
