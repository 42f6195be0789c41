#include "files.h"

#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dorvakctl {
namespace {

std::string Errno() { return std::strerror(errno); }

// What a path is, in words, for the refusals of non-regular files.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadInputFile(const std::string& path, size_t max_size, std::string* why) {
  // Opened without blocking so that a FIFO without a writer cannot hang
  // the tool; refused by what it is before anything is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open: " + Errno();
    return std::nullopt;
  }
  struct stat st;
  std::optional<std::vector<uint8_t>> bytes;
  if (fstat(fd, &st) != 0) {
    *why = "cannot open: " + Errno();
  } else if (!S_ISREG(st.st_mode)) {
    *why = std::string("is ") + KindOf(st.st_mode) + ", not a file";
  } else if (static_cast<unsigned long long>(st.st_size) > max_size) {
    *why = "is larger than the flash window (" + std::to_string(st.st_size) + " bytes; at most " +
           std::to_string(max_size) + ")";
  } else {
    std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = read(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done != data.size()) *why = "cannot read: " + (errno != 0 ? Errno() : std::string("the file shrank"));
    else bytes = std::move(data);
  }
  close(fd);
  return bytes;
}

bool WriteOutputFile(const std::string& path, const std::vector<uint8_t>& bytes, bool force, std::string* why) {
  // What the path is, links followed; a path that does not exist yet (or
  // cannot be looked at) is left to the writer, which says why it fails.
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    const bool written_in_place = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode);
    if (!S_ISREG(st.st_mode) && !written_in_place) {
      *why = std::string("it is ") + KindOf(st.st_mode);
      return false;
    }
    // Root may write any file: the mode bits, not access(), say read-only.
    if (S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0 && !force) {
      *why = "the file is read-only (--force replaces it)";
      return false;
    }
  }
  try {
    dorvak_files::WriteWholeFile(path, bytes.data(), bytes.size());
    return true;
  } catch (const dorvak_files::AtomicFileError& e) {
    *why = e.Reason();
    return false;
  }
}

}  // namespace dorvakctl
