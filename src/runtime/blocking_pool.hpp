#pragma once

// Threads for blocking work (name resolution, file-system calls).
//
// The rule: a lane's jobs run in turn on one thread of the lane (the turns of
// work already begun after the others: see submit_behind_others), and a job
// waiting behind them gets another thread (a parked one, or a new one up to
// the cap) only when every thread running the lane's jobs has been seen by
// the lane's owner inside one blocking call for SLOW_CALL of quiet; so a load
// makes one thread per lane, plus one for each call that stays blocked that
// long while jobs wait behind it, and a thread without work for 10 s ends.
// (The lane's own parked thread, there already, takes new jobs at once while
// every thread running the lane is inside a call: it costs only its wake-up.)
//
// A job says when it may block: it makes each file-system call inside a
// BlockingCall, which costs two stores. A job that waits for a processor, or
// works on one, is in no call and never counts, however long it takes.
// Nothing of the kernel's view of the threads, and nothing of the processor
// time of the process, is read.
//
// Quiet is time in which nothing of the program's own could be keeping the
// thread in its call from a processor: the owner looks on its own clock,
// which runs only while it waits for events (a worker's loop: its work does
// not count), and time counts only from a look at which no other thread of
// the lane had moved on to another call or was outside one. What the program
// cannot see, it does not judge: a thread that another program, or the
// kernel's own work, keeps from a processor as a call returns counts as
// inside the call until it runs again.
//
// Looks are the lane owner's: a worker looks at its lane while jobs wait in
// it, SLOW_CALL apart on its clock. A lane whose owner never looks (the
// start-up sequence's, whose jobs come one at a time) runs its jobs in turn
// on its thread.
//
// A lane's threads run on the processor where its owner last handed it jobs
// (a worker's), so that handing a job over wakes no other processor and the
// job finds in that processor's caches what the worker touched for it: the
// worker and its lane's thread take turns there, the worker handing over a
// round's jobs as it goes to wait.
//
// Lanes keep one submitter's jobs from waiting behind another's: a browser run
// in the foreground until it exits holds only the start-up lane's thread. A
// thread that finds its lane without work parks in it, if the lane has no
// parked thread yet, or else among the pool's spares, which any lane takes
// before a thread is started for it; at the cap, a lane waits for a thread
// that runs out of work elsewhere. (The start-up lane's thread parks among
// the spares: its jobs are done once start-up is.)
//
// The contract of a job: it never waits for another job of the pool to run or
// end (a job queued behind it might be the one), and what it must report it
// reports from its destructor as well, since a job that cannot run is dropped
// unrun.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "runtime/unique_function.hpp"

namespace velmarin::runtime {

/// Most threads of the blocking pool beyond the workers.
inline constexpr std::size_t MAX_EXTRA_BLOCKING_THREADS = 512;

/// A blocking thread that has had no work this long ends.
inline constexpr std::chrono::seconds BLOCKING_THREAD_IDLE_TIMEOUT{10};

/// How long a thread must be seen inside one blocking call before the jobs
/// behind it get another thread. Long against a system call that finds what
/// it needs in memory (microseconds), short against a disk's seek or a
/// network file system's round trip, which the jobs behind it would wait for.
inline constexpr std::chrono::microseconds SLOW_CALL{250};

class BlockingPool;

namespace detail {
/// The calls counter of the pool thread that runs this, or nullptr.
extern thread_local std::atomic<std::uint32_t>* current_blocking_calls;
}  // namespace detail

/// Announces a call that may block (a file-system call) for as long as it
/// lives, on a thread of the pool; elsewhere it does nothing.
class BlockingCall {
 public:
  BlockingCall() noexcept : calls_(detail::current_blocking_calls) { step(); }
  ~BlockingCall() { step(); }
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

