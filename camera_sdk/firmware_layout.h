// What the firmware image keeps where: the reach of the flash-data
// transfer, the sector table, the parameter table's identity items and
// string slots, and its CRC record.  One place for the layer, the SDK and,
// through the SDK's public checks, the tools.
#ifndef DORVAK_CAMERA_FIRMWARE_LAYOUT_H
#define DORVAK_CAMERA_FIRMWARE_LAYOUT_H

#include "DorvakCamera.h"
#include "util.h"

#include <stdint.h>

namespace dorvak_layout {

// The flash-data transfer reaches addresses 0 to 0x3FFFF.
constexpr long kFlashDataWindow = DORVAKCAM_MAX_IMAGE_LENGTH;

// The sector table that locates the parameter table, in its short
// (one-byte fields) and long (32-bit fields) forms.
constexpr long kSectorTableAddr = 0x160;
constexpr int kShortSectorTable = 32;
constexpr int kLongSectorTable = 43;
constexpr long kSectorTableEnd = kSectorTableAddr + kLongSectorTable;  // 0x18B

// Identity items at offsets from the parameter table's start.
constexpr long kVidPidOffset = 6;
constexpr long kVidPidBytes = 4;

// A string slot: a USB string descriptor (length byte, type byte, UTF-16LE
// characters) in 64 bytes, so at most 31 characters.
constexpr long kSlotBytes = 64;
constexpr long kSlotChars = (kSlotBytes - 2) / 2;
static_assert(kSlotChars == DORVAKCAM_PARAM_STRING_MAX, "the public limit is the slot's");

// The string slots and where a change request keeps each string.  Slots
// do not overlap, so the order in which they are written does not matter.
struct Slot {
  DORVAKCAM_PARAM_STRING item;
  long offset;
  BYTE* ChangeParamInfo::*text;
  unsigned int ChangeParamInfo::*length;
};
constexpr Slot kSlots[] = {
    {DPS_Product, 0x40, &ChangeParamInfo::pProduct, &ChangeParamInfo::ProductLength},
    {DPS_Manufacturer, 0x80, &ChangeParamInfo::pManufacture, &ChangeParamInfo::ManufactureLength},
    {DPS_SerialNumber, 0xC0, &ChangeParamInfo::pSerialNumber, &ChangeParamInfo::SerialNumberLength},
    {DPS_String3, 0x100, &ChangeParamInfo::pString3, &ChangeParamInfo::String3Length},
    {DPS_Interface, 0x140, &ChangeParamInfo::pInterface, &ChangeParamInfo::InterfaceLength},
};
constexpr long kSlotsEnd = 0x180;  // end of the last slot

// The slot of an item; null for a value that names none.
inline const Slot* slotOf(int item) {
  for (const Slot& s : kSlots)
    if (s.item == item) return &s;
  return nullptr;
}

// The CRC record: the table's CRC-16 at +20 (high byte) and +21.
constexpr long kCrcHighOffset = 20;
constexpr long kCrcRecordBytes = kCrcHighOffset + 2;

// CRC-16/MODBUS, as the firmware keeps it for its parameter table.
inline uint16_t crc16(const BYTE* p, long n) {
  uint16_t crc = 0xFFFF;
  for (long i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ p[i]);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

}  // namespace dorvak_layout

#endif  // DORVAK_CAMERA_FIRMWARE_LAYOUT_H
