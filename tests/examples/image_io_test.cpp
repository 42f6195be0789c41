// The helpers shared by quilm_demo and quilm-register: image files checked
// against libpng's and libjpeg's other code paths, refusal of damaged files,
// calibration files that load exactly as the record they came from, and the
// capture of the library's console output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "calibration_files.h"
#include "depth_to_color_impl.h"
#include "e2e_support.h"
#include "false_color.h"
#include "image_io.h"
#include "library_output.h"
#include "nerrit.h"

namespace {

using quilm_tools::ColorImage;
using quilm_tools::DepthImage;
using quilm_tools::ImageError;
using ::testing::HasSubstr;

// ---- PNG and JPEG ---------------------------------------------------------

TEST(DepthPng, ValuesSurviveInBothByteOrdersAndReadBackThroughLibpng) {
  e2e::TempDir dir;
  DepthImage depth(5, 3);
  // Values whose high and low bytes differ (0x1234, 0xFF00), plus 0 and 65535, are cycled over the
  // 5 x 3 = 15 pixels, so a swapped byte order on writing or reading would change them.
  const std::uint16_t values[] = {0, 1, 255, 256, 0x1234, 0xFF00, 65535, 1000};
  for (std::size_t i = 0; i < depth.pixels.size(); ++i) depth.pixels[i] = values[i % std::size(values)];
  quilm_tools::WriteDepthPng(dir / "d.png", depth);

  // libpng's simplified reader does not share code with the program's reader, so its agreement
  // with the written pixels checks the file itself and not only a write and read that could share
  // a mistake.
  const DepthImage by_libpng = e2e::ReadGray16Png(dir / "d.png");
  EXPECT_EQ(by_libpng.width, 5);
  EXPECT_EQ(by_libpng.height, 3);
  EXPECT_EQ(by_libpng.pixels, depth.pixels);
  // The size argument is std::nullopt for a PNG, whose header carries the size; in these tests a
  // size is passed only for raw files.
  EXPECT_EQ(quilm_tools::ReadDepthImage(dir / "d.png", std::nullopt).pixels, depth.pixels);
}

TEST(DepthRaw, IsLittleEndianAndTakesTheGivenSize) {
  e2e::TempDir dir;
  // Twelve bytes for a 3 x 2 frame, two bytes per pixel with the low byte first: the first pair
  // 0x34 0x12 must come out as 0x1234.
  e2e::WriteFile(dir / "d.raw", std::string("\x34\x12\x01\x00\xff\xff\x00\x01\x00\x00\x10\x27", 12));
  const DepthImage raw = quilm_tools::ReadDepthImage(dir / "d.raw", quilm_tools::ImageSize{3, 2});
  EXPECT_EQ(raw.pixels, (std::vector<std::uint16_t>{0x1234, 1, 65535, 256, 0, 10000}));
  // A file one byte too long is not taken for a frame of that size either.
  e2e::WriteFile(dir / "long.raw", std::string(13, '\0'));
  // These are 13 bytes against the 12 that 3 x 2 pixels need, so the reader must demand the exact
  // length and not just a minimum.
  EXPECT_THROW(quilm_tools::ReadDepthImage(dir / "long.raw", quilm_tools::ImageSize{3, 2}), ImageError);
}

// PNG layouts a colour image may come in, written by libpng's simplified
// writer; every one must arrive as the same RGB values.
struct PngLayout {
  const char* name;
  // A PNG_FORMAT_* value of libpng's simplified API; its colour flag decides how many sample bytes
  // each pixel gets.
  png_uint_32 format;
  // Bytes per pixel in the buffer; 2 and 4 mean an alpha byte follows the samples.
  int channels;
};

// Lets gtest print a parameter by its name instead of as raw bytes.
void PrintTo(const PngLayout& c, std::ostream* os) { *os << c.name; }

class ColorPngLayouts : public ::testing::TestWithParam<PngLayout> {};

TEST_P(ColorPngLayouts, ArriveAsRgb) {
  const PngLayout& layout = GetParam();
  e2e::TempDir dir;
  constexpr int kW = 7, kH = 4;
  // Grey layouts lack PNG_FORMAT_FLAG_COLOR and get only the first of the three sample values for
  // each pixel.
  const bool grey = (layout.format & PNG_FORMAT_FLAG_COLOR) == 0;
  std::vector<png_byte> pixels;
  ColorImage expected(kW, kH);
  for (int v = 0; v < kH; ++v) {
    for (int u = 0; u < kW; ++u) {
      // Every sample fits a byte: u reaches 6 and v reaches 3, so red and green top out at 180 and
      // blue falls no lower than 140.
      const png_byte rgb[3] = {static_cast<png_byte>(u * 30), static_cast<png_byte>(v * 60),
                               static_cast<png_byte>(200 - u * 10)};
      for (int c = 0; c < (grey ? 1 : 3); ++c) pixels.push_back(rgb[c]);
      // An alpha of 255 means no blending with a background can change the values the reader
      // should return.
      if (layout.channels == 4 || layout.channels == 2) pixels.push_back(255);  // opaque alpha
      // A grey pixel must be read back as that grey in all three channels.
      for (int c = 0; c < 3; ++c) expected.at(u, v)[c] = grey ? rgb[0] : rgb[c];
    }
  }
  // The png_image is zeroed before version, size and format are set, as the simplified API
  // expects.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kW;
  image.height = kH;
  image.format = layout.format;
  // Converting to 8 bits is off, a row stride of 0 lets libpng derive the stride from width and
  // format, and no colour map is given.
  ASSERT_TRUE(png_image_write_to_file(&image, (dir / "c.png").c_str(), 0, pixels.data(), 0, nullptr))
      << image.message;

  const ColorImage read = quilm_tools::ReadColorImage(dir / "c.png");
  EXPECT_EQ(read.width, kW);
  EXPECT_EQ(read.height, kH);
  EXPECT_EQ(read.rgb, expected.rgb);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ColorPngLayouts,
                         ::testing::Values(PngLayout{"Rgb", PNG_FORMAT_RGB, 3},
                                           PngLayout{"Rgba", PNG_FORMAT_RGBA, 4},
                                           PngLayout{"Grey", PNG_FORMAT_GRAY, 1},
                                           PngLayout{"GreyAlpha", PNG_FORMAT_GA, 2}),
                         [](const auto& test_param) { return std::string(test_param.param.name); });

TEST(ColorPng, WrittenImageReadsBackThroughLibpng) {
  e2e::TempDir dir;
  const ColorImage color = e2e::TestColor(9, 5);
  quilm_tools::WriteColorPng(dir / "c.png", color);
  // This is the reverse of the layout test: the program writes and libpng reads.
  EXPECT_EQ(e2e::ReadRgbPng(dir / "c.png").rgb, color.rgb);
}

TEST(ColorJpeg, DecodesInRedGreenBlueOrder) {
  e2e::TempDir dir;
  ColorImage color(16, 16);
  // One colour with well-separated channels fills the picture, so a red and blue swap would miss
  // by far more than the tolerance.
  for (std::size_t i = 0; i < color.rgb.size(); i += 3) {
    color.rgb[i] = 200;
    color.rgb[i + 1] = 40;
    color.rgb[i + 2] = 90;
  }
  // Even at quality 100 the JPEG is lossy, hence the tolerance of 3 levels per byte below.
  e2e::WriteJpeg(dir / "c.jpg", color, 100);
  const ColorImage read = quilm_tools::ReadColorImage(dir / "c.jpg");
  ASSERT_EQ(read.width, 16);
  ASSERT_EQ(read.height, 16);
  for (std::size_t i = 0; i < read.rgb.size(); ++i) EXPECT_NEAR(read.rgb[i], color.rgb[i], 3) << i;
}

// A valid PNG whose header claims another size (with a correct checksum, so
// that only the size can be refused).
std::string PngClaimingSize(const std::string& png, std::uint32_t width, std::uint32_t height) {
  std::string bytes = png;
  const unsigned char fields[8] = {
      static_cast<unsigned char>(width >> 24), static_cast<unsigned char>(width >> 16),
      static_cast<unsigned char>(width >> 8),  static_cast<unsigned char>(width),
      static_cast<unsigned char>(height >> 24), static_cast<unsigned char>(height >> 16),
      static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height)};
  // A PNG starts with the 8-byte signature, the 4-byte chunk length and the type IHDR, so width
  // sits at offset 16 and height at 20, both big-endian.
  std::memcpy(&bytes[16], fields, 8);
  // The chunk CRC covers type and data, 4 + 13 = 17 bytes from offset 12, and is stored right
  // after them at offsets 29 to 32, most significant byte first.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(&bytes[12]), 17);  // "IHDR" + 13 bytes
  for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  return bytes;
}

