#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace velmarin::http {

/// Field names that framing and connection management look at, in lowercase.
inline constexpr std::string_view CONTENT_LENGTH_FIELD = "content-length";
inline constexpr std::string_view TRANSFER_ENCODING_FIELD = "transfer-encoding";
inline constexpr std::string_view CONNECTION_FIELD = "connection";
inline constexpr std::string_view EXPECT_FIELD = "expect";
inline constexpr std::string_view DATE_FIELD = "date";

/// Byte classes of the HTTP/1 grammar, as bits of BYTE_CLASSES.
enum class ByteClass : std::uint16_t {
  tchar = 1 << 0,        ///< token character (RFC 9110 section 5.6.2)
  target = 1 << 1,       ///< may appear anywhere in a request-target
  path_char = 1 << 2,    ///< continues the path of a request-target
  query_char = 1 << 3,   ///< continues the query of a request-target
  field_value = 1 << 4,  ///< HTAB, SP, visible ASCII and obs-text
  scheme_char = 1 << 5,  ///< ALPHA, DIGIT, "+", "-", "." (RFC 3986 section 3.1)
  whitespace = 1 << 6,   ///< SP and HTAB
  hex_digit = 1 << 7,    ///< 0-9, A-F, a-f
  digit = 1 << 8,        ///< 0-9
  host_char = 1 << 9,    ///< unreserved and sub-delims of a host (RFC 3986 section 3.2.2)
};

/// Class bits for every byte value, so that each scan is one table look-up per byte.
inline constexpr std::array<std::uint16_t, 256> BYTE_CLASSES = [] {
  std::array<std::uint16_t, 256> table{};
  const auto add = [&table](unsigned from, unsigned to, ByteClass cls) {
    for (unsigned byte = from; byte <= to; ++byte) table[byte] |= static_cast<std::uint16_t>(cls);
  };
  const auto add_each = [&add](std::string_view bytes, ByteClass cls) {
    for (const char c : bytes)
      add(static_cast<unsigned char>(c), static_cast<unsigned char>(c), cls);
  };
  const auto remove_each = [&table](std::string_view bytes, ByteClass cls) {
    for (const char c : bytes) {
      table[static_cast<unsigned char>(c)] &=
          static_cast<std::uint16_t>(~static_cast<unsigned>(cls));
    }
  };

  add('0', '9', ByteClass::digit);
  for (const ByteClass cls : {ByteClass::tchar, ByteClass::scheme_char, ByteClass::hex_digit}) {
    add('0', '9', cls);
  }
  for (const ByteClass cls : {ByteClass::tchar, ByteClass::scheme_char}) {
    add('A', 'Z', cls);
    add('a', 'z', cls);
  }
  add('A', 'F', ByteClass::hex_digit);
  add('a', 'f', ByteClass::hex_digit);
  add_each("!#$%&'*+-.^_`|~", ByteClass::tchar);
  add_each("+-.", ByteClass::scheme_char);
  add('0', '9', ByteClass::host_char);
  add('A', 'Z', ByteClass::host_char);
  add('a', 'z', ByteClass::host_char);
  add_each("-._~!$&'()*+,;=", ByteClass::host_char);

  // Request-target bytes: no SP, control byte, "<", ">", DEL or non-ASCII byte.
  add(0x21, 0x3B, ByteClass::target);
  add(0x3D, 0x3D, ByteClass::target);
  add(0x3F, 0x7E, ByteClass::target);
  // Path and query continue over target bytes; "?" and "#" end a path, "#" ends a query, and the
  // grave accent in a path or the double quote in a query is refused.
  for (const ByteClass cls : {ByteClass::path_char, ByteClass::query_char}) {
    add(0x21, 0x3B, cls);
    add(0x3D, 0x3D, cls);
    add(0x3F, 0x7E, cls);
  }
  remove_each("?#`", ByteClass::path_char);
  remove_each("#\"", ByteClass::query_char);

  add_each("\t ", ByteClass::field_value);
  add(0x21, 0x7E, ByteClass::field_value);
  add(0x80, 0xFF, ByteClass::field_value);
  add_each("\t ", ByteClass::whitespace);
  return table;
}();

/// True when `c` belongs to `cls`.
constexpr bool in_class(char c, ByteClass cls) noexcept {
  return (BYTE_CLASSES[static_cast<unsigned char>(c)] & static_cast<std::uint16_t>(cls)) != 0;
}

/// The offset of the first byte at or after `from` outside `cls`, or text.size().
constexpr std::size_t skip_class(std::string_view text, std::size_t from, ByteClass cls) noexcept {
  while (from < text.size() && in_class(text[from], cls)) ++from;
  return from;
}

/// Text without leading and trailing SP and HTAB.
constexpr std::string_view trim_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && in_class(text[begin], ByteClass::whitespace)) ++begin;
  while (end > begin && in_class(text[end - 1], ByteClass::whitespace)) --end;
  return text.substr(begin, end - begin);
}

/// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// A non-empty run of decimal digits as a number; nothing when a byte is not a digit or the
/// number does not fit in 64 bits.
constexpr std::optional<std::uint64_t> parse_decimal(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (!in_class(c, ByteClass::digit)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace velmarin::http
