#include "runtime/runtime.hpp"

#include <algorithm>
#include <optional>

#include "runtime/batch_scheduling.hpp"
#include "runtime/thread_name.hpp"

namespace velmarin::runtime {

struct Runtime::Worker {
  EventLoop loop;
  std::thread thread;
};

Runtime::Runtime(std::size_t worker_count)
    : blocking_pool_(std::max<std::size_t>(worker_count, 1) + MAX_EXTRA_BLOCKING_THREADS,
                     std::max<std::size_t>(worker_count, 1), BLOCKING_THREAD_IDLE_TIMEOUT,
                     std::string(RUNTIME_THREAD_NAME)) {
  worker_count = std::max<std::size_t>(worker_count, 1);
  workers_.reserve(worker_count);
  try {
    for (std::size_t i = 0; i < worker_count; ++i) {
      auto worker = std::make_unique<Worker>();
      EventLoop& loop = worker->loop;
      worker->thread = std::thread([&loop] {
        set_current_thread_name(RUNTIME_THREAD_NAME);
        schedule_current_thread_as_batch();
        loop.run();
      });
      workers_.push_back(std::move(worker));
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() {
  shutdown();
  // No blocking job may post to a loop that is gone, and a loop's coroutines
  // may hand the pool their files to close as they go: the pool stops first,
  // dropping what it is given from then on, and the loops go before it.
  blocking_pool_.stop();
  workers_.clear();
}

EventLoop& Runtime::next_worker() noexcept {
  EventLoop& loop = workers_[next_worker_]->loop;
  next_worker_ = (next_worker_ + 1) % workers_.size();
  return loop;
}

void Runtime::shutdown() noexcept {
  for (auto& worker : workers_) worker->loop.stop();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

}  // namespace velmarin::runtime
