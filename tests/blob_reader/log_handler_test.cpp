// The reader's message handler: with one set, its messages reach it whole
// and nothing reaches file descriptors 1 and 2; clearing it restores
// printing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "nerrit.h"
#include "nerrit_log.h"

namespace {

// One call of the handler: the level it was given and a copy of its message text, so the vector
// owns the text after the call returns.
struct Message {
  int level;
  std::string text;
};

// The fixture installs Take with itself as the user pointer before each test, and clears the
// handler afterwards so later tests see the reader's default printing.
class NerritLogHandler : public testing::Test {
 protected:
  void SetUp() override { nerrit_set_log_handler(&NerritLogHandler::Take, this); }
  void TearDown() override { nerrit_set_log_handler(nullptr, nullptr); }

  // `self` is the fixture pointer passed in SetUp; each call appends one Message, so got_ counts
  // the messages in the order they came.
  static void Take(int level, const char* message, void* self) {
    static_cast<NerritLogHandler*>(self)->got_.push_back({level, message});
  }

  // Reads `path`; nothing may be printed. Returns the reader's result.
  int ReadSilently(const std::string& path) {
    // Emptied first so that got_ holds only the messages of this one read.
    got_.clear();
    SW_QUILM record{};
    // Both streams are captured before the call and compared after it, so any byte printed by the
    // reader fails the test.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = Nerrit().parse_bin_to_params(path.c_str(), &record);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return result;
  }

  std::vector<Message> got_;
};

TEST_F(NerritLogHandler, EveryMessageGoesToTheHandler) {
  // The process id makes the file name differ between processes running the test at once.
  const std::string short_image = testing::TempDir() + "nerrit_log_" + std::to_string(getpid());
  // The file holds 100 bytes, fewer than the 6188 the reader asks for, which gives the "too short"
  // message.
  std::ofstream(short_image, std::ios::binary).write(std::string(100, 'x').data(), 100);
  // A path of more than 900 characters, so the message built from it is just as long.
  const std::string long_missing = "/nonexistent/" + std::string(900, 'q') + ".bin";
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"/nonexistent/calib.bin", "error: /nonexistent/calib.bin open error!\n"},
      // Longer than any fixed buffer a message would fit in.
      {long_missing, "error: " + long_missing + " open error!\n"},
      {short_image, "error: " + short_image + " is too short: 100 of 6188 bytes read!\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadSilently(c.path), -1);
    // Each failed read must send exactly one message; the path in the failure output names the
    // case.
    ASSERT_EQ(got_.size(), 1u) << c.path;
    EXPECT_EQ(got_[0].level, NERRIT_LOG_ERROR);
    EXPECT_EQ(got_[0].text, c.message);
  }
  std::remove(short_image.c_str());
}

TEST_F(NerritLogHandler, ClearingItPrintsAgain) {
  // The handler is null while the user pointer is not: clearing depends on the handler alone.
  nerrit_set_log_handler(nullptr, this);
  got_.clear();
  SW_QUILM record{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(Nerrit().parse_bin_to_params("/nonexistent/calib.bin", &record), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: /nonexistent/calib.bin open error!\n");
  EXPECT_TRUE(got_.empty());
}

}  // namespace
