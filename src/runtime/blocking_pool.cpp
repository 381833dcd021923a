#include "runtime/blocking_pool.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <system_error>
#include <thread>

#include "runtime/scheduling.hpp"
#include "runtime/thread_name.hpp"

namespace velmarin::runtime {

namespace {

/// Where a parked thread sleeps until it is woken or its time is up: a word
/// that the waker sets, and the futex on it.
class Parker {
 public:
  /// Wakes the thread, or makes its next park return at once.
  void unpark() noexcept {
    word_.store(1, std::memory_order_release);
    ::syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  /// Waits until unparked or until `deadline`; true when unparked.
  bool park_until(std::chrono::steady_clock::time_point deadline) noexcept {
    while (word_.exchange(0, std::memory_order_acquire) == 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec wait{
          static_cast<std::time_t>(seconds.count()),
          static_cast<long>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
      ::syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 0, &wait, nullptr, 0);
    }
    return true;
  }

 private:
  std::atomic<std::uint32_t> word_{0};
};

}  // namespace

thread_local std::atomic<std::uint32_t>* detail::current_blocking_calls = nullptr;

/// A thread of the pool. Allocated when it starts, freed by the thread itself
/// when it ends; guarded by the lock of the lane it is in (the pool's, while
/// it is a spare), but for `calls`.
struct BlockingPool::PoolThread {
  /// Odd while the thread is inside a BlockingCall; written by the thread
  /// only, read by the owner of its lane when it looks.
  std::atomic<std::uint32_t> calls{0};
  Parker parker;

  int pinned = -1;       // the processor it is kept on, if any; the thread's own
  Lane* lane = nullptr;  // where it runs jobs or is parked; none while a spare
  bool running = false;  // counts as running the lane's jobs
  bool held = false;     // in a job of the lane, judged blocked
  // The owner's last sighting: the calls counter, and when it was first seen so.
  bool sighted = false;
  std::uint32_t seen_calls = 0;
  Clock::time_point seen_at{};
  // In the lane's list of threads running or held, or in the spares.
  PoolThread* previous = nullptr;
  PoolThread* next = nullptr;
};

/// One submitter's queue and the threads serving it; guarded by `mutex`, but
/// for the links the pool's mutex guards.
class BlockingPool::Lane {
 public:
  std::mutex mutex;
  std::deque<UniqueFunction> queue;
  std::deque<UniqueFunction> behind;  // taken while `queue` is empty
  PoolThread* running = nullptr;      // the threads that count as running its jobs
  PoolThread* held = nullptr;         // in a job of it, judged blocked: no longer counted
  PoolThread* parked = nullptr;       // its thread that waits for its next jobs
  std::size_t in_jobs = 0;            // threads inside one of its jobs, counted or not
  bool closed = false;                // its owner has ended: it takes no more jobs
  std::condition_variable no_jobs;    // told when in_jobs falls to 0 once closed
  int processor = -1;                 // where its owner last handed jobs over, if known
  Parking parking = Parking::in_lane;

  // Under the pool's mutex.
  bool wanting = false;
  Lane* next_wanting = nullptr;

  void add_running(PoolThread& thread) noexcept {
    thread.running = true;
    thread.sighted = false;
    link(running, thread);
  }
  /// Wakes a parked thread to run the lane's jobs. Woken under the lock,
  /// which it needs before it can end: it is still there.
  void wake_to_run(PoolThread& thread) noexcept {
    add_running(thread);
    thread.parker.unpark();
  }
  void remove_running(PoolThread& thread) noexcept {
    thread.running = false;
    unlink(running, thread);
  }
  /// Judged blocked: it finishes its job uncounted.
  void hold(PoolThread& thread) noexcept {
    remove_running(thread);
    thread.held = true;
    link(held, thread);
  }
  void release(PoolThread& thread) noexcept {
    thread.held = false;
    unlink(held, thread);
  }

