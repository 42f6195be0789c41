// Camera SDK entry points: start-up and device information, register and
// sensor access, serial-flash access.  All USB work is the layer's; the SDK
// adds the argument checks, the error codes and the chunking of buffers.
//
// Each operation is written once, on a camera (DorvakCam_Cam...); the flat
// entry point of the same name is its forward to the selected camera, with
// the flat interface's open-state guard and error rule.
#include "DorvakCamera.h"

#include "Osrel.h"
#include "camera_object.h"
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
// Process-wide open flag. DorvakCam_Init sets it only after both libusb and device enumeration
// succeed, and DorvakCam_UnInit clears it. While it is set, a second Init returns 1 at once and
// does not initialise libusb again.
BOOL camera_init = FALSE;
}

using dorvak_layer::Camera;
using dorvak_sdk::fail;
using dorvak_sdk::flat;
using dorvak_sdk::isOpen;
using dorvak_sdk::nonNegative;
using dorvak_sdk::onCamera;
using dorvak_sdk::onCameraWriting;
using dorvak_sdk::refuse;

namespace {

// Reads one descriptor string from its slot in the firmware layout. The caller's len is passed
// through nonNegative and then capped at UINT32_MAX, because the layer takes a 32-bit size. The
// byte count the layer reports is handed back through length only on success, and only when length
// is given; the fixed-string entry points leave it at nullptr.
BOOL readDescriptorString(Camera& cam, unsigned char* pData, long len, int item, long* length = nullptr) {
  const unsigned long capacity = static_cast<unsigned long>(nonNegative(len));
  // Clamping rather than casting keeps an oversized capacity from wrapping. Where long is 64 bits,
  // a len of 5,000,000,000 becomes 4,294,967,295, not 705,032,704.
  const uint32_t size = capacity > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(capacity);
  const dorvak_layout::Slot* slot = dorvak_layout::slotOf(item);
  // An item with no layout slot is refused before any USB traffic.
  if (slot == nullptr) return refuse(cam);
  uint32_t count = 0;
  const BOOL ok = dorvak_layer::ReadStringSetting(cam, pData, size, static_cast<uint32_t>(slot->offset), TRUE, &count);
  // On failure *length is left as the caller had it.
  if (ok && length != nullptr) *length = static_cast<long>(count);
  return ok;
}

// ------------------------------------------------------------- names

struct Named {
  int value;
  const char* name;
};

// Maps ERROR_CODE values to their own identifiers for DorvakCam_GetName. The lookup is linear and
// takes the first match, so the order of entries does not matter.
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

// Flash families get readable labels rather than their enumerator names; SFT_UNKNOW reads as
// "unknown".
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

// ROM size labels; a value not listed here yields nullptr from DorvakCam_GetName.
const Named kRomSizeNames[] = {
    {DRT_Unknow, "unknown"}, {DRT_32K, "32 KiB"},   {DRT_64K, "64 KiB"},
    {DRT_128K, "128 KiB"},   {DRT_256K, "256 KiB"},
};

// The name tables by DORVAKCAM_NAME_KIND.
struct NameTable {
  // Start of a name table; paired with its length so that tables of different sizes can share one
  // array.
  const Named* names;
  size_t count;
};
// N is deduced from the array type, so a table's count follows its contents when entries are added
// or removed.
template <size_t N>
constexpr NameTable tableOf(const Named (&names)[N]) {
  return {names, N};
}
// DorvakCam_GetName indexes this array directly with kind, so entry i answers kind i: 0 for error
// codes, 1 for flash families, 2 for ROM sizes. The kind values and this order must stay in step.
const NameTable kNameTables[] = {tableOf(kErrorCodeNames), tableOf(kFlashFamilyNames), tableOf(kRomSizeNames)};

// libusb's error codes, whose names and words libusb gives.
constexpr int kUsbErrors[] = {
    LIBUSB_ERROR_IO,        LIBUSB_ERROR_INVALID_PARAM, LIBUSB_ERROR_ACCESS,    LIBUSB_ERROR_NO_DEVICE,
    LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_BUSY,          LIBUSB_ERROR_TIMEOUT,   LIBUSB_ERROR_OVERFLOW,
    LIBUSB_ERROR_PIPE,      LIBUSB_ERROR_INTERRUPTED,   LIBUSB_ERROR_NO_MEM,    LIBUSB_ERROR_NOT_SUPPORTED,
    LIBUSB_ERROR_OTHER,
};

// Linear search over the thirteen listed libusb codes. Only these values reach libusb_error_name
// and libusb_strerror; any other value, LIBUSB_SUCCESS (0) included, makes GetName return nullptr.
bool isUsbError(int value) {
  for (int e : kUsbErrors)
    if (e == value) return true;
  return false;
}

// A null buffer passes only when there is nothing to move. (nullptr, 0) and (p, -3) pass;
// (nullptr, 4) fails. The copy loops then do nothing for len <= 0.
bool bufferOk(const void* p, long len) { return len <= 0 || p != nullptr; }

// ------------------------------------------------ flash controller steps

// The custom flash operations drive the controller with bit operations.
dorvak_flash::Controller customSteps(Camera& cam) { return {cam, dorvak_flash::Drive::kSingleBit}; }

// Gives the flash back to the ASIC; run on every path out of manual mode.
bool leaveManualMode(const dorvak_flash::Controller& sf) {
  // release runs first and its result is kept. Because of the && order on the next line,
  // manualMode(false) is still called even when release failed. The result is true only when both
  // steps succeed.
  const bool released = sf.release();
  return sf.manualMode(false) && released;
}

// Serial flash opcodes sent by the custom paths: 0x03 read, 0x06 write enable, 0x02 page program
// and 0x04 write disable are the standard SPI NOR commands.
constexpr BYTE kFlashRead = 0x03;
constexpr BYTE kFlashWriteEnable = 0x06;
constexpr BYTE kFlashPageProgram = 0x02;
constexpr BYTE kFlashAutoIncrementProgram = 0xAF;
constexpr BYTE kFlashWriteDisable = 0x04;
// Bytes per flash page; programPages starts a new program command at each multiple of this.
constexpr long kFlashPage = 256;
// Registers that also receive the read command and its address bytes.
constexpr USHORT kCustomReadCommandRegister = 0x1088;
// Take the 24-bit address high byte first, in the same order as the k loop of the custom read.
constexpr USHORT kCustomReadAddressRegisters[3] = {0x1089, 0x108A, 0x108B};

// Byte program with address increment: the address once, then each byte
// as its own command.
bool programAutoIncrement(Camera& cam, long addr, const unsigned char* pData, long len) {
  const dorvak_flash::Controller sf = customSteps(cam);
  // The chain stops at the first step that fails, and the write disable is then skipped too.
  bool ok = sf.select() && sf.send(kFlashAutoIncrementProgram) && sf.sendAddress(addr);
  // Each byte is its own command: send it, then release to end the command. Every byte but the
  // last is followed by a reselect and the opcode again, without an address. For len 3: select,
  // AF, address, d0, release, select, AF, d1, release, select, AF, d2, release.
  for (long i = 0; ok && i < len; ++i) {
    ok = sf.send(pData[i]) && sf.release();
    if (ok && i + 1 < len) ok = sf.select() && sf.send(kFlashAutoIncrementProgram);
  }
  // With len 0 the loop never released the chip. This release ends the open command; when len > 0
  // the last iteration has already done it.
  if (ok && len == 0) ok = sf.release();  // ends the command before the write disable
  ok = ok && sf.command(kFlashWriteDisable);
  if (!ok) return false;
  // Fixed 100 ms pause before the controller is polled for ready.
  usleep(100000);
  return dorvak_layer::FlashControllerWaitReady(cam);
}

// Page program, one command per 256-byte page (a page program wraps at the
// page end), each awaited before the next write enable.
bool programPages(Camera& cam, long addr, const unsigned char* pData, long len) {
  const dorvak_flash::Controller sf = customSteps(cam);
  // running is the flash address and i the index into pData; both advance together, one per byte.
  long running = addr;
  long i = 0;
  // The do-while sends one write-enable and page-program sequence with its address even when len
  // is 0.
  do {
    // Each page program gets its own write enable, issued only after the previous page has
    // finished.
    bool ok = sf.command(kFlashWriteEnable) && sf.select() && sf.send(kFlashPageProgram) && sf.sendAddress(running);
    while (ok && i < len) {
      ok = sf.send(pData[i]);
      ++i;
      ++running;
      // Stops the command at a page boundary so it does not wrap. With addr 0x1F0 and len 40, the
      // first command carries 16 bytes (0x1F0 to 0x1FF); running reaches 0x200, 512 % 256 == 0
      // breaks the loop, and the second command carries the other 24 bytes.
      if (running % kFlashPage == 0) break;
    }
    // release ends the page program and FlashWaitNotBusy waits for it to complete. Any failure
    // returns false with the rest of the data unwritten.
    if (!ok || !sf.release() || !dorvak_layer::FlashWaitNotBusy(cam)) return false;
  } while (i < len);
  return true;
}

// Plain sensor access moves up to 3 bytes per transaction, each piece at
// the same register address.
constexpr long kSensorPiece = 3;

// Unprotect, then one erase; the two codes of the erase entry points.
template <class Erase>
BOOL unprotectAndErase(Camera& cam, SERIAL_FLASH_TYPE sft, Erase erase) {
  // The two failures are recorded through fail with different codes: protect removal gives
  // EC_DisableFlashWriteProtectFail, and the erase gives EC_EraseFlashFail. The erase is not tried
  // if the unprotect fails.
  if (!dorvak_layer::RemoveWriteProtect(cam, sft)) return fail(cam, EC_DisableFlashWriteProtectFail);
  if (!erase()) return fail(cam, EC_EraseFlashFail);
  return 1;
}

}  // namespace

