#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string_view>
#include <variant>

#include "runtime/blocking_pool.hpp"
#include "runtime/fatal_report.hpp"

namespace velmarin::http {

/// A bound, listening socket registered with the context, or why there is none.
using BindOutcome = std::variant<asio::ip::tcp::acceptor, runtime::FatalError>;

/// Resolves the host of "host:port" on the blocking pool and binds the first
/// address, in the resolver's order, that takes a listening socket
/// (non-blocking, close-on-exec, SO_REUSEADDR, backlog 1024).
asio::awaitable<BindOutcome> bind_listener(std::string_view address, asio::io_context& context,
                                           runtime::BlockingPool& pool);

}  // namespace velmarin::http
