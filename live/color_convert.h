// Colour frames as RGB, for the registration's colour on the depth grid and
// for recording colour that is not compressed. The one place of the live
// path that turns the camera's colour formats into pixels: YUYV (BT.601,
// limited range, as UVC cameras send it), MJPEG (libjpeg) and RGB as is.
#pragma once

#include <cstdint>
#include <vector>

#include "frame.h"

namespace dorvak::live {

// An image of three bytes per pixel, red, green, blue, without row padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// Whether a format's frames hold colour this file can convert.
bool IsColorFormat(PixelFormat format);

// Converts one colour frame into `out` (resized, its memory reused from
// frame to frame). Throws LiveError naming the frame (stream, sequence) and
// the reason: a buffer shorter than its size says, an odd YUYV width, a
// JPEG that does not decode whole or whose size is not the frame's, a
// format that is not colour.
void ConvertToRgb(const Frame& frame, RgbImage& out);

}  // namespace dorvak::live
