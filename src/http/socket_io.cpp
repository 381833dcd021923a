/*
 * Turns the results of recv and sendmsg into SocketResult states, so that errno need not be read
 * outside. After a partial write, its `bytes` count goes to advance_pieces, which returns the
 * gather for the next write_socket call.
 */
#include "http/socket_io.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace velmarin::http {

namespace {
bool is_would_block(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }
}  // namespace

SocketResult read_socket(int fd, std::span<char> into) noexcept {
  for (;;) {
    // The flags do not ask for non-blocking, so `fd` must already be in that mode.
    const ssize_t n = ::recv(fd, into.data(), into.size(), 0);
    if (n > 0) return {SocketResult::State::done, static_cast<std::size_t>(n)};
    if (n == 0) return {SocketResult::State::end, 0};
    // A signal interrupted the call before any byte moved, so repeating it loses nothing.
    if (errno == EINTR) continue;
    if (is_would_block(errno)) return {SocketResult::State::would_block, 0};
    return {SocketResult::State::failed, 0};
  }
}

SocketResult write_socket(int fd, std::span<const iovec> pieces) noexcept {
  msghdr message{};
  // sendmsg only reads the iovecs; the cast is needed because msg_iov is not const.
  message.msg_iov = const_cast<iovec*>(pieces.data());
  message.msg_iovlen = pieces.size();
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n > 0) return {SocketResult::State::done, static_cast<std::size_t>(n)};
    if (n == 0) return {SocketResult::State::failed, 0};
    if (errno == EINTR) continue;
    if (is_would_block(errno)) return {SocketResult::State::would_block, 0};
    return {SocketResult::State::failed, 0};
  }
}

std::optional<std::size_t> unacknowledged_bytes(int fd) noexcept {
  int bytes = 0;
  if (::ioctl(fd, SIOCOUTQ, &bytes) != 0 || bytes < 0) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

std::span<iovec> advance_pieces(std::span<iovec> pieces, std::size_t written) noexcept {
  std::size_t first = 0;
  // With pieces of 10 and 5 bytes and 12 written, the first is skipped and the second keeps its
  // last 3. Leading empty pieces are skipped too, even when `written` is 0.
  while (first < pieces.size() && written >= pieces[first].iov_len) {
    written -= pieces[first].iov_len;
    ++first;
  }
  pieces = pieces.subspan(first);
  if (!pieces.empty() && written > 0) {
    pieces[0].iov_base = static_cast<char*>(pieces[0].iov_base) + written;
    pieces[0].iov_len -= written;
  }
  return pieces;
}

}  // namespace velmarin::http
