// The image sensor behind the ASIC's I2C master: the host programs the
// master through ASIC register writes at the addresses of the camera's
// register map, starts it and polls its status.
#include "camera_object.h"

#include <string.h>
#include <unistd.h>

namespace dorvak_layer {
namespace {

constexpr BYTE kI2cStart = 0x80;
constexpr BYTE kI2cRead = 0x02;
constexpr BYTE kI2cTrigger = 0x10;
constexpr BYTE kI2cDone = 0x04;
constexpr BYTE kI2cFailed = 0x08;
constexpr int kI2cStatusPolls = 10;
constexpr int kI2cDataRegisters = 5;

// Mode, optional clock polling and open-drain select before a transaction.
bool i2cPrepare(Camera& cam, BOOL pollSCL) {
  if (!WriteRegister(cam, cam.map.i2cMode, 1)) return false;
  if (pollSCL) {
    BYTE mode = 0;
    ReadRegister(cam, cam.map.i2cMode, &mode);
    WriteRegister(cam, cam.map.i2cMode, static_cast<BYTE>(mode | 0x03));
  }
  return WriteRegister(cam, cam.map.i2cSclSelOD, 1);
}

// Control byte (speed bit copied from the register), slave, the five data
// registers, trigger.
bool i2cStart(Camera& cam, BYTE control, BYTE slaveID, const BYTE data[kI2cDataRegisters]) {
  BYTE dev = 0;
  if (!ReadRegister(cam, cam.map.i2cDev, &dev)) return false;
  if (!WriteRegister(cam, cam.map.i2cDev, static_cast<BYTE>(control | (dev & 0x01)))) return false;
  if (!WriteRegister(cam, cam.map.i2cSlaveID, slaveID)) return false;
  for (int i = 0; i < kI2cDataRegisters; ++i)
    if (!WriteRegister(cam, static_cast<USHORT>(cam.map.i2cDataArrStartAddr + i), data[i])) return false;
  return WriteRegister(cam, cam.map.i2cTrg, kI2cTrigger);
}

// Polls the status up to ten times; success is "finished, not failed".
bool i2cWaitDone(Camera& cam) {
  BYTE status = 0;
  for (int i = 0; i < kI2cStatusPolls; ++i) {
    if (!ReadRegister(cam, cam.map.i2cDev, &status)) return false;
    if (status & kI2cDone) break;
    usleep(1);
  }
  return (status & (kI2cDone | kI2cFailed)) == kI2cDone;
}

// The read phase after the register address was written: `count` bytes
// arrive in the last data registers.
bool i2cReadPhase(Camera& cam, BYTE slaveID, int count, BOOL pollSCL) {
  const BYTE zeros[kI2cDataRegisters] = {};
  return i2cPrepare(cam, pollSCL) &&
         i2cStart(cam, static_cast<BYTE>(kI2cStart | kI2cRead | (count << 4)), slaveID, zeros) && i2cWaitDone(cam);
}

// Plain sensor access: a 16-bit register address and up to three data
// bytes fill the master's five data registers.
constexpr int64_t kPlainSensorMax = 3;

}  // namespace

BOOL SensorCustomWrite(Camera& cam, BYTE slaveID, USHORT addr, USHORT addrByteNum, USHORT data,
                       int64_t dataByteNum, BOOL pollSCL) {
  if (!i2cPrepare(cam, pollSCL)) return 0;
  BYTE regs[kI2cDataRegisters] = {};
  int n = 0;
  if (addrByteNum > 1) regs[n++] = static_cast<BYTE>(addr >> 8);
  regs[n++] = static_cast<BYTE>(addr & 0xFF);
  if (dataByteNum > 1) regs[n++] = static_cast<BYTE>(data >> 8);
  regs[n++] = static_cast<BYTE>(data & 0xFF);
  const uint64_t count = uint64_t{addrByteNum} + static_cast<uint64_t>(dataByteNum);
  const BYTE control = static_cast<BYTE>((kI2cStart | (count << 4)) & 0xFF);
  return i2cStart(cam, control, slaveID, regs) && i2cWaitDone(cam);
}

BOOL SensorCustomRead(Camera& cam, BYTE slaveID, USHORT addr, USHORT addrByteNum, USHORT* data,
                      int64_t dataByteNum, BOOL pollSCL) {
  if (dataByteNum == 0 || data == nullptr) return 0;
  const USHORT addrWidth = addrByteNum > 2 ? USHORT{2} : addrByteNum;
  const int dataWidth = dataByteNum > 2 ? 2 : static_cast<int>(dataByteNum);
  if (dataWidth < 0) return 0;
  if (!SensorCustomWrite(cam, slaveID, addr, addrWidth, 0, 0, pollSCL)) return 0;
  if (!i2cReadPhase(cam, slaveID, dataWidth, pollSCL)) return 0;
  BYTE v = 0;
  for (int i = 0; i < 4; ++i)
    if (!ReadRegister(cam, static_cast<USHORT>(cam.map.i2cDataArrStartAddr + i), &v)) return 0;
  if (dataWidth == 2) *data = static_cast<USHORT>(v << 8);
  if (!ReadRegister(cam, static_cast<USHORT>(cam.map.i2cDataArrStartAddr + 4), &v)) return 0;
  if (dataWidth == 2)
    *data = static_cast<USHORT>(*data | v);
  else
    *data = v;
  return 1;
}

BOOL SensorRead(Camera& cam, BYTE slaveID, USHORT addr, BYTE* data, int64_t len) {
  if (len <= 0) return 1;
  if (len > kPlainSensorMax || data == nullptr) return 0;
  const int count = static_cast<int>(len);
  if (!SensorCustomWrite(cam, slaveID, addr, 2, 0, 0, FALSE)) return 0;
  if (!i2cReadPhase(cam, slaveID, count, FALSE)) return 0;
  BYTE bytes[kPlainSensorMax] = {};
  for (int i = 0; i < count; ++i) {
    const int reg = kI2cDataRegisters - count + i;
    if (!ReadRegister(cam, static_cast<USHORT>(cam.map.i2cDataArrStartAddr + reg), &bytes[i])) return 0;
  }
  memcpy(data, bytes, static_cast<size_t>(count));
  return 1;
}

BOOL SensorWrite(Camera& cam, BYTE slaveID, USHORT addr, const BYTE* data, int64_t len) {
  if (len <= 0) return 1;
  if (len > kPlainSensorMax || data == nullptr) return 0;
  const int count = static_cast<int>(len);
  BYTE regs[kI2cDataRegisters] = {static_cast<BYTE>(addr >> 8), static_cast<BYTE>(addr & 0xFF)};
  memcpy(regs + 2, data, static_cast<size_t>(count));
  if (!i2cPrepare(cam, FALSE)) return 0;
  const BYTE control = static_cast<BYTE>(kI2cStart | ((2 + count) << 4));
  return i2cStart(cam, control, slaveID, regs) && i2cWaitDone(cam);
}

}  // namespace dorvak_layer
