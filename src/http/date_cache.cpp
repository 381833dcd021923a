/*
 * Hands out views of one per-thread buffer, which the next rendering overwrites in place.
 */
#include "http/date_cache.hpp"

namespace velmarin::http {

std::string_view DateCache::now() { return at(std::chrono::system_clock::now()); }

std::string_view DateCache::at(std::chrono::system_clock::time_point instant) {
  // Text rendered at 10.9 s reads second 10 and is reused through 11.9 s, so it lags one second at
  // most.
  if (!rendered_ || instant > refresh_after_) {
    const auto second = std::chrono::floor<std::chrono::seconds>(instant);
    http::format_http_date(second, value_);
    refresh_after_ = instant + std::chrono::seconds(1);
    rendered_ = true;
  }
  return {value_, sizeof value_};
}

DateCache& date_cache() {
  thread_local DateCache cache;
  return cache;
}

}  // namespace velmarin::http
