// Text read from a camera as every tool shows it: nothing a camera holds
// reaches a terminal or a JSON document as control input.
#include <gtest/gtest.h>

#include <string>

#include "device_text.h"

namespace {

using quilm_tools::EscapeDeviceText;

// One row of the escaping table: a label that names the case when it fails, the raw bytes as a
// camera holds them, and the text every tool must show for them.
struct Case {
  const char* name;
  std::string bytes;
  std::string shown;
};

TEST(DeviceText, ControlsAndBytesThatAreNotUtf8AreShownAsHex) {
  const Case cases[] = {
      {"ordinary serial", "DV2025A001", "DV2025A001"},
      {"empty", "", ""},
      {"colour sequence", "\x1b[31mRED", "\\x1b[31mRED"},
      {"window title", "\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"C0 controls, DEL", std::string("\x00\x01\t\n\r\x1f\x7f", 7), "\\x00\\x01\\x09\\x0a\\x0d\\x1f\\x7f"},
      {"C1 control as a byte", "\x9b" "2J", "\\x9b2J"},
      {"C1 control in UTF-8", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
      {"last C1 control, first character after", "\xc2\x9f\xc2\xa0", "\\xc2\\x9f\xc2\xa0"},
      {"not UTF-8", "BAD\xff\xfe", "BAD\\xff\\xfe"},
      {"valid UTF-8 kept", "Kamera \xc3\xa4 \xe2\x82\xac \xf0\x9f\x93\xb7", "Kamera \xc3\xa4 \xe2\x82\xac \xf0\x9f\x93\xb7"},
      {"line separator", "A\xe2\x80\xa8" "B", "A\\xe2\\x80\\xa8B"},
      {"right-to-left override", "\xe2\x80\xae" "1CV", "\\xe2\\x80\\xae1CV"},
      {"isolate", "\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
      {"backslash doubled", "A\\x1b", "A\\\\x1b"},
      {"lone continuation byte", "A\x80" "B", "A\\x80B"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"sequence cut short at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"sequence cut short by ASCII", "\xe2\x82" "A", "\\xe2\\x82A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeDeviceText(c.bytes), c.shown) << c.name;
  }
}

TEST(DeviceText, FieldsLoseTheirPaddingAndAreShownTheSameWay) {
  // Two NUL bytes sit inside the field and one ends it; the expected text drops all three, so "V1"
  // and "-" join, while ESC and 0xff are escaped as in EscapeDeviceText.
  const unsigned char field[] = {'V', '1', 0, 0, '-', 0x1b, '[', 'm', 0xff, 0};
  EXPECT_EQ(quilm_tools::EscapeDeviceField(field, sizeof field), "V1-\\x1b[m\\xff");
}

TEST(DeviceText, HexGivesEveryByte) {
  // Two lowercase digits per byte, NUL included: the length-6 constructor keeps the trailing NUL,
  // so six bytes give twelve characters.
  EXPECT_EQ(quilm_tools::HexOfBytes(std::string("BAD\xff\xfe\x00", 6)), "424144fffe00");
  EXPECT_EQ(quilm_tools::HexOfBytes(""), "");
}

// A user names a serial by its bytes or as the tools show it; the shown
// form names one set of bytes only.
TEST(DeviceText, ASerialIsNamedByItsBytesOrItsShownForm) {
  using quilm_tools::DeviceTextMatches;
  EXPECT_TRUE(DeviceTextMatches("DV2025A001", "DV2025A001"));
  EXPECT_TRUE(DeviceTextMatches("BAD\xff\xfe", "BAD\xff\xfe"));
  // The shown form is decoded before comparing: "\\xff" stands for the single byte 0xff.
  EXPECT_TRUE(DeviceTextMatches("BAD\xff\xfe", "BAD\\xff\\xfe"));
  // A doubled backslash in the shown form stands for one backslash byte.
  EXPECT_TRUE(DeviceTextMatches("A\\B", "A\\\\B"));
  // The whole text must match: a prefix of the serial names no camera.
  EXPECT_FALSE(DeviceTextMatches("DV2025A001", "DV2025A00"));
  // "\\\\x1b" decodes to a backslash followed by the letters "x1b", not to ESC, so a shown form
  // never names two sets of bytes.
  EXPECT_FALSE(DeviceTextMatches("A\x1b", "A\\\\x1b"));
}

}  // namespace
