// The camera object: opening a device into a camera (interface 0 claimed,
// extension unit probed, chip identified), giving it back, the listing of
// every attached camera of an identifier, and the choice of one camera by
// index, serial number or USB path.
#include "camera_object.h"

#include "ROMData.h"
#include "firmware_layout.h"
#include "sdk_messages.h"
#include "video_node.h"

#include <libusb.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

DorvakCam_Camera::DorvakCam_Camera() : map(g_AsicArchInfo[DAT_FIRST]) {}

DorvakCam_Camera::~DorvakCam_Camera() {
  dorvak_layer::ReleaseCamera(*this);
  if (ownsContext && context != nullptr) libusb_exit(context);
}

void DorvakCam_Camera::usbFailed(int error) {
  if (call.usbError == 0) call.usbError = error;
  if (call.linkError == 0 && error != LIBUSB_ERROR_PIPE) call.linkError = error;
}

void DorvakCam_Camera::endCall(bool ok) {
  if (ok) {
    lastError = {};
    return;
  }
  int failure = call.failure;
  if (failure == DCF_None) failure = call.usbError != 0 ? DCF_Usb : DCF_Camera;
  lastError = {call.code, failure, call.usbError};
}

namespace dorvak_layer {
namespace {

constexpr int kClaimAttempts = 3;
constexpr size_t kMaxPorts = 7;  // USB allows seven tiers of hubs

bool kernelDriverActive(libusb_device_handle* h) { return libusb_kernel_driver_active(h, 0) == 1; }

// Exactly 8 hexadecimal digits, vendor then product identifier.
bool parseVidPid(const char* text, uint16_t* vid, uint16_t* pid) {
  if (text == nullptr || strnlen(text, 9) != 8) return false;
  unsigned value[2] = {0, 0};
  for (int i = 0; i < 8; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!isxdigit(c)) return false;
    const unsigned digit = isdigit(c) ? c - '0' : static_cast<unsigned>(tolower(c) - 'a' + 10);
    value[i / 4] = value[i / 4] * 16 + digit;
  }
  *vid = static_cast<uint16_t>(value[0]);
  *pid = static_cast<uint16_t>(value[1]);
  return true;
}

// The devices of the identifier in libusb's order, referenced by the list.
std::vector<libusb_device*> camerasOf(libusb_device** list, ssize_t n, uint16_t vid, uint16_t pid) {
  std::vector<libusb_device*> found;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(list[i], &desc) < 0) continue;  // nothing to compare
    if (desc.idVendor == vid && desc.idProduct == pid) found.push_back(list[i]);
  }
  return found;
}

// A context of the call's own and the device list in it; ended and freed
// when the call is done with them.
class Enumeration {
 public:
  Enumeration() {
    initError_ = libusb_init(&context_);
    if (initError_ < 0) {
      context_ = nullptr;
      return;
    }
    count_ = libusb_get_device_list(context_, &list_);
    if (count_ < 0) list_ = nullptr;
  }
  ~Enumeration() {
    if (list_ != nullptr) libusb_free_device_list(list_, 1);
    if (context_ != nullptr) libusb_exit(context_);
  }
  Enumeration(const Enumeration&) = delete;
  Enumeration& operator=(const Enumeration&) = delete;

  // libusb's error when the context or the list could not be had, else 0.
  int error() const { return initError_ < 0 ? initError_ : count_ < 0 ? static_cast<int>(count_) : 0; }
  libusb_context* context() const { return context_; }
  std::vector<libusb_device*> cameras(uint16_t vid, uint16_t pid) const {
    return camerasOf(list_, count_, vid, pid);
  }
  // The context becomes the camera's: it ends when the camera is closed.
  void handOver(Camera& cam) {
    cam.ownsContext = true;
    context_ = nullptr;
  }

 private:
  libusb_context* context_ = nullptr;
  libusb_device** list_ = nullptr;
  int initError_ = 0;
  ssize_t count_ = 0;
};

// Why a camera opened for a probe does not answer: a transfer that failed
// other than by a stall makes it a USB failure, anything else a camera
// that answered with no known chip.
DorvakCam_Error probeFailure(const Camera& cam) {
  const int e = cam.call.linkError;
  return {EC_NoFindDevice, e != 0 ? DCF_Usb : DCF_Camera, e};
}

