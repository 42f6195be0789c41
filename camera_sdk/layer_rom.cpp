// ROM identification and USB restart: which ROM model a camera's ASIC
// runs, from identification strings at fixed ROM addresses, told apart
// from its siblings by chip registers and straps where models share a
// string; and the model's way of restarting its USB connection.
#include "ROMData.h"
#include "camera_object.h"

#include <string.h>
#include <unistd.h>

namespace dorvak_layer {
namespace {

// First-architecture registers the refinements read; absolute, not from
// the camera's map.
constexpr USHORT kGpioInput = 0x1005;
constexpr USHORT kGpioOutput = 0x1006;
constexpr USHORT kGpioOutputEnable = 0x1007;
constexpr USHORT kChipIdRegister = 0x101F;
constexpr USHORT kRefineRegister11 = 0x1185;
constexpr USHORT kStrapControl = 0x100A;

void setModelCode(BYTE* romVersion, const char* code) { memcpy(romVersion, code, 3); }

// Reads the chip identification with bit 4 of 0x100A cleared, restoring it after.
BYTE chipIdWithStrapControlCleared(Camera& cam) {
  BYTE ctrl = 0, id = 0;
  ReadRegister(cam, kStrapControl, &ctrl);
  WriteRegister(cam, kStrapControl, static_cast<BYTE>(ctrl & ~0x10));
  ReadRegister(cam, kChipIdRegister, &id);
  WriteRegister(cam, kStrapControl, ctrl);
  return id;
}

// Drives strap pin `bit` high as an input test: output enable cleared,
// output set, then the input level.
bool strapInputHigh(Camera& cam, BYTE bit) {
  ClearRegisterBit(cam, kGpioOutputEnable, bit);
  SetRegisterBit(cam, kGpioOutput, bit);
  BYTE in = 0;
  ReadRegister(cam, kGpioInput, &in);
  return (in >> bit) & 1;
}

void refineM11(Camera& cam, BYTE* romVersion) {
  BYTE v = 0, back = 0;
  ReadRegister(cam, kRefineRegister11, &v);
  const BYTE written = static_cast<BYTE>(v | 0x70);
  WriteRegister(cam, kRefineRegister11, written);
  ReadRegister(cam, kRefineRegister11, &back);
  if ((back & 0x70) == (written & 0x70)) romVersion[4] = '1';
}

// The model is the sibling `code` / `romId` that shares this ROM string.
void becomeSibling(Camera& cam, BYTE* romVersion, const char* code, uint32_t romId) {
  setModelCode(romVersion, code);
  cam.romId = romId;
}

// A strap pin read high marks sub-variant 1; the pin is driven low again.
bool strapMarksVariantOne(Camera& cam, BYTE bit, BYTE* romVersion) {
  if (!strapInputHigh(cam, bit)) return false;
  romVersion[4] = '1';
  ClearRegisterBit(cam, kGpioOutput, bit);
  return true;
}

void refineM15(Camera& cam, BYTE* romVersion) {
  BYTE id = 0;
  ReadRegister(cam, kChipIdRegister, &id);
  if (id == 0xF8) {
    becomeSibling(cam, romVersion, "M28", ROMM28V1);
    return;
  }
  if (strapInputHigh(cam, 5))
    romVersion[4] = '1';
  else
    ClearRegisterBit(cam, kGpioOutput, 5);
}

void refineM17(Camera& cam, BYTE* romVersion) {
  if (chipIdWithStrapControlCleared(cam) == 0xEA) becomeSibling(cam, romVersion, "M16", ROMM16V1);
  if (strapMarksVariantOne(cam, 3, romVersion)) return;
  if (strapInputHigh(cam, 4)) {
    romVersion[4] = '0';
  } else if (cam.romId == ROMM16V1) {
    romVersion[4] = '2';
    ClearRegisterBit(cam, kGpioOutput, 4);
  }
}

void refineM19(Camera& cam, BYTE* romVersion) {
  if (chipIdWithStrapControlCleared(cam) == 0xF2) becomeSibling(cam, romVersion, "M18", ROMM18V1);
  if (!strapMarksVariantOne(cam, 3, romVersion)) romVersion[4] = '0';
}

// The refinements by RomRefinement.
using Refine = void (*)(Camera& cam, BYTE* romVersion);
constexpr Refine kRefinements[] = {nullptr, refineM11, refineM15, refineM17, refineM19};
static_assert(sizeof kRefinements / sizeof kRefinements[0] == REFINE_M19 + 1, "one per RomRefinement");

}  // namespace

BOOL ReadRomVersionPlain(Camera& cam, BYTE* romVersion) {
  if (romVersion == nullptr) return 0;
  BYTE buf[8] = {};
  for (int a = 0; a < ROMSTRADDRCNT; ++a) {
    ReadRom(cam, RomStringAddr[a], buf);  // a failed read keeps the previous bytes
    const int row = RomData_MatchRom(RomStringAddr[a], buf);
    if (row >= 0) {
      memcpy(romVersion, buf, 8);
      cam.romId = static_cast<uint32_t>(row);
      return 1;
    }
  }
  return 0;
}

BOOL ReadRomVersion(Camera& cam, BYTE* romVersion) {
  if (!ReadRomVersionPlain(cam, romVersion)) return 0;
  // Models that share a ROM string are told apart by chip registers and
  // straps.  A refinement may change the model, never to one with a
  // refinement of its own.
  const Refine refine = kRefinements[RomData_Quirks(cam.romId)->refinement];
  if (refine != nullptr) refine(cam, romVersion);
  return 1;
}

BOOL RestartUsb(Camera& cam) {
  BYTE romVersion[10] = {};
  if (!ReadRomVersion(cam, romVersion)) {
    cam.store(EC_GetAsicRomVersionFail);
    return 0;
  }
  switch (RomData_Quirks(cam.romId)->restart) {
    case RESTART_NONE: return 0;  // no restart in these ROMs
    case RESTART_CLEAR_BIT0: {
      BYTE v = 0;
      if (!ReadRegister(cam, cam.map.usbResetAddr, &v)) return 0;
      WriteRegister(cam, cam.map.usbResetAddr, static_cast<BYTE>(v & ~0x01));
      usleep(1000);
      return 1;
    }
    default: WriteRegister(cam, cam.map.usbResetAddr, 0); return 1;
  }
}

}  // namespace dorvak_layer
