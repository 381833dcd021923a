/*
 * Pins down how a file request's date conditions turn into an early status, and when a Range may
 * be honoured. Each test walks a table of header texts, passes each row to the function under test
 * with a modification time or none, and names the row on failure. The date constants are shared by
 * the tables and chosen around one instant, so a row differs from its neighbour in one respect.
 * Header texts go in unparsed, so these cases also cover how unreadable dates are treated.
 */
#include "static_files/preconditions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmarin::static_files {
namespace {

using namespace std::chrono;

/// The file's modification time in the cases below: Sun, 06 Nov 1994 08:49:37 GMT.
constexpr HttpDate MODIFIED = sys_days{year{1994} / 11 / 6} + 8h + 49min + 37s;

// Same instant as MODIFIED; the next two lie one second either side, so an off-by-one in a
// comparison changes a result.
constexpr std::string_view AT_MODIFIED = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view SECOND_BEFORE = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr std::string_view SECOND_AFTER = "Sun, 06 Nov 1994 08:49:38 GMT";
constexpr std::string_view FAR_FUTURE = "Fri, 31 Dec 9999 23:59:59 GMT";
constexpr std::string_view RFC850_AT_MODIFIED = "Sunday, 06-Nov-94 08:49:37 GMT";
constexpr std::string_view ASCTIME_AT_MODIFIED = "Sun Nov  6 08:49:37 1994";
// That day was a Sunday, so only the day name makes this unreadable.
constexpr std::string_view WRONG_DAY_NAME = "Mon, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view NO_SUCH_DAY = "Sun, 30 Feb 2020 00:00:00 GMT";
// The weekday is right here; the date is refused only for lying one second before the earliest
// accepted instant.
constexpr std::string_view BEFORE_1970 = "Wed, 31 Dec 1969 23:59:59 GMT";
constexpr std::string_view TWO_DATES =
    "Sun, 06 Nov 1994 08:49:37 GMT, Sun, 06 Nov 1994 08:49:37 GMT";

using Field = std::optional<std::string_view>;
using Status = std::optional<std::uint16_t>;

// Rows are filled by position and both header fields have the same type, so swapping them still
// compiles: If-Unmodified-Since comes first.
struct Case {
  const char* name;
  Field if_unmodified_since;
  Field if_modified_since;
  // Empty means no condition settles the request, which is distinct from any status code.
  Status status;
};

// With the file at 08:49:37, an If-Modified-Since of :37 gives 304 but :36 gives no status, while
// an If-Unmodified-Since of :36 gives 412 and :37 passes. An unreadable date counts as an absent
// field, so the other field still decides.
TEST(EvaluatePreconditions, DecidesByWholeSecondsInOrder) {
  const std::vector<Case> cases = {
      {"no fields", std::nullopt, std::nullopt, std::nullopt},
      // If-Modified-Since: not later than the date means not modified.
      {"IMS equal", std::nullopt, AT_MODIFIED, 304},
      {"IMS second before", std::nullopt, SECOND_BEFORE, std::nullopt},
      {"IMS later", std::nullopt, SECOND_AFTER, 304},
      {"IMS future", std::nullopt, FAR_FUTURE, 304},
      {"IMS RFC 850", std::nullopt, RFC850_AT_MODIFIED, 304},
      {"IMS asctime", std::nullopt, ASCTIME_AT_MODIFIED, 304},
      {"IMS wrong day name", std::nullopt, WRONG_DAY_NAME, std::nullopt},
      {"IMS 30 February", std::nullopt, NO_SUCH_DAY, std::nullopt},
      {"IMS 1969", std::nullopt, BEFORE_1970, std::nullopt},
      {"IMS two dates", std::nullopt, TWO_DATES, std::nullopt},
      {"IMS garbage", std::nullopt, "yesterday", std::nullopt},
      // If-Unmodified-Since: a later modification fails, an equal one passes.
      {"IUS second before", SECOND_BEFORE, std::nullopt, 412},
      {"IUS equal", AT_MODIFIED, std::nullopt, std::nullopt},
      {"IUS later", SECOND_AFTER, std::nullopt, std::nullopt},
      {"IUS invalid", WRONG_DAY_NAME, std::nullopt, std::nullopt},
      // If-Unmodified-Since is decided first.
      {"IUS fails, IMS would 304", SECOND_BEFORE, AT_MODIFIED, 412},
      {"IUS fails, IMS passes", SECOND_BEFORE, SECOND_BEFORE, 412},
      {"IUS passes, IMS 304", AT_MODIFIED, AT_MODIFIED, 304},
      {"IUS passes, IMS passes", AT_MODIFIED, SECOND_BEFORE, std::nullopt},
      {"IUS invalid, IMS 304", NO_SUCH_DAY, AT_MODIFIED, 304},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate_preconditions(c.if_unmodified_since, c.if_modified_since, MODIFIED),
              c.status)
        << c.name;
  }
}

// A file whose time is no HTTP date has no last-modified: If-Unmodified-Since
// cannot be proven and fails, If-Modified-Since does not apply.
TEST(EvaluatePreconditions, FileWithoutHttpDate) {
  // FAR_FUTURE is the latest readable date, so a 412 here must come from the missing file time,
  // not from a comparison.
  const std::vector<Case> cases = {
      {"no fields", std::nullopt, std::nullopt, std::nullopt},
      {"IMS valid", std::nullopt, FAR_FUTURE, std::nullopt},
      {"IUS valid", FAR_FUTURE, std::nullopt, 412},
      {"IUS invalid", NO_SUCH_DAY, std::nullopt, std::nullopt},
      {"IUS valid, IMS valid", FAR_FUTURE, FAR_FUTURE, 412},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate_preconditions(c.if_unmodified_since, c.if_modified_since, std::nullopt),
              c.status)
        << c.name;
  }
}

// Unlike the conditions above, a later date does not satisfy If-Range: :38 against :37 is refused
// just as :36 is. Unreadable text also refuses the range instead of being ignored.
TEST(IfRangeAllowsRange, OnlyTheExactLastModifiedDate) {
  struct RangeCase {
    Field if_range;
    std::optional<HttpDate> modified;
    bool allowed;
  };
  // A missing field allows the range even when the file has no date, whereas a present but empty
  // one refuses it.
  const std::vector<RangeCase> cases = {
      {std::nullopt, MODIFIED, true},
      {std::nullopt, std::nullopt, true},
      {AT_MODIFIED, MODIFIED, true},
      {RFC850_AT_MODIFIED, MODIFIED, true},
      {ASCTIME_AT_MODIFIED, MODIFIED, true},
      {SECOND_BEFORE, MODIFIED, false},  // the client's copy is older
      {SECOND_AFTER, MODIFIED, false},
      {"\"abc\"", MODIFIED, false},  // entity tags never match: none are sent
      {"W/\"abc\"", MODIFIED, false},
      {"", MODIFIED, false},
      {WRONG_DAY_NAME, MODIFIED, false},
      {AT_MODIFIED, std::nullopt, false},  // no last-modified to compare with
  };
  for (const auto& c : cases) {
    // An absent field has no value to dereference, so a placeholder is printed.
    EXPECT_EQ(if_range_allows_range(c.if_range, c.modified), c.allowed)
        << (c.if_range ? *c.if_range : "(none)");
  }
}

}  // namespace
}  // namespace velmarin::static_files
