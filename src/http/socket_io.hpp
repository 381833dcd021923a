#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmarin::http {

/// What one non-blocking socket call did.
struct SocketResult {
  enum class State : std::uint8_t {
    done,         ///< `bytes` were read or written
    would_block,  ///< nothing now; wait for readiness
    end,          ///< reading: the peer has ended its sending direction
    failed,       ///< the socket failed (reset, closed, ...), or a write took nothing
  };
  State state = State::failed;
  std::size_t bytes = 0;
};

/// One non-blocking read into `into`. Zero bytes read is the end of stream.
SocketResult read_socket(int fd, std::span<char> into) noexcept;

/// One non-blocking gathered write (no SIGPIPE). A write that takes zero
/// bytes of a non-empty gather is a failure.
SocketResult write_socket(int fd, std::span<const iovec> pieces) noexcept;

/// An iovec over constant bytes.
inline iovec piece_of(std::string_view bytes) noexcept {
  return {const_cast<char*>(bytes.data()), bytes.size()};
}

/// Bytes written to the socket that the peer has not acknowledged yet;
/// nothing where the socket cannot tell.
std::optional<std::size_t> unacknowledged_bytes(int fd) noexcept;

/// Drops the first `written` bytes from a gather, in place; returns what is left.
std::span<iovec> advance_pieces(std::span<iovec> pieces, std::size_t written) noexcept;

}  // namespace velmarin::http
