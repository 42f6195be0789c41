#include "image_check.h"

#include <climits>
#include <cstdio>

#include "DorvakCamera.h"

namespace dorvakctl {
namespace {

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// Lengths beyond what a long holds are too long all the same.
long AsLength(size_t size) { return size > static_cast<size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(size); }

// The words for what the SDK's image checks found.
std::string Explain(int verdict, const DorvakCam_ImageCheck& c, size_t size, uint8_t chip_id) {
  switch (verdict) {
    case DIC_Ok: return "";
    case DIC_Empty: return "the image is empty";
    case DIC_NotWholePieces: return "the image length " + std::to_string(size) + " is not a multiple of 8 bytes";
    case DIC_TooShort:
      return "the image is too short (" + std::to_string(size) + " bytes; at least " + std::to_string(c.minLength) +
             " hold the sector table)";
    case DIC_TooLong:
      return "the image is too long (" + std::to_string(size) + " bytes; at most " + std::to_string(c.maxLength) + ")";
    case DIC_TooShortForChip:
      return "the image is too short for chip " + Hex(chip_id) + " (at least " + std::to_string(c.minLength) +
             " bytes)";
    case DIC_NoLayout: return "the camera's ROM model has no parameter-table layout for this image";
    case DIC_TableOutside:
      return "the parameter table (" + Hex(c.tableStart) + " to " + Hex(c.tableEnd) +
             ") does not lie inside the image: it was not made for this camera's ROM model";
    case DIC_CrcRecordOutside:
      return "the parameter table's CRC record at " + Hex(c.crcAddr) + " lies beyond the image";
    case DIC_CrcMismatch:
      return "the parameter table at " + Hex(c.tableStart) + " does not match its CRC (stored " + Hex(c.storedCrc) +
             ", computed " + Hex(c.computedCrc) + "): the image is damaged or not made for this camera's ROM model";
    default: return "the image was refused (check " + std::to_string(verdict) + ")";
  }
}

}  // namespace

std::optional<uint8_t> ReadChipId() {
  BYTE chip = 0;
  DSP_ARCH_TYPE arch = DAT_UNKNOW;
  if (!DorvakCam_GetChipId(&chip, &arch)) return std::nullopt;
  return chip;
}

std::optional<size_t> ParameterRegionEnd(uint64_t table_start, uint64_t crc_record) {
  uint64_t end = 0;
  if (!DorvakCam_GetParamTableRegionEnd(table_start, crc_record, &end)) return std::nullopt;
  return static_cast<size_t>(end);
}

std::optional<size_t> ParameterRegionEnd(const std::vector<uint8_t>& image) {
  DorvakCam_ImageCheck shape;
  DorvakCam_CheckImageShape(AsLength(image.size()), &shape);
  if (AsLength(image.size()) < shape.minLength) return std::nullopt;  // no sector table to read
  uint64_t start = 0, end = 0, crc = 0;
  if (!DorvakCam_GetParamTableLayoutFromFW(image.data(), AsLength(image.size()), &start, &end, &crc))
    return std::nullopt;
  return ParameterRegionEnd(start, crc);
}

std::string CheckImageSize(size_t size) {
  DorvakCam_ImageCheck check;
  return Explain(DorvakCam_CheckImageShape(AsLength(size), &check), check, size, 0);
}

std::string CheckImageForCamera(const std::vector<uint8_t>& image, uint8_t chip_id) {
  DorvakCam_ImageCheck check;
  const int verdict = DorvakCam_CheckImageForCamera(image.data(), AsLength(image.size()), chip_id, &check);
  return Explain(verdict, check, image.size(), chip_id);
}

}  // namespace dorvakctl
