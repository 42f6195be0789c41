// Image files of the registration programs: 16-bit depth images (PNG or raw)
// and 8-bit RGB colour images (PNG or JPEG), through Debian's libpng and
// libjpeg.  Every function throws ImageError with a message that names the
// file and the reason; nothing is half-written into the caller's image.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quilm_tools {

// Error(): the system's error number when the system refused (a missing
// file, a full disk...), 0 when the file or the image was refused.
class ImageError : public std::runtime_error {
 public:
  explicit ImageError(const std::string& what, int error = 0) : std::runtime_error(what), error_(error) {}
  int Error() const { return error_; }

 private:
  int error_;
};

// Row-major 16-bit depth values without row padding; 0 means no depth.
struct DepthImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint16_t> pixels;

  DepthImage() = default;
  DepthImage(int w, int h);
  std::uint16_t& at(int u, int v) { return pixels[Index(u, v)]; }
  std::uint16_t at(int u, int v) const { return pixels[Index(u, v)]; }

 private:
  std::size_t Index(int u, int v) const {
    return static_cast<std::size_t>(v) * static_cast<std::size_t>(width) + static_cast<std::size_t>(u);
  }
};

// Row-major colour pixels of three bytes each, red, green, blue.
struct ColorImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  ColorImage() = default;
  ColorImage(int w, int h);
  std::uint8_t* at(int u, int v) { return &rgb[Index(u, v)]; }
  const std::uint8_t* at(int u, int v) const { return &rgb[Index(u, v)]; }

 private:
  std::size_t Index(int u, int v) const {
    return (static_cast<std::size_t>(v) * static_cast<std::size_t>(width) + static_cast<std::size_t>(u)) * 3;
  }
};

struct ImageSize {
  int width = 0;
  int height = 0;
};

// Largest side and pixel count accepted from a file, so that a damaged or
// hostile header cannot make us allocate gigabytes or overflow the int
// pixel counts of the registration library.
constexpr int kMaxImageSide = 16384;
constexpr long long kMaxImagePixels = 64LL * 1024 * 1024;

// True when both sides are within 1 .. kMaxImageSide and the pixel count
// within kMaxImagePixels.
bool IsSupportedSize(long long width, long long height);

// Parses "WIDTHxHEIGHT" (for example "640x480"), each side a number as the
// tools read them (decimal, or hexadecimal after 0x; no signs or blanks);
// nullopt when malformed or not a supported size.
std::optional<ImageSize> ParseImageSize(const std::string& text);

// The readers refuse what is not a regular file, and refuse sizes beyond the
// limits above from the header, before the pixels are decoded.

// Reads a depth image: a 16-bit greyscale PNG, recognised by its signature,
// or, when raw_size is given and the file is not a PNG, raw little-endian
// 16-bit values of exactly that size.
DepthImage ReadDepthImage(const std::string& path, const std::optional<ImageSize>& raw_size);

// Reads a colour image, PNG or JPEG, recognised by content; any PNG colour
// type is converted to 8-bit RGB (alpha is dropped).
ColorImage ReadColorImage(const std::string& path);

// The writers replace the file only when the new image is complete
// (dorvak_files::AtomicFile): a failure leaves the previous file and no
// partial one.

// Writes a 16-bit greyscale PNG holding the depth values unchanged.
void WriteDepthPng(const std::string& path, const DepthImage& image);

// Writes an 8-bit RGB PNG.
void WriteColorPng(const std::string& path, const ColorImage& image);

}  // namespace quilm_tools
