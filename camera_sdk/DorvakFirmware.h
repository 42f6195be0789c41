// Internal to the SDK's firmware procedures (not installed).
#ifndef DORVAK_CAMERA_FIRMWARE_H
#define DORVAK_CAMERA_FIRMWARE_H

#include <stddef.h>

#include "DorvakCamera.h"

namespace dorvak_sdk {

// Where the burners and the parameter-table update take the private copy
// of the caller's image from.  Every procedure gives its copy back before
// it returns; tests replace the functions to simulate an exhausted heap and
// to count the copies still held.
struct WorkingCopyHeap {
  void* (*allocate)(size_t n);
  void (*release)(void* p);
};
extern WorkingCopyHeap g_workingCopyHeap;

// The descriptor patch of the parameter-table update and the custom burn:
// the request's identifiers and strings into `image`, then the table's CRC
// (`start`, `end` and the CRC record `crc` as the layout gives them; crc 0:
// the layout has no CRC record, and none is written).  The caller has
// checked that the table, its slots and its record lie in the image.
void ApplyDescriptorPatch(unsigned char* image, long start, long end, long crc, const ChangeParamInfo& info);

// The flash a parameter-table update with the table at `start` and its CRC
// record at `crc` erases and rewrites: the 16 KiB around the table's start
// and, when it is elsewhere, the CRC record's 4 KiB sector.  The number of
// ranges (1 or 2) in `out`.
struct FlashRange {
  long addr, len;
};
int ParamTableUpdateRanges(long start, long crc, FlashRange out[2]);

}  // namespace dorvak_sdk

#endif  // DORVAK_CAMERA_FIRMWARE_H
