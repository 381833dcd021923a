#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "http/route_table.hpp"

namespace velmarin::http {

/// Serves one accepted connection until it closes: sniffs for the HTTP/2
/// preface, reads request heads, hands each request to the route table and
/// writes the replies in order. Every error ends only this connection.
asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket,
                                        std::shared_ptr<const RouteTable> routes);

}  // namespace velmarin::http
