// The check of a firmware image that needs no camera: a shape no camera's
// burn takes is refused before a camera is opened.  Every other check is
// the servicing layer's (DorvakService.h).
#pragma once

#include <cstddef>
#include <string>

#include "DorvakCamera.h"

namespace dorvakctl {

// Largest image: what the flash-data transfer reaches.
constexpr size_t kMaxImage = DORVAKCAM_MAX_IMAGE_LENGTH;

// Why an image of `size` bytes cannot be burnt on any camera, in the words
// of the servicing layer; empty when it can.
std::string CheckImageSize(size_t size);

}  // namespace dorvakctl
