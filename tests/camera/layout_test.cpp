// Firmware layout: where the parameter table and its CRC record lie for
// each ROM model, from an image or from the flash, and descriptor strings.
#include "ROMData.h"
#include "camera_fixture.h"

#include <cstring>

namespace camtest {
namespace {

using vcam::CameraConfig;

// One ROM model case: the ROM bytes that identify it, the sector-table form to place in the flash,
// and the layout expected from the layer.
struct LayoutCase {
  const char* name;
  uint16_t romAddr;
  const char* text;
  uint8_t version, byte6;
  int tableForm;  // 0 none, 1 short, 2 long
  // Whether the layout calls succeed; start, end and crc are compared only when this is set.
  BOOL found;
  uint64_t start, end, crc;
};

// Runs each LayoutCase against a fresh simulated camera, through the layer alone or through the
// SDK.
class LayoutTest : public CameraTest, public testing::WithParamInterface<LayoutCase> {
 protected:
  // Sector table bytes for both forms (short: bytes 8, 9, 14; long: 15-18, 19-22, 39-42).
  static std::vector<uint8_t> sectorTable(int form) {
    // Fills 43 bytes with 0xEE and sets only the chosen form's bytes; placed at 0x160, the table
    // ends at 0x18A, which is why the tests copy and clear exactly 0x160 to 0x18B.
    std::vector<uint8_t> t(43, 0xEE);
    if (form == 1) {
      t[8] = 0xC0;
      t[9] = 0x10;
      t[14] = 0xD0;
    } else if (form == 2) {
      // The first eight bytes go to bytes 15 to 22 and the last four to bytes 39 to 42; form 0
      // leaves every byte at 0xEE.
      const uint8_t fields[12] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01, 0x10, 0x00};
      memcpy(&t[15], fields, 8);
      memcpy(&t[39], fields + 8, 4);
    }
    return t;
  }
  // Opens the layer alone, or the SDK (`sdk`) for its entry points.
  vcam::Camera& openWithRom(const LayoutCase& c, bool sdk = false) {
    CameraConfig cfg;
    cfg.rom_model = -1;
    vcam::Camera& cam = bus().add_camera(cfg);
    // The ROM is eight bytes at romAddr: the five characters of text, then version, byte6 and a
    // zero, so "M24R0", 1, 0x61 gives 'M' '2' '4' 'R' '0' 01 61 00 at 0x9FF8.
    std::vector<uint8_t> rom(c.text, c.text + 5);
    rom.push_back(c.version);
    rom.push_back(c.byte6);
    rom.push_back(0);
    cam.set_rom(c.romAddr, rom);
    const auto table = sectorTable(c.tableForm);
    // The sector table goes to flash offset 0x160, where both layout readers look for it.
    std::copy(table.begin(), table.end(), cam.flash().begin() + 0x160);
    // The open's console output is captured and thrown away so it stays out of the test log.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The SDK init and the bare layer open must each report 1 before any layout call is made.
    EXPECT_EQ(sdk ? DorvakCam_Init(kVidPid) : openLayer(), 1);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return cam;
  }
};

// Checks that the flash reader and the image reader give the same layout from the same sector
// table.
TEST_P(LayoutTest, FromTheFlashAndFromAnImage) {
  const LayoutCase& c = GetParam();
  vcam::Camera& cam = openWithRom(c);
  // Distinct sentinel values; they are compared only when the case expects a layout.
  uint64_t s = 1, e = 2, k = 3;
  EXPECT_EQ(LibUsb_GetParaTableAndCRCAddrFormSF(&s, &e, &k), c.found);
  if (c.found) {
    EXPECT_EQ(s, c.start);
    EXPECT_EQ(e, c.end);
    EXPECT_EQ(k, c.crc);
  }
  // The same rules over an image whose sector table differs from the flash's.
  std::vector<uint8_t> image(0x200, 0x00);
  // Moves the sector table out of the flash into the image and zeroes the flash copy, so only a
  // reader that uses the image can still find the table.
  std::copy(cam.flash().begin() + 0x160, cam.flash().begin() + 0x18B, image.begin() + 0x160);
  std::fill(cam.flash().begin() + 0x160, cam.flash().begin() + 0x18B, 0x00);
  // New sentinels, so values left over from the flash call cannot pass the checks that follow.
  s = e = k = 9;
  EXPECT_EQ(LibUsb_GetParaTableAndCRCAddrFormFW(image.data(), &s, &e, &k), c.found);
  if (c.found) {
    EXPECT_EQ(s, c.start);
    EXPECT_EQ(e, c.end);
    EXPECT_EQ(k, c.crc);
  }
}

// The SDK's entry points give the layer's layout, and refuse an image too
// short for the sector table its ROM model reads instead of reading beyond it.
TEST_P(LayoutTest, SdkEntryPointsCheckTheImageLength) {
  // Opens through the SDK so its entry points use the layer's selected camera.
  const LayoutCase& c = GetParam();
  vcam::Camera& cam = openWithRom(c, true);
  uint64_t s = 1, e = 2, k = 3;
  EXPECT_EQ(DorvakCam_GetParamTableLayoutFromFlash(&s, &e, &k), c.found);
  // Found: the layer's layout; not found: nothing written.
  const std::vector<uint64_t> expected = c.found ? std::vector<uint64_t>{c.start, c.end, c.crc}
                                                 : std::vector<uint64_t>{1, 2, 3};
  EXPECT_EQ(std::vector<uint64_t>({s, e, k}), expected);

  // The image is the first 0x200 bytes of the flash, which take in the whole sector table at 0x160
  // to 0x18A.
  std::vector<uint8_t> image(cam.flash().begin(), cam.flash().begin() + 0x200);
  s = 1, e = 2, k = 3;
  EXPECT_EQ(DorvakCam_GetParamTableLayoutFromFW(image.data(), static_cast<long>(image.size()), &s, &e, &k), c.found);
  EXPECT_EQ(std::vector<uint64_t>({s, e, k}), expected);
  // A null image is refused even with a sufficient length.
  EXPECT_EQ(DorvakCam_GetParamTableLayoutFromFW(nullptr, 0x200, &s, &e, &k), 0);
  // A zero length is refused even with a valid buffer.
  EXPECT_EQ(DorvakCam_GetParamTableLayoutFromFW(image.data(), 0, &s, &e, &k), 0);
  if (!c.found || c.tableForm == 0) return;  // fixed layouts read nothing of the image

  // The least image length each form accepts: one byte less is refused with the outputs left as
  // they were, while exactly this length succeeds.
  const long tableEnd = c.tableForm == 1 ? 0x180 : 0x18B;
  s = e = k = 7;
  EXPECT_EQ(DorvakCam_GetParamTableLayoutFromFW(image.data(), tableEnd - 1, &s, &e, &k), 0);
  EXPECT_EQ(std::vector<uint64_t>({s, e, k}), std::vector<uint64_t>({7, 7, 7}));  // nothing written
  EXPECT_EQ(DorvakCam_GetParamTableLayoutFromFW(image.data(), tableEnd, &s, &e, &k), 1);
  EXPECT_EQ(s, c.start);
}

// ROM text, version and byte 6 together pick the layout. For example, M12 with byte 6 '0' gives
// the fixed 0xC000 table, 'F' reads the long sector table, and '7' gives 0x8000 with no CRC
// record. M05 version 2 and the unknown M99 give no layout, and each test is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Rules, LayoutTest,
    testing::Values(
        LayoutCase{"M24_long", 0x9FF8, "M24R0", 1, 0x61, 2, 1, 0x10000, 0x11000, 0x11000},
        LayoutCase{"M15_short", 0xBFF8, "M15R0", 1, 0x42, 1, 1, 0xC000, 0xD000, 0xD000},
        LayoutCase{"M20v2_short", 0xC7F8, "M20R0", 2, 0x50, 1, 1, 0xC000, 0xD000, 0xD000},
        LayoutCase{"M20v1_fixed", 0xC7F8, "M20R0", 1, 0x20, 0, 1, 0xC000, 0xCF00, 0xCF00},
        LayoutCase{"M12_byte6_0_fixed", 0xBFF8, "M12R0", 1, '0', 0, 1, 0xC000, 0xCF00, 0xCF00},
        LayoutCase{"M12_byte6_F_long", 0xAFF8, "M12R0", 1, 'F', 2, 1, 0x10000, 0x11000, 0x11000},
        LayoutCase{"M12_other_byte6", 0xBFF8, "M12R0", 1, '7', 0, 1, 0x8000, 0x8800, 0},
        LayoutCase{"M23_byte6_F_long", 0xAFF8, "M23R0", 1, 'F', 2, 1, 0x10000, 0x11000, 0x11000},
        LayoutCase{"M05v1_default", 0xDFF8, "M05R0", 1, 0x00, 0, 1, 0x8000, 0x8800, 0},
        LayoutCase{"M05v2_none", 0xBFF8, "M05R0", 2, 0x10, 0, 0, 0, 0, 0},
        LayoutCase{"M06_fixed", 0xDFF8, "M06R0", 1, 0x00, 0, 1, 0x5800, 0x6700, 0x6700},
        LayoutCase{"M07_default", 0xBFF8, "M07R0", 1, 0x00, 0, 1, 0x8000, 0x8800, 0},
        LayoutCase{"unknown_rom", 0x9FF8, "M99R0", 1, 0x00, 0, 0, 0, 0, 0}),
    [](const testing::TestParamInfo<LayoutCase>& p) { return std::string(p.param.name); });

