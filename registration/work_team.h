// How the library's whole-image loops share their work between the calling
// thread and the OpenMP runtime's threads, so that a frame never takes
// longer than it would on the calling thread alone, whatever else the
// machine runs.
//
// A loop is cut into parts that do not depend on how many threads run
// them. Inside an OpenMP region each thread first takes its own block of
// parts, the one a static schedule would give it, so that from frame to
// frame a thread works on the same data and finds it in its core's cache;
// then it takes, from the last part backwards, whatever parts are still
// unclaimed, so that the parts of a late thread are run by the threads
// that run, and an owner working forwards and a helper working backwards
// meet in the middle of a block. That alone does not save the frame: a
// region ends only when every member has reached its end, and a member the
// scheduler has not run yet holds the region (and the start of the next
// one) until it gets a time slice, on a busy machine several milliseconds, the more so as
// the runtime's threads spin while they wait and so use up their share of
// the processor. So a WorkTeam also remembers how its last regions went.
// A region that took longer than the processor time its parts used (the
// time the calling thread alone would have needed) lost time. A loss that comes
// after a long run of regions that gained is forgiven: on a quiet machine
// a lone late thread (another process's time slice, once in some hundred
// calls) says nothing about the next calls and costs one frame, while
// running the next calls alone would cost each of them. Any other loss
// sends the next calls to the calling thread alone, without a region.
// That pause doubles with every such region and halves after a run of
// regions that gained, so a loaded machine, where regions lose often,
// sees a region rarely and a quiet one always. Once losses follow one
// another the pause is also long enough that the time the region lost,
// spread over the calls of the pause, is a small share of a call; the
// first loss after a quiet spell (the runtime's threads starting, a burst
// of other work) pauses only briefly.
//
//   team.Run(parts, [&](int part) { ... });                  // one loop
//   team.Run(parts, [&](int part) { clear(part); },          // phases in order: every
//            [&](int part) { fill(part); });                  // part of one has ended
//                                                             // before the next starts
//
// The parts of a phase run once each, in no fixed order; a part must not
// throw (no exception may leave an OpenMP region) and must not ask OpenMP
// which thread it runs on. Results depend on the number of
// parts only, never on which thread ran which part: Parts() gives the number
// the static schedule of a region would use, one per thread of the runtime.
//
// One WorkTeam belongs to one engine and is used by one caller at a time.
// Internal to the library; not installed.
#ifndef QUILM_WORK_TEAM_H
#define QUILM_WORK_TEAM_H

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "fork_guard.h"

#if !defined(_WIN32)
#include <time.h>
#endif

namespace quilm {

class WorkTeam {
 public:
  // One part per thread the runtime would give a parallel region of the
  // calling thread (the team size the engine's constructor sets up).
  static int Parts() { return std::max(omp_get_max_threads(), 1); }

  template <class... Phase>
  void Run(int parts, const Phase&... phase) {
    if (parts <= 0) return;
    const int threads = std::min(parts, omp_get_max_threads());
    // A forked child has the runtime's record of threads, not the threads.
    if (threads <= 1 || ForkedChild() || AloneThisCall()) {
      (RunAlone(parts, phase), ...);
      return;
    }
    PhaseClaims claims[sizeof...(Phase)];
    for (PhaseClaims& c : claims) c.Reset(parts);
    std::atomic<std::int64_t> busy_ns{0};
    const Clock::time_point start = Clock::now();
#pragma omp parallel num_threads(threads)
    {
      const Block own = OwnParts(parts, omp_get_num_threads(), omp_get_thread_num());
      std::int64_t mine = 0;
      PhaseClaims* next = claims;
      ((TakeParts(*next, own, phase, mine), WaitForPhase(*next), ++next), ...);
      busy_ns.fetch_add(mine, std::memory_order_relaxed);
    }
    const std::int64_t wall_ns = Nanoseconds(Clock::now() - start);
    Learn(wall_ns, busy_ns.load(std::memory_order_relaxed));
  }

  // What the last regions taught, for tests and the benchmark: calls left
  // to run alone, the pause the next losing region starts.
  int AloneCallsLeft() const { return alone_left_; }
  int Pause() const { return pause_; }

  // A region that took wall_ns while its parts used busy_ns of processor
  // time in all: it lost time when the calling thread alone would have
  // been done sooner.
  void Learn(std::int64_t wall_ns, std::int64_t busy_ns) {
    if (wall_ns <= busy_ns) {
      ++gains_since_loss_;
      if (++gained_in_a_row_ >= kGainsToShortenPause) {
        pause_ = std::max(pause_ / 2, kShortestPause);
        gained_in_a_row_ = 0;
      }
      return;
    }
    const bool forgiven = gains_since_loss_ >= kGainsToForgive;
    gains_since_loss_ = 0;
    if (forgiven) return;
    const bool first_loss = pause_ == kShortestPause;
    alone_left_ = first_loss ? pause_ : PauseAfter(wall_ns - busy_ns, busy_ns);
    pause_ = std::min(2 * pause_, kLongestPause);
    gained_in_a_row_ = 0;
  }