// The camera as sysfs names it.
UsbIdentity identityOf(const Camera& cam) {
  UsbIdentity usb;
  usb.path = cam.location.path;
  usb.bus = cam.location.bus;
  usb.address = cam.location.address;
  libusb_device_descriptor desc;
  if (cam.device != nullptr && libusb_get_device_descriptor(cam.device, &desc) == 0) {
    usb.vid = desc.idVendor;
    usb.pid = desc.idProduct;
  }
  return usb;
}

// While the video driver has the camera, its extension unit is reached
// through the first of its video nodes that opens: the driver stays, and
// so does any stream.  False when the camera has to be detached instead.
bool openVideoNode(Camera& cam) {
  if (!kernelDriverActive(cam.handle)) return false;
  for (const std::string& node : VideoNodesOf(identityOf(cam))) {
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    cam.videoFd = fd;
    cam.videoNode = node;
    return true;
  }
  return false;
}

void closeVideoNode(Camera& cam) {
  if (cam.videoFd >= 0) ::close(cam.videoFd);
  cam.videoFd = -1;
  cam.videoNode.clear();
}

// The video node of the camera another program streams from; "" for none.
std::string streamingNode(const Camera& cam) {
  for (const std::string& node : VideoNodesOf(identityOf(cam)))
    if (NodeStreaming(node)) return node;
  return {};
}

// Opens `dev` into a camera ready for its operations; null with `why` set
// when that cannot be done.
std::unique_ptr<Camera> openDevice(libusb_context* context, libusb_device* dev, DorvakCam_Error* why) {
  libusb_device_handle* handle = nullptr;
  const int opened = libusb_open(dev, &handle);
  if (opened < 0) {
    *why = {EC_UnKnow, DCF_Usb, opened};
    return nullptr;
  }
  std::unique_ptr<Camera> cam = CameraOnHandle(context, dev, handle);
  if (cam == nullptr) {
    libusb_close(handle);
    *why = {EC_UnKnow, DCF_NoMemory, 0};
    return nullptr;
  }
  cam->beginCall();
  const int claimed = openVideoNode(*cam) ? 0 : ClaimInterface(*cam, false);
  if (claimed < 0) {
    *why = {EC_UnKnow, DCF_Usb, claimed};
    return nullptr;
  }
  if (FindExtensionUnit(*cam) == kNoUnit) {
    *why = probeFailure(*cam);
    return nullptr;
  }
  cam->beginCall();
  return cam;
}

// The serial number the camera's firmware carries, when it can be read.
bool serialOf(Camera& cam, char out[DORVAKCAM_PARAM_STRING_MAX + 1]) {
  BYTE text[DORVAKCAM_PARAM_STRING_MAX + 1] = {};
  const uint32_t offset = static_cast<uint32_t>(dorvak_layout::slotOf(DPS_SerialNumber)->offset);
  if (!ReadStringSetting(cam, text, DORVAKCAM_PARAM_STRING_MAX, offset, TRUE)) return false;
  memcpy(out, text, sizeof text);
  return true;
}

// What the listing says of one attached camera.
DorvakCam_CameraInfo describe(libusb_context* context, libusb_device* dev) {
  DorvakCam_CameraInfo info = {};
  UsbLocationOf(dev, &info.at);
  DorvakCam_Error why = {};
  std::unique_ptr<Camera> cam = openDevice(context, dev, &why);
  if (cam == nullptr) {
    // Only a probe that found no answer stores a code.
    info.state = why.code == EC_NoFindDevice ? DCS_NoAnswer : DeviceStateOfUsbError(why.usbError);
    info.usbError = why.usbError;
    return info;
  }
  info.state = DCS_Opened;
  info.hasSerial = serialOf(*cam, info.serial) ? 1 : 0;
  return info;
}

DorvakCam_Error refused() { return {EC_UnKnow, DCF_Refused, 0}; }
DorvakCam_Error notFound(int usbError = 0) { return {EC_NoFindDevice, DCF_NotFound, usbError}; }

