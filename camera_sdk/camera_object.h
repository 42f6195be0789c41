// The camera object and the ASIC access layer's operations on it (not
// installed).
//
// A camera owns everything the layer learns about one attached device:
// its libusb handle and claimed interface, the extension unit its ASIC
// answers on, the register map of its architecture, the identification of
// its serial flash, its ROM model, and the error record of the call in
// progress.  Operations reach a camera only through the camera they are
// given; none of them reads process-wide camera state, so cameras are
// independent and two threads may each use their own.
//
// The operations are grouped by concern, one source file each:
//   layer_transport.cpp       extension-unit control transfers
//   layer_register_map.cpp    register map, chip identification, bit operations
//   layer_sensor.cpp          the image sensor behind the ASIC's I2C master
//   layer_flash_protocol.cpp  the flash controller's steps, waits, identification
//   layer_flash_data.cpp      flash reads and writes, write protection, erases
//   layer_layout.cpp          where the firmware keeps its parameter table
//   layer_rom.cpp             ROM model identification, USB restart
//   camera_object.cpp         opening, preparing, probing, listing, closing
// The flat interface's LibUsb_ functions (Osrel.cpp) are one-line forwards
// to these on the selected camera.
#ifndef DORVAK_CAMERA_OBJECT_H
#define DORVAK_CAMERA_OBJECT_H

#include "DorvakCamera.h"
#include "util.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace dorvak_layer {

// wIndex of the ASIC's transfers on extension unit 3 and 4 (interface 0).
constexpr USHORT kUnit3 = 0x0300;
constexpr USHORT kUnit4 = 0x0400;
// No unit answered the last probe: the camera is probed again before its
// next call, and its ASIC transfers fail until a probe succeeds.
constexpr USHORT kNoUnit = 0;

// What the flash's identification commands answered and the command-set
// row found for them; all zero until identified (row 0: nothing found).
struct FlashIdentification {
  BYTE manufacturer = 0, device1 = 0, device2 = 0, cmdRow = 0;
};

// What one call on a camera met on its way: the error code it stored (the
// last one, as the flat interface's gEC would hold it), the first libusb
// error of its USB calls and the first that was not a stall, and the
// reason where the code that failed knew it.  A stall is the ASIC's answer
// to a unit or request it does not serve (a probe meets one on the wrong
// unit), not a fault of the link; a SET_CUR's own result is not looked at
// by the requests, so a time-out there shows otherwise only as the stall
// of the GET_CUR after it.
struct CallRecord {
  ERROR_CODE code = EC_UnKnow;
  int usbError = 0;
  int linkError = 0;
  int failure = DCF_None;
};

}  // namespace dorvak_layer

// The opaque camera of the public interface.  Used by one thread at a time.
struct DorvakCam_Camera {
  DorvakCam_Camera();
  ~DorvakCam_Camera();
  DorvakCam_Camera(const DorvakCam_Camera&) = delete;
  DorvakCam_Camera& operator=(const DorvakCam_Camera&) = delete;

  // ------------------------------------------------------------ USB
  libusb_context* context = nullptr;  // null: libusb's default context (the flat interface's cameras)
  bool ownsContext = false;           // the camera ends its context at close
  libusb_device* device = nullptr;    // referenced while the camera holds it
  libusb_device_handle* handle = nullptr;
  bool interfacePrepared = false;     // interface 0 detached or claimed here: given back at close
  DorvakCam_UsbLocation location = {};

  // ------------------------------------------------------------ video node
  // While the kernel's video driver has the camera, a camera object reaches
  // its extension unit through one of the driver's video nodes instead of
  // detaching it (which would end any stream): -1 when it does not.
  int videoFd = -1;
  std::string videoNode;        // "/dev/video2" while videoFd is open
  bool detachWhileStreaming = false;  // a flash write may end another program's stream
  // The unit probe runs: a node's "no such unit" (ENOENT) is then the
  // probe's expected answer on the unit the camera does not have, said
  // only when no unit answers (nodeErrno: the last errno of a query).
  bool probing = false;
  int nodeErrno = 0;

  // ------------------------------------------------------------ ASIC
  USHORT unit = dorvak_layer::kUnit3;  // wIndex of ASIC transfers
  int noUnitError = 0;                 // kNoUnit: why the last probe found none, what its transfers fail with
  DSP_ARCH_INFO map;                   // register map of the chip's architecture
  dorvak_layer::FlashIdentification flash;
  uint32_t romId = 0;                  // row of RomInfo

