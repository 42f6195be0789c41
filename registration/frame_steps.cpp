// The checks and the timing line every frame of depth on the colour grid
// shares (frame_steps.h).
#include "frame_steps.h"

namespace quilm {

bool CheckFrame(bool loaded, bool prepared, const std::uint16_t* depth, const std::uint16_t* out) {
  if (!loaded) {
    ReportError("Make sure LoadParameters() success before QUILM!");
    return false;
  }
  if (!prepared) {
    ReportError("Found a new resolution, but initialize failed!");
    return false;
  }
  if (depth == nullptr) {
    ReportError("depth_buffer is NULL!");
    return false;
  }
  if (out == nullptr) {
    ReportError("out_depth is NULL!");
    return false;
  }
  return true;
}

const char* TimingFormat(bool distortion) {
  return distortion ? "QUILM_DIST_ON time costs: %d milliseconds\n"
                    : "QUILM_DIST_OFF time costs: %d milliseconds\n";
}

}  // namespace quilm
