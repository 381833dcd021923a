#pragma once

#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"

namespace velmarin::runtime {

/// The task runtime: the main thread's context (start-up and the accept
/// loop), one event loop per worker thread for connections, and the blocking
/// pool.
///
/// Each worker runs its own event loop, so a connection stays on one thread
/// and needs no strand or lock; the accept loop deals connections out
/// round-robin.
class Runtime {
 public:
  /// Starts `worker_count` named worker threads at once.
  /// Throws std::system_error when a context or a thread cannot be created.
  explicit Runtime(std::size_t worker_count);
  ~Runtime();  // stops the workers and the blocking pool and waits for them

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& main_context() noexcept { return main_context_; }
  BlockingPool& blocking_pool() noexcept { return blocking_pool_; }
  std::size_t worker_count() const noexcept { return workers_.size(); }

  /// The loop of the next worker in turn; called from the accept loop only.
  EventLoop& next_worker() noexcept;

  /// Stops every worker and waits for the threads to end.
  void shutdown() noexcept;

 private:
  struct Worker;

  // Destroyed in reverse: the blocking pool first (its jobs post results to
  // the loops), then the main context, then the workers.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_worker_ = 0;
  asio::io_context main_context_{1};
  BlockingPool blocking_pool_;
};

}  // namespace velmarin::runtime
