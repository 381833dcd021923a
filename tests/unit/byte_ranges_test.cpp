/*
 * Runs parse_byte_ranges over tables of Range values and checks the outcome's kind and its ranges.
 * Positions are inclusive and are resolved against a file length, so the same text can be good for
 * one length and refused for another. A value is taken as a whole: a single bad, overlapping or
 * out-of-reach piece makes the outcome unsatisfiable, and no ranges come back with it. A value
 * holding bytes that do not belong in readable text counts as if no header had been sent.
 */
#include "static_files/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmarin::static_files {
namespace {

using Kind = RangeOutcome::Kind;

// The last position is therefore 999: "bytes=1000-" starts past the end, and "bytes=-1001" asks
// for a longer tail than there is.
constexpr std::uint64_t FILE_LENGTH = 1000;

TEST(ParseByteRanges, AbsentOrNotVisibleAsciiIsIgnored) {
  EXPECT_EQ(parse_byte_ranges(std::nullopt, FILE_LENGTH).kind, Kind::absent);
  // The third value needs its length of 10 spelled out, nine characters and the NUL, since a plain
  // literal would stop before the NUL. A tab is not among these bytes: "bytes=\t0-5" is read and
  // then refused as unsatisfiable in a later test.
  const std::vector<std::string> values = {"bytes=0-5\x7F", "bytes=0-5\xC3\xA9",
                                           std::string("bytes=0-5\0", 10), "bytes=\r0-5",
                                           "bytes=0-1,\n2-3"};
  for (const auto& value : values) {
    const auto outcome = parse_byte_ranges(value, FILE_LENGTH);
    EXPECT_EQ(outcome.kind, Kind::absent) << value;
    EXPECT_TRUE(outcome.ranges.empty());
  }
}

// An end beyond the file is cut to the last byte, so 990-5000 becomes 990-999. A suffix counts
// back from the end: -100 of 1000 starts at 1000 - 100 = 900.
TEST(ParseByteRanges, SingleRangesAgainstTheLength) {
  struct Case {
    std::string value;
    std::uint64_t length;
    ByteRange range;
  };
  const std::vector<Case> cases = {
      {"bytes=0-499", 1000, {0, 499}},
      {"bytes=500-", 1000, {500, 999}},
      {"bytes=-100", 1000, {900, 999}},
      {"bytes=990-5000", 1000, {990, 999}},
      {"bytes=999-999", 1000, {999, 999}},
      {"bytes=-1000", 1000, {0, 999}},
      {"bytes=0-0", 1000, {0, 0}},
      {"bytes=0-", 1000, {0, 999}},
      {"bytes=0-18446744073709551615", 1000, {0, 999}},  // the largest position
      {"bytes=0-1", 1, {0, 0}},
      {"bytes=-1", 1, {0, 0}},
  };
  for (const auto& c : cases) {
    const auto outcome = parse_byte_ranges(c.value, c.length);
    ASSERT_EQ(outcome.kind, Kind::one) << c.value;
    // Both checks are ASSERTs because ranges[0] must exist before it is read.
    ASSERT_EQ(outcome.ranges.size(), 1u);
    EXPECT_EQ(outcome.ranges[0], c.range) << c.value;
  }
}

TEST(ParseByteRanges, MalformedOrUnsatisfiableValues) {
  const std::vector<std::string> cases = {
      // Nothing the file holds.
      "bytes=1000-",
      "bytes=1000-1005",
      "bytes=-1001",
      "bytes=5-3",
      // Malformed pieces.
      "bytes=-0",
      "bytes=00-5",
      "bytes=0-05",
      "bytes=-05",
      "bytes=+1-5",
      "bytes=0-+5",
      "bytes=abc",
      "bytes=",
      "bytes=-",
      "bytes=5",
      "bytes=1-2-3",
      "bytes=0-1,",
      "bytes=,0-1",
      "bytes=0-1,,3-4",
      "bytes=0x10-20",
      "bytes=0 -5",
      "bytes=0- 5",
      "bytes=0-5 ",
      "bytes=0-1, ",
      "bytes=0-1,\t",
      // Positions beyond 64 bits.
      "bytes=0-18446744073709551616",
      "bytes=18446744073709551616-",
      "bytes=-99999999999999999999",
      // The unit must be exactly "bytes=" with no whitespace after it.
      "Bytes=0-5",
      "BYTES=0-5",
      "items=0-5",
      "bytes =0-5",
      " bytes=0-5",
      "bytes= 0-5",
      "bytes=\t0-5",
      "bytes:0-5",
      "0-5",
      // Whitespace inside a list: one space or tab before a piece, nothing more.
      "bytes=0-1,  4-5",
      "bytes=0-1, \t4-5",
      "bytes=0-1 ,4-5",
      // Overlapping ranges, in either order.
      "bytes=0-5,3-8",
      "bytes=3-8,0-5",
      "bytes=0-1,4-5,1-1",
      "bytes=-10,995-",
      "bytes=0-,5-6",
      "bytes=900-,-200,0-0",
      // Several ranges where one is unsatisfiable.
      "bytes=0-1,2000-3000",
      "bytes=0-1,-0",
  };
  for (const auto& value : cases) {
    const auto outcome = parse_byte_ranges(value, FILE_LENGTH);
    EXPECT_EQ(outcome.kind, Kind::unsatisfiable) << '"' << value << '"';
    // Holds even for "bytes=0-1,2000-3000", whose first piece would be fine alone: a caller gets
    // no partial answer.
    EXPECT_TRUE(outcome.ranges.empty()) << value;
  }
}

// "bytes=-1,0-0" resolves to 999-999 and then 0-0, so a reply can follow the order the client
// asked for.
TEST(ParseByteRanges, SeveralRangesKeepTheirWrittenOrder) {
  struct Case {
    std::string value;
    std::vector<ByteRange> ranges;
  };
  const std::vector<Case> cases = {
      {"bytes=0-1,4-5", {{0, 1}, {4, 5}}},
      {"bytes=0-1, 4-5", {{0, 1}, {4, 5}}},
      {"bytes=0-1,\t4-5", {{0, 1}, {4, 5}}},
      {"bytes=0-4,5-9", {{0, 4}, {5, 9}}},              // touching is not overlapping
      {"bytes=8-9,0-1,4-5", {{8, 9}, {0, 1}, {4, 5}}},  // neither sorted nor merged
      {"bytes=-1,0-0", {{999, 999}, {0, 0}}},
  };
  for (const auto& c : cases) {
    const auto outcome = parse_byte_ranges(c.value, FILE_LENGTH);
    ASSERT_EQ(outcome.kind, Kind::several) << c.value;
    EXPECT_EQ(outcome.ranges, c.ranges) << c.value;
  }
}

// With length 0 there is no last byte, and length - 1 would wrap round to the largest 64-bit
// number, so nothing may be clamped here.
TEST(ParseByteRanges, EmptyFileSatisfiesNothing) {
  for (const std::string value : {"bytes=0-", "bytes=-1", "bytes=0-0", "bytes=0-5", "bytes=-5"}) {
    EXPECT_EQ(parse_byte_ranges(value, 0).kind, Kind::unsatisfiable) << value;
  }
}

TEST(ParseByteRanges, FindsAnOverlapAnywhereInALongList) {
  // Many distinct ranges, the overlapping pair at the far ends of the list.
  std::string value = "bytes=0-0";
  // Yields 0-0, 2-2, 4-4 up to 39998-39998: 20000 ranges with a free byte between neighbours, all
  // inside the length of 1,000,000.
  for (std::uint64_t i = 1; i < 20000; ++i)
    value += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  const auto several = parse_byte_ranges(value, 1'000'000);
  EXPECT_EQ(several.kind, Kind::several);
  EXPECT_EQ(several.ranges.size(), 20000u);
  // Repeats the very first range at the end, so a check that compares just neighbours in written
  // order would miss it.
  value += ",0-0";
  EXPECT_EQ(parse_byte_ranges(value, 1'000'000).kind, Kind::unsatisfiable);
}

}  // namespace
}  // namespace velmarin::static_files
