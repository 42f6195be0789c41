// ASIC access layer, flat interface: the table of cameras opened by the
// last enumeration, the selected camera, and the layer's operations as
// LibUsb_ functions on it.  Each camera is an object of its own
// (camera_object.h); the process-wide variables below are the flat
// interface's selection and views of the selected camera, never state a
// camera reads (flat_selection.h).
#include "Osrel.h"

#include "DorvakCamera.h"
#include "ROMData.h"
#include "camera_object.h"
#include "flash_steps.h"
#include "flat_selection.h"
#include "sdk_messages.h"

#include <libusb.h>

#include <string.h>

#include <memory>

using dorvak_layer::Camera;

extern "C" {

// ------------------------------------------------------------------ state

libusb_device** devs = nullptr;
libusb_device_handle* devh = nullptr;
libusb_device_handle* devh1[DORVAK_MAX_DEVICES] = {};
BYTE devices_num = 0;
BYTE devices_ID = 0;
USHORT g_CurDspExtendUnitID = dorvak_layer::kUnit3;

// Start values: the first architecture's map, as a camera not yet
// identified has it.
USHORT dspIdAddr = 0x101F, sfRdyAddr = 0x1084, usbResetAddr = 0x1073, gpioInputAddr = 0x1005,
       gpioOutputAddr = 0x1006, gpioOEAddr = 0x1007, sfModeAddr = 0x1080, sfCSAddr = 0x1091,
       sfWriteDataAddr = 0x1082, sfReadDataAddr = 0x1083, sfReadWriteTriggerAddr = 0x1081,
       i2cDev = 0x10D0, i2cMode = 0x10D9, i2cTrg = 0x10D7, i2cSclSelOD = 0x10D8,
       i2cSlaveID = 0x10D1, i2cDataArrStartAddr = 0x10D2;

BYTE sfManufactureID = 0, sfDeviceID1 = 0, sfDeviceID2 = 0, ubSFLib_CmdID = 0;

uint32_t uiRomID = 0;

ERROR_CODE gEC = EC_UnKnow;

}  // extern "C"

