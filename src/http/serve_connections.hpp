#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "http/route_table.hpp"

namespace velmarin::runtime {
class Runtime;
}

namespace velmarin::http {

/// The accept loop: starts a connection task on a worker for every accepted
/// socket. Never returns.
asio::awaitable<void> serve_connections(asio::ip::tcp::acceptor listener,
                                        std::shared_ptr<const RouteTable> routes,
                                        runtime::Runtime& runtime);

}  // namespace velmarin::http
