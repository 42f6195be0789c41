// The registration engine: calibration, per-resolution tables, the two
// per-frame passes and the point-cloud export.
//
// All image arithmetic is single precision in a fixed order and the library
// is compiled without floating-point contraction, so a build gives the same
// bits whichever instruction set its kernels run on. The hot loops work on
// batches of eight pixels with the compiler's vector extensions; IEEE vector
// operations round exactly like their scalar forms, so the batches compute
// the same values a plain per-pixel loop would.
#include "depth_to_color_impl.h"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <vector>

#include "frame_kernels.h"
#include "messages.h"

namespace {

using namespace quilm::kernels;
using quilm::ReportError;
using quilm::ReportInfo;
using quilm::ReportTiming;

QUILM_CLONES void FillLinearRow(const LinearTableParams& p, int width, int v, float* row) {
  const F8 y = Splat((static_cast<float>(v) - p.cy_d) / p.fy_d);
  F8 lane;
  for (int l = 0; l < kLanes; ++l) lane[l] = static_cast<float>(l);
  int u = 0;
  for (; u + kLanes <= width; u += kLanes) {
    const F8 x = (static_cast<float>(u) + lane - p.cx_d) / p.fx_d;
    F8 e0, e1, e2;
    p.Triple(x, y, e0, e1, e2);
    StoreInterleaved(row + 3 * u, e0, e1, e2);
  }
  for (; u < width; ++u) {
    const float x = (static_cast<float>(u) - p.cx_d) / p.fx_d;
    p.Triple(x, y[0], row[3 * u + 0], row[3 * u + 1], row[3 * u + 2]);
  }
}

// Eight pixels going through the inverse lens model together. Each lane
// follows its own pixel's iteration; a finished lane keeps its result.
struct UndistortBatch {
  F8 xd, yd, xu, yu;
  I8 n, live;

