// Camera SDK entry points: start-up and device information, register and
// sensor access, serial-flash access.  All USB work is the layer's; the SDK
// adds the open-state guard, the error codes and the chunking of buffers.
#include "DorvakCamera.h"

#include "Osrel.h"
#include "firmware_layout.h"
#include "flash_steps.h"
#include "sdk_internal.h"
#include "sdk_messages.h"

#include <libusb.h>

#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern "C" {
BOOL camera_init = FALSE;
}

using dorvak_sdk::fail;
using dorvak_sdk::isOpen;
using dorvak_sdk::nonNegative;

namespace {

BOOL readDescriptorString(unsigned char* pData, long len, DORVAKCAM_PARAM_STRING item) {
  if (!isOpen()) return 0;
  const unsigned long capacity = static_cast<unsigned long>(nonNegative(len));
  const uint32_t size = capacity > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(capacity);
  const uint32_t offset = static_cast<uint32_t>(dorvak_layout::slotOf(item)->offset);
  return LibUsb_GetStringSettingFormSF(pData, size, offset, TRUE);
}

// ------------------------------------------------------------- names

struct Named {
  int value;
  const char* name;
};

const Named kErrorCodeNames[] = {
    {EC_UnKnow, "EC_UnKnow"},
    {EC_EnumDeviceFail, "EC_EnumDeviceFail"},
    {EC_DisableFlashWriteProtectFail, "EC_DisableFlashWriteProtectFail"},
    {EC_EraseFlashFail, "EC_EraseFlashFail"},
    {EC_EraseFlashSectorFail, "EC_EraseFlashSectorFail"},
    {EC_GetAsicIdFail, "EC_GetAsicIdFail"},
    {EC_GetAsicRomVersionFail, "EC_GetAsicRomVersionFail"},
    {EC_GetAsicRomTypeFail, "EC_GetAsicRomTypeFail"},
    {EC_ReadAsicRegisterFail, "EC_ReadAsicRegisterFail"},
    {EC_WriteAsicRegisterFail, "EC_WriteAsicRegisterFail"},
    {EC_UnKnowSerialFlashType, "EC_UnKnowSerialFlashType"},
    {EC_BurnerCheckFail, "EC_BurnerCheckFail"},
    {EC_CoInitializeFail, "EC_CoInitializeFail"},
    {EC_NoFindDevice, "EC_NoFindDevice"},
    {EC_MallocMemoryFail, "EC_MallocMemoryFail"},
};

const Named kFlashFamilyNames[] = {
    {SFT_UNKNOW, "unknown"},          {SFT_MXIC, "MXIC"},
    {SFT_ST, "ST"},                   {SFT_SST, "SST"},
    {SFT_ATMEL_AT25F, "ATMEL AT25F"}, {SFT_ATMEL_AT25FS, "ATMEL AT25FS"},
    {SFT_ATMEL_AT45DB, "ATMEL AT45DB"}, {SFT_WINBOND, "WINBOND"},
    {SFT_PMC, "PMC"},                 {SFT_MXIC_LIKE, "MXIC-like"},
    {SFT_AMIC, "AMIC"},               {SFT_EON, "EON"},
    {SF_ESMT, "ESMT"},                {SFT_GIGA, "GIGA"},
    {SFT_FENTECH, "FENTECH"},
};

const Named kRomSizeNames[] = {
    {DRT_Unknow, "unknown"}, {DRT_32K, "32 KiB"},   {DRT_64K, "64 KiB"},
    {DRT_128K, "128 KiB"},   {DRT_256K, "256 KiB"},
};

// The name tables by DORVAKCAM_NAME_KIND.
struct NameTable {
  const Named* names;
  size_t count;
};
template <size_t N>
constexpr NameTable tableOf(const Named (&names)[N]) {
  return {names, N};
}
const NameTable kNameTables[] = {tableOf(kErrorCodeNames), tableOf(kFlashFamilyNames), tableOf(kRomSizeNames)};

bool bufferOk(const void* p, long len) { return len <= 0 || p != nullptr; }

// ------------------------------------------------ flash controller steps

// The custom flash operations drive the controller with bit operations.
constexpr dorvak_flash::Controller sf(dorvak_flash::Drive::kSingleBit);

// Gives the flash back to the ASIC; run on every path out of manual mode.
bool leaveManualMode() {
  const bool released = sf.release();
  return sf.manualMode(false) && released;
}

constexpr BYTE kFlashRead = 0x03;
constexpr BYTE kFlashWriteEnable = 0x06;
constexpr BYTE kFlashPageProgram = 0x02;
constexpr BYTE kFlashAutoIncrementProgram = 0xAF;
constexpr BYTE kFlashWriteDisable = 0x04;
constexpr long kFlashPage = 256;
// Registers that also receive the read command and its address bytes.
constexpr USHORT kCustomReadCommandRegister = 0x1088;
constexpr USHORT kCustomReadAddressRegisters[3] = {0x1089, 0x108A, 0x108B};

// Byte program with address increment: the address once, then each byte
// as its own command.
bool programAutoIncrement(long addr, const unsigned char* pData, long len) {
  bool ok = sf.select() && sf.send(kFlashAutoIncrementProgram) && sf.sendAddress(addr);
  for (long i = 0; ok && i < len; ++i) {
    ok = sf.send(pData[i]) && sf.release();
    if (ok && i + 1 < len) ok = sf.select() && sf.send(kFlashAutoIncrementProgram);
  }
  if (ok && len == 0) ok = sf.release();  // ends the command before the write disable
  ok = ok && sf.command(kFlashWriteDisable);
  if (!ok) return false;
  usleep(100000);
  return LibUsb_SFWaitReady();
}

// Page program, one command per 256-byte page (a page program wraps at the
// page end), each awaited before the next write enable.
bool programPages(long addr, const unsigned char* pData, long len) {
  long running = addr;
  long i = 0;
  do {
    bool ok = sf.command(kFlashWriteEnable) && sf.select() &&
              sf.send(kFlashPageProgram) && sf.sendAddress(running);
    while (ok && i < len) {
      ok = sf.send(pData[i]);
      ++i;
      ++running;
      if (running % kFlashPage == 0) break;
    }
    if (!ok || !sf.release() || !LibUsb_SFCMDreadStatus()) return false;
  } while (i < len);
  return true;
}

}  // namespace

