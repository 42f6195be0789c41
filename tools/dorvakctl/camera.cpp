#include "camera.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "DorvakService.h"
#include "camera_messages.h"
#include "device_text.h"
#include "numbers.h"

namespace dorvakctl {
namespace {

// The SDK's name of a code, or its number where it has none.
std::string NameOf(DORVAKCAM_NAME_KIND kind, int value) {
  const char* name = DorvakCam_GetName(kind, value);
  return name != nullptr ? name : "code " + std::to_string(value);
}

// More than a slot holds: every character a slot can hold fits.
constexpr long kDescriptorChars = 64;

constexpr int kItems[] = {DPS_SerialNumber, DPS_Product, DPS_Manufacturer, DPS_String3, DPS_Interface};

// Why a listed camera cannot be used, with the writer that holds it where
// one of the servicing layer's does.
std::string ReasonOf(const DorvakCam_CameraInfo& info) {
  std::string reason = quilm_tools::DeviceStateReason(info.state, info.usbError);
  if (info.state != DCS_Busy) return reason;
  const long holder = DorvakCam_ServiceLockHolder(&info.at);
  if (holder > 0) reason += "; process " + std::to_string(holder) + " is writing to it";
  else if (holder == 0) reason += "; another process is writing to it";
  return reason;
}

}  // namespace

std::optional<UsbIds> ParseVidPid(const std::string& text) {
  UsbIds ids;
  if (text.size() != 8 || !DorvakCam_ParseVidPid(text.c_str(), &ids.vid, &ids.pid)) return std::nullopt;
  return ids;
}

std::string FormatIds(UsbIds ids) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", ids.vid, ids.pid);
  return text;
}

std::string VidPidText(UsbIds ids) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x%04x", ids.vid, ids.pid);
  return text;
}

std::string FlashFamilyName(SERIAL_FLASH_TYPE sft) { return NameOf(DCN_FlashFamily, sft); }
std::string RomSizeName(DSP_ROM_TYPE type) { return NameOf(DCN_RomSize, type); }

DorvakCam_UsbLocation SdkLocation(const UsbLocation& at) {
  DorvakCam_UsbLocation out = {};
  out.bus = at.bus;
  out.address = at.address;
  std::snprintf(out.path, sizeof out.path, "%s", at.path.c_str());
  return out;
}

std::string LocationText(const UsbLocation& at) {
  if (at.bus < 0) return "bus ?, address ?";
  return "bus " + std::to_string(at.bus) + ", address " + std::to_string(at.address);
}

namespace {
// "usb:1-2" names a USB path and nothing else: without the mark, "1-2" is
// also the bus and address of whatever camera has them.
constexpr std::string_view kUsbPathMark = "usb:";
bool MarkedAsUsbPath(std::string_view text) { return text.substr(0, kUsbPathMark.size()) == kUsbPathMark; }
}  // namespace

bool ValidPathArgument(const std::string& given) {
  // BUS-PORT[.PORT...], or BUS-ADDRESS: numbers separated by one '-' and
  // then dots; usb:BUS-PORT[.PORT...].
  const std::string text = MarkedAsUsbPath(given) ? given.substr(kUsbPathMark.size()) : given;
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  if (!quilm_tools::ParseNumber(std::string_view(text).substr(0, dash), 0, 255)) return false;
  size_t from = dash + 1;
  while (true) {
    const size_t dot = text.find('.', from);
    const std::string_view part = std::string_view(text).substr(from, dot == std::string::npos ? dot : dot - from);
    if (!quilm_tools::ParseNumber(part, 0, 255)) return false;
    if (dot == std::string::npos) return true;
    from = dot + 1;
  }
}

bool PathNames(const std::string& text, const UsbLocation& at) {
  if (MarkedAsUsbPath(text)) return !at.path.empty() && text.substr(kUsbPathMark.size()) == at.path;
  if (!at.path.empty() && text == at.path) return true;
  const size_t dash = text.find('-');
  if (dash == std::string::npos || text.find('.') != std::string::npos) return false;
  const std::optional<long long> bus = quilm_tools::ParseNumber(std::string_view(text).substr(0, dash), 0, 255);
  const std::optional<long long> address = quilm_tools::ParseNumber(std::string_view(text).substr(dash + 1), 0, 255);
  return bus && address && *bus == at.bus && *address == at.address;
}