namespace {

// ------------------------------------------------------------ selection

// True between a successful enumeration and the close: the layer then
// holds the device list, the cameras and one reference to the default
// libusb context.
bool s_open = false;
// The cameras the last enumeration opened, in its order (devh1 holds their
// handles).
std::unique_ptr<Camera> s_cameras[DORVAK_MAX_DEVICES];

// The camera the flat calls reach while none is selected: no device, so
// its transfers fail.
Camera& detached() {
  static Camera camera;
  return camera;
}
Camera* s_selected = nullptr;  // null: detached()

Camera& selected() { return s_selected != nullptr ? *s_selected : detached(); }

// --------------------------------------------------------- flat variables

// What the flat variables showed at the end of the last flat call.
struct Shown {
  USHORT unit;
  DSP_ARCH_INFO map;
  dorvak_layer::FlashIdentification flash;
  uint32_t romId;
};
Shown s_shown = {dorvak_layer::kUnit3,
                 {0x101F, 0x1084, 0x1073, 0x1005, 0x1006, 0x1007, 0x1080, 0x1091, 0x1082, 0x1083, 0x1081, 0x10D0,
                  0x10D9, 0x10D7, 0x10D8, 0x10D1, 0x10D2},
                 {},
                 0};

struct MapVariable {
  USHORT* flat;
  USHORT DSP_ARCH_INFO::*field;
};
const MapVariable kMapVariables[] = {
    {&dspIdAddr, &DSP_ARCH_INFO::asicIdAddr},
    {&sfRdyAddr, &DSP_ARCH_INFO::sfRdyAddr},
    {&usbResetAddr, &DSP_ARCH_INFO::usbResetAddr},
    {&gpioInputAddr, &DSP_ARCH_INFO::gpioInputAddr},
    {&gpioOutputAddr, &DSP_ARCH_INFO::gpioOutputAddr},
    {&gpioOEAddr, &DSP_ARCH_INFO::gpioOEAddr},
    {&sfModeAddr, &DSP_ARCH_INFO::sfModeAddr},
    {&sfCSAddr, &DSP_ARCH_INFO::sfCSAddr},
    {&sfWriteDataAddr, &DSP_ARCH_INFO::sfWriteDataAddr},
    {&sfReadDataAddr, &DSP_ARCH_INFO::sfReadDataAddr},
    {&sfReadWriteTriggerAddr, &DSP_ARCH_INFO::sfReadWriteTriggerAddr},
    {&i2cDev, &DSP_ARCH_INFO::i2cDev},
    {&i2cMode, &DSP_ARCH_INFO::i2cMode},
    {&i2cTrg, &DSP_ARCH_INFO::i2cTrg},
    {&i2cSclSelOD, &DSP_ARCH_INFO::i2cSclSelOD},
    {&i2cSlaveID, &DSP_ARCH_INFO::i2cSlaveID},
    {&i2cDataArrStartAddr, &DSP_ARCH_INFO::i2cDataArrStartAddr},
};

struct FlashVariable {
  BYTE* flat;
  BYTE dorvak_layer::FlashIdentification::*field;
};
const FlashVariable kFlashVariables[] = {
    {&sfManufactureID, &dorvak_layer::FlashIdentification::manufacturer},
    {&sfDeviceID1, &dorvak_layer::FlashIdentification::device1},
    {&sfDeviceID2, &dorvak_layer::FlashIdentification::device2},
    {&ubSFLib_CmdID, &dorvak_layer::FlashIdentification::cmdRow},
};

// A flat variable a caller wrote since it was shown changes the camera.
void takeWrittenVariables(Camera& cam) {
  if (g_CurDspExtendUnitID != s_shown.unit) cam.unit = g_CurDspExtendUnitID;
  for (const MapVariable& v : kMapVariables)
    if (*v.flat != s_shown.map.*v.field) cam.map.*v.field = *v.flat;
  for (const FlashVariable& v : kFlashVariables)
    if (*v.flat != s_shown.flash.*v.field) cam.flash.*v.field = *v.flat;
  if (uiRomID != s_shown.romId) cam.romId = uiRomID;
}

void show(const Camera& cam) {
  g_CurDspExtendUnitID = cam.unit;
  for (const MapVariable& v : kMapVariables) *v.flat = cam.map.*v.field;
  for (const FlashVariable& v : kFlashVariables) *v.flat = cam.flash.*v.field;
  uiRomID = cam.romId;
  s_shown = {cam.unit, cam.map, cam.flash, cam.romId};
}

// No camera selected: the variables keep what they show, as the state of
// the camera without a device.
void selectNone() {
  takeWrittenVariables(selected());
  Camera& none = detached();
  none.unit = s_shown.unit;
  none.map = s_shown.map;
  none.flash = s_shown.flash;
  none.romId = s_shown.romId;
  s_selected = nullptr;
  devh = nullptr;
}

// ------------------------------------------------------------- devices

// Gives back every camera and the device list and resets the table.
void releaseDevices() {
  selectNone();
  for (std::unique_ptr<Camera>& cam : s_cameras) cam.reset();
  for (libusb_device_handle*& h : devh1) h = nullptr;
  if (devs != nullptr) libusb_free_device_list(devs, 1);
  devs = nullptr;
  devices_num = 0;
  devices_ID = 0;
}

// A failed enumeration leaves nothing behind, the default context included.
BOOL failEnumeration() {
  releaseDevices();
  libusb_exit(nullptr);
  return 0;
}

// Every camera of the identifier that the last enumeration saw; kept past
// a failed enumeration and the close so that a caller can say why none or
// not all of them opened.
constexpr unsigned kMaxFound = 32;
DorvakCam_DeviceStatus s_found[kMaxFound] = {};
unsigned s_foundCount = 0;

void recordFound(libusb_device* dev, int index, int usbError, int state) {
  if (s_foundCount >= kMaxFound) return;
  s_found[s_foundCount++] = {libusb_get_bus_number(dev), libusb_get_device_address(dev), index, state, usbError};
}

// The first opened camera, which the enumeration probes, did not answer as
// a camera: its entry says so, with libusb's code of the first transfer
// that failed other than by a stall, so that a caller never takes it for
// an opened one.
BOOL failProbe(const Camera& first) {
  for (unsigned i = 0; i < s_foundCount; ++i)
    if (s_found[i].index == 0)
      s_found[i] = {s_found[i].bus, s_found[i].address, -1, DCS_NoAnswer, first.call.linkError};
  return failEnumeration();
}

// Opens a matching device into the table: the first one opened is claimed
// (with the enumeration's messages), any other one only probed for another
// program's claim, so that it stays as it was until it is selected.  0, or
// libusb's error of the open or the claim.
int openIntoTable(libusb_device* dev) {
  libusb_device_handle* h = nullptr;
  const int opened = libusb_open(dev, &h);
  if (opened < 0) return opened;
  std::unique_ptr<Camera> cam = dorvak_layer::CameraOnHandle(nullptr, dev, h);
  if (cam == nullptr) {
    libusb_close(h);
    return LIBUSB_ERROR_NO_MEM;
  }
  const bool primary = devices_num == 0;
  const int claim = primary ? dorvak_layer::ClaimInterface(*cam, true) : dorvak_layer::ProbeClaim(h);
  if (claim < 0) {
    if (primary) dorvak_log::Print(dorvak_log::kStdout, "usb claim interface failed\n");
    return claim;  // the camera gives the handle back
  }
  devh1[devices_num] = h;
  s_cameras[devices_num] = std::move(cam);
  return 0;
}

}  // namespace

