#pragma once

#include <cstddef>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"

namespace velmarin::runtime {

/// A runtime thread that the operating system refused to start.
class ThreadStartError : public std::system_error {
 public:
  using std::system_error::system_error;
};

/// The task runtime: one event loop per worker thread, where connections are
/// accepted and served, and the blocking pool. Everything serving needs of
/// the operating system (the loops' epoll and wake-up descriptors, the worker
/// threads) is made here, while the runtime is built.
///
/// Each connection stays on the worker that accepted it, so it needs no lock.
class Runtime {
 public:
  /// Starts `worker_count` named worker threads at once. Throws
  /// ThreadStartError when a thread cannot be started and std::system_error
  /// when a loop's descriptors cannot be made.
  explicit Runtime(std::size_t worker_count);
  ~Runtime();  // stops the workers and the blocking pool and waits for them

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  BlockingPool& blocking_pool() noexcept { return blocking_pool_; }
  std::size_t worker_count() const noexcept { return workers_.size(); }
  /// The loop of worker `index` (below worker_count()).
  EventLoop& worker_loop(std::size_t index) noexcept { return workers_[index]->loop; }

  /// Stops every worker and waits for the threads to end.
  void shutdown() noexcept;

 private:
  struct Worker {
    EventLoop loop;
    std::thread thread;
  };

  // Destroyed in reverse: the blocking pool first (its jobs post results to
  // the loops), then the workers.
  std::vector<std::unique_ptr<Worker>> workers_;
  BlockingPool blocking_pool_;
};

/// Blocks the calling thread for good: what the main thread does once
/// start-up is through and the workers serve.
[[noreturn]] void wait_forever() noexcept;

}  // namespace velmarin::runtime
