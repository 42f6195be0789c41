#include "image_check.h"

#include <climits>

#include "DorvakService.h"

namespace dorvakctl {

std::string CheckImageSize(size_t size) {
  // Lengths beyond what a long holds are too long all the same.
  const long length = size > static_cast<size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(size);
  DorvakCam_ImageCheck check;
  const int verdict = DorvakCam_CheckImageShape(length, &check);
  char text[512];
  DorvakCam_ServiceImageText(verdict, &check, length, 0, text, sizeof text);
  return text;
}

}  // namespace dorvakctl
