// The project's one writer of output files: a file appears complete or not
// at all, and nothing a user points it at is destroyed.
//
//   dorvak_files::AtomicFile out("cloud.ply");           // or WriteMode::kCreateNew
//   std::fputs("...", out.Stream());                     // or open out.WritePath() yourself
//   out.Commit();                                        // throws AtomicFileError
//
// WriteMode::kReplace (the default):
//   - a regular file is written to a temporary in the folder of the file,
//     flushed and synced, then renamed over it; until Commit() returns, the
//     previous file stays as it was.  The new file keeps the old one's
//     permissions (a new one gets 0666 less the umask);
//   - a symbolic link is followed: the link stays, the file it points to is
//     replaced;
//   - a device or a FIFO is written in place, never replaced;
//   - a directory or a socket is refused.
// WriteMode::kCreateNew: the file must not exist yet and is never replaced,
//   whatever is there (a file, a link, even a dangling one, a directory):
//   the commit fails with EEXIST instead.  Two writers creating the same
//   name: one wins, the other gets EEXIST.  For backups that nothing may
//   overwrite.
//
// Temporaries.  Where the file system allows it (Linux, O_TMPFILE) the
// temporary has no name until it is complete, so that nothing is left
// behind whatever ends the process, SIGKILL included; for kReplace the
// complete file is linked under a temporary name and renamed at once, with
// SIGINT and SIGTERM held back in between.  Elsewhere the temporary is named
// ".NAME.tmp-XXXXXX" beside the target.  Every temporary is held under a
// lock (flock) by its writer, which the system drops when the writer ends
// in any way: RemoveStaleTemporaries() removes
// the temporaries that nobody holds any more, and keeps those in progress.
// A program that catches SIGINT or SIGTERM calls RemovePendingTemporaries()
// in its handler before it ends.
//
// One copy per binary.  The writer is an internal static library with hidden
// symbols, dorvak_atomic_file, linked PRIVATE into each library and program
// that writes files (for an OBJECT library, into the targets made of its
// objects); a library's copy is not visible outside it, so its temporaries
// are its own (RemovePendingTemporaries() of a program reaches the program's
// copy only).
// Not thread-safe per object; separate objects may be used on separate
// threads.  On Windows (quilm.dll) regular files only, through a named
// temporary and MoveFileEx.
#pragma once

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace dorvak_files {

enum class WriteMode {
  kReplace,    // replace a regular file whole, follow links, write devices in place
  kCreateNew,  // create a file that does not exist yet; never replace anything
};

// what(): "cannot write 'DESTINATION': REASON".  Reason() is the reason
// alone, for programs that word their messages themselves; Error() the
// error number that fits (EEXIST, ENOSPC, EISDIR for a directory, ENXIO for
// a socket...).
class AtomicFileError : public std::runtime_error {
 public:
  AtomicFileError(const std::string& destination, const std::string& reason, int error)
      : std::runtime_error("cannot write '" + destination + "': " + reason), reason_(reason), error_(error) {}
  const std::string& Reason() const { return reason_; }
  int Error() const { return error_; }

 private:
  std::string reason_;
  int error_;
};

class AtomicFile {
 public:
  // Decides where the bytes go and creates the temporary.  Throws
  // AtomicFileError naming the destination and the reason.
  explicit AtomicFile(const std::string& destination, WriteMode mode = WriteMode::kReplace);
  // Abandon()s what was not committed.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // The destination as given; messages name this path.
  const std::string& Destination() const { return destination_; }
  // A path that a writer which opens files by name may open (and truncate)
  // and write: the temporary ("/proc/self/fd/N" while it has no name), or
  // the destination when it is written in place.  Messages of such a writer
  // name this path; replace it with Destination() for the user.
  const std::string& WritePath() const { return write_path_; }
  // A stream on the temporary (or the device), opened on the first call.
  std::FILE* Stream();

  // Flushes and syncs what was written, then puts the file in place.  A
  // failed write (disk full), sync or rename throws AtomicFileError and
  // leaves no temporary; so does an existing file in kCreateNew.
  void Commit();
  // Drops the temporary; nothing changes at the destination.
  void Abandon() noexcept;

 public:
  // Internal: where Stream() writes, and the first error a write met (the
  // stream's own error flag keeps no reason).
  struct Sink {
    int fd = -1;
    int first_error = 0;
  };

 private:
  void Resolve();
  int CloseStream();
  void CreateTemporary();
  void CreateNamedTemporary();
  void Publish();
  [[noreturn]] void Fail(int error);

  std::string destination_;
  WriteMode mode_;
  std::string target_;      // the destination with symbolic links followed
  std::string write_path_;  // see WritePath()
  std::string temporary_;   // the temporary's name while it has one
  int fd_ = -1;             // the temporary, held locked until the end (or the device)
  Sink sink_;
  int slot_ = -1;           // entry in the table of pending temporaries
  int permissions_ = 0;     // those of the replaced file, or -1 for a new one
  bool in_place_ = false;
  bool done_ = false;
  std::FILE* stream_ = nullptr;
};

// Writes `size` bytes to `destination` through an AtomicFile.
void WriteWholeFile(const std::string& destination, const void* data, std::size_t size,
                    WriteMode mode = WriteMode::kReplace);

// Removes the named temporaries of this binary's writers that are still in
// progress.  Async-signal-safe: for a handler of SIGINT or SIGTERM that ends
// the program.
void RemovePendingTemporaries() noexcept;

// True for the names of temporaries: ".NAME.tmp-XXXXXX".
bool IsTemporaryName(const std::string& file_name);

// Removes the temporaries in `folder` whose writer has ended without
// removing them (killed, or a crash of the machine); temporaries that a
// running writer holds are kept.  Returns how many were removed.  Throws
// AtomicFileError (destination: the folder) when the folder cannot be read.
// On NFS, where the system lends locks to processes rather than to open
// files, a process's own writers in progress look stale to it: call it
// while this process writes nothing into the folder.
std::size_t RemoveStaleTemporaries(const std::string& folder);

}  // namespace dorvak_files
