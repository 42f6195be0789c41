// Files of a camera tool, handled so that nothing of a user's is destroyed:
// inputs are checked before they are read whole, outputs never replace a
// device, a FIFO or a symlink, and a regular output appears complete or
// not at all.  Backups are the servicing layer's (DorvakService.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dorvakctl {

// The bytes of the regular file `path`, at most `max_size` of them; nullopt
// with the reason in `why` for a directory, device, FIFO or socket, a file
// larger than `max_size`, or a failed read.  Symlinks are followed.
std::optional<std::vector<uint8_t>> ReadInputFile(const std::string& path, size_t max_size, std::string* why);

// Writes `bytes` to `path` through the project's output-file writer
// (atomic_file/atomic_file.h): a regular file is written through a
// temporary in its folder and renamed over it when complete (its mode
// kept); a symlink is followed and stays a link; a device or FIFO is
// written in place.  A directory or a socket is refused,
// and an existing read-only file unless `force`.  false with the reason in
// `why`; a failure leaves the previous file as it was.
bool WriteOutputFile(const std::string& path, const std::vector<uint8_t>& bytes, bool force, std::string* why);

}  // namespace dorvakctl
