// Which depth buffer goes with which colour buffer: the rule the
// registration element applies to the buffers waiting on its two pads,
// kept free of GStreamer so that it reads (and is tested) as one rule.
//
// Each buffer pairs with the buffer of the other stream nearest to it in
// running time, if that one lies within the tolerance; a tie goes to the
// earlier buffer. A buffer is used at most once. A buffer that can no
// longer find a partner within the tolerance (the other stream has moved
// past it, has ended, or did not deliver before a live pipeline's
// deadline) is dropped, and the caller counts it.
#pragma once

#include <cstdint>
#include <optional>

namespace dorvak_gst {

// What one pad shows the rule.
struct PadView {
  std::optional<std::int64_t> head;  // running time (ns) of the first waiting buffer
  bool looked_ahead = false;         // `next` tells what follows the head
  std::optional<std::int64_t> next;  // the buffer after the head, when looked_ahead
  bool ended = false;                // nothing comes after what is shown (end of stream)
};

enum class PairStep {
  kPair,             // the two heads go together
  kDropDepth,        // the depth head finds no partner
  kDropColor,        // the colour head finds no partner
  kLookAheadDepth,   // the depth pad's next buffer decides: show it
  kLookAheadColor,   // the colour pad's next buffer decides: show it
  kWait,             // more data decides
  kEnd,              // both streams are over
};

// The next step for the heads shown. `timed_out`: a live pipeline's
// deadline has passed, so what has not arrived is taken as never coming.
PairStep NextPairStep(const PadView& depth, const PadView& color, std::int64_t tolerance_ns,
                      bool timed_out);

}  // namespace dorvak_gst
