/*
 * Pins down how a BROWSER value becomes commands, which openers are offered by default and which
 * programs count as terminal browsers. The expansion tests compare whole argument lists, so word
 * boundaries and the order of commands matter as much as the text. The tests judge returned values
 * alone and start no browser.
 */
#include "browser/browser_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmarin::browser {
namespace {

constexpr std::string_view URL = "http://localhost:5500";

struct ExpansionCase {
  std::string browser;
  std::vector<Command> expected;
};

TEST(ExpandBrowserVariable, SplitsSubstitutesAndAppendsTheUrl) {
  const std::string url(URL);
  // Colons separate commands and blanks separate words before escapes are replaced, so the colon
  // from "%c" splits nothing. Escapes are read from left to right: "%%%s" is "%%", giving "%",
  // then "%s", giving the URL. Each command without its own "%s" gets the URL as a last argument,
  // as "first" and "third" do beside "second %s".
  const std::vector<ExpansionCase> cases = {
      {"firefox", {{"firefox", url}}},
      {"firefox %s", {{"firefox", url}}},
      {"firefox --new-tab=%s --profile x", {{"firefox", "--new-tab=" + url, "--profile", "x"}}},
      {"open %s %s", {{"open", url, url}}},
      {"first:second %s:third", {{"first", url}, {"second", url}, {"third", url}}},
      // Empty and blank entries are skipped, blanks of every kind separate words.
      {"", {}},
      {":::", {}},
      {" : \t :", {}},
      {"::lynx::", {{"lynx", url}}},
      {"  lynx \t -dump\n", {{"lynx", "-dump", url}}},
      // Escapes: "%c" and "%%" do not count as the URL, so it is still appended.
      {"echo %c", {{"echo", ":", url}}},
      {"echo 100%%", {{"echo", "100%", url}}},
      {"echo %%s", {{"echo", "%s", url}}},
      {"echo %%%s", {{"echo", "%" + url}}},
      {"echo %cs", {{"echo", ":s", url}}},
      {"host%c%s", {{"host:" + url}}},
      // Unknown escapes and a trailing "%" are kept as written.
      {"echo %x 5% %", {{"echo", "%x", "5%", "%", url}}},
  };
  for (const ExpansionCase& c : cases) {
    // Names the failing row, since all rows share one assertion.
    SCOPED_TRACE("BROWSER=\"" + c.browser + "\"");
    EXPECT_EQ(expand_browser_variable(c.browser, URL), c.expected);
  }
}

TEST(ExpandBrowserVariable, NeverRescansOrSplitsTheUrl) {
  // A URL carrying escapes, separators and blanks stays one argument, verbatim.
  const std::string url = "http://h:1/a b%s%c%%;$(x)";
  // Substituting before splitting would break this URL at its colons and its blank, and a second
  // pass would replace the "%s" inside it. Both the substituted and the appended form must keep it
  // whole.
  EXPECT_EQ(expand_browser_variable("open %s", url), std::vector<Command>({{"open", url}}));
  EXPECT_EQ(expand_browser_variable("open", url), std::vector<Command>({{"open", url}}));
}

TEST(DefaultOpenerCommands, OffersGraphicalOpenersFirstThenTerminalBrowsers) {
  const std::string url(URL);
  const std::vector<Command> graphical = {
      {"xdg-open", url}, {"gio", "open", url}, {"x-www-browser", url}, {"sensible-browser", url}};
  const std::vector<Command> terminal = {
      {"www-browser", url}, {"w3m", url}, {"lynx", url}, {"elinks", url}, {"links", url}};
  // The expected order is the order of preference: with both kinds allowed, each graphical opener
  // comes before the first terminal browser.
  std::vector<Command> both = graphical;
  both.insert(both.end(), terminal.begin(), terminal.end());

  // The first flag admits the graphical openers and the second the terminal ones; with neither,
  // the list is empty.
  EXPECT_EQ(default_opener_commands(URL, true, false), graphical);
  EXPECT_EQ(default_opener_commands(URL, false, true), terminal);
  EXPECT_EQ(default_opener_commands(URL, true, true), both);
  EXPECT_TRUE(default_opener_commands(URL, false, false).empty());
}

TEST(IsTerminalBrowser, JudgesByTheFileName) {
  // The directory plays no part: a bare name, a relative path and an absolute path give the same
  // answer.
  for (const char* path : {"/usr/bin/lynx", "/usr/bin/links", "/usr/bin/links2", "/usr/bin/elinks",
                           "/usr/bin/w3m", "/opt/browsh/browsh", "w3m", "./lynx"}) {
    EXPECT_TRUE(is_terminal_browser(path)) << path;
  }
  // "w3mman" shows that a matching prefix is not enough, and "/lynx/firefox" that a directory name
  // does not count. "www-browser" is offered among the terminal openers above, yet its name alone
  // does not make it a terminal browser. The last two paths have no file name at all.
  for (const char* path : {"/usr/bin/firefox", "/usr/bin/xdg-open", "/usr/bin/www-browser",
                           "/usr/bin/w3mman", "/usr/lib/w3m/cgi", "/lynx/firefox", "", "/"}) {
    EXPECT_FALSE(is_terminal_browser(path)) << path;
  }
}

}  // namespace
}  // namespace velmarin::browser
