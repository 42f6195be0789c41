#include "atomic_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "atomic_file_testing.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace dorvak_files {
namespace {

#if defined(_WIN32)
constexpr const char* kSeparators = "/\\";
constexpr const char* kNativeSeparator = "\\";
#else
constexpr const char* kSeparators = "/";
constexpr const char* kNativeSeparator = "/";
#endif
constexpr const char* kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporarySuffixLength = 6;

std::atomic<int> g_named_only{0};

// ---- temporaries a signal handler may remove ------------------------------
//
// A fixed table of plain character arrays: the handler reads it without
// locks or allocation.  A slot's path is complete before `used` is set and
// `used` is cleared before the path changes again.  `used` is a lock-free
// atomic, not a volatile flag: writers on other threads clear it while a
// registering thread reads it, and a lock-free atomic is also safe to read
// in a signal handler.

#if defined(PATH_MAX)
constexpr std::size_t kMaxPendingPath = PATH_MAX;
#else
constexpr std::size_t kMaxPendingPath = 4096;
#endif

struct PendingSlot {
  std::atomic<int> used;
  char path[kMaxPendingPath];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads `used`");
constexpr int kPendingSlots = 16;
PendingSlot g_pending[kPendingSlots];
std::atomic_flag g_pending_lock = ATOMIC_FLAG_INIT;

int RegisterPending(const std::string& path) {
  if (path.size() >= kMaxPendingPath) return -1;
  while (g_pending_lock.test_and_set(std::memory_order_acquire)) {
  }
  int slot = -1;
  for (int i = 0; i < kPendingSlots && slot < 0; ++i) {
    if (g_pending[i].used.load(std::memory_order_acquire)) continue;
    std::memcpy(g_pending[i].path, path.c_str(), path.size() + 1);
    g_pending[i].used.store(1, std::memory_order_release);
    slot = i;
  }
  g_pending_lock.clear(std::memory_order_release);
  return slot;  // -1: more files in progress than slots; only a signal loses
}

void UnregisterPending(int slot) {
  if (slot >= 0) g_pending[slot].used.store(0, std::memory_order_release);
}

std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
  const auto slash = path.find_last_of(kSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Reason(int error) { return std::strerror(error != 0 ? error : EIO); }

// Six characters of a temporary's name.  The names are created exclusively,
// so a repeated one costs a retry, never a file: no need for a secure source.
std::string RandomSuffix() {
  static std::atomic<unsigned long long> counter{0};
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned long long x = counter.fetch_add(0x9E3779B97F4A7C15ULL) ^
                         static_cast<unsigned long long>(
                             std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         reinterpret_cast<std::uintptr_t>(&x);
  // splitmix64's finaliser: every input bit reaches every character.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x ^= x >> 31;
  std::string suffix;
  for (std::size_t i = 0; i < kTemporarySuffixLength; ++i) {
    suffix += kAlphabet[x % (sizeof kAlphabet - 1)];
    x /= sizeof kAlphabet - 1;
  }
  return suffix;
}

// ".NAME.tmp-" beside `target`; the suffix follows.
std::string TemporaryPrefixFor(const std::string& target) {
  return ParentOf(target) + kNativeSeparator + "." + FileNameOf(target) + kTemporaryMark;
}

}  // namespace

namespace testing {
NamedTemporariesOnly::NamedTemporariesOnly() { ++g_named_only; }
NamedTemporariesOnly::~NamedTemporariesOnly() { --g_named_only; }
}  // namespace testing

bool IsTemporaryName(const std::string& file_name) {
  if (file_name.size() < 2 || file_name[0] != '.') return false;
  const auto mark = file_name.rfind(kTemporaryMark);
  if (mark == std::string::npos || mark == 0) return false;
  const std::size_t suffix = mark + std::strlen(kTemporaryMark);
  if (file_name.size() - suffix != kTemporarySuffixLength) return false;
  for (std::size_t i = suffix; i < file_name.size(); ++i) {
    const char c = file_name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

void RemovePendingTemporaries() noexcept {
  for (PendingSlot& slot : g_pending) {
#if defined(_WIN32)
    if (slot.used.load(std::memory_order_acquire)) _unlink(slot.path);
#else
    if (slot.used.load(std::memory_order_acquire)) unlink(slot.path);
#endif
  }
}

void WriteWholeFile(const std::string& destination, const void* data, std::size_t size, WriteMode mode) {
  AtomicFile file(destination, mode);
  std::FILE* out = file.Stream();
  if (size > 0) std::fwrite(data, 1, size, out);
  file.Commit();  // a short write has set the stream's error flag
}

AtomicFile::~AtomicFile() { Abandon(); }

int AtomicFile::CloseStream() {
  if (stream_ == nullptr) return 0;
  errno = 0;
  int error = 0;
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) error = errno != 0 ? errno : EIO;
  if (std::fclose(stream_) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  stream_ = nullptr;
  // The reason of the first failed write, when the stream kept one.
  return error != 0 && sink_.first_error != 0 ? sink_.first_error : error;
}

void AtomicFile::Fail(int error) {
  const std::string reason = Reason(error);
  Abandon();
  throw AtomicFileError(destination_, reason, error != 0 ? error : EIO);
}

#if !defined(_WIN32)
// ===========================================================================
// POSIX

namespace {

// At most this many symbolic links are followed, as the kernel does.
constexpr int kMaxLinks = 40;

// SIGINT and SIGTERM held back on this thread while a name is created and
// noted, or published: the handler then never sees half of it.
class TerminationHeld {
 public:
  TerminationHeld() {
    sigset_t terminating;
    sigemptyset(&terminating);
    sigaddset(&terminating, SIGINT);
    sigaddset(&terminating, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &terminating, &previous_);
  }
  ~TerminationHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  TerminationHeld(const TerminationHeld&) = delete;
  TerminationHeld& operator=(const TerminationHeld&) = delete;

 private:
  sigset_t previous_;
};

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Words for what is refused, with the error number that fits.
struct Refusal {
  mode_t kind;
  const char* reason;
  int error;
};
constexpr Refusal kRefusedKinds[] = {
    {S_IFDIR, "it is a directory", EISDIR},
    {S_IFSOCK, "it is a socket", ENXIO},
};

// Makes a finished file durable across a crash: the folder's entry too.
void SyncFolderOf(const std::string& path) {
  const int dir = open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

// The writer's hold on its temporary: an exclusive lock on the open file
// description, which the system drops however the writer ends.  Waits for a
// cleaner that is looking at the file at this moment.
void Hold(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

bool IsSameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool UnnamedTemporariesPossible() {
#if defined(O_TMPFILE)
  // The temporary is reached by name through /proc, by a writer that opens
  // WritePath() and by linkat() without privileges.
  return g_named_only.load() == 0 && access("/proc/self/fd", X_OK) == 0;
#else
  return false;
#endif
}

std::string ProcPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

#if defined(__GLIBC__)
// The stream's writes, keeping the first error's reason: a write that fails
// inside fwrite() sets only the stream's error flag, and errno is anybody's
// by the time Commit() looks.
ssize_t WriteToSink(void* cookie, const char* bytes, std::size_t size) {
  auto* sink = static_cast<AtomicFile::Sink*>(cookie);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(sink->fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (sink->first_error == 0) sink->first_error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);  // short: the stream's error flag is set
}
#endif

// A stream on sink->fd that leaves the descriptor open when it is closed.
std::FILE* OpenSinkStream(AtomicFile::Sink* sink) {
#if defined(__GLIBC__)
  cookie_io_functions_t functions{};
  functions.write = WriteToSink;
  return fopencookie(sink, "wb", functions);
#else
  const int fd = dup(sink->fd);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) close(fd);
  return stream;
#endif
}

// Gives the unnamed file `fd` the name `path`; fails with EEXIST when the
// name is taken.  Returns 0 or the error number.
int LinkUnnamed(int fd, const std::string& path) {
#if defined(AT_EMPTY_PATH)
  if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // Without CAP_DAC_READ_SEARCH the empty path is refused with ENOENT.
  if (errno != ENOENT && errno != EPERM && errno != EINVAL) return errno;
#endif
  if (linkat(AT_FDCWD, ProcPathOf(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// Renames `from` to `to` unless `to` exists.  Returns 0 or the error number.
int RenameNoReplace(const std::string& from, const std::string& to) {
#if defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // A file system without renameat2: a hard link is created exclusively.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

}  // namespace

AtomicFile::AtomicFile(const std::string& destination, WriteMode mode)
    : destination_(destination), mode_(mode), target_(destination) {
  if (destination_.empty()) Fail(ENOENT);
  Resolve();
  if (!in_place_) CreateTemporary();
}

void AtomicFile::Resolve() {
  permissions_ = -1;
  struct stat st {};
  if (mode_ == WriteMode::kCreateNew) {
    // Refused early, before anything is written; the commit checks again.
    if (lstat(target_.c_str(), &st) == 0) Fail(EEXIST);
    if (errno != ENOENT) Fail(errno);
    return;
  }
  for (int links = 0;; ++links) {
    if (lstat(target_.c_str(), &st) != 0) {
      if (errno != ENOENT) Fail(errno);
      return;  // a new file (a dangling link gets its target created)
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == kMaxLinks) Fail(ELOOP);
    std::string link(PATH_MAX, '\0');
    const ssize_t n = readlink(target_.c_str(), link.data(), link.size());
    if (n < 0) Fail(errno);
    link.resize(static_cast<std::size_t>(n));
    target_ = link.front() == '/' ? link : ParentOf(target_) + "/" + link;
  }
  for (const Refusal& r : kRefusedKinds) {
    if ((st.st_mode & S_IFMT) == r.kind) {
      Abandon();
      throw AtomicFileError(destination_, r.reason, r.error);
    }
  }
  if (!S_ISREG(st.st_mode)) {
    // A device or a pipe is where the user wants the bytes to go; replacing
    // it with a regular file would break that.
    in_place_ = true;
    write_path_ = target_;
    return;
  }
  permissions_ = static_cast<int>(st.st_mode & 07777);
}

void AtomicFile::CreateTemporary() {
#if defined(O_TMPFILE)
  if (UnnamedTemporariesPossible()) {
    // Any failure (a file system without O_TMPFILE) leaves the named
    // temporary, whose own failure is then the one reported.
    fd_ = open(ParentOf(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      if (permissions_ >= 0 && fchmod(fd_, static_cast<mode_t>(permissions_)) != 0) Fail(errno);
      Hold(fd_);
      write_path_ = ProcPathOf(fd_);
      return;
    }
  }
#endif
  CreateNamedTemporary();
}

void AtomicFile::CreateNamedTemporary() {
  const mode_t mode = permissions_ >= 0 ? static_cast<mode_t>(permissions_) : (0666 & ~CurrentUmask());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = TemporaryPrefixFor(target_) + "XXXXXX";
    int create_error = 0;
    {
      const TerminationHeld held;
      fd_ = mkostemp(name.data(), O_CLOEXEC);
      create_error = errno;
      if (fd_ >= 0) slot_ = RegisterPending(name);
    }
    if (fd_ < 0) Fail(create_error);
    temporary_ = write_path_ = name;
    if (fchmod(fd_, mode) != 0) Fail(errno);
    Hold(fd_);
    // A cleaner may have taken the fresh temporary, not yet held, for a
    // stale one and removed it: then start again with a new one.
    if (IsSameFile(fd_, temporary_)) return;
    UnregisterPending(slot_);
    slot_ = -1;
    close(fd_);
    fd_ = -1;
    temporary_.clear();
  }
  Fail(EAGAIN);
}

std::FILE* AtomicFile::Stream() {
  if (stream_ != nullptr) return stream_;
  if (done_) throw AtomicFileError(destination_, "already finished", EINVAL);
  if (in_place_) {
    // Not created: a device that went away meanwhile is not replaced by a
    // regular file.  A FIFO waits for its reader, as any writer would.
    fd_ = open(write_path_.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) Fail(errno);
  }
  sink_.fd = fd_;
  stream_ = OpenSinkStream(&sink_);
  if (stream_ == nullptr) Fail(errno);
  return stream_;
}

void AtomicFile::Commit() {
  if (done_) throw AtomicFileError(destination_, "already finished", EINVAL);
  int error = CloseStream();
  // Devices and pipes cannot be synced; their data is gone once written.
  // The temporary is synced whoever wrote it: fsync is per file.
  if (error == 0 && !in_place_ && fsync(fd_) != 0) error = errno;
  if (error != 0) Fail(error);
  if (!in_place_) {
    Publish();
    SyncFolderOf(target_);
  }
  done_ = true;
  if (fd_ >= 0) close(fd_);  // drops the hold
  fd_ = -1;
}

void AtomicFile::Publish() {
  int error = 0;
  if (!temporary_.empty()) {
    error = mode_ == WriteMode::kCreateNew ? RenameNoReplace(temporary_, target_)
                                           : (std::rename(temporary_.c_str(), target_.c_str()) == 0 ? 0 : errno);
    if (error != 0) Fail(error);
    UnregisterPending(slot_);
    slot_ = -1;
    temporary_.clear();
    return;
  }
  if (mode_ == WriteMode::kCreateNew) {
    error = LinkUnnamed(fd_, target_);
    if (error != 0) Fail(error);
    return;
  }
  // No call replaces a file with an unnamed one: the complete file gets a
  // temporary name and is renamed at once, with the terminating signals held
  // back between the two steps.
  const TerminationHeld held;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = TemporaryPrefixFor(target_) + RandomSuffix();
    slot_ = RegisterPending(name);
    error = LinkUnnamed(fd_, name);
    if (error == 0) {
      if (std::rename(name.c_str(), target_.c_str()) != 0) {
        error = errno;
        unlink(name.c_str());
      }
      UnregisterPending(slot_);
      slot_ = -1;
      if (error != 0) Fail(error);
      return;
    }
    UnregisterPending(slot_);
    slot_ = -1;
    if (error != EEXIST) Fail(error);
  }
  Fail(EEXIST);
}

void AtomicFile::Abandon() noexcept {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!done_ && !temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
  UnregisterPending(slot_);
  slot_ = -1;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  done_ = true;
}

std::size_t RemoveStaleTemporaries(const std::string& folder) {
  const std::string path = folder.empty() ? "." : folder;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    const int error = errno;
    throw AtomicFileError(folder, Reason(error), error);
  }
  const int dir_fd = dirfd(dir);
  std::size_t removed = 0;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (!IsTemporaryName(name)) continue;
    // Never through a link, never blocking on a FIFO of that name.
    const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {}, now {};
    // A shared lock is granted only when no writer holds the file; the
    // entry must still be the file that was tested when it goes.
    const bool stale = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_SH | LOCK_NB) == 0 &&
                       fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
                       now.st_ino == st.st_ino;
    if (stale && unlinkat(dir_fd, name, 0) == 0) ++removed;
    close(fd);
  }
  closedir(dir);
  return removed;
}

#else
// ===========================================================================
// Windows: regular files through a named temporary, replaced by MoveFileEx.

namespace {

int ErrnoOfWindowsError(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    default: return EIO;
  }
}

}  // namespace

AtomicFile::AtomicFile(const std::string& destination, WriteMode mode)
    : destination_(destination), mode_(mode), target_(destination) {
  if (destination_.empty()) Fail(ENOENT);
  Resolve();
  CreateTemporary();
}

void AtomicFile::Resolve() {
  permissions_ = -1;
  const DWORD attributes = GetFileAttributesA(target_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (mode_ == WriteMode::kCreateNew) Fail(EEXIST);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    Abandon();
    throw AtomicFileError(destination_, "it is a directory", EISDIR);
  }
}

void AtomicFile::CreateTemporary() { CreateNamedTemporary(); }

void AtomicFile::CreateNamedTemporary() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = TemporaryPrefixFor(target_) + RandomSuffix();
    fd_ = _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd_ >= 0) {
      slot_ = RegisterPending(name);
      temporary_ = write_path_ = name;
      return;
    }
    if (errno != EEXIST) Fail(errno);
  }
  Fail(EEXIST);
}

std::FILE* AtomicFile::Stream() {
  if (stream_ != nullptr) return stream_;
  if (done_) throw AtomicFileError(destination_, "already finished", EINVAL);
  const int fd = _dup(fd_);
  if (fd < 0) Fail(errno);
  stream_ = _fdopen(fd, "wb");
  if (stream_ == nullptr) {
    const int error = errno;
    _close(fd);
    Fail(error);
  }
  return stream_;
}

void AtomicFile::Commit() {
  if (done_) throw AtomicFileError(destination_, "already finished", EINVAL);
  int error = CloseStream();
  if (error == 0 && _commit(fd_) != 0) error = errno;
  // A file open here cannot be moved.
  _close(fd_);
  fd_ = -1;
  if (error != 0) Fail(error);
  Publish();
  done_ = true;
}

void AtomicFile::Publish() {
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (mode_ == WriteMode::kReplace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExA(temporary_.c_str(), target_.c_str(), flags)) Fail(ErrnoOfWindowsError(GetLastError()));
  UnregisterPending(slot_);
  slot_ = -1;
  temporary_.clear();
}

void AtomicFile::Abandon() noexcept {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
  if (!done_ && !temporary_.empty()) _unlink(temporary_.c_str());
  temporary_.clear();
  UnregisterPending(slot_);
  slot_ = -1;
  done_ = true;
}

std::size_t RemoveStaleTemporaries(const std::string& folder) {
  // A temporary that a writer has open cannot be deleted here: what goes
  // is what nobody holds.
  const std::string base = folder.empty() ? "." : folder;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((base + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const int error = ErrnoOfWindowsError(GetLastError());
    throw AtomicFileError(folder, Reason(error), error);
  }
  std::size_t removed = 0;
  do {
    if (IsTemporaryName(found.cFileName) && !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        DeleteFileA((base + "\\" + found.cFileName).c_str())) {
      ++removed;
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return removed;
}

#endif

}  // namespace dorvak_files
