#include "runtime/blocking_pool.hpp"

#include <thread>

#include "runtime/thread_name.hpp"

namespace velmarin::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
                           std::string thread_name)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      idle_timeout_(idle_timeout),
      thread_name_(std::move(thread_name)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  queue_.clear();
  work_ready_.notify_all();
  all_ended_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::submit(UniqueFunction job) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(job));
  if (idle_ > queue_.size() - 1) {
    // An idle thread will take it; counting queued jobs against idle threads
    // keeps a burst of submissions from waking one thread for all of them.
    work_ready_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;  // waits in the queue
  ++threads_;
  try {
    std::thread(&BlockingPool::thread_main, this).detach();
  } catch (...) {
    --threads_;
    queue_.pop_back();
    throw;
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::thread_main() {
  set_current_thread_name(thread_name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      const bool woken = work_ready_.wait_for(lock, idle_timeout_,
                                              [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // idle for the whole timeout
    }
    if (queue_.empty() || stopping_) break;
    UniqueFunction job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = UniqueFunction();  // release what the job holds outside the lock
    lock.lock();
  }
  if (--threads_ == 0) all_ended_.notify_all();
}

}  // namespace velmarin::runtime
