#include "runtime/blocking_pool.hpp"

#include <time.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>

#include "runtime/scheduling.hpp"
#include "runtime/thread_name.hpp"

namespace velmarin::runtime {

std::chrono::nanoseconds process_cpu_time() noexcept {
  // Refused (a sandbox), it reads as no use at all: the pool then judges
  // jobs as it does while the process is idle, and starts threads sooner.
  timespec now{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return {};
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

namespace {
/// While the process is busy, a job is looked at this many times less often
/// than while it is idle: nothing counts as held up sooner than the longer
/// limit then, unless the process falls idle.
constexpr int BUSY_LOOKS_APART = 4;
/// The watcher's looks come at least half the shorter limit apart, and at
/// most this many times the shorter limit (8 ms) once many looks in a row
/// found nothing held up; the first after a rest come soon again.
constexpr int LONGEST_LOOK_GAP = 32;
}  // namespace

BlockingPool::Clock::duration BlockingPool::shortest_look_gap() const noexcept {
  return held_up_.idle_process / 2;
}

BlockingPool::Clock::duration BlockingPool::longest_look_gap() const noexcept {
  return held_up_.idle_process * LONGEST_LOOK_GAP;
}

/// A thread's job in progress, in its lane's list ordered by start; on the
/// thread's stack.
struct BlockingPool::PoolThread {
  Clock::time_point job_started{};
  bool held_up = false;
  PoolThread* earlier = nullptr;
  PoolThread* later = nullptr;
};

/// One submitter's queue and the threads that serve it. Guarded by `mutex`,
/// but for the links the pool's mutex guards.
class BlockingPool::Lane {
 public:
  std::mutex mutex;
  std::condition_variable work_ready;  // parked threads wait here
  std::deque<UniqueFunction> queue;
  std::size_t threads = 0;       // serving this lane, parked ones included
  std::size_t parked = 0;        // waiting for work
  std::size_t on_the_way = 0;    // woken or started for the queue, not at it yet
  std::size_t wakeups = 0;       // given to parked threads, not yet taken
  Lane* recruited_to = nullptr;  // a parked thread is to move to that lane
  PoolThread* oldest = nullptr;  // the jobs in progress
  PoolThread* newest = nullptr;
  bool watched = false;  // on the watcher's list, or being looked at

  // Under the pool's mutex.
  Lane* next_lane = nullptr;  // set once, when the lane is added
  Lane* next_watched = nullptr;
  Lane* next_wanting = nullptr;
  bool wanting = false;

  void begin(PoolThread& thread, Clock::time_point now) noexcept {
    thread.job_started = now;
    thread.held_up = false;
    thread.earlier = newest;
    thread.later = nullptr;
    (newest ? newest->later : oldest) = &thread;
    newest = &thread;
  }

  void end(PoolThread& thread) noexcept {
    (thread.earlier ? thread.earlier->later : oldest) = thread.later;
    (thread.later ? thread.later->earlier : newest) = thread.earlier;
  }

  /// Queued jobs that no thread on its way will take.
  std::size_t waiting() const noexcept {
    return queue.size() > on_the_way ? queue.size() - on_the_way : 0;
  }

  /// Threads that are free or about to be: on their way to the queue, or in
  /// a job that does not count as held up.
  std::size_t fresh() const noexcept {
    std::size_t count = on_the_way;
    for (const PoolThread* thread = oldest; thread != nullptr; thread = thread->later) {
      if (!thread->held_up) ++count;
    }
    return count;
  }

  /// When the first job in progress that still counts could count as held up.
  Clock::time_point first_look(Clock::time_point now, Clock::duration after) const noexcept {
    for (const PoolThread* thread = oldest; thread != nullptr; thread = thread->later) {
      if (!thread->held_up) return std::max(thread->job_started + after, now);
    }
    return now + after;  // only threads on their way: their jobs begin in a moment
  }
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
                           std::string thread_name, HeldUpAfter held_up, CpuTimeSource cpu_time)
    : max_threads_(std::max<std::size_t>(max_threads, 1)),
      max_lane_threads_(max_threads_ > 1 ? max_threads_ - 1 : 1),
      idle_timeout_(idle_timeout),
      held_up_(held_up),
      cpu_time_(cpu_time),
      thread_name_(std::move(thread_name)) {
  common_lane_ = &add_lane();
}

BlockingPool::~BlockingPool() { stop(); }

BlockingPool::Lane& BlockingPool::add_lane() {
  auto lane = std::make_unique<Lane>();
  std::lock_guard lock(mutex_);
  owned_lanes_.push_back(std::move(lane));
  Lane& added = *owned_lanes_.back();
  added.next_lane = lanes_;
  lanes_ = &added;
  return added;
}

void BlockingPool::stop() noexcept {
  Lane* lanes = nullptr;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    lanes = lanes_;
    watcher_wake_.notify_all();
  }
  for (Lane* lane = lanes; lane != nullptr; lane = lane->next_lane) {
    std::deque<UniqueFunction> dropped;
    {
      std::lock_guard lock(lane->mutex);
      dropped.swap(lane->queue);
      lane->work_ready.notify_all();
    }
    // Dropped jobs release what they hold (a file, a loaned socket) here,
    // outside the lock.
  }
  std::unique_lock lock(mutex_);
  all_ended_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::submit(UniqueFunction job) noexcept { submit(*common_lane_, std::move(job)); }

void BlockingPool::submit(Lane& lane, UniqueFunction job) noexcept {
  // A job left in `job` is released here, after the lock.
  submit_all(lane, std::span(&job, 1));
}

void BlockingPool::submit_all(Lane& lane, std::span<UniqueFunction> jobs) noexcept {
  if (jobs.empty()) return;
  std::lock_guard lock(lane.mutex);
  if (stopping_) return;
  std::size_t queued = 0;
  try {
    // A job that cannot be queued (no memory) stays where it is.
    for (; queued < jobs.size(); ++queued) lane.queue.push_back(std::move(jobs[queued]));
  } catch (...) {
  }
  if (queued == 0) return;
  // One hand-off for the whole batch: a thread about to be free takes its
  // jobs in turn; only where there is none is one woken or started.
  if (lane.fresh() == 0) {
    const Put put = put_thread_on_queue(lane);
    if (put == Put::at_cap) {
      want_thread(lane);
    } else if (put == Put::refused && lane.threads == 0) {
      // No thread serves the lane and none could be started: nothing
      // would ever take them.
      while (queued > 0) {
        jobs[--queued] = std::move(lane.queue.back());
        lane.queue.pop_back();
      }
      return;
    }
  }
  if (lane.waiting() > 0 && lane.oldest != nullptr && !lane.watched) {
    watch(lane, lane.first_look(Clock::now(), held_up_.idle_process));
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

BlockingPool::Put BlockingPool::put_thread_on_queue(Lane& lane) noexcept {
  if (lane.parked > 0) {
    // Counted as on its way from now on, so that the next job does not wake
    // another thread before this one has woken.
    --lane.parked;
    ++lane.wakeups;
    ++lane.on_the_way;
    lane.work_ready.notify_one();
    return Put::done;
  }
  const Put started = start_thread(&lane);
  if (started == Put::done) {
    ++lane.threads;
    ++lane.on_the_way;
  }
  return started;
}

void BlockingPool::staff(Lane& lane, std::size_t threads) noexcept {
  for (; threads > 0; --threads) {
    const Put put = put_thread_on_queue(lane);
    if (put == Put::at_cap) want_thread(lane);
    if (put != Put::done) return;
  }
}

BlockingPool::Put BlockingPool::start_thread(Lane* lane) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Put::refused;
    if (lane != nullptr ? lane_threads_ >= max_lane_threads_ : threads_ >= max_threads_) {
      return Put::at_cap;
    }
    ++threads_;
    if (lane != nullptr) ++lane_threads_;
  }
  try {
    if (lane != nullptr) {
      std::thread(&BlockingPool::thread_main, this, lane).detach();
    } else {
      std::thread(&BlockingPool::watcher_main, this).detach();
    }
  } catch (const std::system_error&) {
    thread_ended(lane != nullptr);
    return Put::refused;
  }
  return Put::done;
}

void BlockingPool::watch(Lane& lane, Clock::time_point first_look) noexcept {
  lane.watched = true;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    lane.next_watched = watched_;
    watched_ = &lane;
    if (first_look < watcher_next_look_) {
      watcher_next_look_ = first_look;
      watcher_wake_.notify_one();
    }
    if (watcher_present_) return;
    watcher_present_ = true;
  }
  start_watcher();
}

void BlockingPool::start_watcher() noexcept {
  // Its place is kept below the cap. Without it (no thread could be
  // started) a lane's own threads take its jobs as they get through theirs.
  if (start_thread(nullptr) != Put::done) {
    std::lock_guard lock(mutex_);
    watcher_present_ = false;
  }
}

void BlockingPool::want_thread(Lane& lane) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (lane.wanting || stopping_) return;
    lane.wanting = true;
    lane.next_wanting = wanting_;
    wanting_ = &lane;
    any_wanting_ = true;
    watcher_wake_.notify_one();
    if (watcher_present_) return;
    watcher_present_ = true;
  }
  start_watcher();
}