  // One evaluation of the forward model: correct the lanes whose residual
  // is still above epsilon, retire the others.
  QUILM_INLINE void Step(const LensScalars& lens) {
    F8 dx, dy;
    ForwardDistortion(lens, xu, yu, dx, dy);
    const I8 more = live & (n < static_cast<std::int32_t>(iterMax)) &
                    ResidualAboveEpsilon(Abs(xu + dx - xd), Abs(yu + dy - yd));
    xu = Select(more, xd - dx, xu);
    yu = Select(more, yd - dy, yu);
    n -= more;
    live = more;
  }
};

// A pixel set aside after the quick steps, with its iteration state.
struct SlowPixel {
  float* out;
  float xd, yd, xu, yu;
  std::int32_t n;
};

// Finishes up to eight set-aside pixels, eight lanes at a time.
QUILM_INLINE void FinishSlowPixels(const DistortedTableParams& p, const SlowPixel* slow, int count) {
  float xd[kLanes] = {}, yd[kLanes] = {}, xu[kLanes] = {}, yu[kLanes] = {};
  std::int32_t n[kLanes] = {}, live[kLanes] = {};
  for (int l = 0; l < count; ++l) {
    xd[l] = slow[l].xd;
    yd[l] = slow[l].yd;
    xu[l] = slow[l].xu;
    yu[l] = slow[l].yu;
    n[l] = slow[l].n;
    live[l] = -1;
  }
  UndistortBatch b;
  std::memcpy(&b.xd, xd, sizeof xd);
  std::memcpy(&b.yd, yd, sizeof yd);
  std::memcpy(&b.xu, xu, sizeof xu);
  std::memcpy(&b.yu, yu, sizeof yu);
  std::memcpy(&b.n, n, sizeof n);
  std::memcpy(&b.live, live, sizeof live);
  while (AnyLane(b.live)) b.Step(p.lens);
  for (int l = 0; l < count; ++l) p.R.Apply(b.xu[l], b.yu[l], slow[l].out[0], slow[l].out[1], slow[l].out[2]);
}

// Undistorts the pixels of rows [v_begin, v_end) and writes their rotated
// rays. Most pixels settle within a few corrections; four batches run side
// by side for a few steps so that the processor overlaps their dependency
// chains, and the rare pixels still unsettled are set aside and finished
// eight at a time, so that they hold no batch back.
QUILM_CLONES void FillDistortedRows(const DistortedTableParams& p, int width, int v_begin,
                                    int v_end, float* table) {
  constexpr int kGroup = 4;
  constexpr int kQuickSteps = 12;
  SlowPixel slow[kLanes];
  int slow_count = 0;
  F8 lane;
  for (int l = 0; l < kLanes; ++l) lane[l] = static_cast<float>(l);
  for (int v = v_begin; v < v_end; ++v) {
    const F8 yd = Splat((static_cast<float>(v) - p.cy_d) / p.fy_d);
    float* const row = table + 3 * static_cast<std::size_t>(v) * static_cast<std::size_t>(width);
    for (int u0 = 0; u0 < width; u0 += kGroup * kLanes) {
      UndistortBatch b[kGroup];
      for (int g = 0; g < kGroup; ++g) {
        const int first = u0 + g * kLanes;
        const F8 xd = (static_cast<float>(first) + lane - p.cx_d) / p.fx_d;
        b[g] = {xd, yd, xd, yd, SplatI(0), lane < static_cast<float>(width - first)};
      }
      for (int step = 0; step < kQuickSteps; ++step) {
        I8 any = SplatI(0);
        for (int g = 0; g < kGroup; ++g) {
          b[g].Step(p.lens);
          any |= b[g].live;
        }
        if (!AnyLane(any)) break;
      }
      for (int g = 0; g < kGroup; ++g) {
        F8 e0, e1, e2;
        p.R.Apply(b[g].xu, b[g].yu, e0, e1, e2);
        const int lanes = std::min(kLanes, width - (u0 + g * kLanes));
        for (int l = 0; l < lanes; ++l) {
          float* out = row + 3 * static_cast<std::size_t>(u0 + g * kLanes + l);
          if (b[g].live[l]) {
            slow[slow_count++] = {out, b[g].xd[l], b[g].yd[l], b[g].xu[l], b[g].yu[l], b[g].n[l]};
            if (slow_count == kLanes) {
              FinishSlowPixels(p, slow, slow_count);
              slow_count = 0;
            }
            continue;
          }
          out[0] = e0[l];
          out[1] = e1[l];
          out[2] = e2[l];
        }
      }
    }
  }
  FinishSlowPixels(p, slow, slow_count);
}

// ---------------------------------------------------------------------------
// Per-frame kernels.

// Everything a thread needs to register its share of the depth pixels.
struct FrameSpan {
  const std::uint16_t* depth;
  const float* coeff;  // three floats per depth pixel
  std::size_t begin, end;
  DepthWindow window;
  int color_width, color_height;
  std::uint16_t* out;
  std::uint32_t* table;  // CompactDist words; non-null when gap fill is on
  // Gap fill: the colour rows [band_first, band_end) are this thread's own
  // during the pass; entries in other rows go to `deferred`, one list per
  // band, for their band's thread to enter after the pass.
  std::int32_t band_first, band_end;
  int bands;                   // threads of the pass, one band each
  struct Deferred* deferred;   // one list per band
};

// What a pass does with its kept points: write the output or enter them
// into the gap-fill table.
enum class Sink { kOutput, kTable };

// An entry offered to a gap-fill entry of another thread's rows, kept for
// that thread to enter after the pass.
struct DeferredOffer {
  std::size_t index;
  std::uint32_t word;  // CompactDist::Pack
};
struct Deferred {
  std::vector<DeferredOffer> offers;
};

// Enters blocks into gap-fill entries of this thread's own rows. A block's
// two rows are each a pair of neighbouring words, so the four entries are
// compared and replaced together in one four-lane vector, each row loaded
// and stored as one 64-bit word (the four entries are distinct, so taking
// them together gives what taking them in turn gives). Consecutive depth
// pixels mostly land on the same colour pixel or on the next one: then the
// block shares two or four entries with the block just entered, and those
// are taken from the registers rather than read back from the stores just
// made, which would chain every point to the one before (and a 64-bit load
// straddling the previous 64-bit store would wait for it to complete).
class UnsharedBlocks {
 public:
  // offered: the packed {key, depth} for the block pixels at, right, below
  // and diagonal.
  QUILM_INLINE void Enter(std::uint32_t* at, std::size_t below, const std::uint32_t* offered) {
    std::uint32_t* const low = at + below;
    U4 held;
    if (at == last_) {
      held = kept_;
    } else if (at == next_) {
      held = U4{kept_[1], at[1], kept_[3], low[1]};
    } else {
      std::uint64_t top, bottom;
      std::memcpy(&top, at, sizeof top);
      std::memcpy(&bottom, low, sizeof bottom);
      held = reinterpret_cast<U4>(UL2{top, bottom});
    }
    U4 offer;
    std::memcpy(&offer, offered, sizeof offer);
    // CompactDist::Kept in every lane.
    const U4 replace = held < (offer & 0xFFFF0000u);
    kept_ = (offer & replace) | (held & ~replace);
    const UL2 rows = reinterpret_cast<UL2>(kept_);
    const std::uint64_t top = rows[0], bottom = rows[1];
    std::memcpy(at, &top, sizeof top);
    std::memcpy(low, &bottom, sizeof bottom);
    last_ = at;
    next_ = at + 1;
  }
  // Another writer may have changed the carried entries.
  void Forget() { last_ = next_ = nullptr; }