extern "C" {

// ============================================================== start-up

void DorvakCam_SetLogHandler(void (*fn)(int stream, const char* line, void* user), void* user) {
  dorvak_log::SetHandler(fn, user);
}

BOOL DorvakCam_Init(const char* vidpid) {
  // Repeated Init calls are answered at once while the flag is set.
  if (camera_init) return 1;
  // Uses libusb's default context; a negative return is a libusb error. This path prints a message
  // but leaves gEC as it was.
  if (libusb_init(nullptr) < 0) {
    dorvak_log::Print(dorvak_log::kStderr, "failed to initialise libusb\n");
    return 0;
  }
  // Any result other than 1 counts as no device. camera_init stays FALSE, so a later Init runs the
  // whole sequence again.
  if (LibUsb_EnumDevice(vidpid) != 1) {
    gEC = EC_NoFindDevice;
    return 0;
  }
  camera_init = TRUE;
  return 1;
}

BOOL DorvakCam_UnInit(void) {
  // Returns 0 when isOpen() does not hold, without closing anything.
  if (!isOpen()) return 0;
  LibUsb_CloseDevice();
  camera_init = FALSE;
  return 1;
}

// gEC is reported only while isOpen() holds; otherwise the answer is EC_UnKnow, whatever gEC
// holds.
ERROR_CODE DorvakCam_GetErrorCode(void) { return isOpen() ? gEC : EC_UnKnow; }

unsigned int DorvakCamera_num(void) { return Get_Devices_num(); }

// Forwards to the layer; max is the number of entries out can hold.
unsigned int DorvakCam_GetDeviceStatus(DorvakCam_DeviceStatus* out, unsigned int max) {
  return LibUsb_GetFoundDevices(out, max);
}

void DorvakCamera_SetDevicesID(unsigned int ID) {
  // The check is done on the full unsigned value before narrowing to BYTE. With 2 devices, ID 256
  // is ignored instead of wrapping to index 0.
  if (ID >= Get_Devices_num()) return;  // checked before the 8-bit index is formed
  SET_DevicesID(static_cast<BYTE>(ID));
}

// The two libusb kinds are answered before any table lookup. Other kinds outside the table range,
// and values not in the chosen table, give nullptr. Every string returned is static.
const char* DorvakCam_GetName(int kind, int value) {
  if (kind == DCN_UsbError) return isUsbError(value) ? libusb_error_name(value) : nullptr;
  if (kind == DCN_UsbErrorText) return isUsbError(value) ? libusb_strerror(value) : nullptr;
  // The bound comes from the array length, so it follows kNameTables when a table is added.
  if (kind < 0 || kind >= static_cast<int>(sizeof kNameTables / sizeof kNameTables[0])) return nullptr;
  const NameTable& table = kNameTables[kind];
  for (size_t i = 0; i < table.count; ++i)
    if (table.names[i].value == value) return table.names[i].name;
  return nullptr;
}

// The layer reads any 8 characters (other characters than digits count as
// 0); a caller that checks its input first gets the same reading.
BOOL DorvakCam_ParseVidPid(const char* vidpid, unsigned short* vid, unsigned short* pid) {
  // strnlen with limit 9 scans at most 9 characters, so exactly 8 are required. "0c45636b" passes;
  // a longer string stops at 9 and fails without being read further.
  if (vidpid == nullptr || vid == nullptr || pid == nullptr || strnlen(vidpid, 9) != 8) return 0;
  // Every character must be a hex digit. The cast to unsigned char keeps negative char values out
  // of isxdigit.
  for (int i = 0; i < 8; ++i)
    if (!isxdigit(static_cast<unsigned char>(vidpid[i]))) return 0;
  return VidPidStringToInt(vidpid, vid, pid);
}

// ==================================================== cameras as objects

BOOL DorvakCam_ListCameras(const char* vidpid, DorvakCam_CameraInfo* out, unsigned int max, unsigned int* count) {
  return dorvak_layer::ListCameras(vidpid, out, max, count);
}

// A camera is opened only when both match and camera are given. why starts as a refusal, so bad
// arguments report {EC_UnKnow, DCF_Refused, 0}. On success the caller owns *camera and frees it
// with DorvakCam_Close.
BOOL DorvakCam_Open(const DorvakCam_Match* match, DorvakCam_Camera** camera, DorvakCam_Error* error) {
  DorvakCam_Error why = {EC_UnKnow, DCF_Refused, 0};
  std::unique_ptr<Camera> opened;
  if (match != nullptr && camera != nullptr) opened = dorvak_layer::OpenCamera(*match, &why);
  // release() hands ownership to the caller; on failure *camera is set to null.
  if (camera != nullptr) *camera = opened.release();
  // Success gives a zero-initialised error; any failure copies why.
  if (error != nullptr) *error = camera != nullptr && *camera != nullptr ? DorvakCam_Error{} : why;
  return camera != nullptr && *camera != nullptr;
}

// Frees a camera from DorvakCam_Open; a null camera is a no-op for delete.
void DorvakCam_Close(DorvakCam_Camera* camera) { delete camera; }

DorvakCam_Error DorvakCam_CamGetError(const DorvakCam_Camera* camera) {
  // A null camera reports the same refusal triple that Open uses for bad arguments.
  if (camera == nullptr) return {EC_UnKnow, DCF_Refused, 0};
  return camera->lastError;
}

BOOL DorvakCam_CamGetLocation(const DorvakCam_Camera* camera, DorvakCam_UsbLocation* location) {
  if (camera == nullptr || location == nullptr) return 0;
  *location = camera->location;
  return 1;
}

// Clearing the callback also clears user, so no stale user pointer stays stored.
BOOL DorvakCam_CamSetCancel(DorvakCam_Camera* camera, int (*cancelled)(void* user), void* user) {
  if (camera == nullptr) return 0;
  camera->cancelCheck = cancelled;
  camera->cancelUser = cancelled != nullptr ? user : nullptr;
  return 1;
}

BOOL DorvakCam_CamSetDetachWhileStreaming(DorvakCam_Camera* camera, int allow) {
  if (camera == nullptr) return 0;
  // Any non-zero allow counts as true.
  camera->detachWhileStreaming = allow != 0;
  return 1;
}

// ======================================================= device information

BOOL DorvakCam_CamRestartDevice(DorvakCam_Camera* camera) {
  // Each Cam... operation runs its body through onCamera. The flat form below passes the selected
  // camera through flat.
  return onCamera(camera, [](Camera& cam) { return dorvak_layer::RestartUsb(cam); });
}
BOOL DorvakCam_RestartDevice(void) {
  return flat([](DorvakCam_Camera* c) { return DorvakCam_CamRestartDevice(c); });
}

BOOL DorvakCam_CamGetSerialNumber(DorvakCam_Camera* camera, unsigned char* pData, long len) {
  // Reads the DPS_SerialNumber slot; at most len bytes, with no length reported back.
  return onCamera(camera, [&](Camera& cam) { return readDescriptorString(cam, pData, len, DPS_SerialNumber); });
}
BOOL DorvakCam_GetSerialNumber(unsigned char* pData, long len) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamGetSerialNumber(c, pData, len); });
}

