#include "http/serve_connections.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "http/connection.hpp"
#include "http/limits.hpp"
#include "runtime/runtime.hpp"

namespace velmarin::http {

namespace {

using runtime::BlockingPool;
using runtime::EventLoop;
using runtime::UniqueFd;

/// Connections accepted in one go before the loop serves what else is ready;
/// the listener, level-triggered, reports the rest in the next round.
constexpr int ACCEPTS_PER_ROUND = 64;

/// What every worker's acceptor shares: the listener and what its
/// connections are served with. The listener closes with the last acceptor.
struct Listener {
  UniqueFd socket;
  std::shared_ptr<const RouteTable> routes;
  BlockingPool& pool;
};

/// Errors that concern one connection only; accepting goes on at once.
bool is_per_connection_error(int error) noexcept {
  return error == ECONNREFUSED || error == ECONNRESET || error == ECONNABORTED;
}

/// Accepts on one worker's loop and serves what it accepts there.
class Acceptor final : public runtime::EventHandler {
 public:
  Acceptor(EventLoop& loop, std::shared_ptr<const Listener> listener)
      : loop_(loop), listener_(std::move(listener)) {}

  /// Starts watching the listener, and takes what waits already.
  void start() noexcept {
    if (!loop_.watch_listener(listener_->socket.get(), this)) {
      pause();  // epoll refused it (no memory): tried again after the pause
      return;
    }
    watching_ = true;
    accept_ready();
  }

  void on_ready(std::uint32_t) override { accept_ready(); }
  void on_timer() override { start(); }

 private:
  void accept_ready() noexcept {
    for (int i = 0; i < ACCEPTS_PER_ROUND; ++i) {
      const int fd =
          ::accept4(listener_->socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || is_per_connection_error(errno)) continue;
        // Out of descriptors or the like: quietly not accepting for a while.
        if (errno != EAGAIN && errno != EWOULDBLOCK) pause();
        return;
      }
      try {
        handle_connection(loop_, listener_->pool, UniqueFd(fd), listener_->routes);
      } catch (...) {
        // No memory for this connection: it is closed, the others go on.
      }
    }
  }

  /// Stops watching the listener (which, level-triggered, would report it
  /// again at once) until ACCEPT_RETRY_PAUSE has passed.
  void pause() noexcept {
    if (watching_) loop_.unwatch(listener_->socket.get());
    watching_ = false;
    try {
      loop_.set_timer(this, ACCEPT_RETRY_PAUSE);
    } catch (...) {
      // No memory for a timer: this loop no longer accepts; the others do.
    }
  }

  EventLoop& loop_;
  std::shared_ptr<const Listener> listener_;
  bool watching_ = false;
};

}  // namespace

void serve_connections(UniqueFd listener, std::shared_ptr<const RouteTable> routes,
                       runtime::Runtime& runtime) {
  auto shared = std::make_shared<const Listener>(
      Listener{std::move(listener), std::move(routes), runtime.blocking_pool()});
  for (std::size_t i = 0; i < runtime.worker_count(); ++i) {
    EventLoop& loop = runtime.worker_loop(i);
    loop.post([&loop, shared] {
      try {
        auto* acceptor = new Acceptor(loop, shared);
        loop.adopt(acceptor);
        acceptor->start();
      } catch (...) {
        // No memory for it: this loop does not accept; the others do.
      }
    });
  }
}

}  // namespace velmarin::http