  static void link(PoolThread*& list, PoolThread& thread) noexcept {
    thread.previous = nullptr;
    thread.next = list;
    if (list != nullptr) list->previous = &thread;
    list = &thread;
  }
  static void unlink(PoolThread*& list, PoolThread& thread) noexcept {
    (thread.previous ? thread.previous->next : list) = thread.next;
    if (thread.next != nullptr) thread.next->previous = thread.previous;
    thread.previous = thread.next = nullptr;
  }
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
                           std::string thread_name, Clock::duration slow_call)
    : max_threads_(std::max<std::size_t>(max_threads, 1)),
      idle_timeout_(idle_timeout),
      slow_call_(slow_call),
      thread_name_(std::move(thread_name)) {}

BlockingPool::~BlockingPool() { stop(); }

BlockingPool::Lane& BlockingPool::add_lane(Parking parking) {
  auto lane = std::make_unique<Lane>();
  lane->parking = parking;
  std::lock_guard lock(mutex_);
  lanes_.push_back(std::move(lane));
  return *lanes_.back();
}

void BlockingPool::close_lane(Lane& lane) noexcept {
  std::deque<UniqueFunction> dropped;
  std::deque<UniqueFunction> dropped_behind;
  {
    std::unique_lock lock(lane.mutex);
    lane.closed = true;
    dropped.swap(lane.queue);
    dropped_behind.swap(lane.behind);
    lane.no_jobs.wait(lock, [&lane] { return lane.in_jobs == 0; });
  }
  // Dropped jobs report back here, outside the lock.
}

void BlockingPool::stop() noexcept {
  std::vector<Lane*> lanes;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& lane : lanes_) lanes.push_back(lane.get());
    for (PoolThread* spare = spares_; spare != nullptr; spare = spare->next) spare->parker.unpark();
  }
  for (Lane* lane : lanes) {
    std::deque<UniqueFunction> dropped;
    std::deque<UniqueFunction> dropped_behind;
    std::lock_guard lock(lane->mutex);
    dropped.swap(lane->queue);
    dropped_behind.swap(lane->behind);
    // Woken under the lock: the thread needs it to end, so it is still there.
    if (lane->parked != nullptr) lane->parked->parker.unpark();
    // Dropped jobs release what they hold (a file, a loaned socket) here.
  }
  std::unique_lock lock(mutex_);
  all_ended_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::submit(Lane& lane, UniqueFunction job) noexcept {
  // A job left in `job` is released here, after the lock.
  submit_all(lane, std::span(&job, 1));
}

void BlockingPool::submit_all(Lane& lane, std::span<UniqueFunction> jobs, int processor) noexcept {
  if (jobs.empty()) return;
  std::lock_guard lock(lane.mutex);
  if (stopping_ || lane.closed) return;
  lane.processor = processor;
  std::size_t queued = 0;
  try {
    // A job that cannot be queued (no memory) stays where it is.
    for (; queued < jobs.size(); ++queued) lane.queue.push_back(std::move(jobs[queued]));
  } catch (...) {
  }
  if (queued == 0) return;
  if (lane.running != nullptr) {
    // A thread running the lane takes them. But while every one is inside a
    // call, the lane's own parked thread, there already and costing only its
    // wake-up, takes them too, rather than wait for the looks that judge the
    // calls (a page's files on a slow disk, one after another).
    if (lane.parked != nullptr && all_in_calls(lane.running)) {
      lane.wake_to_run(*std::exchange(lane.parked, nullptr));
    }
    return;
  }
  if (bring_thread(lane) == Brought::none && lane.in_jobs == 0) {
    // No thread serves the lane and none could be started: nothing would
    // ever take them.
    while (queued > 0) {
      jobs[--queued] = std::move(lane.queue.back());
      lane.queue.pop_back();
    }
  }
}

void BlockingPool::submit_behind_others(Lane& lane, UniqueFunction& job) noexcept {
  std::lock_guard lock(lane.mutex);
  if (stopping_ || lane.closed) return;
  try {
    lane.behind.push_back(std::move(job));
  } catch (...) {
    return;  // no memory: it stays where it is
  }
  if (lane.running == nullptr && bring_thread(lane) == Brought::none && lane.in_jobs == 0) {
    job = std::move(lane.behind.back());
    lane.behind.pop_back();
  }
}

BlockingPool::Clock::time_point BlockingPool::look(Lane& lane, Clock::time_point now) noexcept {
  std::lock_guard lock(lane.mutex);
  if ((lane.queue.empty() && lane.behind.empty()) || stopping_) return Clock::time_point::max();
  // Time counts against a call only while nothing of the lane moves: a
  // thread of the lane that went from one call to another since the last
  // look, or is outside a call (at work, or finishing a job after a blocked
  // call), may hold the processor the others wait for inside their calls.
  bool moving = false;
  for (PoolThread* list : {lane.running, lane.held}) {
    for (PoolThread* thread = list; thread != nullptr; thread = thread->next) {
      const std::uint32_t calls = thread->calls.load(std::memory_order_acquire);
      if (!thread->sighted || calls != thread->seen_calls || (calls & 1) == 0) moving = true;
      thread->sighted = true;
      thread->seen_calls = calls;
    }
  }
  for (PoolThread* thread = lane.running; thread != nullptr;) {
    PoolThread* const next = thread->next;
    if (moving) {
      thread->seen_at = now;
    } else if (now - thread->seen_at >= slow_call_) {
      // Blocked: it finishes its job, then finds out whether it is needed.
      lane.hold(*thread);
    }
    thread = next;
  }
  if (lane.running == nullptr) bring_thread(lane);
  return now + slow_call_;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool BlockingPool::all_in_calls(const PoolThread* threads) noexcept {
  for (const PoolThread* thread = threads; thread != nullptr; thread = thread->next) {
    if ((thread->calls.load(std::memory_order_acquire) & 1) == 0) return false;
  }
  return true;
}

BlockingPool::Brought BlockingPool::bring_thread(Lane& lane) noexcept {
  PoolThread* thread = std::exchange(lane.parked, nullptr);
  if (thread == nullptr) thread = take_spare(lane);
  if (thread == nullptr) {
    const Started started = start_thread(lane);
    if (started == Started::refused) return Brought::none;
    if (started == Started::done) return Brought::thread;
    thread = take_parked_elsewhere(lane);
    if (thread == nullptr) {
      // The next thread that runs out of work comes.
      want_thread(lane);
      return Brought::later;
    }
  }
  lane.wake_to_run(*thread);
  return Brought::thread;
}

BlockingPool::PoolThread* BlockingPool::take_parked_elsewhere(Lane& lane) noexcept {
  // At the cap: a thread parked in another lane moves. Only tried: that
  // lane's owner may hold its lock and wait for this one's.
  std::vector<Lane*> lanes;
  try {
    std::lock_guard lock(mutex_);
    for (const auto& other : lanes_) lanes.push_back(other.get());
  } catch (...) {
    return nullptr;
  }
  for (Lane* other : lanes) {
    if (other == &lane) continue;
    std::unique_lock lock(other->mutex, std::try_to_lock);
    if (!lock.owns_lock() || other->parked == nullptr) continue;
    // Where it goes is told under the lock it wakes up with.
    PoolThread* thread = std::exchange(other->parked, nullptr);
    thread->lane = &lane;
    return thread;
  }
  return nullptr;
}

BlockingPool::PoolThread* BlockingPool::take_spare(Lane& lane) noexcept {
  std::lock_guard lock(mutex_);
  PoolThread* spare = spares_;
  if (spare == nullptr) return nullptr;
  spares_ = spare->next;
  if (spares_ != nullptr) spares_->previous = nullptr;
  spare->next = nullptr;
  spare->lane = &lane;  // under the lock it wakes up with
  return spare;
}

BlockingPool::Started BlockingPool::start_thread(Lane& lane) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Started::refused;
    if (threads_ >= max_threads_) return Started::at_cap;
    ++threads_;
  }
  PoolThread* thread = nullptr;
  try {
    thread = new PoolThread;
    thread->lane = &lane;
    lane.add_running(*thread);
    std::thread(&BlockingPool::thread_main, this, thread).detach();
    return Started::done;
  } catch (...) {
    if (thread != nullptr) {
      lane.remove_running(*thread);
      delete thread;
    }
    std::lock_guard lock(mutex_);
    --threads_;
    if (threads_ == 0) all_ended_.notify_all();
    return Started::refused;
  }
}