BOOL DorvakCam_CamGetString(DorvakCam_Camera* camera, int which, unsigned char* pData, long len, long* length) {
  // which comes from the caller; a value with no layout slot is refused by readDescriptorString.
  return onCamera(camera, [&](Camera& cam) { return readDescriptorString(cam, pData, len, which, length); });
}

BOOL DorvakCam_CamGetManufacturer(DorvakCam_Camera* camera, unsigned char* pData, long len) {
  return onCamera(camera, [&](Camera& cam) { return readDescriptorString(cam, pData, len, DPS_Manufacturer); });
}
BOOL DorvakCam_GetManufacturer(unsigned char* pData, long len) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamGetManufacturer(c, pData, len); });
}

BOOL DorvakCam_CamGetProduct(DorvakCam_Camera* camera, unsigned char* pData, long len) {
  return onCamera(camera, [&](Camera& cam) { return readDescriptorString(cam, pData, len, DPS_Product); });
}
BOOL DorvakCam_GetProduct(unsigned char* pData, long len) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamGetProduct(c, pData, len); });
}

BOOL DorvakCam_CamGetString3(DorvakCam_Camera* camera, unsigned char* pData, long len) {
  return onCamera(camera, [&](Camera& cam) { return readDescriptorString(cam, pData, len, DPS_String3); });
}
BOOL DorvakCam_GetString3(unsigned char* pData, long len) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamGetString3(c, pData, len); });
}

