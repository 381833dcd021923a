#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmarin::http {

/// The first bytes of an HTTP/2 connection; such a connection is closed silently.
inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/// Most header field lines in one request head.
inline constexpr std::size_t MAX_HEAD_FIELDS = 100;

/// The read buffer may not reach this size while a request head is incomplete.
inline constexpr std::size_t MAX_HEAD_BYTES = 417'792;

/// Longest request-target, counted as received.
inline constexpr std::size_t MAX_TARGET_BYTES = 65'534;

/// Longest header field name.
inline constexpr std::size_t MAX_FIELD_NAME_BYTES = 65'535;

/// A Content-Length at or above this value (that still fits 64 bits) is "too large".
inline constexpr std::uint64_t MAX_CONTENT_LENGTH_EXCLUSIVE = 18'446'744'073'709'551'614ULL;

/// Pause after an accept failure that is not a per-connection error.
inline constexpr std::chrono::seconds ACCEPT_RETRY_PAUSE{1};

}  // namespace velmarin::http
