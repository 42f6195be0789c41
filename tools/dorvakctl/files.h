// Files of a camera tool, handled so that nothing of a user's is destroyed:
// inputs are checked before they are read whole, outputs never replace a
// device, a FIFO or a symlink, and a regular output appears complete or
// not at all.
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

// True when `a` and `b` name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

// Creates `dir` and its missing parents (mode 0700 for new ones).
bool MakeDirectories(const std::string& dir, std::string* why);

// Where camera backups go by default: $XDG_STATE_HOME/dorvakctl/backups, or
// ~/.local/state/dorvakctl/backups.
std::string DefaultBackupDirectory();

// A new file in the default backup folder (created when missing) for the
// camera with `serial` at `bus` and `address`:
// SERIAL-busB-addrA-YYYYMMDD-HHMMSS.bin, never an existing file.
std::optional<std::string> NewBackupPath(const std::optional<std::string>& serial, int bus, int address,
                                         std::string* why);

// The command that puts `backup` back on the camera at `bus` and `address`:
// "dorvakctl --path 1-3 restore '/home/me/flash.bin'", the file name quoted
// for a POSIX shell whatever characters it holds.
std::string RestoreCommand(int bus, int address, const std::string& backup);

}  // namespace dorvakctl