BOOL DorvakCam_CamGetInterface(DorvakCam_Camera* camera, unsigned char* pData, long len) {
  return onCamera(camera, [&](Camera& cam) { return readDescriptorString(cam, pData, len, DPS_Interface); });
}
BOOL DorvakCam_GetInterface(unsigned char* pData, long len) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamGetInterface(c, pData, len); });
}

BOOL DorvakCam_CamGetVidPid(DorvakCam_Camera* camera, unsigned char* pData, long len) {
  return onCamera(camera, [&](Camera& cam) {
    // The caller's buffer must hold the 4 ID bytes; a shorter or null buffer is refused.
    if (len < 4 || pData == nullptr) return refuse(cam);
    uint64_t start = 0, end = 0, crc = 0;
    // nullptr with length 0 makes DiscoverLayout read the layout from flash. Only the table start
    // is used here.
    if (!dorvak_layer::DiscoverLayout(cam, nullptr, 0, &start, &end, &crc)) return 0;
    BYTE ids[4] = {};
    // The IDs sit at kVidPidOffset from the parameter table start; the 64-bit sum is narrowed to a
    // 32-bit flash address.
    if (!dorvak_layer::ReadFlash(cam, static_cast<uint32_t>(start + dorvak_layout::kVidPidOffset), ids, sizeof ids))
      return 0;
    // Only 4 bytes are copied, so the rest of a larger buffer is untouched. They go through a
    // local array, so pData is unchanged if the flash read fails.
    memcpy(pData, ids, sizeof ids);
    return 1;
  });
}
BOOL DorvakCam_GetVidPid(unsigned char* pData, long len) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamGetVidPid(c, pData, len); });
}

BOOL DorvakCam_CamXuRead(DorvakCam_Camera* camera, unsigned char* pData, unsigned int length, unsigned char unitID,
                         unsigned char cs) {
  return onCamera(camera, [&](Camera& cam) { return dorvak_layer::RawRead(cam, pData, length, unitID, cs); });
}
BOOL DorvakCam_XuRead(unsigned char* pData, unsigned int length, unsigned char unitID, unsigned char cs) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamXuRead(c, pData, length, unitID, cs); });
}

