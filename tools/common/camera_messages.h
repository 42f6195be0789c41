// What the camera tools (dorvakctl, fwdemo) say about the SDK and USB: the
// SDK's error codes and libusb's errors in words, why a camera could not
// be used, and where the SDK's own console lines go.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

// Why a camera that opened can no longer be used, from the last transfer
// that failed on it (`usb_error`): unplugged or not answering.  "" for
// other failures, after which the camera still answers.
std::string LostCameraReason(int usb_error);

// One camera the last DorvakCam_Init found, opened or not.
struct FoundCamera {
  int index = -1;  // the SDK's index (DorvakCamera_SetDevicesID) when usable, else -1
  int bus = -1, address = -1;
  std::string reason;  // why it cannot be used, in words; "" when it can
};

// Every camera the last DorvakCam_Init found (DorvakCam_GetDeviceStatus),
// with the reason for each one that cannot be used.  `sdk_open`: whether
// that DorvakCam_Init succeeded; when it did not, a camera the SDK had
// opened is not usable either, and its reason names the camera at which
// the SDK stopped.
std::vector<FoundCamera> FoundCameras(bool sdk_open);

// The SDK prints enumeration lines and transfer errors in the middle of a
// run.  For the life of this object they are dropped, or with `verbose`
// written to `err`, so that they never break into a progress bar or into
// what a script reads; the failed transfers they report ("F3 error -4") are
// noted for the tool's own messages.  The SDK has one message handler per
// process: one object at a time.
class SdkLines {
 public:
  SdkLines(std::FILE* err, bool verbose);
  ~SdkLines();  // the SDK prints as it does without a handler again
  SdkLines(const SdkLines&) = delete;
  SdkLines& operator=(const SdkLines&) = delete;

  // libusb's code of the last transfer the SDK reported as failed since the
  // last Forget(); 0 when none was.
  int LastTransferError() const { return last_transfer_error_; }
  void Forget() { last_transfer_error_ = 0; }

 private:
  static void Take(int stream, const char* line, void* self);

  std::FILE* err_;
  bool verbose_;
  int last_transfer_error_ = 0;
};

// Made just before an SDK operation, to say afterwards why it failed.
class OperationWatch {
 public:
  // Notes the SDK's error code (the SDK never clears it, so a code still
  // unchanged afterwards is older than the operation) and has `lines`,
  // when given, forget the transfers that failed before.
  explicit OperationWatch(SdkLines* lines = nullptr);

  // The error code the operation stored, in words; or that it stored none,
  // with the last USB transfer that failed when `lines` saw one.
  std::string FailureReason() const;

 private:
  ERROR_CODE before_;
  const SdkLines* lines_;
};

}  // namespace quilm_tools
