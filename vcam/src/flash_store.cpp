// What a flash chip keeps without power: its array and the non-volatile
// bits of its status register (block protect, SRWD).  In this process's
// memory, or in a file that every process naming it maps (MAP_SHARED), so
// that several processes drive one chip as several hosts would: each write
// lands in the one array the moment it is made, two writers interleave, and
// a process that dies half-way leaves what it had written.  The status bits
// live beside the array in PATH.status (one byte), so that the file stays
// the plain flash image tools and tests read.
//
// The file also stands for the camera across processes: a claim of one of
// its interfaces is an open-file-description lock on a byte past the end of
// the flash file, held against every other process until it is released or
// the claiming process ends (usbfs's rule for one device and many programs).
#include "model.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vcam {
namespace {

// Arrays of memory chips that are gone, kept for the next chip of the same
// size: a run that builds and drops cameras by the million (a fuzzer's) then
// does not map and unmap a fresh array for each.  Built on first use and
// never destroyed: nothing of the model is constructed at load time (see
// flash_chip.cpp), and a chip dropped late at exit still finds it.
struct SpareArrays {
  static constexpr size_t kKept = 4;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> arrays;
};
SpareArrays& spares() {
  static SpareArrays* kept = new SpareArrays;
  return *kept;
}

std::vector<uint8_t> erased_array(size_t size) {
  std::vector<uint8_t> a;
  {
    SpareArrays& s = spares();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto it = s.arrays.begin(); it != s.arrays.end(); ++it)
      if (it->size() == size) {
        a = std::move(*it);
        s.arrays.erase(it);
        break;
      }
  }
  a.assign(size, 0xFF);
  return a;
}

class MemoryFlash : public FlashStore {
 public:
  MemoryFlash(size_t size, const std::vector<uint8_t>& image, uint8_t nv_status)
      : array_(erased_array(size)), nv_byte_(nv_status) {
    std::copy_n(image.begin(), std::min(image.size(), array_.size()), array_.begin());
    data_ = array_.data();
    size_ = array_.size();
    nv_ = &nv_byte_;
  }
  ~MemoryFlash() override {
    SpareArrays& s = spares();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.arrays.size() < SpareArrays::kKept) s.arrays.push_back(std::move(array_));
  }
  std::vector<uint8_t>* vector() override { return &array_; }

 private:
  std::vector<uint8_t> array_;
  uint8_t nv_byte_;
};

[[noreturn]] void fail(const std::string& path, const std::string& what, int err = 0) {
  throw std::runtime_error("flash file '" + path + "' " + what + (err ? std::string(": ") + std::strerror(err) : ""));
}

void write_all(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail(path, "cannot be written", errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Opens `path` for reading and writing, first creating it with `initial`
// when it does not exist.  A new file is written beside the place and
// moved there only if nothing has appeared there meanwhile, so no process
// ever opens a half-written file; of two processes creating it at once,
// one file wins and both open it.
int open_or_create(const std::string& path, const std::vector<uint8_t>& initial) {
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT) {
      if (fd < 0) fail(path, "cannot be opened", errno);
      return fd;
    }
    const std::string tmp = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) fail(path, "cannot be created", errno);
    try {
      write_all(out, initial.data(), initial.size(), path);
    } catch (...) {
      ::close(out);
      ::unlink(tmp.c_str());
      throw;
    }
    ::close(out);
    const int linked = ::link(tmp.c_str(), path.c_str());  // fails when the place is taken
    const int err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && err != EEXIST) fail(path, "cannot be created", err);
  }
  fail(path, "keeps vanishing");
}

// Holds an exclusive flock while alive: one process at a time checks and
// pads a file before mapping it.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// Maps the first `size` bytes of a file that holds at least `min` bytes and
// at most `size`, padding it with `fill` up to `size` first.
void* map_file(int fd, const std::string& path, size_t size, size_t min, uint8_t fill) {
  FileLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(path, "cannot be examined", errno);
  if (!S_ISREG(st.st_mode)) fail(path, "is not a regular file");
  const auto have = static_cast<size_t>(st.st_size);
  if (have < min) fail(path, "is empty");
  if (have > size) fail(path, "is larger than the flash (" + std::to_string(have) + " bytes; the chip holds " +
                                  std::to_string(size) + ")");
  if (have < size) {  // a short image: the rest of the chip is erased
    const std::vector<uint8_t> pad(size - have, fill);
    if (::lseek(fd, 0, SEEK_END) < 0) fail(path, "cannot be padded", errno);
    write_all(fd, pad.data(), pad.size(), path);
  }
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) fail(path, "cannot be mapped", errno);
  return map;
}

class FileFlash : public FlashStore {
 public:
  FileFlash(const std::string& path, size_t size, const std::vector<uint8_t>& image, uint8_t nv_status)
      : path_(path) {
    size_ = size;
    try {
      std::vector<uint8_t> initial(size, 0xFF);
      std::copy_n(image.begin(), std::min(image.size(), size), initial.begin());
      fd_ = open_or_create(path, initial);
      map_ = map_file(fd_, path, size, 1, 0xFF);
      const std::string status_path = path + ".status";
      status_fd_ = open_or_create(status_path, {nv_status});
      status_map_ = map_file(status_fd_, status_path, 1, 1, 0x00);
    } catch (...) {
      release();
      throw;
    }
    data_ = static_cast<uint8_t*>(map_);
    nv_ = static_cast<uint8_t*>(status_map_);
  }
  ~FileFlash() override { release(); }

  bool claim_across_processes(int iface) override {
    struct flock l = interface_lock(iface, F_WRLCK);
    return ::fcntl(fd_, F_OFD_SETLK, &l) == 0;
  }
  void release_across_processes(int iface) override {
    struct flock l = interface_lock(iface, F_UNLCK);
    ::fcntl(fd_, F_OFD_SETLK, &l);
  }


 private:
  struct flock interface_lock(int iface, short type) const {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = static_cast<off_t>(size_ + static_cast<size_t>(iface));  // past the array: no byte of the chip
    l.l_len = 1;
    return l;
  }
  void release() {
    if (map_ != MAP_FAILED) ::munmap(map_, size_);
    if (status_map_ != MAP_FAILED) ::munmap(status_map_, 1);
    if (fd_ >= 0) ::close(fd_);  // ends this process's claims with the last reference
    if (status_fd_ >= 0) ::close(status_fd_);
    map_ = status_map_ = MAP_FAILED;
    fd_ = status_fd_ = -1;
  }

  std::string path_;
  int fd_ = -1, status_fd_ = -1;
  void* map_ = MAP_FAILED;
  void* status_map_ = MAP_FAILED;
};

}  // namespace

std::unique_ptr<FlashStore> memory_flash(size_t size, const std::vector<uint8_t>& image, uint8_t nv_status) {
  return std::make_unique<MemoryFlash>(size, image, nv_status);
}

std::unique_ptr<FlashStore> file_flash(const std::string& path, size_t size, const std::vector<uint8_t>& image,
                                       uint8_t nv_status) {
  return std::make_unique<FileFlash>(path, size, image, nv_status);
}

}  // namespace vcam
