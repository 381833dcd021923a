#pragma once

#include <memory>

#include "http/route_table.hpp"
#include "runtime/unique_fd.hpp"

namespace velmarin::runtime {
class Runtime;
}

namespace velmarin::http {

/// Serves connections on `listener`, a bound, listening, non-blocking
/// socket, for as long as the runtime lives: every worker's loop watches the
/// listener, accepts (a batch at a time where it is the only loop, one
/// connection a round where there are several) and serves each connection it
/// accepts itself. Returns once the workers have been handed the listener; serving
/// never ends while the runtime runs, and the caller need not wait on it.
void serve_connections(runtime::UniqueFd listener, std::shared_ptr<const RouteTable> routes,
                       runtime::Runtime& runtime);

}  // namespace velmarin::http
