#include "static_files/byte_ranges.hpp"

#include <algorithm>
#include <limits>

#include "http/syntax.hpp"

namespace velmarin::static_files {

namespace {

constexpr std::string_view BYTES_UNIT_PREFIX = "bytes=";

bool is_space_or_tab(char c) noexcept { return c == ' ' || c == '\t'; }

/// Tab and the visible characters with space; anything else makes the field ignored.
bool is_range_field_char(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
}

/// A decimal position: digits only, no sign, no leading zero, fits 64 bits.
std::optional<std::uint64_t> read_position(std::string_view text) noexcept {
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return http::parse_decimal(text);
}

/// One range piece ("first-last", "first-" or "-suffix", after at most one
/// leading space or tab) resolved against the length; nothing when it is
/// malformed or the file holds none of it.
std::optional<ByteRange> read_piece(std::string_view piece, std::uint64_t length) noexcept {
  if (!piece.empty() && is_space_or_tab(piece.front())) piece.remove_prefix(1);
  const auto dash = piece.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view before = piece.substr(0, dash);
  const std::string_view after = piece.substr(dash + 1);

  if (before.empty()) {
    const auto suffix = read_position(after);
    // A suffix longer than the file selects nothing rather than the whole file.
    if (!suffix || *suffix == 0 || *suffix > length) return std::nullopt;
    return ByteRange{length - *suffix, length - 1};
  }

  const auto first = read_position(before);
  if (!first) return std::nullopt;
  std::uint64_t last = 0;
  if (after.empty()) {
    if (length == 0) return std::nullopt;
    last = length - 1;
  } else {
    const auto written_last = read_position(after);
    if (!written_last || length == 0) return std::nullopt;
    last = std::min(*written_last, length - 1);
  }
  if (*first > last) return std::nullopt;
  return ByteRange{*first, last};
}

/// Whether any two ranges share a byte; sorting keeps this cheap for long lists.
bool any_overlap(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first <= ranges[i - 1].last) return true;
  }
  return false;
}

RangeOutcome unsatisfiable() { return RangeOutcome{RangeOutcome::Kind::unsatisfiable, {}}; }

}  // namespace

RangeOutcome parse_byte_ranges(std::optional<std::string_view> value, std::uint64_t length) {
  if (!value || !std::all_of(value->begin(), value->end(), is_range_field_char)) {
    return RangeOutcome{};
  }
  // Another unit, or "bytes=" spelt otherwise, is an error rather than ignored.
  if (!value->starts_with(BYTES_UNIT_PREFIX)) return unsatisfiable();
  std::string_view rest = value->substr(BYTES_UNIT_PREFIX.size());
  if (!rest.empty() && is_space_or_tab(rest.front())) return unsatisfiable();

  std::vector<ByteRange> ranges;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    const auto range = read_piece(piece, length);
    if (!range) return unsatisfiable();
    ranges.push_back(*range);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (ranges.size() == 1) return RangeOutcome{RangeOutcome::Kind::one, std::move(ranges)};
  if (any_overlap(ranges)) return unsatisfiable();
  return RangeOutcome{RangeOutcome::Kind::several, std::move(ranges)};
}

}  // namespace velmarin::static_files
