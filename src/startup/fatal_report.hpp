#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

namespace velmarin::startup {

/// Exit status after a fatal start-up failure.
inline constexpr int FATAL_EXIT_STATUS = 101;

/// What a failed start-up step reports: the kind of the error, its text, and
/// for an operating-system error its number.
struct FatalError {
  std::string kind;
  std::string text;
  std::optional<int> os_error;

  /// The diagnostic form of an operating-system or library error code.
  static FatalError from(const std::error_code& error);
};

/// The source file as the report names it, relative to the project: build
/// flags may map the source directory to "." (Debian's do), which would
/// otherwise show as a leading "./".
std::string_view report_path(std::string_view file_name) noexcept;

/// The report's lines: "thread '<name>' failed at <file>:<line>:<column>",
/// "<message>: <kind>: <text> (os error <n>)", and a hint on stack traces.
std::string format_fatal_report(std::string_view thread_name, std::source_location where,
                                std::string_view message, const FatalError& error);

/// Writes the report for the calling thread to standard error.
void report_fatal(std::string_view message, const FatalError& error,
                  std::source_location where = std::source_location::current()) noexcept;

}  // namespace velmarin::startup
