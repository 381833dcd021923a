/*
 * Converts between HTTP date texts and UTC instants in whole seconds. Reading runs in two stages:
 * the text is trimmed and tried against three layouts, each with a fresh Cursor from the start,
 * which yields a DateParts that is right only in syntax; to_instant then checks ranges, calendar
 * and day name for all three alike. Writing takes the instant apart and puts each field at a fixed
 * offset of the caller's buffer. The name tables serve both directions, so their order must agree
 * with the chrono weekday and month numbers.
 */
#include "http/http_date.hpp"

#include <array>
#include <cstdint>

namespace velmarin::http {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::sys_days;

/// Day names indexed by weekday (Sunday is 0), short and long forms.
constexpr std::array<std::string_view, 7> SHORT_DAY_NAMES = {"Sun", "Mon", "Tue", "Wed",
                                                             "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> LONG_DAY_NAMES = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

/// Month names indexed by month number minus one.
constexpr std::array<std::string_view, 12> MONTH_NAMES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int FIRST_YEAR = 1970;
// Four digits is the widest year the layouts hold, and formatting relies on it when it splits the
// year into two pairs.
constexpr int LAST_YEAR = 9999;

/// RFC 850 two-digit years below this mean 20yy, the others 19yy.
constexpr int RFC850_CENTURY_PIVOT = 70;

constexpr std::string_view GMT = "GMT";

// Needs a value below 100: 7 gives "07", but 100 would put ':' in the first place.
void put_two_digits(char* out, unsigned value) noexcept {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

/// Where one field of a date text is read; each read_* advances on success.
class Cursor {
 public:
  explicit Cursor(std::string_view text) noexcept : text_(text) {}

  bool at_end() const noexcept { return pos_ == text_.size(); }

  // Leaves the position alone on a mismatch, which lets name() and asctime_day() try one text
  // after another. The position never passes the end, so substr cannot throw; near the end it
  // yields a shorter piece, which compares unequal.
  bool literal(std::string_view expected) noexcept {
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }

  /// Exactly `width` decimal digits.
  std::optional<int> digits(std::size_t width) noexcept {
    // Cannot wrap below zero, as the position is at most the text's length.
    if (text_.size() - pos_ < width) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += width;
    return value;
  }

  /// One of `names`, matched with exact letter case; returns its index.
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) noexcept {
    // The first match can be taken because no name in a table is the beginning of another in it.
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }

  /// The asctime day: two digits, or a space and one digit.
  std::optional<int> asctime_day() noexcept {
    // For " 6" the space is taken and one digit read; "06" goes to the two-digit case.
    if (literal(" ")) return digits(1);
    return digits(2);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Fields not yet checked against their ranges: a day of 99 can stand here until to_instant refuses
// it. The weekday counts from Sunday as 0.
struct DateParts {
  int weekday = 0;
  int day = 0;
  int month = 0;  // 1 to 12
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

/// "hh:mm:ss"
bool read_time(Cursor& cursor, DateParts& parts) noexcept {
  const auto hour = cursor.digits(2);
  if (!hour || !cursor.literal(":")) return false;
  const auto minute = cursor.digits(2);
  if (!minute || !cursor.literal(":")) return false;
  const auto second = cursor.digits(2);
  if (!second) return false;
  parts.hour = *hour;
  parts.minute = *minute;
  parts.second = *second;
  return true;
}

/// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateParts> read_imf_fixdate(std::string_view text) noexcept {
  Cursor cursor(text);
  DateParts parts;
  const auto weekday = cursor.name(SHORT_DAY_NAMES);
  if (!weekday || !cursor.literal(", ")) return std::nullopt;
  const auto day = cursor.digits(2);
  if (!day || !cursor.literal(" ")) return std::nullopt;
  const auto month = cursor.name(MONTH_NAMES);
  if (!month || !cursor.literal(" ")) return std::nullopt;
  const auto year = cursor.digits(4);
  if (!year || !cursor.literal(" ")) return std::nullopt;
  if (!read_time(cursor, parts) || !cursor.literal(" ") || !cursor.literal(GMT)) {
    return std::nullopt;
  }
  if (!cursor.at_end()) return std::nullopt;
  parts.weekday = *weekday;
  parts.day = *day;
  // The table index starts at 0: "Nov" is found at 10 and becomes month 11.
  parts.month = *month + 1;
  parts.year = *year;
  return parts;
}

/// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<DateParts> read_rfc850_date(std::string_view text) noexcept {
  Cursor cursor(text);
  DateParts parts;
  const auto weekday = cursor.name(LONG_DAY_NAMES);
  if (!weekday || !cursor.literal(", ")) return std::nullopt;
  const auto day = cursor.digits(2);
  if (!day || !cursor.literal("-")) return std::nullopt;
  const auto month = cursor.name(MONTH_NAMES);
  if (!month || !cursor.literal("-")) return std::nullopt;
  const auto year = cursor.digits(2);
  if (!year || !cursor.literal(" ")) return std::nullopt;
  if (!read_time(cursor, parts) || !cursor.literal(" ") || !cursor.literal(GMT)) {
    return std::nullopt;
  }
  if (!cursor.at_end()) return std::nullopt;
  parts.weekday = *weekday;
  parts.day = *day;
  parts.month = *month + 1;
  // 94 becomes 1994, 69 becomes 2069 and 70 becomes 1970, so the result lies between 1970 and
  // 2069.
  parts.year = (*year < RFC850_CENTURY_PIVOT ? 2000 : 1900) + *year;
  return parts;
}

/// "Sun Nov  6 08:49:37 1994"
std::optional<DateParts> read_asctime_date(std::string_view text) noexcept {
  Cursor cursor(text);
  DateParts parts;
  const auto weekday = cursor.name(SHORT_DAY_NAMES);
  if (!weekday || !cursor.literal(" ")) return std::nullopt;
  const auto month = cursor.name(MONTH_NAMES);
  if (!month || !cursor.literal(" ")) return std::nullopt;
  const auto day = cursor.asctime_day();
  if (!day || !cursor.literal(" ")) return std::nullopt;
  if (!read_time(cursor, parts) || !cursor.literal(" ")) return std::nullopt;
  const auto year = cursor.digits(4);
  if (!year || !cursor.at_end()) return std::nullopt;
  parts.weekday = *weekday;
  parts.day = *day;
  parts.month = *month + 1;
  parts.year = *year;
  return parts;
}

/// The instant the parts name, when they form a real date of an HTTP date's
/// range whose day name is that date's true weekday.
std::optional<HttpDate> to_instant(const DateParts& parts) noexcept {
  if (parts.year < FIRST_YEAR || parts.year > LAST_YEAR) return std::nullopt;
  // A second of 60 is refused too, since the system clock's time scale has no leap seconds.
  if (parts.hour > 23 || parts.minute > 59 || parts.second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{parts.year},
                                         std::chrono::month{static_cast<unsigned>(parts.month)},
                                         std::chrono::day{static_cast<unsigned>(parts.day)}};
  // Must come before the conversion, which would turn 31 Feb 1994 into 3 Mar 1994 instead of
  // failing.
  if (!date.ok()) return std::nullopt;
  const sys_days day_start{date};
  // 6 Nov 1994 is a Sunday, encoded 0, so "Mon, 06 Nov 1994" with index 1 is refused.
  if (std::chrono::weekday{day_start}.c_encoding() != static_cast<unsigned>(parts.weekday)) {
    return std::nullopt;
  }
  return HttpDate{day_start} + std::chrono::hours{parts.hour} + std::chrono::minutes{parts.minute} +
         std::chrono::seconds{parts.second};
}

bool is_space_or_tab(char c) noexcept { return c == ' ' || c == '\t'; }

}  // namespace

bool is_http_date(std::chrono::sys_seconds instant) noexcept {
  static constexpr auto first = sys_days{std::chrono::year{FIRST_YEAR} / 1 / 1};
  // The first instant past the range, compared with <, so that 23:59:59 on the last day still
  // counts.
  static constexpr auto after_last = sys_days{std::chrono::year{LAST_YEAR + 1} / 1 / 1};
  return instant >= first && instant < after_last;
}

void format_http_date(HttpDate date, char* out) noexcept {
  // Midnight of the date; what remains is under 24 hours, so the hour fits two digits.
  const auto day_start = floor<days>(date);
  const std::chrono::year_month_day ymd{day_start};
  const std::chrono::hh_mm_ss time{date - day_start};
  const std::string_view day_name = SHORT_DAY_NAMES[std::chrono::weekday{day_start}.c_encoding()];
  const std::string_view month_name = MONTH_NAMES[static_cast<unsigned>(ymd.month()) - 1];
  const auto year = static_cast<unsigned>(static_cast<int>(ymd.year()));

  // "Sun, 06 Nov 1994 08:49:37 GMT": every field has a fixed width.
  day_name.copy(out, 3);
  out[3] = ',';
  out[4] = ' ';
  put_two_digits(out + 5, static_cast<unsigned>(ymd.day()));
  out[7] = ' ';
  month_name.copy(out + 8, 3);
  out[11] = ' ';
  put_two_digits(out + 12, year / 100);
  put_two_digits(out + 14, year % 100);
  out[16] = ' ';
  put_two_digits(out + 17, static_cast<unsigned>(time.hours().count()));
  out[19] = ':';
  put_two_digits(out + 20, static_cast<unsigned>(time.minutes().count()));
  out[22] = ':';
  put_two_digits(out + 23, static_cast<unsigned>(time.seconds().count()));
  out[25] = ' ';
  // Fills offsets 26 to 28, the end of the 29 bytes; no terminating null is written.
  GMT.copy(out + 26, 3);
}

std::string format_http_date(HttpDate date) {
  std::string text(HTTP_DATE_LENGTH, '\0');
  format_http_date(date, text.data());
  return text;
}

std::optional<HttpDate> read_http_date(std::string_view value) noexcept {
  for (const char c : value) {
    // The cast matters where char is signed: a byte such as 0xE9 would be negative there and pass
    // the comparison.
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
  }
  while (!value.empty() && is_space_or_tab(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space_or_tab(value.back())) value.remove_suffix(1);

  // The forms are told apart by what follows the day name: ", " after a short
  // name (IMF-fixdate), ", " after a long one (RFC 850), or " " (asctime).
  std::optional<DateParts> parts = read_imf_fixdate(value);
  if (!parts) parts = read_rfc850_date(value);
  if (!parts) parts = read_asctime_date(value);
  if (!parts) return std::nullopt;
  // Text that fits a layout but names an impossible date ends here as nothing; no other layout is
  // tried.
  return to_instant(*parts);
}

}  // namespace velmarin::http
