#include "http/serve_connections.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "http/connection.hpp"
#include "http/limits.hpp"
#include "runtime/runtime.hpp"

namespace velmarin::http {

namespace {

using runtime::EventLoop;
using runtime::UniqueFd;
using runtime::Worker;

/// Connections a single loop accepts in one go before it serves what else
/// is ready; the listener, level-triggered, reports the rest in the next
/// round. Where several loops accept, each takes one a round: another loop
/// may be waiting for the next, and a loop that tried would mostly find
/// none (a system call for nothing).
constexpr int ACCEPTS_PER_ROUND = 64;

/// Rounds that accepted, after which a loop of several waits behind the
/// others for the next connection (Acceptor::take_turns).
constexpr int ROUNDS_IN_A_TURN = 4;

using Clock = std::chrono::steady_clock;

/// What every worker's acceptor shares: the listener and what its
/// connections are served with. The listener closes with the last acceptor.
struct Listener {
  Listener(UniqueFd socket, std::shared_ptr<const RouteTable> routes, bool several_loops)
      : socket(std::move(socket)), routes(std::move(routes)), several_loops(several_loops) {}

  UniqueFd socket;
  std::shared_ptr<const RouteTable> routes;
  /// Several loops accept: see Acceptor::take_turns.
  bool several_loops;
  /// Until when no loop accepts, after a failure that is not a connection's
  /// own (the clock's count; 0 when there is no pause).
  std::atomic<Clock::rep> paused_until{0};
};

/// Errors that concern one connection only; accepting goes on at once.
bool is_per_connection_error(int error) noexcept {
  return error == ECONNREFUSED || error == ECONNRESET || error == ECONNABORTED;
}

/// Accepts on one worker's loop and serves what it accepts there.
class Acceptor final : public runtime::EventHandler {
 public:
  Acceptor(Worker& worker, std::shared_ptr<Listener> listener)
      : worker_(worker), loop_(worker.loop()), listener_(std::move(listener)) {}

  /// Starts watching the listener, and takes what waits already.
  void start() noexcept {
    if (!loop_.watch_listener(listener_->socket.get(), this)) {
      pause_here(Clock::now() + ACCEPT_RETRY_PAUSE);  // no memory: tried again after the pause
      return;
    }
    watching_ = true;
    accept_ready();
  }

  void on_ready(std::uint32_t) override { accept_ready(); }

  void on_timer() override {
    const Clock::rep until = listener_->paused_until.load(std::memory_order_relaxed);
    if (until != 0 && Clock::now().time_since_epoch().count() < until) {
      pause_here(Clock::time_point(Clock::duration(until)));  // another loop paused again since
      return;
    }
    start();
  }

 private:
  void accept_ready() noexcept {
    if (paused()) return;
    bool accepted = false;
    const int most = listener_->several_loops ? 1 : ACCEPTS_PER_ROUND;
    for (int i = 0; i < most; ++i) {
      const int fd =
          ::accept4(listener_->socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || is_per_connection_error(errno)) continue;
        // Out of descriptors or the like: quietly not accepting for a while.
        if (errno != EAGAIN && errno != EWOULDBLOCK) pause_every_loop();
        break;
      }
      accepted = true;
      try {
        handle_connection(worker_, UniqueFd(fd), listener_->routes);
      } catch (...) {
        // No memory for this connection: it is closed, the others go on.
      }
    }
    if (accepted && listener_->several_loops && watching_ &&
        ++rounds_in_turn_ == ROUNDS_IN_A_TURN) {
      rounds_in_turn_ = 0;
      take_turns();
    }
  }

  /// Whether accepting pauses, as some loop decided; pauses this one too.
  bool paused() noexcept {
    Clock::rep until = listener_->paused_until.load(std::memory_order_relaxed);
    if (until == 0) return false;
    if (Clock::now().time_since_epoch().count() >= until) {
      // Over: the first loop to see it says so for all.
      listener_->paused_until.compare_exchange_strong(until, 0, std::memory_order_relaxed);
      return false;
    }
    pause_here(Clock::time_point(Clock::duration(until)));
    return true;
  }

  /// No loop accepts until ACCEPT_RETRY_PAUSE has passed: the others learn it
  /// when the listener next wakes them, before they accept.
  void pause_every_loop() noexcept {
    const Clock::time_point until = Clock::now() + ACCEPT_RETRY_PAUSE;
    listener_->paused_until.store(until.time_since_epoch().count(), std::memory_order_relaxed);
    pause_here(until);
  }

  /// Stops watching the listener (which, level-triggered, would report it
  /// again at once) until `until`.
  void pause_here(Clock::time_point until) noexcept {
    if (watching_) loop_.unwatch(listener_->socket.get());
    watching_ = false;
    try {
      loop_.set_timer(this, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
    } catch (...) {
      // No memory for a timer: this loop no longer accepts; the others do.
    }
  }

  /// The kernel wakes the first loop that waits on the listener, in the
  /// order the loops registered it: connections that come one at a time
  /// would all go to that one. Registered again, this loop waits behind the
  /// others, so that they take turns, each of ROUNDS_IN_A_TURN rounds that
  /// accepted: registering again costs two system calls.
  void take_turns() noexcept {
    loop_.unwatch(listener_->socket.get());
    watching_ = loop_.watch_listener(listener_->socket.get(), this);
    if (!watching_) pause_here(Clock::now() + ACCEPT_RETRY_PAUSE);  // no memory: as after a failure
  }

  Worker& worker_;
  EventLoop& loop_;
  std::shared_ptr<Listener> listener_;
  bool watching_ = false;
  int rounds_in_turn_ = 0;  // rounds that accepted since this loop last took turns
};

}  // namespace

void serve_connections(UniqueFd listener, std::shared_ptr<const RouteTable> routes,
                       runtime::Runtime& runtime) {
  auto shared = std::make_shared<Listener>(std::move(listener), std::move(routes),
                                           runtime.worker_count() > 1);
  for (std::size_t i = 0; i < runtime.worker_count(); ++i) {
    Worker& worker = runtime.worker(i);
    worker.loop().post([&worker, shared] {
      try {
        auto* acceptor = new Acceptor(worker, shared);
        worker.loop().adopt(acceptor);
        acceptor->start();
      } catch (...) {
        // No memory for it: this loop does not accept; the others do.
      }
    });
  }
}

}  // namespace velmarin::http
