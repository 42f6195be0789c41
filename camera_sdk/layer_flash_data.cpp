// Serial-flash data access: reads and writes through the flash-data
// transfer in 8-byte pieces, lifting the flash's write protection (the
// firmware's write-protect pin and the flash's status register), and the
// sector, block and chip erases.
#include "ROMData.h"
#include "SFData.h"
#include "camera_object.h"
#include "flash_steps.h"

#include <string.h>
#include <unistd.h>

namespace dorvak_flash {
namespace {

// The loop of both directions: pieces of 8 bytes and a shorter last one,
// through a scratch piece that starts as 0xFF.  A write only reads `data`.
bool movePieces(Camera& cam, bool read, int64_t addr, BYTE* data, int64_t len) {
  if (len <= 0) return true;
  if (data == nullptr) return false;
  BYTE piece[kPiece];
  for (int64_t done = 0; done < len; done += kPiece) {
    const BYTE n = static_cast<BYTE>(len - done >= kPiece ? kPiece : len - done);
    memset(piece, 0xFF, sizeof piece);
    if (!read) memcpy(piece, data + done, n);
    const BOOL moved = read ? dorvak_layer::ReadFlashData(cam, addr + done, piece, n)
                            : dorvak_layer::WriteFlashData(cam, addr + done, piece, n);
    if (!moved) return false;
    if (read) memcpy(data + done, piece, n);
  }
  return true;
}

}  // namespace

bool ReadPieces(Camera& cam, int64_t addr, BYTE* data, int64_t len) { return movePieces(cam, true, addr, data, len); }
bool WritePieces(Camera& cam, int64_t addr, const BYTE* data, int64_t len) {
  return movePieces(cam, false, addr, const_cast<BYTE*>(data), len);
}

}  // namespace dorvak_flash

