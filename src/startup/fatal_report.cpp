/*
 * Turns a failed start-up step into a readable report on standard error. FatalError::from reduces
 * an error code to kind, text and optional number; report_fatal adds the calling thread's name and
 * the source location, has format_fatal_report build the whole text, then writes it straight to
 * the descriptor.
 */
#include "startup/fatal_report.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/thread_name.hpp"

namespace velmarin::startup {

namespace {

/// Names for the operating-system errors that start-up can meet; others are
/// named by their number.
std::string os_error_kind(int number) {
  switch (number) {
    case EADDRINUSE:
      return "address in use";
    case EADDRNOTAVAIL:
      return "address not available";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    case ENOMEM:
      return "out of memory";
    case EAGAIN:
      return "resource temporarily unavailable";
    case EPIPE:
      return "broken pipe";
    case EBADF:
      return "bad file descriptor";
    case EINVAL:
      return "invalid input";
    case EAFNOSUPPORT:
      return "address family not supported";
    case ENOSPC:
      return "no space left";
    case EIO:
      return "input/output error";
    default:
      return "os error";
  }
}

// On Linux the first thread's kernel id equals the process id; other threads have ids of their
// own.
bool is_main_thread() noexcept { return ::syscall(SYS_gettid) == ::getpid(); }

}  // namespace

FatalError FatalError::from(const std::error_code& error) {
  // Both categories carry errno values on Linux, so strerror can describe them. EADDRINUSE, 98 on
  // most architectures, gives kind "address in use" and os_error 98.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return {os_error_kind(error.value()), std::strerror(error.value()), error.value()};
  }
  // Numbers of other categories are not errno values, so none is kept and the report leaves out
  // its "(os error n)" part.
  return {error.category().name(), error.message(), std::nullopt};
}

// Strips repeated prefixes, so "././src/a.cpp" becomes "src/a.cpp". The result is a view into the
// caller's characters and must not outlive them.
std::string_view report_path(std::string_view file_name) noexcept {
  while (file_name.starts_with("./")) file_name.remove_prefix(2);
  return file_name;
}

std::string format_fatal_report(std::string_view thread_name, std::source_location where,
                                std::string_view message, const FatalError& error) {
  std::string report;
  report.append("thread '").append(thread_name).append("' failed at ");
  report.append(report_path(where.file_name())).append(":").append(std::to_string(where.line()));
  report.append(":").append(std::to_string(where.column())).append("\n");
  report.append(message).append(": ").append(error.kind).append(": ").append(error.text);
  if (error.os_error)
    report.append(" (os error ").append(std::to_string(*error.os_error)).append(")");
  report.append("\n");
  report.append(
      "hint: to obtain a stack trace, run the program under gdb "
      "(gdb -ex run --args velmarin-server) and type \"bt\" after the failure\n");
  return report;
}

void report_fatal(std::string_view message, const FatalError& error,
                  std::source_location where) noexcept {
  // Building the strings can throw, and an exception leaving this noexcept function would
  // terminate the program.
  try {
    const std::string name =
        is_main_thread() ? std::string("main") : runtime::current_thread_name();
    const std::string report = format_fatal_report(name, where, message, error);
    std::size_t written = 0;
    while (written < report.size()) {
      const ssize_t n = ::write(STDERR_FILENO, report.data() + written, report.size() - written);
      if (n < 0 && errno == EINTR) continue;
      // Any other failure, or a write of nothing, ends the loop: there is nowhere left to report
      // it.
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  } catch (...) {
    // Nothing more can be said when even the report cannot be built.
  }
}

}  // namespace velmarin::startup
