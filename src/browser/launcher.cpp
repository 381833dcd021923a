#include "browser/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/browser_command.hpp"
#include "runtime/unique_fd.hpp"

namespace velmarin::browser {

namespace {

/// Where a detached browser's standard streams go, so nothing it prints reaches the console.
constexpr const char* DEV_NULL = "/dev/null";

/// The search path when PATH is unset (what execvp uses).
constexpr std::string_view DEFAULT_SEARCH_PATH = "/bin:/usr/bin";

/// The value of TERM for a terminal that cannot run full-screen programs.
constexpr std::string_view DUMB_TERMINAL = "dumb";

/// Exit status of a child that could not exec; the parent learns the cause
/// through the error pipe, so the value only has to be non-zero.
constexpr int EXEC_FAILED_STATUS = 127;

/// Descriptors to mark close-on-exec by hand when the limit is unknown.
constexpr int FALLBACK_MAX_FD = 1023;

/// The first descriptor above the standard streams.
constexpr int FIRST_NON_STANDARD_FD = STDERR_FILENO + 1;

using runtime::UniqueFd;

/// Moves a new close-on-exec descriptor above the standard streams, so that a
/// child putting its streams in place on 0-2 can never overwrite it.
int above_standard_streams(int fd) {
  if (fd < 0 || fd >= FIRST_NON_STANDARD_FD) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, FIRST_NON_STANDARD_FD);
  ::close(fd);
  return moved;
}

/// A copy of the environment taken once per launch: lookups and the children's
/// environment come from it, never from the live process environment.
class Environment {
 public:
  Environment() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      entries_.emplace_back(*entry);
    }
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  /// The value of `name` (the first definition, as getenv finds it).
  std::optional<std::string_view> find(std::string_view name) const {
    for (const std::string& entry : entries_) {
      const std::string_view view(entry);
      if (view.size() > name.size() && view[name.size()] == '=' && view.starts_with(name)) {
        return view.substr(name.size() + 1);
      }
    }
    return std::nullopt;
  }

  /// Whether `name` is set to a non-empty value.
  bool has_value(std::string_view name) const { return !find(name).value_or("").empty(); }

  /// A null-terminated array for execve, valid as long as this object.
  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

/// Everything a child needs between fork and exec, prepared beforehand so
/// that the child makes only async-signal-safe calls.
struct ExecPlan {
  const char* program;  ///< resolved path, handed to execve
  char* const* argv;
  char* const* envp;
  int stdio_fd;  ///< put on descriptors 0-2; -1 keeps the console
  int error_fd;  ///< close-on-exec pipe that receives errno when exec fails
  int max_fd;    ///< highest descriptor to mark by hand when close_range is missing
};

/// Tells the parent why the child could not exec, then ends the child.
[[noreturn]] void report_and_exit(int error_fd, int error) noexcept {
  [[maybe_unused]] const ssize_t written = ::write(error_fd, &error, sizeof error);
  ::_exit(EXEC_FAILED_STATUS);
}

/// The child's side: puts the standard streams in place and execs.
[[noreturn]] void exec_in_child(const ExecPlan& plan) noexcept {
  // The server ignores SIGPIPE, and an ignored signal stays ignored across
  // exec; the browser gets the default back, and no blocked signals.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t no_signals;
  ::sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);

