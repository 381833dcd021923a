#pragma once

#include <cstdint>
#include <memory>

#include "http/route_table.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/worker.hpp"

namespace velmarin::http {

/// Where a connection stands. Every change of phase happens in
/// connection.cpp, one transition of the table in its header comment at a time.
enum class ConnectionPhase : std::uint8_t {
  Sniffing,  ///< comparing the first bytes with the HTTP/2 preface
  Idle,      ///< reading and parsing the next request head
  Busy,      ///< one request in flight: its route, its reply
  Closing,   ///< writing what is queued, then ending the sending direction
  Closed,    ///< done; the socket is released
};

/// Serves one accepted, non-blocking socket on `worker`'s loop until the
/// connection closes: sniffs for the HTTP/2 preface, reads request heads,
/// hands each request to the route table and writes the replies in order.
/// Call it on the loop's thread; it returns at once, and every error ends
/// only this connection.
/// The look-ups in the files that requests need, and the writes of file
/// bodies, run on the worker's lane of the blocking pool, where blocking
/// calls may be made.
void handle_connection(runtime::Worker& worker, runtime::UniqueFd socket,
                       std::shared_ptr<const RouteTable> routes);

}  // namespace velmarin::http
