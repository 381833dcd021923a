#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmarin::static_files {

/// First and last byte position, inclusive; first <= last < file length.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;

  std::uint64_t size() const noexcept { return last - first + 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

/// What the Range field asks of a file.
struct RangeOutcome {
  enum class Kind : std::uint8_t { absent, one, several, unsatisfiable };
  Kind kind = Kind::absent;
  std::vector<ByteRange> ranges;  ///< one entry for `one`, two or more for `several`
};

/// Reads the first Range field value (nothing when the request has none)
/// against a file of `length` bytes.
RangeOutcome parse_byte_ranges(std::optional<std::string_view> value, std::uint64_t length);

}  // namespace velmarin::static_files
