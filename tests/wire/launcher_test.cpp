#include "browser/launcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmarin::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view URL = "http://localhost:5500";

/// Bound on waiting for a detached script's marker; reached only when the launcher is broken.
constexpr auto DETACHED_SCRIPT_DEADLINE = 10s;

/// How often the marker of a detached script is looked for.
constexpr auto MARKER_POLL_INTERVAL = 10ms;

/// The environment variables that the launcher reads.
constexpr std::array<const char*, 5> LAUNCHER_VARIABLES = {"PATH", "BROWSER", "DISPLAY",
                                                           "WAYLAND_DISPLAY", "TERM"};

/// Points one of our descriptors somewhere else while the object lives.
class RedirectedFd {
 public:
  RedirectedFd(int target, int replacement) : target_(target), saved_(::dup(target)) {
    ::dup2(replacement, target_);
  }
  ~RedirectedFd() {
    ::dup2(saved_, target_);
    ::close(saved_);
  }
  RedirectedFd(const RedirectedFd&) = delete;
  RedirectedFd& operator=(const RedirectedFd&) = delete;

 private:
  int target_;
  int saved_;
};

/// Whether this process has no child left, neither running nor a zombie.
bool has_no_children() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

/// Runs each test with a private PATH holding only the test's scripts, so no
/// real browser or opener of the machine ever starts, and with the other
/// variables that the launcher reads unset; all are restored afterwards.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "launcher-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* name : LAUNCHER_VARIABLES) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    ::setenv("PATH", dir_.c_str(), 1);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  /// Writes an executable shell script into `directory`. PATH holds only the
  /// test's scripts, so the scripts use shell built-ins alone.
  void write_script(const fs::path& directory, const std::string& name, const std::string& body) {
    fs::create_directories(directory);
    const fs::path path = directory / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }

  /// Writes a script that records its arguments (one a line) in NAME.args and
  /// its parent process in NAME.parent, leaves NAME.done and then runs `tail`.
  void write_recorder(const std::string& name, const std::string& tail = "exit 0\n",
                      const fs::path& directory = {}) {
    const std::string record = "'" + (dir_ / name).string();
    write_script(directory.empty() ? dir_ : directory, name,
                 "printf '%s\\n' \"$@\" > " + record + ".args'\n" +  //
                     "echo \"$PPID\" > " + record + ".parent'\n" +   //
                     ": > " + record + ".done'\n" + tail);
  }

  /// Whether the script `name` has run (its marker exists).
  bool has_run(const std::string& name) const { return fs::exists(dir_ / (name + ".done")); }

  /// Waits until a detached script has left its marker.
  bool wait_until_run(const std::string& name) const {
    const auto deadline = std::chrono::steady_clock::now() + DETACHED_SCRIPT_DEADLINE;
    while (!has_run(name)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(MARKER_POLL_INTERVAL);
    }
    return true;
  }

  /// The contents of a file in the test's directory.
  std::string read(const std::string& file_name) const {
    std::ifstream file(dir_ / file_name);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
  }

  /// The arguments a recorder was given, one a line.
  std::string arguments_of(const std::string& name) const { return read(name + ".args"); }

  /// The parent process a recorder saw.
  std::string parent_of(const std::string& name) const { return read(name + ".parent"); }

  fs::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

/// This process's id as a recorder writes it.
std::string our_pid_line() { return std::to_string(::getpid()) + "\n"; }

TEST_F(LauncherTest, StartsTheBrowserOfBrowserDetachedWithTheUrl) {
  write_recorder("recorder");
  ::setenv("BROWSER", "recorder --new-window %s", 1);
  EXPECT_TRUE(open_browser(URL));
  ASSERT_TRUE(wait_until_run("recorder"));
  EXPECT_EQ(arguments_of("recorder"), "--new-window\n" + std::string(URL) + "\n");
  EXPECT_NE(parent_of("recorder"), our_pid_line());
}