 private:
  typedef std::uint32_t U4 __attribute__((vector_size(16)));
  typedef std::uint64_t UL2 __attribute__((vector_size(16)));
  std::uint32_t* last_ = nullptr;  // the block just entered, at last_ and below it
  std::uint32_t* next_ = nullptr;  // last_ + 1
  U4 kept_ = {};                   // what its four entries now hold
};

// CompactDist::Pack of the eight points' keys and depths: offered[l] holds
// lane l's four words in block order (at, right, below, diagonal), so that
// each row's pair is contiguous. Packed eight lanes at a time, then
// transposed.
QUILM_INLINE void PackEntries(const std::int32_t (&key)[4][kLanes], I8 depth,
                              std::uint32_t (&offered)[kLanes][4]) {
  const U8 low = reinterpret_cast<U8>(depth) & 0xFFFFu;
  U8 w[4];
  for (int k = 0; k < 4; ++k) {
    U8 keys;
    std::memcpy(&keys, key[k], sizeof keys);
    w[k] = ((keys + 0x8000u) << 16) | low;
  }
  // 4 x 8 -> 8 x 4: interleave pixel pairs, then pairs of pairs; each result
  // holds lane l in its low half and lane l + 4 in its high half.
  const U8 a0 = __builtin_shufflevector(w[0], w[1], 0, 8, 1, 9, 4, 12, 5, 13);
  const U8 a1 = __builtin_shufflevector(w[0], w[1], 2, 10, 3, 11, 6, 14, 7, 15);
  const U8 b0 = __builtin_shufflevector(w[2], w[3], 0, 8, 1, 9, 4, 12, 5, 13);
  const U8 b1 = __builtin_shufflevector(w[2], w[3], 2, 10, 3, 11, 6, 14, 7, 15);
  const U8 lanes[4] = {__builtin_shufflevector(a0, b0, 0, 1, 8, 9, 4, 5, 12, 13),
                       __builtin_shufflevector(a0, b0, 2, 3, 10, 11, 6, 7, 14, 15),
                       __builtin_shufflevector(a1, b1, 0, 1, 8, 9, 4, 5, 12, 13),
                       __builtin_shufflevector(a1, b1, 2, 3, 10, 11, 6, 7, 14, 15)};
  for (int l = 0; l < 4; ++l) {
    std::memcpy(offered[l], &lanes[l], 4 * sizeof(std::uint32_t));
    std::memcpy(offered[l + 4], reinterpret_cast<const std::uint32_t*>(&lanes[l]) + 4,
                4 * sizeof(std::uint32_t));
  }
}

// What a thread carries from one batch of its span to the next.
struct SpanState {
  UnsharedBlocks unshared;
};

// Band (thread) whose rows hold colour row `row`: the bands are the static
// schedule's blocks of the colour rows, the first (rows % bands) one row
// longer.
inline int BandOf(const FrameSpan& s, std::int32_t row) {
  const std::int32_t q = s.color_height / s.bands, r = s.color_height % s.bands;
  const std::int32_t long_rows = r * (q + 1);
  return row < long_rows ? row / (q + 1) : r + (row - long_rows) / q;
}

// Offers one entry of a block that reaches outside the thread's rows: its
// own rows are entered at once, the others kept for their band's thread.
QUILM_INLINE void OfferOrDefer(const FrameSpan& s, std::size_t index, std::int32_t row,
                               std::uint32_t offered) {
  if (row >= s.band_first && row < s.band_end) {
    std::uint32_t& entry = s.table[index];
    entry = CompactDist::Kept(entry, offered);
  } else {
    s.deferred[BandOf(s, row)].offers.push_back({index, offered});
  }
}

// genKeyValue of eight points at once, with the same result bit for bit.
// The key is trunc(10 (1 - sqrt(dist)) + h) with h an integer, so it only
// depends on the two integers that 10 sqrt(dist) lies between, and on the
// sign of the sum. A single-precision root places 10 sqrt(dist) within
// 3e-6 of its true value, while the double-precision sum that genKeyValue
// truncates is within 1e-11 of the true sum; so wherever 10 sqrt(dist) is
// more than 1e-4 from an integer both truncate to the same key. The few
// lanes closer than that take genKeyValue itself.
QUILM_INLINE I8 KeysOf(I8 keep, F8 dist, I8 depth, I8& undecided) {
  F8 root;
  for (int l = 0; l < kLanes; ++l) root[l] = __builtin_sqrtf(dist[l]);
  const F8 tenfold = root * 10.0f;  // 0 .. 21.3
  const I8 below = __builtin_convertvector(tenfold, I8);
  const F8 above_below = tenfold - __builtin_convertvector(below, F8);
  undecided = keep & ((above_below < 1e-4f) | (above_below > 1.0f - 1e-4f));
  // 10 (1 - sqrt(dist)) lies strictly between 9 - below and 10 - below.
  const I8 floor_of_sum = ((5000 - depth) >> 1) + (9 - below);
  return floor_of_sum - (floor_of_sum < 0);  // truncation toward zero
}

// Keys of the 2x2 blocks of eight points: key[k][l] for block pixel k
// (at, right, below, diagonal) of lane l. Each pixel's squared distance to
// the unrounded point is formed in double, then rounded to float.
QUILM_INLINE void BlockKeys(I8 keep, F8 u, F8 v, I8 uc, I8 vc, I8 depth,
                            std::int32_t key[4][kLanes]) {
#if QUILM_KEY_SINGLE_PRECISION
  for (int l = 0; l < kLanes; ++l) {
    if (!keep[l]) continue;
    const double dx = static_cast<double>(u[l] - static_cast<float>(uc[l]));
    const double dy = static_cast<double>(v[l] - static_cast<float>(vc[l]));
    const double ex = 1.0 - dx, ey = 1.0 - dy;
    const std::uint16_t d = static_cast<std::uint16_t>(depth[l]);
    key[0][l] = genKeyValue(static_cast<float>(dx * dx + dy * dy), d);
    key[1][l] = genKeyValue(static_cast<float>(ex * ex + dy * dy), d);
    key[2][l] = genKeyValue(static_cast<float>(dx * dx + ey * ey), d);
    key[3][l] = genKeyValue(static_cast<float>(ex * ex + ey * ey), d);
  }
#else
  // Lanes without a point get offsets of 0 so that every value stays finite.
  const F8 fx = Select(keep, u - __builtin_convertvector(uc, F8), Splat(0.0f));
  const F8 fy = Select(keep, v - __builtin_convertvector(vc, F8), Splat(0.0f));
  // Eight lanes of double at once: one conversion each way instead of a
  // pair of halves and their shuffles (two registers where a vector holds
  // four doubles).
  const D8 dx = __builtin_convertvector(fx, D8), dy = __builtin_convertvector(fy, D8);
  const D8 ex = 1.0 - dx, ey = 1.0 - dy;
  const D8 dx2 = dx * dx, dy2 = dy * dy, ex2 = ex * ex, ey2 = ey * ey;
  // The lanes too close to a step of the key, rare, are settled by
  // genKeyValue itself, after one test for all four block pixels.
  const F8 d[4] = {__builtin_convertvector(dx2 + dy2, F8), __builtin_convertvector(ex2 + dy2, F8),
                   __builtin_convertvector(dx2 + ey2, F8), __builtin_convertvector(ex2 + ey2, F8)};
  I8 undecided[4], any_undecided = SplatI(0);
  for (int k = 0; k < 4; ++k) {
    const I8 keys = KeysOf(keep, d[k], depth, undecided[k]);
    any_undecided |= undecided[k];
    std::memcpy(key[k], &keys, sizeof keys);
  }
  if (AnyLane(any_undecided)) {
    for (int k = 0; k < 4; ++k) {
      for (int l = 0; l < kLanes; ++l) {
        if (undecided[k][l]) key[k][l] = genKeyValue(d[k][l], static_cast<std::uint16_t>(depth[l]));
      }
    }
  }
#endif
}

// A block not wholly in the thread's rows: rare (the rows at a band's
// edges), so kept out of the hot loop.
#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
void OfferBlockAcrossBands(const FrameSpan& s, std::size_t at, std::int32_t row,
                           const std::uint32_t* offered) {
  const std::size_t below = static_cast<std::size_t>(s.color_width);
  OfferOrDefer(s, at, row, offered[0]);
  OfferOrDefer(s, at + 1, row, offered[1]);
  OfferOrDefer(s, at + below, row + 1, offered[2]);
  OfferOrDefer(s, at + below + 1, row + 1, offered[3]);
}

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
      if (r >= s.band_first && r + 1 < s.band_end) {
        state.unshared.Enter(s.table + pixel[l], below, offered[l]);
      } else {
        state.unshared.Forget();
        OfferBlockAcrossBands(s, static_cast<std::size_t>(pixel[l]), r, offered[l]);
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
  s.table ? LinearSpanGapFill(p, s) : LinearSpanPlain(p, s);
}
void RunSpan(const DistortedProjection& p, const FrameSpan& s) {
  s.table ? DistortedSpanGapFill(p, s) : DistortedSpanPlain(p, s);
}

// Enters, in thread order, what the other threads kept for this thread's
// rows. Every thread's offers reach an entry in the order it made them, so
// the entry ends as some schedule of the locked compare-exchange would
// leave it.
void EnterDeferred(std::uint32_t* table, const std::vector<Deferred>& deferred, int threads,
                   int thread) {
  for (int from = 0; from < threads; ++from) {
    if (from == thread) continue;
    for (const DeferredOffer& o : deferred[static_cast<std::size_t>(from * threads + thread)].offers) {
      std::uint32_t& entry = table[o.index];
      entry = CompactDist::Kept(entry, o.word);
    }
  }
}

// Within a band only its own thread touches the entries, before and after
// the pass: the empty entry is the zero word, and the copy-out keeps the low
// halves, which compilers turn into vector loads and narrowing stores.
static_assert(CompactDist::kEmpty == 0, "a band is cleared with zero bytes");

void ClearEntries(std::uint32_t* entries, std::size_t count) {
  if (count > 0) std::memset(entries, 0, count * sizeof *entries);
}

QUILM_CLONES void CopyOutDepths(const std::uint32_t* entries, std::size_t count,
                                std::uint16_t* out) {
  for (std::size_t k = 0; k < count; ++k) out[k] = CompactDist::DepthOf(entries[k]);
}

// How each path cuts the depth image into thread blocks: the linear pass by
// pixel index, the distorted pass by whole rows.
std::size_t PartitionGranule(const LinearProjection&, int) { return 1; }
std::size_t PartitionGranule(const DistortedProjection&, int depth_width) {
  return static_cast<std::size_t>(std::max(depth_width, 1));
}

// Holds the gap-fill depth table in the engine's member for one frame.
class GapFillTableScope {
 public:
  GapFillTableScope(std::uint32_t*& slot, bool needed, std::size_t entries) : slot_(slot) {
    slot_ = needed ? new std::uint32_t[entries] : nullptr;
  }
  ~GapFillTableScope() {
    delete[] slot_;
    slot_ = nullptr;
  }
  GapFillTableScope(const GapFillTableScope&) = delete;
  GapFillTableScope& operator=(const GapFillTableScope&) = delete;

