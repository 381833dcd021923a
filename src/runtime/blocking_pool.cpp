#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "runtime/scheduling.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/thread_state.hpp"

namespace velmarin::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::size_t parallel_jobs,
                           std::chrono::milliseconds idle_timeout, std::string thread_name,
                           Clock::duration stall_after)
    : max_threads_(std::max<std::size_t>(max_threads, 1)),
      parallel_jobs_(std::clamp<std::size_t>(parallel_jobs, 1, max_threads_)),
      idle_timeout_(idle_timeout),
      stall_after_(stall_after),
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
  // Dropped jobs release what they hold (a file, a loaned socket) only now,
  // outside the lock.
}

void BlockingPool::submit(UniqueFunction job) noexcept {
  // A job left in `job` is released here, after the lock.
  submit_all(std::span(&job, 1));
}

void BlockingPool::submit_all(std::span<UniqueFunction> jobs) noexcept {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  std::size_t queued = 0;
  try {
    // A job that cannot be queued (no memory) stays where it is.
    for (; queued < jobs.size(); ++queued) queue_.push_back(std::move(jobs[queued]));
  } catch (...) {
  }
  staff_queue(Clock::now());
  if (running_ == 0) {
    // No thread runs and none could be started: nothing would ever take them.
    while (queued > 0) {
      jobs[--queued] = std::move(queue_.back());
      queue_.pop_back();
    }
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::begin_job(JobInProgress& job) noexcept {
  job.started = Clock::now();
  job.held_up_since = Clock::time_point::max();
  job.next_look = job.started + stall_after_;
  job.earlier = newest_job_;
  job.later = nullptr;
  (newest_job_ ? newest_job_->later : oldest_job_) = &job;
  newest_job_ = &job;
}

void BlockingPool::end_job(JobInProgress& job) noexcept {
  (job.earlier ? job.earlier->later : oldest_job_) = job.later;
  (job.later ? job.later->earlier : newest_job_) = job.earlier;
}

BlockingPool::Fresh BlockingPool::fresh_threads(Clock::time_point now) noexcept {
  Fresh fresh;
  // A thread on its way to the queue begins a job in a moment.
  fresh.threads = wakeups_ + starting_;
  if (fresh.threads > 0) fresh.held_up_at = std::max(last_put_on_queue_, now) + stall_after_;
  for (JobInProgress* job = newest_job_; job != nullptr; job = job->earlier) {
    if (job->held_up_since != Clock::time_point::max()) continue;
    if (now >= job->next_look) {
      // Old enough to hold its thread up, if the thread waits on the world
      // (not only for a processor, or on a lock of this process).
      if (thread_waits_outside(job->thread_id)) {
        job->held_up_since = now;
        continue;
      }
      job->next_look = now + (now - job->started);
    }
    ++fresh.threads;
    fresh.held_up_at = std::min(fresh.held_up_at, job->next_look);
  }
  return fresh;
}

BlockingPool::Fresh BlockingPool::staff_queue(Clock::time_point now) noexcept {
  const std::size_t on_the_way = wakeups_ + starting_;
  const std::size_t unclaimed = queue_.size() > on_the_way ? queue_.size() - on_the_way : 0;
  Fresh fresh = fresh_threads(now);
  std::size_t wanted = 0;
  if (fresh.threads == 0 && running_ > 0) {
    wanted = unclaimed;  // every running thread is held up: no job waits behind them
  } else if (fresh.threads < parallel_jobs_) {
    wanted = std::min(unclaimed, parallel_jobs_ - fresh.threads);
  }
  for (; wanted > 0 && put_thread_on_queue(); --wanted) {
    ++fresh.threads;
    fresh.held_up_at = std::min(fresh.held_up_at, now + stall_after_);
  }
  if (queue_.size() > wakeups_ + starting_ && running_ > 0) watch_for_stalls();
  return fresh;
}

bool BlockingPool::put_thread_on_queue() noexcept {
  if (idle_ > 0) {
    // Counted as running from now on, so that the next job does not wake
    // another thread before this one has woken.
    --idle_;
    ++running_;
    ++wakeups_;
    work_ready_.notify_one();
  } else if (threads_ < max_threads_ && start_thread(&BlockingPool::thread_main)) {
    ++running_;
    ++starting_;
  } else {
    return false;  // the job waits in the queue
  }
  last_put_on_queue_ = Clock::now();
  return true;
}

bool BlockingPool::start_thread(void (BlockingPool::*main)()) noexcept {
  try {
    std::thread(main, this).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++threads_;
  return true;
}

void BlockingPool::watch_for_stalls() noexcept {
  if (watcher_present_) {
    if (!watcher_watching_) {
      watcher_watching_ = true;
      watcher_wake_.notify_one();
    }
    return;
  }
  // At the cap no thread could be added anyway.
  if (threads_ >= max_threads_ || !start_thread(&BlockingPool::watcher_main)) return;
  watcher_present_ = true;
  watcher_watching_ = true;
}

void BlockingPool::thread_main() {
  set_current_thread_name(thread_name_);
  // A job is usually done on a worker's behalf while a client waits: the
  // thread asks for short slices while jobs come one at a time, and for the
  // usual ones once they come in bursts.
  Slices slices = Slices::short_ones;
  ask_for_slices(slices);
  unsigned jobs_alone = 0;  // jobs in a row that found no other queued behind them
  JobInProgress current;
  current.thread_id = current_thread_id();
  bool in_job = false;
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    while (!queue_.empty() && !stopping_) {
      UniqueFunction job = std::move(queue_.front());
      queue_.pop_front();
      jobs_alone = queue_.empty() ? jobs_alone + 1 : 0;
      if (in_job) end_job(current);
      begin_job(current);
      in_job = true;
      lock.unlock();
      if (jobs_alone == 0 && slices == Slices::short_ones) {
        ask_for_slices(slices = Slices::usual);
      } else if (jobs_alone >= ONE_AT_A_TIME_FOR_A_WHILE && slices == Slices::usual) {
        ask_for_slices(slices = Slices::short_ones);
      }
      job();
      job = UniqueFunction();  // release what the job holds outside the lock
      lock.lock();
    }
    if (in_job) end_job(current);
    in_job = false;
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
  set_current_thread_name(thread_name_);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Fresh fresh;
    if (queue_.size() > wakeups_ + starting_ && running_ > 0) fresh = staff_queue(Clock::now());
    if (queue_.size() <= wakeups_ + starting_ || running_ == 0 ||
        fresh.held_up_at == Clock::time_point::max()) {
      // Nothing waits behind a running thread, or nothing more can be done
      // for what waits (at the cap, every thread held up): rest until a job
      // is queued again.
      watcher_watching_ = false;
      const bool called = watcher_wake_.wait_for(lock, idle_timeout_,
                                                 [this] { return watcher_watching_ || stopping_; });
      if (!called) break;  // nothing has waited for the whole timeout
      continue;
    }
    // Judged again when the first thread still counted would be held up.
    watcher_wake_.wait_until(lock, fresh.held_up_at, [this] { return stopping_; });
  }
  watcher_present_ = false;
  watcher_watching_ = false;
  thread_ended();
}

void BlockingPool::thread_ended() noexcept {
  if (--threads_ == 0) all_ended_.notify_all();
}

}  // namespace velmarin::runtime
