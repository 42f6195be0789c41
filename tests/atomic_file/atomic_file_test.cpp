// The one writer of output files: what replaces what, what is never
// replaced, and what is left after a failure or a killed writer.  Every
// case runs twice: with unnamed temporaries (O_TMPFILE, this machine's file
// systems) and with the named ones of file systems without it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "atomic_file_testing.h"

namespace {

namespace fs = std::filesystem;
using dorvak_files::AtomicFile;
using dorvak_files::AtomicFileError;
using dorvak_files::WriteMode;
using ::testing::HasSubstr;

// Reads the whole file as bytes, following links. A path that cannot be opened gives an empty
// string, so a missing file shows up as a content mismatch rather than a crash.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The unnamed stream closes at the end of the statement, so the bytes are on disk when Put
// returns. A new file gets 0666 less the umask, which is 0644 under the fixture's mask.
void Put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Every name below `dir`, relative, links not followed: what a user sees.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  // The iterator does not descend through links to folders but does list the links themselves.
  // Sorting makes the result comparable with the sorted lists the cases expect.
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().lexically_relative(dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

enum class Temporaries { kUnnamed, kNamed };

class WriterTest : public ::testing::TestWithParam<Temporaries> {
 protected:
  void SetUp() override {
    // mkdtemp gives each test a fresh folder of its own, so Names() sees only what that test made.
    char pattern[] = "/tmp/atomic-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // In the named run the object is kept in the fixture for the whole test, so every writer the
    // test makes uses named temporaries.
    if (GetParam() == Temporaries::kNamed) named_ = std::make_unique<dorvak_files::testing::NamedTemporariesOnly>();
    // A fixed mask makes the expected modes hold whatever the caller's mask is: a new file comes
    // out as 0644. TearDown puts the old mask back.
    mask_ = umask(022);
  }
  void TearDown() override {
    umask(mask_);
    std::error_code ec;
    // This overload never throws, so TearDown still ends quietly when a test has already removed
    // part of the folder.
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::unique_ptr<dorvak_files::testing::NamedTemporariesOnly> named_;
  mode_t mask_ = 0;
};

std::string PrintTemporaries(const ::testing::TestParamInfo<Temporaries>& info) {
  return info.param == Temporaries::kUnnamed ? "Unnamed" : "Named";
}

// ---- replacing --------------------------------------------------------------

struct ReplaceCase {
  const char* name;  // also the case's own folder
  // Takes the case's own folder and returns the path handed to the writer. That path may be a link
  // or a chain of links.
  std::function<std::string(const fs::path&)> make;  // prepares the folder, returns the destination
  bool commit;
  bool through_write_path;  // written by a writer that opens WritePath() itself
  // A null pointer means that nothing, not even a dangling link, may exist at the destination
  // afterwards.
  const char* content_after;  // of the destination, links followed; nullptr: it does not exist
  mode_t mode_after;
  std::vector<std::string> names_after;  // every name in the folder afterwards
};

// Each case runs in a subfolder named after it, so names_after lists only what that case made or
// left behind.
const ReplaceCase kReplaceCases[] = {
    {"NewFile", [](const fs::path& d) { return (d / "new").string(); }, true, false, "new", 0644, {"new"}},
    {"ExistingFileKeepsItsMode",
     [](const fs::path& d) {
       Put(d / "old", "old");
       // 0600 differs from the 0644 a new file would get, so the check shows that the replacement
       // takes the old file's mode.
       fs::permissions(d / "old", fs::perms(0600));
       return (d / "old").string();
     },
     true, false, "new", 0600, {"old"}},
    {"AbandonedKeepsTheOld",
     [](const fs::path& d) {
       Put(d / "kept", "old");
       return (d / "kept").string();
     },
     false, false, "old", 0644, {"kept"}},
    {"AbandonedNewLeavesNothing", [](const fs::path& d) { return (d / "none").string(); }, false, false, nullptr, 0, {}},
    {"LinkIsFollowedAndStays",
     [](const fs::path& d) {
       fs::create_directories(d / "sub");
       Put(d / "sub/target", "old");
       // The link stays a link and its target is the file that gets replaced; names_after still
       // lists "link" beside "sub/target".
       fs::create_symlink("sub/target", d / "link");
       return (d / "link").string();
     },
     true, false, "new", 0644, {"link", "sub", "sub/target"}},
    {"ChainOfLinksEndingNowhereCreatesTheEnd",
     [](const fs::path& d) {
       // Neither link resolves. The writer follows first, then second, and creates "end", the last
       // name of the chain.
       fs::create_symlink("second", d / "first");
       fs::create_symlink("end", d / "second");
       return (d / "first").string();
     },
     true, false, "new", 0644, {"end", "first", "second"}},
    {"WrittenThroughWritePath",
     [](const fs::path& d) {
       // The old content is longer than "new", so any leftover tail would show if the new bytes
       // did not end up as a file of their own.
       Put(d / "by_name", "an old and longer content");
       return (d / "by_name").string();
     },
     true, true, "new", 0644, {"by_name"}},
    {"AbandonedAfterWritingThroughWritePath",
     [](const fs::path& d) {
       Put(d / "by_name", "old");
       return (d / "by_name").string();
     },
     false, true, "old", 0644, {"by_name"}},
};

class Replace : public WriterTest {};

TEST_P(Replace, RegularFilesWholeOrNotAtAll) {
  for (const ReplaceCase& c : kReplaceCases) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir_ / c.name;
    fs::create_directories(d);
    const std::string destination = c.make(d);
    {
      AtomicFile file(destination);
      // For a file, the bytes go somewhere other than the destination until Commit. A writer that
      // opens WritePath() itself relies on this.
      EXPECT_NE(file.WritePath(), destination);
      if (c.through_write_path) {
        std::FILE* own = std::fopen(file.WritePath().c_str(), "w");
        ASSERT_NE(own, nullptr) << file.WritePath();
        std::fputs("new", own);
        std::fclose(own);
      } else {
        std::fputs("new", file.Stream());
      }
      // Leaving the block destroys the writer. Without Commit, the case expects the old file (or
      // no file) unchanged.
      if (c.commit) file.Commit();
    }
    if (c.content_after == nullptr) {
      // symlink_status does not follow links, so a dangling link left at the destination would
      // also fail this check.
      EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
    } else {
      EXPECT_EQ(Slurp(destination), c.content_after);
      struct stat st {};
      ASSERT_EQ(stat(destination.c_str(), &st), 0);
      // The mask keeps only the permission bits and drops the file-type bits of st_mode.
      EXPECT_EQ(st.st_mode & 0777, c.mode_after);
    }
    EXPECT_EQ(Names(d), c.names_after);
  }
}

TEST_P(Replace, DevicesAreWrittenInPlaceFoldersAndSocketsRefused) {
  {
    AtomicFile null("/dev/null");
    // A device is written in place: WritePath() is the device itself, not a temporary.
    EXPECT_EQ(null.WritePath(), "/dev/null");
    std::fputs("x", null.Stream());
    null.Commit();
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
  }
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  {
    // A reader at the other end gets the bytes; the FIFO stays a FIFO.
    std::string read;
    // The reader gets its own thread because a FIFO passes bytes only while both ends are open.
    // Slurp returns once the writer's end closes.
    std::thread reader([&] { read = Slurp(Path("fifo")); });
    AtomicFile fifo(Path("fifo"));
    std::fputs("through the pipe", fifo.Stream());
    fifo.Commit();
    reader.join();
    EXPECT_EQ(read, "through the pipe");
    EXPECT_TRUE(fs::is_fifo(Path("fifo")));
  }

  fs::create_directories(dir_ / "folder");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf cuts the path to fit sun_path; the mkdtemp folder under /tmp keeps it short enough.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", Path("socket").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const struct {
    const char* name;
    const char* reason;
    int error;
  } refused[] = {{"folder", "it is a directory", EISDIR}, {"socket", "it is a socket", ENXIO}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    try {
      AtomicFile file(Path(r.name));
      ADD_FAILURE() << "accepted";
    } catch (const AtomicFileError& e) {
      EXPECT_EQ(e.Error(), r.error);
      EXPECT_EQ(e.Reason(), r.reason);
      EXPECT_THAT(e.what(), HasSubstr("cannot write '" + Path(r.name) + "': "));
    }
  }
  // Closing the socket leaves its name in the folder, which is why "socket" appears among the
  // names.
  close(sock);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"fifo", "folder", "socket"}));
}