// The camera of `candidates` that carries `serial`: every one that can be
// opened is, and those that do not carry it are given back.
std::unique_ptr<Camera> openBySerial(libusb_context* context, const std::vector<libusb_device*>& candidates,
                                     const char* serial, DorvakCam_Error* why) {
  std::unique_ptr<Camera> match;
  int unasked = 0;  // libusb's error of the first candidate that could not be opened
  for (libusb_device* dev : candidates) {
    DorvakCam_Error failed = {};
    std::unique_ptr<Camera> cam = openDevice(context, dev, &failed);
    char carried[DORVAKCAM_PARAM_STRING_MAX + 1] = {};
    if (cam == nullptr) {
      if (unasked == 0) unasked = failed.usbError;
      continue;
    }
    if (!serialOf(*cam, carried)) continue;
    if (strcmp(carried, serial) != 0) continue;
    if (match != nullptr) {
      *why = {EC_UnKnow, DCF_Ambiguous, 0};
      return nullptr;
    }
    match = std::move(cam);
  }
  if (match == nullptr) *why = notFound(unasked);
  return match;
}

}  // namespace

USHORT FindExtensionUnit(Camera& cam) {
  static const USHORT kUnits[] = {kUnit3, kUnit4};
  // The probe's own first failure that was not a stall, the call's kept.
  const int earlier = cam.call.linkError;
  cam.call.linkError = 0;
  USHORT found = kNoUnit;
  cam.probing = true;
  cam.nodeErrno = 0;
  for (USHORT unit : kUnits) {
    cam.unit = unit;
    if (IdentifyChip(cam, nullptr, nullptr) != DRT_Unknow) {
      found = unit;
      break;
    }
  }
  cam.probing = false;
  if (found == kNoUnit) {
    if (cam.videoFd >= 0 && cam.nodeErrno == ENOENT)
      dorvak_log::Print(dorvak_log::kStderr, "video node %s knows neither extension unit 3 nor 4: %s\n",
                        cam.videoNode.c_str(), strerror(ENOENT));
    dorvak_log::Print(dorvak_log::kStdout, "Get uvc extend unit id fail\n");
    cam.unit = kNoUnit;
    // Gone, timed out...; or it answered, with no known chip.
    cam.noUnitError = cam.call.linkError != 0 ? cam.call.linkError : LIBUSB_ERROR_NOT_FOUND;
  }
  if (earlier != 0) cam.call.linkError = earlier;
  return found;
}

void ProbeAgainIfLost(Camera& cam) {
  if (cam.handle == nullptr || cam.unit != kNoUnit) return;
  // What the probe met is not the call's: the call starts after it.
  if (FindExtensionUnit(cam) != kNoUnit) cam.beginCall();
}

void UsbLocationOf(libusb_device* dev, DorvakCam_UsbLocation* out) {
  *out = {};
  out->bus = libusb_get_bus_number(dev);
  out->address = libusb_get_device_address(dev);
  uint8_t ports[kMaxPorts];
  const int depth = libusb_get_port_numbers(dev, ports, static_cast<int>(kMaxPorts));
  if (depth <= 0) return;
  int at = snprintf(out->path, sizeof out->path, "%d", out->bus);
  for (int i = 0; i < depth && at > 0 && static_cast<size_t>(at) < sizeof out->path; ++i)
    at += snprintf(out->path + at, sizeof out->path - static_cast<size_t>(at), "%c%d", i == 0 ? '-' : '.', ports[i]);
}

int DeviceStateOfUsbError(int error) {
  switch (error) {
    case LIBUSB_ERROR_ACCESS: return DCS_AccessDenied;
    case LIBUSB_ERROR_BUSY: return DCS_Busy;
    case LIBUSB_ERROR_NO_DEVICE: return DCS_NoDevice;
    default: return DCS_IoError;
  }
}

int ClaimInterface(Camera& cam, bool verbose) {
  libusb_device_handle* h = cam.handle;
  if (kernelDriverActive(h)) libusb_detach_kernel_driver(h, 0);
  cam.interfacePrepared = true;
  int r = 0;
  for (int attempt = 1; attempt <= kClaimAttempts; ++attempt) {
    r = libusb_claim_interface(h, 0);
    if (r >= 0) return 0;
    if (verbose) dorvak_log::Print(dorvak_log::kStderr, "usb_claim_interface error %d %s\n", r, strerror(-r));
    if (attempt < kClaimAttempts) {
      libusb_detach_kernel_driver(h, 0);
      libusb_set_configuration(h, 1);
    }
  }
  return r;
}

int ProbeClaim(libusb_device_handle* h) {
  const bool driver = kernelDriverActive(h);
  if (driver) libusb_detach_kernel_driver(h, 0);
  const int r = libusb_claim_interface(h, 0);
  if (r >= 0) libusb_release_interface(h, 0);
  if (driver) libusb_attach_kernel_driver(h, 0);
  return r < 0 ? r : 0;
}

