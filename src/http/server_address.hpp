#pragma once

#include <string_view>

namespace velmarin::http {

/// Where the server listens: host name and port, resolved at bind time.
inline constexpr std::string_view SERVER_ADDRESS = "localhost:5500";

/// The address the browser is asked to open.
inline constexpr std::string_view SERVER_URL = "http://localhost:5500";

/// Backlog of the listening socket.
inline constexpr int LISTEN_BACKLOG = 1024;

}  // namespace velmarin::http
