#pragma once

#include <string_view>
#include <variant>

#include "runtime/runtime.hpp"
#include "runtime/unique_fd.hpp"
#include "startup/fatal_report.hpp"

namespace velmarin::http {

/// A bound, listening socket, or why there is none.
using BindOutcome = std::variant<runtime::UniqueFd, startup::FatalError>;

/// Resolves the host of "host:port" on the blocking pool, waiting for it, and
/// binds the first address, in the resolver's order, that takes a listening
/// socket (non-blocking, close-on-exec, SO_REUSEADDR, backlog 1024).
BindOutcome bind_listener(std::string_view address, runtime::Runtime& runtime);

}  // namespace velmarin::http