// Has no members of its own; it only groups the tests that follow under CameraTest's bus and
// setup.
class LayoutRefinementTest : public CameraTest {};

// Bytes 0x168, 0x169 and 0x16E are bytes 8, 9 and 14 of the sector table at 0x160, the short
// form's bytes. The camera starts as ROMM15V1, but the layout call must report ROMM28V1 and take
// its table from these bytes.
TEST_F(LayoutRefinementTest, RefinedModelCodeDecidesTheLayout) {
  CameraConfig cfg;
  cfg.rom_model = ROMM15V1;
  cfg.hidden_chip_id = 0xF8;  // the chip of the M28 variant, once bit 4 of 0x100A is cleared
  vcam::Camera& cam = bus().add_camera(cfg);
  cam.flash()[0x168] = 0x20;
  cam.flash()[0x169] = 0x02;
  cam.flash()[0x16E] = 0x22;
  testing::internal::CaptureStdout();
  ASSERT_EQ(openLayer(), 1);
  testing::internal::GetCapturedStdout();
  // Cleared after the open and before the layout call, so the model refinement happens inside
  // LibUsb_GetParaTableAndCRCAddrFormSF, which is where uiRomID is checked afterwards.
  cam.set_reg(0x100A, 0x00);
  uint64_t s = 0, e = 0, k = 0;
  ASSERT_EQ(LibUsb_GetParaTableAndCRCAddrFormSF(&s, &e, &k), 1);
  EXPECT_EQ(uiRomID, uint32_t{ROMM28V1});
  EXPECT_EQ(s, 0x2000u);
  EXPECT_EQ(e, 0x2200u);
  EXPECT_EQ(k, 0x2200u);
}

