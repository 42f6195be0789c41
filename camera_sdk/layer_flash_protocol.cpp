// Serial-flash command protocol: the flash controller's byte-level steps
// (manual mode, chip select, shifting bytes out and in), the controller's
// ready flag, the flash's busy bit, and the identification of the flash
// family.
#include "SFData.h"
#include "camera_object.h"
#include "flash_steps.h"

#include <unistd.h>

namespace dorvak_flash {

bool Controller::setControlBit(USHORT reg, BYTE bit, bool on) const {
  if (drive_ == Drive::kSingleBit)
    return on ? dorvak_layer::SetRegisterBit(cam_, reg, bit) : dorvak_layer::ClearRegisterBit(cam_, reg, bit);
  return dorvak_layer::WriteRegister(cam_, reg, on ? static_cast<BYTE>(1u << bit) : BYTE{0});
}

bool Controller::manualMode(bool on) const { return setControlBit(cam_.map.sfModeAddr, 0, on); }
bool Controller::select() const { return setControlBit(cam_.map.sfCSAddr, 0, false); }
bool Controller::release() const { return setControlBit(cam_.map.sfCSAddr, 0, true); }
bool Controller::shift(BYTE b) const {
  return dorvak_layer::WriteRegister(cam_, cam_.map.sfWriteDataAddr, b) &&
         setControlBit(cam_.map.sfReadWriteTriggerAddr, 0, true);
}
bool Controller::send(BYTE b) const { return shift(b) && dorvak_layer::FlashControllerWaitReady(cam_); }
bool Controller::receive(BYTE* out) const {
  return dorvak_layer::WriteRegister(cam_, cam_.map.sfReadDataAddr, 0) &&
         setControlBit(cam_.map.sfReadWriteTriggerAddr, 1, true) && dorvak_layer::FlashControllerWaitReady(cam_) &&
         dorvak_layer::ReadRegister(cam_, cam_.map.sfReadDataAddr, out);
}
bool Controller::sendAddress(int64_t addr) const {
  return send(static_cast<BYTE>((addr >> 16) & 0xFF)) && send(static_cast<BYTE>((addr >> 8) & 0xFF)) &&
         send(static_cast<BYTE>(addr & 0xFF));
}
bool Controller::command(BYTE opcode) const { return select() && send(opcode) && release(); }

}  // namespace dorvak_flash

namespace dorvak_layer {
namespace {

constexpr BYTE kSfReadStatus = 0x05;
constexpr BYTE kSfStatusBusy = 0x01;

constexpr int kReadyPolls = 50;
constexpr int kStatusPolls = 10000;
constexpr useconds_t kPollPauseUs = 1000;

}  // namespace

BOOL FlashControllerWaitReady(Camera& cam) {
  for (int i = 0; i < kReadyPolls; ++i) {
    if (ReadRegisterBit(cam, cam.map.sfRdyAddr, 0)) return 1;
    usleep(kPollPauseUs);
  }
  return 0;
}

BOOL FlashWaitNotBusy(Camera& cam) {
  // The layer drives the controller by whole-register writes.
  const dorvak_flash::Controller sf(cam, dorvak_flash::Drive::kWholeRegister);
  for (int poll = 0; poll < kStatusPolls; ++poll) {
    BYTE status = 0;
    if (!sf.select() || !sf.send(kSfReadStatus) || !sf.receive(&status)) return 0;
    if (!(status & kSfStatusBusy)) return sf.release();
    usleep(kPollPauseUs);
  }
  return 0;
}

void FlashReadId(Camera& cam, BYTE cmd, BYTE dummyNum, BYTE devIdNum) {
  const dorvak_flash::Controller sf(cam, dorvak_flash::Drive::kWholeRegister);
  FlashIdentification& id = cam.flash;
  sf.manualMode(true);
  sf.select();
  sf.send(cmd);
  for (int i = 0; i < dummyNum; ++i) sf.send(0x00);
  sf.receive(&id.manufacturer);
  if (id.manufacturer == 0x7F) sf.receive(&id.manufacturer);  // continuation code
  sf.receive(&id.device1);
  if (devIdNum == 2)
    sf.receive(&id.device2);
  else
    id.device2 = 0xFF;
  // Ends the command on the flash, so that the next one starts cleanly.
  sf.release();
  sf.manualMode(false);
}

SERIAL_FLASH_TYPE FlashSearch(Camera& cam) {
  const int row = SFData_MatchID(cam.flash.manufacturer, cam.flash.device1, cam.flash.device2);
  cam.flash.cmdRow = cbSFLib_ID[row][SFCMD_INFO_CMD_ID];
  return static_cast<SERIAL_FLASH_TYPE>(cbSFLib_ID[row][SFCMD_INFO_TYPE]);
}

SERIAL_FLASH_TYPE FlashIdentify(Camera& cam) {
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
    FlashReadId(cam, a.cmd, a.dummyNum, a.devIdNum);
    const SERIAL_FLASH_TYPE sft = FlashSearch(cam);
    if (sft != SFT_UNKNOW) return sft;
  }
  return SFT_UNKNOW;
}

}  // namespace dorvak_layer