namespace dorvak_flat {

Camera& Enter() {
  Camera& cam = selected();
  takeWrittenVariables(cam);
  return cam;
}

void Leave(Camera& cam) {
  show(cam);
  if (cam.call.code != EC_UnKnow) gEC = cam.call.code;
}

}  // namespace dorvak_flat

using dorvak_flat::Forward;
using dorvak_flat::Layer;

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
  selectNone();
  devs = list;
  s_foundCount = 0;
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
    dorvak_log::Print(dorvak_log::kStdout, "%04x:%04x (bus %d, device %d)\n", desc.idVendor, desc.idProduct,
                      libusb_get_bus_number(devs[i]), libusb_get_device_address(devs[i]));
    const int failed = openIntoTable(devs[i]);
    if (failed < 0) {
      recordFound(devs[i], -1, failed, dorvak_layer::DeviceStateOfUsbError(failed));
      continue;
    }
    recordFound(devs[i], devices_num, 0, DCS_Opened);
    ++devices_num;
  }
  if (s_cameras[0] == nullptr) return failEnumeration();  // no camera of that identifier could be opened

  // The first camera is selected: its unit and chip decide.
  Camera& first = *s_cameras[0];
  s_selected = &first;
  devices_ID = 0;
  devh = first.handle;
  first.beginCall();
  const bool identified = dorvak_layer::FindExtensionUnit(first) != dorvak_layer::kNoUnit &&
                          dorvak_layer::IdentifyChip(first, nullptr, nullptr) != DRT_Unknow;
  show(first);
  if (!identified) return failProbe(first);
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
  if (ID >= devices_num || s_cameras[ID] == nullptr) return;
  dorvak_flat::Enter();  // what was written belongs to the camera selected so far
  Camera& cam = *s_cameras[ID];
  s_selected = &cam;
  devices_ID = ID;
  devh = cam.handle;
  if (libusb_kernel_driver_active(cam.handle, 0) == 1) libusb_detach_kernel_driver(cam.handle, 0);
  // A refused claim shows in the probe below: the transfers fail.
  libusb_claim_interface(cam.handle, 0);
  cam.interfacePrepared = true;
  dorvak_log::Print(dorvak_log::kStdout, "devices_ID=%d\n", ID);
  // The camera's own unit and register map; when no unit answers, none:
  // its transfers fail until a later call finds one.
  cam.beginCall();
  dorvak_layer::FindExtensionUnit(cam);
  dorvak_flat::Leave(cam);
}

USHORT GetUVCExtendUnitID(void) {
  return Forward([](Camera& cam) {
    cam.beginCall();
    return dorvak_layer::FindExtensionUnit(cam);
  });
}

// ================================================================= transfers

