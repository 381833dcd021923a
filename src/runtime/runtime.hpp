#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/unique_function.hpp"
#include "runtime/worker.hpp"

namespace velmarin::runtime {

/// A runtime thread that the operating system refused to start.
class ThreadStartError : public std::system_error {
 public:
  using std::system_error::system_error;
};

/// The task runtime: one event loop per worker thread, where connections are
/// accepted and served, and the blocking pool, with a lane for each worker
/// and one for the thread that built the runtime. Everything serving needs of
/// the operating system (the loops' epoll and wake-up descriptors, the worker
/// threads) is made here, while the runtime is built.
///
/// Each connection stays on the worker that accepted it, so it needs no lock.
///
/// Every thread of the runtime carries RUNTIME_THREAD_NAME from its first
/// instant, as a new thread is born with the name of the thread that starts
/// it: the first worker names itself and starts the others, and the pool's
/// threads are started by workers and by each other, never by the caller's
/// thread, which keeps its own name.
class Runtime {
 public:
  /// Starts `worker_count` named worker threads at once; the blocking pool
  /// judges calls by `slow_call` (tests set another). Throws ThreadStartError
  /// when a thread cannot be started and std::system_error when a loop's
  /// descriptors cannot be made.
  explicit Runtime(std::size_t worker_count, BlockingPool::Clock::duration slow_call = SLOW_CALL);
  ~Runtime();  // stops the workers and the blocking pool and waits for them

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  BlockingPool& blocking_pool() noexcept { return blocking_pool_; }
  std::size_t worker_count() const noexcept { return workers_.size(); }
  /// Worker `index` (below worker_count()).
  Worker& worker(std::size_t index) noexcept { return workers_[index]->worker; }

  /// Runs `job` on the blocking pool, in the lane kept for the jobs of the
  /// thread that built the runtime (the start-up sequence: the name
  /// resolution, the browser): a job there that waits long, as a browser run
  /// in the foreground does, holds no thread that a worker's jobs need. A
  /// job that cannot be handed over is dropped unrun.
  void submit_from_outside(UniqueFunction job) noexcept;

  /// Stops every worker and waits for the threads to end.
  void shutdown() noexcept;

 private:
  struct WorkerThread {
    explicit WorkerThread(BlockingPool& pool) : worker(pool) {}
    Worker worker;
    std::thread thread;
  };

  /// The first worker's thread: names itself, starts the other workers and
  /// says whether it could, then serves its loop.
  void run_first_worker(std::promise<std::error_code>& started) noexcept;
  static void serve(Worker& worker) noexcept;

  // The destructor stops the blocking pool first (its jobs post results to
  // the loops), then the workers.
  BlockingPool blocking_pool_;
  BlockingPool::Lane& outside_lane_;
  std::vector<std::unique_ptr<WorkerThread>> workers_;
};

/// Blocks the calling thread for good: what the main thread does once
/// start-up is through and the workers serve.
[[noreturn]] void wait_forever() noexcept;

}  // namespace velmarin::runtime
