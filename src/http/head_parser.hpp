#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request.hpp"

namespace velmarin::http {

/// How the body of a request is delimited.
struct BodyFraming {
  enum class Kind : std::uint8_t { none, length, chunked };
  Kind kind = Kind::none;
  std::uint64_t length = 0;  ///< for Kind::length
};

/// The errors a request head can end in; the connection maps each to its
/// automatic reply (400, 414, 431).
enum class HeadError : std::uint8_t { bad_request, target_too_long, oversize };

/// A complete, valid request head.
struct ParsedHead {
  Request request;
  BodyFraming framing;
  /// The connection flag from this head's version and Connection fields.
  bool keep_alive = true;
  /// "Expect: 100-continue" that counts (HTTP/1.1 with a body).
  bool expect_continue = false;
  /// Framing was decided by Transfer-Encoding while a Content-Length was also
  /// present: the connection must close after the reply.
  bool close_after_reply = false;
  /// Bytes of the buffer that the head took, leading empty lines included.
  std::size_t consumed = 0;
};

/// Outcome of parsing the front of a read buffer.
struct HeadParse {
  enum class Status : std::uint8_t { complete, incomplete, error };
  Status status = Status::incomplete;
  HeadError error = HeadError::bad_request;  ///< for Status::error
  ParsedHead head;                           ///< for Status::complete
};

/// Parses the request head at the front of `buffer`, which holds every
/// unconsumed byte received so far. Pure: no I/O, no state between calls.
/// Incomplete heads whose buffer has reached MAX_HEAD_BYTES end in oversize.
HeadParse parse_request_head(std::string_view buffer);

/// True when the buffer holds nothing but empty lines (CR and LF bytes), the
/// case in which a connection that ends is closed quietly.
bool holds_only_empty_lines(std::string_view buffer) noexcept;

}  // namespace velmarin::http
