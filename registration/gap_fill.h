// Gap fill: every kept point is entered into the 2x2 block of colour pixels
// at and after the pixel it lands on, in a table of one CompactDist word per
// colour pixel (depth_to_color_impl.h); the highest key (genKeyValue) wins
// each entry, and the table's depths are copied to the output once all
// points are in.
//
// The frame is cut into parts (work_team.h), one per thread of the
// runtime, and each part owns a band of colour rows, the static schedule's
// blocks of the rows: it clears its band, enters the blocks of its points
// that fall in it with plain loads and stores, and keeps what its points
// offer to other bands in one list per band; once every part has done so,
// each band takes what the other parts kept for it, in part order, and is
// copied out. Entries are thus never written by two threads at once and
// need no locked instruction, and whichever thread runs a part, the result
// is the same. Below, "thread" stands for the part it runs.
//
// Internal to the library; not installed.
#ifndef QUILM_GAP_FILL_H
#define QUILM_GAP_FILL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "depth_to_color_impl.h"
#include "frame_kernels.h"

namespace quilm {
namespace gapfill {

using namespace kernels;

// An entry offered to a gap-fill entry of another thread's rows, kept for
// that thread to enter after the pass.
struct DeferredOffer {
  std::size_t index;
  std::uint32_t word;  // CompactDist::Pack
};
struct Deferred {
  std::vector<DeferredOffer> offers;
};

// One thread's share of the gap-fill table during a pass.
struct Band {
  std::uint32_t* table;  // CompactDist words of the whole frame; null when gap fill is off
  int color_width, color_height;
  // The colour rows [first, end) are this thread's own during the pass;
  // entries in other rows go to `deferred`, one list per band, for their
  // band's thread to enter after the pass.
  std::int32_t first, end;
  int bands;           // threads of the pass, one band each
  Deferred* deferred;  // one list per band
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

// Band (thread) whose rows hold colour row `row`: the bands are the static
// schedule's blocks of the colour rows, the first (rows % bands) one row
// longer.
inline int BandOf(const Band& b, std::int32_t row) {
  return StaticBlockOf(static_cast<std::size_t>(b.color_height), b.bands,
                       static_cast<std::size_t>(row));
}

// Offers one entry of a block that reaches outside the thread's rows: its
// own rows are entered at once, the others kept for their band's thread.
QUILM_INLINE void OfferOrDefer(const Band& b, std::size_t index, std::int32_t row,
                               std::uint32_t offered) {
  if (row >= b.first && row < b.end) {
    std::uint32_t& entry = b.table[index];
    entry = CompactDist::Kept(entry, offered);
  } else {
    b.deferred[BandOf(b, row)].offers.push_back({index, offered});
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
void OfferBlockAcrossBands(const Band& b, std::size_t at, std::int32_t row,
                           const std::uint32_t* offered);

// Enters, in thread order, what the other threads kept for this thread's
// rows (after the pass).
void EnterDeferred(std::uint32_t* table, const std::vector<Deferred>& deferred, int threads,
                   int thread);

// A band's entries emptied before the pass, and its depths copied out after.
void ClearEntries(std::uint32_t* entries, std::size_t count);
void CopyOutDepths(const std::uint32_t* entries, std::size_t count, std::uint16_t* out);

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

}  // namespace gapfill
}  // namespace quilm

#endif  // QUILM_GAP_FILL_H