BlockingPool::Lane* BlockingPool::take_wanting_lane() noexcept {
  std::lock_guard lock(mutex_);
  Lane* lane = wanting_;
  if (lane == nullptr) return nullptr;
  wanting_ = lane->next_wanting;
  lane->wanting = false;
  any_wanting_ = wanting_ != nullptr;
  return lane;
}

void BlockingPool::recruit_for_wanting_lanes() noexcept {
  // At the cap: a thread parked in another lane moves to a lane that waits.
  Lane* lanes = nullptr;
  {
    std::lock_guard lock(mutex_);
    lanes = lanes_;
  }
  for (Lane* wanting = take_wanting_lane(); wanting != nullptr; wanting = take_wanting_lane()) {
    bool recruited = false;
    for (Lane* lane = lanes; lane != nullptr && !recruited; lane = lane->next_lane) {
      if (lane == wanting) continue;
      std::lock_guard lock(lane->mutex);
      if (lane->parked == 0 || lane->recruited_to != nullptr) continue;
      --lane->parked;
      lane->recruited_to = wanting;
      lane->work_ready.notify_all();
      recruited = true;
    }
    if (!recruited) {
      // None parked anywhere: the next thread that runs out of work comes.
      want_thread(*wanting);
      return;
    }
  }
}

void BlockingPool::start_sampling() noexcept {
  sampled_at_ = Clock::now();
  sampled_cpu_ = cpu_time_();
}

