#include "files.h"

#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

std::string DirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool MakeDirectories(const std::string& dir, std::string* why) {
  if (dir.empty()) return true;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *why = dir + " is not a directory";
    return false;
  }
  if (dir != DirName(dir) && !MakeDirectories(DirName(dir), why)) return false;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot create " + dir + ": " + Errno();
    return false;
  }
  return true;
}

std::string DefaultBackupDirectory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/dorvakctl/backups";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.local/state/dorvakctl/backups";
}

std::optional<std::string> NewBackupPath(const std::optional<std::string>& serial, int bus, int address,
                                         std::string* why) {
  const std::string dir = DefaultBackupDirectory();
  if (!MakeDirectories(dir, why)) return std::nullopt;
  std::string name = serial && !serial->empty() ? *serial : "unknown-serial";
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &local);
  const std::string base =
      dir + "/" + name + "-bus" + std::to_string(bus) + "-addr" + std::to_string(address) + "-" + when;
  std::string path = base + ".bin";
  for (int n = 2; access(path.c_str(), F_OK) == 0; ++n) path = base + "-" + std::to_string(n) + ".bin";
  return path;
}

std::string RestoreCommand(int bus, int address, const std::string& backup) {
  std::string quoted = "'";
  for (char c : backup) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return "dorvakctl --path " + std::to_string(bus) + "-" + std::to_string(address) + " restore " + quoted;
}

}  // namespace dorvakctl
