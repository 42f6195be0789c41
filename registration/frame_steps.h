// What every frame of depth on the colour grid shares, whichever fill mode
// draws it: the checks it starts with and their messages, and the timing
// line it ends with.
//
// Internal to the library; not installed.
#ifndef QUILM_FRAME_STEPS_H
#define QUILM_FRAME_STEPS_H

#include <chrono>
#include <cstdint>

#include "messages.h"
#include "quilm_flavour.h"

namespace quilm {

// In this order: calibration loaded, resolution prepared, both images
// given. Prints the message of the first that fails and returns false;
// nothing has been written then.
bool CheckFrame(bool loaded, bool prepared, const std::uint16_t* depth, const std::uint16_t* out);

// The timing line of a frame with the distortion switch as given.
const char* TimingFormat(bool distortion);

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

}  // namespace quilm

#endif  // QUILM_FRAME_STEPS_H
