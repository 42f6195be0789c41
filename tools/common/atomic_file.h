// Output files written all or nothing.  An AtomicFile writes to a temporary
// file in the folder of its destination and renames it over the destination
// only when Commit() has flushed it to the disk; until then the previous
// file stays as it was, and an AtomicFile destroyed without a commit removes
// its temporary.  A destination that is a symbolic link is followed: the
// link stays and the file it points to is replaced.  A destination that is a
// device, a FIFO or a socket is never replaced: it is written in place.  A
// destination that is a directory is refused.
//
// The temporaries in progress are also kept in a process-wide table that a
// signal handler may empty with RemovePendingTemporaries(), so that an
// interrupted program leaves no partial file behind.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace quilm_tools {

// what(): "cannot write 'DESTINATION': REASON"; Reason(): the reason alone,
// for a program that words its messages itself.
class AtomicFileError : public std::runtime_error {
 public:
  AtomicFileError(const std::string& destination, const std::string& reason)
      : std::runtime_error("cannot write '" + destination + "': " + reason), reason_(reason) {}
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

class AtomicFile {
 public:
  // Decides where the bytes go and creates the temporary; throws
  // AtomicFileError naming the destination and the system's reason.
  explicit AtomicFile(const std::string& destination);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // The destination as given; messages name this path.
  const std::string& Destination() const { return destination_; }
  // The path a writer that opens files itself must write to: the temporary,
  // or the destination when it is written in place.
  const std::string& WritePath() const { return write_path_; }
  // A stream on WritePath(), opened on the first call.
  std::FILE* Stream();

  // Flushes, syncs and closes what was written, then renames the temporary
  // over the destination.  Throws AtomicFileError naming the destination and
  // the system's reason; the temporary is removed then.
  void Commit();
  // Removes the temporary (nothing when committed or written in place).
  void Abandon() noexcept;

 private:
  [[noreturn]] void ThrowWithErrno(int error);

  std::string destination_;
  std::string target_;      // the destination with symbolic links followed
  std::string write_path_;  // the temporary, or target_ when in place
  bool in_place_ = false;
  bool done_ = false;
  int mode_ = 0;  // permissions the finished file gets
  int slot_ = -1;  // entry in the table of pending temporaries
  std::FILE* stream_ = nullptr;
};

// Removes every temporary still in progress.  Async-signal-safe: for a
// signal handler that ends the program.
void RemovePendingTemporaries() noexcept;

// True for names of temporaries made here, so that a folder scan can pass
// over them: ".NAME.tmp-XXXXXX".
bool IsTemporaryName(const std::string& file_name);

}  // namespace quilm_tools
