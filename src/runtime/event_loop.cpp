#include "runtime/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>
#include <utility>

namespace velmarin::runtime {

namespace {
/// Events taken from epoll in one call.
constexpr int EVENTS_PER_WAIT = 128;

/// The key of the wake-up descriptor's events.
constexpr std::uint64_t WAKE_KEY = ~std::uint64_t{0};

/// The loop the calling thread runs, if any.
thread_local const EventLoop* current_loop = nullptr;

/// Marks the calling thread as running a loop while it lives.
class CurrentLoop {
 public:
  explicit CurrentLoop(const EventLoop& loop) noexcept
      : previous_(std::exchange(current_loop, &loop)) {}
  ~CurrentLoop() { current_loop = previous_; }
  CurrentLoop(const CurrentLoop&) = delete;
  CurrentLoop& operator=(const CurrentLoop&) = delete;

 private:
  const EventLoop* previous_;
};

void write_wake(int fd) noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}
}  // namespace

EventLoop::EventLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!epoll_.is_open() || !wake_fd_.is_open()) {
    throw std::system_error(errno, std::system_category(), "event loop");
  }
  // Edge-triggered: every write of another thread is an event of its own, so
  // the counter is never read back.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = WAKE_KEY;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &event) != 0) {
    throw std::system_error(errno, std::system_category(), "event loop");
  }
}

EventLoop::~EventLoop() {
  // A thread still waking the loop is done once the mutex is had. Posted
  // functions may own what refers to handlers: they go before the handlers.
  std::vector<UniqueFunction> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(remote_);
  }
  dropped.clear();
  local_.clear();
  for (const Slot& slot : slots_) {
    if (slot.handler != nullptr) destroy(slot.handler);
  }
}

void EventLoop::run() {
  CurrentLoop current(*this);
  while (!stopped_.load(std::memory_order_acquire)) {
    wait_and_dispatch(Clock::time_point::max());
  }
}

void EventLoop::run_once(std::chrono::milliseconds timeout) {
  CurrentLoop current(*this);
  wait_and_dispatch(Clock::now() + timeout);
}

void EventLoop::stop() noexcept {
  stopped_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  write_wake(wake_fd_.get());
}

bool EventLoop::running_in_this_thread() const noexcept { return current_loop == this; }

void EventLoop::post(UniqueFunction f) {
  if (running_in_this_thread()) {
    local_.push_back(std::move(f));
    return;
  }
  post_remote(std::move(f), nullptr);
}

void EventLoop::post_unhurried(UniqueFunction f, MissedEvents& missed) {
  post_remote(std::move(f), &missed);
}

void EventLoop::note_missed_event(MissedEvents& missed) noexcept {
  // Under the mutex, so that a function posted unhurried either sees the
  // note and wakes the loop, or was posted before it and is run before the
  // loop waits again.
  std::lock_guard lock(mutex_);
  missed.any_ = true;
}

bool EventLoop::waiting_for_events() noexcept {
  std::lock_guard lock(mutex_);
  return sleeping_;
}

void EventLoop::post_remote(UniqueFunction f, const MissedEvents* missed) {
  // The wake-up is written under the mutex, so the loop cannot end (and
  // close the descriptor) while it is written.
  std::lock_guard lock(mutex_);
  remote_.push_back(std::move(f));
  // A loop that is not waiting for events takes it before it waits again.
  if (!sleeping_ || wake_pending_ || (missed != nullptr && !missed->any_)) return;
  wake_pending_ = true;
  write_wake(wake_fd_.get());
}

void EventLoop::adopt(EventHandler* handler) {
  try {
    if (free_slots_.empty()) {
      slots_.push_back(Slot{});
      free_slots_.reserve(slots_.size());  // destroy() gives slots back without allocating
      free_slots_.push_back(static_cast<std::uint32_t>(slots_.size() - 1));
    }
  } catch (...) {
    delete handler;
    throw;
  }
  handler->slot_ = free_slots_.back();
  free_slots_.pop_back();
  slots_[handler->slot_].handler = handler;
}

void EventLoop::destroy(EventHandler* handler) noexcept {
  cancel_timer(handler);
  Slot& slot = slots_[handler->slot_];
  slot.handler = nullptr;
  ++slot.generation;
  free_slots_.push_back(handler->slot_);  // within the capacity reserved in adopt()
  delete handler;
}

