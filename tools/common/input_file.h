// Input files of the registration programs are regular files: a directory
// cannot be read as one, and a FIFO or a device could block the program for
// ever or feed it endless bytes.  These helpers refuse anything else with a
// message that says what the path is.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace quilm_tools {

// Error(): the system's error number when the system refused (the file is
// missing, no permission...), 0 when the path is not a regular file.
class InputFileError : public std::runtime_error {
 public:
  explicit InputFileError(const std::string& what, int error = 0) : std::runtime_error(what), error_(error) {}
  int Error() const { return error_; }

 private:
  int error_;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The status of the regular file at path (links followed); throws
// InputFileError when it cannot be found or is not a regular file.
struct stat RequireRegularFile(const std::string& path);

// A text file saved with a UTF-8 byte-order mark starts with these bytes;
// the readers of text files take what follows.
constexpr char kUtf8ByteOrderMark[] = "\xEF\xBB\xBF";

// `text` without a UTF-8 byte-order mark at its start.
inline std::string WithoutByteOrderMark(const std::string& text) {
  const std::string mark(kUtf8ByteOrderMark);
  return text.compare(0, mark.size(), mark) == 0 ? text.substr(mark.size()) : text;
}

// Opens the regular file at path for reading without blocking on a FIFO
// first; throws InputFileError.  size receives the file's size.
File OpenRegularFile(const std::string& path, long long* size = nullptr);

// A path that opens the file `f` itself ("/proc/self/fd/N"), for a library
// that reads files by name: the file checked is the file read, whatever
// happens to `path` meanwhile.  `path` where /proc is not mounted.
std::string PathOfOpenFile(const File& f, const std::string& path);

}  // namespace quilm_tools