BOOL DorvakCam_CamXuWrite(DorvakCam_Camera* camera, unsigned char* pData, unsigned int length, unsigned char unitID,
                          unsigned char cs) {
  return onCamera(camera, [&](Camera& cam) { return dorvak_layer::RawWrite(cam, pData, length, unitID, cs); });
}
BOOL DorvakCam_XuWrite(unsigned char* pData, unsigned int length, unsigned char unitID, unsigned char cs) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamXuWrite(c, pData, length, unitID, cs); });
}

BOOL DorvakCam_CamGetAsicRomType(DorvakCam_Camera* camera, DSP_ROM_TYPE* romType) {
  return onCamera(camera, [&](Camera& cam) {
    // romType is required. The identified type is stored and 1 is returned even when it is
    // DRT_Unknow; chip id and architecture are dropped.
    if (romType == nullptr) return refuse(cam);
    BYTE chipId = 0;
    DSP_ARCH_TYPE arch = DAT_UNKNOW;
    *romType = dorvak_layer::IdentifyChip(cam, &chipId, &arch);
    return 1;
  });
}
BOOL DorvakCam_GetAsicRomType(DSP_ROM_TYPE* romType) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamGetAsicRomType(c, romType); });
}

BOOL DorvakCam_CamGetChipId(DorvakCam_Camera* camera, unsigned char* chipId, DSP_ARCH_TYPE* archType) {
  return onCamera(camera, [&](Camera& cam) {
    BYTE id = 0;
    DSP_ARCH_TYPE arch = DAT_UNKNOW;
    // Unlike GetAsicRomType, a DRT_Unknow result counts as failure here. Both outputs are optional
    // and are written only on success.
    if (dorvak_layer::IdentifyChip(cam, &id, &arch) == DRT_Unknow) return 0;
    if (chipId != nullptr) *chipId = id;
    if (archType != nullptr) *archType = arch;
    return 1;
  });
}
BOOL DorvakCam_GetChipId(unsigned char* chipId, DSP_ARCH_TYPE* archType) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamGetChipId(c, chipId, archType); });
}

BOOL DorvakCam_CamGetAsicRomVersion(DorvakCam_Camera* camera, unsigned char* pData, long len) {
  constexpr long kRomVersionLength = 8;
  return onCamera(camera, [&](Camera& cam) {
    // The buffer must hold the full 8-byte version. The read goes into a local array first, so
    // pData is unchanged on failure.
    if (pData == nullptr || len < kRomVersionLength) return refuse(cam);
    BYTE rom[kRomVersionLength] = {};
    if (!dorvak_layer::ReadRomVersion(cam, rom)) return 0;
    memcpy(pData, rom, sizeof rom);
    return 1;
  });
}
BOOL DorvakCam_GetAsicRomVersion(unsigned char* pData, long len) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamGetAsicRomVersion(c, pData, len); });
}

// ======================================================= firmware layout

BOOL DorvakCam_CamGetParamTableLayoutFromFW(DorvakCam_Camera* camera, const unsigned char* pFW, long lFwLength,
                                            uint64_t* paraTableStartAddr, uint64_t* paraTableEndAddr,
                                            uint64_t* crcAddr) {
  return onCamera(camera, [&](Camera& cam) {
    // A firmware image is required: null or a length of 0 or less is refused.
    if (pFW == nullptr || lFwLength <= 0) return refuse(cam);
    return dorvak_layer::DiscoverLayout(cam, pFW, static_cast<uint64_t>(lFwLength), paraTableStartAddr,
                                        paraTableEndAddr, crcAddr);
  });
}
BOOL DorvakCam_GetParamTableLayoutFromFW(const unsigned char* pFW, long lFwLength, uint64_t* paraTableStartAddr,
                                         uint64_t* paraTableEndAddr, uint64_t* crcAddr) {
  return flat([&](DorvakCam_Camera* c) {
    return DorvakCam_CamGetParamTableLayoutFromFW(c, pFW, lFwLength, paraTableStartAddr, paraTableEndAddr, crcAddr);
  });
}

BOOL DorvakCam_CamGetParamTableLayoutFromFlash(DorvakCam_Camera* camera, uint64_t* paraTableStartAddr,
                                               uint64_t* paraTableEndAddr, uint64_t* crcAddr) {
  return onCamera(camera, [&](Camera& cam) {
    // No image (nullptr, 0) makes DiscoverLayout read from the device's flash instead.
    return dorvak_layer::DiscoverLayout(cam, nullptr, 0, paraTableStartAddr, paraTableEndAddr, crcAddr);
  });
}
BOOL DorvakCam_GetParamTableLayoutFromFlash(uint64_t* paraTableStartAddr, uint64_t* paraTableEndAddr,
                                            uint64_t* crcAddr) {
  return flat([&](DorvakCam_Camera* c) {
    return DorvakCam_CamGetParamTableLayoutFromFlash(c, paraTableStartAddr, paraTableEndAddr, crcAddr);
  });
}

// ============================================================= registers