bool EventLoop::add(int fd, EventHandler* handler, std::uint32_t events) noexcept {
  epoll_event event{};
  event.events = events;
  const Slot& slot = slots_[handler->slot_];
  event.data.u64 = std::uint64_t{slot.generation} << 32 | handler->slot_;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventLoop::watch(int fd, EventHandler* handler) noexcept {
  return add(fd, handler, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
}

bool EventLoop::watch_listener(int fd, EventHandler* handler) noexcept {
  return add(fd, handler, EPOLLIN | EPOLLEXCLUSIVE);
}

void EventLoop::unwatch(int fd) noexcept { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::set_timer(EventHandler* handler, std::chrono::milliseconds delay) {
  cancel_timer(handler);
  handler->timer_ = timers_.emplace(std::chrono::steady_clock::now() + delay, handler);
  handler->timer_set_ = true;
}

void EventLoop::cancel_timer(EventHandler* handler) noexcept {
  if (!handler->timer_set_) return;
  timers_.erase(handler->timer_);
  handler->timer_set_ = false;
}

int EventLoop::wait_for_events(std::span<epoll_event> events, Clock::time_point deadline) noexcept {
  const int most = static_cast<int>(events.size());
  if (deadline == Clock::time_point::max())
    return ::epoll_wait(epoll_.get(), events.data(), most, -1);
  const Clock::time_point now = Clock::now();
  if (deadline <= now) return ::epoll_wait(epoll_.get(), events.data(), most, 0);
  const Clock::duration left = deadline - now;
  // To the microsecond: what waits on the deadline may be due in less than a
  // millisecond. Where the kernel lacks the call, to the millisecond above.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const timespec wait{static_cast<std::time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
  int count = ::epoll_pwait2(epoll_.get(), events.data(), most, &wait, nullptr);
  if (count < 0 && errno == ENOSYS) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    count = ::epoll_wait(epoll_.get(), events.data(), most,
                         static_cast<int>(std::min<std::int64_t>(ms, 1'000'000)));
  }
  waited_ += Clock::now() - now;
  return count;
}

void EventLoop::wait_and_dispatch(Clock::time_point latest) {
  // What the thread does between rounds comes just before the loop may wait.
  Clock::time_point deadline = hook_ != nullptr ? hook_->round_ended() : Clock::time_point::max();
  deadline = std::min(deadline, latest);
  if (!timers_.empty()) deadline = std::min(deadline, timers_.begin()->first);
  if (!local_.empty()) deadline = Clock::time_point::min();
  {
    std::lock_guard lock(mutex_);
    if (!remote_.empty()) deadline = Clock::time_point::min();
    sleeping_ = deadline != Clock::time_point::min();
  }
  std::array<epoll_event, EVENTS_PER_WAIT> events;
  const int count = wait_for_events(events, deadline);
  {
    // The round begins: what was posted until now runs after its events.
    std::lock_guard lock(mutex_);
    sleeping_ = false;
    wake_pending_ = false;
    running_.swap(remote_);
  }
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = events[static_cast<std::size_t>(i)];
    if (event.data.u64 == WAKE_KEY) continue;  // what it announces is taken above
    const auto index = static_cast<std::uint32_t>(event.data.u64);
    const auto generation = static_cast<std::uint32_t>(event.data.u64 >> 32);
    if (index >= slots_.size()) continue;
    const Slot& slot = slots_[index];
    // A registration that outlived its handler reports to nobody.
    if (slot.handler != nullptr && slot.generation == generation) {
      slot.handler->on_ready(event.events);
    }
  }
  run_all(running_);
  run_posted();
  run_due_timers();
}

void EventLoop::run_posted() {
  // Functions posted while these run wait for the next round, after the
  // events that have come meanwhile.
  running_.swap(local_);
  run_all(running_);
}

void EventLoop::run_all(std::vector<UniqueFunction>& functions) {
  // The vectors trade places round after round and keep their capacity.
  for (UniqueFunction& f : functions) f();
  functions.clear();
}

void EventLoop::run_due_timers() {
  if (timers_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    EventHandler* handler = timers_.begin()->second;
    timers_.erase(timers_.begin());
    handler->timer_set_ = false;
    handler->on_timer();
  }
}

}  // namespace velmarin::runtime