BOOL LibUsb_ReadFromASIC(USHORT addr, BYTE* pValue) {
  return Layer([&](Camera& cam) { return dorvak_layer::ReadRegister(cam, addr, pValue); });
}
BOOL LibUsb_WriteToASIC(USHORT addr, BYTE value) {
  return Layer([&](Camera& cam) { return dorvak_layer::WriteRegister(cam, addr, value); });
}
BOOL LibUsb_ReadFromROM(int64_t addr, BYTE* data) {
  return Layer([&](Camera& cam) { return dorvak_layer::ReadRom(cam, addr, data); });
}
BOOL LibUsb_ReadDataFormFlash(int64_t addr, BYTE* pData, BYTE dataLen) {
  return Layer([&](Camera& cam) { return dorvak_layer::ReadFlashData(cam, addr, pData, dataLen); });
}
BOOL LibUsb_WriteDataToFlash(int64_t addr, BYTE* pData, BYTE dataLen) {
  return Layer([&](Camera& cam) { return dorvak_layer::WriteFlashData(cam, addr, pData, dataLen); });
}
BOOL LibUsb_GetMemType(BYTE* pMemType) {
  return Layer([&](Camera& cam) { return dorvak_layer::QueryMemoryType(cam, pMemType); });
}
BOOL LibUsb_Read(BYTE* pData, uint32_t length, BYTE unitID, BYTE cs) {
  return Layer([&](Camera& cam) { return dorvak_layer::RawRead(cam, pData, length, unitID, cs); });
}
BOOL LibUsb_Write(BYTE* pData, uint32_t length, BYTE unitID, BYTE cs) {
  return Layer([&](Camera& cam) { return dorvak_layer::RawWrite(cam, pData, length, unitID, cs); });
}
BOOL XU_Read(BYTE* pData, uint32_t length, BYTE unitID, BYTE cs) { return LibUsb_Read(pData, length, unitID, cs); }
BOOL XU_Write(BYTE* pData, uint32_t length, BYTE unitID, BYTE cs) { return LibUsb_Write(pData, length, unitID, cs); }

// ============================================================ register map

BOOL LibUsb_SetAsicArchInfo(DSP_ARCH_TYPE dspArchType) {
  return Layer([&](Camera& cam) { return dorvak_layer::SelectRegisterMap(cam, dspArchType); });
}
BOOL LibUsb_GetChipID(int64_t idAddr, BYTE* pChipID) {
  return Layer([&](Camera& cam) { return dorvak_layer::ReadChipId(cam, idAddr, pChipID); });
}
DSP_ROM_TYPE LibUsb_GetChipRomType(BYTE* dspChipID, DSP_ARCH_TYPE* dspArchType) {
  return Layer([&](Camera& cam) { return dorvak_layer::IdentifyChip(cam, dspChipID, dspArchType); });
}
BOOL LibUsb_EnableAsicRegisterBit(USHORT addr, BYTE bit) {
  return Layer([&](Camera& cam) { return dorvak_layer::SetRegisterBit(cam, addr, bit); });
}
BOOL LibUsb_DisableAsicRegisterBit(USHORT addr, BYTE bit) {
  return Layer([&](Camera& cam) { return dorvak_layer::ClearRegisterBit(cam, addr, bit); });
}
BYTE LibUsb_ReadBitFormAsic(USHORT addr, BYTE bit) {
  return Layer([&](Camera& cam) { return dorvak_layer::ReadRegisterBit(cam, addr, bit); });
}

// ================================================================== sensor

BOOL LibUsb_CustomWriteToSensor(BYTE slaveID, USHORT addr, USHORT addrByteNum, USHORT data, int64_t dataByteNum,
                                BOOL pollSCL) {
  return Layer([&](Camera& cam) {
    return dorvak_layer::SensorCustomWrite(cam, slaveID, addr, addrByteNum, data, dataByteNum, pollSCL);
  });
}
BOOL LibUsb_CustomReadFromSensor(BYTE slaveID, USHORT addr, USHORT addrByteNum, USHORT* pData, int64_t dataByteNum,
                                 BOOL pollSCL) {
  return Layer([&](Camera& cam) {
    return dorvak_layer::SensorCustomRead(cam, slaveID, addr, addrByteNum, pData, dataByteNum, pollSCL);
  });
}
BOOL LibUsb_ReadFromSensor(BYTE slaveID, USHORT addr, BYTE* pData, int64_t len) {
  return Layer([&](Camera& cam) { return dorvak_layer::SensorRead(cam, slaveID, addr, pData, len); });
}
BOOL LibUsb_WriteToSensor(BYTE slaveID, USHORT addr, BYTE* pData, int64_t len) {
  return Layer([&](Camera& cam) { return dorvak_layer::SensorWrite(cam, slaveID, addr, pData, len); });
}

// ============================================================ flash protocol

