// How the loops share their work: the parts of a WorkTeam run once each,
// phase after phase, and a team that lost time runs its next calls on the
// calling thread alone. One engine per thread: engines share nothing, so
// several of them registering at once, each on its own thread, give exactly
// what each gives alone.  Under ThreadSanitizer (the tsan preset) a race
// between engines, or inside one engine's parallel loops, is reported as
// well.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "quilm_registration.h"
#include "test_support.h"
#include "work_team.h"

namespace {

// Sets the runtime's thread count for one test and restores it.
class ThreadCount {
 public:
  explicit ThreadCount(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ThreadCount() { omp_set_num_threads(saved_); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  int saved_;
};

struct TeamCase {
  int threads, parts;
};

void PrintTo(const TeamCase& c, std::ostream* os) { *os << c.threads << "_threads_" << c.parts << "_parts"; }

// What the parts of three phases saw: when each started and ended on one
// shared clock, and which parts each thread took, in order.
struct PhaseLog {
  static constexpr int kPhases = 3;
  explicit PhaseLog(int parts, int threads)
      : start(kPhases, std::vector<int>(std::size_t(parts), -1)),
        end(kPhases, std::vector<int>(std::size_t(parts), -1)),
        runs(kPhases, std::vector<int>(std::size_t(parts), 0)),
        taken(kPhases, std::vector<std::vector<int>>(std::size_t(threads))) {}

  auto Phase(int k) {
    return [this, k](int part) {
      start[k][std::size_t(part)] = tick.fetch_add(1);
      ++runs[k][std::size_t(part)];
      taken[k][std::size_t(omp_get_thread_num())].push_back(part);
      end[k][std::size_t(part)] = tick.fetch_add(1);
    };
  }

  std::atomic<int> tick{0};
  std::vector<std::vector<int>> start, end, runs;
  std::vector<std::vector<std::vector<int>>> taken;  // [phase][thread] -> parts
};

class WorkTeamRun : public testing::TestWithParam<TeamCase> {};

// Parts taken in increasing order, then in decreasing order: a thread's own
// block first, then what is left from the last part backwards.
bool OwnThenLeftBackwards(const std::vector<int>& parts) {
  auto turn = std::is_sorted_until(parts.begin(), parts.end());
  if (turn != parts.end()) --turn;  // the last of the increasing run may begin the other
  return std::is_sorted(turn, parts.end(), std::greater<int>());
}

// Whatever thread takes which part, and whether a call opens a region or
// runs alone: every part once per phase, a phase only after the one before
// has ended, each thread's own parts in increasing order and then the parts
// left from the last backwards. More parts than bits in a word too.
TEST_P(WorkTeamRun, EveryPartOncePhaseAfterPhaseOwnPartsFirst) {
  const TeamCase c = GetParam();
  const ThreadCount threads(c.threads);
  quilm::WorkTeam team;
  for (int call = 0; call < 40; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    PhaseLog log(c.parts, c.threads);
    team.Run(c.parts, log.Phase(0), log.Phase(1), log.Phase(2));
    for (int k = 0; k < PhaseLog::kPhases; ++k) {
      EXPECT_EQ(log.runs[k], std::vector<int>(std::size_t(c.parts), 1)) << "phase " << k;
      if (k > 0) {
        EXPECT_LT(*std::max_element(log.end[k - 1].begin(), log.end[k - 1].end()),
                  *std::min_element(log.start[k].begin(), log.start[k].end()))
            << "phase " << k << " started before phase " << k - 1 << " ended";
      }
      for (const std::vector<int>& parts : log.taken[k]) {
        EXPECT_TRUE(OwnThenLeftBackwards(parts)) << "phase " << k << ": " << testing::PrintToString(parts);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Teams, WorkTeamRun,
                         testing::Values(TeamCase{1, 3}, TeamCase{2, 1}, TeamCase{2, 2}, TeamCase{2, 7},
                                         TeamCase{3, 2}, TeamCase{4, 4}, TeamCase{4, 9}, TeamCase{3, 130}),
                         testing::PrintToStringParamName());

// A region that took longer than its parts ran (the calling thread alone
// would have been done sooner) lost time. A loss after a long run of
// regions that gained is forgiven; any other sends the next calls to the
// calling thread: after a quiet spell only the shortest pause, then as
// many as the pause, which doubles with every such region up to its
// longest and halves after a run of regions that gained, or more when the
// region lost much: the loss spread over the pause is a small share of a
// call.
TEST(WorkTeamLearn, LoneLossesForgivenThenThePauseDoublesAndHalvesAfterARunOfGains) {
  using T = quilm::WorkTeam;
  struct Step {
    std::int64_t wall_ns, busy_ns;
    int repeat;
    int alone_left, pause;  // after the steps
  };
  const Step kSteps[] = {
      {400, 1000, T::kGainsToForgive, 0, T::kShortestPause},              // gained
      {1001, 1000, 1, 0, T::kShortestPause},                              // a lone loss: forgiven
      {1001, 1000, 1, T::kShortestPause, 2 * T::kShortestPause},          // the next: a short pause
      {1001, 1000, 1, 2 * T::kShortestPause, 4 * T::kShortestPause},      // lost again
      {1001, 1000, 20, T::kLongestPause, T::kLongestPause},               // never beyond the longest
      {400, 1000, T::kGainsToShortenPause - 1, T::kLongestPause, T::kLongestPause},
      {400, 1000, 1, T::kLongestPause, T::kLongestPause / 2},             // a run of gains
      {1000, 1000, 1, T::kLongestPause, T::kLongestPause / 2},            // equal is no loss
      {400, 1000, 10 * T::kGainsToShortenPause, T::kLongestPause, T::kShortestPause},
      {1000 + 1000 * 5 / T::kLossShare, 1000, 1, T::kLongestPause, T::kShortestPause},  // forgiven
      {1000 + 1000 * 5 / T::kLossShare, 1000, 1, T::kShortestPause, 2 * T::kShortestPause},
      {1000 + 1000 * 5 / T::kLossShare, 1000, 1, 5, 4 * T::kShortestPause},  // 5 calls' share
      {400, 1000, T::kGainsToForgive - 1, 5, 2 * T::kShortestPause},          // not quite long enough
      {1001, 1000, 1, 2 * T::kShortestPause, 4 * T::kShortestPause},         // to forgive this one
      {1000 + 1000 * 1000, 1000, 1, T::kLongestPause, 8 * T::kShortestPause},
      {1, 0, 1, T::kLongestPause, 16 * T::kShortestPause},  // nothing to run: never worth a region
  };
  T team;
  for (const Step& s : kSteps) {
    for (int i = 0; i < s.repeat; ++i) team.Learn(s.wall_ns, s.busy_ns);
    const std::string step = std::to_string(s.wall_ns) + " / " + std::to_string(s.busy_ns);
    EXPECT_EQ(team.AloneCallsLeft(), s.alone_left) << step;
    EXPECT_EQ(team.Pause(), s.pause) << step;
  }
}

// After a loss the next calls open no region, then one does again.
TEST(WorkTeamLearn, CallsOfThePauseRunAloneThenTheTeamAgain) {
  const ThreadCount threads(2);
  quilm::WorkTeam team;
  team.Learn(1001, 1000);
  std::vector<bool> in_region;
  for (int call = 0; call < quilm::WorkTeam::kShortestPause + 1; ++call) {
    bool region = false;
    team.Run(2, [&](int part) {
      if (part == 0) region = omp_in_parallel() != 0;
    });
    in_region.push_back(region);
  }
  std::vector<bool> expected(quilm::WorkTeam::kShortestPause, false);
  expected.push_back(true);
  EXPECT_EQ(in_region, expected);
}

// A thread that the scheduler stops in the middle of a part holds the
// region without working (asleep here, as when another process has its
// processor): the region lost time, although the wall times of its parts
// add up to more than the region took.
TEST(WorkTeamLearn, APartStoppedMidwayCountsNoWorkForItsPause) {
  const ThreadCount threads(2);
  quilm::WorkTeam().Run(2, [](int) {});  // the runtime's threads are up before the region weighed
  quilm::WorkTeam team;
  team.Run(2, [](int part) {
    using std::chrono::steady_clock;
    if (part == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    const steady_clock::time_point end = steady_clock::now() + std::chrono::milliseconds(5);
    while (steady_clock::now() < end) {
    }
  });
  EXPECT_GT(team.AloneCallsLeft(), 0);
}

// The same frame through a region and on the calling thread alone, as the
// team runs it during a pause: with gap fill the bands and their hand-over
// do not depend on who runs them, so both give the same bits; without, the
// parts run alone one after the other, so the later point wins everywhere,
// as on one thread. The colour image is smaller than the depth image, so
// that points compete for pixels, also across the parts.
struct AloneCase {
  int threads;
  bool distortion, gap_fill;
};

void PrintTo(const AloneCase& c, std::ostream* os) {
  *os << c.threads << "_threads" << (c.distortion ? "_distorted" : "_linear") << (c.gap_fill ? "_gapfill" : "");
}

class FrameAlone : public testing::TestWithParam<AloneCase> {};

TEST_P(FrameAlone, GivesWhatTheRegionOrOneThreadGives) {
  const AloneCase c = GetParam();
  constexpr int DW = 96, DH = 72, CW = 64, CH = 48;
  std::mt19937 rng(4242u + unsigned(c.threads));
  for (int round = 0; round < 5; ++round) {
    const SW_QUILM cal = qt::RandomCalibration(rng, DW, DH, CW, CH);
    const auto depth = qt::RandomScene(rng, DW, DH);
    auto engine = qt::LoadedEngine(cal, DW, DH);
    engine->EnableDistortion(c.distortion);
    engine->EnableDepthGapFill(c.gap_fill);
    engine->Team() = quilm::WorkTeam();  // nothing learnt from the preparation
    const auto in_region = qt::RunFrame(*engine, depth, DW, DH, CW, CH, c.threads);
    engine->Team() = quilm::WorkTeam();  // no run of gains from the first frame
    engine->Team().Learn(1001, 1000);     // a region that lost time: the next calls run alone
    ASSERT_GT(engine->Team().AloneCallsLeft(), 0);
    const auto alone = qt::RunFrame(*engine, depth, DW, DH, CW, CH, c.threads);
    if (c.gap_fill) {
      EXPECT_EQ(alone, in_region) << "round " << round;
    } else {
      ref::Settings rs;
      rs.distortion = c.distortion;
      const auto table = c.distortion ? ref::DistortedTable(cal, DW, DH) : ref::LinearTable(cal, DW, DH);
      EXPECT_EQ(alone, ref::Register(cal, rs, table, ref::Frame{depth.data(), DW, DH, CW, CH}))
          << "round " << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FrameAlone,
                         testing::Values(AloneCase{2, false, false}, AloneCase{3, true, false},
                                         AloneCase{2, false, true}, AloneCase{3, false, true},
                                         AloneCase{4, true, true}),
                         testing::PrintToStringParamName());

constexpr int kWorkers = 4;
constexpr int kFrames = 3;

struct Case {
  const char* name;
  bool one_to_one;  // both cameras alike: every depth pixel has its own colour pixel
  int team;         // OpenMP threads inside each engine
  bool distortion, gap_fill;
};

// With points competing for a pixel, the winner may depend on the order of
// the engine's own OpenMP threads; such cases run one OpenMP thread per
// engine.  Where no two points compete, the engines run teams of two.
const Case kCases[] = {
    {"Linear", false, 1, false, false},
    {"LinearGapFill", false, 1, false, true},
    {"Distorted", false, 1, true, false},
    {"DistortedGapFill", false, 1, true, true},
    {"OneToOneTeams", true, 2, false, false},
    {"OneToOneDistortedTeams", true, 2, true, false},
};

// What one engine registers: its own calibration and frames.
struct Job {
  int dw, dh, cw, ch;
  SW_QUILM calibration;
  std::vector<std::vector<std::uint16_t>> depth;
};

struct Outcome {
  std::vector<int> results;
  std::vector<std::vector<std::uint16_t>> frames;
};

Job MakeJob(const Case& c, unsigned seed) {
  std::mt19937 rng(seed);
  Job job;
  job.dw = 96;
  job.dh = 72;
  job.cw = c.one_to_one ? job.dw : 128;
  job.ch = c.one_to_one ? job.dh : 96;
  job.calibration = c.one_to_one ? qt::IdentityCalibration(80.0f, 48.0f, 36.0f)
                                 : qt::RandomCalibration(rng, job.dw, job.dh, job.cw, job.ch);
  for (int f = 0; f < kFrames; ++f) job.depth.push_back(qt::RandomScene(rng, job.dw, job.dh));
  return job;
}

// Runs on the thread that owns `engine`.
Outcome Register(DepthToColorImpl& engine, const Case& c, const Job& job) {
  omp_set_num_threads(c.team);
  engine.EnableDistortion(c.distortion);
  engine.EnableDepthGapFill(c.gap_fill);
  engine.PrepareDepthResolution(job.dw, job.dh);
  Outcome o;
  for (const auto& depth : job.depth) {
    o.frames.emplace_back(std::size_t(job.cw) * std::size_t(job.ch), 0xBEEF);
    o.results.push_back(engine.QUILM(depth.data(), job.dw, job.dh, o.frames.back().data(), job.cw, job.ch));
  }
  return o;
}

class OneEnginePerThread : public testing::TestWithParam<Case> {};

TEST_P(OneEnginePerThread, SameResultsAsOneThread) {
  const Case& c = GetParam();
  std::vector<Job> jobs;
  for (int w = 0; w < kWorkers; ++w) jobs.push_back(MakeJob(c, 1000u + unsigned(w)));

  // Alone: each job on the test's thread, one after the other.
  std::vector<Outcome> alone;
  qt::CaptureStderrOf([&] {
    for (const Job& job : jobs) alone.push_back(Register(*qt::LoadedEngine(job.calibration), c, job));
  });

  // At once: every engine on a thread of its own.
  std::vector<std::unique_ptr<DepthToColorImpl>> engines;
  for (const Job& job : jobs) engines.push_back(qt::LoadedEngine(job.calibration));
  std::vector<Outcome> together(kWorkers);
  qt::CaptureStderrOf([&] {
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&, w] { together[w] = Register(*engines[w], c, jobs[w]); });
    for (std::thread& t : workers) t.join();
  });

  for (int w = 0; w < kWorkers; ++w) {
    SCOPED_TRACE("engine " + std::to_string(w));
    EXPECT_EQ(together[w].results, std::vector<int>(kFrames, 0));
    ASSERT_EQ(together[w].frames.size(), alone[w].frames.size());
    for (int f = 0; f < kFrames; ++f) {
      EXPECT_EQ(qt::CountDifferent(together[w].frames[f], alone[w].frames[f]), 0u) << "frame " << f;
      EXPECT_GT(std::count_if(alone[w].frames[f].begin(), alone[w].frames[f].end(),
                              [](std::uint16_t v) { return v != 0 && v != 0xBEEF; }),
                0)
          << "frame " << f << " registered nothing";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, OneEnginePerThread, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });


// ---------------------------------------------------------------------------
// After fork(): the child inherits the OpenMP runtime's record of the
// parent's threads but not the threads, so a region that hands them work
// never ends. The child's frames run on its calling thread and equal the
// parent's, with the parent's registration and with one made in the child.

// What a registration gives for one frame in the modes that do not depend
// on the number of threads.
std::vector<std::uint8_t> FrameResults(QuilmRegistration& reg, const std::vector<std::uint16_t>& depth,
                                       const std::vector<std::uint8_t>& color) {
  std::vector<std::uint8_t> all;
  const auto append = [&all](const auto& v) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(v.data());
    all.insert(all.end(), bytes, bytes + v.size() * sizeof(v[0]));
  };
  for (const QuilmFill fill : {QuilmFill::kGap, QuilmFill::kSurface}) {
    reg.SetFill(fill);
    std::vector<std::uint16_t> out(96 * 72, 0);
    if (reg.Register(depth.data(), 64, 48, out.data(), 96, 72) != 0) return {};
    append(out);
  }
  std::vector<std::uint8_t> visible(64 * 48), on_depth(64 * 48 * 3);
  if (reg.Visible(depth.data(), 64, 48, 96, 72, visible.data()) != 0) return {};
  if (reg.ColorOnDepth(depth.data(), 64, 48, color.data(), 96, 72, 3, on_depth.data(), QuilmOcclusion::kHide) != 0) {
    return {};
  }
  append(visible);
  append(on_depth);
  return all;
}

// The exit status of `child`, or -1 when it has not ended within `seconds`
// (it is killed then).
int WaitFor(pid_t child, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

TEST(AfterFork, TheChildRegistersOnItsOwnThread) {
  const ThreadCount two(2);
  std::mt19937 rng(88);
  const SW_QUILM c = qt::RandomCalibration(rng, 64, 48, 96, 72);
  const auto depth = qt::RandomScene(rng, 64, 48);
  std::vector<std::uint8_t> color(96 * 72 * 3);
  for (auto& b : color) b = std::uint8_t(rng());
  QuilmRegistration parent;
  qt::CaptureStdoutOf([&] { parent.LoadParameters(&c); });
  std::vector<std::uint8_t> expected;
  qt::CaptureStderrOf([&] {
    for (int round = 0; round < 3; ++round) expected = FrameResults(parent, depth, color);
  });
  ASSERT_FALSE(expected.empty());

  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parameter dump and the timing lines are not this test's.
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    QuilmRegistration own;
    own.LoadParameters(&c);
    const bool same = FrameResults(parent, depth, color) == expected && FrameResults(own, depth, color) == expected;
    _exit(same ? 0 : 1);
  }
  EXPECT_EQ(WaitFor(child, 30), 0) << "-1: the child hung; 1: its frames differ from the parent's";
}

}  // namespace
