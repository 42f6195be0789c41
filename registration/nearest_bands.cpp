// The lists by which the parts of a pass hand each other the values of
// their bands (nearest_bands.h).
#include "nearest_bands.h"

namespace quilm {
namespace passes {

void NearestLists::Reset(int parts, std::size_t per_list) {
  parts_ = parts;
  const std::size_t count = static_cast<std::size_t>(parts) * static_cast<std::size_t>(parts);
  if (lists_.size() < count) lists_.resize(count);
  // Room only between neighbouring bands, where nearly all offers go, so
  // that the memory kept grows with the parts, not with their square.
  for (int from = 0; from < parts; ++from) {
    for (int to = 0; to < parts; ++to) {
      NearestOffers& list = lists_[static_cast<std::size_t>(from) * static_cast<std::size_t>(parts) +
                                   static_cast<std::size_t>(to)];
      list.clear();
      if (to == from - 1 || to == from + 1) list.reserve(per_list);
    }
  }
}

void NearestLists::LowerBand(std::uint16_t* values, int part) const {
  for (int from = 0; from < parts_; ++from) {
    if (from == part) continue;
    const NearestOffers& offers =
        lists_[static_cast<std::size_t>(from) * static_cast<std::size_t>(parts_) +
               static_cast<std::size_t>(part)];
    for (const NearestOffer& o : offers) {
      std::uint16_t& held = values[o.index];
      held = std::min(held, o.value);
    }
  }
}

}  // namespace passes
}  // namespace quilm
