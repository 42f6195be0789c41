// The attached cameras as the tool sees them: opening the SDK, selecting a
// camera, and the readouts that list and info print.
#pragma once

#include <cstdint>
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

std::string FlashFamilyName(SERIAL_FLASH_TYPE sft);
std::string RomSizeName(DSP_ROM_TYPE type);

struct UsbLocation {
  int bus = -1, address = -1;  // -1: not known
};

// "1-7": bus and address as --path takes them, each a number from 0 to 255
// as the tools read numbers.
std::optional<UsbLocation> ParsePath(const std::string& text);
std::string FormatPath(UsbLocation at);

// One attached camera of the identifier, opened or not.
struct FoundCamera {
  int index = -1;  // SDK index when usable, else -1
  UsbLocation at;
  std::string reason;  // why it cannot be used, in words ("" for a usable one)
};

// The SDK, open on every camera of one identifier for the life of the
// object.  The SDK keeps one process-wide state, so there is one session.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the SDK; false when no camera of `ids` could be opened.  found()
  // tells every camera seen either way.
  bool Open(UsbIds ids);
  const std::vector<FoundCamera>& found() const { return found_; }
  int count() const { return count_; }
  // Makes camera `index` (enumeration order) the one every later call reaches.
  void Select(int index);
  // Bus and address of camera `index`, as the SDK's enumeration saw it.
  UsbLocation Location(int index) const;

 private:
  bool open_ = false;
  int count_ = 0;
  std::vector<FoundCamera> found_;
};

// Readouts of the selected camera; nullopt when the camera does not answer.
// Descriptor strings are the camera's bytes (up to the first zero byte);
// the firmware version and the ROM model are already in the shown form of
// device text.
enum class Descriptor { kSerialNumber, kProduct, kManufacturer, kString3, kInterface };
std::optional<std::string> ReadDescriptor(Descriptor which);
std::optional<UsbIds> ReadFirmwareIds();
std::optional<std::string> ReadFirmwareVersion();
std::optional<std::string> ReadRomModel();

// Where the selected camera's firmware keeps its parameter table and the
// CRC record, read from its flash.
struct TableLayout {
  uint64_t start = 0, end = 0, crc = 0;
};
std::optional<TableLayout> ReadTableLayout();

// The 4 identifier bytes as the parameter table keeps them.
void StoreIds(UsbIds ids, unsigned char out[4]);

}  // namespace dorvakctl
