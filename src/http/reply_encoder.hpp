#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/fields.hpp"
#include "http/head_parser.hpp"
#include "http/request.hpp"

namespace velmarin::http {

/// How the body bytes of an encoded reply are delimited on the wire.
enum class ReplyFraming : std::uint8_t {
  no_body,          ///< HEAD, 304/204 or an empty body: nothing follows the head
  length,           ///< exactly `length` bytes follow
  chunked,          ///< chunked coding follows
  close_delimited,  ///< bytes as they come, then the connection closes
};

/// What the encoder needs to know about the reply's body.
struct BodyShape {
  bool empty = false;                         ///< empty from the start
  std::optional<std::uint64_t> exact_length;  ///< when the body reports it
};

/// The encoded head and the framing decided for the body.
struct EncodedHead {
  ReplyFraming framing = ReplyFraming::no_body;
  std::uint64_t length = 0;  ///< for ReplyFraming::length
};

/// Reply heads: status line, the route table's fields (names lowercased), the
/// added framing and connection fields, then the date line last.
/// Appends the head to `out` and returns the framing of the body.
EncodedHead encode_reply_head(std::string& out, std::uint16_t status, const HeaderFields& fields,
                              BodyShape body, bool head_request, HttpVersion peer_version,
                              bool keep_alive, std::string_view date);

/// The automatic reply for a bad request head ("content-length: 0" and date).
void encode_automatic_reply(std::string& out, HeadError error, HttpVersion peer_version,
                            std::string_view date);

/// The standard reason phrase for a status code, "<none>" when it has none.
std::string_view reason_phrase(std::uint16_t status) noexcept;

/// Appends the prefix of one chunk of chunked coding: size in uppercase hex, CRLF.
void append_chunk_prefix(std::string& out, std::uint64_t size);

/// The end of a chunked body.
inline constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

}  // namespace velmarin::http
