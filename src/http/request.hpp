#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "http/fields.hpp"

namespace velmarin::http {

enum class HttpVersion : std::uint8_t { http_1_0, http_1_1 };

/// A request-target split into its parts exactly as received: percent-escapes
/// are kept and a fragment ("#" and what follows) has already been cut off.
struct RequestTarget {
  enum class Form : std::uint8_t { origin, absolute, authority, asterisk };

  Form form = Form::origin;
  std::string_view scheme;     ///< absolute form only, without "://"
  std::string_view authority;  ///< absolute form (may be empty) and authority form
  std::string_view path;  ///< origin and absolute form ("/" when absent); "*" for the asterisk form
  std::optional<std::string_view> query;  ///< without the "?"; present but empty for a bare "?"
};

/// One field line of a request: the name with its case as received and the
/// value without surrounding whitespace.
struct RequestField {
  std::string_view name;
  std::string_view value;
};

using RequestFields = std::vector<RequestField>;

/// What connection serving hands to the route table for one request: views
/// into the bytes the connection read, which stay in place until the reply
/// has been composed (the connection reads nothing into its buffer while a
/// request is being answered).
///
/// The body is not part of it: no endpoint of this server reads a request
/// body, so the connection keeps its framing and discards it after dispatch.
struct Request {
  std::string_view method;  ///< any token, case kept ("get" is not GET)
  RequestTarget target;
  HttpVersion version = HttpVersion::http_1_1;
  RequestFields fields;
  /// The path as the client sent it, set when the route table rewrites the
  /// target for the asset mount (which needs it only for a redirect).
  std::optional<std::string_view> path_as_sent;
};

}  // namespace velmarin::http
