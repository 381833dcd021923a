/*
 * Fills a buffer by repeating pread after short reads, keeping the bytes already placed when a
 * later one fails.
 */
#include "runtime/read_at.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "runtime/blocking_pool.hpp"

namespace velmarin::runtime {

ReadAtResult read_at(const UniqueFd& file, std::span<char> into, std::uint64_t offset) noexcept {
  ReadAtResult result;
  while (result.bytes < into.size()) {
    const std::uint64_t at = offset + result.bytes;
    // Past this limit the cast to off_t below would turn negative.
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      result.error = EOVERFLOW;
      break;
    }
    const BlockingCall call;
    const ssize_t n = ::pread(file.get(), into.data() + result.bytes, into.size() - result.bytes,
                              static_cast<off_t>(at));
    if (n > 0) {
      result.bytes += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // The loop never asks for zero bytes, so 0 means end of file.
      break;
    } else if (errno != EINTR) {
      // Saved before `call` is destroyed, which could change errno.
      result.error = errno;
      break;
    }
  }
  return result;
}

}  // namespace velmarin::runtime
