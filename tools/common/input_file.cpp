/*
 * Opens and checks input paths so that only regular files are read. Each public function tests the
 * file type and throws InputFileError naming what the path is instead, or the system's reason with
 * its errno. OpenRegularFile checks the descriptor it opened, so the file checked is the file
 * handed back.
 */
#include "input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quilm_tools {
namespace {

struct KindName {
  mode_t kind;
  const char* name;
};
constexpr KindName kKindNames[] = {
    {S_IFDIR, "a directory"},         {S_IFIFO, "a FIFO"},    {S_IFCHR, "a character device"},
    {S_IFBLK, "a block device"},      {S_IFSOCK, "a socket"},
};

const char* KindOf(mode_t mode) {
  for (const KindName& k : kKindNames) {
    // Only the type bits are compared; any type not listed gets the generic wording.
    if ((mode & S_IFMT) == k.kind) return k.name;
  }
  return "not a regular file";
}

void RequireRegular(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return;
  throw InputFileError("'" + path + "' is " + KindOf(st.st_mode) + ", not a regular file");
}

[[noreturn]] void ThrowCannotOpen(const std::string& path, int error) {
  throw InputFileError("cannot open '" + path + "': " + std::strerror(error), error);
}

}  // namespace

struct stat RequireRegularFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes.
  if (stat(path.c_str(), &st) != 0) ThrowCannotOpen(path, errno);
  RequireRegular(path, st);
  return st;
}

File OpenRegularFile(const std::string& path, long long* size) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once, so that
  // it can be refused instead of waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ThrowCannotOpen(path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    ThrowCannotOpen(path, error);
  }
  try {
    RequireRegular(path, st);
  } catch (...) {
    close(fd);
    throw;
  }
  // Once the file is known to be regular, blocking mode is restored so that later reads behave
  // normally.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  File f(fdopen(fd, "rb"));
  if (!f) {
    const int error = errno;
    // When fdopen fails the descriptor still belongs to this function, so it is closed here.
    close(fd);
    ThrowCannotOpen(path, error);
  }
  if (size) *size = static_cast<long long>(st.st_size);
  return f;
}

std::string PathOfOpenFile(const File& f, const std::string& path) {
  const std::string own = "/proc/self/fd/" + std::to_string(fileno(f.get()));
  struct stat by_name {}, opened {};
  // The /proc path is used only when it leads to the same device and inode as the open descriptor.
  const bool same = stat(own.c_str(), &by_name) == 0 && fstat(fileno(f.get()), &opened) == 0 &&
                    by_name.st_dev == opened.st_dev && by_name.st_ino == opened.st_ino;
  return same ? own : path;
}

}  // namespace quilm_tools