  if (plan.stdio_fd >= 0) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      if (::dup2(plan.stdio_fd, fd) < 0) report_and_exit(plan.error_fd, errno);
    }
  }
  // No other descriptor of the server may stay open in the browser. The error
  // pipe is close-on-exec already, so marking (not closing) keeps it usable.
  if (::close_range(FIRST_NON_STANDARD_FD, UINT_MAX, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = FIRST_NON_STANDARD_FD; fd <= plan.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(plan.error_fd, errno);
}

/// Waits for the child `pid` to end; its wait status, or nothing on failure.
std::optional<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

/// Whether a wait status says the child exited with status 0.
bool exited_cleanly(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

/// Reads the error pipe until every writer has closed it: 0 when the exec
/// succeeded (the pipe closed on exec), otherwise the child's errno.
int read_exec_error(int fd) {
  int error = 0;
  std::size_t received = 0;
  auto* bytes = reinterpret_cast<char*>(&error);
  while (received < sizeof error) {
    const ssize_t n = ::read(fd, bytes + received, sizeof error - received);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  if (received == 0) return 0;
  return error != 0 ? error : EIO;
}

/// A close-on-exec pipe whose write end the child keeps until it execs.
struct ErrorPipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

/// Opens an error pipe, or nothing when no descriptors are left.
std::optional<ErrorPipe> make_error_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  ErrorPipe pipe{UniqueFd(above_standard_streams(fds[0])),
                 UniqueFd(above_standard_streams(fds[1]))};
  if (pipe.read_end.get() < 0 || pipe.write_end.get() < 0) return std::nullopt;
  return pipe;
}

/// Runs a terminal browser on the console and waits for it; true when it
/// exits with status 0.
bool run_in_foreground(ExecPlan plan) {
  auto pipe = make_error_pipe();
  if (!pipe) return false;
  plan.error_fd = pipe->write_end.get();
  const pid_t pid = ::fork();
  if (pid == 0) exec_in_child(plan);
  pipe->write_end.reset();
  if (pid < 0) return false;
  const int exec_error = read_exec_error(pipe->read_end.get());
  const auto status = wait_for(pid);
  return exec_error == 0 && exited_cleanly(status);
}

/// Starts a graphical browser or opener in a session of its own with its
/// streams on "/dev/null"; true once it has been started. It is never waited
/// for: an intermediate child starts it and exits at once, so the browser is
/// adopted by init and never lingers as a zombie of the server.
bool start_detached(ExecPlan plan) {
  UniqueFd dev_null(above_standard_streams(::open(DEV_NULL, O_RDWR | O_CLOEXEC)));
  if (dev_null.get() < 0) return false;
  auto pipe = make_error_pipe();
  if (!pipe) return false;
  plan.stdio_fd = dev_null.get();
  plan.error_fd = pipe->write_end.get();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setsid() < 0) report_and_exit(plan.error_fd, errno);
    // _Fork runs no fork handlers, which a child of a threaded process must not.
    const pid_t browser = ::_Fork();
    if (browser < 0) report_and_exit(plan.error_fd, errno);
    if (browser > 0) ::_exit(0);
    exec_in_child(plan);
  }
  pipe->write_end.reset();
  if (pid < 0) return false;
  const auto status = wait_for(pid);  // the intermediate child exits at once
  const int exec_error = read_exec_error(pipe->read_end.get());
  return exec_error == 0 && exited_cleanly(status);
}

/// Whether `path` names a regular file that may be executed.
bool is_executable_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

/// Finds a program the way execvp does: a name with "/" as it is, any other
/// in the directories of `search_path` (an empty entry is the working directory).
std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(search_path.find(':', start), search_path.size());
    const std::string_view directory = search_path.substr(start, end - start);
    std::string candidate(directory.empty() ? "." : directory);
    candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
    if (end == search_path.size()) return std::nullopt;
    start = end + 1;
  }
}

/// `path` with every symbolic link resolved (an alternatives link such as
/// www-browser then shows the real program), or `path` itself when that fails.
std::string real_path(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

/// Runs one command the way its kind of program needs; true on success.
bool try_command(const Command& command, const Environment& environment, int max_fd) {
  const auto program =
      find_program(command.front(), environment.find("PATH").value_or(DEFAULT_SEARCH_PATH));
  if (!program) return false;
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const ExecPlan plan{program->c_str(), argv.data(), environment.envp(), -1, -1, max_fd};
  return is_terminal_browser(real_path(*program)) ? run_in_foreground(plan) : start_detached(plan);
}

}  // namespace

bool open_browser(std::string_view url) {
  const Environment environment;
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int max_fd =
      open_max > 0 && open_max <= INT_MAX ? static_cast<int>(open_max - 1) : FALLBACK_MAX_FD;

  if (const auto browser = environment.find("BROWSER")) {
    for (const Command& command : expand_browser_variable(*browser, url)) {
      if (try_command(command, environment, max_fd)) return true;
    }
  }

  const bool has_display =
      environment.has_value("DISPLAY") || environment.has_value("WAYLAND_DISPLAY");
  // A terminal browser found on our own needs a real terminal to draw on; one
  // named in BROWSER is run whatever the console is, as the user asked.
  const auto term = environment.find("TERM");
  const bool has_terminal = term && !term->empty() && *term != DUMB_TERMINAL &&
                            ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
  for (const Command& command : default_opener_commands(url, has_display, has_terminal)) {
    if (try_command(command, environment, max_fd)) return true;
  }
  return false;
}

}  // namespace velmarin::browser
