// The ASIC and flash tables themselves: one row per id, catch-all rows
// last, every row complete.
#include "DorvakCamera.h"
#include "ROMData.h"
#include "SFData.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstring>
#include <set>
#include <string>
#include <tuple>

namespace {

// Every g_ChipIdTable row needs a distinct chipId, a known ROM type and one of the two
// architectures. RomData_FindChip must return the address of that very row, not an equal copy. Ids
// 0x42 and 0xF8 have no row.
TEST(ChipIdTable, IdsAreUniqueAndRowsComplete) {
  std::set<BYTE> seen;
  for (int i = 0; i < g_ChipIdTableSize; ++i) {
    const ChipIdInfo& row = g_ChipIdTable[i];
    EXPECT_TRUE(seen.insert(row.chipId).second) << "duplicate chip id " << int(row.chipId);
    EXPECT_NE(row.romType, DRT_Unknow) << int(row.chipId);
    EXPECT_TRUE(row.arch == DAT_FIRST || row.arch == DAT_SECOND) << int(row.chipId);
    EXPECT_EQ(RomData_FindChip(row.chipId), &row);
  }
  EXPECT_EQ(RomData_FindChip(0x42), nullptr);
  EXPECT_EQ(RomData_FindChip(0xF8), nullptr);  // identifies a ROM refinement, not a chip
}

// The two architectures read the ASIC id at different registers, 0x101F and 0x80F0. In every
// g_AsicArchInfo map the I2C data registers start one past the slave-id register.
TEST(ChipIdTable, SecondArchitectureChipsAndTheirMap) {
  EXPECT_EQ(RomData_FindChip(0xF4)->arch, DAT_SECOND);
  EXPECT_EQ(RomData_FindChip(0xF5)->romType, DRT_256K);
  EXPECT_EQ(RomData_FindChip(0xE9)->romType, DRT_32K);
  EXPECT_EQ(g_AsicArchInfo[DAT_FIRST].asicIdAddr, 0x101F);
  EXPECT_EQ(g_AsicArchInfo[DAT_SECOND].asicIdAddr, 0x80F0);
  // The five I2C data registers follow the slave register in both maps.
  for (const DSP_ARCH_INFO& m : g_AsicArchInfo) EXPECT_EQ(m.i2cDataArrStartAddr, m.i2cSlaveID + 1);
}

TEST(RomInfoTable, RowsAreWellFormedAndUniqueExceptTheRefinedModel) {
  std::set<std::tuple<USHORT, std::string, BYTE>> seen;
  for (int row = 0; row < ROMCOUNT; ++row) {
    const ROM_INFO& r = RomInfo[row];
    bool known_addr = false;
    for (USHORT a : RomStringAddr) known_addr |= a == r.RomStringAddr;
    EXPECT_TRUE(known_addr) << row;
    EXPECT_EQ(r.RomString[0], 'M') << row;
    EXPECT_EQ(r.RomString[3], 'R') << row;
    EXPECT_EQ(r.RomString[4], '0') << row;
    EXPECT_GE(r.RomString[5], 1) << row;
    const auto key = std::make_tuple(r.RomStringAddr, std::string(reinterpret_cast<const char*>(r.RomString), 4),
                                     r.RomString[5]);
    if (row == ROMM28V1) {
      EXPECT_FALSE(seen.insert(key).second) << "ROMM28V1 shares the string of ROMM15V1";
    } else {
      EXPECT_TRUE(seen.insert(key).second) << "duplicate ROM string in row " << row;
    }
  }
  EXPECT_EQ(RomInfo[ROMM24].RomStringAddr, 0x9FF8);
  EXPECT_EQ(RomInfo[ROMM14].RomStringAddr, 0xAFF8);
}

// g_RomQuirks is indexed by model: row i carries romId i, and RomData_Quirks(i) returns that row.
// Flags are 0 or 1, and enums stay within their last enumerator. Each refinement other than
// REFINE_NONE belongs to one model only. Ids outside the table, including ROMCOUNT and UINT32_MAX,
// yield a record that compares bytewise equal to a value-initialised RomQuirks.
TEST(RomQuirksTable, OneRowPerRomModelWithKnownValues) {
  std::set<BYTE> refinements;
  for (uint32_t row = 0; row < ROMCOUNT; ++row) {
    const RomQuirks& q = g_RomQuirks[row];
    EXPECT_EQ(q.romId, row) << "row " << row << " describes another model";
    EXPECT_EQ(RomData_Quirks(row), &q);
    EXPECT_LE(q.olderWpFormat, 1) << row;
    EXPECT_LE(q.gpio2AfterUnprotect, 1) << row;
    EXPECT_LE(q.shortVersionString, 1) << row;
    EXPECT_LE(q.wpPin, WP_PIN_GPIO2_BLOCK) << row;
    EXPECT_LE(q.restart, RESTART_CLEAR_BIT0) << row;
    EXPECT_LE(q.refinement, REFINE_M19) << row;
    if (q.refinement != REFINE_NONE) {
      EXPECT_TRUE(refinements.insert(q.refinement).second) << "two models share refinement " << int(q.refinement);
    }
    // Only the models whose firmware writes with host-set opcodes have a
    // write-protect byte of the older format to read.
    if (q.olderWpFormat) {
      EXPECT_TRUE(RomInfo[row].IsDisSFWriteCmd) << row;
    }
  }
  // Exactly four models carry a refinement.
  EXPECT_EQ(refinements.size(), 4u);
  // A model outside the table (nothing read yet) has no quirks.
  const RomQuirks none = {};
  for (uint32_t outside : {uint32_t{ROMCOUNT}, uint32_t{77}, UINT32_MAX}) {
    const RomQuirks* q = RomData_Quirks(outside);
    EXPECT_EQ(std::memcmp(q, &none, sizeof none), 0) << outside;
  }
}

// models gathers the row indices whose quirks satisfy pick, so each check pins the exact set of
// models having one quirk value.
TEST(RomQuirksTable, TheModelsEachQuirkIsKnownFor) {
  auto models = [](auto pick) {
    std::set<uint32_t> m;
    for (uint32_t row = 0; row < ROMCOUNT; ++row)
      if (pick(g_RomQuirks[row])) m.insert(row);
    return m;
  };
  using S = std::set<uint32_t>;
  EXPECT_EQ(models([](const RomQuirks& q) { return q.olderWpFormat != 0; }), (S{ROMM23, ROMM24, ROMM12V2, ROMM25}));
  EXPECT_EQ(models([](const RomQuirks& q) { return q.wpPin == WP_PIN_GPIO2_BLOCK; }), S{ROMM24});
  EXPECT_EQ(models([](const RomQuirks& q) { return q.wpPin == WP_PIN_LEFT_TO_ROM; }), S{ROMM23});
  EXPECT_EQ(models([](const RomQuirks& q) { return q.gpio2AfterUnprotect != 0; }), (S{ROMM23, ROMM12V2, ROMM25}));
  EXPECT_EQ(models([](const RomQuirks& q) { return q.restart == RESTART_NONE; }), (S{ROMM01, ROMM02}));
  EXPECT_EQ(models([](const RomQuirks& q) { return q.restart == RESTART_CLEAR_BIT0; }), (S{ROMM23, ROMM24}));
  EXPECT_EQ(RomData_Quirks(ROMM11V1)->refinement, REFINE_M11);
  EXPECT_EQ(RomData_Quirks(ROMM15V1)->refinement, REFINE_M15);
  EXPECT_EQ(RomData_Quirks(ROMM17V1)->refinement, REFINE_M17);
  EXPECT_EQ(RomData_Quirks(ROMM19V1)->refinement, REFINE_M19);
  // The short version string goes with the ROM string "M01R".
  EXPECT_EQ(models([](const RomQuirks& q) { return q.shortVersionString != 0; }),
            models([](const RomQuirks& q) { return std::memcmp(RomInfo[q.romId].RomString, "M01R", 4) == 0; }));
}

// Exactly one row has a nonzero burnKey: chip 0xF4 with 0x5A.
TEST(ChipIdTable, OneChipTakesABurnKey) {
  int keyed = 0;
  for (int i = 0; i < g_ChipIdTableSize; ++i) keyed += g_ChipIdTable[i].burnKey != 0;
  EXPECT_EQ(keyed, 1);
  EXPECT_EQ(RomData_FindChip(0xF4)->burnKey, 0x5A);
}

// RomData_MatchRom returns a RomInfo row index or -1. A newest row such as ROMM03V2 accepts any
// version at or above its own, so 3 matches it. ROMM24 accepts only an exact version, so 2 misses.
// M15 at 0xBFF8 always resolves to ROMM15V1, the address must match, and byte 4 is ignored.
TEST(RomInfoTable, MatchUsesModelAndVersionWithTheNewestRule) {
  struct Case {
    USHORT addr;
    const char* text;
    BYTE version;
    int expected;
  } cases[] = {
      {0x9FF8, "M03R0", 3, ROMM03V2},  // 3 >= 2 on a newest row
      {0x9FF8, "M03R0", 1, ROMM03V1},  // exact
      {0x9FF8, "M24R0", 1, ROMM24},
      {0x9FF8, "M24R0", 2, -1},        // exact rule only
      {0xBFF8, "M15R0", 7, ROMM15V1},  // never ROMM28V1
      {0xAFF8, "M15R0", 1, -1},        // wrong address
      {0xBFF8, "M15R9", 1, ROMM15V1},  // byte 4 is not compared
  };
  for (const Case& c : cases) {
    // The buffer is zeroed, takes the five characters, and puts the version in byte 5, the byte
    // the matcher compares.
    BYTE s[8] = {};
    memcpy(s, c.text, 5);
    s[5] = c.version;
    EXPECT_EQ(RomData_MatchRom(c.addr, s), c.expected) << c.text << " v" << int(c.version);
  }
}

// Rules are searched in order, so the last must be a fixed catch-all with an empty model. Every
// other rule names a 4-character model, and each fixed one has a nonzero start and length.
TEST(LayoutRules, EndWithACatchAllAndEveryFixedRowIsComplete) {
  const ParaTableLayoutRule& last = g_ParaTableLayoutRules[g_ParaTableLayoutRuleCount - 1];
  EXPECT_STREQ(last.model, "");
  EXPECT_EQ(last.kind, LAYOUT_FIXED);
  for (int i = 0; i < g_ParaTableLayoutRuleCount - 1; ++i) {
    const ParaTableLayoutRule& r = g_ParaTableLayoutRules[i];
    EXPECT_EQ(strlen(r.model), 4u) << i;
    if (r.kind == LAYOUT_FIXED) {
      EXPECT_GT(r.start, 0u) << i;
      EXPECT_GT(r.length, 0u) << i;
    }
  }
}

// Each row must name a chip present in the chip table and must be distinct on chip, revision, form
// and ROM type. All four version addresses must be nonzero.
TEST(FwVersionAddrTable, RowsNameKnownChipsAndDistinctConditions) {
  std::set<std::tuple<BYTE, BYTE, BYTE, int>> seen;
  for (int i = 0; i < g_FwVersionAddrTableSize; ++i) {
    const FwVersionAddrRow& r = g_FwVersionAddrTable[i];
    EXPECT_NE(RomData_FindChip(r.chipId), nullptr) << int(r.chipId);
    EXPECT_TRUE(seen.insert({r.chipId, r.revision, r.form, r.romType}).second) << int(r.chipId);
    EXPECT_TRUE(r.customer && r.cusVer && r.dayVer && r.flashCodeVer) << int(r.chipId);
  }
}

// A customer value of 0 stands for "no row". Chip 0xEC at revision 1 shows the readout mattering.
// Non-extended gives 0x2000. Extended with a 64K ROM gives 0x4E00, with 128K gives 0x2000, and
// with 256K finds no row.
TEST(FwVersionAddrTable, LookupByChipRevisionAndReadout) {
  struct Case {
    BYTE chip, revision;
    BOOL extended;
    DSP_ROM_TYPE romType;
    uint32_t customer;  // 0 = no row
  } cases[] = {
      {0xE1, 0, 0, DRT_Unknow, 0x3E00}, {0xE6, 2, 0, DRT_Unknow, 0x0FD0}, {0xE6, 0, 0, DRT_Unknow, 0},
      {0xE6, 3, 0, DRT_Unknow, 0},      {0xEC, 1, 0, DRT_Unknow, 0x2000}, {0xEC, 1, 1, DRT_64K, 0x4E00},
      {0xEC, 1, 1, DRT_128K, 0x2000},   {0xEC, 1, 1, DRT_256K, 0},        {0xEC, 2, 0, DRT_Unknow, 0},
      {0xF1, 1, 1, DRT_32K, 0x3FD0},    {0xF5, 0, 0, DRT_Unknow, 0},      {0xFA, 7, 1, DRT_256K, 0x2000},
  };
  for (const Case& c : cases) {
    const FwVersionAddrRow* row = RomData_FindFwVersionAddrs(c.chip, c.revision, c.extended, c.romType);
    EXPECT_EQ(row ? row->customer : 0u, c.customer) << std::hex << int(c.chip) << " rev " << int(c.revision);
  }
  EXPECT_EQ(RomData_FindFwVersionAddrs(0xE6, 2, 0, DRT_Unknow)->cusVer, 0x0FE2u);
}

// The identification table holds 18 rows, and row 0 is the unknown placeholder with command id 0.
// Every other row has a unique id triple, a known family up to SFT_FENTECH and a command row in
// range. Its own id must match back to it, so no earlier wildcard row captures it.
TEST(SFLibIdTable, RowZeroIsUnknownAndIdsAreUnique) {
  EXPECT_EQ(ubSFLib_GetIDSize(), 18);
  EXPECT_EQ(cbSFLib_ID[0][SFCMD_INFO_TYPE], SFT_UNKNOW);
  EXPECT_EQ(cbSFLib_ID[0][SFCMD_INFO_CMD_ID], 0);
  std::set<std::tuple<BYTE, BYTE, BYTE>> seen;
  for (int row = 1; row < SFLIB_ID_ROWS; ++row) {
    const BYTE* r = cbSFLib_ID[row];
    EXPECT_TRUE(seen.insert({r[SFCMD_INFO_MFR], r[SFCMD_INFO_DEVID1], r[SFCMD_INFO_DEVID2]}).second) << row;
    EXPECT_NE(r[SFCMD_INFO_TYPE], SFT_UNKNOW) << row;
    EXPECT_LE(r[SFCMD_INFO_TYPE], SFT_FENTECH) << row;
    EXPECT_GE(r[SFCMD_INFO_CMD_ID], 1) << row;
    EXPECT_LT(r[SFCMD_INFO_CMD_ID], SFLIB_CMD_ROWS) << row;
    EXPECT_EQ(SFData_MatchID(r[SFCMD_INFO_MFR], r[SFCMD_INFO_DEVID1], r[SFCMD_INFO_DEVID2]), row);
  }
}

// A miss returns row 0. Row 6 matches any DEVID2 after 0x9D 0x7B, and an all-0xFF id matches
// nothing.
TEST(SFLibIdTable, WildcardsAndMisses) {
  EXPECT_EQ(SFData_MatchID(0x9D, 0x7B, 0x42), 6);  // DEVID2 wildcard
  EXPECT_EQ(SFData_MatchID(0xBF, 0x48, 0x00), 8);
  EXPECT_EQ(SFData_MatchID(0xC2, 0x20, 0x15), 0);
  EXPECT_EQ(SFData_MatchID(0xFF, 0xFF, 0xFF), 0);  // wildcards never match a manufacturer
}

// Families without their own identification row, such as SFT_EON, fall back to command row 1.
TEST(SFLibIdTable, CommandRowOfAFamily) {
  EXPECT_EQ(SFData_CmdRowForType(SFT_SST), 4);
  EXPECT_EQ(SFData_CmdRowForType(SFT_PMC), 3);
  EXPECT_EQ(SFData_CmdRowForType(SFT_ATMEL_AT25F), 2);
  EXPECT_EQ(SFData_CmdRowForType(SFT_MXIC), 1);
  EXPECT_EQ(SFData_CmdRowForType(SFT_EON), 1);  // no identification row: the common set
}

// Every real command set shares read 0x03, write-enable 0x06 and write-disable 0x04. Row 4, the
// SST set, programs with 0xAF.
TEST(SFLibCmdTable, EveryCommandSetCanReadAndEnableWrites) {
  for (int row = 1; row < SFLIB_CMD_ROWS; ++row) {
    EXPECT_EQ(cbSFLib_Cmd[row][SFCMD_IDX_READ], 0x03) << row;
    EXPECT_EQ(cbSFLib_Cmd[row][SFCMD_IDX_WREN], 0x06) << row;
    EXPECT_EQ(cbSFLib_Cmd[row][SFCMD_IDX_WRDI], 0x04) << row;
  }
  EXPECT_EQ(cbSFLib_Cmd[4][SFCMD_IDX_PP], 0xAF);
}

// Each family has one row with a nonzero chip-erase opcode. Sector and block opcodes are zero
// exactly for the unknown family. The lookup returns a pointer into the table itself.
TEST(SFEraseTable, OneRowPerFamilyAndOnlyUnknownRefuses) {
  std::set<int> seen;
  for (int i = 0; i < g_SFEraseTableCount; ++i) {
    const SFEraseRow& r = g_SFEraseTable[i];
    EXPECT_TRUE(seen.insert(r.type).second) << r.type;
    EXPECT_NE(r.opcodes.chip, 0) << r.type;
    EXPECT_EQ(r.opcodes.sector == 0, r.type == SFT_UNKNOW) << r.type;
    EXPECT_EQ(r.opcodes.block == 0, r.type == SFT_UNKNOW) << r.type;
    EXPECT_EQ(SFData_EraseOpcodes(r.type), &r.opcodes);
  }
  const SFEraseOpcodes* other = SFData_EraseOpcodes(SFT_MXIC);
  EXPECT_EQ(other->sector, 0x20);
  EXPECT_EQ(other->block, 0x52);
  EXPECT_EQ(other->chip, 0x60);
  EXPECT_TRUE(SFData_EraseOpcodes(SFT_SST)->chipNeedsStatusClear);
}

// Configuration rows have distinct chip ids. Chips 0xEB and 0xF4 report no address, and the others
// report the address listed; addr is checked only when the lookup returns TRUE.
TEST(SFWriteProtectConfigTable, ChipsAreUniqueAndOthersUseTheDefault) {
  std::set<BYTE> seen;
  for (int i = 0; i < g_SFWriteProtectConfigCount; ++i)
    EXPECT_TRUE(seen.insert(g_SFWriteProtectConfig[i].chipId).second) << int(g_SFWriteProtectConfig[i].chipId);
  struct Case {
    BYTE chip;
    BOOL has;
    USHORT addr;
  } cases[] = {{0xE7, 1, 0x000F}, {0xF1, 1, 0xC034}, {0xE2, 1, 0x5834}, {0xEB, 0, 0},
               {0xF4, 0, 0},      {0xEC, 1, 0xB034}, {0xE1, 1, 0x8034}};
  for (const Case& c : cases) {
    USHORT addr = 0;
    EXPECT_EQ(SFData_WriteProtectConfigAddr(c.chip, &addr), c.has) << int(c.chip);
    if (c.has) {
      EXPECT_EQ(addr, c.addr) << int(c.chip);
    }
  }
}

// For each name kind, every value from the first enumerator to the last must have its own distinct
// non-null name. One past the last and -1 return null, as do the unknown kinds DCN_UsbErrorText +
// 1 and -1.
TEST(NameTables, EveryCodeOfTheSdksEnumerationsIsNamedOnce) {
  struct Kind {
    int kind;
    int first, last;  // the enumeration's values
  } kinds[] = {
      {DCN_ErrorCode, EC_UnKnow, EC_MallocMemoryFail},
      {DCN_FlashFamily, SFT_UNKNOW, SFT_FENTECH},
      {DCN_RomSize, DRT_Unknow, DRT_256K},
  };
  for (const Kind& k : kinds) {
    std::set<std::string> seen;
    for (int v = k.first; v <= k.last; ++v) {
      const char* name = DorvakCam_GetName(k.kind, v);
      ASSERT_NE(name, nullptr) << k.kind << " " << v;
      EXPECT_TRUE(seen.insert(name).second) << name;
    }
    EXPECT_EQ(DorvakCam_GetName(k.kind, k.last + 1), nullptr);
    EXPECT_EQ(DorvakCam_GetName(k.kind, -1), nullptr);
  }
  EXPECT_STREQ(DorvakCam_GetName(DCN_ErrorCode, EC_BurnerCheckFail), "EC_BurnerCheckFail");
  EXPECT_STREQ(DorvakCam_GetName(DCN_FlashFamily, SFT_MXIC_LIKE), "MXIC-like");
  EXPECT_STREQ(DorvakCam_GetName(DCN_RomSize, DRT_128K), "128 KiB");
  EXPECT_EQ(DorvakCam_GetName(DCN_UsbErrorText + 1, 0), nullptr);
  EXPECT_EQ(DorvakCam_GetName(-1, 0), nullptr);
}

// A caller names a camera's USB error without linking libusb: every error
// of libusb's, and nothing else (0 is success, not an error).
TEST(NameTables, UsbErrorsAreNamedAndWordedByLibusb) {
  std::set<std::string> names;
  // libusb's codes from LIBUSB_ERROR_NOT_SUPPORTED (-12) up to LIBUSB_ERROR_IO (-1) are
  // contiguous. LIBUSB_ERROR_OTHER (-99) lies outside this range and is checked on its own.
  for (int e = LIBUSB_ERROR_NOT_SUPPORTED; e <= LIBUSB_ERROR_IO; ++e) {
    ASSERT_NE(DorvakCam_GetName(DCN_UsbError, e), nullptr) << e;
    EXPECT_STREQ(DorvakCam_GetName(DCN_UsbError, e), libusb_error_name(e));
    EXPECT_STREQ(DorvakCam_GetName(DCN_UsbErrorText, e), libusb_strerror(e));
    EXPECT_TRUE(names.insert(DorvakCam_GetName(DCN_UsbError, e)).second);
  }
  EXPECT_STREQ(DorvakCam_GetName(DCN_UsbError, LIBUSB_ERROR_OTHER), "LIBUSB_ERROR_OTHER");
  EXPECT_STREQ(DorvakCam_GetName(DCN_UsbErrorText, LIBUSB_ERROR_TIMEOUT), "Operation timed out");
  // The values 0 and 1 are not errors, -13 is one below the range, and -98 and -100 sit on either
  // side of LIBUSB_ERROR_OTHER.
  for (int notAnError : {0, 1, -13, -98, -100}) {
    EXPECT_EQ(DorvakCam_GetName(DCN_UsbError, notAnError), nullptr) << notAnError;
    EXPECT_EQ(DorvakCam_GetName(DCN_UsbErrorText, notAnError), nullptr) << notAnError;
  }
}

}  // namespace