bool BlockingPool::process_busy(Clock::time_point now) noexcept {
  const std::chrono::nanoseconds cpu = cpu_time_();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sampled_at_);
  const std::chrono::nanoseconds used = cpu - sampled_cpu_;
  sampled_at_ = now;
  sampled_cpu_ = cpu;
  // Busy: the process used half a processor or more, however many it may
  // use. Its threads take turns on the processors then, so a thread may
  // wait its turn for long; idle, they do not keep one from another.
  return elapsed.count() > 0 && 2 * used.count() >= elapsed.count();
}

BlockingPool::Clock::time_point BlockingPool::look_at(Lane& lane, Clock::time_point now,
                                                      bool process_busy,
                                                      bool& found_held_up) noexcept {
  const Clock::duration short_limit = held_up_.idle_process;
  const Clock::duration limit = process_busy ? held_up_.busy_process : short_limit;
  std::size_t fresh = lane.on_the_way;
  Clock::time_point next = Clock::time_point::max();
  for (PoolThread* thread = lane.oldest; thread != nullptr; thread = thread->later) {
    if (thread->held_up) continue;
    const Clock::duration age = now - thread->job_started;
    if (age >= limit) {
      thread->held_up = true;
      found_held_up = true;
      continue;
    }
    ++fresh;
    // Looked at again once it could count while the process is idle; while
    // it is busy, now and then, in case it no longer is.
    next = std::min(next, age < short_limit ? thread->job_started + short_limit
                                            : now + BUSY_LOOKS_APART * short_limit);
  }
  const std::size_t waiting = lane.waiting();
  if (waiting == 0 || stopping_) {
    lane.watched = false;
    return Clock::time_point::max();
  }
  if (fresh == 0) {
    // Every thread of the lane is held up: no job waits behind them. While
    // the process is busy, where they may only be waiting for a processor,
    // one thread more at a time: a thread for every job at once would make
    // each of them wait longer for one, and look held up in turn.
    staff(lane, process_busy ? 1 : waiting);
  }
  // Only threads on their way, or new ones: looked at once their jobs have
  // begun. A lane still watched always has a next look.
  return next != Clock::time_point::max() ? next : now + short_limit;
}

BlockingPool::Clock::time_point BlockingPool::look_at_watched(Lane* watched,
                                                              bool& found_held_up) noexcept {
  const Clock::time_point now = Clock::now();
  const bool busy = process_busy(now);
  Clock::time_point next = Clock::time_point::max();
  Lane* still_watched = nullptr;
  while (watched != nullptr) {
    Lane* lane = watched;
    watched = lane->next_watched;  // the link is the watcher's while it looks
    std::lock_guard lock(lane->mutex);
    const Clock::time_point look = look_at(*lane, now, busy, found_held_up);
    if (look == Clock::time_point::max()) continue;
    next = std::min(next, look);
    lane->next_watched = still_watched;
    still_watched = lane;
  }
  std::lock_guard lock(mutex_);
  // Lanes that began to be watched meanwhile are on watched_ already.
  while (still_watched != nullptr) {
    Lane* lane = still_watched;
    still_watched = lane->next_watched;
    lane->next_watched = watched_;
    watched_ = lane;
  }
  return next;
}