 private:
  std::uint32_t*& slot_;
};

// Per-frame timing line, as the flavour wants it.
class FrameTimer {
 public:
#if QUILM_FRAME_CLOCK == QUILM_CLOCK_NONE
  void Report(const char*) const {}
#else
#if QUILM_FRAME_CLOCK == QUILM_CLOCK_STEADY
  using Clock = std::chrono::steady_clock;
#else
  using Clock = std::chrono::system_clock;
#endif
  void Report(const char* format) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    ReportTiming(format, static_cast<int>(elapsed.count()));
  }

 private:
  Clock::time_point start_ = Clock::now();
#endif
};

// ---------------------------------------------------------------------------
// Parameter text file.

// Reads and drops one line; the line must fit the line buffer.
bool SkipLine(std::istream& in, const char* before, std::string& reason) {
  char line[QUILM_PARAM_LINE_BUFFER];
  in.getline(line, sizeof line);
  if (!in.fail()) return true;
  if (in.eof() && in.gcount() == 0) {
    reason = std::string("the file ends before the ") + before;
  } else {
    reason = std::string("a line before the ") + before + " is longer than " +
             std::to_string(QUILM_PARAM_LINE_BUFFER - 1) + " characters";
  }
  return false;
}

const char* kNotLoadedForFrame = "Make sure LoadParameters() success before QUILM!";
const char* kNotPrepared = "Found a new resolution, but initialize failed!";

}  // namespace

