#include "http/serve_connections.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/connection.hpp"
#include "http/limits.hpp"
#include "runtime/runtime.hpp"

namespace velmarin::http {

namespace {
/// Errors that concern one connection only; accepting goes on at once.
bool is_per_connection_error(const asio::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}
}  // namespace

asio::awaitable<void> serve_connections(asio::ip::tcp::acceptor listener,
                                        std::shared_ptr<const RouteTable> routes,
                                        runtime::Runtime& runtime) {
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(
        runtime.next_worker(), asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) {
      const auto executor = socket.get_executor();
      asio::co_spawn(executor, handle_connection(std::move(socket), routes), asio::detached);
      continue;
    }
    if (is_per_connection_error(ec)) continue;
    // Out of descriptors or the like: try again after a pause, quietly.
    pause.expires_after(ACCEPT_RETRY_PAUSE);
    co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace velmarin::http
