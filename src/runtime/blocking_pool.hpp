#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "runtime/unique_function.hpp"

namespace velmarin::runtime {

/// Most threads of the blocking pool beyond the workers.
inline constexpr std::size_t MAX_EXTRA_BLOCKING_THREADS = 512;

/// A blocking thread that has had no work this long ends.
inline constexpr std::chrono::seconds BLOCKING_THREAD_IDLE_TIMEOUT{10};

/// Queued work that no thread has taken for this long, while every running
/// thread is busy, gets another thread.
inline constexpr std::chrono::milliseconds BLOCKING_QUEUE_STALL_TIMEOUT{5};

/// Threads for blocking work (name resolution, file-system calls), started on
/// demand up to a cap; further work waits in a queue; idle threads end.
///
/// Up to `parallel_threads` threads take jobs at once; a job submitted while
/// that many are running waits for one of them instead of waking or starting
/// another. Jobs here are short system calls, and on the processors the
/// workers already use, more threads would only take turns with them, paying
/// a wake-up and a context switch per job where one running thread takes a
/// whole burst. A job can still block for long (a slow disk, a browser run in
/// the foreground), so a watcher thread, present while jobs wait, adds a
/// thread whenever the queue has not moved for BLOCKING_QUEUE_STALL_TIMEOUT.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::size_t parallel_threads,
               std::chrono::milliseconds idle_timeout, std::string thread_name,
               std::chrono::milliseconds stall_timeout = BLOCKING_QUEUE_STALL_TIMEOUT);
  ~BlockingPool();  // tells the threads to stop and waits until they have ended

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Drops the queued jobs, waits for the running ones and lets no thread
  /// start again; later jobs are dropped unrun.
  void stop() noexcept;

  /// Queues a job; wakes an idle thread or starts a new one below the cap
  /// unless enough threads are already running jobs.
  /// Throws std::system_error when a thread is needed and cannot be started.
  void submit(UniqueFunction job);

  /// Threads alive right now, the watcher included (for tests).
  std::size_t thread_count() const;

 private:
  // All of these run with mutex_ held.
  void put_thread_on_queue();  // wakes an idle thread or starts one; may throw
  void start_thread(void (BlockingPool::*main)());
  void run_queued_jobs(std::unique_lock<std::mutex>& lock);

  void thread_main();
  void watcher_main();
  void thread_ended();

  const std::size_t max_threads_;
  const std::size_t parallel_threads_;
  const std::chrono::milliseconds idle_timeout_;
  const std::chrono::milliseconds stall_timeout_;
  const std::string thread_name_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;  // idle threads wait here
  std::condition_variable watcher_wake_;
  std::condition_variable all_ended_;
  std::deque<UniqueFunction> queue_;
  std::size_t threads_ = 0;  // every thread, the watcher included
  std::size_t running_ = 0;  // threads taking jobs (or woken to)
  std::size_t idle_ = 0;     // threads waiting for a wake-up
  std::size_t wakeups_ = 0;  // wake-ups given to idle threads, not yet taken
  std::uint64_t jobs_taken_ = 0;
  bool watcher_present_ = false;
  bool watcher_resting_ = false;  // waiting without a deadline of the stall
  bool stopping_ = false;
};

}  // namespace velmarin::runtime
