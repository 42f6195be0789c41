#include "camera.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

// A descriptor slot holds at most 31 characters; the buffer is larger and
// zero-filled, so the characters read always stay terminated.
constexpr long kDescriptorChars = 64;

using DescriptorRead = BOOL (*)(unsigned char*, long);

DescriptorRead ReaderOf(Descriptor which) {
  switch (which) {
    case Descriptor::kSerialNumber: return DorvakCam_GetSerialNumber;
    case Descriptor::kProduct: return DorvakCam_GetProduct;
    case Descriptor::kManufacturer: return DorvakCam_GetManufacturer;
    case Descriptor::kString3: return DorvakCam_GetString3;
    case Descriptor::kInterface: return DorvakCam_GetInterface;
  }
  return DorvakCam_GetSerialNumber;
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

std::string FlashFamilyName(SERIAL_FLASH_TYPE sft) { return NameOf(DCN_FlashFamily, sft); }
std::string RomSizeName(DSP_ROM_TYPE type) { return NameOf(DCN_RomSize, type); }

Session::~Session() {
  if (open_) DorvakCam_UnInit();
}

bool Session::Open(UsbIds ids) {
  char vidpid[9];
  std::snprintf(vidpid, sizeof vidpid, "%04x%04x", ids.vid, ids.pid);
  open_ = DorvakCam_Init(vidpid) != 0;
  count_ = open_ ? static_cast<int>(DorvakCamera_num()) : 0;
  for (const quilm_tools::FoundCamera& c : quilm_tools::FoundCameras(open_))
    found_.push_back({c.index, {c.bus, c.address}, c.reason});
  return open_;
}

void Session::Select(int index) {
  if (index >= 0 && index < count_) DorvakCamera_SetDevicesID(static_cast<unsigned>(index));
}

UsbLocation Session::Location(int index) const {
  for (const FoundCamera& c : found_)
    if (index >= 0 && c.index == index) return c.at;
  return {};
}

std::optional<UsbLocation> ParsePath(const std::string& text) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::optional<long long> bus = quilm_tools::ParseNumber(std::string_view(text).substr(0, dash), 0, 255);
  const std::optional<long long> address = quilm_tools::ParseNumber(std::string_view(text).substr(dash + 1), 0, 255);
  if (!bus || !address) return std::nullopt;
  return UsbLocation{static_cast<int>(*bus), static_cast<int>(*address)};
}

std::string FormatPath(UsbLocation at) { return std::to_string(at.bus) + "-" + std::to_string(at.address); }

std::optional<TableLayout> ReadTableLayout() {
  TableLayout t;
  if (!DorvakCam_GetParamTableLayoutFromFlash(&t.start, &t.end, &t.crc)) return std::nullopt;
  return t;
}

std::optional<std::string> ReadDescriptor(Descriptor which) {
  unsigned char text[kDescriptorChars + 1] = {};
  if (!ReaderOf(which)(text, kDescriptorChars)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text));
}

std::optional<UsbIds> ReadFirmwareIds() {
  unsigned char ids[4] = {};
  if (!DorvakCam_GetVidPid(ids, sizeof ids)) return std::nullopt;
  UsbIds out;
  out.vid = static_cast<uint16_t>(ids[0] | ids[1] << 8);
  out.pid = static_cast<uint16_t>(ids[2] | ids[3] << 8);
  return out;
}

void StoreIds(UsbIds ids, unsigned char out[4]) {
  out[0] = static_cast<unsigned char>(ids.vid & 0xFF);
  out[1] = static_cast<unsigned char>(ids.vid >> 8);
  out[2] = static_cast<unsigned char>(ids.pid & 0xFF);
  out[3] = static_cast<unsigned char>(ids.pid >> 8);
}

std::optional<std::string> ReadFirmwareVersion() {
  unsigned char version[56] = {};
  if (!DorvakCam_GetFwVersion(version, sizeof version, FALSE)) return std::nullopt;
  // Short version fields are zero-padded; the shown form leaves the padding out.
  return quilm_tools::EscapeDeviceField(version, sizeof version);
}

std::optional<std::string> ReadRomModel() {
  BYTE rom[8] = {};
  if (!DorvakCam_GetAsicRomVersion(rom, sizeof rom)) return std::nullopt;
  // Model code, "R" and sub-variant, then the version number and two more bytes.
  char text[64];
  std::snprintf(text, sizeof text, "%s, version %u (%02x %02x)", quilm_tools::EscapeDeviceField(rom, 5).c_str(), rom[5],
                rom[6], rom[7]);
  return std::string(text);
}


}  // namespace dorvakctl
