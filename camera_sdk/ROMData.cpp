// Fixed tables of the camera ASIC.
#include "ROMData.h"

#include <string.h>

extern "C" {

// clang-format off
const DSP_ARCH_INFO g_AsicArchInfo[DSP_ARCH_COUNT] = {
  //  asicId  sfRdy   usbRst  gpioIn  gpioOut gpioOE  sfMode  sfCS    sfWData sfRData sfTrig  i2cDev  i2cMode i2cTrg  i2cSclOD i2cSlave i2cData
  {   0x101F, 0x1084, 0x1073, 0x1005, 0x1006, 0x1007, 0x1080, 0x1091, 0x1082, 0x1083, 0x1081, 0x10D0, 0x10D9, 0x10D7, 0x10D8,  0x10D1,  0x10D2 },  // DAT_FIRST
  {   0x80F0, 0x8E04, 0x8C00, 0x8200, 0x8201, 0x8202, 0x8E00, 0x8E11, 0x8E02, 0x8E03, 0x8E01, 0x8600, 0x8609, 0x8607, 0x8608,  0x8601,  0x8602 },  // DAT_SECOND
};

// Maps a chip ID byte to its ROM size, its architecture (the row of g_AsicArchInfo it uses) and
// its burn key. RomData_FindChip takes the first row with that ID. Each ID appears once, so row
// order does not change any result. Only 0xF4 and 0xF5 use DAT_SECOND, and only 0xF4 has a nonzero
// burn key.
const ChipIdInfo g_ChipIdTable[] = {
  // chip  ROM size  architecture burn key
  { 0xE1, DRT_64K,  DAT_FIRST,  0    },
  { 0xE2, DRT_64K,  DAT_FIRST,  0    },
  { 0xE3, DRT_64K,  DAT_FIRST,  0    },
  { 0xE4, DRT_64K,  DAT_FIRST,  0    },
  { 0xE5, DRT_64K,  DAT_FIRST,  0    },
  { 0xE6, DRT_64K,  DAT_FIRST,  0    },
  { 0xE7, DRT_64K,  DAT_FIRST,  0    },
  { 0xE8, DRT_64K,  DAT_FIRST,  0    },
  { 0xEA, DRT_64K,  DAT_FIRST,  0    },
  { 0xEB, DRT_64K,  DAT_FIRST,  0    },
  { 0xEC, DRT_64K,  DAT_FIRST,  0    },
  { 0xF7, DRT_64K,  DAT_FIRST,  0    },
  { 0xF9, DRT_64K,  DAT_FIRST,  0    },
  { 0xE9, DRT_32K,  DAT_FIRST,  0    },
  { 0xF1, DRT_128K, DAT_FIRST,  0    },
  { 0xF3, DRT_128K, DAT_FIRST,  0    },
  { 0xF6, DRT_128K, DAT_FIRST,  0    },
  { 0xFA, DRT_128K, DAT_FIRST,  0    },
  { 0xF4, DRT_128K, DAT_SECOND, 0x5A },
  { 0xF5, DRT_256K, DAT_SECOND, 0    },
};
// Counted from the array itself, so adding a chip row needs no other edit; RomData_FindChip bounds
// its scan by this count.
const int g_ChipIdTableSize = static_cast<int>(sizeof g_ChipIdTable / sizeof g_ChipIdTable[0]);

// Each RomInfo row's RomStringAddr is one of these six values.
const USHORT RomStringAddr[ROMSTRADDRCNT] = { 0x9FF8, 0xD2B2, 0xDFF8, 0xBFF8, 0xC7F8, 0xAFF8 };

// Builds the 8-byte RomString from only the first five characters of the code literal (its
// terminator is dropped), then the version byte at index 5 and bytes 6 and 7. RomData_MatchRom
// compares bytes 0-3 and 5. The layout rules compare bytes 0-3, 5 and 6.
#define RS(code, v, b6, b7) { (code)[0], (code)[1], (code)[2], (code)[3], (code)[4], (v), (b6), (b7) }

// Indexed by ROM model ID, in the order of the trailing names. g_RomQuirks must keep the same
// order, because RomData_Quirks reads g_RomQuirks[romId] for RomInfo[romId]. RomData_MatchRom
// returns the first row that fits, so when two rows share an address, string and version, the
// earlier row wins.
const ROM_INFO RomInfo[ROMCOUNT] = {
  // RomStringAddr  RomString                      SFType  CodeVer1 CodeVer2 Bypass  Newest SWErase DisSFWr Generic Compact LCVer
  { 0x9FF8, RS("M01R0", 0x01, 0x00, 0x00), 0x03C5, 0x0000, 0x0000, 0xA000, 1, 0, 0, 0, 0, 0 },  // ROMM01
  { 0x9FF8, RS("M02R0", 0x03, 0x00, 0x00), 0x031D, 0x0000, 0x01E8, 0xA000, 1, 0, 0, 0, 0, 0 },  // ROMM02
  { 0x9FF8, RS("M03R0", 0x01, 0x00, 0x00), 0x0530, 0x0000, 0x01E8, 0xA000, 0, 0, 0, 0, 0, 0 },  // ROMM03V1
  { 0x9FF8, RS("M03R0", 0x02, 0x00, 0x00), 0x05F0, 0x0000, 0x01E8, 0xA000, 1, 0, 0, 0, 0, 0 },  // ROMM03V2
  { 0xD2B2, RS("M04R0", 0x01, 0x00, 0x00), 0x0530, 0x0000, 0x01E8, 0xE000, 0, 0, 0, 0, 0, 0 },  // ROMM04V1
  { 0xDFF8, RS("M04R0", 0x02, 0x00, 0x00), 0x05E0, 0x0000, 0x01E8, 0xE000, 0, 1, 0, 0, 0, 0 },  // ROMM04V2
  { 0xDFF8, RS("M04R0", 0x03, 0x00, 0x03), 0x05F0, 0x0000, 0x01E8, 0xE000, 1, 1, 0, 0, 0, 0 },  // ROMM04V3
  { 0xDFF8, RS("M05R0", 0x01, 0x00, 0x01), 0x05F0, 0x0000, 0x01E8, 0xE000, 0, 1, 0, 0, 0, 0 },  // ROMM05V1
  { 0xDFF8, RS("M06R0", 0x01, 0x00, 0x01), 0x05F0, 0x0000, 0x0148, 0xE000, 1, 1, 1, 1, 0, 0 },  // ROMM06V1
  { 0xBFF8, RS("M07R0", 0x01, 0x00, 0x00), 0x05F0, 0x0000, 0x01E8, 0xC000, 1, 0, 0, 0, 0, 0 },  // ROMM07V1
  { 0xBFF8, RS("M08R0", 0x01, 0x00, 0x00), 0x0690, 0x0000, 0x01E8, 0xC000, 0, 0, 0, 0, 0, 0 },  // ROMM08V1
  { 0xBFF8, RS("M08R0", 0x02, 0x00, 0x02), 0x05F0, 0x0000, 0x01E8, 0xC000, 1, 1, 0, 0, 0, 0 },  // ROMM08V2
  { 0xBFF8, RS("M09R0", 0x01, 0x00, 0x01), 0x05F0, 0x0000, 0x01E8, 0xC000, 1, 1, 1, 0, 0, 0 },  // ROMM09V1
  { 0xBFF8, RS("M05R0", 0x02, 0x10, 0x01), 0x05F0, 0x6000, 0x61E8, 0xC000, 1, 1, 1, 0, 0, 0 },  // ROMM05V2
  { 0xBFF8, RS("M10R0", 0x01, 0x00, 0x01), 0x05F0, 0x0000, 0x01E8, 0xC000, 1, 1, 1, 0, 0, 0 },  // ROMM10V1
  { 0xBFF8, RS("M11R0", 0x01, 0x40, 0x06), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 0, 0 },  // ROMM11V1
  { 0xBFF8, RS("M12R0", 0x01, 0x30, 0x05), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 0, 0 },  // ROMM12V1
  { 0xBFF8, RS("M13R0", 0x01, 0x60, 0x07), 0x05F0, 0x0000, 0x0148, 0xC000, 0, 1, 1, 1, 0, 0 },  // ROMM13V1
  { 0xBFF8, RS("M13R0", 0x02, 0x61, 0x20), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 1, 0 },  // ROMM13V2
  { 0xBFF8, RS("M14R0", 0x01, 0x41, 0x19), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 1, 1 },  // ROMM14V1
  { 0xBFF8, RS("M15R0", 0x01, 0x42, 0x21), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 1, 1 },  // ROMM15V1
  // Same string as ROMM15V1: reached only through the chip-id refinement.
  { 0xBFF8, RS("M15R0", 0x01, 0x42, 0x21), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 1, 1 },  // ROMM28V1
  { 0xBFF8, RS("M16R0", 0x01, 0x43, 0x22), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 1, 1 },  // ROMM16V1
  { 0xBFF8, RS("M17R0", 0x01, 0x43, 0x22), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 1, 1 },  // ROMM17V1
  { 0xBFF8, RS("M18R0", 0x01, 0x45, 0x23), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 1, 1 },  // ROMM18V1
  { 0xBFF8, RS("M19R0", 0x01, 0x45, 0x23), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 1, 1 },  // ROMM19V1
  { 0xC7F8, RS("M20R0", 0x01, 0x20, 0x05), 0x05F0, 0x0000, 0x0148, 0xE000, 0, 1, 1, 1, 0, 0 },  // ROMM20V1
  { 0xC7F8, RS("M20R0", 0x02, 0x50, 0x07), 0x05F0, 0x0000, 0x0148, 0xE000, 1, 1, 1, 1, 1, 1 },  // ROMM20V2
  { 0xAFF8, RS("M21R0", 0x01, 0x46, 0x25), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 1, 1 },  // ROMM21V1
  { 0xAFF8, RS("M22R0", 0x01, 0x46, 0x25), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 1, 1 },  // ROMM22V0
  { 0xAFF8, RS("M12R0", 0x01, 0x46, 0x25), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 1, 1 },  // ROMM12V2
  { 0xAFF8, RS("M23R0", 0x01, 0x46, 0x24), 0x05F0, 0x0000, 0x0148, 0xC000, 0, 1, 1, 0, 1, 0 },  // ROMM23
  { 0x9FF8, RS("M24R0", 0x01, 0x61, 0x08), 0x05F0, 0x0000, 0x0148, 0xC000, 0, 1, 1, 0, 1, 0 },  // ROMM24
  { 0xAFF8, RS("M25R0", 0x01, 0x46, 0x31), 0x05F0, 0x0000, 0x0148, 0xC000, 0, 1, 1, 0, 1, 0 },  // ROMM25
  { 0xAFF8, RS("M26R0", 0x01, 0x46, 0x32), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 1, 1 },  // ROMM26
  { 0xAFF8, RS("M11R0", 0x01, 0x46, 0x35), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 1, 0, 0 },  // ROMM11V2
  { 0xAFF8, RS("M27R0", 0x01, 0x46, 0x36), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 0, 1, 0 },  // ROMM27
  { 0xAFF8, RS("M14R0", 0x01, 0x46, 0x36), 0x05F0, 0x0000, 0x0148, 0xC000, 1, 1, 1, 0, 1, 0 },  // ROMM14
};
#undef RS

// Keyed like RomInfo: row i describes RomInfo[i] and names it.
const RomQuirks g_RomQuirks[] = {
  // model    older wp  pin handling   gpio2 restart              refinement   short version
  { ROMM01,   0, WP_PIN_BY_CONFIG,    0, RESTART_NONE,        REFINE_NONE, 1 },
  { ROMM02,   0, WP_PIN_BY_CONFIG,    0, RESTART_NONE,        REFINE_NONE, 0 },
  { ROMM03V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM03V2, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM04V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM04V2, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM04V3, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM05V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM06V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM07V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM08V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM08V2, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM09V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM05V2, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM10V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM11V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_M11,  0 },
  { ROMM12V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM13V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM13V2, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM14V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM15V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_M15,  0 },
  { ROMM28V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM16V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM17V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_M17,  0 },
  { ROMM18V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM19V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_M19,  0 },
  { ROMM20V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM20V2, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM21V1, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM22V0, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM12V2, 1, WP_PIN_BY_CONFIG,    1, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM23,   1, WP_PIN_LEFT_TO_ROM,  1, RESTART_CLEAR_BIT0,  REFINE_NONE, 0 },
  { ROMM24,   1, WP_PIN_GPIO2_BLOCK,  0, RESTART_CLEAR_BIT0,  REFINE_NONE, 0 },
  { ROMM25,   1, WP_PIN_BY_CONFIG,    1, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM26,   0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM11V2, 0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM27,   0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
  { ROMM14,   0, WP_PIN_BY_CONFIG,    0, RESTART_WRITE_ZERO,  REFINE_NONE, 0 },
};
// Only the count is checked, not the order. A row inserted into RomInfo needs its quirks row at
// the same index here, or every later model reads its neighbour's quirks.
static_assert(sizeof g_RomQuirks / sizeof g_RomQuirks[0] == ROMCOUNT, "one row per ROM model");

// Rules tried in order; the first that applies decides.  The fixed
// layouts are those of the models that predate the sector table.
#define EXACT LAYOUT_VERSION_EXACT
// Short local names keep the rule rows on one line each; they are undefined again after the table.
#define ATLEAST LAYOUT_VERSION_AT_LEAST
#define ANY LAYOUT_VERSION_ANY
// RomData_FindLayoutRule returns the first rule that applies, so specific rules must come before
// general ones. For example, "M05R" at version 2 or higher stops at the first row. "M06R" of any
// version reaches the row before the catch-all. The catch-all, with an empty model, no byte-6 test
// and ANY, takes every other string and must stay last.
const ParaTableLayoutRule g_ParaTableLayoutRules[] = {
  // model   ver  match    byte6 kind                start    length  crc
  { "M05R",  2,   ATLEAST, 0,    LAYOUT_NONE,        0,       0,      0      },
  { "M20R",  1,   EXACT,   0,    LAYOUT_FIXED,       0xC000,  0xF00,  0xCF00 },
  { "M12R",  1,   EXACT,   '0',  LAYOUT_FIXED,       0xC000,  0xF00,  0xCF00 },
  { "M11R",  1,   EXACT,   0,    LAYOUT_FIXED,       0xC000,  0xF00,  0xCF00 },
  { "M13R",  1,   EXACT,   0,    LAYOUT_FIXED,       0xC000,  0xF00,  0xCF00 },
  { "M20R",  2,   EXACT,   0,    LAYOUT_SHORT_TABLE, 0,       0,      0      },
  { "M13R",  2,   EXACT,   0,    LAYOUT_SHORT_TABLE, 0,       0,      0      },
  { "M14R",  1,   EXACT,   0,    LAYOUT_SHORT_TABLE, 0,       0,      0      },
  { "M15R",  1,   EXACT,   0,    LAYOUT_SHORT_TABLE, 0,       0,      0      },
  { "M28R",  1,   EXACT,   0,    LAYOUT_SHORT_TABLE, 0,       0,      0      },
  { "M16R",  1,   EXACT,   0,    LAYOUT_SHORT_TABLE, 0,       0,      0      },
  { "M17R",  1,   EXACT,   0,    LAYOUT_SHORT_TABLE, 0,       0,      0      },
  { "M18R",  1,   EXACT,   0,    LAYOUT_SHORT_TABLE, 0,       0,      0      },
  { "M19R",  1,   EXACT,   0,    LAYOUT_SHORT_TABLE, 0,       0,      0      },
  { "M21R",  1,   EXACT,   0,    LAYOUT_LONG_TABLE,  0,       0,      0      },
  { "M22R",  1,   EXACT,   0,    LAYOUT_LONG_TABLE,  0,       0,      0      },
  { "M12R",  1,   EXACT,   'F',  LAYOUT_LONG_TABLE,  0,       0,      0      },
  { "M23R",  1,   EXACT,   'F',  LAYOUT_LONG_TABLE,  0,       0,      0      },
  { "M27R",  1,   EXACT,   'F',  LAYOUT_LONG_TABLE,  0,       0,      0      },
  { "M25R",  1,   EXACT,   'F',  LAYOUT_LONG_TABLE,  0,       0,      0      },
  { "M26R",  1,   EXACT,   'F',  LAYOUT_LONG_TABLE,  0,       0,      0      },
  { "M24R",  1,   EXACT,   0,    LAYOUT_LONG_TABLE,  0,       0,      0      },
  { "M06R",  0,   ANY,     0,    LAYOUT_FIXED,       0x5800,  0xF00,  0x6700 },
  { "",      0,   ANY,     0,    LAYOUT_FIXED,       0x8000,  0x800,  0      },  // catch-all
};
#undef EXACT
#undef ATLEAST
#undef ANY
// RomData_FindLayoutRule falls back to index count - 1, which relies on the catch-all being the
// final row.
const int g_ParaTableLayoutRuleCount =
    static_cast<int>(sizeof g_ParaTableLayoutRules / sizeof g_ParaTableLayoutRules[0]);
// Local form names, undefined again after the table.
#define BOTH FWVER_FORM_BOTH
#define PLAIN FWVER_FORM_PLAIN
#define EXT FWVER_FORM_EXTENDED
// Firmware-version field addresses, chosen by RomData_FindFwVersionAddrs on the first row that
// matches. A revision of 0 accepts any revision. BOTH accepts either form. romType is compared
// only on EXT rows. For example, chip 0xEC, revision 1, extended, DRT_128K skips the PLAIN row and
// the DRT_64K row, then returns Customer 0x2000.
const FwVersionAddrRow g_FwVersionAddrTable[] = {
  // chip  rev  form   romType     Customer CusVer  DayVer  FlashCodeVer
  { 0xE1,  0,   BOTH,  DRT_Unknow, 0x3E00,  0x3E0A, 0x3E14, 0x01F3 },
  { 0xE8,  0,   BOTH,  DRT_Unknow, 0x3E00,  0x3E0A, 0x3E14, 0x01F3 },
  { 0xE2,  0,   BOTH,  DRT_Unknow, 0x0FD0,  0x0FDA, 0x0FE4, 0x0153 },
  { 0xE5,  0,   BOTH,  DRT_Unknow, 0x5E00,  0x5E0A, 0x5E14, 0x01F3 },
  { 0xE6,  1,   BOTH,  DRT_Unknow, 0x0FD0,  0x0FDA, 0x0FE4, 0x0153 },
  { 0xE6,  2,   BOTH,  DRT_Unknow, 0x0FD0,  0x0FE2, 0x0FEC, 0x0FDA },
  { 0xEA,  0,   BOTH,  DRT_Unknow, 0x3E05,  0x3E0F, 0x3E19, 0x3E00 },
  { 0xEB,  0,   BOTH,  DRT_Unknow, 0x3E05,  0x3E0F, 0x3E19, 0x3E00 },
  { 0xEC,  1,   PLAIN, DRT_Unknow, 0x2000,  0x2012, 0x201C, 0x200A },
  { 0xEC,  1,   EXT,   DRT_64K,    0x4E00,  0x4E12, 0x4E1C, 0x4E0A },
  { 0xEC,  1,   EXT,   DRT_128K,   0x2000,  0x2012, 0x201C, 0x200A },
  { 0xF1,  1,   BOTH,  DRT_Unknow, 0x3FD0,  0x3FDA, 0x3FE4, 0x0153 },
  { 0xF3,  0,   BOTH,  DRT_Unknow, 0x2000,  0x2012, 0x201C, 0x200A },
  { 0xF4,  0,   BOTH,  DRT_Unknow, 0x2000,  0x2012, 0x201C, 0x200A },
  { 0xF9,  0,   BOTH,  DRT_Unknow, 0x2000,  0x2012, 0x201C, 0x200A },
  { 0xFA,  0,   BOTH,  DRT_Unknow, 0x2000,  0x2012, 0x201C, 0x200A },
};
#undef BOTH
#undef PLAIN
#undef EXT
// Bounds the scan in RomData_FindFwVersionAddrs; adding a row needs no other edit.
const int g_FwVersionAddrTableSize =
    static_cast<int>(sizeof g_FwVersionAddrTable / sizeof g_FwVersionAddrTable[0]);
// clang-format on

const FwVersionAddrRow* RomData_FindFwVersionAddrs(BYTE chipId, BYTE revision, BOOL extended,
                                                   DSP_ROM_TYPE romType) {
  // The form a row must carry when it is not BOTH.
  const BYTE wanted = extended ? FWVER_FORM_EXTENDED : FWVER_FORM_PLAIN;
  for (int i = 0; i < g_FwVersionAddrTableSize; ++i) {
    const FwVersionAddrRow& row = g_FwVersionAddrTable[i];
    if (row.chipId != chipId) continue;
    // A row revision of 0 accepts every revision. For chip 0xE6, both rows have a nonzero
    // revision, so revision 3 finds no row.
    if (row.revision != 0 && row.revision != revision) continue;
    // A BOTH row serves plain and extended requests alike, so chip 0xEC's PLAIN row is skipped for
    // an extended request.
    if (row.form != FWVER_FORM_BOTH && row.form != wanted) continue;
    // romType counts only on extended rows; PLAIN and BOTH rows hold DRT_Unknow and ignore the
    // caller's romType.
    if (row.form == FWVER_FORM_EXTENDED && row.romType != romType) continue;
    // Points into the static table; it stays valid for the program's lifetime and must not be
    // freed.
    return &row;
  }
  // Null for a chip with no row, such as 0xF5, or for a revision that no row of that chip accepts.
  return nullptr;
}

// Linear scan of g_ChipIdTable; null for any ID it lacks, which callers must check before reading
// ROM size or architecture.
const ChipIdInfo* RomData_FindChip(BYTE chipId) {
  for (int i = 0; i < g_ChipIdTableSize; ++i)
    if (g_ChipIdTable[i].chipId == chipId) return &g_ChipIdTable[i];
  return nullptr;
}

// An out-of-range romId, including an unidentified model, gets a shared row with every field zero
// instead of null, so callers can read its fields without a check.
const RomQuirks* RomData_Quirks(uint32_t romId) {
  // Function-local static, value-initialised once, so the returned pointer outlives the call.
  static const RomQuirks kNone = {};
  return romId < ROMCOUNT ? &g_RomQuirks[romId] : &kNone;
}

// Scans RomInfo in order and returns the index of the first row that matches the address, the
// first four string bytes and the version rule; -1 if no row matches.
int RomData_MatchRom(USHORT addr, const BYTE romString[8]) {
  for (int row = 0; row < ROMCOUNT; ++row) {
    const ROM_INFO& info = RomInfo[row];
    // Rows of other string addresses are skipped, so the same code at a different address is a
    // different model.
    if (info.RomStringAddr != addr) continue;
    // Byte 4 and bytes 6-7 are never compared, only bytes 0-3 here and byte 5 below.
    if (memcmp(info.RomString, romString, 4) != 0) continue;
    const BYTE want = info.RomString[5];
    const BYTE have = romString[5];
    // An equal version matches any row; a higher one matches only a row marked newest. For
    // example, "M03R0" version 0x03 at 0x9FF8 skips ROMM03V1 (wants 0x01, not newest) and returns
    // ROMM03V2 (wants 0x02, newest, 3 > 2).
    if (have == want || (info.IsNewestVer && have > want)) return row;
  }
  // No row fits: an unrecognised or newer-than-known ROM without a newest row.
  return -1;
}

// A rule applies when its model prefix, its byte-6 test and its version test all pass. An empty
// model or a byte6 of 0 means that test is skipped.
static bool layoutRuleApplies(const ParaTableLayoutRule& rule, const BYTE romVersion[8]) {
  // Compares the first four bytes only. For example, "M12R" fits both ROMM12V1 and ROMM12V2, and
  // byte 6 then tells them apart.
  if (rule.model[0] != '\0' && memcmp(rule.model, romVersion, 4) != 0) return false;
  // ROMM12V1 has byte 6 equal to 0x30, which is '0', so it takes the fixed 0xC000 layout. ROMM12V2
  // has 0x46, which is 'F', so it takes the long table.
  if (rule.byte6 != 0 && romVersion[6] != rule.byte6) return false;
  switch (rule.versionMatch) {
    case LAYOUT_VERSION_EXACT: return romVersion[5] == rule.version;
    case LAYOUT_VERSION_AT_LEAST: return romVersion[5] >= rule.version;
    // LAYOUT_VERSION_ANY and any other value accept every version.
    default: return true;
  }
}

// First applicable rule in table order; the result is never null.
const ParaTableLayoutRule* RomData_FindLayoutRule(const BYTE romVersion[8]) {
  for (int i = 0; i < g_ParaTableLayoutRuleCount; ++i)
    if (layoutRuleApplies(g_ParaTableLayoutRules[i], romVersion)) return &g_ParaTableLayoutRules[i];
  // The catch-all row applies to every version string, so the loop returns at the latest on it;
  // this line hands back that same last row.
  return &g_ParaTableLayoutRules[g_ParaTableLayoutRuleCount - 1];
}

}  // extern "C"
