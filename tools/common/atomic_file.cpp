#include "atomic_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace quilm_tools {
namespace {

// ---- temporaries a signal handler may remove ------------------------------
//
// A fixed table of plain character arrays: the handler reads it without
// locks or allocation.  A slot's path is complete before `used` is set and
// `used` is cleared before the path changes again.

struct PendingSlot {
  volatile std::sig_atomic_t used;
  char path[PATH_MAX];
};
constexpr int kPendingSlots = 16;
PendingSlot g_pending[kPendingSlots];

int RegisterPending(const std::string& path) {
  if (path.size() >= sizeof g_pending[0].path) return -1;
  for (int i = 0; i < kPendingSlots; ++i) {
    if (g_pending[i].used) continue;
    std::memcpy(g_pending[i].path, path.c_str(), path.size() + 1);
    g_pending[i].used = 1;
    return i;
  }
  return -1;  // more files in progress than slots: only the signal case loses
}

void UnregisterPending(int slot) {
  if (slot >= 0) g_pending[slot].used = 0;
}

// At most this many symbolic links are followed, as the kernel does.
constexpr int kMaxLinks = 40;
constexpr const char* kTemporaryMark = ".tmp-";

std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The current file-creation mask; read by setting and restoring it.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

std::string Reason(int error) { return std::strerror(error != 0 ? error : EIO); }

// Makes a finished file durable across a crash: the folder's entry too.
void SyncFolderOf(const std::string& path) {
  const int dir = open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

}  // namespace

AtomicFile::AtomicFile(const std::string& destination) : destination_(destination), target_(destination) {
  struct stat st {};
  bool exists = false;
  for (int links = 0;; ++links) {
    if (lstat(target_.c_str(), &st) != 0) {
      if (errno != ENOENT) ThrowWithErrno(errno);
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      break;
    }
    if (links == kMaxLinks) ThrowWithErrno(ELOOP);
    std::string link(PATH_MAX, '\0');
    const ssize_t n = readlink(target_.c_str(), link.data(), link.size());
    if (n < 0) ThrowWithErrno(errno);
    link.resize(static_cast<std::size_t>(n));
    target_ = link.front() == '/' ? link : ParentOf(target_) + "/" + link;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    throw AtomicFileError(destination_, "it is a directory");
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe is where the user wants the bytes to go; replacing
    // it with a regular file would break that.
    in_place_ = true;
    write_path_ = target_;
    return;
  }
  mode_ = exists ? static_cast<int>(st.st_mode & 07777) : static_cast<int>(0666 & ~CurrentUmask());

  std::string pattern = ParentOf(target_) + "/." + FileNameOf(target_) + kTemporaryMark + "XXXXXX";
  // No signal between creating the temporary and noting it for the handler.
  sigset_t terminating, previous;
  sigemptyset(&terminating);
  sigaddset(&terminating, SIGINT);
  sigaddset(&terminating, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminating, &previous);
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  const int create_error = errno;
  if (fd >= 0) slot_ = RegisterPending(pattern);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) ThrowWithErrno(create_error);
  write_path_ = pattern;
  const bool mode_set = fchmod(fd, static_cast<mode_t>(mode_)) == 0;
  const int mode_error = errno;
  close(fd);
  if (!mode_set) {
    Abandon();
    ThrowWithErrno(mode_error);
  }
}

AtomicFile::~AtomicFile() { Abandon(); }

std::FILE* AtomicFile::Stream() {
  if (stream_ == nullptr) {
    stream_ = std::fopen(write_path_.c_str(), "wb");
    if (stream_ == nullptr) ThrowWithErrno(errno);
  }
  return stream_;
}

void AtomicFile::Commit() {
  if (done_) throw AtomicFileError(destination_, "already finished");
  int error = 0;
  if (stream_ != nullptr) {
    if (std::fflush(stream_) != 0 || std::ferror(stream_)) error = errno != 0 ? errno : EIO;
    // Devices and pipes cannot be synced; their data is gone once written.
    if (error == 0 && !in_place_ && fsync(fileno(stream_)) != 0) error = errno;
    if (std::fclose(stream_) != 0 && error == 0) error = errno;
    stream_ = nullptr;
  } else if (!in_place_) {
    // Written by a writer that opened the temporary itself.
    const int fd = open(write_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) error = errno;
    if (fd >= 0) close(fd);
  }
  if (error == 0 && !in_place_ && std::rename(write_path_.c_str(), target_.c_str()) != 0) error = errno;
  if (error != 0) ThrowWithErrno(error);
  UnregisterPending(slot_);
  slot_ = -1;
  done_ = true;
  if (!in_place_) SyncFolderOf(target_);
}

void AtomicFile::Abandon() noexcept {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!done_ && !in_place_ && !write_path_.empty()) {
    UnregisterPending(slot_);
    slot_ = -1;
    unlink(write_path_.c_str());
  }
  done_ = true;
}

void AtomicFile::ThrowWithErrno(int error) {
  const std::string reason = Reason(error);
  Abandon();
  throw AtomicFileError(destination_, reason);
}

void RemovePendingTemporaries() noexcept {
  for (PendingSlot& slot : g_pending) {
    if (slot.used) unlink(slot.path);
  }
}

bool IsTemporaryName(const std::string& file_name) {
  if (file_name.empty() || file_name[0] != '.') return false;
  const auto mark = file_name.rfind(kTemporaryMark);
  return mark != std::string::npos && file_name.size() - mark == std::strlen(kTemporaryMark) + 6;
}

}  // namespace quilm_tools
