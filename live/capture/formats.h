// The pixel formats the live path takes, as one table: the driver's code,
// the name users write, the stream it belongs to, and the order in which a
// default mode prefers them.
#pragma once

#include "live/frame.h"

#include <cstdint>
#include <optional>
#include <string>

namespace dorvak::live::formats {

struct FormatInfo {
  PixelFormat format;
  std::uint32_t fourcc;
  const char* name;
  StreamKind stream;
};

// In order of preference within each stream.
extern const FormatInfo kFormats[5];

const FormatInfo* by_fourcc(std::uint32_t fourcc);
const FormatInfo& info(PixelFormat format);
// "Z16, Y16" or "MJPEG, YUYV, RGB": what the live path takes for `stream`.
std::string accepted_names(StreamKind stream);

}  // namespace dorvak::live::formats