BOOL DorvakCam_CamAsicRegisterRead(DorvakCam_Camera* camera, unsigned short addr, unsigned char* pData, long len) {
  return onCamera(camera, [&](Camera& cam) {
    if (!bufferOk(pData, len)) return refuse(cam);
    USHORT reg = addr;
    // One register per byte, with the address advancing each time. USHORT wraps, so addr 0xFFFF
    // with len 2 reads 0xFFFF and then 0x0000.
    for (long i = 0; i < len; ++i, ++reg) {
      BYTE v = 0;
      // Success is exactly 1. Reading stops at the first failure, and bytes already read stay in
      // pData.
      if (dorvak_layer::ReadRegister(cam, reg, &v) != 1) return 0;
      pData[i] = v;
    }
    return 1;
  });
}
BOOL DorvakCam_AsicRegisterRead(unsigned short addr, unsigned char* pData, long len) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamAsicRegisterRead(c, addr, pData, len); });
}

BOOL DorvakCam_CamAsicRegisterWrite(DorvakCam_Camera* camera, unsigned short addr, unsigned char* pData, long len) {
  return onCamera(camera, [&](Camera& cam) {
    if (!bufferOk(pData, len)) return refuse(cam);
    USHORT reg = addr;
    for (long i = 0; i < len; ++i, ++reg)
      if (dorvak_layer::WriteRegister(cam, reg, pData[i]) != 1) return 0;
    return 1;
  });
}
BOOL DorvakCam_AsicRegisterWrite(unsigned short addr, unsigned char* pData, long len) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamAsicRegisterWrite(c, addr, pData, len); });
}

BOOL DorvakCam_CamSensorRegisterRead(DorvakCam_Camera* camera, unsigned char slaveId, unsigned short addr,
                                     unsigned char* pData, long len) {
  return onCamera(camera, [&](Camera& cam) {
    if (!bufferOk(pData, len)) return refuse(cam);
    len = nonNegative(len);
    BYTE scratch[kSensorPiece] = {};
    // Moves at most three bytes per transaction, every piece at the same addr. len 7 gives pieces
    // of 3, 3 and 1. Each piece goes through scratch and then n bytes are copied.
    for (long done = 0; done < len; done += kSensorPiece) {
      const long n = len - done < kSensorPiece ? len - done : kSensorPiece;
      if (dorvak_layer::SensorRead(cam, slaveId, addr, scratch, n) != 1) return 0;
      memcpy(pData + done, scratch, static_cast<size_t>(n));
    }
    return 1;
  });
}
BOOL DorvakCam_SensorRegisterRead(unsigned char slaveId, unsigned short addr, unsigned char* pData, long len) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamSensorRegisterRead(c, slaveId, addr, pData, len); });
}

BOOL DorvakCam_CamSensorRegisterWrite(DorvakCam_Camera* camera, unsigned char slaveId, unsigned short addr,
                                      unsigned char* pData, long len) {
  return onCamera(camera, [&](Camera& cam) {
    if (!bufferOk(pData, len)) return refuse(cam);
    len = nonNegative(len);
    for (long done = 0; done < len; done += kSensorPiece) {
      const long n = len - done < kSensorPiece ? len - done : kSensorPiece;
      // Pieces are sent straight from the caller's buffer, also each at the same addr.
      if (dorvak_layer::SensorWrite(cam, slaveId, addr, pData + done, n) != 1) return 0;
    }
    return 1;
  });
}
BOOL DorvakCam_SensorRegisterWrite(unsigned char slaveId, unsigned short addr, unsigned char* pData, long len) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamSensorRegisterWrite(c, slaveId, addr, pData, len); });
}

// Number of bytes needed to send addr: 0x50 gives 1, 0x1234 gives 2, 0x123456 gives 3, anything
// larger gives 4. Values up to 0xFF, negatives included, give 1.
LONG GetByteLengthFormAddr(LONG addr) {
  if (addr <= 0xFF) return 1;
  if (addr <= 0xFFFF) return 2;
  if (addr <= 0xFFFFFF) return 3;
  return 4;
}

BOOL DorvakCam_CamSensorRegisterCustomRead(DorvakCam_Camera* camera, unsigned char slaveId, long addr,
                                           unsigned char* pData, long len, BOOL pollSCL) {
  return onCamera(camera, [&](Camera& cam) {
    if (!bufferOk(pData, len)) return refuse(cam);
    len = nonNegative(len);
    USHORT value = 0;
    long running = addr;
    long i = 0;
    // Reads 16-bit pairs, high byte first, advancing the address by 2. Width is recomputed for
    // each pair, so addr 0xFE with len 4 uses width 1 for the pair at 0xFE and width 2 for the
    // pair at 0x100.
    for (; i + 1 < len; i += 2, running += 2) {
      const USHORT width = static_cast<USHORT>(GetByteLengthFormAddr(running));
      if (!dorvak_layer::SensorCustomRead(cam, slaveId, static_cast<USHORT>(running), width, &value, 2, pollSCL))
        return 0;
      pData[i] = static_cast<BYTE>(value >> 8);
      pData[i + 1] = static_cast<BYTE>(value & 0xFF);
    }
    // An odd len ends with a single-byte read, whose low byte is stored.
    if (i < len) {
      const USHORT width = static_cast<USHORT>(GetByteLengthFormAddr(running));
      if (!dorvak_layer::SensorCustomRead(cam, slaveId, static_cast<USHORT>(running), width, &value, 1, pollSCL))
        return 0;
      pData[i] = static_cast<BYTE>(value & 0xFF);
    }
    return 1;
  });
}
BOOL DorvakCam_SensorRegisterCustomRead(unsigned char slaveId, long addr, unsigned char* pData, long len,
                                        BOOL pollSCL) {
  return flat([&](DorvakCam_Camera* c) {
    return DorvakCam_CamSensorRegisterCustomRead(c, slaveId, addr, pData, len, pollSCL);
  });
}

