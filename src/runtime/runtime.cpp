#include "runtime/runtime.hpp"

#include <unistd.h>

#include <algorithm>

#include "runtime/thread_name.hpp"

namespace velmarin::runtime {

namespace {
std::size_t at_least_one(std::size_t count) noexcept { return std::max<std::size_t>(count, 1); }
}  // namespace

Runtime::Runtime(std::size_t worker_count)
    : blocking_pool_(at_least_one(worker_count) + MAX_EXTRA_BLOCKING_THREADS,
                     at_least_one(worker_count), BLOCKING_THREAD_IDLE_TIMEOUT,
                     std::string(RUNTIME_THREAD_NAME)) {
  worker_count = at_least_one(worker_count);
  workers_.reserve(worker_count);
  // Every loop first, so that a failure leaves no thread running.
  for (std::size_t i = 0; i < worker_count; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& worker : workers_) {
    EventLoop& loop = worker->loop;
    try {
      worker->thread = std::thread([&loop] {
        set_current_thread_name(RUNTIME_THREAD_NAME);
        loop.run_worker();
      });
    } catch (const std::system_error& error) {
      shutdown();
      throw ThreadStartError(error.code(), "worker thread");
    }
  }
}

Runtime::~Runtime() {
  shutdown();
  // No blocking job may post to a loop that is gone: the pool stops first,
  // dropping what it is given from then on, and the loops go after it.
  blocking_pool_.stop();
  workers_.clear();
}

void Runtime::shutdown() noexcept {
  for (auto& worker : workers_) worker->loop.stop();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void wait_forever() noexcept {
  for (;;) ::pause();
}

}  // namespace velmarin::runtime
