// The lists by which the threads of a pass hand each other the values of
// their bands (nearest_bands.h).
#include "nearest_bands.h"

namespace quilm {
namespace passes {

void NearestLists::Reset(int threads, std::size_t per_list) {
  threads_ = threads;
  const std::size_t count = static_cast<std::size_t>(threads) * static_cast<std::size_t>(threads);
  if (lists_.size() < count) lists_.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    lists_[k].clear();
    lists_[k].reserve(per_list);
  }
}

void NearestLists::LowerBand(std::uint16_t* values, int thread) const {
  for (int from = 0; from < threads_; ++from) {
    if (from == thread) continue;
    const NearestOffers& offers =
        lists_[static_cast<std::size_t>(from) * static_cast<std::size_t>(threads_) +
               static_cast<std::size_t>(thread)];
    for (const NearestOffer& o : offers) {
      std::uint16_t& held = values[o.index];
      held = std::min(held, o.value);
    }
  }
}

}  // namespace passes
}  // namespace quilm