// ===========================================================================
// Engine state, settings and loading.

DepthToColorImpl::DepthToColorImpl() : max_val_(std::numeric_limits<float>::max()) {
  omp_set_dynamic(0);
  const int max_thread = omp_get_max_threads();
  omp_set_num_threads(max_thread);
}

DepthToColorImpl::~DepthToColorImpl() { ClearMatrixCache(); }

const char* DepthToColorImpl::GetVersion() {
  static const char* version = "0.3.1";
  return version;
}

bool DepthToColorImpl::LoadParameters(const SW_QUILM* quilm) {
  // Refused like the null path of the file load: nothing to copy, nothing
  // changes.
  if (quilm == nullptr) {
    ReportError("quilm is NULL!");
    return false;
  }
  const auto intrinsics = [](const float p[4]) {
    Matrix3 K;
    K << p[0], 0.0f, p[2], 0.0f, p[1], p[3], 0.0f, 0.0f, 1.0f;
    return K;
  };
  depth_K_ = intrinsics(quilm->d_intr_p);
  for (int i = 0; i < 9; ++i) ReportInfo("depth K[%d] = %f \n", i, double(depth_K_.data()[i]));
  color_K_ = intrinsics(quilm->c_intr_p);
  for (int i = 0; i < 9; ++i) ReportInfo("color K[%d] = %f\n", i, double(color_K_.data()[i]));
  for (int i = 0; i < 9; ++i) {
    rot_.data()[i] = quilm->quilm_r[i];
    ReportInfo("rot_[%d] = %f\n", i, double(rot_.data()[i]));
  }
  for (int i = 0; i < 3; ++i) {
    trans_[i] = quilm->quilm_t[i];
    ReportInfo("trans_[%d] = %f\n", i, double(trans_[i]));
  }
  for (int i = 0; i < 5; ++i) {
    depth_distort_[i] = quilm->d_k[i];
    ReportInfo("depth_distort_[%d] = %f\n", i, double(depth_distort_[i]));
  }
  for (int i = 0; i < 5; ++i) {
    color_distort_[i] = quilm->c_k[i];
    ReportInfo("color_distort_[%d] = %f\n", i, double(color_distort_[i]));
  }
  param_loaded_ = true;
  return true;
}

