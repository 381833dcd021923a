#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmarin::http {
namespace {

using namespace std::chrono;

/// 1994-11-06T08:49:37Z, the instant of the usual examples.
constexpr HttpDate EXAMPLE_INSTANT = sys_days{year{1994} / 11 / 6} + 8h + 49min + 37s;

HttpDate at(int y, unsigned m, unsigned d, hours h = 0h, minutes min = 0min, seconds s = 0s) {
  return sys_days{year{y} / month{m} / day{d}} + h + min + s;
}

TEST(FormatHttpDate, WritesTheFixedWidthForm) {
  struct Case {
    HttpDate date;
    std::string text;
  };
  const std::vector<Case> cases = {
      {EXAMPLE_INSTANT, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {at(1970, 1, 1), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {at(9999, 12, 31, 23h, 59min, 59s), "Fri, 31 Dec 9999 23:59:59 GMT"},
      {at(2000, 2, 29, 12h, 5min, 9s), "Tue, 29 Feb 2000 12:05:09 GMT"},
      {at(2024, 7, 15, 1h, 2min, 3s), "Mon, 15 Jul 2024 01:02:03 GMT"},
      {at(2023, 9, 9, 19h), "Sat, 09 Sep 2023 19:00:00 GMT"},
      {at(2021, 5, 5), "Wed, 05 May 2021 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    const std::string text = format_http_date(c.date);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.size(), HTTP_DATE_LENGTH);

    char buffer[HTTP_DATE_LENGTH + 1];
    buffer[HTTP_DATE_LENGTH] = '#';
    format_http_date(c.date, buffer);
    EXPECT_EQ(std::string(buffer, HTTP_DATE_LENGTH), c.text);
    EXPECT_EQ(buffer[HTTP_DATE_LENGTH], '#') << "wrote past the date";
  }
}

TEST(FormatHttpDate, RoundTripsThroughReading) {
  // One instant in every month of a few years, leap years included.
  for (int y : {1970, 1999, 2000, 2024, 2100, 9999}) {
    for (unsigned m = 1; m <= 12; ++m) {
      const HttpDate date = at(y, m, 28, 23h, 59min, 58s);
      EXPECT_EQ(read_http_date(format_http_date(date)), date) << format_http_date(date);
    }
  }
}

TEST(IsHttpDate, CoversYears1970To9999) {
  EXPECT_TRUE(is_http_date(at(1970, 1, 1)));
  EXPECT_TRUE(is_http_date(at(9999, 12, 31, 23h, 59min, 59s)));
  EXPECT_FALSE(is_http_date(at(1970, 1, 1) - 1s));
  EXPECT_FALSE(is_http_date(at(10000, 1, 1)));
  EXPECT_FALSE(is_http_date(sys_seconds{seconds{-86400LL * 365 * 300}}));
}

TEST(ReadHttpDate, AcceptsTheThreeForms) {
  struct Case {
    std::string text;
    HttpDate date;
  };
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", EXAMPLE_INSTANT},
      {"Sunday, 06-Nov-94 08:49:37 GMT", EXAMPLE_INSTANT},
      {"Sun Nov  6 08:49:37 1994", EXAMPLE_INSTANT},
      {"Sun Nov 06 08:49:37 1994", EXAMPLE_INSTANT},
      {"Wed Nov 16 08:49:37 1994", at(1994, 11, 16, 8h, 49min, 37s)},
      // Two-digit years: below 70 is 20yy, the rest 19yy.
      {"Thursday, 01-Jan-70 00:00:00 GMT", at(1970, 1, 1)},
      {"Tuesday, 31-Dec-69 23:59:59 GMT", at(2069, 12, 31, 23h, 59min, 59s)},
      {"Saturday, 01-Jan-00 00:00:00 GMT", at(2000, 1, 1)},
      {"Friday, 31-Dec-99 12:00:00 GMT", at(1999, 12, 31, 12h)},
      // Surrounding whitespace is not part of the date.
      {"  Sun, 06 Nov 1994 08:49:37 GMT\t", EXAMPLE_INSTANT},
      {"\tSun Nov  6 08:49:37 1994 ", EXAMPLE_INSTANT},
      // The ends of the range and a leap day.
      {"Thu, 01 Jan 1970 00:00:00 GMT", at(1970, 1, 1)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", at(9999, 12, 31, 23h, 59min, 59s)},
      {"Tue, 29 Feb 2000 00:00:00 GMT", at(2000, 2, 29)},
      {"Thu, 29 Feb 2024 00:00:00 GMT", at(2024, 2, 29)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_http_date(c.text), c.date) << '"' << c.text << '"';
  }
}

TEST(ReadHttpDate, RejectsInvalidValues) {
  const std::vector<std::string> cases = {
      "",
      " ",
      "Sun, 06 Nov 1994 08:49:37",          // no zone
      "Sun, 06 Nov 1994 08:49:37 UTC",      // another zone
      "Sun, 06 Nov 1994 08:49:37 gmt",      // zone case
      "sun, 06 Nov 1994 08:49:37 GMT",      // day name case
      "SUN, 06 Nov 1994 08:49:37 GMT",      // day name case
      "Sun, 06 nov 1994 08:49:37 GMT",      // month name case
      "Mon, 06 Nov 1994 08:49:37 GMT",      // wrong weekday
      "Sunday, 06 Nov 1994 08:49:37 GMT",   // long name in the fixed form
      "Sun, 06-Nov-94 08:49:37 GMT",        // short name in the RFC 850 form
      "Monday, 06-Nov-94 08:49:37 GMT",     // wrong weekday
      "Mon Nov  6 08:49:37 1994",           // wrong weekday
      "Sun, 6 Nov 1994 08:49:37 GMT",       // one-digit day
      "Sun, 06 Nov 94 08:49:37 GMT",        // two-digit year
      "Sun, 06 Nov 1994 8:49:37 GMT",       // one-digit hour
      "Sun,  06 Nov 1994 08:49:37 GMT",     // extra space
      "Sun, 06 Nov 1994 08:49:37 GMT x",    // trailing text
      "Sun, 06 Nov 1994 08:49:37 GMTx",     // trailing text
      "Sun Nov 6 08:49:37 1994",            // asctime day without its space
      "Sun Nov  6 08:49:37 94",             // asctime two-digit year
      "Sun Nov  6 08:49:37 1994 GMT",       // asctime takes no zone
      "Sun, 30 Feb 2020 00:00:00 GMT",      // no such day
      "Sun, 29 Feb 2023 00:00:00 GMT",      // not a leap year
      "Sat, 29 Feb 2100 00:00:00 GMT",      // not a leap year
      "Thu, 31 Apr 2021 00:00:00 GMT",      // no such day
      "Sat, 00 Nov 1994 08:49:37 GMT",      // day zero
      "Sun, 06 Nov 1994 24:00:00 GMT",      // hour
      "Sun, 06 Nov 1994 08:60:00 GMT",      // minute
      "Sat, 31 Dec 2016 23:59:60 GMT",      // leap second
      "Wed, 31 Dec 1969 23:59:59 GMT",      // before 1970
      "Wednesday, 31-Dec-69 23:59:59 GMT",  // 69 is 2069, a Tuesday
      "Tuesday, 31-Dec-69 23:59:59 GMT x",  // trailing text
      "Sat, 01 Jan 0000 00:00:00 GMT",      // year zero
      "Sun, 06 Nov +994 08:49:37 GMT",      // sign
      "Sun, 06 Nov 1994 08:49:37 GMT, Sun, 06 Nov 1994 08:49:37 GMT",  // two dates
      "Sun, 06 Nov 1994 08:49:37 GMT,Mon, 07 Nov 1994 08:49:37 GMT",   // two dates
      "Sun, 06 Nov 1994 08:49:37 GMT\xC2\xA0",                         // not ASCII
      "Sun, 06 Nov 1994\xA0"
      "08:49:37 GMT",                       // not ASCII
      "Sun, 06 Nov 1994 08:49:37 GMT\r\n",  // only spaces and tabs are trimmed
      "1994-11-06T08:49:37Z",
      "784111777",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(read_http_date(text), std::nullopt) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace velmarin::http