// A write that fails half-way (here: the file-size limit, EFBIG, which any
// user can set) keeps the previous file and leaves no temporary.
TEST_P(Replace, FailedWriteKeepsThePreviousFile) {
  Put(Path("result"), "an earlier result");
  struct rlimit previous {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  // With SIGXFSZ ignored, a write past the size limit fails with EFBIG instead of ending the
  // process.
  sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit small = previous;
  // Only the soft limit is lowered, so it can be raised back. The 12288 bytes written are three
  // times the 4096-byte limit.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    AtomicFile file(Path("result"));
    const std::string big(3 * 4096, 'x');
    std::fwrite(big.data(), 1, big.size(), file.Stream());
    file.Commit();
  } catch (const AtomicFileError& e) {
    message = e.what();
    EXPECT_EQ(e.Error(), EFBIG);
  }
  // The limit and the signal action come back before any check, so later writes in this process
  // are not held to 4096 bytes.
  setrlimit(RLIMIT_FSIZE, &previous);
  sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(message, "cannot write '" + Path("result") + "': File too large");
  EXPECT_EQ(Slurp(Path("result")), "an earlier result");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"result"});

  // The device that is always full, written in place.
  AtomicFile full("/dev/full");
  // The single byte waits in the stream's buffer, so the ENOSPC of /dev/full comes out at Commit
  // rather than at fputs.
  std::fputs("x", full.Stream());
  EXPECT_THAT([&] { full.Commit(); },
              ::testing::ThrowsMessage<AtomicFileError>("cannot write '/dev/full': No space left on device"));
}

