// How the library's whole-image loops share their work between the calling
// thread and the OpenMP runtime's threads, so that a frame never takes
// longer than it would on the calling thread alone, whatever else the
// machine runs.
//
// A loop is cut into parts that do not depend on how many threads run
// them. Inside an OpenMP region the threads take the parts in order from a
// shared counter, so that parts a late thread would have had are taken by
// the threads that run. That alone does not save the frame: a region ends
// only when every member has reached its end, and a member the scheduler
// has not run yet holds the region (and the start of the next one) until it
// gets a time slice, on a busy machine several milliseconds, the more so as
// the runtime's threads spin while they wait and so use up their share of
// the processor. So a WorkTeam also remembers how its last regions went:
// when a region took longer than its parts took to run (the time the
// calling thread alone would have needed), the next calls run on the
// calling thread alone, without a region. That pause doubles with every
// region that loses time and halves after a run of regions that gained, so
// a loaded machine sees a region rarely and a quiet one always; and it is
// at least long enough that the time the region lost, spread over the
// calls of the pause, is a small share of a call.
//
//   team.Run(parts, [&](int part) { ... });                  // one loop
//   team.Run(parts, [&](int part) { clear(part); },          // phases in order: every
//            [&](int part) { fill(part); });                  // part of one has ended
//                                                             // before the next starts
//
// The parts of a phase run once each, in increasing order on every thread;
// a part must not throw (no exception may leave an OpenMP region) and must
// not ask OpenMP which thread it runs on. Results depend on the number of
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
#include <thread>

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
    if (threads <= 1 || AloneThisCall()) {
      (RunAlone(parts, phase), ...);
      return;
    }
    Counters counters[sizeof...(Phase)];
    std::atomic<std::int64_t> busy_ns{0};
    const Clock::time_point start = Clock::now();
#pragma omp parallel num_threads(threads)
    {
      std::int64_t mine = 0;
      Counters* next = counters;
      ((TakeParts(*next, parts, phase, mine), WaitForPhase(*next, parts), ++next), ...);
      busy_ns.fetch_add(mine, std::memory_order_relaxed);
    }
    const std::int64_t wall_ns = Nanoseconds(Clock::now() - start);
    Learn(wall_ns, busy_ns.load(std::memory_order_relaxed));
  }

  // What the last regions taught, for tests and the benchmark: calls left
  // to run alone, and the pause the next losing region starts.
  int AloneCallsLeft() const { return alone_left_; }
  int Pause() const { return pause_; }

  // A region that took wall_ns while its parts ran for busy_ns in all: it
  // lost time when the calling thread alone would have been done sooner.
  void Learn(std::int64_t wall_ns, std::int64_t busy_ns) {
    if (wall_ns > busy_ns) {
      const std::int64_t lost = wall_ns - busy_ns;
      const std::int64_t amortised =
          busy_ns > 0 ? lost / busy_ns * kLossShare + lost % busy_ns * kLossShare / busy_ns : kLongestPause;
      alone_left_ = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(pause_, amortised), kLongestPause));
      pause_ = std::min(2 * pause_, kLongestPause);
      gained_in_a_row_ = 0;
    } else if (++gained_in_a_row_ >= kGainsToShortenPause) {
      pause_ = std::max(pause_ / 2, kShortestPause);
      gained_in_a_row_ = 0;
    }
  }

  static constexpr int kShortestPause = 2;
  static constexpr int kLongestPause = 256;
  static constexpr int kGainsToShortenPause = 16;
  // A lost region's time, spread over the pause, costs each call of it at
  // most 1 / kLossShare of a call (within the longest pause).
  static constexpr int kLossShare = 20;

 private:
  using Clock = std::chrono::steady_clock;

  // Claims and completions of one phase's parts.
  struct Counters {
    std::atomic<int> next{0};
    std::atomic<int> done{0};
  };

  static std::int64_t Nanoseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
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

  // Takes parts of the phase until none is left; each completion is
  // published for the threads that wait for the phase to end.
  template <class Phase>
  static void TakeParts(Counters& c, int parts, const Phase& phase, std::int64_t& busy_ns) {
    for (int part = c.next.fetch_add(1, std::memory_order_relaxed); part < parts;
         part = c.next.fetch_add(1, std::memory_order_relaxed)) {
      const Clock::time_point start = Clock::now();
      phase(part);
      busy_ns += Nanoseconds(Clock::now() - start);
      c.done.fetch_add(1, std::memory_order_release);
    }
  }

  // Waits only for parts that running threads have taken; a thread that has
  // not started has taken none.
  static void WaitForPhase(const Counters& c, int parts) {
    for (int spins = 0; c.done.load(std::memory_order_acquire) < parts; ++spins) {
      if (spins >= kSpinsBeforeYield) std::this_thread::yield();
    }
  }

  static constexpr int kSpinsBeforeYield = 64;

  int alone_left_ = 0;
  int pause_ = kShortestPause;
  int gained_in_a_row_ = 0;
};

}  // namespace quilm

#endif  // QUILM_WORK_TEAM_H
