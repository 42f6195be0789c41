// Colour frames to RGB: YUYV against hand-computed pixels, MJPEG against the
// tools' own JPEG reader, RGB copied through a padded stride, and each
// refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "color_convert.h"
#include "e2e_support.h"
#include "image_io.h"
#include "synthetic_source.h"

namespace {

using dorvak::live::ConvertToRgb;
using dorvak::live::Frame;
using dorvak::live::LiveError;
using dorvak::live::PixelFormat;
using dorvak::live::RgbImage;
using dorvak::live::StreamKind;

// Builds a colour Frame whose data points into the caller's vector rather than copying it, so that
// vector must outlive the Frame and stay unresized while it is used.
Frame ColorFrame(PixelFormat format, int width, int height, const std::vector<std::uint8_t>& bytes,
                 std::size_t stride = 0) {
  Frame f;
  f.stream = StreamKind::color;
  f.format = format;
  f.width = width;
  f.height = height;
  f.stride = stride;
  f.data = bytes.data();
  f.size = bytes.size();
  return f;
}

// One YUYV sample (Y, U, V) and the RGB it should become.
struct YuyvCase {
  std::uint8_t y, u, v;
  std::uint8_t r, g, b;
};

// BT.601 limited range: black and white at the ends of Y, and the
// primaries a camera sends for pure red and blue.
const YuyvCase kYuyv[] = {
    {16, 128, 128, 0, 0, 0},
    {235, 128, 128, 255, 255, 255},
    {126, 128, 128, 128, 128, 128},
    {81, 90, 240, 255, 0, 0},
    {41, 240, 110, 0, 0, 255},
};

// Only the first pixel is checked, with one step of tolerance for rounding: for the grey case (126
// − 16) × 255 / 219 = 28050 / 219 ≈ 128.08, which gives 128.
TEST(ColorConvert, YuyvPixelsAreBt601LimitedRange) {
  for (const YuyvCase& c : kYuyv) {
    // Two pixels sharing U and V, the second with Y 16 (black).
    const std::vector<std::uint8_t> bytes{c.y, c.u, 16, c.v};
    RgbImage out;
    ConvertToRgb(ColorFrame(PixelFormat::yuyv, 2, 1, bytes), out);
    // A 2x1 frame gives two pixels of three bytes each.
    ASSERT_EQ(out.rgb.size(), 6u);
    EXPECT_NEAR(out.rgb[0], c.r, 1) << int(c.y) << " " << int(c.u) << " " << int(c.v);
    EXPECT_NEAR(out.rgb[1], c.g, 1);
    EXPECT_NEAR(out.rgb[2], c.b, 1);
  }
}

TEST(ColorConvert, RowsFollowTheStride) {
  // Two rows of one YUYV pair, each followed by 4 padding bytes.
  const std::vector<std::uint8_t> yuyv{16, 128, 16, 128, 9, 9, 9, 9, 235, 128, 235, 128, 9, 9, 9, 9};
  RgbImage out;
  // Each 8-byte row holds one 4-byte YUYV pair and then 4 bytes of 9s. Reading the 9s as pixels
  // would change both the size and the values of the expected black row and white row.
  ConvertToRgb(ColorFrame(PixelFormat::yuyv, 2, 2, yuyv, 8), out);
  EXPECT_EQ(out.rgb, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255}));

  // One RGB pixel per row is 3 bytes, and the stride of 4 skips one padding 0 per row.
  const std::vector<std::uint8_t> rgb{1, 2, 3, 0, 4, 5, 6, 0};
  // The same out is reused, so the expectation requires it to hold only this call's 6 bytes.
  ConvertToRgb(ColorFrame(PixelFormat::rgb24, 1, 2, rgb, 4), out);
  EXPECT_EQ(out.rgb, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

// The live decoder and the tools' ReadColorImage read the same file, and they must agree byte for
// byte.
TEST(ColorConvert, MjpegDecodesAsTheToolsReadTheSameFile) {
  e2e::TempDir dir;
  const quilm_tools::ColorImage picture = e2e::TestColor(80, 60);
  e2e::WriteJpeg(dir / "c.jpg", picture);
  const std::string jpeg = e2e::ReadFile(dir / "c.jpg");
  const std::vector<std::uint8_t> bytes(jpeg.begin(), jpeg.end());
  RgbImage out;
  ConvertToRgb(ColorFrame(PixelFormat::mjpeg, 80, 60, bytes), out);
  EXPECT_EQ(out.rgb, quilm_tools::ReadColorImage(dir / "c.jpg").rgb);
}

TEST(ColorConvert, RefusesWhatItCannotConvertWhole) {
  e2e::TempDir dir;
  e2e::WriteJpeg(dir / "c.jpg", e2e::TestColor(80, 60));
  const std::string jpeg = e2e::ReadFile(dir / "c.jpg");
  const std::vector<std::uint8_t> whole(jpeg.begin(), jpeg.end());
  // Half the file, cut off mid-stream; the cast gives the iterator offset a signed type.
  const std::vector<std::uint8_t> truncated(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  const std::vector<std::uint8_t> garbage(64, 0x55);
  const std::vector<std::uint8_t> four(4, 0);
  const std::vector<std::uint8_t> depth(8, 0);
  const std::vector<std::uint8_t> six(6, 0);
  struct Refusal {
    Frame frame;
    const char* reason;
  };
  // Worked sizes: YUYV 4x2 needs 16 bytes but has 4, and RGB 2x2 needs 12 but has 4. Odd width 3
  // cannot form YUYV pairs, the whole 80x60 JPEG is sent as a 64x48 stream, and Z16 is a depth
  // format.
  const Refusal refusals[] = {
      {ColorFrame(PixelFormat::yuyv, 4, 2, four), "bytes"},
      {ColorFrame(PixelFormat::yuyv, 3, 1, six), "even width"},
      {ColorFrame(PixelFormat::rgb24, 2, 2, four), "bytes"},
      {ColorFrame(PixelFormat::mjpeg, 80, 60, truncated), "JPEG"},
      {ColorFrame(PixelFormat::mjpeg, 80, 60, garbage), "JPEG"},
      {ColorFrame(PixelFormat::mjpeg, 64, 48, whole), "not the stream's 64x48"},
      {ColorFrame(PixelFormat::z16, 2, 2, depth), "not a colour format"},
  };
  // Each refusal must throw LiveError whose text holds both its reason and the word "frame".
  for (const Refusal& r : refusals) {
    RgbImage out;
    try {
      ConvertToRgb(r.frame, out);
      // ADD_FAILURE lets the loop go on, so one accepted frame does not hide the rest.
      ADD_FAILURE() << "accepted: " << r.reason;
    } catch (const LiveError& e) {
      EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("frame"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
