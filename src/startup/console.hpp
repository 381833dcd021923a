#pragma once

#include <string_view>
#include <system_error>

namespace velmarin::startup {

/// Writes one line and its newline to standard output at once, whatever the
/// output is connected to, so every line is visible before the next step.
std::error_code print_line(std::string_view line) noexcept;

}  // namespace velmarin::startup
