// Whether this process was forked from one that had loaded the library.
//
// A child of fork() inherits the OpenMP runtime's record of its thread
// team, not the threads: the first parallel region that would hand work to
// them waits for ever. The child's frames therefore run on the calling
// thread alone (a region of one thread starts no team and is safe). This is
// the one piece of process-wide state of the library: the runtime it
// describes is process-wide itself.
//
// Internal to the library; not installed.
#ifndef QUILM_FORK_GUARD_H
#define QUILM_FORK_GUARD_H

#include <atomic>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace quilm {
namespace fork_guard {

inline std::atomic<bool> forked{false};

inline void MarkForked() { forked.store(true, std::memory_order_relaxed); }

#if !defined(_WIN32)
// Registered when the library is loaded, so that a fork before the first
// frame is seen too.
inline const int registered = pthread_atfork(nullptr, nullptr, &MarkForked);
#endif

}  // namespace fork_guard

// True in a forked child: OpenMP's threads are not there.
inline bool ForkedChild() {
#if !defined(_WIN32)
  (void)fork_guard::registered;
#endif
  return fork_guard::forked.load(std::memory_order_relaxed);
}

}  // namespace quilm

#endif  // QUILM_FORK_GUARD_H
