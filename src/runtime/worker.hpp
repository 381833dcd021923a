#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/unique_function.hpp"

namespace velmarin::runtime {

/// One worker of the runtime: an event loop, and the lane of the blocking
/// pool where the blocking jobs of its connections run. It owns the lane:
/// it hands the lane the jobs of each of its loop's rounds together, at the
/// round's end, and looks at the lane while jobs wait (see blocking_pool.hpp),
/// timing its looks by how long its loop has waited for events, so that the
/// time its own work keeps a processor busy does not count against a job.
class Worker final : private RoundHook {
 public:
  /// Makes its loop (throws std::system_error when it cannot) and takes a
  /// lane of `pool`, which outlives it.
  explicit Worker(BlockingPool& pool);
  /// Closes its lane (its queued jobs are dropped, its running ones waited
  /// for: each reports to the loop while it is there), drops the jobs it
  /// holds, then its loop, and with it what the loop still holds
  /// (connections that end hand their last jobs over then, to be dropped in
  /// turn).
  ~Worker();

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  EventLoop& loop() noexcept { return loop_; }

  /// Runs the loop on the calling thread until it is stopped.
  void run();

  /// Hands `job`, which may block (it makes file-system calls), to the pool
  /// at the end of this round of the loop; on the loop's thread. The jobs of
  /// a round go over together, with at most one wake-up, while this thread is
  /// about to wait: the pool's thread neither takes the processor from it in
  /// mid-round nor wakes once per job, and finds them all queued, a burst to
  /// get through. A job that no thread can take is dropped unrun (it reports
  /// from its destructor).
  void run_blocking(UniqueFunction job);

  /// Hands the next turn of blocking work already begun (the rest of a large
  /// body) to the pool at once, behind every job of the lane, those of later
  /// rounds included; from any thread, a job of the lane's own too. Dropped
  /// unrun where no thread can take it.
  void run_blocking_behind_others(UniqueFunction job) noexcept;

 private:
  BlockingPool::Clock::time_point round_ended() noexcept override;

  BlockingPool& pool_;
  BlockingPool::Lane& lane_;
  std::vector<UniqueFunction> jobs_;  // of this round
  /// When the lane is to be looked at next while jobs wait in it, on the
  /// clock of the loop's waits (EventLoop::time_waited).
  BlockingPool::Clock::time_point next_look_ = BlockingPool::Clock::time_point::max();
  /// The same on the wall clock: when the loop was told to wake for it.
  BlockingPool::Clock::time_point look_by_ = BlockingPool::Clock::time_point::max();
  /// Made on the loop's thread, which it concerns, once it runs there.
  std::optional<SchedulingHints> hints_;
  // Last, so that it goes first: what it holds may still hand jobs over.
  EventLoop loop_;
};

}  // namespace velmarin::runtime