TEST_F(LauncherTest, PassesTheUrlAsOneUntouchedArgument) {
  write_recorder("recorder");
  ::setenv("BROWSER", "recorder", 1);
  const std::string url = "http://localhost:5500/?q=$(kill -9 $$)&r=`exit 3`;a|b 'c' \"d\" *";
  EXPECT_TRUE(open_browser(url));
  ASSERT_TRUE(wait_until_run("recorder"));
  EXPECT_EQ(arguments_of("recorder"), url + "\n");
}

TEST_F(LauncherTest, FailsWhenNoCommandCanBeStarted) {
  std::ofstream(dir_ / "not-executable") << "#!/bin/sh\nexit 0\n";
  fs::create_directory(dir_ / "a-directory");
  const std::vector<std::optional<std::string>> values = {
      std::nullopt,
      "",
      "::",
      "missing-program",
      "/nonexistent/dir/program",
      "not-executable",
      "a-directory",
      (dir_ / "a-directory").string(),
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("(unset)"));
    if (value) {
      ::setenv("BROWSER", value->c_str(), 1);
    } else {
      ::unsetenv("BROWSER");
    }
    EXPECT_FALSE(open_browser(URL));
  }
  EXPECT_TRUE(has_no_children());
}

TEST_F(LauncherTest, TriesTheNextCommandAfterAFailure) {
  write_recorder("w3m", "exit 1\n");
  write_recorder("recorder");
  ::setenv("BROWSER", "missing-program:w3m:recorder %s", 1);
  EXPECT_TRUE(open_browser(URL));
  EXPECT_TRUE(has_run("w3m"));
  ASSERT_TRUE(wait_until_run("recorder"));
  EXPECT_EQ(arguments_of("recorder"), std::string(URL) + "\n");
}

