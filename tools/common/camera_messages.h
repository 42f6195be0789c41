// What the camera tools (dorvakctl, fwdemo) say about the SDK and USB: the
// SDK's error codes and libusb's errors in words, why a camera could not
// be used, and where the SDK's own console lines go.
#pragma once

#include <cstdio>
#include <string>

#include "DorvakCamera.h"

namespace quilm_tools {

// The SDK's name of an error code and what it means:
// "EC_BurnerCheckFail (the flash does not read back what was written)".
std::string ErrorCodeText(int code);


// libusb's words and name of one of its error codes:
// "Operation timed out (LIBUSB_ERROR_TIMEOUT)".
std::string UsbErrorText(int usb_error);

// The same with what the error means for a camera, where there is more to
// say: "Operation timed out (LIBUSB_ERROR_TIMEOUT): the camera did not
// answer within 1000 ms".
std::string UsbErrorMeaning(int usb_error);

// Why a camera that DorvakCam_GetDeviceStatus lists (`state` a
// DORVAKCAM_DEVICE_STATE, `usb_error` libusb's code) could not be used:
// libusb's words and name, then what they mean here; "" for DCS_Opened.
std::string DeviceStateReason(int state, int usb_error);

// Why a call on a camera object failed, from the camera's own error: the
// USB transfer that failed first ("a USB transfer failed: Operation timed
// out (LIBUSB_ERROR_TIMEOUT): the camera did not answer within 1000 ms",
// then the SDK's code of the step, if any), else the SDK's code in words,
// else the request the SDK refused.
std::string CameraErrorText(const DorvakCam_Error& error);

// The call failed because another program held the camera's interface.
bool HeldByAnotherProgram(const DorvakCam_Error& error);

// The SDK prints enumeration lines and transfer errors in the middle of a
// run.  For the life of this object they are dropped, or with `verbose`
// written to `err`, so that they never break into a progress bar or into
// what a script reads.  Why a call failed comes from the camera's own
// error (CameraErrorText), never from these lines.  The SDK has one message
// handler per process: one object at a time.
class SdkLines {
 public:
  SdkLines(std::FILE* err, bool verbose);
  ~SdkLines();  // the SDK prints as it does without a handler again
  SdkLines(const SdkLines&) = delete;
  SdkLines& operator=(const SdkLines&) = delete;

 private:
  static void Take(int stream, const char* line, void* self);

  std::FILE* err_;
  bool verbose_;
};

}  // namespace quilm_tools
