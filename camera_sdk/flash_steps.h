// The serial-flash controller's byte-level steps and the flash-data
// transfer in 8-byte pieces, on one camera: written once, in the layer
// (layer_flash_protocol.cpp, layer_flash_data.cpp), and used by the layer
// and the SDK alike.
#ifndef DORVAK_CAMERA_FLASH_STEPS_H
#define DORVAK_CAMERA_FLASH_STEPS_H

#include "camera_object.h"
#include "util.h"

#include <stdint.h>

namespace dorvak_flash {

using dorvak_layer::Camera;

// How the steps drive the controller's control bits (manual mode, chip
// select, trigger).  The layer writes the whole register; the SDK's custom
// operations set or clear the one bit with a read-modify-write, leaving
// the register's other bits as they are.
enum class Drive { kWholeRegister, kSingleBit };

// The steps on the camera's register map; each is a few register
// transfers and true when all of them succeeded.
class Controller {
 public:
  Controller(Camera& cam, Drive drive) : cam_(cam), drive_(drive) {}

  bool manualMode(bool on) const;
  bool select() const;   // chip select active: a command starts
  bool release() const;  // chip select inactive: the command ends
  // Loads the byte and triggers the shift, without awaiting it.
  bool shift(BYTE b) const;
  // shift, then the ready wait.
  bool send(BYTE b) const;
  // Shifts one byte in; stores it only when it was read.
  bool receive(BYTE* out) const;
  // 24-bit address, bits 23-16 first.
  bool sendAddress(int64_t addr) const;
  // A complete one-byte command: select, opcode, release.
  bool command(BYTE opcode) const;

 private:
  bool setControlBit(USHORT reg, BYTE bit, bool on) const;
  Camera& cam_;
  Drive drive_;
};

// Bytes one flash-data transfer moves at the most.
constexpr int64_t kPiece = 8;

// `len` bytes at `addr` in flash-data pieces of 8 bytes and a shorter last
// one.  A read piece starts as 0xFF and only the bytes asked for are kept;
// a short written piece is padded with 0xFF.  A length of 0 or less moves
// nothing and succeeds; false at the first failed piece (the pieces before
// stay done).
bool ReadPieces(Camera& cam, int64_t addr, BYTE* data, int64_t len);
bool WritePieces(Camera& cam, int64_t addr, const BYTE* data, int64_t len);

}  // namespace dorvak_flash

#endif  // DORVAK_CAMERA_FLASH_STEPS_H