// Flash reads over the sector table fail, so the layout call returns 0 and prints the failing
// command's error line to stderr.
TEST_F(LayoutRefinementTest, UnreadableSectorTableFails) {
  vcam::Camera& cam = addCameraWithFirmware();
  testing::internal::CaptureStdout();
  ASSERT_EQ(openLayer(), 1);
  testing::internal::GetCapturedStdout();
  // Covers 0x160 to 0x18A, the full extent of the long form.
  cam.fail_flash_reads(0x160, 0x18A);
  uint64_t s = 0, e = 0, k = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(LibUsb_GetParaTableAndCRCAddrFormSF(&s, &e, &k), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "F3 error -1\n");
}

// ------------------------------------------------------------- strings

class StringSlotTest : public CameraTest {
 protected:
  // Default model (long sector table): table at 0x10000, CRC record at 0x11000.
  static constexpr uint32_t kTable = 0x10000, kCrc = 0x11000, kSlot = 0xC0;
  // Adds a camera with built firmware and opens the layer, discarding what the open prints.
  vcam::Camera& open() {
    vcam::Camera& cam = addCameraWithFirmware();
    testing::internal::CaptureStdout();
    EXPECT_EQ(openLayer(), 1);
    testing::internal::GetCapturedStdout();
    return cam;
  }
  // Sets all 64 bytes of the slot to 0xFF first, so bytes left by an earlier, longer case cannot
  // show through.
  static void putSlot(vcam::Camera& cam, uint32_t at, const std::vector<uint8_t>& bytes) {
    std::fill(cam.flash().begin() + at, cam.flash().begin() + at + 64, 0xFF);
    std::copy(bytes.begin(), bytes.end(), cam.flash().begin() + at);
  }
};

