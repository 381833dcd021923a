#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/http_date.hpp"

namespace velmarin::static_files {

using http::HttpDate;

/// Evaluates If-Unmodified-Since (412) and then If-Modified-Since (304)
/// against the file's modification time in whole seconds. `modified` is
/// nothing when the file's time cannot be written as an HTTP date.
/// Returns the status that ends the request, or nothing to go on.
std::optional<std::uint16_t> evaluate_preconditions(
    std::optional<std::string_view> if_unmodified_since,
    std::optional<std::string_view> if_modified_since, std::optional<HttpDate> modified) noexcept;

/// Whether a Range may be honoured given the request's If-Range value: only
/// when there is none, or when it is an HTTP-date equal to `modified`.
bool if_range_allows_range(std::optional<std::string_view> if_range,
                           std::optional<HttpDate> modified) noexcept;

}  // namespace velmarin::static_files
