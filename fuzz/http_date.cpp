// Fuzzes read_http_date and format_http_date.
//
// What must hold for every input:
// - a date that reads is within 1970 to 9999, and formatting it and reading
//   the text back gives the same instant;
// - a value in the fixed 29-character form reads only when it is exactly the
//   text that format_http_date writes for that instant (names in their exact
//   case, two-digit day, no leap second), surrounding whitespace aside;
// - every instant in range formats to 29 characters that read back to it.

#include "http/http_date.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using velmarin::http::format_http_date;
using velmarin::http::HTTP_DATE_LENGTH;
using velmarin::http::HttpDate;
using velmarin::http::is_http_date;
using velmarin::http::read_http_date;

/// 1970-01-01T00:00:00Z to 9999-12-31T23:59:59Z, in seconds.
constexpr std::int64_t LAST_SECOND = 253'402'300'799;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::string_view trimmed(std::string_view text) {
  const auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ws(text.back())) text.remove_suffix(1);
  return text;
}

void check_round_trip(HttpDate date) {
  require(is_http_date(date), "date in range");
  const std::string text = format_http_date(date);
  require(text.size() == HTTP_DATE_LENGTH, "29 characters");
  require(text.ends_with(" GMT") && text[3] == ',', "IMF-fixdate shape");
  char raw[HTTP_DATE_LENGTH];
  format_http_date(date, raw);
  require(std::memcmp(raw, text.data(), HTTP_DATE_LENGTH) == 0, "both formatters agree");
  const auto back = read_http_date(text);
  require(back && *back == date, "read_http_date(format_http_date(t)) == t");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto date = read_http_date(input)) {
    check_round_trip(*date);
    // The fixed form is accepted only as format_http_date writes it.
    const std::string_view value = trimmed(input);
    if (value.size() == HTTP_DATE_LENGTH && value[3] == ',') {
      require(value == format_http_date(*date), "IMF-fixdate read exactly as written");
    }
  }

  // Any instant in range, taken from the first eight bytes.
  if (size >= 8) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    const auto seconds =
        static_cast<std::int64_t>(raw % static_cast<std::uint64_t>(LAST_SECOND + 1));
    check_round_trip(HttpDate{std::chrono::seconds{seconds}});
  }
  return 0;
}
