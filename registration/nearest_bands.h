// A frame-sized buffer of 16-bit depths that the threads of a pass lower
// together: every value ends as the smallest depth offered to it, so the
// result does not depend on the order of the offers, nor on how many
// threads made them. Used by the passes that keep the nearest surface per
// pixel (surface fill, the visibility test).
//
// As for the gap-fill table (gap_fill.h), each part of a frame (work_team.h)
// owns a band of rows (the static schedule's blocks of the rows): it lowers
// the values of its own band with plain loads and stores, keeps what it
// offers to other bands in one list per band, and in the pass's second
// phase lowers its band by what the other parts kept for it. No value is
// written by two threads at once.
//
// Internal to the library; not installed.
#ifndef QUILM_NEAREST_BANDS_H
#define QUILM_NEAREST_BANDS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame_kernels.h"

namespace quilm {
namespace passes {

// A value offered to another thread's band.
struct NearestOffer {
  std::uint32_t index;
  std::uint16_t value;
};
using NearestOffers = std::vector<NearestOffer>;

// One part's view of the buffer during a pass.
struct NearestBand {
  std::uint16_t* values;  // the whole frame's, row-major
  int height;             // rows of the frame
  int first, end;         // this part's rows [first, end)
  int bands;              // parts of the pass, one band each
  NearestOffers* kept;    // this part's lists, one per band

  // Lowers value `index` (in row `row`) to `value` if that is smaller.
  QUILM_INLINE void Offer(std::size_t index, int row, std::uint16_t value) const {
    if (row >= first && row < end) {
      std::uint16_t& held = values[index];
      held = std::min(held, value);
    } else {
      kept[kernels::StaticBlockOf(static_cast<std::size_t>(height), bands,
                                  static_cast<std::size_t>(row))]
          .push_back({static_cast<std::uint32_t>(index), value});
    }
  }
};

// The lists of a pass of `parts` parts: list (from, to) holds what part
// `from` offered to the band of part `to`. Kept by the engine's scratch
// memory from frame to frame; emptied, not freed, before a pass.
class NearestLists {
 public:
  // Empties the lists for a pass of `parts` parts and reserves room for
  // `per_list` offers in each list between neighbouring bands, before the
  // parallel region (the others grow if ever needed).
  void Reset(int parts, std::size_t per_list);
  NearestOffers* Of(int from) {
    return lists_.data() + static_cast<std::size_t>(from) * static_cast<std::size_t>(parts_);
  }
  // After the pass: lowers band `part` by what the others kept for it.
  void LowerBand(std::uint16_t* values, int part) const;

 private:
  int parts_ = 0;
  std::vector<NearestOffers> lists_;
};

}  // namespace passes
}  // namespace quilm

#endif  // QUILM_NEAREST_BANDS_H
