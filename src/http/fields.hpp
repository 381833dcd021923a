#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmarin::http {

/// One header field line: the name with its case as received (or as a reply
/// spells it) and the value without surrounding whitespace.
struct HeaderField {
  std::string name;
  std::string value;
};

/// Field lines in order; repeated names are kept as separate entries.
using HeaderFields = std::vector<HeaderField>;

/// ASCII case-insensitive equality, used for field names and tokens. Inline:
/// most calls compare names of different lengths and end at the first test.
inline bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i];
    const char y = b[i];
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20)) return false;
    const char lower = static_cast<char>(x | 0x20);
    if (lower < 'a' || lower > 'z') return false;
  }
  return true;
}

/// The value of the first field line with this name, if there is one; for
/// the fields of a request or of a reply.
template <typename Fields>
std::optional<std::string_view> find_field(const Fields& fields, std::string_view name) noexcept {
  for (const auto& field : fields) {
    if (iequals(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

}  // namespace velmarin::http
