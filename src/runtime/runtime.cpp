#include "runtime/runtime.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <optional>

#include "runtime/thread_name.hpp"

namespace velmarin::runtime {

struct Runtime::Worker {
  // A concurrency hint of 1 tells Asio that only this worker's thread runs the
  // context, which lets it skip most of its internal locking.
  asio::io_context context{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running{
      context.get_executor()};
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
      asio::io_context& context = worker->context;
      worker->thread = std::thread([&context] {
        set_current_thread_name(RUNTIME_THREAD_NAME);
        context.run();
      });
      workers_.push_back(std::move(worker));
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::next_worker() noexcept {
  asio::io_context& context = workers_[next_worker_]->context;
  next_worker_ = (next_worker_ + 1) % workers_.size();
  return context;
}

void Runtime::shutdown() noexcept {
  for (auto& worker : workers_) {
    worker->keep_running.reset();
    worker->context.stop();
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

}  // namespace velmarin::runtime
