#include "runtime/runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <future>

#include "runtime/thread_name.hpp"

namespace velmarin::runtime {

namespace {

std::size_t at_least_one(std::size_t count) noexcept { return std::max<std::size_t>(count, 1); }

}  // namespace

Runtime::Runtime(std::size_t worker_count, BlockingPool::Clock::duration slow_call)
    : blocking_pool_(at_least_one(worker_count) + MAX_EXTRA_BLOCKING_THREADS,
                     BLOCKING_THREAD_IDLE_TIMEOUT, std::string(RUNTIME_THREAD_NAME), slow_call),
      outside_lane_(blocking_pool_.add_lane(BlockingPool::Parking::as_spare)) {
  worker_count = at_least_one(worker_count);
  workers_.reserve(worker_count);
  // Every loop first, so that a failure leaves no thread running.
  for (std::size_t i = 0; i < worker_count; ++i) {
    workers_.push_back(std::make_unique<WorkerThread>(blocking_pool_));
  }
  std::promise<std::error_code> started;
  std::future<std::error_code> outcome = started.get_future();
  try {
    // Born with this thread's name, the first worker renames itself before
    // anything else; every later thread is born with the runtime's name.
    workers_.front()->thread = std::thread([this, &started] { run_first_worker(started); });
  } catch (const std::system_error& error) {
    throw ThreadStartError(error.code(), "worker thread");
  }
  if (const std::error_code error = outcome.get()) {
    shutdown();
    throw ThreadStartError(error, "worker thread");
  }
}

Runtime::~Runtime() {
  shutdown();
  // No blocking job may post to a loop that is gone: the pool stops first,
  // dropping what it is given from then on, and the loops go after it.
  blocking_pool_.stop();
  workers_.clear();
}

void Runtime::run_first_worker(std::promise<std::error_code>& started) noexcept {
  set_current_thread_name(RUNTIME_THREAD_NAME);
  std::error_code error;
  for (std::size_t i = 1; i < workers_.size() && !error; ++i) {
    Worker& worker = workers_[i]->worker;
    try {
      workers_[i]->thread = std::thread([&worker] { serve(worker); });
    } catch (const std::system_error& refused) {
      error = refused.code();
    }
  }
  started.set_value(error);  // the last use of `started`, which dies with the constructor
  if (!error) serve(workers_.front()->worker);
}

void Runtime::serve(Worker& worker) noexcept {
  set_current_thread_name(RUNTIME_THREAD_NAME);  // born with it already but for the first
  worker.run();
}

void Runtime::submit_from_outside(UniqueFunction job) noexcept {
  // A worker hands it over, so that a thread the pool starts for it is born
  // with the runtime's name.
  try {
    workers_.front()->worker.loop().post([this, job = std::move(job)]() mutable {
      blocking_pool_.submit(outside_lane_, std::move(job));
    });
  } catch (...) {
    // No memory to post it: the job is dropped, which it reports.
  }
}

void Runtime::shutdown() noexcept {
  for (auto& worker : workers_) worker->worker.loop().stop();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void wait_forever() noexcept {
  for (;;) ::pause();
}

}  // namespace velmarin::runtime
