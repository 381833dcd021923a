#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/fields.hpp"
#include "http/head_parser.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace velmarin::http {

/// How a reply is to be sent, besides what the route table decided.
struct ReplyContext {
  bool head_request = false;  ///< no body bytes follow the head
  HttpVersion peer_version = HttpVersion::http_1_1;
  bool keep_alive = true;
};

/// What the encoder needs to know about the reply's body.
struct BodyShape {
  bool empty = false;        ///< empty from the start
  std::uint64_t length = 0;  ///< the bytes the body declares
};

/// The shape of a reply's body.
inline BodyShape shape_of(const ReplyBody& body) noexcept {
  return {body.is_empty(), body.length()};
}

/// Reply heads: status line, the route table's fields (names lowercased), the
/// framing and connection fields, then the date line last. The one place that
/// writes Content-Length and decides whether body bytes follow the head (not
/// for HEAD, 204 and 304). Appends the head to `out`; returns whether the
/// body's bytes follow it.
bool encode_reply_head(std::string& out, std::uint16_t status, const HeaderFields& fields,
                       BodyShape body, const ReplyContext& context, std::string_view date);

/// The automatic reply for a bad request head ("content-length: 0" and date).
void encode_automatic_reply(std::string& out, HeadError error, HttpVersion peer_version,
                            std::string_view date);

/// The standard reason phrase for a status code, "<none>" when it has none.
std::string_view reason_phrase(std::uint16_t status) noexcept;

}  // namespace velmarin::http