bool DepthToColorImpl::ReadParameterStream(std::istream& in, Calibration& out,
                                           std::string& reason) {
  Calibration read;
  struct Section {
    const char* name;
    float* values;
    int count;
  };
  const Section sections[] = {
      {"depth intrinsic matrix", read.depth_K.data(), 9},
      {"color intrinsic matrix", read.color_K.data(), 9},
      {"rotation", read.rot.data(), 9},
      {"translation", read.trans.data(), 3},
      {"depth distortion coefficients", read.depth_distort.data(), 5},
      {"color distortion coefficients", read.color_distort.data(), 5},
  };
  bool first = true;
  for (const Section& section : sections) {
    // The rest of the previous block's last line, then the label.
    if (!first && !SkipLine(in, section.name, reason)) return false;
    if (!SkipLine(in, section.name, reason)) return false;
    first = false;
    for (int i = 0; i < section.count; ++i) {
      if (in >> section.values[i]) continue;
      reason = in.eof() ? "the file ends after " + std::to_string(i) + " of " +
                              std::to_string(section.count) + " numbers of the " + section.name
                        : "number " + std::to_string(i + 1) + " of the " + section.name +
                              " is not a valid number";
      return false;
    }
  }
  out = read;
  return true;
}

bool DepthToColorImpl::LoadParameters(const char* param_ini) {
  if (param_ini == nullptr) {
    ReportError("Open file \"%s\" failed: %s", "", std::strerror(EINVAL));
    return false;
  }
  errno = 0;
  std::ifstream file(param_ini);
  if (!file.is_open()) {
    ReportError("Open file \"%s\" failed: %s", param_ini, std::strerror(errno));
    return false;
  }
  // Parsed and checked on the side: a refused file changes nothing.
  Calibration read;
  std::string reason;
  if (!ReadParameterStream(file, read, reason)) {
    ReportError("Read file \"%s\" failed: %s", param_ini, reason.c_str());
    return false;
  }
  file.close();
  if (!CheckFocalLengths(read.depth_K, read.color_K, reason)) {
    ReportError("Invalid Parameters: %s", reason.c_str());
    return false;
  }
  depth_K_ = read.depth_K;
  color_K_ = read.color_K;
  rot_ = read.rot;
  trans_ = read.trans;
  depth_distort_ = read.depth_distort;
  color_distort_ = read.color_distort;
  ClearMatrixCache();
  param_loaded_ = true;
  return true;
}

bool DepthToColorImpl::CheckFocalLengths(const Matrix3& depth_K, const Matrix3& color_K,
                                         std::string& err_str) {
  const auto too_small = [](float f) { return std::fabs(f) < 1e-6; };
  if (too_small(depth_K(0, 0)) || too_small(depth_K(1, 1))) {
    err_str = "Too small depth focal length";
    return false;
  }
  if (too_small(color_K(0, 0)) || too_small(color_K(1, 1))) {
    err_str = "Too small color focal length";
    return false;
  }
  return true;
}

bool DepthToColorImpl::CheckParamValidation(std::string& err_str) const {
  return CheckFocalLengths(depth_K_, color_K_, err_str);
}

bool DepthToColorImpl::EnableDistortion(bool status) {
  distortion_switch_ = status;
  return true;
}

bool DepthToColorImpl::EnableDepthGapFill(bool status) {
  enable_depthFix_ = status;
  return true;
}

bool DepthToColorImpl::SetDepthUnit(float unit_mm) {
  depth_unit_mm_ = unit_mm;
  return true;
}

bool DepthToColorImpl::GetDepthUnit(float& unit_mm) {
  unit_mm = depth_unit_mm_;
  return true;
}

bool DepthToColorImpl::SetDepthRange(float min_value, float max_value) {
  if (!(min_value < max_value)) return false;
  min_val_ = min_value;
  max_val_ = max_value;
  return true;
}

bool DepthToColorImpl::GetDepthRange(float& min_value, float& max_value) {
  min_value = min_val_;
  max_value = max_val_;
  return true;
}

// ===========================================================================
// Per-resolution coefficient cache.

bool DepthToColorImpl::PrepareDepthResolution(int width, int height) {
  if (!PrepareDepthResLinear(width, height)) return false;
  return PrepareDepthResDistort(width, height);
}

