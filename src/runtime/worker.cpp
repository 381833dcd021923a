#include "runtime/worker.hpp"

#include <sched.h>

#include <algorithm>

namespace velmarin::runtime {

Worker::Worker(BlockingPool& pool) : pool_(pool), lane_(pool.add_lane()) {
  loop_.set_round_hook(this);
}

Worker::~Worker() {
  loop_.set_round_hook(nullptr);
  // No job of the lane may report to the loop or to what it holds once they
  // are gone: the lane's jobs end first, and report, while the loop is there.
  pool_.close_lane(lane_);
  jobs_.clear();
}

void Worker::run() {
  hints_.emplace(SchedulingHints::Role::worker);
  loop_.run();
}

void Worker::run_blocking(UniqueFunction job) { jobs_.push_back(std::move(job)); }

void Worker::run_blocking_behind_others(UniqueFunction job) noexcept {
  // A job left in `job` is dropped here, after the lane's lock.
  pool_.submit_behind_others(lane_, job);
}

BlockingPool::Clock::time_point Worker::round_ended() noexcept {
  using Clock = BlockingPool::Clock;
  // How work comes to the thread: a round that hands over several jobs is
  // part of a burst (scheduling.hpp).
  if (hints_) hints_->note(jobs_.size() > 1);
  const bool submitted = !jobs_.empty();
  if (submitted) {
    pool_.submit_all(lane_, jobs_, ::sched_getcpu());
    jobs_.clear();  // what the pool dropped is released here
  }
  if (!submitted && next_look_ == Clock::time_point::max()) return next_look_;
  // The lane is looked at on the clock of the loop's waits, which stands
  // still while this thread works: a pool thread that waits for the
  // processor this one holds has not been blocked meanwhile. Jobs just handed
  // over have begun, at the most: the first look that can find one blocked
  // comes SLOW_CALL later, and the lane is looked at until no job waits.
  const Clock::time_point waited{loop_.time_waited()};
  const Clock::time_point now = Clock::now();
  // A look is due when the loop has waited long enough, or when the time
  // the loop was given has passed: it then does not wait at all, and its
  // clock would never get there. Looking early judges nothing too soon.
  if (waited >= next_look_ || now >= look_by_) {
    next_look_ = pool_.look(lane_, waited);
  } else if (submitted) {
    next_look_ = std::min(next_look_, waited + pool_.slow_call());
  }
  if (next_look_ == Clock::time_point::max()) {
    look_by_ = next_look_;
    return next_look_;
  }
  // The loop wakes when it has waited that long, at the most.
  look_by_ = now + (next_look_ - waited);
  return look_by_;
}

}  // namespace velmarin::runtime