// A protected slot is a length byte, 0x03, then two bytes per character with the low byte first.
// The length counts those two header bytes, so 0x0A means (10 - 2) / 2 = 4 characters.
TEST_F(StringSlotTest, ProtectedSlotYieldsTheLowBytesOfItsCharacters) {
  vcam::Camera& cam = open();
  struct Case {
    std::vector<uint8_t> slot;
    uint32_t capacity;
    BOOL ok;
    std::string text;
  } cases[] = {
      {{0x0A, 0x03, 'W', 0, 'X', 0, 'Y', 0, 'Z', 0}, 4, 1, "WXYZ"},
      {{0x0A, 0x03, 'W', 0, 'X', 0, 'Y', 0, 'Z', 0}, 100, 1, "WXYZ"},
      {{0x0A, 0x03, 'W', 0, 'X', 0, 'Y', 0, 'Z', 0}, 3, 0, ""},  // longer than the capacity
      {{0x01, 0x03}, 0, 1, ""},                                   // length byte 1: empty string
      {{0x00, 0x03}, 100, 0, ""},                                 // length byte 0: no string
      {{0xFF, 0xFF}, 100, 0, ""},                                 // erased slot
      {{0x42, 0x03}, 100, 0, ""},                                 // 32 characters do not fit a slot
  };
  // All cases reuse one camera; putSlot rewrites the slot each time.
  for (const Case& c : cases) {
    putSlot(cam, kTable + kSlot, c.slot);
    BYTE out[100];
    // Filled with '#' so any byte written past the string can be detected.
    memset(out, '#', sizeof out);
    // kSlot 0xC0 is an offset into the table, so the slot read is at 0x100C0; TRUE selects the
    // protected format.
    EXPECT_EQ(LibUsb_GetStringSettingFormSF(out, c.capacity, kSlot, TRUE), c.ok) << int(c.slot[0]);
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.text.size()), c.text);
    }
    // With capacity 4 or 100, out[4] stays '#': no terminator is written after the characters.
    EXPECT_EQ(out[c.ok ? c.text.size() : 0], '#') << "nothing written past the string";
  }
  // The longest string a slot holds: 31 characters, the last at byte 62.
  std::vector<uint8_t> full = {0x40, 0x03};
  // 31 characters of two bytes each after the 2-byte header fill the 64-byte slot exactly, which
  // is length byte 0x40.
  for (int i = 0; i < 31; ++i) {
    full.push_back(static_cast<uint8_t>('a' + i % 26));
    full.push_back(0);
  }
  putSlot(cam, kTable + kSlot, full);
  BYTE out[40] = {};
  ASSERT_EQ(LibUsb_GetStringSettingFormSF(out, 40, kSlot, TRUE), 1);
  // Index 30 gives 'a' + 4, which is 'e'; out[31] is zero only because out was zero-filled.
  EXPECT_EQ(out[30], 'a' + 30 % 26);
  EXPECT_EQ(out[31], 0);
}

// The unprotected form is read at the same offset from the CRC record, 0x11040 here, not from the
// table.
TEST_F(StringSlotTest, UnprotectedSlotIsPlainTextUpToTheFirstErasedByte) {
  vcam::Camera& cam = open();
  putSlot(cam, kCrc + 0x40, {'a', 'b', 'c', 'd'});
  BYTE out[64] = {};
  ASSERT_EQ(LibUsb_GetStringSettingFormSF(out, 64, 0x40, FALSE), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "abcd");

  // Forty bytes with no 0xFF among them: the read stops at 32 characters.
  std::vector<uint8_t> noEnd(40, 'q');
  putSlot(cam, kCrc + 0x40, noEnd);
  memset(out, 0, sizeof out);
  ASSERT_EQ(LibUsb_GetStringSettingFormSF(out, 64, 0x40, FALSE), 1);
  EXPECT_EQ(strlen(reinterpret_cast<char*>(out)), 32u);
  // A capacity of 31 cannot hold those 32 characters, so the call fails.
  EXPECT_EQ(LibUsb_GetStringSettingFormSF(out, 31, 0x40, FALSE), 0);
}

