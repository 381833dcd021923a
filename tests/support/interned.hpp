#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace velmarin::testing {

/// A copy of `text` that lives as long as the test process, for the views a
/// request is made of.
inline std::string_view intern(std::string_view text) {
  static std::mutex mutex;
  static std::deque<std::string> strings;
  std::lock_guard lock(mutex);
  return strings.emplace_back(text);
}

/// The request with every view moved to interned copies, so that it outlives
/// the bytes it was parsed from.
inline http::Request interned(const http::Request& request) {
  http::Request copy = request;
  copy.method = intern(request.method);
  copy.target.scheme = intern(request.target.scheme);
  copy.target.authority = intern(request.target.authority);
  copy.target.path = intern(request.target.path);
  if (request.target.query) copy.target.query = intern(*request.target.query);
  if (request.path_as_sent) copy.path_as_sent = intern(*request.path_as_sent);
  for (http::RequestField& field : copy.fields) {
    field.name = intern(field.name);
    field.value = intern(field.value);
  }
  return copy;
}

}  // namespace velmarin::testing
