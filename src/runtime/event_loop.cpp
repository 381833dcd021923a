#include "runtime/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <asio/detail/call_stack.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace velmarin::runtime {

namespace {
/// Events taken from epoll in one call.
constexpr int EVENTS_PER_WAIT = 128;

/// The key of the wake-up descriptor's events.
constexpr std::uint64_t WAKE_KEY = ~std::uint64_t{0};

/// The loop the calling thread runs, if any.
thread_local const EventLoop* current_loop = nullptr;

/// Marks the calling thread as running a loop for as long as it lives. It
/// also gives Asio the per-thread cache in which it keeps freed coroutine
/// frames for reuse, as its own contexts do while they run: without it every
/// frame of the asset mount's coroutines would go to malloc and back.
class CurrentLoop {
 public:
  explicit CurrentLoop(const EventLoop& loop) noexcept
      : previous_(std::exchange(current_loop, &loop)), frames_(&key_, frame_cache_) {}
  ~CurrentLoop() { current_loop = previous_; }
  CurrentLoop(const CurrentLoop&) = delete;
  CurrentLoop& operator=(const CurrentLoop&) = delete;

 private:
  using FrameCaches =
      asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>;

  const EventLoop* previous_;
  asio::detail::thread_context key_;
  asio::detail::thread_info_base frame_cache_;
  FrameCaches::context frames_;
};
}  // namespace

asio::execution_context& LoopExecutor::query(asio::execution::context_t) const noexcept {
  return *loop_;
}

void LoopExecutor::post_to(EventLoop& loop, UniqueFunction f) { loop.post(std::move(f)); }

EventLoop::EventLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_state_(std::make_shared<WakeState>()) {
  wake_state_->eventfd = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!epoll_.is_open() || !wake_state_->eventfd.is_open()) {
    throw std::system_error(errno, std::system_category(), "event loop");
  }
  // Edge-triggered: every write of another thread is an event of its own, so
  // the counter is never read back.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = WAKE_KEY;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_state_->eventfd.get(), &event) != 0) {
    throw std::system_error(errno, std::system_category(), "event loop");
  }
}

EventLoop::~EventLoop() {
  // Posted functions may own coroutines that refer to handlers: they go first.
  {
    std::lock_guard lock(wake_state_->mutex);
    remote_.clear();
  }
  local_.clear();
  for (const Slot& slot : slots_) {
    if (slot.handler != nullptr) destroy(slot.handler);
  }
}

void EventLoop::run() {
  CurrentLoop current(*this);
  while (!stopped_.load(std::memory_order_acquire)) {
    wait_and_dispatch(timeout_ms(-1));
  }
}

void EventLoop::run_once(std::chrono::milliseconds timeout) {
  CurrentLoop current(*this);
  wait_and_dispatch(timeout_ms(static_cast<int>(timeout.count())));
}

void EventLoop::stop() noexcept {
  stopped_.store(true, std::memory_order_release);
  wake_state_->wake();
}

bool EventLoop::running_in_this_thread() const noexcept { return current_loop == this; }

namespace {
/// What the calling thread has posted deferred work to since it last woke them.
thread_local std::vector<std::shared_ptr<EventLoop::WakeState>> loops_to_wake;
}  // namespace

void EventLoop::WakeState::wake_if_sleeping() noexcept {
  {
    std::lock_guard lock(mutex);
    if (!sleeping || wake_pending) return;
    wake_pending = true;
  }
  wake();
}

void EventLoop::WakeState::wake() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(eventfd.get(), &one, sizeof one);
}

void EventLoop::post(UniqueFunction f) {
  if (running_in_this_thread()) {
    local_.push_back(std::move(f));
    return;
  }
  // Once `f` is queued the loop may take it, and be destroyed, at any moment:
  // from then on only the shared wake state is touched.
  const std::shared_ptr<WakeState> state = wake_state_;
  {
    std::lock_guard lock(state->mutex);
    remote_.push_back(std::move(f));
    // A loop that is not waiting for events takes it before it waits again.
    if (!state->sleeping || state->wake_pending) return;
    state->wake_pending = true;
  }
  state->wake();
}

void EventLoop::post_deferred(UniqueFunction f) {
  std::shared_ptr<WakeState> state = wake_state_;
  {
    std::lock_guard lock(state->mutex);
    remote_.push_back(std::move(f));
  }
  if (std::find(loops_to_wake.begin(), loops_to_wake.end(), state) != loops_to_wake.end()) return;
  try {
    loops_to_wake.push_back(state);
  } catch (...) {
    state->wake_if_sleeping();  // no room to remember it: woken now instead
  }
}

void EventLoop::wake_deferred() noexcept {
  for (const auto& loop : loops_to_wake) loop->wake_if_sleeping();
  loops_to_wake.clear();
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

bool EventLoop::watch(int fd, EventHandler* handler) noexcept {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  const Slot& slot = slots_[handler->slot_];
  event.data.u64 = std::uint64_t{slot.generation} << 32 | handler->slot_;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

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

int EventLoop::timeout_ms(int longest) const {
  if (!local_.empty()) return 0;
  if (timers_.empty()) return longest;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first -
                                                                 std::chrono::steady_clock::now());
  const int until_timer = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  return longest < 0 ? until_timer : std::min(longest, until_timer);
}

void EventLoop::wait_and_dispatch(int timeout) {
  {
    std::lock_guard lock(wake_state_->mutex);
    if (!remote_.empty()) timeout = 0;
    wake_state_->sleeping = timeout != 0;
  }
  std::array<epoll_event, EVENTS_PER_WAIT> events;
  const int count = ::epoll_wait(epoll_.get(), events.data(), EVENTS_PER_WAIT, timeout);
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = events[static_cast<std::size_t>(i)];
    if (event.data.u64 == WAKE_KEY) continue;  // what it announces is taken below
    const auto index = static_cast<std::uint32_t>(event.data.u64);
    const auto generation = static_cast<std::uint32_t>(event.data.u64 >> 32);
    if (index >= slots_.size()) continue;
    const Slot& slot = slots_[index];
    // A registration that outlived its handler reports to nobody.
    if (slot.handler != nullptr && slot.generation == generation) {
      slot.handler->on_ready(event.events);
    }
  }
  {
    std::lock_guard lock(wake_state_->mutex);
    wake_state_->sleeping = false;
    wake_state_->wake_pending = false;
    running_.swap(remote_);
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
