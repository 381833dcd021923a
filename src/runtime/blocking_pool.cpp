#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "runtime/batch_scheduling.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/thread_name.hpp"

namespace velmarin::runtime {

namespace {

/// Blocking threads are batch threads for the scheduler: waking one does not
/// preempt the worker that queued the job, which goes on serving its other
/// connections (and queuing their jobs) until it waits for events itself.
void prepare_blocking_thread(const std::string& name) {
  set_current_thread_name(name);
  schedule_current_thread_as_batch();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::size_t parallel_threads,
                           std::chrono::milliseconds idle_timeout, std::string thread_name,
                           std::chrono::milliseconds stall_timeout)
    : max_threads_(std::max<std::size_t>(max_threads, 1)),
      parallel_threads_(std::clamp<std::size_t>(parallel_threads, 1, max_threads_)),
      idle_timeout_(idle_timeout),
      stall_timeout_(stall_timeout),
      thread_name_(std::move(thread_name)) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::stop() noexcept {
  std::deque<UniqueFunction> dropped;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  dropped.swap(queue_);
  work_ready_.notify_all();
  watcher_wake_.notify_all();
  all_ended_.wait(lock, [this] { return threads_ == 0; });
  lock.unlock();
  // Dropped jobs may release what they hold (a file, a coroutine) only now,
  // outside the lock.
}

void BlockingPool::submit(UniqueFunction job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return;  // the job is dropped, and what it holds released, here
  }
  queue_.push_back(std::move(job));
  if (running_ < parallel_threads_) {
    try {
      put_thread_on_queue();
    } catch (...) {
      queue_.pop_back();
      throw;
    }
    return;
  }
  // A running thread takes the job when it is done with its own; the watcher
  // makes sure that happens soon or another thread is added.
  if (watcher_present_) {
    if (watcher_resting_) {
      watcher_resting_ = false;
      watcher_wake_.notify_one();
    }
  } else if (threads_ < max_threads_) {
    try {
      start_thread(&BlockingPool::watcher_main);
      watcher_present_ = true;
    } catch (...) {
      // The running threads still take the job; only the guard is missing.
    }
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::put_thread_on_queue() {
  if (idle_ > 0) {
    // Counted as running from now on, so that the next job does not wake
    // another thread before this one has woken.
    --idle_;
    ++running_;
    ++wakeups_;
    work_ready_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;  // waits in the queue
  start_thread(&BlockingPool::thread_main);
  ++running_;
}

void BlockingPool::start_thread(void (BlockingPool::*main)()) {
  std::thread(main, this).detach();
  ++threads_;
}

void BlockingPool::run_queued_jobs(std::unique_lock<std::mutex>& lock) {
  while (!queue_.empty() && !stopping_) {
    UniqueFunction job = std::move(queue_.front());
    queue_.pop_front();
    ++jobs_taken_;
    lock.unlock();
    job();
    job = UniqueFunction();  // release what the job holds outside the lock
    lock.lock();
  }
  // The end of a burst: the loops that its jobs posted to are woken once.
  lock.unlock();
  EventLoop::wake_deferred();
  lock.lock();
}

void BlockingPool::thread_main() {
  prepare_blocking_thread(thread_name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    run_queued_jobs(lock);
    if (stopping_) break;
    --running_;
    ++idle_;
    const bool woken =
        work_ready_.wait_for(lock, idle_timeout_, [this] { return wakeups_ > 0 || stopping_; });
    if (stopping_) break;
    if (!woken) {  // idle for the whole timeout
      --idle_;
      break;
    }
    --wakeups_;  // whoever woke us moved us from idle to running
  }
  thread_ended();
}

void BlockingPool::watcher_main() {
  prepare_blocking_thread(thread_name_);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      watcher_resting_ = true;
      const bool called = watcher_wake_.wait_for(lock, idle_timeout_,
                                                 [this] { return !watcher_resting_ || stopping_; });
      if (!called) break;  // no job has waited for the whole timeout
      continue;
    }
    const std::uint64_t taken_before = jobs_taken_;
    watcher_wake_.wait_for(lock, stall_timeout_, [this] { return stopping_; });
    if (stopping_ || queue_.empty() || jobs_taken_ != taken_before) continue;
    // The queue has stood still for a whole period: every running thread is
    // held up. Add one; at the cap, take the work over as an ordinary thread.
    if (idle_ > 0 || threads_ < max_threads_) {
      try {
        put_thread_on_queue();
        continue;
      } catch (...) {  // no thread could be started: take the work over below
      }
    }
    watcher_present_ = false;
    watcher_resting_ = false;
    ++running_;
    lock.unlock();
    thread_main();  // ends this thread's count when it ends
    return;
  }
  watcher_present_ = false;
  watcher_resting_ = false;
  thread_ended();
}

void BlockingPool::thread_ended() {
  if (--threads_ == 0) all_ended_.notify_all();
}

}  // namespace velmarin::runtime