// Releases both tables of the resolution; preparing it again rebuilds them.
bool DepthToColorImpl::DiscardDepthResolution(int width, int height) {
  linear_rot_coeff_ht.erase({width, height});
  disto_rot_coeff_ht.erase({width, height});
  return true;
}

void DepthToColorImpl::StoreTable(CoeffCache& cache, int width, int height,
                                  std::unique_ptr<float[]> table) {
  cache[{width, height}] = std::move(table);  // releases a table stored before
}

bool DepthToColorImpl::PrepareDepthResLinear(int width, int height) {
  std::unique_ptr<float[]> table(new float[ElementCount(width, height, 3)]);
  const LinearTableParams params = LinearTableParamsOf(*this);
  float* const rows = table.get();
#pragma omp parallel for schedule(static)
  for (int v = 0; v < height; ++v) {
    FillLinearRow(params, width, v, rows + static_cast<std::size_t>(v) * 3 * static_cast<std::size_t>(width));
  }
  StoreTable(linear_rot_coeff_ht, width, height, std::move(table));
  trans_coeff_ = TransCoeffOf(*this);
  return true;
}

bool DepthToColorImpl::PrepareDepthResDistort(int width, int height) {
  std::unique_ptr<float[]> table(new float[ElementCount(width, height, 3)]);
  const DistortedTableParams params = DistortedTableParamsOf(*this);
  float* const rows = table.get();
#pragma omp parallel
  {
    // Static schedule over the rows: one contiguous block per thread.
    const Block own = StaticBlock(static_cast<std::size_t>(std::max(height, 0)),
                                  omp_get_num_threads(), omp_get_thread_num());
    FillDistortedRows(params, width, static_cast<int>(own.begin), static_cast<int>(own.end), rows);
  }
  StoreTable(disto_rot_coeff_ht, width, height, std::move(table));
  return true;
}

void DepthToColorImpl::ClearMatrixCache() {
  for (auto& entry : linear_rot_coeff_ht) entry.second.reset();
  trans_coeff_.setZero();
  for (auto& entry : disto_rot_coeff_ht) entry.second.reset();
  linear_rot_coeff_ht.clear();
  disto_rot_coeff_ht.clear();
}

const float* DepthToColorImpl::LinearTable(int width, int height) const {
  const auto found = linear_rot_coeff_ht.find({width, height});
  return found == linear_rot_coeff_ht.end() ? nullptr : found->second.get();
}

const float* DepthToColorImpl::DistortedTable(int width, int height) const {
  const auto found = disto_rot_coeff_ht.find({width, height});
  return found == disto_rot_coeff_ht.end() ? nullptr : found->second.get();
}

// ===========================================================================
// Per-frame registration.

int DepthToColorImpl::QUILM(const std::uint16_t* depth_buffer, int depth_width, int depth_height,
                            std::uint16_t* out_depth, int color_width, int color_height) {
  const FrameTimer timer;
  int result;
  const char* format;
  if (distortion_switch_) {
    result = QUILM_Distortion(depth_buffer, depth_width, depth_height, out_depth, color_width,
                              color_height);
    format = "QUILM_DIST_ON time costs: %d milliseconds\n";
  } else {
    result = QUILM_Linear(depth_buffer, depth_width, depth_height, out_depth, color_width,
                          color_height);
    format = "QUILM_DIST_OFF time costs: %d milliseconds\n";
  }
  timer.Report(format);
  return result;
}

