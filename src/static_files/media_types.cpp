#include "static_files/media_types.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace velmarin::static_files {

namespace {

/// Extension to media type, generated from a common table plus our overrides.
constexpr MediaTypeRow MEDIA_TYPES[] = {
#include "static_files/media_types_table.inc"
};

constexpr bool is_lowercase_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Plain char may be signed, so the range test runs on the unsigned byte; blanks, control
    // characters and non-ASCII bytes fail it.
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F && !(c >= 'A' && c <= 'Z');
  });
}

constexpr bool rows_are_sorted_unique_lowercase() {
  for (std::size_t i = 0; i < std::size(MEDIA_TYPES); ++i) {
    if (MEDIA_TYPES[i].extension.empty() || !is_lowercase_ascii(MEDIA_TYPES[i].extension)) {
      return false;
    }
    // Strict less-than between neighbours rejects duplicates as well as misordered rows.
    if (i > 0 && !(MEDIA_TYPES[i - 1].extension < MEDIA_TYPES[i].extension)) return false;
  }
  return true;
}
static_assert(rows_are_sorted_unique_lowercase(),
              "media type rows must be lowercase, sorted by bytes and unique");

constexpr std::size_t longest_extension() {
  std::size_t longest = 0;
  for (const auto& row : MEDIA_TYPES) longest = std::max(longest, row.extension.size());
  return longest;
}

/// No extension longer than this can match, so lookups lowercase into a fixed buffer.
constexpr std::size_t MAX_EXTENSION_LENGTH = longest_extension();

/// For each byte, the first row whose extension begins with that byte or a
/// greater one (the last entry: the end), so that the binary search runs over
/// the rows of the key's first byte only: a sixth of the steps it takes over
/// every row.
constexpr std::array<std::uint16_t, 257> FIRST_ROW_OF_BYTE = [] {
  std::array<std::uint16_t, 257> first{};
  std::size_t row = 0;
  for (std::size_t byte = 0; byte < 257; ++byte) {
    while (row < std::size(MEDIA_TYPES) &&
           static_cast<unsigned char>(MEDIA_TYPES[row].extension.front()) < byte) {
      ++row;
    }
    first[byte] = static_cast<std::uint16_t>(row);
  }
  return first;
}();
static_assert(std::size(MEDIA_TYPES) <= 0xFFFF);

}  // namespace

std::span<const MediaTypeRow> media_type_rows() noexcept { return MEDIA_TYPES; }

std::string_view media_type_for_extension(std::string_view extension) noexcept {
  if (extension.empty() || extension.size() > MAX_EXTENSION_LENGTH) return DEFAULT_MEDIA_TYPE;
  std::array<char, MAX_EXTENSION_LENGTH> buffer{};
  std::transform(extension.begin(), extension.end(), buffer.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  });
  const std::string_view key(buffer.data(), extension.size());
  const auto first = static_cast<unsigned char>(key.front());
  const auto* const begin = std::begin(MEDIA_TYPES) + FIRST_ROW_OF_BYTE[first];
  const auto* const end = std::begin(MEDIA_TYPES) + FIRST_ROW_OF_BYTE[first + 1];
  // Every row in [begin, end) begins with the key's first byte.
  const std::string_view rest = key.substr(1);
  const auto* const row = std::lower_bound(
      begin, end, rest,
      [](const MediaTypeRow& r, std::string_view k) { return r.extension.substr(1) < k; });
  if (row == end || row->extension.substr(1) != rest) return DEFAULT_MEDIA_TYPE;
  return row->media_type;
}

std::string_view media_type_for(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  // Cutting the directories first keeps the dot in "v1.2/readme" from starting an extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name (".env"), not an extension.
  if (dot == std::string_view::npos || dot == 0) return DEFAULT_MEDIA_TYPE;
  // The last dot decides: "a.tar.gz" looks up "gz", and "a." looks up an empty extension, which
  // gets the default.
  return media_type_for_extension(name.substr(dot + 1));
}

}  // namespace velmarin::static_files