INSTANTIATE_TEST_SUITE_P(Temporaries, Replace, ::testing::Values(Temporaries::kUnnamed, Temporaries::kNamed),
                         PrintTemporaries);

// ---- creating, never replacing ----------------------------------------------

class CreateNew : public WriterTest {};

TEST_P(CreateNew, NeverReplacesWhateverIsThere) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;  // what is at d/"backup" before
  } taken[] = {
      {"file", [](const fs::path& d) { Put(d / "backup", "the first backup"); }},
      {"link", [](const fs::path& d) {
         Put(d / "elsewhere", "the first backup");
         fs::create_symlink("elsewhere", d / "backup");
       }},
      {"dangling_link", [](const fs::path& d) { fs::create_symlink("nowhere", d / "backup"); }},
      {"folder", [](const fs::path& d) { fs::create_directories(d / "backup"); }},
  };
  for (const auto& t : taken) {
    SCOPED_TRACE(t.name);
    const fs::path d = dir_ / t.name;
    fs::create_directories(d);
    t.make(d);
    const std::vector<std::string> before = Names(d);
    // is_regular_file follows links, so the "link" case also checks that "elsewhere" keeps its
    // bytes. A dangling link and a folder give an empty content and skip that check.
    const std::string content = fs::is_regular_file(d / "backup") ? Slurp(d / "backup") : "";
    try {
      dorvak_files::WriteWholeFile((d / "backup").string(), "new", 3, WriteMode::kCreateNew);
      ADD_FAILURE() << "replaced";
    } catch (const AtomicFileError& e) {
      EXPECT_EQ(e.Error(), EEXIST);
      EXPECT_EQ(e.what(), "cannot write '" + (d / "backup").string() + "': File exists");
    }
    EXPECT_EQ(Names(d), before);
    if (!content.empty()) {
      EXPECT_EQ(Slurp(d / "backup"), content);
    }
  }

  // Nothing there: created whole.
  dorvak_files::WriteWholeFile(Path("fresh"), "backup bytes", 12, WriteMode::kCreateNew);
  EXPECT_EQ(Slurp(Path("fresh")), "backup bytes");
}

// The name is taken while the backup is being written: the commit refuses,
// and the other writer's file stays.
TEST_P(CreateNew, NameTakenDuringTheWriteIsKept) {
  AtomicFile file(Path("backup"), WriteMode::kCreateNew);
  std::fputs("mine", file.Stream());
  // The name appears after the writer was opened but before Commit. Commit must refuse it and
  // leave no temporary beside it.
  Put(Path("backup"), "theirs");
  EXPECT_THAT([&] { file.Commit(); }, ::testing::ThrowsMessage<AtomicFileError>(HasSubstr("File exists")));
  EXPECT_EQ(Slurp(Path("backup")), "theirs");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"backup"});
}

TEST_P(CreateNew, OneOfRacingWritersWins) {
  constexpr int kWriters = 8;
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      const std::string mine = "writer " + std::to_string(i);
      try {
        dorvak_files::WriteWholeFile(Path("backup"), mine.data(), mine.size(), WriteMode::kCreateNew);
        ++won;
      } catch (const AtomicFileError& e) {
        // Only EEXIST is counted, so any other failure breaks the refused total of seven.
        if (e.Error() == EEXIST) ++refused;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), kWriters - 1);
  // Which writer wins is not fixed, so only the common prefix of the content is checked.
  EXPECT_THAT(Slurp(Path("backup")), HasSubstr("writer "));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"backup"});
}

INSTANTIATE_TEST_SUITE_P(Temporaries, CreateNew, ::testing::Values(Temporaries::kUnnamed, Temporaries::kNamed),
                         PrintTemporaries);

// ---- a writer that is killed ----------------------------------------------

class Killed : public WriterTest {};

// The handler has C linkage so it can be passed to signal(). It uses _exit, which a signal handler
// may call, unlike exit. The status 128 + 15 for SIGTERM is what the handler test checks.
extern "C" void RemoveTemporariesAndEnd(int signal_number) {
  dorvak_files::RemovePendingTemporaries();
  _exit(128 + signal_number);
}

