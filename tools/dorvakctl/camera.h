// The attached cameras as the tool sees them: the listing, the camera a
// command works on opened as a camera object, and the readouts that list
// and info print.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DorvakCamera.h"

namespace dorvakctl {

struct UsbIds {
  uint16_t vid = 0, pid = 0;
};

// "4e7a91c3": exactly 8 hexadecimal digits, vendor then product.
std::optional<UsbIds> ParseVidPid(const std::string& text);
std::string FormatIds(UsbIds ids);  // "4e7a:91c3"
std::string VidPidText(UsbIds ids);  // "4e7a91c3"

std::string FlashFamilyName(SERIAL_FLASH_TYPE sft);
std::string RomSizeName(DSP_ROM_TYPE type);

// Where a camera is attached.
struct UsbLocation {
  int bus = -1, address = -1;  // -1: not known
  std::string path;            // USB path, bus and port chain ("1-2", "3-1.4"); "" when not known
};
std::string LocationText(const UsbLocation& at);  // "bus 1, address 7"
// The location in the form the SDK's calls take.
DorvakCam_UsbLocation SdkLocation(const UsbLocation& at);

// What --path takes: a USB path (bus and port chain: 1-2, 3-1.4) or a bus
// and address (1-7), each number from 0 to 255 as the tools read numbers.
bool ValidPathArgument(const std::string& text);
// Whether the --path argument `text` names the camera at `at`: its USB
// path, or its bus and address.
bool PathNames(const std::string& text, const UsbLocation& at);

// One attached camera of the identifier, as the listing found it.
struct FoundCamera {
  int index = -1;  // the tool's number (counting the cameras that can be used), -1 when it cannot be used
  unsigned listed = 0;  // its place in the listing
  UsbLocation at;
  std::optional<std::string> serial;  // read while listing; nullopt: unreadable
  std::string reason;                 // why it cannot be used, in words ("" for a usable one)
  bool busy = false;                  // another program holds it
};

// A listing opens each camera and claims it for a moment to tell whether it
// is free, so a camera can look busy while other programs list.  A
// ProbeWait waits such a probe out: 20 ms at a time, for up to a second of
// real time from its first wait (not from its making: a writer may have
// waited minutes for another writer in between), before a camera is called
// busy.
class ProbeWait {
 public:
  // False once a second has passed since the first call; else waits 20 ms
  // and true.
  bool Again();

 private:
  std::optional<std::chrono::steady_clock::time_point> end_;
};

// Every attached camera of `ids`, in libusb's order; false with the reason
// when libusb cannot list them.  A camera busy with no writer of ours
// holding it may be another listing's probe: such a listing is taken again
// (ProbeWait) before the camera is called busy.
bool ListCameras(UsbIds ids, std::vector<FoundCamera>* found, std::string* why);

// The serial-number slot and the other strings of a parameter table.
enum class Descriptor { kSerialNumber, kProduct, kManufacturer, kString3, kInterface };

// One camera opened as an object for the life of this one.
class Camera {
 public:
  // Opens the camera the listing found as `c`; nullptr with the camera's
  // error in `error` when it cannot be.  Another program's listing claims
  // each camera for a moment to see whether it is free: a camera found
  // busy is tried again for a while (ProbeWait) before it is refused.
  static std::unique_ptr<Camera> Open(UsbIds ids, const FoundCamera& c, DorvakCam_Error* error);
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  DorvakCam_Camera* get() const { return camera_; }
  // The camera's own error of its last call.
  DorvakCam_Error Error() const { return DorvakCam_CamGetError(camera_); }
  // dorvakctl's options that name it ("--path 1-2").
  std::string Arguments() const;

  // Readouts; nullopt when the camera does not answer.  Descriptor strings
  // are the camera's bytes, as many as the slot holds (zero bytes
  // included); the firmware version and the ROM model are already in the
  // shown form of device text.
  std::optional<std::string> ReadDescriptor(Descriptor which);
  std::optional<UsbIds> ReadFirmwareIds();
  std::optional<std::string> ReadFirmwareVersion();
  std::optional<std::string> ReadRomModel();
  std::optional<uint8_t> ReadChipId();

 private:
  explicit Camera(DorvakCam_Camera* camera) : camera_(camera) {}
  DorvakCam_Camera* camera_;
};

// The 4 identifier bytes as the parameter table keeps them.
void StoreIds(UsbIds ids, unsigned char out[4]);

}  // namespace dorvakctl
