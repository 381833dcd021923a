#pragma once

#include <chrono>
#include <string_view>

#include "http/http_date.hpp"

namespace velmarin::http {

/// The value of the date field, rendered at most once per second. One cache
/// per thread, so no thread ever waits for another to read it.
class DateCache {
 public:
  /// The current date as an IMF-fixdate: the current second or the one before.
  std::string_view now();

  /// The same, for a given instant (tests).
  std::string_view at(std::chrono::system_clock::time_point instant);

 private:
  char value_[http::HTTP_DATE_LENGTH] = {};
  std::chrono::system_clock::time_point refresh_after_{};
  bool rendered_ = false;
};

/// The calling thread's date cache.
DateCache& date_cache();

}  // namespace velmarin::http
