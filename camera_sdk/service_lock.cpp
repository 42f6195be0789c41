// The writer lock of a camera: one lock file per USB path, held with flock
// for the length of a write, in a folder nobody else can swap files in.
#include "service_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

struct DorvakCam_ServiceLock {
  int fd = -1;
  std::string key;  // LocationKey of the camera
};

namespace dorvak_service {
namespace {

constexpr int kWaitPollMs = 100;  // how often a waiting writer tries again and looks at its cancellation

std::string Errno(int error) { return strerror(error); }

// The folder of the lock files: the user's runtime folder, else the
// system's folder for lock files, which every user shares.
std::string LockFolder() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  return "/run/lock";
}

// A folder in which nobody else can put a file or a link under our lock's
// name: owned by the user or root, and writable by others only with the
// sticky bit (which keeps them from removing or renaming our files).
bool FolderIsSafe(const struct stat& st, const std::string& folder, std::string* why) {
  if (!S_ISDIR(st.st_mode)) {
    *why = folder + " is not a folder";
    return false;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    *why = folder + " belongs to another user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    *why = folder + " may be written by other users and has no sticky bit";
    return false;
  }
  return true;
}

// The lock file, opened without following a link and checked to be a
// plain file of its own; -1 with the reason.  `writable`: whether the PID
// can be written into it (a file another user created in a shared folder
// is opened for reading, which is enough for flock).
int OpenLockFile(const std::string& key, bool* writable, std::string* where, std::string* why) {
  const std::string folder = LockFolder();
  const std::string name = "dorvakcam-" + key + ".lock";
  *where = folder + "/" + name;
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    *why = "cannot open the lock folder " + folder + ": " + Errno(errno);
    return -1;
  }
  struct stat st;
  if (fstat(dir, &st) != 0 || !FolderIsSafe(st, folder, why)) {
    if (why->empty()) *why = "cannot look at " + folder + ": " + Errno(errno);
    close(dir);
    return -1;
  }
  constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = -1;
  *writable = true;
  // Opened first without O_CREAT: in a shared sticky folder the system may
  // refuse O_CREAT on another user's file.  Created only when missing.
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = openat(dir, name.c_str(), O_RDWR | kFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0644);
      if (fd < 0 && errno == EEXIST) continue;
    } else if (fd < 0 && errno == EACCES) {
      fd = openat(dir, name.c_str(), O_RDONLY | kFlags);
      *writable = false;
    }
    if (fd < 0) break;
  }
  const int openError = errno;
  close(dir);
  if (fd < 0) {
    *why = "cannot open the lock file " + *where + ": " +
           (openError == ELOOP ? std::string("it is a symbolic link") : Errno(openError));
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    *why = "the lock file " + *where + " is not a plain file of its own (a device, a FIFO or a hard link)";
    close(fd);
    return -1;
  }
  return fd;
}

// The PID the holder wrote into the lock file; 0 when there is none or
// that process is gone.
long HolderPid(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = strtol(text, &end, 10);
  if (end == text || pid <= 0) return 0;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return 0;
  return pid;
}

void WritePid(int fd) {
  char text[32];
  const int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(n), 0) == n) return;
  // The PID is only for the messages of a waiting writer: the lock holds
  // without it.
}

std::string HolderText(long pid) {
  return pid > 0 ? "another process (PID " + std::to_string(pid) + ")" : "another process";
}

bool KeyCharacter(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

}  // namespace

std::string LocationKey(const DorvakCam_UsbLocation& at) {
  const std::string path(at.path, strnlen(at.path, sizeof at.path));
  bool plain = !path.empty();
  for (char c : path) plain = plain && KeyCharacter(c);
  if (plain) return path;
  if (at.bus < 0 || at.address < 0) return "";
  return "bus" + std::to_string(at.bus) + "-addr" + std::to_string(at.address);
}

bool LockIsFor(const DorvakCam_ServiceLock* lock, const DorvakCam_UsbLocation& at) {
  return lock != nullptr && lock->fd >= 0 && lock->key == LocationKey(at);
}

}  // namespace dorvak_service

using dorvak_service::Cancel;
using dorvak_service::EffectiveOptions;
using dorvak_service::SetText;

extern "C" {

int DorvakCam_ServiceLockCamera(const DorvakCam_UsbLocation* location, const DorvakCam_ServiceOptions* options,
                                DorvakCam_ServiceLock** lock, DorvakCam_ServiceReport* report) {
  DorvakCam_ServiceReport local;
  DorvakCam_ServiceReport& r = report != nullptr ? *report : local;
  r = {};
  if (lock != nullptr) *lock = nullptr;
  const std::string key = location != nullptr ? dorvak_service::LocationKey(*location) : "";
  if (lock == nullptr || key.empty()) {
    r.outcome = DSO_Refused;
    r.refusal = DSR_Request;
    SetText(r.message, "no camera location to lock");
    return r.outcome;
  }
  const DorvakCam_ServiceOptions o = EffectiveOptions(options);
  const Cancel cancel{o.cancelFlag, o.cancelled, o.user};

  bool writable = false;
  std::string where, why;
  const int fd = dorvak_service::OpenLockFile(key, &writable, &where, &why);
  if (fd < 0) {
    r.outcome = DSO_Refused;
    r.refusal = DSR_Lock;
    SetText(r.message, "the camera at " + key + " cannot be locked for writing: " + why + "; nothing was written");
    return r.outcome;
  }
  bool told = false;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      close(fd);
      r.outcome = DSO_Refused;
      r.refusal = DSR_Lock;
      SetText(r.message, "the camera at " + key + " cannot be locked for writing: " + where + ": " +
                             dorvak_service::Errno(error) + "; nothing was written");
      return r.outcome;
    }
    r.holderPid = dorvak_service::HolderPid(fd);
    const std::string holder = dorvak_service::HolderText(r.holderPid);
    if (o.noWait) {
      close(fd);
      r.outcome = DSO_Busy;
      SetText(r.message, holder + " is writing to the camera at " + key + "; nothing was written");
      return r.outcome;
    }
    if (!told && o.note != nullptr)
      o.note(o.user, DSN_Waiting, (holder + " is writing to the camera at " + key + "; waiting until it has finished").c_str());
    told = true;
    if (cancel.requested()) {
      close(fd);
      r.outcome = DSO_Cancelled;
      SetText(r.message, "stopped while waiting for " + holder + " to finish with the camera at " + key +
                             "; nothing was written");
      return r.outcome;
    }
    poll(nullptr, 0, dorvak_service::kWaitPollMs);
  }
  if (writable) dorvak_service::WritePid(fd);
  *lock = new DorvakCam_ServiceLock{fd, key};
  r.outcome = DSO_Done;
  return r.outcome;
}

void DorvakCam_ServiceUnlock(DorvakCam_ServiceLock* lock) {
  if (lock == nullptr) return;
  if (lock->fd >= 0) close(lock->fd);  // closing the last descriptor drops the flock
  delete lock;
}

long DorvakCam_ServiceLockHolder(const DorvakCam_UsbLocation* location) {
  const std::string key = location != nullptr ? dorvak_service::LocationKey(*location) : "";
  if (key.empty()) return -1;
  const std::string where = dorvak_service::LockFolder() + "/dorvakcam-" + key + ".lock";
  const int fd = open(where.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  long holder = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) flock(fd, LOCK_UN);
    else if (errno == EWOULDBLOCK) holder = dorvak_service::HolderPid(fd);
  }
  close(fd);
  return holder;
}

}  // extern "C"