extern "C" {

// ============================================================== start-up

void DorvakCam_SetLogHandler(void (*fn)(int stream, const char* line, void* user), void* user) {
  dorvak_log::SetHandler(fn, user);
}

BOOL DorvakCam_Init(const char* vidpid) {
  if (camera_init) return 1;
  if (libusb_init(nullptr) < 0) {
    dorvak_log::Print(dorvak_log::kStderr, "failed to initialise libusb\n");
    return 0;
  }
  if (LibUsb_EnumDevice(vidpid) != 1) return fail(EC_NoFindDevice);
  camera_init = TRUE;
  return 1;
}

BOOL DorvakCam_UnInit(void) {
  if (!isOpen()) return 0;
  LibUsb_CloseDevice();
  camera_init = FALSE;
  return 1;
}

BOOL DorvakCam_RestartDevice(void) {
  if (!isOpen()) return 0;
  return LibUsb_RestartDevice();
}

ERROR_CODE DorvakCam_GetErrorCode(void) { return isOpen() ? gEC : EC_UnKnow; }

unsigned int DorvakCamera_num(void) { return Get_Devices_num(); }

unsigned int DorvakCam_GetDeviceStatus(DorvakCam_DeviceStatus* out, unsigned int max) {
  return LibUsb_GetFoundDevices(out, max);
}

void DorvakCamera_SetDevicesID(unsigned int ID) {
  if (ID >= Get_Devices_num()) return;  // checked before the 8-bit index is formed
  SET_DevicesID(static_cast<BYTE>(ID));
}

BOOL DorvakCam_GetSerialNumber(unsigned char* pData, long len) {
  return readDescriptorString(pData, len, DPS_SerialNumber);
}
BOOL DorvakCam_GetManufacturer(unsigned char* pData, long len) {
  return readDescriptorString(pData, len, DPS_Manufacturer);
}
BOOL DorvakCam_GetProduct(unsigned char* pData, long len) {
  return readDescriptorString(pData, len, DPS_Product);
}
BOOL DorvakCam_GetString3(unsigned char* pData, long len) {
  return readDescriptorString(pData, len, DPS_String3);
}
BOOL DorvakCam_GetInterface(unsigned char* pData, long len) {
  return readDescriptorString(pData, len, DPS_Interface);
}

const char* DorvakCam_GetName(int kind, int value) {
  if (kind < 0 || kind >= static_cast<int>(sizeof kNameTables / sizeof kNameTables[0])) return nullptr;
  const NameTable& table = kNameTables[kind];
  for (size_t i = 0; i < table.count; ++i)
    if (table.names[i].value == value) return table.names[i].name;
  return nullptr;
}

// The layer reads any 8 characters (other characters than digits count as
// 0); a caller that checks its input first gets the same reading.
BOOL DorvakCam_ParseVidPid(const char* vidpid, unsigned short* vid, unsigned short* pid) {
  if (vidpid == nullptr || vid == nullptr || pid == nullptr || strnlen(vidpid, 9) != 8) return 0;
  for (int i = 0; i < 8; ++i)
    if (!isxdigit(static_cast<unsigned char>(vidpid[i]))) return 0;
  return VidPidStringToInt(vidpid, vid, pid);
}

BOOL DorvakCam_GetVidPid(unsigned char* pData, long len) {
  if (!isOpen()) return 0;
  if (len < 4 || pData == nullptr) return 0;
  uint64_t start = 0, end = 0, crc = 0;
  if (!LibUsb_GetParaTableAndCRCAddrFormSF(&start, &end, &crc)) return 0;
  BYTE ids[4] = {};
  if (!LibUsb_ReadFormSF(static_cast<uint32_t>(start + dorvak_layout::kVidPidOffset), ids, sizeof ids)) return 0;
  memcpy(pData, ids, sizeof ids);
  return 1;
}

BOOL DorvakCam_XuRead(unsigned char* pData, unsigned int length, unsigned char unitID, unsigned char cs) {
  if (!isOpen()) return 0;
  return XU_Read(pData, length, unitID, cs) ? 1 : 0;
}

BOOL DorvakCam_XuWrite(unsigned char* pData, unsigned int length, unsigned char unitID, unsigned char cs) {
  if (!isOpen()) return 0;
  return XU_Write(pData, length, unitID, cs) ? 1 : 0;
}

BOOL DorvakCam_GetAsicRomType(DSP_ROM_TYPE* romType) {
  if (!isOpen() || romType == nullptr) return 0;
  BYTE chipId = 0;
  DSP_ARCH_TYPE arch = DAT_UNKNOW;
  *romType = LibUsb_GetChipRomType(&chipId, &arch);
  return 1;
}

BOOL DorvakCam_GetChipId(unsigned char* chipId, DSP_ARCH_TYPE* archType) {
  if (!isOpen()) return 0;
  BYTE id = 0;
  DSP_ARCH_TYPE arch = DAT_UNKNOW;
  if (LibUsb_GetChipRomType(&id, &arch) == DRT_Unknow) return 0;
  if (chipId != nullptr) *chipId = id;
  if (archType != nullptr) *archType = arch;
  return 1;
}

BOOL DorvakCam_GetAsicRomVersion(unsigned char* pData, long len) {
  constexpr long kRomVersionLength = 8;
  if (!isOpen() || pData == nullptr || len < kRomVersionLength) return 0;
  BYTE rom[kRomVersionLength] = {};
  if (!LibUsb_GetAsicRomVersion(rom)) return 0;
  memcpy(pData, rom, sizeof rom);
  return 1;
}

// ======================================================= firmware layout

BOOL DorvakCam_GetParamTableLayoutFromFW(const unsigned char* pFW, long lFwLength, uint64_t* paraTableStartAddr,
                                         uint64_t* paraTableEndAddr, uint64_t* crcAddr) {
  if (!isOpen() || pFW == nullptr || lFwLength <= 0) return 0;
  return GetParaTableLayoutOfImage(pFW, static_cast<uint64_t>(lFwLength), paraTableStartAddr, paraTableEndAddr,
                                   crcAddr);
}

BOOL DorvakCam_GetParamTableLayoutFromFlash(uint64_t* paraTableStartAddr, uint64_t* paraTableEndAddr,
                                            uint64_t* crcAddr) {
  if (!isOpen()) return 0;
  return LibUsb_GetParaTableAndCRCAddrFormSF(paraTableStartAddr, paraTableEndAddr, crcAddr);
}

// ============================================================= registers

BOOL DorvakCam_AsicRegisterRead(unsigned short addr, unsigned char* pData, long len) {
  if (!isOpen() || !bufferOk(pData, len)) return 0;
  USHORT reg = addr;
  for (long i = 0; i < len; ++i, ++reg) {
    BYTE v = 0;
    if (LibUsb_ReadFromASIC(reg, &v) != 1) return 0;
    pData[i] = v;
  }
  return 1;
}

BOOL DorvakCam_AsicRegisterWrite(unsigned short addr, unsigned char* pData, long len) {
  if (!isOpen() || !bufferOk(pData, len)) return 0;
  USHORT reg = addr;
  for (long i = 0; i < len; ++i, ++reg)
    if (LibUsb_WriteToASIC(reg, pData[i]) != 1) return 0;
  return 1;
}

// Plain sensor access moves up to 3 bytes per transaction, each piece at
// the same register address.
constexpr long kSensorPiece = 3;

BOOL DorvakCam_SensorRegisterRead(unsigned char slaveId, unsigned short addr, unsigned char* pData, long len) {
  if (!isOpen() || !bufferOk(pData, len)) return 0;
  len = nonNegative(len);
  BYTE scratch[kSensorPiece] = {};
  for (long done = 0; done < len; done += kSensorPiece) {
    const long n = len - done < kSensorPiece ? len - done : kSensorPiece;
    if (LibUsb_ReadFromSensor(slaveId, addr, scratch, n) != 1) return 0;
    memcpy(pData + done, scratch, static_cast<size_t>(n));
  }
  return 1;
}

BOOL DorvakCam_SensorRegisterWrite(unsigned char slaveId, unsigned short addr, unsigned char* pData, long len) {
  if (!isOpen() || !bufferOk(pData, len)) return 0;
  len = nonNegative(len);
  for (long done = 0; done < len; done += kSensorPiece) {
    const long n = len - done < kSensorPiece ? len - done : kSensorPiece;
    if (LibUsb_WriteToSensor(slaveId, addr, pData + done, n) != 1) return 0;
  }
  return 1;
}

LONG GetByteLengthFormAddr(LONG addr) {
  if (addr <= 0xFF) return 1;
  if (addr <= 0xFFFF) return 2;
  if (addr <= 0xFFFFFF) return 3;
  return 4;
}

BOOL DorvakCam_SensorRegisterCustomRead(unsigned char slaveId, long addr, unsigned char* pData, long len,
                                        BOOL pollSCL) {
  if (!isOpen() || !bufferOk(pData, len)) return 0;
  len = nonNegative(len);
  USHORT value = 0;
  long running = addr;
  long i = 0;
  for (; i + 1 < len; i += 2, running += 2) {
    const USHORT width = static_cast<USHORT>(GetByteLengthFormAddr(running));
    if (!LibUsb_CustomReadFromSensor(slaveId, static_cast<USHORT>(running), width, &value, 2, pollSCL))
      return 0;
    pData[i] = static_cast<BYTE>(value >> 8);
    pData[i + 1] = static_cast<BYTE>(value & 0xFF);
  }
  if (i < len) {
    const USHORT width = static_cast<USHORT>(GetByteLengthFormAddr(running));
    if (!LibUsb_CustomReadFromSensor(slaveId, static_cast<USHORT>(running), width, &value, 1, pollSCL))
      return 0;
    pData[i] = static_cast<BYTE>(value & 0xFF);
  }
  return 1;
}

BOOL DorvakCam_SensorRegisterCustomWrite(unsigned char slaveId, long addr, unsigned char* pData, long len,
                                         BOOL pollSCL) {
  if (!isOpen() || !bufferOk(pData, len)) return 0;
  len = nonNegative(len);
  long running = addr;
  long i = 0;
  for (; i + 1 < len; i += 2, running += 2) {
    const USHORT value = static_cast<USHORT>(pData[i] * 256 + pData[i + 1]);
    const USHORT width = static_cast<USHORT>(GetByteLengthFormAddr(running));
    if (!LibUsb_CustomWriteToSensor(slaveId, static_cast<USHORT>(running), width, value, 2, pollSCL))
      return 0;
  }
  if (i < len) {
    const USHORT width = static_cast<USHORT>(GetByteLengthFormAddr(running));
    if (!LibUsb_CustomWriteToSensor(slaveId, static_cast<USHORT>(running), width, pData[len - 1], 1, pollSCL))
      return 0;
  }
  return 1;
}

// ========================================================== serial flash

BOOL DorvakCam_GetSerialFlashType(SERIAL_FLASH_TYPE* sft) {
  if (!isOpen()) return 0;
  return LibUsb_GetSerialFlashType(sft);
}

BOOL DorvakCam_SerialFlashRead(long addr, unsigned char* pData, long len) {
  if (!isOpen()) return 0;
  return LibUsb_ReadFormSF(addr, pData, len);
}

BOOL DorvakCam_SerialFlashWrite(long addr, unsigned char* pData, long len) {
  if (!isOpen() || !bufferOk(pData, len)) return 0;
  return dorvak_flash::WritePieces(addr, pData, len) ? 1 : 0;
}

BOOL DorvakCam_SerialFlashSectorWrite(long addr, unsigned char* pData, long len, SERIAL_FLASH_TYPE sft) {
  if (!isOpen()) return 0;
  return LibUsb_WriteToSF(addr, pData, nonNegative(len), sft);
}

BOOL DorvakCam_DisableSerialFlashWriteProtect(SERIAL_FLASH_TYPE sft) {
  if (!isOpen()) return 0;
  if (!LibUsb_DisableSerialFlashWriteProtect(sft)) return fail(EC_DisableFlashWriteProtectFail);
  return 1;
}

BOOL DorvakCam_EraseBlockFlash(long addr, SERIAL_FLASH_TYPE sft) {
  if (!isOpen()) return 0;
  if (!LibUsb_DisableSerialFlashWriteProtect(sft)) return fail(EC_DisableFlashWriteProtectFail);
  if (!LibUsb_EraseBlockForSerialFlash(addr, sft)) return fail(EC_EraseFlashFail);
  return 1;
}

BOOL DorvakCam_EraseSectorFlash(long addr, SERIAL_FLASH_TYPE sft) {
  if (!isOpen()) return 0;
  if (!LibUsb_DisableSerialFlashWriteProtect(sft)) return fail(EC_DisableFlashWriteProtectFail);
  if (!LibUsb_EraseSectorForSerialFlash(addr, sft)) return fail(EC_EraseFlashFail);
  return 1;
}

BOOL DorvakCam_EraseSerialFlash(SERIAL_FLASH_TYPE sft) {
  if (!isOpen()) return 0;
  if (!LibUsb_DisableSerialFlashWriteProtect(sft)) return fail(EC_DisableFlashWriteProtectFail);
  if (!LibUsb_SerialFlashErase(sft)) return fail(EC_EraseFlashFail);
  return 1;
}

BOOL DorvakCam_SerialFlashCustomRead(long addr, unsigned char* pData, long len) {
  if (!isOpen() || !bufferOk(pData, len)) return 0;
  len = nonNegative(len);
  bool ok = sf.manualMode(true) && sf.select();
  // The command byte goes out without a ready wait; each address byte is
  // awaited.
  ok = ok && LibUsb_WriteToASIC(kCustomReadCommandRegister, kFlashRead) && sf.shift(kFlashRead);
  for (int k = 0; ok && k < 3; ++k) {
    const BYTE b = static_cast<BYTE>((addr >> (16 - 8 * k)) & 0xFF);
    ok = LibUsb_WriteToASIC(kCustomReadAddressRegisters[k], b) && sf.send(b);
  }
  for (long i = 0; ok && i < len; ++i) ok = sf.receive(&pData[i]);
  const bool released = leaveManualMode();
  return ok && released;
}

BOOL DorvakCam_SerialFlashSectorCustomWrite(long addr, unsigned char* pData, long len, SERIAL_FLASH_TYPE sft) {
  if (!isOpen() || !bufferOk(pData, len)) return 0;
  len = nonNegative(len);
  if (!LibUsb_DisableSerialFlashWriteProtect(sft)) return 0;
  if (!LibUsb_EraseSectorForSerialFlash(addr, sft)) return 0;
  sleep(1);  // sector erase time
  if (!LibUsb_SFWaitReady()) return 0;
  bool ok = sf.manualMode(true) && sf.command(kFlashWriteEnable);
  if (ok) ok = sft == SFT_SST ? programAutoIncrement(addr, pData, len) : programPages(addr, pData, len);
  const bool released = leaveManualMode();
  return ok && released;
}

}  // extern "C"
