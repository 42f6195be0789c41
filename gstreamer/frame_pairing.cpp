#include "frame_pairing.h"

namespace dorvak_gst {
namespace {

std::int64_t Distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

// The earlier head is within the tolerance of the later one; the stream of
// the earlier head may still bring a buffer nearer to the later head.
// `earlier` is that stream's view, `later_time` the other head's time.
PairStep SettleEarlier(const PadView& earlier, std::int64_t later_time, bool timed_out,
                       PairStep look_ahead, PairStep drop_earlier) {
  if (!earlier.looked_ahead) return look_ahead;
  if (earlier.next) {
    // Strictly nearer only: a tie keeps the earlier buffer.
    return Distance(*earlier.next, later_time) < Distance(*earlier.head, later_time) ? drop_earlier
                                                                                      : PairStep::kPair;
  }
  return earlier.ended || timed_out ? PairStep::kPair : PairStep::kWait;
}

}  // namespace

PairStep NextPairStep(const PadView& depth, const PadView& color, std::int64_t tolerance_ns,
                      bool timed_out) {
  if (!depth.head && !color.head) return depth.ended && color.ended ? PairStep::kEnd : PairStep::kWait;
  if (!color.head) return color.ended || timed_out ? PairStep::kDropDepth : PairStep::kWait;
  if (!depth.head) return depth.ended || timed_out ? PairStep::kDropColor : PairStep::kWait;

  const std::int64_t td = *depth.head;
  const std::int64_t tc = *color.head;
  // Later buffers of a stream are later in time: a head that the other
  // stream has passed by more than the tolerance has no partner left.
  if (tc - td > tolerance_ns) return PairStep::kDropDepth;
  if (td - tc > tolerance_ns) return PairStep::kDropColor;
  if (tc < td) return SettleEarlier(color, td, timed_out, PairStep::kLookAheadColor, PairStep::kDropColor);
  if (td < tc) return SettleEarlier(depth, tc, timed_out, PairStep::kLookAheadDepth, PairStep::kDropDepth);
  return PairStep::kPair;
}

}  // namespace dorvak_gst
