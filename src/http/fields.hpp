#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmarin::http {

/// The value of a header field line: a text of its own (a date, a
/// location), or a constant text referred to (a media type, a page's content
/// type), which costs no copy: most fields of a reply have one.
class FieldValue {
 public:
  FieldValue() = default;
  FieldValue(std::string text) : owned_(std::move(text)) {}
  FieldValue(const char* text) : owned_(text) {}
  /// `text` has static storage duration; referred to, never copied.
  static FieldValue constant(std::string_view text) noexcept {
    FieldValue value;
    value.constant_ = text;
    value.is_constant_ = true;
    return value;
  }

  std::string_view view() const noexcept { return is_constant_ ? constant_ : owned_; }
  operator std::string_view() const noexcept { return view(); }
  friend bool operator==(const FieldValue& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::string owned_;
  std::string_view constant_;
  bool is_constant_ = false;
};

/// One header field line: the name with its case as received (or as a reply
/// spells it) and the value without surrounding whitespace.
struct HeaderField {
  std::string name;
  FieldValue value;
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