// ------------------------------------------------------- image checks

TEST(ImageShape, PiecesSectorTableAndFlashWindow) {
  struct Case {
    long length;
    int verdict;
  } cases[] = {
      {0, DIC_Empty},          {-8, DIC_Empty},           {13, DIC_NotWholePieces},
      {0x188, DIC_TooShort},   {0x190, DIC_Ok},           {0x40000, DIC_Ok},
      {0x40008, DIC_TooLong},  {0x40001, DIC_NotWholePieces},
  };
  // minLength and maxLength are filled in on every verdict, not only on DIC_Ok.
  for (const Case& c : cases) {
    DorvakCam_ImageCheck check;
    EXPECT_EQ(DorvakCam_CheckImageShape(c.length, &check), c.verdict) << c.length;
    EXPECT_EQ(check.minLength, 0x190) << "the sector table ends at 0x18A, in whole pieces";
    EXPECT_EQ(check.maxLength, DORVAKCAM_MAX_IMAGE_LENGTH);
  }
  // The check structure is optional.
  EXPECT_EQ(DorvakCam_CheckImageShape(0x190, nullptr), DIC_Ok);
}

// The region runs from the 16 KiB boundary at or below the table start to the next one, for
// example 0xC000 to 0x10000. A CRC record outside the region, as at 0x20000, moves the end to the
// close of its 4 KiB sector, 0x21000. A start or CRC at 0x40000 or beyond fails and leaves end
// unwritten.
TEST(ImageShape, RegionAParameterTableUpdateRewrites) {
  struct Case {
    uint64_t start, crc;
    BOOL ok;
    uint64_t end;
  } cases[] = {
      {0x10000, 0x11200, 1, 0x14000},   // the CRC record's sector lies in the 16 KiB
      {0xC000, 0xCF00, 1, 0x10000},
      {0xC000, 0x20000, 1, 0x21000},    // a CRC record of its own sector further on
      {0x5800, 0, 1, 0x8000},           // no CRC record
      {0x3F000, 0x3F100, 1, 0x40000},   // the last 16 KiB of the window
      {0x40000, 0, 0, 0},               // beyond the window
      {0x1000, 0x40000, 0, 0},
  };
  // end starts at 7 so a failed call can be shown to leave it unwritten.
  for (const Case& c : cases) {
    uint64_t end = 7;
    EXPECT_EQ(DorvakCam_GetParamTableRegionEnd(c.start, c.crc, &end), c.ok) << std::hex << c.start;
    EXPECT_EQ(end, c.ok ? c.end : 7) << std::hex << c.start;
  }
  // A null output pointer fails.
  EXPECT_EQ(DorvakCam_GetParamTableRegionEnd(0x10000, 0, nullptr), 0);
}

