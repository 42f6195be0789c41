// Register map and chip identification: which of the two register
// architectures a camera's ASIC has, and bit operations over its registers.
#include "ROMData.h"
#include "camera_object.h"

namespace dorvak_layer {

BOOL SelectRegisterMap(Camera& cam, DSP_ARCH_TYPE arch) {
  if (arch < DAT_FIRST || arch >= DSP_ARCH_COUNT) return 0;
  cam.map = g_AsicArchInfo[arch];
  return 1;
}

BOOL ReadChipId(Camera& cam, int64_t idAddr, BYTE* chipId) {
  return ReadRegister(cam, static_cast<USHORT>(idAddr & 0xFFFF), chipId);
}

DSP_ROM_TYPE IdentifyChip(Camera& cam, BYTE* chipId, DSP_ARCH_TYPE* arch) {
  for (int row = DAT_FIRST; row < DSP_ARCH_COUNT; ++row) {
    BYTE id = 0;
    if (!ReadChipId(cam, g_AsicArchInfo[row].asicIdAddr, &id)) return DRT_Unknow;
    const ChipIdInfo* chip = RomData_FindChip(id);
    if (chip == nullptr) continue;
    // The architecture comes from the table, not from the row that was read.
    if (chipId != nullptr) *chipId = id;
    if (arch != nullptr) *arch = chip->arch;
    SelectRegisterMap(cam, chip->arch);
    return chip->romType;
  }
  return DRT_Unknow;
}

BOOL SetRegisterBit(Camera& cam, USHORT addr, BYTE bit) {
  BYTE v = 0;
  if (bit > 7 || !ReadRegister(cam, addr, &v)) return 0;
  return WriteRegister(cam, addr, static_cast<BYTE>(v | (1u << bit)));
}

BOOL ClearRegisterBit(Camera& cam, USHORT addr, BYTE bit) {
  BYTE v = 0;
  if (bit > 7 || !ReadRegister(cam, addr, &v)) return 0;
  return WriteRegister(cam, addr, static_cast<BYTE>(v & ~(1u << bit)));
}

BYTE ReadRegisterBit(Camera& cam, USHORT addr, BYTE bit) {
  BYTE v = 0;
  if (bit > 7 || !ReadRegister(cam, addr, &v)) return 0;
  return static_cast<BYTE>(v & (1u << bit));
}

}  // namespace dorvak_layer
