#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/fields.hpp"

namespace velmarin::http {

enum class HttpVersion : std::uint8_t { http_1_0, http_1_1 };

/// A request-target split into its parts exactly as received: percent-escapes
/// are kept and a fragment ("#" and what follows) has already been cut off.
struct RequestTarget {
  enum class Form : std::uint8_t { origin, absolute, authority, asterisk };

  Form form = Form::origin;
  std::string scheme;     ///< absolute form only, without "://"
  std::string authority;  ///< absolute form (may be empty) and authority form
  std::string path;       ///< origin and absolute form ("/" when absent); "*" for the asterisk form
  std::optional<std::string> query;  ///< without the "?"; present but empty for a bare "?"
};

/// What connection serving hands to the route table for one request.
///
/// The body is not part of it: no endpoint of this server reads a request
/// body, so the connection keeps its framing and discards it after dispatch.
struct Request {
  std::string method;  ///< any token, case kept ("get" is not GET)
  RequestTarget target;
  HttpVersion version = HttpVersion::http_1_1;
  HeaderFields fields;
  /// The path as the client sent it, set when the route table rewrites the
  /// target for the asset mount (which needs it only for a redirect).
  std::optional<std::string> path_as_sent;
};

}  // namespace velmarin::http
