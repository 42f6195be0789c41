// Checks of a firmware image before it is burnt: a refused image never
// reaches the camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DorvakCamera.h"

namespace dorvakctl {

// Largest image: what the flash-data transfer reaches.
constexpr size_t kMaxImage = DORVAKCAM_MAX_IMAGE_LENGTH;

// Why an image of `size` bytes cannot be burnt on any camera; empty when it
// can.  The SDK's own rules: images are moved in 8-byte pieces and must
// hold the sector table at 0x160 (read up to 0x18A) that locates the
// parameter table.
std::string CheckImageSize(size_t size);

// Why `image` cannot be burnt on the attached camera (chip `chip_id`, the
// ROM model selected in the SDK); empty when it can.  The parameter table
// must lie where the camera's ROM model looks for it, inside the image,
// with a matching CRC where the layout has a CRC record.
std::string CheckImageForCamera(const std::vector<uint8_t>& image, uint8_t chip_id);

// The end of the parameter region of `image` by its own layout for the
// camera's ROM model: the 16 KiB around the table's start and the CRC
// record's 4 KiB sector, which a parameter-table update rewrites.  nullopt
// when the layout cannot be found or the region lies beyond the flash
// window.
std::optional<size_t> ParameterRegionEnd(const std::vector<uint8_t>& image);
// The same region from the table's start and CRC record addresses.
std::optional<size_t> ParameterRegionEnd(uint64_t table_start, uint64_t crc_record);

// The chip identifier of the selected camera; nullopt when the chip is not
// one the SDK knows.
std::optional<uint8_t> ReadChipId();

}  // namespace dorvakctl
