// Gap fill: the steps outside the hot loop (gap_fill.h).
#include "gap_fill.h"

namespace quilm {
namespace gapfill {

// A block not wholly in the thread's rows: rare (the rows at a band's
// edges), so kept out of the hot loop.
#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
void OfferBlockAcrossBands(const Band& b, std::size_t at, std::int32_t row,
                           const std::uint32_t* offered) {
  const std::size_t below = static_cast<std::size_t>(b.color_width);
  OfferOrDefer(b, at, row, offered[0]);
  OfferOrDefer(b, at + 1, row, offered[1]);
  OfferOrDefer(b, at + below, row + 1, offered[2]);
  OfferOrDefer(b, at + below + 1, row + 1, offered[3]);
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

}  // namespace gapfill
}  // namespace quilm
