#pragma once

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

/// When a job in progress counts as holding its thread up, so that the jobs
/// queued behind it get threads of their own. The pool cannot see why a job
/// takes long; it sees how long, and how much processor time the process
/// used meanwhile.
struct HeldUpAfter {
  /// A job that has run this long while the process used less than half a
  /// processor waits on something outside the process (a disk, a child
  /// process), not for a processor: the process's own threads were not
  /// what kept one from it. Short, because the jobs behind it wait that
  /// long: a file reply on a slow disk costs the disk's time and this.
  std::chrono::steady_clock::duration idle_process = std::chrono::microseconds(250);
  /// While the process itself is busy, a job may only be waiting for a
  /// processor its other threads hold, which a new thread would wait for
  /// too (and, beside them, make each wait longer): held up after this
  /// long whatever the process does, and then the lane gets one thread more
  /// at a time. Long against the scheduler's time slices, so that threads
  /// that take turns on busy processors do not count as held up.
  std::chrono::steady_clock::duration busy_process = std::chrono::milliseconds(20);
};

/// The processor time the whole process has used so far; zero where the
/// clock is refused.
std::chrono::nanoseconds process_cpu_time() noexcept;

/// Threads for blocking work (name resolution, file-system calls), started on
/// demand up to a cap; idle threads end; work that no thread can take waits.
///
/// Jobs come in lanes: one for each submitter that asks for one (each
/// worker's loop, the start-up sequence), and a common one. A lane has its
/// own queue, lock and threads, so submitters never contend with each other,
/// and a lane's jobs never wait behind another lane's (a browser run in the
/// foreground until it exits holds only its own lane's thread).
///
/// Within a lane, what the pool can see decides:
/// - A job finds a thread that is free or about to be (one on its way to the
///   queue, or in a job that does not yet count as held up); a round's jobs,
///   submitted together, go to one such thread in turn, with one wake-up.
/// - Otherwise it gets a parked thread of the lane, or a new one, up to the
///   cap; at the cap it waits for a thread of any lane to run out of work.
/// - A job in progress that counts as held up (HeldUpAfter) no longer counts
///   as about to be free: once every thread of a lane is held up, each job
///   queued behind them gets a thread (while the process is busy, one more
///   at a time). A watcher thread, present while jobs wait behind jobs in
///   progress, judges when the first could count.
/// Nothing of the kernel's own view of the threads is read.
///
/// The contract of a job: it never waits for another job of the pool to run
/// or end (a job queued behind it might be the one), and what it must report
/// it reports from its destructor as well, since a job that cannot run is
/// dropped unrun.
class BlockingPool {
 public:
  using Clock = std::chrono::steady_clock;
  /// Where the pool reads the process's processor time (tests fake it).
  using CpuTimeSource = std::chrono::nanoseconds (*)() noexcept;

  class Lane;

  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
               std::string thread_name, HeldUpAfter held_up = {},
               CpuTimeSource cpu_time = &process_cpu_time);
  ~BlockingPool();  // tells the threads to stop and waits until they have ended

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// A new lane, for one submitter; it lives as long as the pool. From any thread.
  Lane& add_lane();

  /// Queues a job in the common lane (see below).
  void submit(UniqueFunction job) noexcept;
  /// Queues a job in `lane` and sees that a thread takes it. A job that no
  /// thread can ever take (none serves the lane and none can be started, or
  /// the pool has stopped) is dropped unrun: jobs that must report back do
  /// so when destroyed.
  void submit(Lane& lane, UniqueFunction job) noexcept;
  /// The same for several jobs at once, with one hand-off: they are all
  /// queued before a thread is woken for them. A job dropped is left in
  /// `jobs`, for the caller to release (it runs no lock of the pool's then).
  void submit_all(Lane& lane, std::span<UniqueFunction> jobs) noexcept;

  /// Drops the queued jobs, waits for the running ones and lets no thread
  /// start again; later jobs are dropped unrun.
  void stop() noexcept;

  /// Threads alive right now, the watcher included (for tests).
  std::size_t thread_count() const;

 private:
  struct PoolThread;
  /// What putting a thread on a lane's queue came to.
  enum class Put : std::uint8_t { done, at_cap, refused };

  // Run with the lane's lock held.
  Put put_thread_on_queue(Lane& lane) noexcept;  // wakes a parked thread or starts one
  void staff(Lane& lane, std::size_t threads) noexcept;
  void watch(Lane& lane, Clock::time_point first_look) noexcept;
  void want_thread(Lane& lane) noexcept;
  /// Judges the lane's jobs in progress, staffs its queue if need be, and
  /// says when to look again (max: no longer watched); `found_held_up` is
  /// set when a job came to count as held up.
  Clock::time_point look_at(Lane& lane, Clock::time_point now, bool process_busy,
                            bool& found_held_up) noexcept;

  /// Counts in a thread for `lane` (nullptr: the watcher) and starts it;
  /// takes mutex_, so a lane's lock may be held.
  Put start_thread(Lane* lane) noexcept;
  void start_watcher() noexcept;  // once watcher_present_ is set

  // Run without any lock held.
  Lane* take_wanting_lane() noexcept;
  void recruit_for_wanting_lanes() noexcept;
  bool process_busy(Clock::time_point now) noexcept;
  void start_sampling() noexcept;
  /// Looks at every watched lane; returns when to look next.
  Clock::time_point look_at_watched(Lane* watched, bool& found_held_up) noexcept;
  Clock::duration shortest_look_gap() const noexcept;
  Clock::duration longest_look_gap() const noexcept;

  void thread_main(Lane* lane);
  void watcher_main();
  void thread_ended(bool served_lanes) noexcept;

  const std::size_t max_threads_;
  /// Threads that may serve lanes: every place but the watcher's.
  const std::size_t max_lane_threads_;
  const std::chrono::milliseconds idle_timeout_;
  const HeldUpAfter held_up_;
  const CpuTimeSource cpu_time_;
  const std::string thread_name_;

  // Guarded by mutex_. A lane's lock may be held when mutex_ is taken, never
  // the other way round.
  mutable std::mutex mutex_;
  std::condition_variable watcher_wake_;
  std::condition_variable all_ended_;
  std::vector<std::unique_ptr<Lane>> owned_lanes_;
  Lane* lanes_ = nullptr;  // every lane, newest first; a lane's link never changes
  Lane* common_lane_ = nullptr;
  std::size_t threads_ = 0;       // every thread, the watcher included
  std::size_t lane_threads_ = 0;  // the threads that serve lanes
  Lane* watched_ = nullptr;       // lanes whose jobs wait behind jobs in progress
  Lane* wanting_ = nullptr;       // lanes that wait at the cap for a thread
  bool watcher_present_ = false;
  Clock::time_point watcher_next_look_ = Clock::time_point::max();

  /// Set once, by stop(); read under the lanes' locks as well.
  std::atomic<bool> stopping_{false};
  /// Whether a lane waits at the cap, for a thread that runs out of work to
  /// look without the lock.
  std::atomic<bool> any_wanting_{false};

  // The watcher's own: its last look at the processor time.
  Clock::time_point sampled_at_{};
  std::chrono::nanoseconds sampled_cpu_{};
  Clock::time_point looked_at_{};
  Clock::duration look_gap_{};  // the least time to the next look
};

}  // namespace velmarin::runtime
