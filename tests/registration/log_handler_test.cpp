// The message handler: with one set, every message reaches it with its
// level and exactly the text the library would have printed, and nothing
// reaches file descriptors 1 and 2 (or the Android log); clearing it
// restores printing.
#include <gtest/gtest.h>
#include <omp.h>

#include <string>
#include <thread>
#include <vector>

#include "quilm_log.h"
#include "test_support.h"

namespace {

// One message as the handler saw it; the thread id lets the frame test check that messages arrive
// on the calling thread even while four OpenMP threads run the frame.
struct Message {
  int level;
  std::string text;
  std::thread::id thread;
};

// SetUp installs Take with this fixture as the user pointer and TearDown clears it, so no later
// test can reach a handler whose fixture is already destroyed.
class LogHandler : public testing::Test {
 protected:
  void SetUp() override { quilm_set_log_handler(&LogHandler::Take, this); }
  void TearDown() override { quilm_set_log_handler(nullptr, nullptr); }

  // Casts the user pointer back to the fixture and appends the message; copying the text into a
  // std::string keeps it after the handler returns, independent of the pointer it was given.
  static void Take(int level, const char* message, void* self) {
    static_cast<LogHandler*>(self)->got_.push_back({level, message, std::this_thread::get_id()});
  }

  // Runs a call that must print nothing anywhere; returns what the handler
  // received meanwhile.
  template <class F>
  std::vector<Message> Silently(F&& call) {
    // Cleared first, so the returned vector holds only the messages of this one call.
    got_.clear();
#if QUILM_LOG_TO_ANDROID
    android_log_record::Clear();
#endif
    // Both streams are captured, so any print to descriptor 1 or 2 during the call shows up as
    // non-empty text and fails the check below.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    call();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
#if QUILM_LOG_TO_ANDROID
    EXPECT_TRUE(android_log_record::Entries().empty());
#endif
    return got_;
  }

  // What the library prints without a handler while `call` runs.
  template <class F>
  static std::string PrintedToStdout(F&& call) {
    // Clears the fixture's handler, so this is called last in a test; TearDown clears it again
    // either way.
    quilm_set_log_handler(nullptr, nullptr);
    return qt::CaptureStdoutOf(call);
  }

  std::vector<Message> got_;
};

TEST_F(LogHandler, RecordLoadGivesTheDumpAsFortyInfoMessages) {
  std::mt19937 rng(3);
  const SW_QUILM c = qt::RandomCalibration(rng, 64, 48, 64, 48);
  DepthToColor engine;
  const std::vector<Message> got = Silently([&] { EXPECT_TRUE(engine.LoadParameters(&c)); });
  // Loading a record dumps forty lines; each one must come as its own INFO message ending in a
  // newline.
  ASSERT_EQ(got.size(), 40u);
  std::string joined;
  for (const Message& m : got) {
    EXPECT_EQ(m.level, QUILM_LOG_INFO) << m.text;
    EXPECT_EQ(m.text.back(), '\n') << m.text;
    joined += m.text;
  }
  // The joined messages must be exactly what a second load prints to stdout with no handler set.
  EXPECT_EQ(joined, PrintedToStdout([&] { engine.LoadParameters(&c); }));
}

TEST_F(LogHandler, FrameMessagesCarryTheirLevelsAndComeFromTheCallingThread) {
  std::mt19937 rng(4);
  const SW_QUILM c = qt::RandomCalibration(rng, 64, 48, 64, 48);
  const auto depth = qt::RandomScene(rng, 64, 48);
  std::vector<std::uint16_t> out(64 * 48);
  // The thread count is saved here and restored after both frames, so later tests keep the
  // default.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);

  DepthToColor unloaded;
  const std::vector<Message> refused =
      Silently([&] { EXPECT_EQ(unloaded.QUILM(depth.data(), 64, 48, out.data(), 64, 48), -1); });
  DepthToColor engine;
  Silently([&] { engine.LoadParameters(&c); });
  engine.PrepareDepthResolution(64, 48);
  const std::vector<Message> done =
      Silently([&] { EXPECT_EQ(engine.QUILM(depth.data(), 64, 48, out.data(), 64, 48), 0); });
  omp_set_num_threads(saved);

#if QUILM_FRAME_CLOCK != QUILM_CLOCK_NONE
  // With a frame clock compiled in, every frame, refused or completed, ends with one timing
  // message; otherwise there is none.
  const std::size_t timing = 1;
#else
  const std::size_t timing = 0;  // this flavour measures nothing
#endif
  // A refused frame gives its error first and the timing line last, so the error is at index 0 and
  // the timing line at back().
  ASSERT_EQ(refused.size(), 1 + timing);
  EXPECT_EQ(refused[0].level, QUILM_LOG_ERROR);
  EXPECT_EQ(refused[0].text, "Make sure LoadParameters() success before QUILM!");
  ASSERT_EQ(done.size(), timing);
  for (const std::vector<Message>* frame : {&refused, &done}) {
    if (timing == 0) continue;
    const Message& line = frame->back();
    EXPECT_EQ(line.level, QUILM_LOG_TIMING);
    // The timing line must be parsed from offset 0 right up to its last character, so nothing else
    // shares that message.
    EXPECT_EQ(qt::TimingLineAt(line.text, 0, "QUILM_DIST_OFF"), line.text.size()) << line.text;
  }
  for (const std::vector<Message>* frame : {&refused, &done})
    for (const Message& m : *frame) EXPECT_EQ(m.thread, std::this_thread::get_id()) << m.text;
}

TEST_F(LogHandler, ErrorsArriveWholeWithoutALineEnd) {
  // A path of more than 900 characters, so the message must still arrive whole when it is longer
  // than a fixed buffer.
  const std::string missing = "/nonexistent/" + std::string(900, 'p') + "/calibration.txt";
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"/nonexistent/calibration.txt", "Open file \"/nonexistent/calibration.txt\" failed: No such file or directory"},
      // Longer than any fixed buffer a message would fit in.
      {missing, "Open file \"" + missing + "\" failed: No such file or directory"},
  };
  for (const Case& c : cases) {
    DepthToColor engine;
    const std::vector<Message> got = Silently([&] { EXPECT_FALSE(engine.LoadParameters(c.path.c_str())); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, QUILM_LOG_ERROR);
    // The error text is compared exactly: no trailing newline, unlike the INFO dump.
    EXPECT_EQ(got[0].text, c.message);
  }
}

TEST_F(LogHandler, ClearingItPrintsAgain) {
  std::mt19937 rng(5);
  const SW_QUILM c = qt::RandomCalibration(rng, 16, 12, 16, 12);
  DepthToColor engine;
  got_.clear();
  // A null function clears the handler even with a non-null user pointer: printing resumes and
  // got_ stays empty.
  quilm_set_log_handler(nullptr, &got_);
  const std::string printed = qt::CaptureStdoutOf([&] { engine.LoadParameters(&c); });
  // Forty newlines: the same forty-line dump the handler received one message at a time.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 40);
  EXPECT_TRUE(got_.empty());
}

}  // namespace
