#include "http/serve_connections.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "http/connection.hpp"
#include "http/limits.hpp"
#include "runtime/runtime.hpp"

namespace velmarin::http {

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

/// Accepted sockets on their way to one worker; closes any that never get there.
struct AcceptedSockets {
  runtime::EventLoop* worker = nullptr;
  std::vector<int> fds;

  explicit AcceptedSockets(runtime::EventLoop* worker_loop) : worker(worker_loop) {}
  AcceptedSockets(AcceptedSockets&& other) noexcept
      : worker(other.worker), fds(std::exchange(other.fds, {})) {}
  AcceptedSockets& operator=(AcceptedSockets&&) = delete;
  ~AcceptedSockets() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

/// Errors that concern one connection only; accepting goes on at once.
bool is_per_connection_error(int error) noexcept {
  return error == ECONNREFUSED || error == ECONNRESET || error == ECONNABORTED;
}

/// How a round of accepting ended.
enum class AcceptEnd : std::uint8_t { drained, failed };

/// Accepts until the listener has nothing more, dealing the sockets out to
/// the workers in turn.
AcceptEnd accept_ready(int listener, runtime::Runtime& runtime,
                       std::vector<AcceptedSockets>& batches) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || is_per_connection_error(errno)) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? AcceptEnd::drained : AcceptEnd::failed;
    }
    runtime::EventLoop* worker = &runtime.next_worker();
    auto batch = std::find_if(batches.begin(), batches.end(),
                              [worker](const AcceptedSockets& b) { return b.worker == worker; });
    if (batch == batches.end()) {
      batches.emplace_back(worker);
      batch = std::prev(batches.end());
    }
    try {
      batch->fds.push_back(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
}

/// Starts the connections of one batch on their worker: one wake-up per
/// worker and batch, not one per connection.
void hand_over(AcceptedSockets batch, runtime::BlockingPool& pool,
               const std::shared_ptr<const RouteTable>& routes) {
  runtime::EventLoop& worker = *batch.worker;
  worker.post([batch = std::move(batch), &pool, routes]() mutable {
    for (int& fd : batch.fds) {
      try {
        handle_connection(*batch.worker, pool, runtime::UniqueFd(std::exchange(fd, -1)), routes);
      } catch (...) {
        // Out of memory for one connection: it is closed, the others go on.
      }
    }
  });
}

}  // namespace

asio::awaitable<void> serve_connections(tcp::acceptor listener,
                                        std::shared_ptr<const RouteTable> routes,
                                        runtime::Runtime& runtime) {
  asio::error_code error;
  listener.native_non_blocking(true, error);
  asio::steady_timer pause(listener.get_executor());
  std::vector<AcceptedSockets> batches;
  for (;;) {
    // The listener's readiness is edge-triggered: accept until it is empty.
    const AcceptEnd end = accept_ready(listener.native_handle(), runtime, batches);
    for (AcceptedSockets& batch : batches)
      hand_over(std::move(batch), runtime.blocking_pool(), routes);
    batches.clear();
    if (end == AcceptEnd::failed) {
      // Out of descriptors or the like: try again after a pause, quietly.
      pause.expires_after(ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto [wait_error] = co_await listener.async_wait(tcp::acceptor::wait_read, use_tuple);
    if (wait_error) {
      pause.expires_after(ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(use_tuple);
    }
  }
}

}  // namespace velmarin::http