BOOL LibUsb_SFWaitReady(void) {
  return Layer([](Camera& cam) { return dorvak_layer::FlashControllerWaitReady(cam); });
}
BOOL LibUsb_SFCMDreadStatus(void) {
  return Layer([](Camera& cam) { return dorvak_layer::FlashWaitNotBusy(cam); });
}
void LibUsb_ReadSFID(BYTE cmd, BYTE dummyNum, BYTE devIdNum) {
  Layer([&](Camera& cam) { dorvak_layer::FlashReadId(cam, cmd, dummyNum, devIdNum); });
}
SERIAL_FLASH_TYPE LibUsb_SerialFlashSearch(void) {
  return Layer([](Camera& cam) { return dorvak_layer::FlashSearch(cam); });
}
SERIAL_FLASH_TYPE LibUsb_SerialFlashIdentify(void) {
  return Layer([](Camera& cam) { return dorvak_layer::FlashIdentify(cam); });
}
BOOL LibUsb_GetSerialFlashType(SERIAL_FLASH_TYPE* sft) {
  if (sft == nullptr) return 0;
  *sft = LibUsb_SerialFlashIdentify();
  return 1;
}

// =============================================================== flash data

BOOL LibUsb_ReadFormSF(int64_t addr, BYTE* pData, int64_t len) {
  return Layer([&](Camera& cam) { return dorvak_layer::ReadFlash(cam, addr, pData, len); });
}
BOOL LibUsb_WriteToSF(int64_t addr, BYTE* pData, int64_t len, SERIAL_FLASH_TYPE sft) {
  return Layer([&](Camera& cam) { return dorvak_layer::WriteFlashSector(cam, addr, pData, len, sft); });
}
BOOL LibUsb_DisableSerialFlashWriteProtect(SERIAL_FLASH_TYPE sft) {
  return Layer([&](Camera& cam) { return dorvak_layer::RemoveWriteProtect(cam, sft); });
}
BOOL LibUsb_EraseSectorForSerialFlash(int64_t addr, SERIAL_FLASH_TYPE sft) {
  return Layer([&](Camera& cam) { return dorvak_layer::EraseFlashSector(cam, addr, sft); });
}
BOOL LibUsb_EraseBlockForSerialFlash(int64_t addr, SERIAL_FLASH_TYPE sft) {
  return Layer([&](Camera& cam) { return dorvak_layer::EraseFlashBlock(cam, addr, sft); });
}
BOOL LibUsb_SerialFlashErase(SERIAL_FLASH_TYPE sft) {
  return Layer([&](Camera& cam) { return dorvak_layer::EraseFlashChip(cam, sft); });
}

// ========================================================== firmware layout

BOOL LibUsb_GetParaTableAndCRCAddrFormFW(BYTE* pFW, uint64_t* paraTableStartAddr, uint64_t* paraTableEndAddr,
                                         uint64_t* crcAddr) {
  if (pFW == nullptr) return 0;
  // The image's length is taken on trust here.
  return Layer([&](Camera& cam) {
    return dorvak_layer::DiscoverLayout(cam, pFW, UINT64_MAX, paraTableStartAddr, paraTableEndAddr, crcAddr);
  });
}
BOOL GetParaTableLayoutOfImage(const BYTE* pFW, uint64_t length, uint64_t* paraTableStartAddr,
                               uint64_t* paraTableEndAddr, uint64_t* crcAddr) {
  if (pFW == nullptr) return 0;
  return Layer([&](Camera& cam) {
    return dorvak_layer::DiscoverLayout(cam, pFW, length, paraTableStartAddr, paraTableEndAddr, crcAddr);
  });
}
BOOL LibUsb_GetParaTableAndCRCAddrFormSF(uint64_t* paraTableStartAddr, uint64_t* paraTableEndAddr,
                                         uint64_t* crcAddr) {
  return Layer([&](Camera& cam) {
    return dorvak_layer::DiscoverLayout(cam, nullptr, 0, paraTableStartAddr, paraTableEndAddr, crcAddr);
  });
}
BOOL LibUsb_GetStringSettingFormSF(BYTE* pbyString, uint32_t stringSize, uint32_t StringOffset,
                                   BOOL bIsCRCProtect) {
  return Layer([&](Camera& cam) {
    return dorvak_layer::ReadStringSetting(cam, pbyString, stringSize, StringOffset, bIsCRCProtect);
  });
}

// ====================================================================== ROM

BOOL LibUsb_DefGetAsicRomVersion(BYTE* romVersion) {
  return Layer([&](Camera& cam) { return dorvak_layer::ReadRomVersionPlain(cam, romVersion); });
}
BOOL LibUsb_GetAsicRomVersion(BYTE* romVersion) {
  return Layer([&](Camera& cam) { return dorvak_layer::ReadRomVersion(cam, romVersion); });
}
BOOL LibUsb_RestartDevice(void) {
  return Layer([](Camera& cam) { return dorvak_layer::RestartUsb(cam); });
}

}  // extern "C"
