#include "browser/browser_command.hpp"

#include <algorithm>
#include <array>

namespace velmarin::browser {

namespace {

/// Separates the commands of a `BROWSER` value.
constexpr char COMMAND_SEPARATOR = ':';

/// Separates the words of one command.
constexpr std::string_view WORD_SEPARATORS = " \t\n\v\f\r";

/// Programs known to run inside the terminal rather than open a window.
constexpr std::array<std::string_view, 6> TERMINAL_BROWSERS = {"lynx",   "links", "links2",
                                                               "elinks", "w3m",   "browsh"};

/// Splits `text` at every `separator` byte, dropping empty pieces.
std::vector<std::string_view> split_nonempty(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

/// Substitutes the escapes of one word in a single left-to-right pass, so that
/// the URL and the results of "%%" and "%c" are never scanned again.
std::string substitute(std::string_view word, std::string_view url, bool& used_url) {
  std::string result;
  result.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%' || i + 1 == word.size()) {
      result += word[i];
      continue;
    }
    switch (word[i + 1]) {
      case 's':
        result += url;
        used_url = true;
        ++i;
        break;
      case 'c':
        result += COMMAND_SEPARATOR;
        ++i;
        break;
      case '%':
        result += '%';
        ++i;
        break;
      default:
        // An unknown escape stays as written.
        result += '%';
        break;
    }
  }
  return result;
}

}  // namespace

std::vector<Command> expand_browser_variable(std::string_view browser, std::string_view url) {
  std::vector<Command> commands;
  for (const std::string_view entry :
       split_nonempty(browser, std::string_view(&COMMAND_SEPARATOR, 1))) {
    Command command;
    bool used_url = false;
    for (const std::string_view word : split_nonempty(entry, WORD_SEPARATORS)) {
      command.push_back(substitute(word, url, used_url));
    }
    if (command.empty()) continue;  // an entry of blanks only
    if (!used_url) command.emplace_back(url);
    commands.push_back(std::move(command));
  }
  return commands;
}

std::vector<Command> default_opener_commands(std::string_view url, bool has_display,
                                             bool has_terminal) {
  const std::string link(url);
  std::vector<Command> commands;
  if (has_display) {
    commands.push_back({"xdg-open", link});
    commands.push_back({"gio", "open", link});
    commands.push_back({"x-www-browser", link});
    commands.push_back({"sensible-browser", link});
  }
  if (has_terminal) {
    for (const char* program : {"www-browser", "w3m", "lynx", "elinks", "links"}) {
      commands.push_back({program, link});
    }
  }
  return commands;
}

bool is_terminal_browser(std::string_view resolved_path) {
  const std::size_t slash = resolved_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? resolved_path : resolved_path.substr(slash + 1);
  return std::find(TERMINAL_BROWSERS.begin(), TERMINAL_BROWSERS.end(), name) !=
         TERMINAL_BROWSERS.end();
}

}  // namespace velmarin::browser