 private:
  /// Only the thread itself writes its counter: odd inside the call.
  void step() noexcept {
    if (calls_ != nullptr) {
      calls_->store(calls_->load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
  }

  std::atomic<std::uint32_t>* calls_;
};

class BlockingPool {
 public:
  using Clock = std::chrono::steady_clock;

  class Lane;

  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
               std::string thread_name, Clock::duration slow_call = SLOW_CALL);
  ~BlockingPool();  // tells the threads to stop and waits until they have ended

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Where the threads of a lane park when it has no work.
  enum class Parking : std::uint8_t {
    in_lane,   ///< one in the lane, where its next jobs find it; others as spares
    as_spare,  ///< among the spares (for jobs that come seldom, one at a time)
  };

  /// A new lane, for one submitter; it lives as long as the pool. From any thread.
  Lane& add_lane(Parking parking = Parking::in_lane);

  /// Queues a job in `lane` and sees that a thread of the lane will take it:
  /// one is running the lane's jobs already, or a parked one is woken, or a
  /// spare taken, or one started. A job that no thread can ever take (none
  /// serves the lane and none can be started, or the pool has stopped) is
  /// dropped unrun: jobs that must report back do so when destroyed.
  void submit(Lane& lane, UniqueFunction job) noexcept;
  /// The same for several jobs at once, with at most one wake-up; the lane's
  /// threads run them on `processor`, where the submitter runs (-1: where
  /// they may). A job dropped is left in `jobs`, for the caller to release
  /// (it runs no lock of the pool's then).
  void submit_all(Lane& lane, std::span<UniqueFunction> jobs, int processor = -1) noexcept;
  /// Queues a job that goes on with work already begun (the next turn of a
  /// large body) behind every job of `lane`, those submitted later with
  /// submit() included, and behind the other such jobs: a lane's thread takes
  /// them only while no other job waits. From any thread, a job of the lane's
  /// own too. A job dropped is left in `job`.
  void submit_behind_others(Lane& lane, UniqueFunction& job) noexcept;

  /// The owner's look at `lane` at `now`, on the owner's clock: a thread seen
  /// inside the same blocking call as at a look SLOW_CALL or more before, with
  /// nothing of the lane moving meanwhile, no longer counts as running the
  /// lane's jobs, and once none does, the jobs waiting get another thread.
  /// Returns when to look next, or Clock::time_point::max() while no job waits.
  Clock::time_point look(Lane& lane, Clock::time_point now) noexcept;

  /// Drops the jobs queued in `lane` and waits until none of its jobs runs;
  /// jobs submitted to it later are dropped unrun. For its owner as it ends,
  /// so that no job of the lane reports to what the owner takes with it.
  void close_lane(Lane& lane) noexcept;

  /// Drops the queued jobs, waits for the running ones and lets no thread
  /// start again; later jobs are dropped unrun.
  void stop() noexcept;

  /// How long a thread must be seen inside one blocking call (SLOW_CALL, or
  /// what the pool was made with).
  Clock::duration slow_call() const noexcept { return slow_call_; }

  /// Threads alive right now (for tests).
  std::size_t thread_count() const;

 private:
  struct PoolThread;
  /// What bringing a lane a thread came to.
  enum class Brought : std::uint8_t { thread, later, none };
  enum class Started : std::uint8_t { done, at_cap, refused };

  // With the lane's lock held.
  /// Wakes the lane's parked thread, or takes a spare, or starts a thread;
  /// at the cap, takes a thread parked in another lane, or else the lane
  /// waits for the next thread that runs out of work (later).
  Brought bring_thread(Lane& lane) noexcept;
  /// Whether every thread of a list is inside a blocking call.
  static bool all_in_calls(const PoolThread* threads) noexcept;
  void want_thread(Lane& lane) noexcept;
  PoolThread* take_spare(Lane& lane) noexcept;
  PoolThread* take_parked_elsewhere(Lane& lane) noexcept;
  Started start_thread(Lane& lane) noexcept;

  void thread_main(PoolThread* self) noexcept;
  static void keep_on(PoolThread& self, int processor) noexcept;
  /// Runs the jobs of the thread's lane until it has none; false once the
  /// pool stops.
  bool serve(PoolThread& self, std::unique_lock<std::mutex>& lock) noexcept;
  /// Waits, parked in the thread's lane or among the spares, until a lane
  /// needs it; false once it should end.
  bool park(PoolThread& self, std::unique_lock<std::mutex>& lock) noexcept;
  bool park_as_spare(PoolThread& self) noexcept;
  Lane* take_wanting_lane() noexcept;
  void thread_ended(PoolThread* self) noexcept;

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  const Clock::duration slow_call_;
  const std::string thread_name_;

  // Guarded by mutex_. A lane's lock may be held when mutex_ is taken, never
  // the other way round.
  mutable std::mutex mutex_;
  std::condition_variable all_ended_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::size_t threads_ = 0;
  PoolThread* spares_ = nullptr;  // parked threads that belong to no lane
  Lane* wanting_ = nullptr;       // lanes that wait at the cap for a thread
  /// Set once, by stop(); read under the lanes' locks as well.
  std::atomic<bool> stopping_{false};
  /// Whether a lane waits at the cap, for a thread that runs out of work to
  /// look without the lock.
  std::atomic<bool> any_wanting_{false};
};

}  // namespace velmarin::runtime
