#include "static_files/preconditions.hpp"

namespace velmarin::static_files {

using http::read_http_date;

namespace {
constexpr std::uint16_t STATUS_NOT_MODIFIED = 304;
constexpr std::uint16_t STATUS_PRECONDITION_FAILED = 412;

/// The date a field carries; a missing or invalid field counts as absent.
std::optional<HttpDate> field_date(std::optional<std::string_view> value) noexcept {
  if (!value) return std::nullopt;
  return read_http_date(*value);
}
}  // namespace

// A file whose time cannot be written as an HTTP date has no last-modified:
// nobody can have seen it unmodified since a date (so If-Unmodified-Since
// fails), and no date says it is unchanged (so If-Modified-Since does not apply).
std::optional<std::uint16_t> evaluate_preconditions(
    std::optional<std::string_view> if_unmodified_since,
    std::optional<std::string_view> if_modified_since, std::optional<HttpDate> modified) noexcept {
  if (const auto date = field_date(if_unmodified_since)) {
    if (!modified || *modified > *date) return STATUS_PRECONDITION_FAILED;
  }
  if (const auto date = field_date(if_modified_since)) {
    if (modified && *modified <= *date) return STATUS_NOT_MODIFIED;
  }
  return std::nullopt;
}

// Resuming a download is only safe when the client's copy is the current file;
// the mount sends no entity tags, so only an exact last-modified date proves that.
bool if_range_allows_range(std::optional<std::string_view> if_range,
                           std::optional<HttpDate> modified) noexcept {
  if (!if_range) return true;
  const auto date = read_http_date(*if_range);
  return date && modified && *date == *modified;
}

}  // namespace velmarin::static_files
