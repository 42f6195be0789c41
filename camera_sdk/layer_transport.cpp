// Extension-unit transport: every exchange with a camera's ASIC is a UVC
// class request to interface 0 of that camera, addressed to the extension
// unit its ASIC answers on.
#include "camera_object.h"
#include "firmware_layout.h"
#include "sdk_messages.h"
#include "video_node.h"

#include <libusb.h>

#include <errno.h>
#include <string.h>

namespace dorvak_layer {
namespace {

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

// A transfer on the camera's own unit.  A camera whose unit no probe found
// has nowhere to send it: the transfer fails there, before libusb, with
// what kept the probe from finding one.
int onUnit(Camera& cam, bool toHost, uint8_t cs, BYTE* data, uint16_t length) {
  if (cam.handle != nullptr && cam.unit == kNoUnit) {
    cam.usbFailed(cam.noUnitError);
    return cam.noUnitError;
  }
  return XuTransfer(cam, toHost, cs, cam.unit, data, length);
}
int setCur(Camera& cam, uint8_t cs, BYTE* data, uint16_t length) { return onUnit(cam, false, cs, data, length); }
int getCur(Camera& cam, uint8_t cs, BYTE* data, uint16_t length) { return onUnit(cam, true, cs, data, length); }

// A read: the SET_CUR names what is wanted (its own result is not looked
// at: the answer tells), the GET_CUR brings the answer into `packet`.
int requestAndRead(Camera& cam, uint8_t cs, BYTE* packet, uint16_t length) {
  setCur(cam, cs, packet, length);
  return getCur(cam, cs, packet, length);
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
BOOL flashDataTransfer(Camera& cam, bool read, int64_t addr, BYTE* data, BYTE count) {
  const TransferKind kind = read ? kFlashDataRead : kFlashDataWrite;
  if (count > 8) count = 8;
  if (!flashDataRequestOk(addr, data, count)) {
    cam.failedBecause(DCF_Refused);
    return transferFailed(kind, LIBUSB_ERROR_INVALID_PARAM);
  }
  BYTE packet[kDataPacket];
  buildFlashDataRequest(packet, addr, count, read);
  if (!read && count) memcpy(packet + 3, data, count);
  const int r = read ? requestAndRead(cam, kSelectorFlashData, packet, kDataPacket)
                     : setCur(cam, kSelectorFlashData, packet, kDataPacket);
  if (r < 0) return transferFailed(kind, r);
  if (read && count) memcpy(data, packet + 3, count);
  return 1;
}

// What an errno of a video node's query means in libusb's terms, so that
// the camera's error record reads the same whichever way the query went.
int usbErrorOfErrno(int error) {
  switch (error) {
    case EPIPE: return LIBUSB_ERROR_PIPE;
    case ETIMEDOUT: return LIBUSB_ERROR_TIMEOUT;
    case ENODEV: return LIBUSB_ERROR_NO_DEVICE;
    case ENOENT: return LIBUSB_ERROR_NOT_FOUND;
    case EBUSY: return LIBUSB_ERROR_BUSY;
    case EACCES: return LIBUSB_ERROR_ACCESS;
    case EINVAL: return LIBUSB_ERROR_INVALID_PARAM;
    default: return LIBUSB_ERROR_IO;
  }
}

// The request through the camera's video node.  A stall is the unit's own
// answer to a request it does not serve (the probe meets it): said only by
// the result, as over USB; every other refusal is said naming the node.
int nodeTransfer(Camera& cam, bool toHost, uint8_t cs, uint16_t wIndex, BYTE* data, uint16_t length) {
  const uint8_t unit = static_cast<uint8_t>(wIndex >> 8);
  const int r = NodeQuery(cam.videoFd, toHost, unit, cs, data, length);
  if (r >= 0) return r;
  cam.nodeErrno = -r;
  if (-r != EPIPE && !(cam.probing && -r == ENOENT))
    dorvak_log::Print(dorvak_log::kStderr, "video node %s refused %s of unit %u selector %u: %s\n",
                      cam.videoNode.c_str(), toHost ? "GET_CUR" : "SET_CUR", unit, cs, strerror(-r));
  return usbErrorOfErrno(-r);
}

BOOL rawTransfer(Camera& cam, bool toHost, BYTE* data, uint32_t length, BYTE unitID, BYTE cs) {
  if (length > 0xFFFF || (data == nullptr && length != 0)) return 0;
  const uint16_t wIndex = static_cast<uint16_t>(unitID << 8);
  return XuTransfer(cam, toHost, cs, wIndex, data, static_cast<uint16_t>(length)) >= 0;
}

}  // namespace

int XuTransfer(Camera& cam, bool toHost, uint8_t cs, uint16_t wIndex, BYTE* data, uint16_t length) {
  int r = LIBUSB_ERROR_NO_DEVICE;
  if (cam.videoFd >= 0)
    r = nodeTransfer(cam, toHost, cs, wIndex, data, length);
  else if (cam.handle != nullptr)
    r = libusb_control_transfer(cam.handle, toHost ? kGetCurRequestType : kSetCurRequestType,
                                toHost ? kGetCur : kSetCur, static_cast<uint16_t>(cs << 8), wIndex, data, length,
                                kTransferTimeoutMs);
  if (r < 0) cam.usbFailed(r);
  return r;
}

BOOL ReadRegister(Camera& cam, USHORT addr, BYTE* value) {
  if (value == nullptr) return 0;
  BYTE packet[kRegisterPacket] = {static_cast<BYTE>(addr & 0xFF), static_cast<BYTE>(addr >> 8), 0x00, 0xFF};
  const int r = requestAndRead(cam, kSelectorRegister, packet, kRegisterPacket);
  if (r < 0) return transferFailed(kRegisterRead, r);
  *value = packet[2];
  return 1;
}

BOOL WriteRegister(Camera& cam, USHORT addr, BYTE value) {
  BYTE packet[kRegisterPacket] = {static_cast<BYTE>(addr & 0xFF), static_cast<BYTE>(addr >> 8), value, 0x00};
  const int r = setCur(cam, kSelectorRegister, packet, kRegisterPacket);
  if (r < 0) return transferFailed(kRegisterWrite, r);
  return 1;
}

BOOL ReadRom(Camera& cam, int64_t addr, BYTE* data) {
  if (data == nullptr) return 0;
  BYTE packet[kDataPacket] = {static_cast<BYTE>(addr & 0xFF), static_cast<BYTE>((addr >> 8) & 0xFF), 0x08};
  const int r = requestAndRead(cam, kSelectorRom, packet, kDataPacket);
  if (r < 0) return transferFailed(kRomRead, r);
  memcpy(data, packet + 3, 8);
  return 1;
}

BOOL ReadFlashData(Camera& cam, int64_t addr, BYTE* data, BYTE count) {
  return flashDataTransfer(cam, true, addr, data, count);
}

BOOL WriteFlashData(Camera& cam, int64_t addr, const BYTE* data, BYTE count) {
  // A write only reads `data`.
  return flashDataTransfer(cam, false, addr, const_cast<BYTE*>(data), count);
}

BOOL QueryMemoryType(Camera& cam, BYTE* type) {
  if (type == nullptr) return 0;
  BYTE packet[kDataPacket] = {};
  if (getCur(cam, kSelectorMemType, packet, kDataPacket) < 0) return 0;
  *type = packet[2];
  return 1;
}

BOOL RawRead(Camera& cam, BYTE* data, uint32_t length, BYTE unitID, BYTE cs) {
  return rawTransfer(cam, true, data, length, unitID, cs);
}

BOOL RawWrite(Camera& cam, BYTE* data, uint32_t length, BYTE unitID, BYTE cs) {
  return rawTransfer(cam, false, data, length, unitID, cs);
}

}  // namespace dorvak_layer