void BlockingPool::want_thread(Lane& lane) noexcept {
  std::lock_guard lock(mutex_);
  if (lane.wanting || stopping_) return;
  lane.wanting = true;
  lane.next_wanting = wanting_;
  wanting_ = &lane;
  any_wanting_ = true;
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

void BlockingPool::keep_on(PoolThread& self, int processor) noexcept {
  // Where the kernel refuses it, the thread stays where it may run.
  self.pinned = processor;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  ::sched_setaffinity(0, sizeof one, &one);
}

void BlockingPool::thread_main(PoolThread* self) noexcept {
  // A thread that starts another carries the name already; this is for
  // callers that do not (tests).
  set_current_thread_name(thread_name_);
  detail::current_blocking_calls = &self->calls;
  std::unique_lock lock(self->lane->mutex);
  while (serve(*self, lock) && park(*self, lock)) {
  }
  if (lock.owns_lock()) lock.unlock();
  thread_ended(self);
}

bool BlockingPool::serve(PoolThread& self, std::unique_lock<std::mutex>& lock) noexcept {
  // Jobs are usually done on a worker's behalf while a client waits.
  thread_local SchedulingHints hints(SchedulingHints::Role::pool_thread);
  Lane& lane = *self.lane;
  while (!stopping_) {
    if (self.held) {
      // Its last call was judged blocked and another thread took the lane
      // over; it goes on only where the lane has nobody else.
      lane.release(self);
      if (lane.running != nullptr || (lane.queue.empty() && lane.behind.empty())) return true;
      lane.add_running(self);
    }
    std::deque<UniqueFunction>& from = !lane.queue.empty() ? lane.queue : lane.behind;
    if (from.empty()) {
      lane.remove_running(self);
      return true;
    }
    UniqueFunction job = std::move(from.front());
    from.pop_front();
    const bool others_queued = !lane.queue.empty() || !lane.behind.empty();
    const int processor = lane.processor;
    ++lane.in_jobs;
    lock.unlock();
    hints.note(others_queued);
    if (processor >= 0 && processor != self.pinned) keep_on(self, processor);
    job();
    job = UniqueFunction();  // release what the job holds outside the lock
    lock.lock();
    if (--lane.in_jobs == 0 && lane.closed) lane.no_jobs.notify_all();
  }
  if (self.running) lane.remove_running(self);
  if (self.held) lane.release(self);
  return false;
}

bool BlockingPool::park(PoolThread& self, std::unique_lock<std::mutex>& lock) noexcept {
  if (any_wanting_.load(std::memory_order_relaxed)) {
    // A lane that waits at the cap for a thread comes first.
    lock.unlock();
    Lane* wanting = take_wanting_lane();
    lock = std::unique_lock(wanting != nullptr ? wanting->mutex : self.lane->mutex);
    if (wanting != nullptr) {
      self.lane = wanting;
      if ((!wanting->queue.empty() || !wanting->behind.empty()) && wanting->running == nullptr) {
        wanting->add_running(self);
        return true;
      }
    }
  }
  Lane& lane = *self.lane;
  if (lane.parked != nullptr || lane.parking == Parking::as_spare) {
    lock.unlock();
    if (!park_as_spare(self)) return false;
    lock = std::unique_lock(self.lane->mutex);
    return true;
  }
  lane.parked = &self;
  const auto deadline = Clock::now() + idle_timeout_;
  for (;;) {
    lock.unlock();
    const bool woken = self.parker.park_until(deadline);
    lock.lock();
    if (lane.parked != &self) {
      // Taken: a running thread of the lane now, or of another, at the cap.
      if (self.lane != &lane) lock = std::unique_lock(self.lane->mutex);
      return !stopping_;
    }
    if (stopping_ || (!woken && Clock::now() >= deadline)) {
      lane.parked = nullptr;
      return false;
    }
  }
}

bool BlockingPool::park_as_spare(PoolThread& self) noexcept {
  std::unique_lock lock(mutex_);
  self.lane = nullptr;
  self.previous = nullptr;
  self.next = spares_;
  if (spares_ != nullptr) spares_->previous = &self;
  spares_ = &self;
  const auto deadline = Clock::now() + idle_timeout_;
  for (;;) {
    lock.unlock();
    const bool woken = self.parker.park_until(deadline);
    lock.lock();
    if (self.lane != nullptr) return true;  // taken by a lane, which counts it as running
    if (stopping_ || (!woken && Clock::now() >= deadline)) {
      (self.previous ? self.previous->next : spares_) = self.next;
      if (self.next != nullptr) self.next->previous = self.previous;
      return false;
    }
  }
}

void BlockingPool::thread_ended(PoolThread* self) noexcept {
  delete self;
  std::lock_guard lock(mutex_);
  --threads_;
  if (threads_ == 0) all_ended_.notify_all();
}

}  // namespace velmarin::runtime
