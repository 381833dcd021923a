#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmarin::http {

/// A UTC instant in whole seconds, 1970-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
using HttpDate = std::chrono::sys_seconds;

/// Length of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
inline constexpr std::size_t HTTP_DATE_LENGTH = 29;

/// Whether the instant can be written as an HTTP date (years 1970 to 9999).
bool is_http_date(std::chrono::sys_seconds instant) noexcept;

/// Writes the IMF-fixdate of `date` into exactly HTTP_DATE_LENGTH bytes at `out`.
/// The date must satisfy is_http_date.
void format_http_date(HttpDate date, char* out) noexcept;

/// The IMF-fixdate of `date`, which must satisfy is_http_date.
std::string format_http_date(HttpDate date);

/// Reads a field value in any of the three HTTP-date forms (IMF-fixdate,
/// RFC 850, asctime); nothing when the value is not a valid HTTP-date.
std::optional<HttpDate> read_http_date(std::string_view value) noexcept;

}  // namespace velmarin::http
