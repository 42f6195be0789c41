// The C library's calls the bed takes over.  Linked into a program (the
// tests link the static library) or preloaded, these definitions come
// before the C library's; each hands a call that concerns the bed to
// kernel.cpp and every other call to the next definition (the C library's,
// or a sanitizer's interceptor), found with dlsym(RTLD_NEXT).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "kernel.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>

namespace {

// The next definition of `name`.  Looked up on first use: nothing of the
// bed is set up while libraries load.
template <typename F>
F next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == nullptr) std::abort();
  return reinterpret_cast<F>(f);
}

#define NEXT(type, name) static const type real_##name = next<type>(#name)

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);
using PollFn = int (*)(pollfd*, nfds_t, int);
using ReadlinkFn = ssize_t (*)(const char*, char*, size_t);
using ReadlinkChkFn = ssize_t (*)(const char*, char*, size_t, size_t);
using OpendirFn = DIR* (*)(const char*);

bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// The bed's answer for `path`, or -2 to pass it on (with *path_out the
// path to pass: the real file of a bed's sysfs entry).
int bed_open(const char*& path, std::string* redirected, int flags) {
  if (!vcam::v4l2::kernel::active()) return -2;
  const int fd = vcam::v4l2::kernel::open_node(path, flags);
  if (fd != -2) return fd;
  if (vcam::v4l2::kernel::redirect(path, redirected)) path = redirected->c_str();
  return -2;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  NEXT(OpenFn, open);
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  std::string r;
  const int fd = bed_open(path, &r, flags);
  if (fd != -2) return fd;
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  NEXT(OpenFn, open64);
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  std::string r;
  const int fd = bed_open(path, &r, flags);
  if (fd != -2) return fd;
  return real_open64(path, flags, mode);
}

int __open_2(const char* path, int flags) {
  NEXT(Open2Fn, __open_2);
  std::string r;
  const int fd = bed_open(path, &r, flags);
  if (fd != -2) return fd;
  return real___open_2(path, flags);
}

int __open64_2(const char* path, int flags) {
  NEXT(Open2Fn, __open64_2);
  std::string r;
  const int fd = bed_open(path, &r, flags);
  if (fd != -2) return fd;
  return real___open64_2(path, flags);
}

int openat(int dir, const char* path, int flags, ...) {
  NEXT(OpenatFn, openat);
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  std::string r;
  if (path[0] == '/') {
    const int fd = bed_open(path, &r, flags);
    if (fd != -2) return fd;
  }
  return real_openat(dir, path, flags, mode);
}

int close(int fd) {
  NEXT(CloseFn, close);
  vcam::v4l2::kernel::close_node(fd);  // the bed forgets its file, if it is one
  return real_close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  NEXT(IoctlFn, ioctl);
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (vcam::v4l2::kernel::owns_fd(fd)) return vcam::v4l2::kernel::ioctl_node(fd, request, arg);
  return real_ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  NEXT(MmapFn, mmap);
  if (fd >= 0) {
    bool handled = false;
    void* p = vcam::v4l2::kernel::mmap_node(addr, length, prot, flags, fd, offset, &handled);
    if (handled) return p;
  }
  return real_mmap(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
  NEXT(MunmapFn, munmap);
  vcam::v4l2::kernel::forget_mapping(addr);
  return real_munmap(addr, length);
}

int poll(pollfd* fds, nfds_t n, int timeout) {
  NEXT(PollFn, poll);
  bool any = false;
  if (vcam::v4l2::kernel::active())
    for (nfds_t i = 0; i < n && !any; ++i) any = vcam::v4l2::kernel::owns_fd(fds[i].fd);
  if (!any) return real_poll(fds, n, timeout);
  return vcam::v4l2::kernel::poll_files(fds, n, timeout);
}

ssize_t readlink(const char* path, char* buf, size_t size) {
  NEXT(ReadlinkFn, readlink);
  std::string r;
  if (vcam::v4l2::kernel::redirect(path, &r)) path = r.c_str();
  return real_readlink(path, buf, size);
}

ssize_t __readlink_chk(const char* path, char* buf, size_t size, size_t buf_size) {
  NEXT(ReadlinkChkFn, __readlink_chk);
  std::string r;
  if (vcam::v4l2::kernel::redirect(path, &r)) path = r.c_str();
  return real___readlink_chk(path, buf, size, buf_size);
}

DIR* opendir(const char* path) {
  NEXT(OpendirFn, opendir);
  std::string r;
  if (vcam::v4l2::kernel::redirect(path, &r)) path = r.c_str();
  return real_opendir(path);
}

}  // extern "C"
