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

/// What the field lines of a head decide about its body framing, its connection and its
/// expectation, as far as they have been read.
struct FieldFacts {
  HttpVersion version = HttpVersion::http_1_1;
  bool keep_alive = true;
  bool transfer_encoding = false;
  bool chunked = false;  ///< the last Transfer-Encoding line ends in "chunked"
  bool any_content_length = false;
  bool has_content_length = false;  ///< a Content-Length that counts (none after Transfer-Encoding)
  bool expects_continue = false;
  std::uint64_t content_length = 0;
};

/// How far the check of one line of a head got: the part of the line it is in, where that part
/// starts and how many bytes of the line have been checked, as offsets into the line.
struct LineCursor {
  enum class Part : std::uint8_t { method, target, version, name, value };
  Part part = Part::method;
  std::size_t part_start = 0;
  std::size_t checked = 0;
};

/// What earlier attempts on the same, growing buffer have already examined, so that a head
/// arriving in many pieces is not scanned again from its first byte. Start each head with a fresh
/// one (after bytes are consumed from the front of the buffer).
struct HeadScan {
  std::size_t skipped = 0;          ///< bytes of leading empty lines already skipped
  bool request_line_start = false;  ///< the request line starts at `skipped`
  std::size_t searched = 0;         ///< the end of the head is not within this many bytes
  std::size_t line_start = 0;       ///< offset in the buffer of the line being checked
  LineCursor cursor;                ///< how far the check of that line got
  std::size_t field_lines = 0;      ///< field lines checked whole before it
  FieldFacts facts;                 ///< what the request line and those field lines decided
};

/// Parses the request head at the front of `buffer`, which holds every
/// unconsumed byte received so far. Pure: no I/O; `scan` carries only what
/// earlier attempts on a prefix of the same buffer found, and the result is
/// the same as that of a fresh attempt. A fault in the bytes that have
/// arrived is reported at once, whether or not the head has ended; incomplete
/// heads whose buffer has reached MAX_HEAD_BYTES end in oversize.
HeadParse parse_request_head(std::string_view buffer, HeadScan& scan);

/// The same, for a buffer seen for the first time.
inline HeadParse parse_request_head(std::string_view buffer) {
  HeadScan scan;
  return parse_request_head(buffer, scan);
}

/// True when the buffer holds nothing but empty lines (CR and LF bytes), the
/// case in which a connection that ends is closed quietly.
bool holds_only_empty_lines(std::string_view buffer) noexcept;

}  // namespace velmarin::http