int DepthToColorImpl::QUILM_Linear(const std::uint16_t* depth_buffer, int depth_width,
                                   int depth_height, std::uint16_t* out_depth, int color_width,
                                   int color_height) {
  const LinearProjection projection{trans_coeff_[0], trans_coeff_[1], trans_coeff_[2]};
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
  if (!param_loaded_) {
    ReportError("%s", kNotLoadedForFrame);
    return -1;
  }
  const auto found = cache.find({depth_width, depth_height});
  if (found == cache.end()) {
    ReportError("%s", kNotPrepared);
    return -1;
  }
  if (depth_buffer == nullptr) {
    ReportError("depth_buffer is NULL!");
    return -1;
  }
  if (out_depth == nullptr) {
    ReportError("out_depth is NULL!");
    return -1;
  }

  // Working buffers: the gap-fill table only when gap fill is on.
  const std::size_t color_pixels = ElementCount(color_width, color_height, 1);
  const std::size_t depth_pixels = ElementCount(depth_width, depth_height, 1);
  const bool gap_fill = enable_depthFix_;
  const GapFillTableScope table_scope(quilmDists, gap_fill, color_pixels);
  std::uint32_t* const table = quilmDists;
  // With gap fill, each thread owns a band of colour rows: it clears them,
  // enters into them whatever its points offer there, then what the other
  // threads' points offered there, and copies them out. Entries are thus
  // never written by two threads at once and need no locked instruction.
  const int max_threads = std::max(omp_get_max_threads(), 1);
  std::vector<Deferred> deferred(
      gap_fill ? static_cast<std::size_t>(max_threads) * static_cast<std::size_t>(max_threads) : 0);
  // Room for a few rows of blocks at each band edge, so that the lists
  // rarely grow inside the parallel region.
  for (Deferred& d : deferred) d.offers.reserve(4 * static_cast<std::size_t>(std::max(color_width, 0)));
  // An allocation that fails inside the region cannot leave it: it stops
  // that thread's pass and is raised once the region has ended.
  std::atomic<bool> out_of_memory{false};

  const FrameSpan frame{depth_buffer, found->second.get(), 0, 0, DepthWindowOf(*this), color_width,
                        color_height, out_depth, table, 0, 0, 1, nullptr};
  const std::size_t granule = PartitionGranule(projection, depth_width);
  const std::size_t row_pixels = static_cast<std::size_t>(std::max(color_width, 0));

#pragma omp parallel
  {
    const int threads = omp_get_num_threads(), thread = omp_get_thread_num();
    const Block units = StaticBlock(depth_pixels / granule, threads, thread);
    FrameSpan span = frame;
    span.begin = units.begin * granule;
    span.end = units.end * granule;
    if (gap_fill) {
      const Block band = StaticBlock(static_cast<std::size_t>(color_height), threads, thread);
      span.band_first = static_cast<std::int32_t>(band.begin);
      span.band_end = static_cast<std::int32_t>(band.end);
      span.bands = threads;
      span.deferred = deferred.data() + static_cast<std::size_t>(thread) * static_cast<std::size_t>(threads);
      const std::size_t first = band.begin * row_pixels, end = band.end * row_pixels;
      ClearEntries(table + first, end - first);
      try {
        RunSpan(projection, span);
      } catch (const std::bad_alloc&) {
        out_of_memory.store(true, std::memory_order_relaxed);
      }
#pragma omp barrier
      EnterDeferred(table, deferred, threads, thread);
      CopyOutDepths(table + first, end - first, out_depth + first);
    } else {
      const Block own = StaticBlock(color_pixels, threads, thread);
      if (own.end > own.begin) {
        std::memset(out_depth + own.begin, 0, (own.end - own.begin) * sizeof(std::uint16_t));
      }
#pragma omp barrier
      RunSpan(projection, span);
    }
  }
  if (out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
  return 0;
}

// ===========================================================================
// Coloured point-cloud export.

int DepthToColorImpl::DumpColoredPCL(const std::uint16_t* pDepth, const std::uint8_t* pColor,
                                     int width, int height, const char* ply_fname) const {
  if (!param_loaded_) {
    ReportError("Make sure LoadParameters() success before DumpColoredPCL!");
    return -1;
  }
  if (pDepth == nullptr) {
    ReportError("depth is NULL!");
    return -1;
  }
  if (pColor == nullptr) {
    ReportError("pColor is NULL!");
    return -1;
  }
  const char* const path = ply_fname ? ply_fname : "";
  std::FILE* file = ply_fname ? std::fopen(ply_fname, "w") : nullptr;
  if (file == nullptr) {
    ReportError("Open file \"%s\" failed: %s", path, std::strerror(ply_fname ? errno : EINVAL));
    return -1;
  }

  const DepthWindow window = DepthWindowOf(*this);
  const auto valid = [&window](std::uint16_t d) {
    return d != 0 && d >= window.min_depth && d <= window.max_depth;
  };
  const std::size_t pixels = (width > 0 && height > 0)
                                 ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height)
                                 : 0;
  int valid_count = 0;
  for (std::size_t i = 0; i < pixels; ++i) valid_count += valid(pDepth[i]) ? 1 : 0;

  std::fprintf(file,
               "ply\nformat ascii 1.0\nelement vertex %d\nproperty float x\nproperty float y\n"
               "property float z\nproperty uchar red\nproperty uchar green\n"
               "property uchar blue\nend_header\n",
               valid_count);
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      const std::size_t i = static_cast<std::size_t>(v) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(u);
      if (!valid(pDepth[i])) continue;
      float src[3];
      CloudVertex(*this, u, v, pDepth[i], src);
      const std::uint8_t* pcolor = pColor + 3 * i;
      std::fprintf(file, "%f %f %f %d %d %d\n", double(src[0]), double(src[1]), double(src[2]),
                   pcolor[0], pcolor[1], pcolor[2]);
    }
  }
  // A file that could not be written completely is not reported as written.
  const bool write_failed = std::ferror(file) != 0;
  const int write_errno = errno;
  if (std::fclose(file) != 0 || write_failed) {
    ReportError("Write file \"%s\" failed: %s", path, std::strerror(write_failed ? write_errno : errno));
    return -1;
  }
  return 0;
}
