#pragma once

// How the runtime's threads ask the scheduler to treat them, following how
// their work comes. Hints only: nothing else depends on them.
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
// So each thread watches how its work comes (SchedulingHints): a worker
// whether its rounds hand the pool one job or several, a pool thread whether
// it finds more jobs queued behind the one it takes. One at a time, it asks
// to be served at once; in bursts, to take turns by the burst; and it turns
// back after ONE_AT_A_TIME_FOR_A_WHILE single ones in a row.
//
// What each hint relies on in the kernel:
// - A worker in bursts becomes a SCHED_BATCH thread: woken, a batch thread
//   does not preempt the thread that runs (the fair scheduler's wake-up
//   preemption skips it). One at a time, it is a SCHED_OTHER thread again.
// - A pool thread one at a time asks for a short slice: `sched_runtime` of a
//   SCHED_OTHER thread, which the EEVDF scheduler (Linux 6.12 and later)
//   takes as the thread's slice, so that a woken thread gets its turn before
//   a busy program's longer slice ends. Older kernels ignore the field.
// Where the threads run is not a hint: a lane's pool threads are kept on the
// processor of the worker that hands them jobs (blocking_pool.hpp).
//
// Every change starts from what sched_getattr reports for the thread and
// changes only the policy and the slice: the nice value the user gave the
// program (nice, renice) stays, and so does a policy the user chose that is
// neither of the two (chrt: idle or real-time), which the hints then leave
// alone. Where the kernel or a sandbox refuses either call, the thread stays
// as it is and everything else works the same.

#include <cstdint>

namespace velmarin::runtime {

/// Jobs (or rounds of a worker) in a row that came one at a time, after
/// which a thread that has been getting through bursts answers at once again.
inline constexpr unsigned ONE_AT_A_TIME_FOR_A_WHILE = 64;

/// How work comes to a thread.
enum class Pace : std::uint8_t {
  one_at_a_time,  ///< answered at once, even on a busy machine
  bursts,         ///< taken in turns by the burst
};

/// Follows the pace of one thread's work and asks the scheduler to match
/// it; owned by that thread and used only there.
class SchedulingHints {
 public:
  /// What the thread does, which decides what each pace asks for.
  enum class Role : std::uint8_t { worker, pool_thread };

  /// Asks at once for what work one at a time needs.
  explicit SchedulingHints(Role role) noexcept;

  /// After a round of a worker (`burst`: it handed the pool several jobs)
  /// or a job of a pool thread (`burst`: others were queued behind it).
  void note(bool burst) noexcept {
    alone_ = burst ? 0 : alone_ + 1;
    if (burst && pace_ != Pace::bursts) {
      apply(Pace::bursts);
    } else if (!burst && pace_ != Pace::one_at_a_time && alone_ >= ONE_AT_A_TIME_FOR_A_WHILE) {
      apply(Pace::one_at_a_time);
    }
  }

  Pace pace() const noexcept { return pace_; }

 private:
  void apply(Pace pace) noexcept;

  Role role_;
  Pace pace_ = Pace::one_at_a_time;
  unsigned alone_ = 0;  // rounds or jobs in a row that came one at a time
};

}  // namespace velmarin::runtime
