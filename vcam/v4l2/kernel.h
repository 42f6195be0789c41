// The bed's side of the system calls it takes over: what interpose.cpp
// hands it once a call concerns one of its nodes or sysfs entries.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vcam::v4l2::kernel {

// Whether the bed runs at all (a camera was added); before, every call
// passes to the system untouched.
bool active();

// The bed's node file for a path it owns ("/dev/video3"); -1 with errno
// set when the node is gone; -2 when the path is not the bed's.
int open_node(const char* path, int flags);
// Whether `path` lies in the bed's sysfs (then *redirected is the real file
// standing for it) or the bed's /dev/video names.
bool redirect(const char* path, std::string* redirected);
bool owns_fd(int fd);
// 0 after closing a bed file; -2 when `fd` is not the bed's.
int close_node(int fd);
int ioctl_node(int fd, unsigned long request, void* arg);
// nullptr when `fd` is not the bed's; MAP_FAILED with errno on a failure.
void* mmap_node(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset, bool* handled);
void forget_mapping(void* addr);
// poll() over any mix of the bed's files and others.
int poll_files(pollfd* fds, nfds_t n, int timeout_ms);

}  // namespace vcam::v4l2::kernel
