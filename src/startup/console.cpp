/*
 * Writes a line past any stdio buffer: text and newline go to writev together, and a short write
 * resumes where it stopped.
 */
#include "startup/console.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace velmarin::startup {

std::error_code print_line(std::string_view line) noexcept {
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
  int first = 0;
  while (first < 2) {
    const ssize_t written = ::writev(STDOUT_FILENO, parts + first, 2 - first);
    if (written < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (written == 0) return std::make_error_code(std::errc::io_error);
    // For a 5-byte line, 3 bytes written leave its last 2 and the newline; 5 written leave the
    // newline alone.
    auto left = static_cast<std::size_t>(written);
    while (first < 2 && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace velmarin::startup
