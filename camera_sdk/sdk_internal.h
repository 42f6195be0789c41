// Helpers shared by the SDK's sources: the open-state guard of the flat
// interface, the public call on a camera with its error record, and the
// flat entry point as a forward to a camera's call on the selected camera.
#ifndef DORVAK_CAMERA_SDK_INTERNAL_H
#define DORVAK_CAMERA_SDK_INTERNAL_H

#include "Osrel.h"
#include "camera_object.h"
#include "flat_selection.h"
#include "util.h"

extern "C" {
// TRUE while the flat SDK is open: set only by a successful DorvakCam_Init,
// cleared only by DorvakCam_UnInit.
extern BOOL camera_init;
}

namespace dorvak_sdk {

using dorvak_layer::Camera;

inline bool isOpen() { return camera_init != 0; }

// Stores the code of a failure in the call's record.
inline BOOL fail(Camera& cam, ERROR_CODE code) {
  cam.store(code);
  return 0;
}
// An argument, image or request the operation does not take: refused
// before anything reaches the camera.
inline BOOL refuse(Camera& cam) {
  cam.failedBecause(DCF_Refused);
  return 0;
}

// A negative length moves nothing, like a length of 0.
inline long nonNegative(long len) { return len < 0 ? 0 : len; }

// One public call on a camera: the camera's record starts empty (after a
// camera whose last probe found no unit was probed again) and the result
// becomes the camera's last error.  `op` returns whether it succeeded.
template <class Op>
BOOL onCamera(DorvakCam_Camera* camera, Op op) {
  if (camera == nullptr) return 0;
  camera->beginCall();
  dorvak_layer::ProbeAgainIfLost(*camera);
  const BOOL ok = op(*camera) ? 1 : 0;
  camera->endCall(ok != 0);
  return ok;
}

// A public call that writes or erases the flash: the camera takes
// interface 0 for it first (a camera that reaches its unit through a video
// node detaches the driver now), or the call fails as
// dorvak_layer::TakeInterfaceForFlashWrite says, before anything is sent.
template <class Op>
BOOL onCameraWriting(DorvakCam_Camera* camera, Op op) {
  return onCamera(camera, [&](Camera& cam) { return dorvak_layer::TakeInterfaceForFlashWrite(cam) && op(cam); });
}

// A flat entry point: refused while the SDK is closed, otherwise the
// camera call `op` on the selected camera with the flat error rule.
template <class Op>
auto flat(Op op) -> decltype(op(static_cast<DorvakCam_Camera*>(nullptr))) {
  using Result = decltype(op(static_cast<DorvakCam_Camera*>(nullptr)));
  if (!isOpen()) return Result{};
  return dorvak_flat::Forward([&](Camera& cam) { return op(&cam); });
}

}  // namespace dorvak_sdk

#endif  // DORVAK_CAMERA_SDK_INTERNAL_H