BOOL DorvakCam_CamSensorRegisterCustomWrite(DorvakCam_Camera* camera, unsigned char slaveId, long addr,
                                            unsigned char* pData, long len, BOOL pollSCL) {
  return onCamera(camera, [&](Camera& cam) {
    if (!bufferOk(pData, len)) return refuse(cam);
    len = nonNegative(len);
    long running = addr;
    long i = 0;
    for (; i + 1 < len; i += 2, running += 2) {
      // Pairs are big-endian: pData[i] = 0x12 and pData[i + 1] = 0x34 send 0x1234.
      const USHORT value = static_cast<USHORT>(pData[i] * 256 + pData[i + 1]);
      const USHORT width = static_cast<USHORT>(GetByteLengthFormAddr(running));
      if (!dorvak_layer::SensorCustomWrite(cam, slaveId, static_cast<USHORT>(running), width, value, 2, pollSCL))
        return 0;
    }
    if (i < len) {
      const USHORT width = static_cast<USHORT>(GetByteLengthFormAddr(running));
      // Here i == len - 1, so pData[len - 1] is the one byte left over from an odd len.
      if (!dorvak_layer::SensorCustomWrite(cam, slaveId, static_cast<USHORT>(running), width, pData[len - 1], 1,
                                           pollSCL))
        return 0;
    }
    return 1;
  });
}
BOOL DorvakCam_SensorRegisterCustomWrite(unsigned char slaveId, long addr, unsigned char* pData, long len,
                                         BOOL pollSCL) {
  return flat([&](DorvakCam_Camera* c) {
    return DorvakCam_CamSensorRegisterCustomWrite(c, slaveId, addr, pData, len, pollSCL);
  });
}

// ========================================================== serial flash

BOOL DorvakCam_CamGetSerialFlashType(DorvakCam_Camera* camera, SERIAL_FLASH_TYPE* sft) {
  return onCamera(camera, [&](Camera& cam) {
    if (sft == nullptr) return refuse(cam);
    *sft = dorvak_layer::FlashIdentify(cam);
    return 1;
  });
}
BOOL DorvakCam_GetSerialFlashType(SERIAL_FLASH_TYPE* sft) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamGetSerialFlashType(c, sft); });
}

BOOL DorvakCam_CamSerialFlashRead(DorvakCam_Camera* camera, long addr, unsigned char* pData, long len) {
  return onCamera(camera, [&](Camera& cam) {
    if (!bufferOk(pData, len)) return refuse(cam);
    return dorvak_layer::ReadFlash(cam, addr, pData, len);
  });
}
BOOL DorvakCam_SerialFlashRead(long addr, unsigned char* pData, long len) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamSerialFlashRead(c, addr, pData, len); });
}

BOOL DorvakCam_CamSerialFlashWrite(DorvakCam_Camera* camera, long addr, unsigned char* pData, long len) {
  return onCameraWriting(camera, [&](Camera& cam) {
    if (!bufferOk(pData, len)) return refuse(cam);
    // The result of WritePieces is turned into the 0/1 BOOL convention.
    return dorvak_flash::WritePieces(cam, addr, pData, len) ? 1 : 0;
  });
}
BOOL DorvakCam_SerialFlashWrite(long addr, unsigned char* pData, long len) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamSerialFlashWrite(c, addr, pData, len); });
}

BOOL DorvakCam_CamSerialFlashSectorWrite(DorvakCam_Camera* camera, long addr, unsigned char* pData, long len,
                                         SERIAL_FLASH_TYPE sft) {
  return onCameraWriting(camera, [&](Camera& cam) {
    // With SFT_UNKNOW the buffer check is skipped and the call goes straight to the layer. For
    // other types, a null buffer with a positive length is refused.
    if (sft != SFT_UNKNOW && !bufferOk(pData, nonNegative(len))) return refuse(cam);
    return dorvak_layer::WriteFlashSector(cam, addr, pData, nonNegative(len), sft);
  });
}
BOOL DorvakCam_SerialFlashSectorWrite(long addr, unsigned char* pData, long len, SERIAL_FLASH_TYPE sft) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamSerialFlashSectorWrite(c, addr, pData, len, sft); });
}

BOOL DorvakCam_CamDisableSerialFlashWriteProtect(DorvakCam_Camera* camera, SERIAL_FLASH_TYPE sft) {
  return onCameraWriting(camera, [&](Camera& cam) {
    // Failure is recorded with the unprotect error code through fail.
    if (!dorvak_layer::RemoveWriteProtect(cam, sft)) return fail(cam, EC_DisableFlashWriteProtectFail);
    return 1;
  });
}
BOOL DorvakCam_DisableSerialFlashWriteProtect(SERIAL_FLASH_TYPE sft) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamDisableSerialFlashWriteProtect(c, sft); });
}

