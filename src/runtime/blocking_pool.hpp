#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <string>

#include "runtime/unique_function.hpp"

namespace velmarin::runtime {

/// Most threads of the blocking pool beyond the workers.
inline constexpr std::size_t MAX_EXTRA_BLOCKING_THREADS = 512;

/// A blocking thread that has had no work this long ends.
inline constexpr std::chrono::seconds BLOCKING_THREAD_IDLE_TIMEOUT{10};

/// A job that has run this long, its thread asleep in a system call that
/// waits on the world, holds the thread up (a slow disk, most likely): it no
/// longer counts against the jobs that may run at once.
inline constexpr std::chrono::microseconds BLOCKING_STALL_AFTER{500};

/// Threads for blocking work (name resolution, file-system calls), started on
/// demand up to a cap; idle threads end; work beyond the cap waits in a queue.
///
/// Jobs here are mostly short system calls that the page cache answers, and
/// threads beyond the processors would only take turns with the workers,
/// paying a wake-up per job where one running thread takes a whole burst. So
/// while `parallel_jobs` threads are in jobs that do not hold them up (or are
/// on their way to the queue), a new job waits for one of them. A job can
/// block for long, though (a slow or network disk, a browser run in the
/// foreground): a job that has run BLOCKING_STALL_AFTER and whose thread
/// sleeps in a system call waiting on the world (not one that only waits for
/// a processor, or on a lock of this process) holds its thread up and no
/// longer counts; once every running thread is held up, every queued job gets
/// a thread of its own. A submitted job is judged at once; a watcher thread,
/// present while jobs wait, judges again when the first job in progress could
/// count as held up.
class BlockingPool {
 public:
  using Clock = std::chrono::steady_clock;

  BlockingPool(std::size_t max_threads, std::size_t parallel_jobs,
               std::chrono::milliseconds idle_timeout, std::string thread_name,
               Clock::duration stall_after = BLOCKING_STALL_AFTER);
  ~BlockingPool();  // tells the threads to stop and waits until they have ended

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Drops the queued jobs, waits for the running ones and lets no thread
  /// start again; later jobs are dropped unrun.
  void stop() noexcept;

  /// Queues a job and sees that a thread takes it. A job that no thread can
  /// ever take (none runs and none can be started, or the pool has stopped)
  /// is dropped unrun: jobs that must report back do so when destroyed.
  void submit(UniqueFunction job) noexcept;
  /// The same for several jobs at once: they are all queued before any
  /// thread is woken for them. A job dropped is left in `jobs`, for the
  /// caller to release (it runs no lock of the pool's then).
  void submit_all(std::span<UniqueFunction> jobs) noexcept;

  /// Threads alive right now, the watcher included (for tests).
  std::size_t thread_count() const;

 private:
  /// A thread's job in progress, in a list ordered by start.
  struct JobInProgress {
    int thread_id = 0;
    Clock::time_point started;
    /// Since when the job has been known to hold its thread up, or max.
    Clock::time_point held_up_since = Clock::time_point::max();
    /// When to look whether it holds its thread up: its age doubles between
    /// looks, so that a long job that keeps its thread busy costs few.
    Clock::time_point next_look;
    JobInProgress* earlier = nullptr;
    JobInProgress* later = nullptr;
  };
  /// The threads that are not held up, and when the next of them would be.
  struct Fresh {
    std::size_t threads = 0;
    Clock::time_point held_up_at = Clock::time_point::max();
  };

  // All of these run with mutex_ held.
  void begin_job(JobInProgress& job) noexcept;
  void end_job(JobInProgress& job) noexcept;
  Fresh fresh_threads(Clock::time_point now) noexcept;
  /// Puts threads on the queue as the jobs in progress call for; returns
  /// the fresh threads (those put on the queue included).
  Fresh staff_queue(Clock::time_point now) noexcept;
  bool put_thread_on_queue() noexcept;  // wakes an idle thread or starts one
  bool start_thread(void (BlockingPool::*main)()) noexcept;
  void watch_for_stalls() noexcept;

  void thread_main();
  void watcher_main();
  void thread_ended() noexcept;

  const std::size_t max_threads_;
  const std::size_t parallel_jobs_;
  const std::chrono::milliseconds idle_timeout_;
  const Clock::duration stall_after_;
  const std::string thread_name_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;  // idle threads wait here
  std::condition_variable watcher_wake_;
  std::condition_variable all_ended_;
  std::deque<UniqueFunction> queue_;
  std::size_t threads_ = 0;   // every thread, the watcher included
  std::size_t running_ = 0;   // threads taking jobs, or woken to
  std::size_t idle_ = 0;      // threads waiting for a wake-up
  std::size_t wakeups_ = 0;   // wake-ups given to idle threads, not yet taken
  std::size_t starting_ = 0;  // threads started, not yet at the queue
  Clock::time_point last_put_on_queue_{};
  JobInProgress* oldest_job_ = nullptr;
  JobInProgress* newest_job_ = nullptr;
  bool watcher_present_ = false;
  bool watcher_watching_ = false;  // waits with a deadline, not just for a call
  bool stopping_ = false;
};

}  // namespace velmarin::runtime