namespace dorvak_layer {
namespace {

using dorvak_flash::Controller;
using dorvak_flash::Drive;

constexpr BYTE kSfWriteEnable = 0x06;
constexpr BYTE kSfWriteStatus = 0x01;
constexpr BYTE kSfEnableWriteStatus = 0x50;

// Writes 0 to the status register (the caller enables the write first).
bool sfWriteStatusZero(const Controller& sf) {
  return sf.select() && sf.send(kSfWriteStatus) && sf.send(0x00) && sf.release();
}

// Ends a command sequence in manual mode, on every path: after a failure
// the flash is released first, so the ASIC gets it back in a clean state.
// True when the sequence and the way out succeeded.
bool sfEndManualMode(const Controller& sf, bool ok) {
  if (!ok) sf.release();
  return sf.manualMode(false) && ok;
}

// Sector and block erase: write enable, opcode, 24-bit address.  The
// erase time is awaited by the caller.  False when a step failed: the
// erase may not have reached the flash.
bool sfEraseAt(Camera& cam, BYTE opcode, int64_t addr) {
  const Controller sf(cam, Drive::kWholeRegister);
  const bool ok = sf.manualMode(true) && sf.command(kSfWriteEnable) && sf.select() && sf.send(opcode) &&
                  sf.sendAddress(addr) && sf.release() && FlashControllerWaitReady(cam);
  return sfEndManualMode(sf, ok);
}

// Clears the status register (block protection bits and SRWD) in manual
// mode.  On failure the flash is released and manual mode left, so the
// ASIC gets its flash back.
bool sfClearStatusRegister(Camera& cam, SERIAL_FLASH_TYPE sft) {
  const Controller sf(cam, Drive::kWholeRegister);
  const bool ok = sf.manualMode(true) && sf.command(kSfWriteEnable) && FlashWaitNotBusy(cam) &&
                  (sft != SFT_SST || sf.command(kSfEnableWriteStatus)) && sfWriteStatusZero(sf) &&
                  FlashWaitNotBusy(cam) && sf.manualMode(false);
  if (!ok) {
    sf.release();
    sf.manualMode(false);
  }
  return ok;
}

// ------------------------------------------------------------- write protect

// First-architecture registers used by the write-protect handling;
// absolute, not from the camera's map.
constexpr USHORT kGpioOutput = 0x1006;
constexpr USHORT kGpioOutputEnable = 0x1007;

// Firmware flash-command registers.
constexpr USHORT kFwWriteEnableOpcode = 0x05F3;
constexpr USHORT kFwPageProgramOpcode = 0x05F5;
constexpr USHORT kFwCommandKeys[] = {0x05F8, 0x05F9, 0x05FA, 0x05FB};
constexpr BYTE kFwCommandKeyValues[] = {0x12, 0x12, 0xED, 0xED};

// Drives the GPIO preparation: bits 0-4 of output and output enable set
// on 64K chips, the whole registers on the others.
void prepareGpios(Camera& cam, DSP_ROM_TYPE romType) {
  BYTE v = 0;
  ReadRegister(cam, cam.map.gpioOutputAddr, &v);
  WriteRegister(cam, cam.map.gpioOutputAddr, romType == DRT_64K ? static_cast<BYTE>(v | 0x1F) : 0xFF);
  ReadRegister(cam, cam.map.gpioOutputAddr, &v);
  ReadRegister(cam, cam.map.gpioOEAddr, &v);
  WriteRegister(cam, cam.map.gpioOEAddr, romType == DRT_64K ? static_cast<BYTE>(v | 0x1F) : 0xFF);
}

// Opcodes the firmware uses for its own flash writes.  The newer format
// takes them from the identified flash's command set; when nothing was
// identified yet (row 0 would give write disable and read), from the
// command set of the caller's flash family.
bool setFirmwareFlashCommands(Camera& cam, bool newerFormat, SERIAL_FLASH_TYPE sft) {
  BYTE v = 0;
  if (!ReadRegister(cam, kFwWriteEnableOpcode, &v)) return false;
  const BYTE row = cam.flash.cmdRow != 0 ? cam.flash.cmdRow : SFData_CmdRowForType(sft);
  const BYTE wren = newerFormat ? cbSFLib_Cmd[row][SFCMD_IDX_WREN] : kSfWriteEnable;
  if (!WriteRegister(cam, kFwWriteEnableOpcode, wren)) return false;
  for (size_t i = 0; i < sizeof kFwCommandKeys / sizeof kFwCommandKeys[0]; ++i)
    if (!WriteRegister(cam, kFwCommandKeys[i], kFwCommandKeyValues[i])) return false;
  if (!ReadRegister(cam, kFwPageProgramOpcode, &v)) return false;
  const BYTE pp = newerFormat ? cbSFLib_Cmd[row][SFCMD_IDX_PP] : (sft == SFT_SST ? BYTE{0xAF} : BYTE{0x02});
  return WriteRegister(cam, kFwPageProgramOpcode, pp);
}

// Sets the write-protect pin as the configuration byte asks: action 1
// drives it low, any other non-zero action high.
// A failed register transfer here leaves the pin where it was, and the
// flash protected: it fails the removal rather than let the status write
// that follows be refused unseen.
bool driveWriteProtectPin(Camera& cam, const RomQuirks& quirks, BYTE gpio, BYTE action) {
  const BYTE mask = static_cast<BYTE>(1u << gpio);
  if (quirks.wpPin == WP_PIN_GPIO2_BLOCK) {
    bool ok = true;
    if (action != 0) {
      ok = WriteRegister(cam, kGpioOutputEnable, mask) &&
           WriteRegister(cam, kGpioOutput, action == 1 ? static_cast<BYTE>(~mask) : mask);
    }
    return ok && SetRegisterBit(cam, kGpioOutput, 2) && SetRegisterBit(cam, kGpioOutputEnable, 2) &&
           SetRegisterBit(cam, 0x17C1, 0) && SetRegisterBit(cam, 0x17C2, 0);
  }
  if (quirks.wpPin == WP_PIN_LEFT_TO_ROM || action == 0) return true;
  BYTE oe = 0, out = 0;
  if (!ReadRegister(cam, kGpioOutputEnable, &oe) || !ReadRegister(cam, kGpioOutput, &out)) return false;
  if (!WriteRegister(cam, kGpioOutputEnable, static_cast<BYTE>(oe | mask))) return false;
  const BYTE level = action == 1 ? static_cast<BYTE>(out & ~mask) : static_cast<BYTE>(out | mask);
  return WriteRegister(cam, kGpioOutput, level);
}

// A flash family the caller did not know: nothing to drive the flash with.
BOOL unknownFlashFamily(Camera& cam) {
  cam.store(EC_UnKnowSerialFlashType);
  cam.failedBecause(DCF_Refused);
  return 0;
}

}  // namespace

BOOL ReadFlash(Camera& cam, int64_t addr, BYTE* data, int64_t len) {
  return dorvak_flash::ReadPieces(cam, addr, data, len) ? 1 : 0;
}

BOOL WriteFlashSector(Camera& cam, int64_t addr, const BYTE* data, int64_t len, SERIAL_FLASH_TYPE sft) {
  if (sft == SFT_UNKNOW) return unknownFlashFamily(cam);
  if (len < 0) len = 0;
  if (data == nullptr && len > 0) return 0;
  BOOL r = RemoveWriteProtect(cam, sft);
  if (r != 1) return r;
  r = EraseFlashSector(cam, addr, sft);
  if (r != 1) return r;
  sleep(1);  // sector erase time
  return dorvak_flash::WritePieces(cam, addr, data, len) ? 1 : 0;
}

BOOL RemoveWriteProtect(Camera& cam, SERIAL_FLASH_TYPE sft) {
  if (sft == SFT_UNKNOW) return unknownFlashFamily(cam);
  BYTE romVersion[8] = {};
  BYTE chipId = 0;
  const BOOL romKnown = ReadRomVersion(cam, romVersion);
  const DSP_ROM_TYPE romType = IdentifyChip(cam, &chipId, nullptr);
  if (!romKnown || romType == DRT_Unknow) {
    cam.store(EC_GetAsicRomTypeFail);
    return 0;
  }
  const ROM_INFO& rom = RomInfo[cam.romId];
  const RomQuirks& quirks = *RomData_Quirks(cam.romId);

  prepareGpios(cam, romType);

  BYTE config = 0;
  USHORT configAddr = 0;
  if (SFData_WriteProtectConfigAddr(chipId, &configAddr)) {
    // The byte comes through the flash-data transfer, which the ASIC
    // answers only outside manual mode: a manual mode that a failed
    // transfer left on is ended first.  Without the byte the pin to release
    // is unknown: taking it as 0 would leave WP# asserted and the status
    // write below refused unseen.
    Controller(cam, Drive::kWholeRegister).manualMode(false);
    if (!ReadFlash(cam, configAddr, &config, 1)) return 0;
  } else {
    config = 0xFF;
  }
  BYTE memType = 0;
  if (rom.IsCompactMode && !QueryMemoryType(cam, &memType)) memType = 0;

  // Configuration byte: bits 4-6 GPIO, bits 2-3 == 2 newer format, bits 0-1 action.
  const BYTE gpio = static_cast<BYTE>((config >> 4) & 0x07);
  const bool newerFormat = !quirks.olderWpFormat && (config & 0x0C) == 0x08;
  BYTE action = static_cast<BYTE>(config & 0x03);
  if (newerFormat) action = (config & 0x03) == 2 ? 1 : (config & 0x03) == 3 ? 2 : config;

  if (rom.IsDisSFWriteCmd && !setFirmwareFlashCommands(cam, newerFormat, sft)) return 0;
  if (!driveWriteProtectPin(cam, quirks, gpio, action)) return 0;
  if (rom.IsCompactMode && memType == 2) return 1;
  if (!sfClearStatusRegister(cam, sft)) return 0;
  if (quirks.gpio2AfterUnprotect) {
    SetRegisterBit(cam, kGpioOutput, 2);
    SetRegisterBit(cam, kGpioOutputEnable, 2);
  }
  return 1;
}

BOOL EraseFlashSector(Camera& cam, int64_t addr, SERIAL_FLASH_TYPE sft) {
  const BYTE opcode = SFData_EraseOpcodes(sft)->sector;
  if (opcode == 0) return 0;
  return sfEraseAt(cam, opcode, addr) ? 1 : 0;
}

BOOL EraseFlashBlock(Camera& cam, int64_t addr, SERIAL_FLASH_TYPE sft) {
  const BYTE opcode = SFData_EraseOpcodes(sft)->block;
  if (opcode == 0) return 0;
  return sfEraseAt(cam, opcode, addr) ? 1 : 0;
}

BOOL EraseFlashSectorAwaited(Camera& cam, int64_t addr, SERIAL_FLASH_TYPE sft) {
  if (!EraseFlashSector(cam, addr, sft)) return 0;
  const Controller sf(cam, Drive::kWholeRegister);
  const bool ok = sf.manualMode(true) && FlashWaitNotBusy(cam);
  return sfEndManualMode(sf, ok) ? 1 : 0;
}

// The chip erase is awaited here: 0 when a step failed or the flash was
// still busy after the last status poll.
BOOL EraseFlashChip(Camera& cam, SERIAL_FLASH_TYPE sft) {
  const Controller sf(cam, Drive::kWholeRegister);
  const SFEraseOpcodes* op = SFData_EraseOpcodes(sft);
  bool ok = sf.manualMode(true);
  if (ok && op->chipNeedsStatusClear) ok = sf.command(kSfEnableWriteStatus) && sfWriteStatusZero(sf);
  ok = ok && sf.command(kSfWriteEnable) && sf.command(op->chip) && FlashWaitNotBusy(cam);
  return sfEndManualMode(sf, ok) ? 1 : 0;
}

}  // namespace dorvak_layer