// Pairs each string item with its ChangeParamInfo text and length members through pointers to
// members.
TEST(ChangeRequest, EachStringItemFillsItsOwnFields) {
  struct Case {
    int item;
    BYTE* ChangeParamInfo::*text;
    unsigned int ChangeParamInfo::*length;
  } cases[] = {
      {DPS_Product, &ChangeParamInfo::pProduct, &ChangeParamInfo::ProductLength},
      {DPS_Manufacturer, &ChangeParamInfo::pManufacture, &ChangeParamInfo::ManufactureLength},
      {DPS_SerialNumber, &ChangeParamInfo::pSerialNumber, &ChangeParamInfo::SerialNumberLength},
      {DPS_String3, &ChangeParamInfo::pString3, &ChangeParamInfo::String3Length},
      {DPS_Interface, &ChangeParamInfo::pInterface, &ChangeParamInfo::InterfaceLength},
  };
  BYTE text[40] = "abc";
  for (const Case& c : cases) {
    ChangeParamInfo info = {};
    ASSERT_EQ(DorvakCam_SetChangeString(&info, c.item, text, 3), 1) << c.item;
    EXPECT_EQ(info.*c.text, text) << c.item;
    EXPECT_EQ(info.*c.length, 3u) << c.item;
    // An info that already holds the item's values; a refused over-long string must leave every
    // byte of it unchanged.
    ChangeParamInfo untouched = {};
    untouched.*c.text = text;
    untouched.*c.length = 3;
    info = untouched;
    EXPECT_EQ(DorvakCam_SetChangeString(&info, c.item, text, DORVAKCAM_PARAM_STRING_MAX + 1), 0) << c.item;
    EXPECT_EQ(memcmp(&info, &untouched, sizeof info), 0) << c.item;
  }
  ChangeParamInfo info = {};
  // Items 5 and -1 lie outside the five string items and are refused, as is a null info.
  EXPECT_EQ(DorvakCam_SetChangeString(&info, 5, text, 3), 0);
  EXPECT_EQ(DorvakCam_SetChangeString(&info, -1, text, 3), 0);
  EXPECT_EQ(DorvakCam_SetChangeString(nullptr, DPS_Product, text, 3), 0);
  // Exactly DORVAKCAM_PARAM_STRING_MAX is still accepted; only lengths above it are refused.
  EXPECT_EQ(DorvakCam_SetChangeString(&info, DPS_Product, text, DORVAKCAM_PARAM_STRING_MAX), 1);
}

class ImageForCameraTest : public CameraTest {};

// Checks an image against the selected camera's ROM model. The layout comes from the camera, so
// before the SDK is opened the result is DIC_NoLayout; the CRC check uses the table and CRC record
// found in that layout.
TEST_F(ImageForCameraTest, LayoutAndCrcOfTheSelectedCamerasRomModel) {
  vcam::FirmwareSpec fw;
  const std::vector<uint8_t> good = vcam::build_firmware(fw);
  DorvakCam_ImageCheck check;
  // Closed: nothing knows the ROM model.
  EXPECT_EQ(DorvakCam_CheckImageForCamera(good.data(), static_cast<long>(good.size()), 0xE1, &check), DIC_NoLayout);
  openSdkWithCamera();
  ASSERT_EQ(DorvakCam_CheckImageForCamera(good.data(), static_cast<long>(good.size()), 0xE1, &check), DIC_Ok);
  const uint64_t start = check.tableStart, end = check.tableEnd, crc = check.crcAddr;
  ASSERT_LT(start, end);
  ASSERT_NE(crc, 0u);

  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    uint8_t chip;
    int verdict;
  } cases[] = {
      {"whole image", good, 0xE1, DIC_Ok},
      {"damaged table", [&] { auto b = good; b[start + 0xC2] ^= 0x01; return b; }(), 0xE1, DIC_CrcMismatch},
      {"table cut off", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(end) - 8), 0xE1,
       DIC_TableOutside},
      {"CRC record cut off", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(crc) + 16), 0xE1,
       crc + 16 >= end ? DIC_CrcRecordOutside : DIC_TableOutside},
      {"chip 0xE2 writes up to 0x6716 last", std::vector<uint8_t>(good.begin(), good.begin() + 0x6710), 0xE2,
       DIC_TooShortForChip},
      {"not whole pieces", std::vector<uint8_t>(good.begin(), good.end() - 3), 0xE1, DIC_NotWholePieces},
      {"empty", {}, 0xE1, DIC_Empty},
  };
  for (const Case& c : cases) {
    DorvakCam_ImageCheck got;
    EXPECT_EQ(DorvakCam_CheckImageForCamera(c.image.data(), static_cast<long>(c.image.size()), c.chip, &got),
              c.verdict)
        << c.name;
    if (c.verdict == DIC_CrcMismatch) {
      EXPECT_NE(got.storedCrc, got.computedCrc) << c.name;
    }
    if (c.verdict == DIC_TooShortForChip) {
      EXPECT_EQ(got.minLength, 0x6718) << c.name;
    }
  }
}

}  // namespace
}  // namespace camtest
