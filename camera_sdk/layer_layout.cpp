// Firmware layout discovery: where the firmware of a camera's ROM model
// keeps its parameter table and the table's CRC record, read from the
// sector table at 0x160 of an image or of the camera's flash, and the
// string slots of the table.
#include "ROMData.h"
#include "camera_object.h"
#include "firmware_layout.h"

#include <string.h>

namespace dorvak_layer {
namespace {

using dorvak_layout::kLongSectorTable;
using dorvak_layout::kSectorTableAddr;
using dorvak_layout::kShortSectorTable;

uint32_t bigEndian32(const BYTE* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

constexpr int kStringSlot = static_cast<int>(dorvak_layout::kSlotBytes);
constexpr int kPlainStringMax = 32;
// A protected slot holds its two header bytes and at most 31 characters.
constexpr int kDescriptorStringMax = static_cast<int>(dorvak_layout::kSlotChars);

}  // namespace

BOOL DiscoverLayout(Camera& cam, const BYTE* image, uint64_t imageLength, uint64_t* start, uint64_t* end,
                    uint64_t* crc) {
  if (start == nullptr || end == nullptr || crc == nullptr) return 0;
  BYTE rom[8] = {};
  if (!ReadRomVersion(cam, rom)) return 0;
  const ParaTableLayoutRule* rule = RomData_FindLayoutRule(rom);
  if (rule->kind == LAYOUT_NONE) return 0;
  if (rule->kind == LAYOUT_FIXED) {
    *start = rule->start;
    *end = uint64_t{rule->start} + rule->length;
    *crc = rule->crc;
    return 1;
  }
  const int length = rule->kind == LAYOUT_SHORT_TABLE ? kShortSectorTable : kLongSectorTable;
  if (image != nullptr && imageLength < uint64_t{kSectorTableAddr} + length) return 0;
  BYTE table[kLongSectorTable] = {};
  if (image != nullptr)
    memcpy(table, image + kSectorTableAddr, static_cast<size_t>(length));
  else if (!ReadFlash(cam, kSectorTableAddr, table, length))
    return 0;
  if (rule->kind == LAYOUT_SHORT_TABLE) {
    *start = uint64_t{table[8]} * 0x100;
    *end = *start + uint64_t{table[9]} * 0x100;
    *crc = uint64_t{table[14]} * 0x100;
  } else {
    *start = bigEndian32(table + 15);
    *end = *start + bigEndian32(table + 19);
    *crc = bigEndian32(table + 39);
  }
  return 1;
}

BOOL ReadStringSetting(Camera& cam, BYTE* text, uint32_t size, uint32_t offset, BOOL descriptorForm, uint32_t* count) {
  uint64_t start = 0, end = 0, crc = 0;
  if (!DiscoverLayout(cam, nullptr, 0, &start, &end, &crc)) return 0;
  const uint32_t slot = offset + static_cast<uint32_t>(descriptorForm ? start : crc);
  BYTE buf[kStringSlot] = {};
  if (!ReadFlash(cam, slot, buf, kStringSlot)) return 0;
  int length = 0;
  if (descriptorForm) {
    // A string descriptor: length byte, type byte, UTF-16LE characters.
    // A length that does not fit the slot (erased flash, 0) is no string.
    length = (static_cast<int>(buf[0]) - 2) / 2;
    if (length < 0 || length > kDescriptorStringMax) return 0;
  } else {
    while (length < kPlainStringMax && buf[length] != 0xFF) ++length;
  }
  if (static_cast<uint32_t>(length) > size) return 0;
  if (length > 0 && text == nullptr) return 0;
  for (int i = 0; i < length; ++i) text[i] = descriptorForm ? buf[2 + 2 * i] : buf[i];
  if (count != nullptr) *count = static_cast<uint32_t>(length);
  return 1;
}

}  // namespace dorvak_layer
