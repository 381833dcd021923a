#pragma once

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/unique_fd.hpp"
#include "runtime/unique_function.hpp"

namespace velmarin::runtime {

class EventLoop;

/// Something a worker's event loop drives: a descriptor's readiness and a
/// timer. The loop owns it once adopted and deletes it when it is done or
/// when the loop itself ends.
///
/// Epoll reports a descriptor by the key it was registered with, not by a
/// pointer: a registration outlives its handler when the socket lives on in
/// another process (a child between fork and exec holds every descriptor),
/// and an event for a handler that is gone must find nothing.
class EventHandler {
 public:
  EventHandler() = default;
  virtual ~EventHandler() = default;
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  /// The readiness that epoll reported: EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR.
  virtual void on_ready(std::uint32_t events) = 0;
  /// The timer set with EventLoop::set_timer has expired.
  virtual void on_timer() {}

 private:
  friend class EventLoop;
  using Timers = std::multimap<std::chrono::steady_clock::time_point, EventHandler*>;

  std::uint32_t slot_ = 0;  // where the loop keeps it
  Timers::iterator timer_{};
  bool timer_set_ = false;
};

/// Runs posted functions on the thread of an EventLoop, for Asio: coroutines
/// spawned on it, and the completions that the blocking pool sends back,
/// resume there.
class LoopExecutor {
 public:
  explicit LoopExecutor(EventLoop& loop) noexcept : loop_(&loop) {}

  EventLoop& loop() const noexcept { return *loop_; }

  asio::execution_context& query(asio::execution::context_t) const noexcept;
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  LoopExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <typename F>
  void execute(F&& f) const {
    post_to(*loop_, UniqueFunction(std::forward<F>(f)));
  }

  friend bool operator==(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return a.loop_ == b.loop_;
  }
  friend bool operator!=(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return a.loop_ != b.loop_;
  }

 private:
  static void post_to(EventLoop& loop, UniqueFunction f);

  EventLoop* loop_;
};

/// A worker thread's loop: one epoll instance, edge-triggered, with the
/// sockets of its connections registered once for reading and writing;
/// functions posted from any thread; and timers.
class EventLoop : public asio::execution_context {
 public:
  /// Throws std::system_error when epoll or the wake-up descriptor cannot be made.
  EventLoop();
  ~EventLoop();  // deletes the handlers it still owns

  /// Runs until stop(); on the loop's own thread.
  void run();
  /// Waits at most `timeout` for events, then runs what is due; for tests.
  void run_once(std::chrono::milliseconds timeout);
  /// Makes run() return; from any thread.
  void stop() noexcept;

  /// Runs `f` on the loop's thread, after what is running now; from any thread.
  void post(UniqueFunction f);

  /// As post(), from another thread, for work that may wait a little: a
  /// sleeping loop is not woken now but when the calling thread calls
  /// wake_deferred(), so that one wake-up carries a whole batch.
  void post_deferred(UniqueFunction f);

  /// Wakes the loops that the calling thread has posted deferred work to and
  /// that are still waiting for it.
  static void wake_deferred() noexcept;

  /// Takes ownership of `handler` (deleting it if the loop cannot keep it).
  void adopt(EventHandler* handler);
  /// Deletes a handler the loop owns.
  void destroy(EventHandler* handler) noexcept;
  /// Registers `fd` for `handler`, edge-triggered, for reading, writing and the
  /// peer's end of stream. False when epoll refuses it.
  bool watch(int fd, EventHandler* handler) noexcept;

  /// Calls `handler`'s on_timer once after `delay`, replacing a timer it had.
  void set_timer(EventHandler* handler, std::chrono::milliseconds delay);
  void cancel_timer(EventHandler* handler) noexcept;

  LoopExecutor get_executor() noexcept { return LoopExecutor(*this); }

  /// Whether the calling thread is running this loop.
  bool running_in_this_thread() const noexcept;

 private:
  void wait_and_dispatch(int timeout_ms);
  void run_posted();
  static void run_all(std::vector<UniqueFunction>& functions);
  void run_due_timers();
  int timeout_ms(int longest) const;

 public:
  /// What another thread needs to wake the loop. Shared, so that a thread
  /// holding it for a deferred wake-up never outlives the descriptor it writes.
  struct WakeState {
    std::mutex mutex;       // guards these, and the loop's remote_
    bool sleeping = false;  // the loop waits in epoll_wait, or is about to
    bool wake_pending = false;
    UniqueFd eventfd;  // written to wake the loop

    /// Wakes the loop unless it is awake or being woken already.
    void wake_if_sleeping() noexcept;
    void wake() noexcept;
  };

 private:
  UniqueFd epoll_;
  std::shared_ptr<WakeState> wake_state_;
  std::atomic<bool> stopped_{false};

  std::vector<UniqueFunction> remote_;   // posted by other threads
  std::vector<UniqueFunction> local_;    // posted by the loop's own thread
  std::vector<UniqueFunction> running_;  // being run

  /// The handlers the loop owns; an event's key names a slot and the
  /// generation of its handler there.
  struct Slot {
    EventHandler* handler = nullptr;
    std::uint32_t generation = 0;
  };
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  EventHandler::Timers timers_;
};

}  // namespace velmarin::runtime
