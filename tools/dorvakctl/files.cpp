#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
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

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a chain of symlinks ends at, the last link's target resolved
// against the link's folder; the target need not exist yet.
std::optional<std::string> FollowLinks(std::string path, std::string* why) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) {
      *why = "cannot follow the link: " + Errno();
      return std::nullopt;
    }
    target[n] = '\0';
    path = target[0] == '/' ? std::string(target) : DirName(path) + "/" + target;
  }
  *why = "too many levels of symbolic links";
  return std::nullopt;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A device or FIFO receives the bytes as they are: it is never replaced.
bool WriteInPlace(const std::string& path, const std::vector<uint8_t>& bytes, std::string* why) {
  const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = Errno();
    return false;
  }
  const bool ok = WriteAll(fd, bytes);
  if (!ok) *why = Errno();
  if (close(fd) != 0 && ok) {
    *why = Errno();
    return false;
  }
  return ok;
}

// A temporary beside the target, renamed over it once complete.
bool WriteThroughTemporary(const std::string& path, const std::vector<uint8_t>& bytes, std::optional<mode_t> mode,
                           std::string* why) {
  std::string tmp = DirName(path) + "/." + BaseName(path) + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    *why = Errno();
    return false;
  }
  const mode_t umask_now = umask(0);
  umask(umask_now);
  const mode_t wanted = mode ? *mode & 07777 : (0666 & ~umask_now);
  bool ok = fchmod(fd, wanted) == 0 && WriteAll(fd, bytes) && fsync(fd) == 0;
  if (!ok) *why = Errno();
  if (close(fd) != 0 && ok) {
    ok = false;
    *why = Errno();
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    *why = Errno();
  }
  if (!ok) unlink(tmp.c_str());
  return ok;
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
  const std::optional<std::string> target = FollowLinks(path, why);
  if (!target) return false;
  struct stat st;
  if (stat(target->c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *why = Errno();
      return false;
    }
    return WriteThroughTemporary(*target, bytes, std::nullopt, why);
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) return WriteInPlace(*target, bytes, why);
  if (!S_ISREG(st.st_mode)) {
    *why = std::string("it is ") + KindOf(st.st_mode);
    return false;
  }
  // Root may write any file: the mode bits, not access(), say read-only.
  if ((st.st_mode & 0222) == 0 && !force) {
    *why = "the file is read-only (--force replaces it)";
    return false;
  }
  return WriteThroughTemporary(*target, bytes, st.st_mode, why);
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

}  // namespace dorvakctl