BOOL DorvakCam_CamEraseBlockFlash(DorvakCam_Camera* camera, long addr, SERIAL_FLASH_TYPE sft) {
  return onCameraWriting(camera, [&](Camera& cam) {
    // The block erase runs only after the write protect has been removed.
    return unprotectAndErase(cam, sft, [&] { return dorvak_layer::EraseFlashBlock(cam, addr, sft); });
  });
}
BOOL DorvakCam_EraseBlockFlash(long addr, SERIAL_FLASH_TYPE sft) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamEraseBlockFlash(c, addr, sft); });
}

BOOL DorvakCam_CamEraseSectorFlash(DorvakCam_Camera* camera, long addr, SERIAL_FLASH_TYPE sft) {
  return onCameraWriting(camera, [&](Camera& cam) {
    return unprotectAndErase(cam, sft, [&] { return dorvak_layer::EraseFlashSector(cam, addr, sft); });
  });
}
BOOL DorvakCam_EraseSectorFlash(long addr, SERIAL_FLASH_TYPE sft) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamEraseSectorFlash(c, addr, sft); });
}

BOOL DorvakCam_CamEraseSerialFlash(DorvakCam_Camera* camera, SERIAL_FLASH_TYPE sft) {
  return onCameraWriting(camera, [&](Camera& cam) {
    return unprotectAndErase(cam, sft, [&] { return dorvak_layer::EraseFlashChip(cam, sft); });
  });
}
BOOL DorvakCam_EraseSerialFlash(SERIAL_FLASH_TYPE sft) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamEraseSerialFlash(c, sft); });
}

BOOL DorvakCam_CamSerialFlashCustomRead(DorvakCam_Camera* camera, long addr, unsigned char* pData, long len) {
  return onCamera(camera, [&](Camera& cam) {
    if (!bufferOk(pData, len)) return refuse(cam);
    len = nonNegative(len);
    const dorvak_flash::Controller sf = customSteps(cam);
    // Takes the flash out of the ASIC's hands and selects the chip before the read command.
    bool ok = sf.manualMode(true) && sf.select();
    // The command byte goes out without a ready wait; each address byte is
    // awaited.
    ok = ok && dorvak_layer::WriteRegister(cam, kCustomReadCommandRegister, kFlashRead) && sf.shift(kFlashRead);
    for (int k = 0; ok && k < 3; ++k) {
      // Address bytes go high first, into 0x1089 to 0x108B and onto the bus. addr 0x012345 gives
      // 0x01, then 0x23, then 0x45; only the low 24 bits are used.
      const BYTE b = static_cast<BYTE>((addr >> (16 - 8 * k)) & 0xFF);
      ok = dorvak_layer::WriteRegister(cam, kCustomReadAddressRegisters[k], b) && sf.send(b);
    }
    // Bytes are clocked in one at a time, stopping at the first failure.
    for (long i = 0; ok && i < len; ++i) ok = sf.receive(&pData[i]);
    // leaveManualMode runs whether or not the read succeeded, so the flash always goes back to the
    // ASIC. Success needs both the read and the release.
    const bool released = leaveManualMode(sf);
    return ok && released ? 1 : 0;
  });
}
BOOL DorvakCam_SerialFlashCustomRead(long addr, unsigned char* pData, long len) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamSerialFlashCustomRead(c, addr, pData, len); });
}

BOOL DorvakCam_CamSerialFlashSectorCustomWrite(DorvakCam_Camera* camera, long addr, unsigned char* pData, long len,
                                               SERIAL_FLASH_TYPE sft) {
  return onCameraWriting(camera, [&](Camera& cam) {
    if (!bufferOk(pData, len)) return refuse(cam);
    len = nonNegative(len);
    // These failures return 0 without the error codes that the erase entry points record through
    // fail.
    if (!dorvak_layer::RemoveWriteProtect(cam, sft)) return 0;
    if (!dorvak_layer::EraseFlashSector(cam, addr, sft)) return 0;
    // Fixed one-second wait for the sector erase before the controller is polled.
    sleep(1);  // sector erase time
    if (!dorvak_layer::FlashControllerWaitReady(cam)) return 0;
    const dorvak_flash::Controller sf = customSteps(cam);
    // Manual mode and a first write enable come before programming. SST chips take bytes through
    // auto-increment program; all others take page programs, each with its own write enable.
    bool ok = sf.manualMode(true) && sf.command(kFlashWriteEnable);
    if (ok) ok = sft == SFT_SST ? programAutoIncrement(cam, addr, pData, len) : programPages(cam, addr, pData, len);
    // Manual mode is left on every path after entering it, including a failed write.
    const bool released = leaveManualMode(sf);
    return ok && released ? 1 : 0;
  });
}
BOOL DorvakCam_SerialFlashSectorCustomWrite(long addr, unsigned char* pData, long len, SERIAL_FLASH_TYPE sft) {
  return flat([&](DorvakCam_Camera* c) {
    return DorvakCam_CamSerialFlashSectorCustomWrite(c, addr, pData, len, sft);
  });
}

}  // extern "C"
