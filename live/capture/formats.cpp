/*
 * Keeps one table of the five pixel formats the live path accepts and answers lookups into it by
 * driver fourcc, by enum value and by the name a user types. The table's order within each stream
 * is the preference order that mode choice walks when the request names no format.
 */
#include "live/capture/formats.h"

#include "live/capture/capture.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cctype>

namespace dorvak::live::formats {

const FormatInfo kFormats[5] = {
    {PixelFormat::z16, V4L2_PIX_FMT_Z16, "Z16", StreamKind::depth},
    {PixelFormat::y16, V4L2_PIX_FMT_Y16, "Y16", StreamKind::depth},
    // Colour: compressed first, since a USB 2 link carries 1280x720 at 30 fps
    // only that way.
    {PixelFormat::mjpeg, V4L2_PIX_FMT_MJPEG, "MJPEG", StreamKind::color},
    {PixelFormat::yuyv, V4L2_PIX_FMT_YUYV, "YUYV", StreamKind::color},
    {PixelFormat::rgb24, V4L2_PIX_FMT_RGB24, "RGB", StreamKind::color},
};

// Returns nullptr for a fourcc outside the table, so a caller can tell a driver format the live
// path does not take from one it does.
const FormatInfo* by_fourcc(std::uint32_t fourcc) {
  for (const FormatInfo& f : kFormats)
    if (f.fourcc == fourcc) return &f;
  return nullptr;
}

const FormatInfo& info(PixelFormat format) {
  for (const FormatInfo& f : kFormats)
    if (f.format == format) return f;
  return kFormats[0];  // every enumerator is in the table (checked by a test)
}

// Joins the names of one stream's formats in table order with ", ", and returns an empty string if
// the stream has none.
std::string accepted_names(StreamKind stream) {
  std::string out;
  for (const FormatInfo& f : kFormats) {
    if (f.stream != stream) continue;
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out;
}

}  // namespace dorvak::live::formats

namespace dorvak::live {

// Upper-cases a copy of the name so that "mjpeg" and "Mjpg" both match. It then folds the accepted
// aliases onto the table's names: MJPG becomes MJPEG, and RGB24 or RGB3 becomes RGB. A format of
// either stream matches here, and candidates checks the stream later.
std::optional<PixelFormat> pixel_format_named(const std::string& name) {
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "MJPG") upper = "MJPEG";
  if (upper == "RGB24" || upper == "RGB3") upper = "RGB";
  for (const formats::FormatInfo& f : formats::kFormats)
    if (upper == f.name) return f.format;
  return std::nullopt;
}

const char* pixel_format_name(PixelFormat format) { return formats::info(format).name; }

}  // namespace dorvak::live
