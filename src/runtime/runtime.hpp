#pragma once

#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.hpp"

namespace velmarin::runtime {

/// The task runtime: the main thread's context (start-up and the accept
/// loop), one context per worker thread for connections, and the blocking pool.
///
/// Each worker runs its own io_context, so a connection's task stays on one
/// thread and needs no strand or lock; the accept loop deals connections out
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

  /// The context of the next worker in turn; called from the accept loop only.
  asio::io_context& next_worker() noexcept;

  /// Stops every worker and waits for the threads to end.
  void shutdown() noexcept;

 private:
  struct Worker;

  // Destroyed in reverse: the blocking pool first (its jobs post results to
  // the contexts), then the main context (a pending accept holds a socket of
  // a worker's context), then the workers.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_worker_ = 0;
  asio::io_context main_context_{1};
  BlockingPool blocking_pool_;
};

}  // namespace velmarin::runtime