  // ------------------------------------------------------------ cancellation
  int (*cancelCheck)(void* user) = nullptr;  // DorvakCam_CamSetCancel
  void* cancelUser = nullptr;

  // Whether the caller asked the call in progress to stop; when it did, the
  // call fails with DCF_Cancelled.
  bool cancelled() {
    if (cancelCheck == nullptr || cancelCheck(cancelUser) == 0) return false;
    failedBecause(DCF_Cancelled);
    return true;
  }

  // ------------------------------------------------------------ errors
  dorvak_layer::CallRecord call;  // the call in progress, or the last one
  DorvakCam_Error lastError = {};  // what the last public call left

  // Records of the call in progress.
  void store(ERROR_CODE code) { call.code = code; }
  void usbFailed(int error);
  void failedBecause(int failure) {
    if (call.failure == DCF_None) call.failure = failure;
  }
  // A new call: nothing met yet.
  void beginCall() { call = {}; }
  // The end of a public call: success clears the camera's error, a failure
  // keeps what the call met.
  void endCall(bool ok);
};

namespace dorvak_layer {

using Camera = DorvakCam_Camera;

// ======================================================== layer_transport.cpp

// One class request to interface 0 with the caller's selector and wIndex
// (unit << 8), over USB or, while the camera has a video node open, as the
// node's UVCIOC_CTRL_QUERY; libusb's result (a node's errno in libusb's
// terms).  Without a handle LIBUSB_ERROR_NO_DEVICE.
int XuTransfer(Camera& cam, bool toHost, uint8_t cs, uint16_t wIndex, BYTE* data, uint16_t length);
BOOL ReadRegister(Camera& cam, USHORT addr, BYTE* value);
BOOL WriteRegister(Camera& cam, USHORT addr, BYTE value);
BOOL ReadRom(Camera& cam, int64_t addr, BYTE* data);  // stores 8 bytes
// Flash-data transfers of up to 8 bytes at addresses 0 to 0x3FFFF.
BOOL ReadFlashData(Camera& cam, int64_t addr, BYTE* data, BYTE count);
BOOL WriteFlashData(Camera& cam, int64_t addr, const BYTE* data, BYTE count);
BOOL QueryMemoryType(Camera& cam, BYTE* type);
// Raw GET_CUR / SET_CUR with the caller's unit and selector (at most 0xFFFF bytes).
BOOL RawRead(Camera& cam, BYTE* data, uint32_t length, BYTE unitID, BYTE cs);
BOOL RawWrite(Camera& cam, BYTE* data, uint32_t length, BYTE unitID, BYTE cs);

// ===================================================== layer_register_map.cpp

BOOL SelectRegisterMap(Camera& cam, DSP_ARCH_TYPE arch);
BOOL ReadChipId(Camera& cam, int64_t idAddr, BYTE* chipId);
// Identifies the chip and makes its register map the camera's.  Either
// output pointer may be null.
DSP_ROM_TYPE IdentifyChip(Camera& cam, BYTE* chipId, DSP_ARCH_TYPE* arch);
// Read-modify-write of one bit (0-7); 0 for a bad bit or a failed read.
BOOL SetRegisterBit(Camera& cam, USHORT addr, BYTE bit);
BOOL ClearRegisterBit(Camera& cam, USHORT addr, BYTE bit);
// The register masked with 1 << bit; 0 for a bad bit or a failed read.
BYTE ReadRegisterBit(Camera& cam, USHORT addr, BYTE bit);

// ========================================================== layer_sensor.cpp

BOOL SensorCustomWrite(Camera& cam, BYTE slaveID, USHORT addr, USHORT addrByteNum, USHORT data,
                       int64_t dataByteNum, BOOL pollSCL);
BOOL SensorCustomRead(Camera& cam, BYTE slaveID, USHORT addr, USHORT addrByteNum, USHORT* data,
                      int64_t dataByteNum, BOOL pollSCL);
// Up to 3 bytes at a 16-bit sensor register address, as one I2C transaction
// (a read first writes the address, then reads the bytes).
BOOL SensorRead(Camera& cam, BYTE slaveID, USHORT addr, BYTE* data, int64_t len);
BOOL SensorWrite(Camera& cam, BYTE slaveID, USHORT addr, const BYTE* data, int64_t len);

// ================================================== layer_flash_protocol.cpp
// (the controller's byte-level steps are in flash_steps.h)

BOOL FlashControllerWaitReady(Camera& cam);
// Polls the flash's status register until its busy bit clears.
BOOL FlashWaitNotBusy(Camera& cam);
void FlashReadId(Camera& cam, BYTE cmd, BYTE dummyNum, BYTE devIdNum);
SERIAL_FLASH_TYPE FlashSearch(Camera& cam);
SERIAL_FLASH_TYPE FlashIdentify(Camera& cam);

// ====================================================== layer_flash_data.cpp

BOOL ReadFlash(Camera& cam, int64_t addr, BYTE* data, int64_t len);
// Unprotects, erases the sector holding `addr`, waits 1 s and programs.
BOOL WriteFlashSector(Camera& cam, int64_t addr, const BYTE* data, int64_t len, SERIAL_FLASH_TYPE sft);
BOOL RemoveWriteProtect(Camera& cam, SERIAL_FLASH_TYPE sft);
BOOL EraseFlashSector(Camera& cam, int64_t addr, SERIAL_FLASH_TYPE sft);
BOOL EraseFlashBlock(Camera& cam, int64_t addr, SERIAL_FLASH_TYPE sft);
// A sector erase whose end is awaited on the flash's busy bit.
BOOL EraseFlashSectorAwaited(Camera& cam, int64_t addr, SERIAL_FLASH_TYPE sft);
// The chip erase is awaited here.
BOOL EraseFlashChip(Camera& cam, SERIAL_FLASH_TYPE sft);

// ========================================================== layer_layout.cpp

// Where the parameter table of the camera's ROM model lies, from the
// sector table of `image` (`length` bytes) or, when it is null, of the
// flash.  0 when the model has no layout or the image is too short.
BOOL DiscoverLayout(Camera& cam, const BYTE* image, uint64_t length, uint64_t* start, uint64_t* end,
                    uint64_t* crc);
// `count` (may be null): the number of characters stored.
BOOL ReadStringSetting(Camera& cam, BYTE* text, uint32_t size, uint32_t offset, BOOL descriptorForm,
                       uint32_t* count = nullptr);

// ============================================================= layer_rom.cpp

BOOL ReadRomVersionPlain(Camera& cam, BYTE* romVersion);  // 8 bytes, no refinement
BOOL ReadRomVersion(Camera& cam, BYTE* romVersion);       // 8 bytes
BOOL RestartUsb(Camera& cam);

// ========================================================= camera_object.cpp

// A flash write or erase needs interface 0 of the camera's own: a camera
// that reaches its unit through a video node detaches the video driver
// first and goes on over USB.  Refused (DCF_Streaming, with a line naming
// the camera) while another program streams from the camera, unless the
// camera allows that (detachWhileStreaming).  1 when the camera may write.
// With `streaming`, the caller says the refusal itself: the node that
// streams is stored there, and no line is written.
BOOL TakeInterfaceForFlashWrite(Camera& cam, std::string* streaming = nullptr);

// Probes unit 3, then unit 4, for a known chip; the unit that answers
// becomes the camera's (kNoUnit when neither does, with the message).
USHORT FindExtensionUnit(Camera& cam);
// A camera of the flat interface's last probe left without a unit is probed
// again before its next call.
void ProbeAgainIfLost(Camera& cam);

// "bus-port.port..." of a device, "" when libusb cannot tell its ports.
void UsbLocationOf(libusb_device* dev, DorvakCam_UsbLocation* out);
// The listing state of a libusb error of an open or a claim.
int DeviceStateOfUsbError(int error);

// Interface 0 made the camera's: the kernel driver detached, then up to 3
// claims, each failed one followed by a detach and configuration 1.  With
// `verbose` each failed claim is reported as the flat enumeration reports
// it.  0, or libusb's error of the last attempt.
int ClaimInterface(Camera& cam, bool verbose);
// Whether another program holds interface 0: claimed and given back at
// once, the kernel driver as it was.  0, or libusb's error of the claim.
int ProbeClaim(libusb_device_handle* handle);

// A camera over an open handle of `dev` (referenced here) in `context`.
std::unique_ptr<Camera> CameraOnHandle(libusb_context* context, libusb_device* dev, libusb_device_handle* handle);
// Gives back interface 0 where the camera took it, closes the handle and
// drops the device; the context stays (the caller's, or ended by the
// camera's destructor when it owns it).
void ReleaseCamera(Camera& cam);

// The public interface's listing and opening, each on a context of its own.
BOOL ListCameras(const char* vidpid, DorvakCam_CameraInfo* out, unsigned int max, unsigned int* count);
std::unique_ptr<Camera> OpenCamera(const DorvakCam_Match& match, DorvakCam_Error* error);

}  // namespace dorvak_layer

#endif  // DORVAK_CAMERA_OBJECT_H