// A child process starts writing `destination` and waits; returns its pid
// once it has written.  With `handler`, SIGTERM removes its temporaries and
// ends it, as the tools' handlers do.
pid_t StartWriterAndWait(const std::string& destination, bool handler = false) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  // The child writes and flushes the bytes, then signals the pipe and sleeps in pause() until a
  // signal arrives.
  if (pid == 0) {
    close(ready[0]);
    if (handler) signal(SIGTERM, RemoveTemporariesAndEnd);
    AtomicFile file(destination);
    std::fputs("half of a new", file.Stream());
    std::fflush(file.Stream());
    const char done = 1;
    if (write(ready[1], &done, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  // With its own write end closed, the parent's read returns 0 if the child dies before writing,
  // and the function gives -1.
  close(ready[1]);
  char done = 0;
  const bool started = read(ready[0], &done, 1) == 1;
  close(ready[0]);
  return started ? pid : -1;
}

TEST_P(Killed, LeavesNoNameOrOneThatIsRemovedAsStale) {
  Put(Path("result"), "an earlier result");
  const pid_t writer = StartWriterAndWait(Path("result"));
  ASSERT_GT(writer, 0);
  const bool named = GetParam() == Temporaries::kNamed;
  // While the writer lives, its temporary is its own.
  EXPECT_EQ(dorvak_files::RemoveStaleTemporaries(dir_.string()), 0u);
  // In the named run the temporary has a name next to "result". An O_TMPFILE temporary has no
  // name, so only "result" is listed.
  EXPECT_EQ(Names(dir_).size(), named ? 2u : 1u);

  kill(writer, SIGKILL);
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Slurp(Path("result")), "an earlier result");
  if (named) {
    const std::vector<std::string> left = Names(dir_);
    ASSERT_EQ(left.size(), 2u);
    // A temporary name starts with a dot, so it sorts before "result" and is left[0].
    EXPECT_TRUE(dorvak_files::IsTemporaryName(left[0])) << left[0];
    EXPECT_EQ(dorvak_files::RemoveStaleTemporaries(dir_.string()), 1u);
  }
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"result"});
}

TEST_P(Killed, TerminatedWithAHandlerLeavesNothing) {
  Put(Path("result"), "an earlier result");
  const pid_t writer = StartWriterAndWait(Path("result"), true);
  ASSERT_GT(writer, 0);
  kill(writer, SIGTERM);
  int status = 0;
  waitpid(writer, &status, 0);
  // A normal exit with 128 + SIGTERM shows that the handler ran and cleared the temporaries; a
  // plain kill would report WIFSIGNALED instead.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_EQ(Slurp(Path("result")), "an earlier result");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"result"});
}

INSTANTIATE_TEST_SUITE_P(Temporaries, Killed, ::testing::Values(Temporaries::kUnnamed, Temporaries::kNamed),
                         PrintTemporaries);

// What the clean-up takes for a temporary, and what it never touches.
TEST(StaleTemporaries, OnlyUnheldRegularFilesOfTheNamingSchemeGo) {
  char pattern[] = "/tmp/atomic-file-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const struct {
    const char* name;
    bool temporary;
  } names[] = {
      {".cloud.ply.tmp-Ab3dE9", true},   {".x.tmp-000000", true},         {"cloud.ply.tmp-Ab3dE9", false},
      {".cloud.ply.tmp-Ab3dE", false},   {".cloud.ply.tmp-Ab3dE99", false}, {".cloud.ply.tmp-Ab-dE9", false},
      {".tmp-Ab3dE9", false},            {"cloud.ply", false},
  };
  for (const auto& n : names) {
    EXPECT_EQ(dorvak_files::IsTemporaryName(n.name), n.temporary) << n.name;
    Put(dir / n.name, "x");
  }
  // Named like a temporary but not a file: a link (to a file that must
  // stay) and a folder.
  Put(dir / "precious", "keep");
  fs::create_symlink("precious", dir / ".precious.tmp-Zz9Zz9");
  fs::create_directories(dir / ".folder.tmp-Qq1Qq1");

  // Only the two names of the scheme are removed. The link and the folder named like temporaries
  // stay, and so does the file behind the link.
  EXPECT_EQ(dorvak_files::RemoveStaleTemporaries(dir.string()), 2u);
  for (const auto& n : names) EXPECT_EQ(fs::exists(dir / n.name), !n.temporary) << n.name;
  EXPECT_TRUE(fs::is_symlink(dir / ".precious.tmp-Zz9Zz9"));
  EXPECT_EQ(Slurp(dir / "precious"), "keep");
  EXPECT_TRUE(fs::is_directory(dir / ".folder.tmp-Qq1Qq1"));
  // A folder that does not exist is an error that throws, not a count of zero.
  EXPECT_THAT([&] { dorvak_files::RemoveStaleTemporaries((dir / "missing").string()); },
              ::testing::ThrowsMessage<AtomicFileError>(HasSubstr("No such file or directory")));
  fs::remove_all(dir);
}

}  // namespace
