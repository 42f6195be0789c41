// The flat interface's selection (not installed): its calls reach the
// selected camera object through here (defined in Osrel.cpp).
//
// The flat variables of Osrel.h that describe a camera (the extension unit
// g_CurDspExtendUnitID, the seventeen register-map variables, the flash
// identification and uiRomID) are views of the selected camera: after
// every flat call they show its state, and a value a caller writes into
// one of them is taken over by the selected camera at the start of the
// next flat call.  While no camera is selected they show, and take, the
// state of a camera without a device, whose transfers fail.
#ifndef DORVAK_CAMERA_FLAT_SELECTION_H
#define DORVAK_CAMERA_FLAT_SELECTION_H

#include "camera_object.h"

#include <type_traits>

namespace dorvak_flat {

using dorvak_layer::Camera;

// The selected camera, after it took over what a caller wrote into the
// flat variables since the last call.
Camera& Enter();
// After a call on `cam`: the flat variables show it again, and a code the
// call stored becomes gEC (the flat rule: nothing clears gEC).
void Leave(Camera& cam);

// One call of the flat interface on the selected camera.
template <class Op>
auto Forward(Op op) {
  Camera& cam = Enter();
  if constexpr (std::is_void_v<decltype(op(cam))>) {
    op(cam);
    Leave(cam);
  } else {
    auto result = op(cam);
    Leave(cam);
    return result;
  }
}

// A layer operation as one call: its record starts empty, after a camera
// whose last probe found no unit was probed again.
template <class Op>
auto Layer(Op op) {
  return Forward([&](Camera& cam) {
    cam.beginCall();
    dorvak_layer::ProbeAgainIfLost(cam);
    return op(cam);
  });
}

}  // namespace dorvak_flat

#endif  // DORVAK_CAMERA_FLAT_SELECTION_H
