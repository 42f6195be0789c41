// ASIC access layer.  Every exchange with the camera ASIC is a UVC
// extension-unit control transfer on interface 0 of the selected camera;
// the serial flash and the image sensor are driven through ASIC registers.
#include "Osrel.h"

#include "DorvakCamera.h"
#include "ROMData.h"
#include "SFData.h"
#include "firmware_layout.h"
#include "flash_steps.h"
#include "sdk_messages.h"

#include <libusb.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>

extern "C" {

// ------------------------------------------------------------------ state

libusb_device** devs = nullptr;
libusb_device_handle* devh = nullptr;
libusb_device_handle* devh1[DORVAK_MAX_DEVICES] = {};
BYTE devices_num = 0;
BYTE devices_ID = 0;
USHORT g_CurDspExtendUnitID = 0x0300;

USHORT dspIdAddr = 0x101F, sfRdyAddr = 0x1084, usbResetAddr = 0x1073, gpioInputAddr = 0x1005,
       gpioOutputAddr = 0x1006, gpioOEAddr = 0x1007, sfModeAddr = 0x1080, sfCSAddr = 0x1091,
       sfWriteDataAddr = 0x1082, sfReadDataAddr = 0x1083, sfReadWriteTriggerAddr = 0x1081,
       i2cDev = 0x10D0, i2cMode = 0x10D9, i2cTrg = 0x10D7, i2cSclSelOD = 0x10D8,
       i2cSlaveID = 0x10D1, i2cDataArrStartAddr = 0x10D2;

BYTE sfManufactureID = 0, sfDeviceID1 = 0, sfDeviceID2 = 0, ubSFLib_CmdID = 0;

uint32_t uiRomID = 0;

ERROR_CODE gEC = EC_UnKnow;

}  // extern "C"

// --------------------------------------------------------------- messages

namespace dorvak_log {
namespace {

struct Installed {
  Handler fn;
  void* user;
};

std::mutex g_handlerMutex;
Installed g_handler = {nullptr, nullptr};

Installed installedHandler() {
  std::lock_guard<std::mutex> lock(g_handlerMutex);
  return g_handler;
}

// Formats the line and hands it over.  Lines fit the buffer on the stack; a
// longer one is formatted on the heap, or cut to the buffer when no memory
// is left for it.
void deliver(const Installed& to, Stream stream, const char* format, va_list args) {
  char small[256];
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(small, sizeof small, format, args);
  std::unique_ptr<char[]> large;
  const char* text = small;
  if (n >= static_cast<int>(sizeof small)) {
    large.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
    if (large) {
      vsnprintf(large.get(), static_cast<size_t>(n) + 1, format, again);
      text = large.get();
    }
  }
  va_end(again);
  if (n >= 0) to.fn(stream, text, to.user);
}

}  // namespace

void SetHandler(Handler fn, void* user) {
  std::lock_guard<std::mutex> lock(g_handlerMutex);
  g_handler = {fn, fn != nullptr ? user : nullptr};
}

void Print(Stream stream, const char* format, ...) {
  const Installed handler = installedHandler();
  va_list args;
  va_start(args, format);
  if (handler.fn != nullptr) {
    deliver(handler, stream, format, args);
  } else {
    vfprintf(stream == kStderr ? stderr : stdout, format, args);
  }
  va_end(args);
}

}  // namespace dorvak_log

