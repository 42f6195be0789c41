/* Lists the attached cameras through the installed camera SDK, from C:
 * the public header is plain C and the library needs nothing else. */
#include <stdio.h>

#include "DorvakCamera.h"

int main(void) {
  if (!DorvakCam_Init("4e7a91c3")) {
    fprintf(stderr, "consumer_camera: no camera (error code %d)\n", (int)DorvakCam_GetErrorCode());
    return 1;
  }
  const unsigned int count = DorvakCamera_num();
  for (unsigned int id = 0; id < count; ++id) {
    DorvakCamera_SetDevicesID(id);
    unsigned char chip = 0;
    DSP_ARCH_TYPE arch = DAT_UNKNOW;
    if (!DorvakCam_GetChipId(&chip, &arch)) {
      fprintf(stderr, "consumer_camera: camera %u does not identify its chip\n", id);
      DorvakCam_UnInit();
      return 1;
    }
    printf("consumer_camera: camera %u, chip 0x%02X\n", id, chip);
  }
  DorvakCam_UnInit();
  printf("consumer_camera: %u cameras\n", count);
  return count > 0 ? 0 : 1;
}
