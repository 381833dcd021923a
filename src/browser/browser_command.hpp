#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmarin::browser {

/// One program invocation: the program name or path first, then its arguments.
using Command = std::vector<std::string>;

/// Expands a `BROWSER` value for `url`: ":"-separated entries (empty ones
/// skipped), each split on whitespace, with "%s" (the URL), "%c" (":") and
/// "%%" ("%") substituted; an entry without "%s" gets the URL appended.
std::vector<Command> expand_browser_variable(std::string_view browser, std::string_view url);

/// The desktop's usual openers for `url`, in the order they are tried: the
/// graphical ones when a display is present, then the terminal browsers when
/// the console is a usable terminal.
std::vector<Command> default_opener_commands(std::string_view url, bool has_display,
                                             bool has_terminal);

/// Whether the program at `resolved_path` (symbolic links already resolved)
/// is a browser that runs in the terminal, judged by its file name.
bool is_terminal_browser(std::string_view resolved_path);

}  // namespace velmarin::browser
