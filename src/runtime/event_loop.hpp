#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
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

  // In this order, so that a connection, one of many, takes no padding.
  Timers::iterator timer_{};
  std::uint32_t slot_ = 0;  // where the loop keeps it
  bool timer_set_ = false;
};

/// Whether events came for a handler while it waited for a function from
/// another thread (what it lent, coming back): a function posted unhurried
/// for the handler wakes the loop only then. The handler owns it; the loop's
/// mutex guards it.
class MissedEvents {
 public:
  MissedEvents() = default;
  MissedEvents(const MissedEvents&) = delete;
  MissedEvents& operator=(const MissedEvents&) = delete;

 private:
  friend class EventLoop;
  bool any_ = false;
};

/// Called by a loop at the end of each of its rounds, before it waits for
/// events again: what its thread does between rounds beyond the loop's own
/// work (a worker hands its round's blocking jobs over there).
class RoundHook {
 public:
  /// Returns when the loop is to end a round again at the latest, even
  /// without events; time_point::max() for no limit.
  virtual std::chrono::steady_clock::time_point round_ended() noexcept = 0;

 protected:
  ~RoundHook() = default;
};

/// A worker thread's loop: one epoll instance, with the sockets of its
/// connections registered once, edge-triggered, for reading and writing; the
/// listener, level-triggered; functions posted from any thread; and timers.
class EventLoop {
 public:
  /// Throws std::system_error when epoll or the wake-up descriptor cannot be made.
  EventLoop();
  ~EventLoop();  // deletes the handlers it still owns

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Runs until stop(); on the loop's own thread.
  void run();
  /// Waits at most `timeout` for events, then runs what is due; for tests.
  void run_once(std::chrono::milliseconds timeout);
  /// Makes run() return; from any thread.
  void stop() noexcept;

  /// Runs `f` on the loop's thread, after what is running now; from any
  /// thread. A loop that waits for events is woken for it.
  void post(UniqueFunction f);

  /// As post(), from another thread, for a function that matters only
  /// together with an event of the loop's own (the next request on a
  /// connection), which wakes the loop anyway: the loop is not woken for it
  /// but runs it in its next round, after that round's events. Where such
  /// an event has come already (noted in `missed`), the loop is woken after
  /// all: it has passed over the event, and waits for nothing else.
  void post_unhurried(UniqueFunction f, MissedEvents& missed);

  /// Notes in `missed` that an event came for its handler; on the loop's thread.
  void note_missed_event(MissedEvents& missed) noexcept;
  /// Starts `missed` afresh, before the handler waits again; on the loop's
  /// thread, while no function is on its way for the handler.
  static void forget_missed_events(MissedEvents& missed) noexcept { missed.any_ = false; }

  /// Whether the loop waits for events, or is about to (for tests).
  bool waiting_for_events() noexcept;

  /// Calls `hook` at the end of every round from now on (nullptr: none).
  void set_round_hook(RoundHook* hook) noexcept { hook_ = hook; }

  /// How long the loop has waited for events so far, in the waits that had a
  /// deadline (a timer's, or its round hook's): a clock that stands still
  /// while the loop's thread works, for its round hook. On the loop's thread.
  std::chrono::steady_clock::duration time_waited() const noexcept { return waited_; }

  /// Takes ownership of `handler` (deleting it if the loop cannot keep it).
  void adopt(EventHandler* handler);
  /// Deletes a handler the loop owns.
  void destroy(EventHandler* handler) noexcept;

  /// Registers the socket `fd` of `handler`: edge-triggered, for reading,
  /// writing and the peer's end of stream. False when epoll refuses it.
  bool watch(int fd, EventHandler* handler) noexcept;
  /// Registers a listening socket of `handler`, level-triggered, for
  /// reading. Exclusive: a connection wakes one of the loops that wait on
  /// the listener, not all of them. False when epoll refuses it.
  bool watch_listener(int fd, EventHandler* handler) noexcept;
  /// Removes the registration of `fd`.
  void unwatch(int fd) noexcept;

  /// Calls `handler`'s on_timer once after `delay`, replacing a timer it had.
  void set_timer(EventHandler* handler, std::chrono::milliseconds delay);
  void cancel_timer(EventHandler* handler) noexcept;

  /// Whether the calling thread is running this loop.
  bool running_in_this_thread() const noexcept;

 private:
  bool add(int fd, EventHandler* handler, std::uint32_t events) noexcept;
  using Clock = std::chrono::steady_clock;
  /// Waits for events until `latest` at the latest, then runs the round.
  void wait_and_dispatch(Clock::time_point latest);
  /// Queues a function from another thread; wakes the loop when `wake` says so.
  void post_remote(UniqueFunction f, const MissedEvents* missed);
  void run_posted();
  static void run_all(std::vector<UniqueFunction>& functions);
  void run_due_timers();
  /// Waits for events in epoll until `deadline` (max: no limit).
  int wait_for_events(std::span<epoll_event> events, Clock::time_point deadline) noexcept;

  UniqueFd epoll_;
  UniqueFd wake_fd_;  // an eventfd that other threads write to wake the loop
  std::atomic<bool> stopped_{false};

  // Guarded by mutex_: what other threads post, and whether the loop needs
  // waking for it. The loop's end takes the mutex too, so a thread that is
  // waking it is done before the wake-up descriptor closes.
  std::mutex mutex_;
  std::vector<UniqueFunction> remote_;
  bool sleeping_ = false;      // waiting in epoll_wait, or about to
  bool wake_pending_ = false;  // woken already, not yet awake

  std::vector<UniqueFunction> local_;  // posted by the loop's own thread
  RoundHook* hook_ = nullptr;
  std::chrono::steady_clock::duration waited_{};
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