void BlockingPool::thread_main(Lane* lane) {
  // A thread that starts another carries the name already; this is for
  // callers that do not (tests).
  set_current_thread_name(thread_name_);
  // Jobs are usually done on a worker's behalf while a client waits.
  SchedulingHints hints(SchedulingHints::Role::pool_thread);
  PoolThread self;
  std::unique_lock lock(lane->mutex);
  --lane->on_the_way;
  for (;;) {
    while (!lane->queue.empty() && !stopping_) {
      UniqueFunction job = std::move(lane->queue.front());
      lane->queue.pop_front();
      const bool others_queued = !lane->queue.empty();
      lane->begin(self, Clock::now());
      // Jobs wait behind this one: it is looked at, should it take long.
      if (others_queued && !lane->watched) {
        watch(*lane, self.job_started + held_up_.idle_process);
      }
      lock.unlock();
      hints.note(others_queued);
      job();
      job = UniqueFunction();  // release what the job holds outside the lock
      lock.lock();
      lane->end(self);
    }
    if (stopping_) break;
    // Out of work: a lane that waits at the cap comes first.
    Lane* next = nullptr;
    if (any_wanting_.load(std::memory_order_relaxed)) {
      lock.unlock();
      next = take_wanting_lane();
      lock.lock();
    }
    if (next == nullptr) {
      ++lane->parked;
      const bool called = lane->work_ready.wait_for(lock, idle_timeout_, [&] {
        return lane->wakeups > 0 || lane->recruited_to != nullptr || stopping_;
      });
      if (stopping_) break;
      if (lane->wakeups > 0) {
        // Whoever woke us took us off the parked ones and counts us on the way.
        --lane->wakeups;
        --lane->on_the_way;
        continue;
      }
      if (!called) {
        --lane->parked;  // idle for the whole timeout
        break;
      }
      // Recruited: the recruiter took us off the parked ones.
      next = std::exchange(lane->recruited_to, nullptr);
    }
    --lane->threads;
    lock.unlock();
    lane = next;
    lock = std::unique_lock(lane->mutex);
    ++lane->threads;
  }
  --lane->threads;
  lock.unlock();
  thread_ended(true);
}

void BlockingPool::watcher_main() {
  set_current_thread_name(thread_name_);
  std::unique_lock lock(mutex_);
  start_sampling();
  look_gap_ = shortest_look_gap();
  while (!stopping_) {
    if (watched_ == nullptr && wanting_ == nullptr) {
      // Nothing waits behind a job in progress: rest until something does.
      watcher_next_look_ = Clock::time_point::max();
      const bool called = watcher_wake_.wait_for(lock, idle_timeout_, [this] {
        return stopping_ || watched_ != nullptr || wanting_ != nullptr;
      });
      if (!called) break;  // nothing has waited for the whole timeout
      // The process is judged over what comes from here on, and the
      // first looks come soon.
      start_sampling();
      look_gap_ = shortest_look_gap();
      continue;
    }
    if (wanting_ != nullptr) {
      lock.unlock();
      recruit_for_wanting_lanes();
      lock.lock();
      // While no parked thread is found, tried again at the next look.
      if (wanting_ != nullptr) {
        watcher_next_look_ = std::min(watcher_next_look_, Clock::now() + held_up_.idle_process);
      }
    }
    if (watcher_next_look_ == Clock::time_point::max()) {
      watcher_wake_.wait_for(lock, idle_timeout_);
      continue;
    }
    // Lanes are looked at together, however many there are, and the looks
    // come further apart while none finds a job held up: jobs that keep
    // coming and going quickly would otherwise wake the watcher (and take a
    // processor from them) thousands of times a second for nothing.
    const Clock::time_point look = std::max(watcher_next_look_, looked_at_ + look_gap_);
    if (Clock::now() < look) {
      // Woken earlier when a lane's first look moves the next one forward.
      watcher_wake_.wait_until(lock, look);
      continue;
    }
    Lane* watched = std::exchange(watched_, nullptr);
    watcher_next_look_ = Clock::time_point::max();
    lock.unlock();
    looked_at_ = Clock::now();
    bool found_held_up = false;
    const Clock::time_point next = look_at_watched(watched, found_held_up);
    look_gap_ = found_held_up ? shortest_look_gap() : std::min(2 * look_gap_, longest_look_gap());
    lock.lock();
    watcher_next_look_ = std::min(watcher_next_look_, next);
  }
  watcher_present_ = false;
  lock.unlock();
  thread_ended(false);
}

void BlockingPool::thread_ended(bool served_lanes) noexcept {
  std::lock_guard lock(mutex_);
  --threads_;
  if (served_lanes) --lane_threads_;
  if (threads_ == 0) all_ended_.notify_all();
}

}  // namespace velmarin::runtime
