// Fuzzes parse_byte_ranges against a file length taken from the input.
//
// What must hold for every input:
// - every range lies inside the file (first <= last < length);
// - "one" holds one range, "several" two or more that never overlap, the
//   other outcomes none;
// - the outcome agrees with a plain model of the Range rules below, written
//   for clarity rather than speed.
//
// Input layout: one byte choosing the file length (a small length, or one
// near the edges of 64 bits), one byte saying whether a Range field is
// present, then the field value.

#include "static_files/byte_ranges.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace {

using velmarin::static_files::ByteRange;
using velmarin::static_files::RangeOutcome;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::uint64_t length_from(std::uint8_t selector) {
  // Small files make ranges satisfiable often; the large ones probe overflow.
  static constexpr std::uint64_t LARGE[] = {U64_MAX, U64_MAX - 1, 1ULL << 63, 10'000'000'000ULL};
  if (selector < 0xF0) return selector % 24;
  return LARGE[selector % std::size(LARGE)];
}

/// A decimal number with no sign and no leading zero that fits 64 bits.
std::optional<std::uint64_t> model_number(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (U64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

/// The Range rules, step by step.
RangeOutcome model(std::optional<std::string_view> field, std::uint64_t length) {
  RangeOutcome absent;
  RangeOutcome unsatisfiable;
  unsatisfiable.kind = RangeOutcome::Kind::unsatisfiable;
  if (!field) return absent;
  for (const char c : *field) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return absent;
  }
  constexpr std::string_view UNIT = "bytes=";
  if (!field->starts_with(UNIT)) return unsatisfiable;
  std::string_view rest = field->substr(UNIT.size());
  if (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) return unsatisfiable;

  std::vector<ByteRange> ranges;
  for (;;) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (!piece.empty() && (piece[0] == ' ' || piece[0] == '\t')) piece.remove_prefix(1);
    if (piece.empty()) return unsatisfiable;
    const std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) return unsatisfiable;
    const std::string_view before = piece.substr(0, dash);
    const std::string_view after = piece.substr(dash + 1);
    ByteRange range;
    if (before.empty()) {
      const auto suffix = model_number(after);
      if (!suffix || *suffix == 0 || *suffix > length) return unsatisfiable;
      range = {length - *suffix, length - 1};
    } else {
      const auto first = model_number(before);
      if (!first || *first >= length) return unsatisfiable;
      std::uint64_t last = length - 1;
      if (!after.empty()) {
        const auto written = model_number(after);
        if (!written) return unsatisfiable;
        if (*written < last) last = *written;
      }
      if (*first > last) return unsatisfiable;
      range = {*first, last};
    }
    for (const ByteRange& other : ranges) {
      if (range.first <= other.last && other.first <= range.last) return unsatisfiable;
    }
    ranges.push_back(range);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  RangeOutcome outcome;
  outcome.kind = ranges.size() == 1 ? RangeOutcome::Kind::one : RangeOutcome::Kind::several;
  outcome.ranges = std::move(ranges);
  return outcome;
}

void check_invariants(const RangeOutcome& outcome, std::uint64_t length) {
  switch (outcome.kind) {
    case RangeOutcome::Kind::absent:
    case RangeOutcome::Kind::unsatisfiable:
      require(outcome.ranges.empty(), "no ranges without a satisfiable outcome");
      return;
    case RangeOutcome::Kind::one:
      require(outcome.ranges.size() == 1, "one range");
      break;
    case RangeOutcome::Kind::several:
      require(outcome.ranges.size() >= 2, "several ranges");
      break;
    default:
      require(false, "a defined outcome");
  }
  for (std::size_t i = 0; i < outcome.ranges.size(); ++i) {
    const ByteRange& a = outcome.ranges[i];
    require(a.first <= a.last && a.last < length, "range inside the file");
    for (std::size_t j = i + 1; j < outcome.ranges.size(); ++j) {
      const ByteRange& b = outcome.ranges[j];
      require(a.last < b.first || b.last < a.first, "ranges do not overlap");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t length = length_from(data[0]);
  const bool present = data[1] != 0;
  const std::string_view value(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::optional<std::string_view> field =
      present ? std::optional<std::string_view>(value) : std::nullopt;

  const RangeOutcome outcome = velmarin::static_files::parse_byte_ranges(field, length);
  check_invariants(outcome, length);
  const RangeOutcome expected = model(field, length);
  require(outcome.kind == expected.kind, "outcome kind agrees with the model");
  require(outcome.ranges == expected.ranges, "ranges agree with the model");
  return 0;
}