namespace {

// True between a successful enumeration and the close: the layer then
// holds the device list, the handles and one reference to the default
// libusb context.
bool s_open = false;
// Interface 0 of this handle was detached or claimed by the layer, so the
// close gives it back.
bool s_prepared[DORVAK_MAX_DEVICES] = {};

// What identification learnt about one opened camera: the flash's
// identification bytes and command-set row, and the ROM model.  The
// globals hold the selected camera's; a selection keeps them with the
// camera that was selected and brings back the new one's, so that nothing
// learnt on one camera is ever applied to another.  A camera not yet
// identified has all zero (command-set row 0: nothing identified).
struct Identification {
  BYTE manufacturer, device1, device2, cmdRow;
  uint32_t romId;
};
Identification s_identification[DORVAK_MAX_DEVICES] = {};

void keepIdentification(int camera) {
  s_identification[camera] = {sfManufactureID, sfDeviceID1, sfDeviceID2, ubSFLib_CmdID, uiRomID};
}

void recallIdentification(int camera) {
  const Identification& id = s_identification[camera];
  sfManufactureID = id.manufacturer;
  sfDeviceID1 = id.device1;
  sfDeviceID2 = id.device2;
  ubSFLib_CmdID = id.cmdRow;
  uiRomID = id.romId;
}

// A new enumeration may find other cameras: nothing learnt before holds.
void forgetIdentifications() {
  for (Identification& id : s_identification) id = {};
  recallIdentification(0);
}

// ------------------------------------------------------------- transport

constexpr uint8_t kSetCurRequestType = 0x21;  // class request, interface, host to device
constexpr uint8_t kGetCurRequestType = 0xA1;  // class request, interface, device to host
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr unsigned kTransferTimeoutMs = 1000;

// Control selectors of the ASIC's extension unit.
constexpr uint8_t kSelectorRegister = 1;
constexpr uint8_t kSelectorFlashData = 3;
constexpr uint8_t kSelectorRom = 4;
constexpr uint8_t kSelectorMemType = 5;

constexpr uint16_t kRegisterPacket = 4;
constexpr uint16_t kDataPacket = 11;  // flash data, ROM, memory type
constexpr int64_t kFlashDataLimit = dorvak_layout::kFlashDataWindow - 1;  // highest address the transfer reaches

// libusb's code of the first transfer that failed since the enumeration's
// probe began (0: none), other than by a stall: why a camera that opened
// did not answer.  A stall is the ASIC's answer to a unit or request it
// does not serve (the probe meets one on the wrong unit), not a fault of
// the link.  A SET_CUR's own result is not looked at by the requests, so a
// time-out there would otherwise show only as the stall of the GET_CUR
// after it.
int s_firstFailedTransfer = 0;

int xuTransfer(bool toHost, uint8_t cs, uint16_t wIndex, BYTE* data, uint16_t length) {
  if (devh == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  const int r = libusb_control_transfer(devh, toHost ? kGetCurRequestType : kSetCurRequestType,
                                        toHost ? kGetCur : kSetCur, static_cast<uint16_t>(cs << 8),
                                        wIndex, data, length, kTransferTimeoutMs);
  if (r < 0 && r != LIBUSB_ERROR_PIPE && s_firstFailedTransfer == 0) s_firstFailedTransfer = r;
  return r;
}
int setCur(uint8_t cs, BYTE* data, uint16_t length) {
  return xuTransfer(false, cs, g_CurDspExtendUnitID, data, length);
}
int getCur(uint8_t cs, BYTE* data, uint16_t length) {
  return xuTransfer(true, cs, g_CurDspExtendUnitID, data, length);
}

// A read: the SET_CUR names what is wanted (its own result is not looked
// at: the answer tells), the GET_CUR brings the answer into `packet`.
int requestAndRead(uint8_t cs, BYTE* packet, uint16_t length) {
  setCur(cs, packet, length);
  return getCur(cs, packet, length);
}

// Messages of failed transfers carry a number per kind of transfer.
enum TransferKind { kRegisterRead = 0, kRegisterWrite = 1, kRomRead = 2, kFlashDataRead = 3, kFlashDataWrite = 4 };

BOOL transferFailed(TransferKind kind, int error) {
  dorvak_log::Print(dorvak_log::kStderr, "F%d error %d\n", static_cast<int>(kind), error);
  return 0;
}

// Bank bits of the flash-data control byte: one bank per 64 KiB.
BYTE flashBank(int64_t addr) {
  if (addr <= 0xFFFF) return 0;
  if (addr <= 0x1FFFF) return 1;
  if (addr <= 0x2FFFF) return 2;
  return 3;
}

// A flash-data request the transfer can carry: addresses past the last
// bank would alias into it.
bool flashDataRequestOk(int64_t addr, const BYTE* data, BYTE count) {
  return addr >= 0 && addr + (count ? count - 1 : 0) <= kFlashDataLimit && (data != nullptr || count == 0);
}

void buildFlashDataRequest(BYTE packet[kDataPacket], int64_t addr, BYTE count, bool read) {
  memset(packet, 0, kDataPacket);
  packet[0] = static_cast<BYTE>(addr & 0xFF);
  packet[1] = static_cast<BYTE>((addr >> 8) & 0xFF);
  packet[2] = static_cast<BYTE>((read ? 0x80 : 0x00) | (flashBank(addr) << 4) | count);
}

// One flash-data transfer of up to 8 bytes: a read brings them into
// `data`, a write takes them from it.
BOOL flashDataTransfer(bool read, int64_t addr, BYTE* data, BYTE count) {
  const TransferKind kind = read ? kFlashDataRead : kFlashDataWrite;
  if (count > 8) count = 8;
  if (!flashDataRequestOk(addr, data, count)) return transferFailed(kind, LIBUSB_ERROR_INVALID_PARAM);
  BYTE packet[kDataPacket];
  buildFlashDataRequest(packet, addr, count, read);
  if (!read && count) memcpy(packet + 3, data, count);
  const int r = read ? requestAndRead(kSelectorFlashData, packet, kDataPacket)
                     : setCur(kSelectorFlashData, packet, kDataPacket);
  if (r < 0) return transferFailed(kind, r);
  if (read && count) memcpy(data, packet + 3, count);
  return 1;
}

// ------------------------------------------------------------- devices

bool kernelDriverActive(libusb_device_handle* h) { return libusb_kernel_driver_active(h, 0) == 1; }

void releaseHandle(int i) {
  libusb_device_handle* h = devh1[i];
  if (h == nullptr) return;
  if (s_prepared[i]) {
    libusb_release_interface(h, 0);
    if (libusb_kernel_driver_active(h, 0) == 0) libusb_attach_kernel_driver(h, 0);
  }
  libusb_close(h);
  devh1[i] = nullptr;
  s_prepared[i] = false;
}

// Gives back every handle and the device list and resets the table.
void releaseDevices() {
  for (int i = 0; i < DORVAK_MAX_DEVICES; ++i) releaseHandle(i);
  if (devs != nullptr) libusb_free_device_list(devs, 1);
  devs = nullptr;
  devh = nullptr;
  devices_num = 0;
  devices_ID = 0;
}

// A failed enumeration leaves nothing behind, the default context included.
BOOL failEnumeration() {
  releaseDevices();
  libusb_exit(nullptr);
  return 0;
}

constexpr int kClaimAttempts = 3;

// Every camera of the identifier that the last enumeration saw; kept past
// a failed enumeration and the close so that a caller can say why none or
// not all of them opened.
constexpr unsigned kMaxFound = 32;
DorvakCam_DeviceStatus s_found[kMaxFound] = {};
unsigned s_foundCount = 0;

int stateOfUsbError(int error) {
  switch (error) {
    case LIBUSB_ERROR_ACCESS: return DCS_AccessDenied;
    case LIBUSB_ERROR_BUSY: return DCS_Busy;
    case LIBUSB_ERROR_NO_DEVICE: return DCS_NoDevice;
    default: return DCS_IoError;
  }
}

void recordFound(libusb_device* dev, int index, int usbError, int state) {
  if (s_foundCount >= kMaxFound) return;
  s_found[s_foundCount++] = {libusb_get_bus_number(dev), libusb_get_device_address(dev), index, state, usbError};
}

// The first opened camera, which the enumeration probes, did not answer as
// a camera: its entry says so (with the first failed transfer's code), so
// that a caller never takes it for an opened one.
BOOL failProbe() {
  for (unsigned i = 0; i < s_foundCount; ++i)
    if (s_found[i].index == 0) s_found[i] = {s_found[i].bus, s_found[i].address, -1, DCS_NoAnswer, s_firstFailedTransfer};
  return failEnumeration();
}

// Whether another program holds interface 0 of a camera other than the
// first: claimed and given back at once, so that the camera stays as it
// was until it is selected.
int probeClaim(libusb_device_handle* h) {
  const bool driver = kernelDriverActive(h);
  if (driver) libusb_detach_kernel_driver(h, 0);
  const int r = libusb_claim_interface(h, 0);
  if (r >= 0) libusb_release_interface(h, 0);
  if (driver) libusb_attach_kernel_driver(h, 0);
  return r < 0 ? r : 0;
}

// 0 when claimed, else libusb's error of the last attempt.
int claimPrimaryInterface() {
  if (kernelDriverActive(devh)) libusb_detach_kernel_driver(devh, 0);
  s_prepared[0] = true;
  int r = 0;
  for (int attempt = 1; attempt <= kClaimAttempts; ++attempt) {
    r = libusb_claim_interface(devh, 0);
    if (r >= 0) return 0;
    dorvak_log::Print(dorvak_log::kStderr, "usb_claim_interface error %d %s\n", r, strerror(-r));
    if (attempt < kClaimAttempts) {
      libusb_detach_kernel_driver(devh, 0);
      libusb_set_configuration(devh, 1);
    }
  }
  return r;
}

// ------------------------------------------------------------- flash protocol

// The layer drives the controller by whole-register writes.
constexpr dorvak_flash::Controller sf(dorvak_flash::Drive::kWholeRegister);

constexpr BYTE kSfWriteEnable = 0x06;
constexpr BYTE kSfReadStatus = 0x05;
constexpr BYTE kSfWriteStatus = 0x01;
constexpr BYTE kSfEnableWriteStatus = 0x50;
constexpr BYTE kSfStatusBusy = 0x01;

constexpr int kReadyPolls = 50;
constexpr int kStatusPolls = 10000;
constexpr useconds_t kPollPauseUs = 1000;

// Writes 0 to the status register (the caller enables the write first).
bool sfWriteStatusZero() { return sf.select() && sf.send(kSfWriteStatus) && sf.send(0x00) && sf.release(); }

// Ends a command sequence in manual mode, on every path: after a failure
// the flash is released first, so the ASIC gets it back in a clean state.
// True when the sequence and the way out succeeded.
bool sfEndManualMode(bool ok) {
  if (!ok) sf.release();
  return sf.manualMode(false) && ok;
}

// Sector and block erase: write enable, opcode, 24-bit address.  The
// erase time is awaited by the caller.  False when a step failed: the
// erase may not have reached the flash.
bool sfEraseAt(BYTE opcode, int64_t addr) {
  const bool ok = sf.manualMode(true) && sf.command(kSfWriteEnable) && sf.select() && sf.send(opcode) &&
                  sf.sendAddress(addr) && sf.release() && LibUsb_SFWaitReady();
  return sfEndManualMode(ok);
}

// Clears the status register (block protection bits and SRWD) in manual
// mode.  On failure the flash is released and manual mode left, so the
// ASIC gets its flash back.
bool sfClearStatusRegister(SERIAL_FLASH_TYPE sft) {
  const bool ok = sf.manualMode(true) && sf.command(kSfWriteEnable) && LibUsb_SFCMDreadStatus() &&
                  (sft != SFT_SST || sf.command(kSfEnableWriteStatus)) && sfWriteStatusZero() &&
                  LibUsb_SFCMDreadStatus() && sf.manualMode(false);
  if (!ok) {
    sf.release();
    sf.manualMode(false);
  }
  return ok;
}

// ------------------------------------------------------------- write protect

// First-architecture registers used by the write-protect handling and the
// ROM refinements; absolute, not from the current map.
constexpr USHORT kGpioInput = 0x1005;
constexpr USHORT kGpioOutput = 0x1006;
constexpr USHORT kGpioOutputEnable = 0x1007;
constexpr USHORT kChipIdRegister = 0x101F;

// Firmware flash-command registers.
constexpr USHORT kFwWriteEnableOpcode = 0x05F3;
constexpr USHORT kFwPageProgramOpcode = 0x05F5;
constexpr USHORT kFwCommandKeys[] = {0x05F8, 0x05F9, 0x05FA, 0x05FB};
constexpr BYTE kFwCommandKeyValues[] = {0x12, 0x12, 0xED, 0xED};

// Drives the GPIO preparation: bits 0-4 of output and output enable set
// on 64K chips, the whole registers on the others.
void prepareGpios(DSP_ROM_TYPE romType) {
  BYTE v = 0;
  LibUsb_ReadFromASIC(gpioOutputAddr, &v);
  LibUsb_WriteToASIC(gpioOutputAddr, romType == DRT_64K ? static_cast<BYTE>(v | 0x1F) : 0xFF);
  LibUsb_ReadFromASIC(gpioOutputAddr, &v);
  LibUsb_ReadFromASIC(gpioOEAddr, &v);
  LibUsb_WriteToASIC(gpioOEAddr, romType == DRT_64K ? static_cast<BYTE>(v | 0x1F) : 0xFF);
}

// Opcodes the firmware uses for its own flash writes.  The newer format
// takes them from the identified flash's command set; when nothing was
// identified yet (row 0 would give write disable and read), from the
// command set of the caller's flash family.
bool setFirmwareFlashCommands(bool newerFormat, SERIAL_FLASH_TYPE sft) {
  BYTE v = 0;
  if (!LibUsb_ReadFromASIC(kFwWriteEnableOpcode, &v)) return false;
  const BYTE row = ubSFLib_CmdID != 0 ? ubSFLib_CmdID : SFData_CmdRowForType(sft);
  const BYTE wren = newerFormat ? cbSFLib_Cmd[row][SFCMD_IDX_WREN] : kSfWriteEnable;
  if (!LibUsb_WriteToASIC(kFwWriteEnableOpcode, wren)) return false;
  for (size_t i = 0; i < sizeof kFwCommandKeys / sizeof kFwCommandKeys[0]; ++i)
    if (!LibUsb_WriteToASIC(kFwCommandKeys[i], kFwCommandKeyValues[i])) return false;
  if (!LibUsb_ReadFromASIC(kFwPageProgramOpcode, &v)) return false;
  const BYTE pp = newerFormat ? cbSFLib_Cmd[row][SFCMD_IDX_PP]
                              : (sft == SFT_SST ? BYTE{0xAF} : BYTE{0x02});
  return LibUsb_WriteToASIC(kFwPageProgramOpcode, pp);
}

void setBit(USHORT addr, BYTE bit) { LibUsb_EnableAsicRegisterBit(addr, bit); }
void clearBit(USHORT addr, BYTE bit) { LibUsb_DisableAsicRegisterBit(addr, bit); }

// Sets the write-protect pin as the configuration byte asks: action 1
// drives it low, any other non-zero action high.
// A failed register transfer here leaves the pin where it was, and the
// flash protected: it fails the removal rather than let the status write
// that follows be refused unseen.
bool driveWriteProtectPin(const RomQuirks& quirks, BYTE gpio, BYTE action) {
  const BYTE mask = static_cast<BYTE>(1u << gpio);
  if (quirks.wpPin == WP_PIN_GPIO2_BLOCK) {
    bool ok = true;
    if (action != 0) {
      ok = LibUsb_WriteToASIC(kGpioOutputEnable, mask) &&
           LibUsb_WriteToASIC(kGpioOutput, action == 1 ? static_cast<BYTE>(~mask) : mask);
    }
    return ok && LibUsb_EnableAsicRegisterBit(kGpioOutput, 2) && LibUsb_EnableAsicRegisterBit(kGpioOutputEnable, 2) &&
           LibUsb_EnableAsicRegisterBit(0x17C1, 0) && LibUsb_EnableAsicRegisterBit(0x17C2, 0);
  }
  if (quirks.wpPin == WP_PIN_LEFT_TO_ROM || action == 0) return true;
  BYTE oe = 0, out = 0;
  if (!LibUsb_ReadFromASIC(kGpioOutputEnable, &oe) || !LibUsb_ReadFromASIC(kGpioOutput, &out))
    return false;
  if (!LibUsb_WriteToASIC(kGpioOutputEnable, static_cast<BYTE>(oe | mask))) return false;
  const BYTE level = action == 1 ? static_cast<BYTE>(out & ~mask) : static_cast<BYTE>(out | mask);
  return LibUsb_WriteToASIC(kGpioOutput, level);
}

// ------------------------------------------------------------- sensor

constexpr BYTE kI2cStart = 0x80;
constexpr BYTE kI2cRead = 0x02;
constexpr BYTE kI2cTrigger = 0x10;
constexpr BYTE kI2cDone = 0x04;
constexpr BYTE kI2cFailed = 0x08;
constexpr int kI2cStatusPolls = 10;
constexpr int kI2cDataRegisters = 5;

// Mode, optional clock polling and open-drain select before a transaction.
bool i2cPrepare(BOOL pollSCL) {
  if (!LibUsb_WriteToASIC(i2cMode, 1)) return false;
  if (pollSCL) {
    BYTE mode = 0;
    LibUsb_ReadFromASIC(i2cMode, &mode);
    LibUsb_WriteToASIC(i2cMode, static_cast<BYTE>(mode | 0x03));
  }
  return LibUsb_WriteToASIC(i2cSclSelOD, 1);
}

// Control byte (speed bit copied from the register), slave, the five data
// registers, trigger.
bool i2cStart(BYTE control, BYTE slaveID, const BYTE data[kI2cDataRegisters]) {
  BYTE dev = 0;
  if (!LibUsb_ReadFromASIC(i2cDev, &dev)) return false;
  if (!LibUsb_WriteToASIC(i2cDev, static_cast<BYTE>(control | (dev & 0x01)))) return false;
  if (!LibUsb_WriteToASIC(i2cSlaveID, slaveID)) return false;
  for (int i = 0; i < kI2cDataRegisters; ++i)
    if (!LibUsb_WriteToASIC(static_cast<USHORT>(i2cDataArrStartAddr + i), data[i])) return false;
  return LibUsb_WriteToASIC(i2cTrg, kI2cTrigger);
}

// Polls the status up to ten times; success is "finished, not failed".
bool i2cWaitDone() {
  BYTE status = 0;
  for (int i = 0; i < kI2cStatusPolls; ++i) {
    if (!LibUsb_ReadFromASIC(i2cDev, &status)) return false;
    if (status & kI2cDone) break;
    usleep(1);
  }
  return (status & (kI2cDone | kI2cFailed)) == kI2cDone;
}

// The read phase after the register address was written: `count` bytes
// arrive in the last data registers.
bool i2cReadPhase(BYTE slaveID, int count, BOOL pollSCL) {
  const BYTE zeros[kI2cDataRegisters] = {};
  return i2cPrepare(pollSCL) &&
         i2cStart(static_cast<BYTE>(kI2cStart | kI2cRead | (count << 4)), slaveID, zeros) &&
         i2cWaitDone();
}

// ------------------------------------------------------------- layout

using dorvak_layout::kLongSectorTable;
using dorvak_layout::kSectorTableAddr;
using dorvak_layout::kShortSectorTable;

uint32_t bigEndian32(const BYTE* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Finds the parameter table of the attached chip's ROM model, taking the
// sector table from `image` of `imageLength` bytes or, when it is null,
// from the flash.  An image too short for the sector table has no layout.
BOOL discoverLayout(const BYTE* image, uint64_t imageLength, uint64_t* start, uint64_t* end, uint64_t* crc) {
  if (start == nullptr || end == nullptr || crc == nullptr) return 0;
  BYTE rom[8] = {};
  if (!LibUsb_GetAsicRomVersion(rom)) return 0;
  const ParaTableLayoutRule* rule = RomData_FindLayoutRule(rom);
  if (rule->kind == LAYOUT_NONE) return 0;
  if (rule->kind == LAYOUT_FIXED) {
    *start = rule->start;
    *end = uint64_t{rule->start} + rule->length;
    *crc = rule->crc;
    return 1;
  }
  const int length = rule->kind == LAYOUT_SHORT_TABLE ? kShortSectorTable : kLongSectorTable;
  if (image != nullptr && imageLength < uint64_t{kSectorTableAddr} + length) return 0;
  BYTE table[kLongSectorTable] = {};
  if (image != nullptr)
    memcpy(table, image + kSectorTableAddr, static_cast<size_t>(length));
  else if (!LibUsb_ReadFormSF(kSectorTableAddr, table, length))
    return 0;
  if (rule->kind == LAYOUT_SHORT_TABLE) {
    *start = uint64_t{table[8]} * 0x100;
    *end = *start + uint64_t{table[9]} * 0x100;
    *crc = uint64_t{table[14]} * 0x100;
  } else {
    *start = bigEndian32(table + 15);
    *end = *start + bigEndian32(table + 19);
    *crc = bigEndian32(table + 39);
  }
  return 1;
}

constexpr int kStringSlot = static_cast<int>(dorvak_layout::kSlotBytes);
constexpr int kPlainStringMax = 32;
// A protected slot holds its two header bytes and at most 31 characters.
constexpr int kDescriptorStringMax = static_cast<int>(dorvak_layout::kSlotChars);

// ------------------------------------------------------------- ROM

constexpr USHORT kRefineRegister11 = 0x1185;
constexpr USHORT kStrapControl = 0x100A;

void setModelCode(BYTE* romVersion, const char* code) { memcpy(romVersion, code, 3); }

// Reads the chip identification with bit 4 of 0x100A cleared, restoring it after.
BYTE chipIdWithStrapControlCleared() {
  BYTE ctrl = 0, id = 0;
  LibUsb_ReadFromASIC(kStrapControl, &ctrl);
  LibUsb_WriteToASIC(kStrapControl, static_cast<BYTE>(ctrl & ~0x10));
  LibUsb_ReadFromASIC(kChipIdRegister, &id);
  LibUsb_WriteToASIC(kStrapControl, ctrl);
  return id;
}

// Drives strap pin `bit` high as an input test: output enable cleared,
// output set, then the input level.
bool strapInputHigh(BYTE bit) {
  clearBit(kGpioOutputEnable, bit);
  setBit(kGpioOutput, bit);
  BYTE in = 0;
  LibUsb_ReadFromASIC(kGpioInput, &in);
  return (in >> bit) & 1;
}

void refineM11(BYTE* romVersion) {
  BYTE v = 0, back = 0;
  LibUsb_ReadFromASIC(kRefineRegister11, &v);
  const BYTE written = static_cast<BYTE>(v | 0x70);
  LibUsb_WriteToASIC(kRefineRegister11, written);
  LibUsb_ReadFromASIC(kRefineRegister11, &back);
  if ((back & 0x70) == (written & 0x70)) romVersion[4] = '1';
}

// The model is the sibling `code` / `romId` that shares this ROM string.
void becomeSibling(BYTE* romVersion, const char* code, uint32_t romId) {
  setModelCode(romVersion, code);
  uiRomID = romId;
}

// A strap pin read high marks sub-variant 1; the pin is driven low again.
bool strapMarksVariantOne(BYTE bit, BYTE* romVersion) {
  if (!strapInputHigh(bit)) return false;
  romVersion[4] = '1';
  clearBit(kGpioOutput, bit);
  return true;
}

void refineM15(BYTE* romVersion) {
  BYTE id = 0;
  LibUsb_ReadFromASIC(kChipIdRegister, &id);
  if (id == 0xF8) {
    becomeSibling(romVersion, "M28", ROMM28V1);
    return;
  }
  if (strapInputHigh(5))
    romVersion[4] = '1';
  else
    clearBit(kGpioOutput, 5);
}

void refineM17(BYTE* romVersion) {
  if (chipIdWithStrapControlCleared() == 0xEA) becomeSibling(romVersion, "M16", ROMM16V1);
  if (strapMarksVariantOne(3, romVersion)) return;
  if (strapInputHigh(4)) {
    romVersion[4] = '0';
  } else if (uiRomID == ROMM16V1) {
    romVersion[4] = '2';
    clearBit(kGpioOutput, 4);
  }
}

void refineM19(BYTE* romVersion) {
  if (chipIdWithStrapControlCleared() == 0xF2) becomeSibling(romVersion, "M18", ROMM18V1);
  if (!strapMarksVariantOne(3, romVersion)) romVersion[4] = '0';
}

// The refinements by RomRefinement.
using Refine = void (*)(BYTE* romVersion);
constexpr Refine kRefinements[] = {nullptr, refineM11, refineM15, refineM17, refineM19};
static_assert(sizeof kRefinements / sizeof kRefinements[0] == REFINE_M19 + 1, "one per RomRefinement");

}  // namespace

// ------------------------------------------------------ flash controller

namespace dorvak_flash {

bool Controller::setControlBit(USHORT reg, BYTE bit, bool on) const {
  if (drive_ == Drive::kSingleBit)
    return on ? LibUsb_EnableAsicRegisterBit(reg, bit) : LibUsb_DisableAsicRegisterBit(reg, bit);
  return LibUsb_WriteToASIC(reg, on ? static_cast<BYTE>(1u << bit) : BYTE{0});
}

bool Controller::manualMode(bool on) const { return setControlBit(sfModeAddr, 0, on); }
bool Controller::select() const { return setControlBit(sfCSAddr, 0, false); }
bool Controller::release() const { return setControlBit(sfCSAddr, 0, true); }
bool Controller::shift(BYTE b) const {
  return LibUsb_WriteToASIC(sfWriteDataAddr, b) && setControlBit(sfReadWriteTriggerAddr, 0, true);
}
bool Controller::send(BYTE b) const { return shift(b) && LibUsb_SFWaitReady(); }
bool Controller::receive(BYTE* out) const {
  return LibUsb_WriteToASIC(sfReadDataAddr, 0) && setControlBit(sfReadWriteTriggerAddr, 1, true) &&
         LibUsb_SFWaitReady() && LibUsb_ReadFromASIC(sfReadDataAddr, out);
}
bool Controller::sendAddress(int64_t addr) const {
  return send(static_cast<BYTE>((addr >> 16) & 0xFF)) && send(static_cast<BYTE>((addr >> 8) & 0xFF)) &&
         send(static_cast<BYTE>(addr & 0xFF));
}
bool Controller::command(BYTE opcode) const { return select() && send(opcode) && release(); }

namespace {

// The loop of both directions: pieces of 8 bytes and a shorter last one,
// through a scratch piece that starts as 0xFF.  A write only reads `data`.
bool movePieces(bool read, int64_t addr, BYTE* data, int64_t len) {
  if (len <= 0) return true;
  if (data == nullptr) return false;
  BYTE piece[kPiece];
  for (int64_t done = 0; done < len; done += kPiece) {
    const BYTE n = static_cast<BYTE>(len - done >= kPiece ? kPiece : len - done);
    memset(piece, 0xFF, sizeof piece);
    if (!read) memcpy(piece, data + done, n);
    if (!flashDataTransfer(read, addr + done, piece, n)) return false;
    if (read) memcpy(data + done, piece, n);
  }
  return true;
}

}  // namespace

bool ReadPieces(int64_t addr, BYTE* data, int64_t len) { return movePieces(true, addr, data, len); }
bool WritePieces(int64_t addr, const BYTE* data, int64_t len) {
  return movePieces(false, addr, const_cast<BYTE*>(data), len);
}

}  // namespace dorvak_flash

extern "C" {

// =================================================================== devices

BOOL VidPidStringToInt(const char* vidpid, USHORT* vid, USHORT* pid) {
  if (vidpid == nullptr) return 1;
  if (strnlen(vidpid, 9) != 8 || vid == nullptr || pid == nullptr) return 0;
  *vid = 0;
  *pid = 0;
  for (int i = 0; i < 4; ++i) {
    *vid = static_cast<USHORT>(*vid + chr2hex(vidpid[i]) * cal_pow(16, 3 - i));
    *pid = static_cast<USHORT>(*pid + chr2hex(vidpid[4 + i]) * cal_pow(16, 3 - i));
  }
  return 1;
}

int chr2hex(char chr) {
  if (chr >= '0' && chr <= '9') return chr - '0';
  if (chr >= 'A' && chr <= 'F') return chr - 'A' + 10;
  if (chr >= 'a' && chr <= 'f') return chr - 'a' + 10;
  return 0;
}

int cal_pow(int src, int v) {
  unsigned result = 1;  // unsigned: an overflowing power wraps instead of being undefined
  for (int i = 0; i < v; ++i) result *= static_cast<unsigned>(src);
  return static_cast<int>(result);
}

BOOL LibUsb_EnumDevice(const char* vidpid) {
  if (s_open) LibUsb_CloseDevice();
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(nullptr, &list);
  if (count < 0) {
    libusb_exit(nullptr);
    return 0;
  }
  devs = list;
  s_foundCount = 0;
  forgetIdentifications();
  USHORT vid = 0, pid = 0;
  if (vidpid == nullptr || !VidPidStringToInt(vidpid, &vid, &pid)) return failEnumeration();

  // A camera that cannot be opened or claimed is recorded and skipped, so
  // that it does not hide the others.
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(devs[i], &desc) < 0) {
      dorvak_log::Print(dorvak_log::kStderr, "failed to get device descriptor\n");
      continue;  // nothing to compare: the device is skipped
    }
    if (desc.idVendor != vid || desc.idProduct != pid) continue;
    if (devices_num >= DORVAK_MAX_DEVICES) {
      recordFound(devs[i], -1, 0, DCS_NotOpened);
      continue;
    }
    dorvak_log::Print(dorvak_log::kStdout, "%04x:%04x (bus %d, device %d)\n", desc.idVendor,
                      desc.idProduct, libusb_get_bus_number(devs[i]), libusb_get_device_address(devs[i]));
    libusb_device_handle* h = nullptr;
    const int opened = libusb_open(devs[i], &h);
    if (opened < 0) {
      recordFound(devs[i], -1, opened, stateOfUsbError(opened));
      continue;
    }
    if (devices_num > 0) {
      const int claim = probeClaim(h);
      if (claim < 0) {
        libusb_close(h);
        recordFound(devs[i], -1, claim, stateOfUsbError(claim));
        continue;
      }
    } else {
      devh = h;
      devh1[0] = h;
      const int claim = claimPrimaryInterface();
      if (claim < 0) {
        dorvak_log::Print(dorvak_log::kStdout, "usb claim interface failed\n");
        releaseHandle(0);
        devh = nullptr;
        recordFound(devs[i], -1, claim, stateOfUsbError(claim));
        continue;
      }
    }
    devh1[devices_num] = h;
    recordFound(devs[i], devices_num, 0, DCS_Opened);
    ++devices_num;
  }
  if (devh1[0] == nullptr) return failEnumeration();  // no camera of that identifier could be opened

  devh = devh1[0];
  devices_ID = 0;
  s_firstFailedTransfer = 0;
  const USHORT unit = GetUVCExtendUnitID();
  if (unit == 0) return failProbe();
  g_CurDspExtendUnitID = unit;
  if (LibUsb_GetChipRomType(nullptr, nullptr) == DRT_Unknow) return failProbe();
  s_open = true;
  return 1;
}

BOOL LibUsb_CloseDevice(void) {
  if (!s_open) return 1;
  releaseDevices();
  libusb_exit(nullptr);
  s_open = false;
  return 1;
}

uint32_t Get_Devices_num(void) { return devices_num; }

unsigned int LibUsb_GetFoundDevices(DorvakCam_DeviceStatus* out, unsigned int max) {
  for (unsigned i = 0; out != nullptr && i < s_foundCount && i < max; ++i) out[i] = s_found[i];
  return s_foundCount;
}

void SET_DevicesID(BYTE ID) {
  if (ID >= devices_num || devh1[ID] == nullptr) return;
  keepIdentification(devices_ID);
  recallIdentification(ID);
  devices_ID = ID;
  devh = devh1[ID];
  if (kernelDriverActive(devh)) libusb_detach_kernel_driver(devh, 0);
  libusb_claim_interface(devh, 0);
  s_prepared[ID] = true;
  dorvak_log::Print(dorvak_log::kStdout, "devices_ID=%d\n", ID);
  // The selected camera gets every transfer, on its own unit and register map.
  const USHORT unit = GetUVCExtendUnitID();
  if (unit != 0) g_CurDspExtendUnitID = unit;
}

USHORT GetUVCExtendUnitID(void) {
  static const USHORT kUnits[] = {0x0300, 0x0400};
  for (USHORT unit : kUnits) {
    g_CurDspExtendUnitID = unit;
    if (LibUsb_GetChipRomType(nullptr, nullptr) != DRT_Unknow) return unit;
  }
  dorvak_log::Print(dorvak_log::kStdout, "Get uvc extend unit id fail\n");
  return 0;
}

// ================================================================= transfers

BOOL LibUsb_ReadFromASIC(USHORT addr, BYTE* pValue) {
  if (pValue == nullptr) return 0;
  BYTE packet[kRegisterPacket] = {static_cast<BYTE>(addr & 0xFF), static_cast<BYTE>(addr >> 8), 0x00, 0xFF};
  const int r = requestAndRead(kSelectorRegister, packet, kRegisterPacket);
  if (r < 0) return transferFailed(kRegisterRead, r);
  *pValue = packet[2];
  return 1;
}

BOOL LibUsb_WriteToASIC(USHORT addr, BYTE value) {
  BYTE packet[kRegisterPacket] = {static_cast<BYTE>(addr & 0xFF), static_cast<BYTE>(addr >> 8), value, 0x00};
  const int r = setCur(kSelectorRegister, packet, kRegisterPacket);
  if (r < 0) return transferFailed(kRegisterWrite, r);
  return 1;
}

BOOL LibUsb_ReadFromROM(int64_t addr, BYTE* data) {
  if (data == nullptr) return 0;
  BYTE packet[kDataPacket] = {static_cast<BYTE>(addr & 0xFF), static_cast<BYTE>((addr >> 8) & 0xFF), 0x08};
  const int r = requestAndRead(kSelectorRom, packet, kDataPacket);
  if (r < 0) return transferFailed(kRomRead, r);
  memcpy(data, packet + 3, 8);
  return 1;
}

BOOL LibUsb_ReadDataFormFlash(int64_t addr, BYTE* pData, BYTE dataLen) {
  return flashDataTransfer(true, addr, pData, dataLen);
}

BOOL LibUsb_WriteDataToFlash(int64_t addr, BYTE* pData, BYTE dataLen) {
  return flashDataTransfer(false, addr, pData, dataLen);
}

BOOL LibUsb_GetMemType(BYTE* pMemType) {
  if (pMemType == nullptr) return 0;
  BYTE packet[kDataPacket] = {};
  if (getCur(kSelectorMemType, packet, kDataPacket) < 0) return 0;
  *pMemType = packet[2];
  return 1;
}

static BOOL rawTransfer(bool toHost, BYTE* pData, uint32_t length, BYTE unitID, BYTE cs) {
  if (length > 0xFFFF || (pData == nullptr && length != 0)) return 0;
  const uint16_t wIndex = static_cast<uint16_t>(unitID << 8);
  return xuTransfer(toHost, cs, wIndex, pData, static_cast<uint16_t>(length)) >= 0;
}

BOOL LibUsb_Read(BYTE* pData, uint32_t length, BYTE unitID, BYTE cs) {
  return rawTransfer(true, pData, length, unitID, cs);
}
BOOL LibUsb_Write(BYTE* pData, uint32_t length, BYTE unitID, BYTE cs) {
  return rawTransfer(false, pData, length, unitID, cs);
}
BOOL XU_Read(BYTE* pData, uint32_t length, BYTE unitID, BYTE cs) {
  return LibUsb_Read(pData, length, unitID, cs);
}
BOOL XU_Write(BYTE* pData, uint32_t length, BYTE unitID, BYTE cs) {
  return LibUsb_Write(pData, length, unitID, cs);
}

// ============================================================ register map

BOOL LibUsb_SetAsicArchInfo(DSP_ARCH_TYPE dspArchType) {
  if (dspArchType < DAT_FIRST || dspArchType >= DSP_ARCH_COUNT) return 0;
  const DSP_ARCH_INFO& m = g_AsicArchInfo[dspArchType];
  dspIdAddr = m.asicIdAddr;
  sfRdyAddr = m.sfRdyAddr;
  usbResetAddr = m.usbResetAddr;
  gpioInputAddr = m.gpioInputAddr;
  gpioOutputAddr = m.gpioOutputAddr;
  gpioOEAddr = m.gpioOEAddr;
  sfModeAddr = m.sfModeAddr;
  sfCSAddr = m.sfCSAddr;
  sfWriteDataAddr = m.sfWriteDataAddr;
  sfReadDataAddr = m.sfReadDataAddr;
  sfReadWriteTriggerAddr = m.sfReadWriteTriggerAddr;
  i2cDev = m.i2cDev;
  i2cMode = m.i2cMode;
  i2cTrg = m.i2cTrg;
  i2cSclSelOD = m.i2cSclSelOD;
  i2cSlaveID = m.i2cSlaveID;
  i2cDataArrStartAddr = m.i2cDataArrStartAddr;
  return 1;
}

BOOL LibUsb_GetChipID(int64_t idAddr, BYTE* pChipID) {
  return LibUsb_ReadFromASIC(static_cast<USHORT>(idAddr & 0xFFFF), pChipID);
}

DSP_ROM_TYPE LibUsb_GetChipRomType(BYTE* dspChipID, DSP_ARCH_TYPE* dspArchType) {
  for (int row = DAT_FIRST; row < DSP_ARCH_COUNT; ++row) {
    BYTE id = 0;
    if (!LibUsb_GetChipID(g_AsicArchInfo[row].asicIdAddr, &id)) return DRT_Unknow;
    const ChipIdInfo* chip = RomData_FindChip(id);
    if (chip == nullptr) continue;
    // The architecture comes from the table, not from the row that was read.
    if (dspChipID != nullptr) *dspChipID = id;
    if (dspArchType != nullptr) *dspArchType = chip->arch;
    LibUsb_SetAsicArchInfo(chip->arch);
    return chip->romType;
  }
  return DRT_Unknow;
}

BOOL LibUsb_EnableAsicRegisterBit(USHORT addr, BYTE bit) {
  BYTE v = 0;
  if (bit > 7 || !LibUsb_ReadFromASIC(addr, &v)) return 0;
  return LibUsb_WriteToASIC(addr, static_cast<BYTE>(v | (1u << bit)));
}

BOOL LibUsb_DisableAsicRegisterBit(USHORT addr, BYTE bit) {
  BYTE v = 0;
  if (bit > 7 || !LibUsb_ReadFromASIC(addr, &v)) return 0;
  return LibUsb_WriteToASIC(addr, static_cast<BYTE>(v & ~(1u << bit)));
}

BYTE LibUsb_ReadBitFormAsic(USHORT addr, BYTE bit) {
  BYTE v = 0;
  if (bit > 7 || !LibUsb_ReadFromASIC(addr, &v)) return 0;
  return static_cast<BYTE>(v & (1u << bit));
}

// ================================================================== sensor

BOOL LibUsb_CustomWriteToSensor(BYTE slaveID, USHORT addr, USHORT addrByteNum, USHORT data,
                                int64_t dataByteNum, BOOL pollSCL) {
  if (!i2cPrepare(pollSCL)) return 0;
  BYTE regs[kI2cDataRegisters] = {};
  int n = 0;
  if (addrByteNum > 1) regs[n++] = static_cast<BYTE>(addr >> 8);
  regs[n++] = static_cast<BYTE>(addr & 0xFF);
  if (dataByteNum > 1) regs[n++] = static_cast<BYTE>(data >> 8);
  regs[n++] = static_cast<BYTE>(data & 0xFF);
  const uint64_t count = uint64_t{addrByteNum} + static_cast<uint64_t>(dataByteNum);
  const BYTE control = static_cast<BYTE>((kI2cStart | (count << 4)) & 0xFF);
  return i2cStart(control, slaveID, regs) && i2cWaitDone();
}

BOOL LibUsb_CustomReadFromSensor(BYTE slaveID, USHORT addr, USHORT addrByteNum, USHORT* pData,
                                 int64_t dataByteNum, BOOL pollSCL) {
  if (dataByteNum == 0 || pData == nullptr) return 0;
  const USHORT addrWidth = addrByteNum > 2 ? USHORT{2} : addrByteNum;
  const int dataWidth = dataByteNum > 2 ? 2 : static_cast<int>(dataByteNum);
  if (dataWidth < 0) return 0;
  if (!LibUsb_CustomWriteToSensor(slaveID, addr, addrWidth, 0, 0, pollSCL)) return 0;
  if (!i2cReadPhase(slaveID, dataWidth, pollSCL)) return 0;
  BYTE v = 0;
  for (int i = 0; i < 4; ++i)
    if (!LibUsb_ReadFromASIC(static_cast<USHORT>(i2cDataArrStartAddr + i), &v)) return 0;
  if (dataWidth == 2) *pData = static_cast<USHORT>(v << 8);
  if (!LibUsb_ReadFromASIC(static_cast<USHORT>(i2cDataArrStartAddr + 4), &v)) return 0;
  if (dataWidth == 2)
    *pData = static_cast<USHORT>(*pData | v);
  else
    *pData = v;
  return 1;
}

// Plain sensor access: a 16-bit register address and up to three data
// bytes fill the master's five data registers.
constexpr int64_t kPlainSensorMax = 3;

BOOL LibUsb_ReadFromSensor(BYTE slaveID, USHORT addr, BYTE* pData, int64_t len) {
  if (len <= 0) return 1;
  if (len > kPlainSensorMax || pData == nullptr) return 0;
  const int count = static_cast<int>(len);
  if (!LibUsb_CustomWriteToSensor(slaveID, addr, 2, 0, 0, FALSE)) return 0;
  if (!i2cReadPhase(slaveID, count, FALSE)) return 0;
  BYTE bytes[kPlainSensorMax] = {};
  for (int i = 0; i < count; ++i) {
    const int reg = kI2cDataRegisters - count + i;
    if (!LibUsb_ReadFromASIC(static_cast<USHORT>(i2cDataArrStartAddr + reg), &bytes[i])) return 0;
  }
  memcpy(pData, bytes, static_cast<size_t>(count));
  return 1;
}

BOOL LibUsb_WriteToSensor(BYTE slaveID, USHORT addr, BYTE* pData, int64_t len) {
  if (len <= 0) return 1;
  if (len > kPlainSensorMax || pData == nullptr) return 0;
  const int count = static_cast<int>(len);
  BYTE regs[kI2cDataRegisters] = {static_cast<BYTE>(addr >> 8), static_cast<BYTE>(addr & 0xFF)};
  memcpy(regs + 2, pData, static_cast<size_t>(count));
  if (!i2cPrepare(FALSE)) return 0;
  const BYTE control = static_cast<BYTE>(kI2cStart | ((2 + count) << 4));
  return i2cStart(control, slaveID, regs) && i2cWaitDone();
}

// ============================================================ flash protocol

BOOL LibUsb_SFWaitReady(void) {
  for (int i = 0; i < kReadyPolls; ++i) {
    if (LibUsb_ReadBitFormAsic(sfRdyAddr, 0)) return 1;
    usleep(kPollPauseUs);
  }
  return 0;
}

BOOL LibUsb_SFCMDreadStatus(void) {
  for (int poll = 0; poll < kStatusPolls; ++poll) {
    BYTE status = 0;
    if (!sf.select() || !sf.send(kSfReadStatus) || !sf.receive(&status)) return 0;
    if (!(status & kSfStatusBusy)) return sf.release();
    usleep(kPollPauseUs);
  }
  return 0;
}

void LibUsb_ReadSFID(BYTE cmd, BYTE dummyNum, BYTE devIdNum) {
  sf.manualMode(true);
  sf.select();
  sf.send(cmd);
  for (int i = 0; i < dummyNum; ++i) sf.send(0x00);
  sf.receive(&sfManufactureID);
  if (sfManufactureID == 0x7F) sf.receive(&sfManufactureID);  // continuation code
  sf.receive(&sfDeviceID1);
  if (devIdNum == 2)
    sf.receive(&sfDeviceID2);
  else
    sfDeviceID2 = 0xFF;
  // Ends the command on the flash, so that the next one starts cleanly.
  sf.release();
  sf.manualMode(false);
}

SERIAL_FLASH_TYPE LibUsb_SerialFlashSearch(void) {
  const int row = SFData_MatchID(sfManufactureID, sfDeviceID1, sfDeviceID2);
  ubSFLib_CmdID = cbSFLib_ID[row][SFCMD_INFO_CMD_ID];
  return static_cast<SERIAL_FLASH_TYPE>(cbSFLib_ID[row][SFCMD_INFO_TYPE]);
}

SERIAL_FLASH_TYPE LibUsb_SerialFlashIdentify(void) {
  struct Attempt {
    BYTE cmd, dummyNum, devIdNum;
  };
  static const Attempt kAttempts[] = {
      {0x9F, 0, 2},  // read identification: manufacturer, memory type, capacity
      {0x15, 0, 1},
      {0x90, 3, 1},  // manufacturer and device identification after 3 address bytes
      {0xAB, 3, 1},  // electronic signature after 3 dummy bytes
  };
  for (const Attempt& a : kAttempts) {
    LibUsb_ReadSFID(a.cmd, a.dummyNum, a.devIdNum);
    const SERIAL_FLASH_TYPE sft = LibUsb_SerialFlashSearch();
    if (sft != SFT_UNKNOW) return sft;
  }
  return SFT_UNKNOW;
}

BOOL LibUsb_GetSerialFlashType(SERIAL_FLASH_TYPE* sft) {
  if (sft == nullptr) return 0;
  *sft = LibUsb_SerialFlashIdentify();
  return 1;
}

// =============================================================== flash data

BOOL LibUsb_ReadFormSF(int64_t addr, BYTE* pData, int64_t len) {
  return dorvak_flash::ReadPieces(addr, pData, len) ? 1 : 0;
}

BOOL LibUsb_WriteToSF(int64_t addr, BYTE* pData, int64_t len, SERIAL_FLASH_TYPE sft) {
  if (sft == SFT_UNKNOW) {
    gEC = EC_UnKnowSerialFlashType;
    return 0;
  }
  if (len < 0) len = 0;
  if (pData == nullptr && len > 0) return 0;
  BOOL r = LibUsb_DisableSerialFlashWriteProtect(sft);
  if (r != 1) return r;
  r = LibUsb_EraseSectorForSerialFlash(addr, sft);
  if (r != 1) return r;
  sleep(1);  // sector erase time
  return dorvak_flash::WritePieces(addr, pData, len) ? 1 : 0;
}

BOOL LibUsb_DisableSerialFlashWriteProtect(SERIAL_FLASH_TYPE sft) {
  if (sft == SFT_UNKNOW) {
    gEC = EC_UnKnowSerialFlashType;
    return 0;
  }
  BYTE romVersion[8] = {};
  BYTE chipId = 0;
  const BOOL romKnown = LibUsb_GetAsicRomVersion(romVersion);
  const DSP_ROM_TYPE romType = LibUsb_GetChipRomType(&chipId, nullptr);
  if (!romKnown || romType == DRT_Unknow) {
    gEC = EC_GetAsicRomTypeFail;
    return 0;
  }
  const ROM_INFO& rom = RomInfo[uiRomID];
  const RomQuirks& quirks = *RomData_Quirks(uiRomID);

  prepareGpios(romType);

  BYTE config = 0;
  USHORT configAddr = 0;
  if (SFData_WriteProtectConfigAddr(chipId, &configAddr)) {
    // The byte comes through the flash-data transfer, which the ASIC
    // answers only outside manual mode: a manual mode that a failed
    // transfer left on is ended first.  Without the byte the pin to release
    // is unknown: taking it as 0 would leave WP# asserted and the status
    // write below refused unseen.
    sf.manualMode(false);
    if (!LibUsb_ReadFormSF(configAddr, &config, 1)) return 0;
  } else {
    config = 0xFF;
  }
  BYTE memType = 0;
  if (rom.IsCompactMode && !LibUsb_GetMemType(&memType)) memType = 0;

  // Configuration byte: bits 4-6 GPIO, bits 2-3 == 2 newer format, bits 0-1 action.
  const BYTE gpio = static_cast<BYTE>((config >> 4) & 0x07);
  const bool newerFormat = !quirks.olderWpFormat && (config & 0x0C) == 0x08;
  BYTE action = static_cast<BYTE>(config & 0x03);
  if (newerFormat) action = (config & 0x03) == 2 ? 1 : (config & 0x03) == 3 ? 2 : config;

  if (rom.IsDisSFWriteCmd && !setFirmwareFlashCommands(newerFormat, sft)) return 0;
  if (!driveWriteProtectPin(quirks, gpio, action)) return 0;
  if (rom.IsCompactMode && memType == 2) return 1;
  if (!sfClearStatusRegister(sft)) return 0;
  if (quirks.gpio2AfterUnprotect) {
    setBit(kGpioOutput, 2);
    setBit(kGpioOutputEnable, 2);
  }
  return 1;
}

BOOL LibUsb_EraseSectorForSerialFlash(int64_t addr, SERIAL_FLASH_TYPE sft) {
  const BYTE opcode = SFData_EraseOpcodes(sft)->sector;
  if (opcode == 0) return 0;
  return sfEraseAt(opcode, addr) ? 1 : 0;
}

BOOL LibUsb_EraseBlockForSerialFlash(int64_t addr, SERIAL_FLASH_TYPE sft) {
  const BYTE opcode = SFData_EraseOpcodes(sft)->block;
  if (opcode == 0) return 0;
  return sfEraseAt(opcode, addr) ? 1 : 0;
}

// The chip erase is awaited here: 0 when a step failed or the flash was
// still busy after the last status poll.
BOOL LibUsb_SerialFlashErase(SERIAL_FLASH_TYPE sft) {
  const SFEraseOpcodes* op = SFData_EraseOpcodes(sft);
  bool ok = sf.manualMode(true);
  if (ok && op->chipNeedsStatusClear)
    ok = sf.command(kSfEnableWriteStatus) && sfWriteStatusZero();
  ok = ok && sf.command(kSfWriteEnable) && sf.command(op->chip) && LibUsb_SFCMDreadStatus();
  return sfEndManualMode(ok) ? 1 : 0;
}

// ========================================================== firmware layout

BOOL LibUsb_GetParaTableAndCRCAddrFormFW(BYTE* pFW, uint64_t* paraTableStartAddr,
                                         uint64_t* paraTableEndAddr, uint64_t* crcAddr) {
  if (pFW == nullptr) return 0;
  // The image's length is taken on trust here.
  return discoverLayout(pFW, UINT64_MAX, paraTableStartAddr, paraTableEndAddr, crcAddr);
}

BOOL GetParaTableLayoutOfImage(const BYTE* pFW, uint64_t length, uint64_t* paraTableStartAddr,
                               uint64_t* paraTableEndAddr, uint64_t* crcAddr) {
  if (pFW == nullptr) return 0;
  return discoverLayout(pFW, length, paraTableStartAddr, paraTableEndAddr, crcAddr);
}

BOOL LibUsb_GetParaTableAndCRCAddrFormSF(uint64_t* paraTableStartAddr, uint64_t* paraTableEndAddr,
                                         uint64_t* crcAddr) {
  return discoverLayout(nullptr, 0, paraTableStartAddr, paraTableEndAddr, crcAddr);
}

BOOL LibUsb_GetStringSettingFormSF(BYTE* pbyString, uint32_t stringSize, uint32_t StringOffset,
                                   BOOL bIsCRCProtect) {
  uint64_t start = 0, end = 0, crc = 0;
  if (!discoverLayout(nullptr, 0, &start, &end, &crc)) return 0;
  const uint32_t slot = StringOffset + static_cast<uint32_t>(bIsCRCProtect ? start : crc);
  BYTE buf[kStringSlot] = {};
  if (!LibUsb_ReadFormSF(slot, buf, kStringSlot)) return 0;
  int length = 0;
  if (bIsCRCProtect) {
    // A string descriptor: length byte, type byte, UTF-16LE characters.
    // A length that does not fit the slot (erased flash, 0) is no string.
    length = (static_cast<int>(buf[0]) - 2) / 2;
    if (length < 0 || length > kDescriptorStringMax) return 0;
  } else {
    while (length < kPlainStringMax && buf[length] != 0xFF) ++length;
  }
  if (static_cast<uint32_t>(length) > stringSize) return 0;
  if (length > 0 && pbyString == nullptr) return 0;
  for (int i = 0; i < length; ++i) pbyString[i] = bIsCRCProtect ? buf[2 + 2 * i] : buf[i];
  return 1;
}

// ====================================================================== ROM

BOOL LibUsb_DefGetAsicRomVersion(BYTE* romVersion) {
  if (romVersion == nullptr) return 0;
  BYTE buf[8] = {};
  for (int a = 0; a < ROMSTRADDRCNT; ++a) {
    LibUsb_ReadFromROM(RomStringAddr[a], buf);  // a failed read keeps the previous bytes
    const int row = RomData_MatchRom(RomStringAddr[a], buf);
    if (row >= 0) {
      memcpy(romVersion, buf, 8);
      uiRomID = static_cast<uint32_t>(row);
      return 1;
    }
  }
  return 0;
}

BOOL LibUsb_GetAsicRomVersion(BYTE* romVersion) {
  if (!LibUsb_DefGetAsicRomVersion(romVersion)) return 0;
  // Models that share a ROM string are told apart by chip registers and
  // straps.  A refinement may change the model, never to one with a
  // refinement of its own.
  const Refine refine = kRefinements[RomData_Quirks(uiRomID)->refinement];
  if (refine != nullptr) refine(romVersion);
  return 1;
}

BOOL LibUsb_RestartDevice(void) {
  BYTE romVersion[10] = {};
  if (!LibUsb_GetAsicRomVersion(romVersion)) {
    gEC = EC_GetAsicRomVersionFail;
    return 0;
  }
  switch (RomData_Quirks(uiRomID)->restart) {
    case RESTART_NONE: return 0;  // no restart in these ROMs
    case RESTART_CLEAR_BIT0: {
      BYTE v = 0;
      if (!LibUsb_ReadFromASIC(usbResetAddr, &v)) return 0;
      LibUsb_WriteToASIC(usbResetAddr, static_cast<BYTE>(v & ~0x01));
      usleep(1000);
      return 1;
    }
    default: LibUsb_WriteToASIC(usbResetAddr, 0); return 1;
  }
}

}  // extern "C"