TEST_F(LauncherTest, DetachedBrowserIsCutOffFromTheServer) {
  // A descriptor of ours that is not close-on-exec must still not reach the browser.
  const fs::path leak_path = dir_ / "leak";
  const int leaked = ::open(leak_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);
  const int console = ::open((dir_ / "console").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(console, 0);
  // The probe looks at its own descriptors before redirecting anything.
  const std::string probe_script =
      "echo probe-stdout\n"
      "echo probe-stderr >&2\n"
      "found=\n"
      "[ /proc/$$/fd/0 -ef /dev/null ] && found=\"$found stdin=null\"\n"
      "[ /proc/$$/fd/1 -ef /dev/null ] && found=\"$found stdout=null\"\n"
      "[ /proc/$$/fd/2 -ef /dev/null ] && found=\"$found stderr=null\"\n"
      "[ /proc/$$/fd/" +
      std::to_string(leaked) + " -ef '" + leak_path.string() +
      "' ] && found=\"$found inherited\"\n"
      "read -r stat < /proc/$$/stat\n"
      "set -- $stat\n"
      "echo \"$found session=$6\" > '" +
      (dir_ / "probe.args").string() + "'\n: > '" + (dir_ / "probe.done").string() + "'\n";
  write_script(dir_, "probe", probe_script);
  ::setenv("BROWSER", "probe", 1);

  bool opened = false;
  bool ran = false;
  {
    RedirectedFd out(STDOUT_FILENO, console);
    RedirectedFd err(STDERR_FILENO, console);
    opened = open_browser(URL);
    ran = wait_until_run("probe");
  }
  ::close(console);
  ::close(leaked);

  EXPECT_TRUE(opened);
  ASSERT_TRUE(ran);
  EXPECT_EQ(read("console"), "");
  const std::string probe = arguments_of("probe");
  const std::size_t session = probe.find("session=");
  ASSERT_NE(session, std::string::npos);
  EXPECT_EQ(probe.substr(0, session), " stdin=null stdout=null stderr=null ");
  EXPECT_NE(probe.substr(session), "session=" + std::to_string(::getsid(0)) + "\n");
  EXPECT_TRUE(has_no_children());
}

TEST_F(LauncherTest, WaitsForATerminalBrowserAndJudgesItsExitStatus) {
  struct Case {
    std::string tail;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"exit 0\n", true},
      {"exit 1\n", false},
      {"exit 7\n", false},
      {"kill -KILL $$\n", false},
      // It shares our console: its standard output is ours.
      {"[ /proc/$$/fd/1 -ef /proc/$PPID/fd/1 ] || exit 9\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    write_recorder("w3m", c.tail);
    fs::remove(dir_ / "w3m.done");
    ::setenv("BROWSER", "w3m -N", 1);
    EXPECT_EQ(open_browser(URL), c.expected);
    // Already done on return, run by us and reaped: it was waited for.
    EXPECT_TRUE(has_run("w3m"));
    EXPECT_EQ(parent_of("w3m"), our_pid_line());
    EXPECT_EQ(arguments_of("w3m"), "-N\n" + std::string(URL) + "\n");
    EXPECT_TRUE(has_no_children());
  }
}

TEST_F(LauncherTest, JudgesTheKindOfBrowserByTheProgramALinkLeadsTo) {
  write_recorder("w3m");
  write_recorder("recorder");
  fs::create_symlink(dir_ / "w3m", dir_ / "www-browser");
  fs::create_symlink(dir_ / "recorder", dir_ / "lynx");

  ::setenv("BROWSER", "www-browser", 1);
  EXPECT_TRUE(open_browser(URL));
  EXPECT_TRUE(has_run("w3m"));
  EXPECT_EQ(parent_of("w3m"), our_pid_line());

  ::setenv("BROWSER", "lynx", 1);
  EXPECT_TRUE(open_browser(URL));
  ASSERT_TRUE(wait_until_run("recorder"));
  EXPECT_NE(parent_of("recorder"), our_pid_line());
}

TEST_F(LauncherTest, FallsBackToTheDesktopOpenersWithADisplay) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::string opener;
    std::optional<std::string> expected_arguments;  ///< nothing: the launch fails
  };
  const std::string url(URL);
  const std::vector<Case> cases = {
      {{{"DISPLAY", ":0"}}, "xdg-open", url + "\n"},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, "gio", "open\n" + url + "\n"},
      {{{"DISPLAY", ":0"}, {"BROWSER", "missing-program"}}, "x-www-browser", url + "\n"},
      {{{"DISPLAY", ":0"}}, "sensible-browser", url + "\n"},
      {{{"DISPLAY", ""}}, "xdg-open", std::nullopt},
      {{}, "xdg-open", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.opener + " in case " + std::to_string(i));
    // Each case has a directory of its own holding only its opener.
    const fs::path bin = dir_ / ("bin" + std::to_string(i));
    write_recorder(c.opener, "exit 0\n", bin);
    fs::remove(dir_ / (c.opener + ".done"));
    ::setenv("PATH", bin.c_str(), 1);
    for (const char* name : {"BROWSER", "DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
    for (const auto& [name, value] : c.variables) ::setenv(name.c_str(), value.c_str(), 1);

    EXPECT_EQ(open_browser(URL), c.expected_arguments.has_value());
    if (c.expected_arguments) {
      ASSERT_TRUE(wait_until_run(c.opener));
      EXPECT_EQ(arguments_of(c.opener), *c.expected_arguments);
    }
  }
}

TEST_F(LauncherTest, FallsBackToATerminalBrowserOnlyOnARealTerminal) {
  write_recorder("w3m");
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ::setenv("TERM", "xterm", 1);
  {
    RedirectedFd in(STDIN_FILENO, null_fd);
    RedirectedFd out(STDOUT_FILENO, null_fd);
    EXPECT_FALSE(open_browser(URL));
  }
  ::close(null_fd);
  EXPECT_FALSE(has_run("w3m"));

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  bool on_dumb_terminal = true;
  bool on_terminal = false;
  {
    RedirectedFd in(STDIN_FILENO, terminal);
    RedirectedFd out(STDOUT_FILENO, terminal);
    ::setenv("TERM", "dumb", 1);
    on_dumb_terminal = open_browser(URL);
    ::setenv("TERM", "xterm", 1);
    on_terminal = open_browser(URL);
  }
  ::close(terminal);
  ::close(master);
  EXPECT_FALSE(on_dumb_terminal);
  EXPECT_TRUE(on_terminal);
  EXPECT_TRUE(has_run("w3m"));
  EXPECT_EQ(parent_of("w3m"), our_pid_line());
}

}  // namespace
}  // namespace velmarin::browser