namespace {

// A camera another program holds while no writer of ours has it locked.
bool HeldWithoutAWriter(const FoundCamera& c) {
  if (!c.busy) return false;
  const DorvakCam_UsbLocation at = SdkLocation(c.at);
  return DorvakCam_ServiceLockHolder(&at) < 0;
}

bool ListOnce(UsbIds ids, std::vector<FoundCamera>* found, std::string* why) {
  found->clear();
  const std::string vidpid = VidPidText(ids);
  unsigned count = 0;
  if (!DorvakCam_ListCameras(vidpid.c_str(), nullptr, 0, &count)) {
    *why = "the USB devices cannot be listed";
    return false;
  }
  std::vector<DorvakCam_CameraInfo> infos(count + 8);  // room for cameras plugged in meanwhile
  if (!DorvakCam_ListCameras(vidpid.c_str(), infos.data(), static_cast<unsigned>(infos.size()), &count)) {
    *why = "the USB devices cannot be listed";
    return false;
  }
  infos.resize(std::min<size_t>(count, infos.size()));
  int usable = 0;
  for (unsigned i = 0; i < infos.size(); ++i) {
    const DorvakCam_CameraInfo& info = infos[i];
    FoundCamera c;
    c.listed = i;
    c.at = {info.at.bus, info.at.address, info.at.path};
    if (info.hasSerial) c.serial = info.serial;
    c.busy = info.state == DCS_Busy;
    if (info.state == DCS_Opened) c.index = usable++;
    else c.reason = ReasonOf(info);
    found->push_back(c);
  }
  return true;
}

}  // namespace

bool ListCameras(UsbIds ids, std::vector<FoundCamera>* found, std::string* why) {
  ProbeWait probe;
  for (;;) {
    if (!ListOnce(ids, found, why)) return false;
    if (std::none_of(found->begin(), found->end(), HeldWithoutAWriter) || !probe.Again()) return true;
  }
}

std::unique_ptr<Camera> Camera::Open(UsbIds ids, const FoundCamera& c, DorvakCam_Error* error) {
  const std::string vidpid = VidPidText(ids);
  DorvakCam_Match match = {vidpid.c_str(), DCM_Index, c.listed, nullptr, nullptr};
  if (!c.at.path.empty()) {
    match.by = DCM_Path;
    match.path = c.at.path.c_str();
  }
  DorvakCam_Camera* camera = nullptr;
  ProbeWait probe;
  while (!DorvakCam_Open(&match, &camera, error))
    if (!quilm_tools::HeldByAnotherProgram(*error) || !probe.Again()) return nullptr;
  return std::unique_ptr<Camera>(new Camera(camera));
}

bool ProbeWait::Again() {
  const auto now = std::chrono::steady_clock::now();
  if (!end_)
    end_ = now + std::chrono::seconds(1);
  else if (now >= *end_)
    return false;
  // poll(), as the writer lock waits, and not a sleep function: the other
  // program's probe takes real time also where a test bed's sleeps do not
  // (the virtual camera's clock).
  poll(nullptr, 0, 20);
  return true;
}

Camera::~Camera() { DorvakCam_Close(camera_); }

std::string Camera::Arguments() const {
  char text[128];
  if (!DorvakCam_ServiceCameraArguments(camera_, text, sizeof text)) return "";
  return text;
}

std::optional<std::string> Camera::ReadDescriptor(Descriptor which) {
  unsigned char text[kDescriptorChars] = {};
  long length = 0;
  if (!DorvakCam_CamGetString(camera_, kItems[static_cast<int>(which)], text, kDescriptorChars, &length))
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

std::optional<UsbIds> Camera::ReadFirmwareIds() {
  unsigned char ids[4] = {};
  if (!DorvakCam_CamGetVidPid(camera_, ids, sizeof ids)) return std::nullopt;
  UsbIds out;
  out.vid = static_cast<uint16_t>(ids[0] | ids[1] << 8);
  out.pid = static_cast<uint16_t>(ids[2] | ids[3] << 8);
  return out;
}

std::optional<std::string> Camera::ReadFirmwareVersion() {
  unsigned char version[56] = {};
  if (!DorvakCam_CamGetFwVersion(camera_, version, sizeof version, FALSE)) return std::nullopt;
  // Short version fields are zero-padded; the shown form leaves the padding out.
  return quilm_tools::EscapeDeviceField(version, sizeof version);
}

std::optional<std::string> Camera::ReadRomModel() {
  BYTE rom[8] = {};
  if (!DorvakCam_CamGetAsicRomVersion(camera_, rom, sizeof rom)) return std::nullopt;
  // Model code, "R" and sub-variant, then the version number and two more bytes.
  char text[64];
  std::snprintf(text, sizeof text, "%s, version %u (%02x %02x)", quilm_tools::EscapeDeviceField(rom, 5).c_str(),
                rom[5], rom[6], rom[7]);
  return std::string(text);
}

std::optional<uint8_t> Camera::ReadChipId() {
  BYTE chip = 0;
  DSP_ARCH_TYPE arch = DAT_UNKNOW;
  if (!DorvakCam_CamGetChipId(camera_, &chip, &arch)) return std::nullopt;
  return chip;
}

void StoreIds(UsbIds ids, unsigned char out[4]) {
  out[0] = static_cast<unsigned char>(ids.vid & 0xFF);
  out[1] = static_cast<unsigned char>(ids.vid >> 8);
  out[2] = static_cast<unsigned char>(ids.pid & 0xFF);
  out[3] = static_cast<unsigned char>(ids.pid >> 8);
}

}  // namespace dorvakctl
