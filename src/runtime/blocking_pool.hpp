#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "runtime/unique_function.hpp"

namespace velmarin::runtime {

/// Most threads of the blocking pool beyond the workers.
inline constexpr std::size_t MAX_EXTRA_BLOCKING_THREADS = 512;

/// A blocking thread that has had no work this long ends.
inline constexpr std::chrono::seconds BLOCKING_THREAD_IDLE_TIMEOUT{10};

/// Threads for blocking work (name resolution, file-system calls), started on
/// demand up to a cap; further work waits in a queue; idle threads end.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
               std::string thread_name);
  ~BlockingPool();  // tells the threads to stop and waits until they have ended

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Queues a job; wakes an idle thread or starts a new one below the cap.
  /// Throws std::system_error when a thread is needed and cannot be started.
  void submit(UniqueFunction job);

  /// Threads alive right now (for tests).
  std::size_t thread_count() const;

 private:
  void thread_main();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  const std::string thread_name_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_ended_;
  std::deque<UniqueFunction> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velmarin::runtime
