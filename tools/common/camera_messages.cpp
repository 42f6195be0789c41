/*
 * Puts the camera SDK's and libusb's error codes into words for messages, and routes the SDK's
 * console lines. Two tables add a meaning where the SDK's own name says too little, and MeaningOf
 * looks a code up in either. ErrorCodeText and UsbErrorMeaning build the pieces that
 * DeviceStateReason and CameraErrorText combine. SdkLines holds the SDK's log handler for as long
 * as it lives.
 */
#include "camera_messages.h"

#include <libusb.h>


namespace quilm_tools {
namespace {

struct CodeMeaning {
  int code;
  const char* meaning;
};

// What each error code the SDK stores means for the user.
constexpr CodeMeaning kErrorCodeMeanings[] = {
    {EC_EnumDeviceFail, "the cameras could not be enumerated"},
    {EC_DisableFlashWriteProtectFail, "the flash's write protection could not be lifted"},
    {EC_EraseFlashFail, "erasing the flash failed, or data was left after the erase"},
    {EC_EraseFlashSectorFail, "erasing a flash sector failed"},
    {EC_GetAsicIdFail, "the chip could not be identified"},
    {EC_GetAsicRomVersionFail, "the ASIC's ROM version could not be read"},
    {EC_GetAsicRomTypeFail, "the ROM model could not be read or is unknown"},
    {EC_ReadAsicRegisterFail, "reading an ASIC register failed"},
    {EC_WriteAsicRegisterFail, "writing an ASIC register failed"},
    {EC_UnKnowSerialFlashType, "the flash is of a family the SDK cannot erase or program"},
    {EC_BurnerCheckFail, "the flash does not read back what was written"},
    {EC_CoInitializeFail, "the SDK could not be initialised"},
    {EC_NoFindDevice, "no camera could be found and opened"},
    {EC_MallocMemoryFail, "no memory for the working copy of the image"},
};

// What libusb's errors mean for a camera, where there is more to say than
// libusb's own words.
constexpr CodeMeaning kUsbErrorMeanings[] = {
    {LIBUSB_ERROR_ACCESS,
     "this user may not open the camera; install the udev rule lib/udev/rules.d/70-dorvak-camera.rules (see "
     "\"Using the camera without root\" in the README)"},
    {LIBUSB_ERROR_BUSY, "another program holds the camera"},
    {LIBUSB_ERROR_NO_DEVICE, "the camera was unplugged"},
    {LIBUSB_ERROR_TIMEOUT, "the camera did not answer within 1000 ms"},
    {LIBUSB_ERROR_PIPE, "the camera refused the request"},
};

// Linear search of a small table: the first entry with the code wins, and nullptr means the table
// has nothing to add.
template <std::size_t N>
const char* MeaningOf(const CodeMeaning (&table)[N], int code) {
  for (const CodeMeaning& m : table)
    if (m.code == code) return m.meaning;
  return nullptr;
}

}  // namespace

std::string ErrorCodeText(int code) {
  const char* name = DorvakCam_GetName(DCN_ErrorCode, code);
  // A code the SDK has no name for reads as "code N"; the meaning in brackets is appended only
  // when the table lists the code.
  std::string text = name != nullptr ? name : "code " + std::to_string(code);
  if (const char* meaning = MeaningOf(kErrorCodeMeanings, code)) text += std::string(" (") + meaning + ")";
  return text;
}

std::string UsbErrorText(int usb_error) {
  const char* words = DorvakCam_GetName(DCN_UsbErrorText, usb_error);
  const char* name = DorvakCam_GetName(DCN_UsbError, usb_error);
  // Both of the SDK's lookups must succeed, else only the number is given, as "USB error N".
  if (words == nullptr || name == nullptr) return "USB error " + std::to_string(usb_error);
  return std::string(words) + " (" + name + ")";
}

std::string UsbErrorMeaning(int usb_error) {
  const char* meaning = MeaningOf(kUsbErrorMeanings, usb_error);
  // The colon and meaning are added only for codes in the table: LIBUSB_ERROR_BUSY adds ": another
  // program holds the camera", and a code the table lacks gets libusb's text alone.
  return UsbErrorText(usb_error) + (meaning != nullptr ? std::string(": ") + meaning : std::string());
}

std::string DeviceStateReason(int state, int usb_error) {
  // DCS_NotOpened is answered before the USB error is looked at. For other states a nonzero
  // usb_error outranks the state, and without one only DCS_NoAnswer has its own words.
  if (state == DCS_Opened) return "";
  if (state == DCS_NotOpened) return "not opened: the SDK opens at most 10 cameras";
  if (usb_error == 0) {
    if (state == DCS_NoAnswer) return "it was opened, but did not answer as a camera (no extension unit with a known chip)";
    return "it could not be opened";
  }
  return UsbErrorMeaning(usb_error);
}

bool HeldByAnotherProgram(const DorvakCam_Error& error) {
  return error.failure == DCF_Usb && error.usbError == LIBUSB_ERROR_BUSY;
}

std::string CameraErrorText(const DorvakCam_Error& error) {
  // A transfer that failed is said first: the SDK's code of the step it
  // broke (an erase "failed") is not a property of the camera.
  if (error.failure == DCF_Usb) {
    std::string text = "a USB transfer failed: " + UsbErrorMeaning(error.usbError);
    // EC_UnKnow means the SDK stored no code of its own, so the bracketed part is left out.
    if (error.code != EC_UnKnow) text += " (the SDK's code: " + ErrorCodeText(error.code) + ")";
    return text;
  }
  if (error.code != EC_UnKnow) return ErrorCodeText(error.code);
  switch (error.failure) {
    case DCF_Refused: return "the SDK refused the request (an argument, an image or a length it does not take)";
    case DCF_NoMemory: return "no memory for the working copy";
    case DCF_Cancelled: return "stopped on request";
    case DCF_Streaming: return "another program streams from the camera, and writing its flash would end the stream";
    case DCF_NotFound: return "no camera matches";
    case DCF_Ambiguous: return "more than one camera carries the serial number";
    default: return "the camera did not do it, and the SDK has no error code for it";
  }
}

SdkLines::SdkLines(std::FILE* err, bool verbose) : err_(err), verbose_(verbose) {
  // Registers Take with this object as its context; the SDK calls Take for each line until the
  // destructor passes nullptr.
  DorvakCam_SetLogHandler(&SdkLines::Take, this);
}

SdkLines::~SdkLines() { DorvakCam_SetLogHandler(nullptr, nullptr); }

void SdkLines::Take(int, const char* line, void* self) {
  auto* lines = static_cast<SdkLines*>(self);
  // The stream number is ignored. Each line is written as the SDK gives it, with no newline added,
  // and dropped altogether when not verbose.
  if (lines->verbose_) std::fputs(line, lines->err_);
}

}  // namespace quilm_tools