TEST(DamagedImages, AreRefusedWithTheirNameAndReason) {
  e2e::TempDir dir;
  // An all-zero 20 x 10 frame is enough, because only the file's structure matters to these cases.
  DepthImage depth(20, 10);
  quilm_tools::WriteDepthPng(dir / "good.png", depth);
  const std::string good = e2e::ReadFile(dir / "good.png");
  e2e::WriteJpeg(dir / "good.jpg", e2e::TestColor(16, 16));
  const std::string jpeg = e2e::ReadFile(dir / "good.jpg");
  // The larger picture is the one cut in half, for the case whose expected message is libjpeg's
  // "Premature end of JPEG file".
  e2e::WriteJpeg(dir / "big.jpg", e2e::TestColor(160, 120));
  const std::string big_jpeg = e2e::ReadFile(dir / "big.jpg");
  // This copy is progressive, so a false size is also tried in an SOF2 frame header.
  e2e::WriteJpeg(dir / "progressive.jpg", e2e::TestColor(16, 16), 95, true);
  const std::string progressive = e2e::ReadFile(dir / "progressive.jpg");

  // as_depth picks ReadDepthImage, otherwise ReadColorImage is used. bad_checksum changes byte 30,
  // inside the IHDR CRC at 29 to 32. too_many_pixels asks for 256,000,000 pixels, above the 16384
  // x 4096 = 67,108,864 allowed by ImageSizeText, with each side still under 16384.
  const struct {
    const char* name;
    std::string bytes;
    bool as_depth;
    const char* reason;
  } cases[] = {
      {"empty", "", true, "is not a PNG file"},
      {"cut_short", good.substr(0, 60), true, "cannot read PNG"},
      {"bad_checksum", good.substr(0, 30) + "\x7f" + good.substr(31), true, "cannot read PNG"},
      {"huge", PngClaimingSize(good, 100000, 100000), true, "cannot read PNG"},
      {"too_many_pixels", PngClaimingSize(good, 16000, 16000), true, "unsupported size 16000x16000"},
      {"jpeg_as_depth", jpeg, true, "is a JPEG"},
      {"jpeg_cut_short", jpeg.substr(0, 200), false, "cannot read JPEG"},
      {"jpeg_cut_in_half", big_jpeg.substr(0, big_jpeg.size() / 2), false, "Premature end of JPEG file"},
      // The size comes from the header, before any buffer is allocated.
      {"jpeg_bomb", e2e::JpegClaimingSize(progressive, 65500, 65500), false, "unsupported size 65500x65500"},
      {"jpeg_too_many_pixels", e2e::JpegClaimingSize(jpeg, 16000, 16000), false, "unsupported size 16000x16000"},
      {"neither", "GIF89a......", false, "is neither a PNG nor a JPEG file"},
  };
  // A case passes only by throwing ImageError. Any other exception type escapes the loop and fails
  // the test, and a file that is read without error is flagged by ADD_FAILURE.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    e2e::WriteFile(path, c.bytes);
    try {
      if (c.as_depth) {
        quilm_tools::ReadDepthImage(path, std::nullopt);
      } else {
        quilm_tools::ReadColorImage(path);
      }
      ADD_FAILURE() << "accepted";
    } catch (const ImageError& e) {
      // The message must hold the full path written above, so a user can tell which input was
      // refused.
      EXPECT_THAT(e.what(), HasSubstr(path));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

TEST(WritingImages, FailsClearlyAndLeavesNoFile) {
  e2e::TempDir dir;
  try {
    // The folder "missing" is never created, so opening for writing fails, and the system's text
    // must follow the quoted path.
    quilm_tools::WriteDepthPng(dir / "missing/d.png", DepthImage(2, 2));
    ADD_FAILURE() << "accepted";
  } catch (const ImageError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot write '" + (dir / "missing/d.png") + "': No such file"));
  }
  // A disk that fills up while writing: the device that is always full.
  std::error_code ec;
  // /dev/full refuses every write for lack of space; where it is not a character device the check
  // is skipped, not failed.
  if (std::filesystem::is_character_file("/dev/full", ec)) {
    EXPECT_THROW(quilm_tools::WriteColorPng("/dev/full", ColorImage(64, 64)), ImageError);
  }
}

// Inputs that are not regular files are refused at once, with what they are;
// a FIFO without a writer must not block the reader.
TEST(InputFiles, OnlyRegularFilesAreRead) {
  e2e::TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  // The assert stops the test at once if a FIFO cannot be made in the temporary folder.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir / "folder", "is a directory, not a regular file"},
      {dir / "fifo", "is a FIFO, not a regular file"},
      {"/dev/null", "is a character device, not a regular file"},
      {dir / "missing", "cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Five readers, three of them the calibration reader in each format mode, must each refuse
    // every path in the same way.
    const std::function<void()> readers[] = {
        [&] { quilm_tools::ReadDepthImage(c.path, quilm_tools::ImageSize{2, 2}); },
        [&] { quilm_tools::ReadColorImage(c.path); },
        [&] { quilm_tools::ReadCalibrationFile(c.path, quilm_tools::CalibrationFormat::kAuto); },
        [&] { quilm_tools::ReadCalibrationFile(c.path, quilm_tools::CalibrationFormat::kText); },
        [&] { quilm_tools::ReadCalibrationFile(c.path, quilm_tools::CalibrationFormat::kImage); },
    };
    for (const auto& read : readers) {
      try {
        read();
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        // Every message must quote the path in single quotes and then say what the path is.
        EXPECT_THAT(e.what(), HasSubstr("'" + c.path + "'"));
        EXPECT_THAT(e.what(), HasSubstr(c.reason));
      }
    }
  }
}

// A raw size is checked against the file before memory is spent on it.
TEST(DepthRaw, WrongSizeIsRefusedBeforeAllocating) {
  e2e::TempDir dir;
  // 6000 bytes is short of every size asked for below.
  e2e::WriteFile(dir / "small.raw", std::string(6000, '\1'));
  // 8192 x 8192 and 16384 x 4096 would each need 134,217,728 bytes at two per pixel, and 64 x 48
  // would need 6144; each message must report the file's actual 6000 bytes.
  const quilm_tools::ImageSize sizes[] = {{8192, 8192}, {16384, 4096}, {64, 48}};
  for (const auto& size : sizes) {
    try {
      quilm_tools::ReadDepthImage(dir / "small.raw", size);
      ADD_FAILURE() << "accepted";
    } catch (const ImageError& e) {
      EXPECT_THAT(e.what(), HasSubstr("holds 6000 bytes"));
    }
  }
}

TEST(ImageSizeText, AcceptsWidthByHeightOnly) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"640x480", true}, {"1x1", true},     {"16384x2", true},  {"0x480", false},
               {"640x", false},   {"x480", false},   {"640x480x", false}, {"-1x5", false},
               {"16385x2", false}, {"640 x 480", false}, {"", false},
               // No wrapping, no signs or blanks, and the pixel limit as well as the side.
               {"4294967360x48", false}, {"64x4294967344", false}, {"99999999999999999999x1", false},
               {"+64x48", false}, {" 64x48", false}, {"64x48 ", false}, {"64x+48", false},
               {"16384x16384", false}, {"16384x4096", true}, {"16384x4097", false},
               // Sides as every tool reads numbers: a leading zero is decimal, 0x is hexadecimal.
               {"0640x0480", true}, {"0x280x0x1E0", true}, {"0x280x", false}, {"0x4001x1", false}};
  // A side may be at most 16384 and the pixel count at most 16384 x 4096, so 16384x4097 fails on
  // the count alone. 4294967360 is 2^32 + 64 and 4294967344 is 2^32 + 48, which a 32-bit parse
  // would wrap into a valid 64 x 48. 0x280x0x1E0 gives 640 x 480, and 0x4001 is 16385, one over
  // the side limit.
  for (const auto& c : cases) {
    EXPECT_EQ(quilm_tools::ParseImageSize(c.text).has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(quilm_tools::ParseImageSize("640x480")->height, 480);
  // In 010x0x10 the first x is the separator: 010 is decimal 10 and 0x10 is hexadecimal 16.
  EXPECT_EQ(quilm_tools::ParseImageSize("010x0x10")->width, 10);
  EXPECT_EQ(quilm_tools::ParseImageSize("010x0x10")->height, 16);
}

// ---- pictures ---------------------------------------------------------------

TEST(FalseColour, NearIsWarmFarIsCoolAndStrayValuesDoNotSetTheScale) {
  DepthImage depth(100, 10);
  // The 1000 pixels hold 1000 to 1999, so a scale taken from the bulk spans about 1000 to 2000.
  for (std::size_t i = 0; i < depth.pixels.size(); ++i) depth.pixels[i] = static_cast<std::uint16_t>(1000 + i);
  // A zero and a lone 60000 must not stretch the scale: the bounds checked below stay within 20 of
  // the ends of the bulk.
  depth.pixels[0] = 0;
  depth.pixels[1] = 60000;  // one stray value
  const quilm_tools::DepthScale scale = quilm_tools::ChooseDepthScale(depth);
  EXPECT_GE(scale.nearest, 1000);
  EXPECT_LT(scale.nearest, 1020);
  EXPECT_GT(scale.farthest, 1980);
  EXPECT_LE(scale.farthest, 2000);

  const auto near = quilm_tools::FalseColor(scale.nearest, scale);
  const auto far = quilm_tools::FalseColor(scale.farthest, scale);
  // Channel 0 is red and channel 2 is blue, so near pixels come out redder and far ones bluer.
  EXPECT_GT(near[0], near[2]);
  EXPECT_GT(far[2], far[0]);
  // Values beyond the far end take the far colour.
  EXPECT_EQ(quilm_tools::FalseColor(65535, scale), far);
}

TEST(Picture, RefusesAColourImageOfAnotherSize) {
  const DepthImage depth(8, 6), registered(10, 8);
  const ColorImage color(8, 6);
  // The colour image must match the registered frame, 10 x 8 here, even though it matches the 8 x
  // 6 depth frame.
  EXPECT_THROW(quilm_tools::ComposeView(depth, registered, &color, {}, 1.0f), ImageError);
  // Without a colour image the width is 10 + 8 + 8 * 8 / 6, which is 10 + 8 + 10 = 28 in integer
  // arithmetic.
  EXPECT_EQ(quilm_tools::ComposeView(depth, registered, nullptr, {}, 1.0f).width, 10 + 8 + 8 * 8 / 6);
}

// ---- calibration files ------------------------------------------------------

SW_QUILM AwkwardRecord() {
  // Values whose shortest decimal forms are long: a file written with too
  // few digits would not read back as the same floats.
  SW_QUILM r = e2e::TestCalibration();
  // The values below include 1.0f / 3.0f * 1800.0f, which is not exactly 600, and
  // -1.17549435e-38f, the negative of the smallest normal float.
  r.d_intr_p[0] = 577.123474f;
  r.d_intr_p[2] = 0.1f;
  r.c_intr_p[1] = 1.0f / 3.0f * 1800.0f;
  r.quilm_t[2] = -1.17549435e-38f;
  r.d_k[4] = 1e-7f;
  r.c_k[0] = 123456.789f;
  return r;
}

TEST(CalibrationFiles, TextFileAndImageLoadAsTheRecordTheyCameFrom) {
  e2e::TempDir dir;
  const SW_QUILM record = AwkwardRecord();
  quilm_tools::WriteParameterText(dir / "c.txt", record);
  quilm_tools::WriteCalibrationImage(dir / "c.bin", record);

  const SW_QUILM from_image =
      quilm_tools::ReadCalibrationFile(dir / "c.bin", quilm_tools::CalibrationFormat::kImage).record;
  // memcmp demands identical bits, which is stricter than comparing the floats with ==.
  EXPECT_EQ(std::memcmp(&from_image, &record, sizeof record), 0);

  // The text load keeps no record to compare; the tables it computes must
  // be bit for bit those of the record load.
  DepthToColorImpl by_text, by_record;
  quilm_tools::LoadCalibration(by_text, dir / "c.txt", quilm_tools::CalibrationFormat::kAuto, nullptr);
  // Any console text from the library's own load is captured instead of shown.
  quilm_tools::CaptureLibraryOutput([&] { by_record.LoadParameters(&record); });
  // Both engines build their tables for a 16 x 12 depth frame before the tables are read.
  for (DepthToColorImpl* e : {&by_text, &by_record}) e->PrepareDepthResolution(16, 12);
  // Pointers to member functions let one loop compare both tables, each holding 3 floats for each
  // of the 16 x 12 pixels.
  for (auto table : {&DepthToColorImpl::LinearTable, &DepthToColorImpl::DistortedTable}) {
    EXPECT_EQ(std::memcmp((by_text.*table)(16, 12), (by_record.*table)(16, 12), 16 * 12 * 3 * sizeof(float)), 0);
  }
  EXPECT_EQ(by_text.TransCoeff(), by_record.TransCoeff());
}

TEST(CalibrationFiles, FormatIsRecognisedByContent) {
  e2e::TempDir dir;
  quilm_tools::WriteParameterText(dir / "c.txt", e2e::TestCalibration());
  quilm_tools::WriteCalibrationImage(dir / "c.bin", e2e::TestCalibration());
  const std::string text = e2e::ReadFile(dir / "c.txt");
  // A leading byte-order mark is allowed but a trailing one makes the text unrecognisable. Text
  // padded with spaces to exactly 6188 bytes still counts as text, so detection is not by size
  // alone. A binary one byte away from 6188 in either direction is refused.
  const struct {
    const char* name;
    std::string bytes;
    // When neither flag is set, automatic detection must refuse the file.
    bool text, image;  // neither: refused
  } cases[] = {
      {"text", text, true, false},
      {"text_crlf", "label\r\n1 0 0\r\n", true, false},
      {"text_with_byte_order_mark", "\xEF\xBB\xBF" + text, true, false},
      {"byte_order_mark_inside", text + "\xEF\xBB\xBF", false, false},
      {"image", e2e::ReadFile(dir / "c.bin"), false, true},
      {"text_padded_to_image_size", text + std::string(6188 - text.size(), ' '), true, false},
      {"binary_short", e2e::ReadFile(dir / "c.bin").substr(0, 6187), false, false},
      {"binary_long", e2e::ReadFile(dir / "c.bin") + '\0', false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::WriteFile(dir / c.name, c.bytes);
    const auto read = [&] { return quilm_tools::ReadCalibrationFile(dir / c.name, quilm_tools::CalibrationFormat::kAuto); };
    if (!c.text && !c.image) {
      EXPECT_THAT(read, ::testing::ThrowsMessage<quilm_tools::CalibrationError>(
                            HasSubstr("is neither a parameter text file nor a 6188-byte calibration image")));
      continue;
    }
    // Detection as text is the point here: a sample such as the CRLF one may then fail in the text
    // reader, and that reader's own message is accepted.
    if (c.text) {
      // Recognised as text: what the text reader then says of it.
      try {
        EXPECT_EQ(read().format, quilm_tools::CalibrationFormat::kText);
      } catch (const quilm_tools::CalibrationError& e) {
        EXPECT_THAT(e.what(), HasSubstr("cannot load parameter text file"));
      }
      continue;
    }
    EXPECT_EQ(read().format, quilm_tools::CalibrationFormat::kImage);
  }
}

// A parameter text saved with a UTF-8 byte-order mark is the same
// calibration, whoever reads it: detected or forced, and the library itself.
TEST(CalibrationFiles, ByteOrderMarkAtTheStartOfATextIsNotPartOfIt) {
  e2e::TempDir dir;
  const SW_QUILM record = e2e::TestCalibration();
  quilm_tools::WriteParameterText(dir / "c.txt", record);
  e2e::WriteFile(dir / "bom.txt", "\xEF\xBB\xBF" + e2e::ReadFile(dir / "c.txt"));
  // The plain file, read as text, is the reference for its copy with the byte-order mark.
  const SW_QUILM plain = quilm_tools::ReadCalibrationFile(dir / "c.txt", quilm_tools::CalibrationFormat::kText).record;
  for (const auto format : {quilm_tools::CalibrationFormat::kAuto, quilm_tools::CalibrationFormat::kText}) {
    const quilm_tools::CalibrationFile read = quilm_tools::ReadCalibrationFile(dir / "bom.txt", format);
    EXPECT_EQ(read.format, quilm_tools::CalibrationFormat::kText);
    EXPECT_EQ(std::memcmp(&read.record, &plain, sizeof plain), 0);
  }
  DepthToColorImpl engine;
  bool loaded = false;
  // The library's own loader gets the file's path as a string and must accept the byte-order mark
  // as well.
  quilm_tools::CaptureLibraryOutput([&] { loaded = engine.LoadParameters((dir / "bom.txt").c_str()); });
  EXPECT_TRUE(loaded);
}

// Automatic detection and a forced image format take the same files as
// calibration images: exactly 6188 bytes.
TEST(CalibrationFiles, ForcedImageFormatFollowsTheDetectionRule) {
  e2e::TempDir dir;
  quilm_tools::WriteCalibrationImage(dir / "c.bin", e2e::TestCalibration());
  const std::string image = e2e::ReadFile(dir / "c.bin");
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"exact", image, true},
      {"one_byte_long", image + '\0', false},
      {"one_byte_short", image.substr(0, 6187), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::WriteFile(dir / c.name, c.bytes);
    // Forcing kImage must apply the same exact-size rule as automatic detection.
    for (const auto format : {quilm_tools::CalibrationFormat::kAuto, quilm_tools::CalibrationFormat::kImage}) {
      if (c.accepted) {
        EXPECT_EQ(quilm_tools::ReadCalibrationFile(dir / c.name, format).format, quilm_tools::CalibrationFormat::kImage);
      } else {
        EXPECT_THROW(quilm_tools::ReadCalibrationFile(dir / c.name, format), quilm_tools::CalibrationError);
      }
    }
  }
}

TEST(CalibrationFiles, UnusableRecordsAreNamed) {
  // Negative zero counts as too small, and 1e-6f itself is refused, so the focal-length bound
  // includes its own value.
  const struct {
    const char* name;
    void (*spoil)(SW_QUILM&);
    const char* reason;
  } cases[] = {
      {"nan", [](SW_QUILM& r) { r.quilm_r[4] = std::numeric_limits<float>::quiet_NaN(); },
       "not a finite number"},
      {"infinite", [](SW_QUILM& r) { r.c_k[2] = std::numeric_limits<float>::infinity(); }, "not a finite number"},
      {"depth_fy", [](SW_QUILM& r) { r.d_intr_p[1] = 1e-7f; }, "Too small depth focal length"},
      {"color_fx", [](SW_QUILM& r) { r.c_intr_p[0] = -0.0f; }, "Too small color focal length"},
      // The library's bound, as the library compares it.
      {"depth_fx at the bound", [](SW_QUILM& r) { r.d_intr_p[0] = 1e-6f; }, "Too small depth focal length"},
  };
  // The unspoiled sample must pass, so each spoiled case fails only because of its one change.
  EXPECT_FALSE(quilm_tools::UnusableRecordReason(e2e::TestCalibration()).has_value());
  for (const auto& c : cases) {
    SW_QUILM r = e2e::TestCalibration();
    c.spoil(r);
    const auto reason = quilm_tools::UnusableRecordReason(r);
    ASSERT_TRUE(reason.has_value()) << c.name;
    EXPECT_THAT(*reason, HasSubstr(c.reason)) << c.name;
  }
}

// ---- the library's console output ---------------------------------------------

TEST(LibraryOutput, CapturesBothStreamsAndFoldsThemIntoOneLine) {
  // An error without a line end from the registration library, one with a
  // line end from the blob reader: both captured, nothing on the console.
  testing::internal::CaptureStdout();
  // With both streams captured around the call, empty captures prove that CaptureLibraryOutput
  // lets nothing reach the console.
  testing::internal::CaptureStderr();
  const std::string text = quilm_tools::CaptureLibraryOutput([] {
    DepthToColor engine;
    // This failure's message has no line end, so the blob reader's message follows it directly in
    // the captured text.
    EXPECT_FALSE(engine.LoadParameters("/nonexistent/calibration.txt"));
    SW_QUILM record{};
    EXPECT_EQ(Nerrit().parse_bin_to_params("/nonexistent/calib.bin", &record), -1);
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(text,
            "Open file \"/nonexistent/calibration.txt\" failed: No such file or directory"
            "error: /nonexistent/calib.bin open error!\n");
  // OneLine trims blanks, drops empty lines and joins the rest with "; ".
  EXPECT_EQ(quilm_tools::OneLine("  first \r\n\nsecond\n"), "first; second");
}

TEST(LibraryOutput, AnInnerCaptureTakesItsOwnAndTheConsoleGetsTheRestBack) {
  SW_QUILM record{};
  std::string inner;
  // Captures nest: the inner one collects only what happens inside it, and the outer one keeps its
  // own message without the inner one.
  const std::string outer = quilm_tools::CaptureLibraryOutput([&] {
    Nerrit().parse_bin_to_params("/nonexistent/outer.bin", &record);
    inner = quilm_tools::CaptureLibraryOutput([&] { Nerrit().parse_bin_to_params("/nonexistent/inner.bin", &record); });
  });
  EXPECT_EQ(inner, "error: /nonexistent/inner.bin open error!\n");
  EXPECT_EQ(outer, "error: /nonexistent/outer.bin open error!\n");
  // Once both captures have ended, the library's standard output reaches the console again.
  testing::internal::CaptureStdout();
  Nerrit().parse_bin_to_params("/nonexistent/after.bin", &record);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: /nonexistent/after.bin open error!\n");
}

}  // namespace