  static constexpr int kShortestPause = 2;
  static constexpr int kLongestPause = 256;
  static constexpr int kGainsToShortenPause = 16;
  // A lost region's time, spread over the pause, costs each call of it at
  // most 1 / kLossShare of a call (within the longest pause).
  static constexpr int kLossShare = 20;
  // A loss after this many regions that gained in a row is forgiven: one
  // frame in so many is beyond the 90th percentile of the frame times.
  static constexpr int kGainsToForgive = 32;

 private:
  using Clock = std::chrono::steady_clock;

  // Claims and completions of one phase's parts: one bit a part, set by
  // the thread that takes it; the words live inline for up to 64 parts,
  // one per thread of most machines.
  struct PhaseClaims {
    static constexpr int kBits = 64;
    int parts = 0;
    std::atomic<std::uint64_t> inline_word{0};
    std::unique_ptr<std::atomic<std::uint64_t>[]> more;
    std::atomic<int> done{0};

    void Reset(int count) {
      parts = count;
      if (count > kBits) more.reset(new std::atomic<std::uint64_t>[static_cast<std::size_t>(count / kBits + 1)]());
    }
    // Whether this call took the part (no other thread did before).
    bool Claim(int part) {
      std::atomic<std::uint64_t>& word = parts > kBits ? more[static_cast<std::size_t>(part / kBits)] : inline_word;
      const std::uint64_t bit = std::uint64_t{1} << (part % kBits);
      return (word.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
    }
  };

  static std::int64_t Nanoseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

  // The pause after a loss that follows others: the current pause, or the
  // calls over which the loss costs each 1 / kLossShare of the parts' time
  // if that is longer, within the longest pause.
  int PauseAfter(std::int64_t lost, std::int64_t busy_ns) const {
    const std::int64_t amortised =
        busy_ns > 0 ? lost / busy_ns * kLossShare + lost % busy_ns * kLossShare / busy_ns : kLongestPause;
    return static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(pause_, amortised), kLongestPause));
  }

  bool AloneThisCall() {
    if (alone_left_ == 0) return false;
    --alone_left_;
    return true;
  }

  template <class Phase>
  static void RunAlone(int parts, const Phase& phase) {
    for (int part = 0; part < parts; ++part) phase(part);
  }

  struct Block {
    int begin, end;
  };

  // The parts a static schedule gives the member of a team of `threads`.
  static Block OwnParts(int parts, int threads, int member) {
    const auto at = [&](int m) {
      return static_cast<int>(static_cast<std::int64_t>(parts) * m / std::max(threads, 1));
    };
    return {at(member), at(member + 1)};
  }

  // Takes the member's own parts in order, then any part still unclaimed
  // from the last backwards; each completion is published for the threads
  // that wait for the phase to end.
  template <class Phase>
  static void TakeParts(PhaseClaims& c, Block own, const Phase& phase, std::int64_t& busy_ns) {
    const auto run = [&](int part) {
      if (!c.Claim(part)) return;
      phase(part);
      c.done.fetch_add(1, std::memory_order_release);
    };
    const std::int64_t start = ThreadProcessorNanoseconds();
    for (int part = own.begin; part < own.end; ++part) run(part);
    for (int part = c.parts - 1; part >= 0; --part) run(part);
    busy_ns += ThreadProcessorNanoseconds() - start;
  }

  // The processor time the calling thread has used. A part's work is
  // weighed by it, not by the wall clock: a thread that the scheduler
  // stops in the middle of a part holds the region for a time slice, and
  // counting that slice as work would make the region that lost it look
  // like one that gained. On Windows the thread's processor time is
  // counted in scheduler ticks (15.6 ms), too coarse for a part, so the
  // wall clock stands in.
  static std::int64_t ThreadProcessorNanoseconds() {
#if defined(_WIN32)
    return Nanoseconds(Clock::now().time_since_epoch());
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);  // cannot fail for the calling thread
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
#endif
  }

  // Waits only for parts that running threads have taken; a thread that has
  // not started has taken none.
  static void WaitForPhase(const PhaseClaims& c) {
    const Clock::time_point start = Clock::now();
    bool yielding = false;
    for (int spins = 1; c.done.load(std::memory_order_acquire) < c.parts; ++spins) {
      if (yielding) {
        std::this_thread::yield();
        continue;
      }
      RelaxCore();
      if (spins % kSpinsBetweenClocks == 0) yielding = Clock::now() - start > kSpinTime;
    }
  }

  // Tells the core that this thread only waits, so that a thread on the
  // other half of a shared core (hyper-threading) runs at full speed.
  static void RelaxCore() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
  }

  // A waiting thread spins this long, the time a phase's parts usually
  // differ by on a quiet machine, then gives its processor to others.
  static constexpr std::chrono::microseconds kSpinTime{50};
  static constexpr int kSpinsBetweenClocks = 64;

  int alone_left_ = 0;
  int pause_ = kShortestPause;
  int gained_in_a_row_ = 0;
  int gains_since_loss_ = 0;
};

}  // namespace quilm

#endif  // QUILM_WORK_TEAM_H