std::unique_ptr<Camera> CameraOnHandle(libusb_context* context, libusb_device* dev, libusb_device_handle* handle) {
  std::unique_ptr<Camera> cam(new (std::nothrow) Camera);
  if (cam == nullptr) return nullptr;
  cam->context = context;
  cam->device = libusb_ref_device(dev);
  cam->handle = handle;
  UsbLocationOf(dev, &cam->location);
  return cam;
}

BOOL TakeInterfaceForFlashWrite(Camera& cam, std::string* streamingOut) {
  if (cam.videoFd < 0) return 1;
  const std::string streaming = streamingNode(cam);
  if (!streaming.empty() && !cam.detachWhileStreaming) {
    if (streamingOut != nullptr)
      *streamingOut = streaming;
    else
      dorvak_log::Print(dorvak_log::kStderr,
                        "camera at %s is streaming (%s is in use): a flash write detaches its video driver, "
                        "which ends the stream; stop the stream first, or allow the detach "
                        "(DorvakCam_CamSetDetachWhileStreaming, dorvakctl --detach-while-streaming)\n",
                        cam.location.path, streaming.c_str());
    cam.failedBecause(DCF_Streaming);
    return 0;
  }
  closeVideoNode(cam);
  const int claimed = ClaimInterface(cam, false);
  if (claimed < 0) {
    cam.usbFailed(claimed);
    return 0;
  }
  return 1;
}

void ReleaseCamera(Camera& cam) {
  closeVideoNode(cam);
  if (cam.handle != nullptr) {
    if (cam.interfacePrepared) {
      libusb_release_interface(cam.handle, 0);
      if (libusb_kernel_driver_active(cam.handle, 0) == 0) libusb_attach_kernel_driver(cam.handle, 0);
    }
    libusb_close(cam.handle);
  }
  if (cam.device != nullptr) libusb_unref_device(cam.device);
  cam.handle = nullptr;
  cam.device = nullptr;
  cam.interfacePrepared = false;
}

BOOL ListCameras(const char* vidpid, DorvakCam_CameraInfo* out, unsigned int max, unsigned int* count) {
  uint16_t vid = 0, pid = 0;
  if (count == nullptr || (out == nullptr && max > 0) || !parseVidPid(vidpid, &vid, &pid)) return 0;
  Enumeration usb;
  if (usb.error() != 0) return 0;
  unsigned n = 0;
  for (libusb_device* dev : usb.cameras(vid, pid)) {
    const DorvakCam_CameraInfo info = describe(usb.context(), dev);
    if (n < max) out[n] = info;
    ++n;
  }
  *count = n;
  return 1;
}

std::unique_ptr<Camera> OpenCamera(const DorvakCam_Match& match, DorvakCam_Error* why) {
  uint16_t vid = 0, pid = 0;
  const bool keyGiven = (match.by == DCM_Index) || (match.by == DCM_Serial && match.serial != nullptr) ||
                        (match.by == DCM_Path && match.path != nullptr);
  if (!keyGiven || !parseVidPid(match.vidpid, &vid, &pid)) {
    *why = refused();
    return nullptr;
  }
  Enumeration usb;
  if (usb.error() != 0) {
    *why = {EC_UnKnow, DCF_Usb, usb.error()};
    return nullptr;
  }
  const std::vector<libusb_device*> candidates = usb.cameras(vid, pid);
  std::unique_ptr<Camera> cam;
  if (match.by == DCM_Serial) {
    cam = openBySerial(usb.context(), candidates, match.serial, why);
  } else {
    libusb_device* chosen = nullptr;
    if (match.by == DCM_Index && match.index < candidates.size()) chosen = candidates[match.index];
    for (libusb_device* dev : candidates) {
      DorvakCam_UsbLocation at;
      UsbLocationOf(dev, &at);
      if (match.by == DCM_Path && at.path[0] != '\0' && strcmp(at.path, match.path) == 0) chosen = dev;
    }
    if (chosen == nullptr)
      *why = notFound();
    else
      cam = openDevice(usb.context(), chosen, why);
  }
  if (cam != nullptr) usb.handOver(*cam);
  return cam;
}

}  // namespace dorvak_layer
