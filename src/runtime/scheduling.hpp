#pragma once

// How the runtime's threads ask the scheduler to treat them. Hints only:
// where the kernel lacks a feature or refuses, nothing else changes.
//
// A request for a file is handed from the worker that read it to a
// blocking-pool thread, and the two take turns on the processors. Two goals
// pull apart:
// - When requests come one at a time (a browser fetching what a page needs,
//   one after the other), each must be answered at once, even while other
//   programs keep every processor busy (a build, the browser itself): a woken
//   worker or pool thread must get a processor before their slices end.
// - When requests come in bursts, the worker and the pool's thread must not
//   take the processor from each other at every request, but each get
//   through a burst of them.
// So both kinds of thread watch how work comes: the worker whether its rounds
// hand the pool one job or several, the pool thread whether it finds more
// jobs queued behind the one it takes. One at a time, they ask to be served
// at once; in bursts, they take turns by the burst; and they turn back after
// ONE_AT_A_TIME_FOR_A_WHILE single ones in a row.

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace velmarin::runtime {

/// Jobs (or rounds of a worker) in a row that came one at a time, after
/// which a thread that has been getting through bursts answers at once again.
inline constexpr unsigned ONE_AT_A_TIME_FOR_A_WHILE = 64;

/// How a worker thread takes turns with the others.
enum class Turns : std::uint8_t {
  /// A normal thread: woken, it preempts what runs once that has had its
  /// share, so it answers at once even on a busy machine.
  at_once,
  /// A batch thread: woken, it does not preempt the thread that runs. A
  /// worker woken by the next requests lets the pool's thread get through
  /// the burst it was handed, instead of taking the processor back at each.
  by_the_burst,
};

/// Asks for `turns` for the calling thread.
inline void take_turns(Turns turns) noexcept {
  sched_param param{};
  pthread_setschedparam(pthread_self(), turns == Turns::by_the_burst ? SCHED_BATCH : SCHED_OTHER,
                        &param);
}

/// The time slices a blocking-pool thread asks for (normal policy).
enum class Slices : std::uint8_t {
  short_ones,  ///< to get a processor soon after waking, even from busy programs
  usual,       ///< the scheduler's own, for a burst of work
};

/// Asks for `slices` for the calling thread. A thread that wakes with short
/// slices gets the processor at once, before a busy program's slice ends;
/// but once it has run a short slice, it gives way to any thread that is
/// waiting. So a pool thread asks for short ones while jobs come one at a
/// time, and for the usual ones while it gets through a burst.
inline void ask_for_slices(Slices slices) noexcept {
  struct SchedulingAttributes {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;  // the slice asked for, in nanoseconds; 0: the usual one
    std::uint64_t deadline;
    std::uint64_t period;
  };
  constexpr std::uint32_t NORMAL_POLICY = 0;
  constexpr std::uint64_t SHORTEST_SLICE_NS = 100'000;  // the least the kernel grants
  SchedulingAttributes attributes{};
  attributes.size = sizeof attributes;
  attributes.policy = NORMAL_POLICY;
  attributes.runtime = slices == Slices::short_ones ? SHORTEST_SLICE_NS : 0;
  ::syscall(SYS_sched_setattr, 0, &attributes, 0);
}

}  // namespace velmarin::runtime
