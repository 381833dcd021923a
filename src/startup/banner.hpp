/*
 * Holds the fixed texts of the start-up banner as compile-time views of string literals; none ends
 * in a newline, which print_line adds.
 */
#pragma once

#include <string_view>

namespace velmarin::startup {

/// The rule line of the start-up banner: 52 "-".
inline constexpr std::string_view BANNER_RULE =
    "----------------------------------------------------";
// Checked at compile time: changing the number of dashes stops the build until the 52 here is
// changed with it.
static_assert(BANNER_RULE.size() == 52);

inline constexpr std::string_view BANNER_STARTING =
    "Starting Velmarin Free 8 server powered by C++20 on its own epoll event loops.";
inline constexpr std::string_view BANNER_BROWSER_OPENED =
    "Default web browser opened! url: http://localhost:5500";
inline constexpr std::string_view BANNER_BROWSER_NOT_OPENED =
    "Default web browser not opened! Open it manually and run url: http://localhost:5500";
inline constexpr std::string_view BANNER_HOW_TO_STOP =
    "Press CTRL+C or CTRL+X to cancel the server.";
inline constexpr std::string_view BANNER_CREDIT =
    "Velmarin Free 8 runs on your own machine; nothing leaves it.";

}  // namespace velmarin::startup
