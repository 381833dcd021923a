#include "http/reply_handover.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "http/date_cache.hpp"
#include "http/socket_io.hpp"
#include "runtime/event_loop.hpp"

namespace velmarin::http {

namespace {

/// Most file bytes one call of send_pending writes, so that a client reading
/// a large file fast still leaves the pool's thread to others now and then.
constexpr std::uint64_t MOST_FILE_BYTES_PER_CALL = 4 * 1024 * 1024;

/// The head a pool thread encodes, kept for its next reply.
std::string& head_scratch() noexcept {
  thread_local std::string scratch;
  return scratch;
}

/// Writes `first`, `second` and then the file region, advancing each past
/// what went out.
SendState send_parts(int socket_fd, std::string_view& first, std::string_view& second,
                     FileRegion& file) noexcept {
  while (!first.empty() || !second.empty()) {
    std::array pieces{piece_of(first), piece_of(second)};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    // With file bytes to follow, the head waits in the socket to leave in the
    // same segment as the first of them.
    const int flags = MSG_NOSIGNAL | (file.length > 0 ? MSG_MORE : 0);
    const ssize_t n = ::sendmsg(socket_fd, &message, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return SendState::socket_full;
      file.file.reset();
      return SendState::failed;
    }
    const auto written = static_cast<std::size_t>(n);
    const std::size_t from_first = std::min(written, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(std::min(written - from_first, second.size()));
  }
  if (file.length == 0) {
    file.file.reset();
    return SendState::done;
  }
  const std::uint64_t budget = std::min(file.length, MOST_FILE_BYTES_PER_CALL);
  std::uint64_t sent = 0;
  while (sent < budget) {
    auto offset = static_cast<off_t>(file.offset);
    const ssize_t n =
        ::sendfile(socket_fd, file.file.get(), &offset, static_cast<std::size_t>(budget - sent));
    if (n > 0) {
      file.offset += static_cast<std::uint64_t>(n);
      file.length -= static_cast<std::uint64_t>(n);
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) {
      // The file is shorter now than when its length was taken.
      file.file.reset();
      return SendState::cut_short;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendState::socket_full;
    file.file.reset();
    return SendState::failed;
  }
  if (file.length > 0) return SendState::more;
  file.file.reset();
  return SendState::done;
}

}  // namespace

ReplyOutcome finish_reply(Reply reply, const ReplyTurn& turn) {
  ReplyOutcome outcome;
  if (turn.socket_fd < 0) {
    outcome.reply = std::move(reply);
    return outcome;
  }
  if (turn.look_first) {
    // The look before replying: a peek, so that bytes of a next request stay
    // in the socket for the connection to read.
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::recv(turn.socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      outcome.input_waiting = true;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      outcome.input_empty = true;
    } else {
      // The reply ends here, and any file it holds is closed before the
      // outcome is handed on.
      reply.body = ReplyBody();
      outcome.kind = ReplyOutcome::Kind::client_gone;
      return outcome;
    }
  }

  outcome.kind = ReplyOutcome::Kind::written;
  std::string& head = head_scratch();
  head.clear();
  const bool body_follows = encode_reply_head(
      head, reply.status, reply.fields, shape_of(reply.body), turn.context, date_cache().now());
  std::string_view first = head;
  std::string_view second;
  FileRegion file;
  if (body_follows) {
    if (FileRegion* region = reply.body.file_region()) {
      file = std::move(*region);
    } else {
      second = reply.body.text_view();
    }
  }
  outcome.state = send_parts(turn.socket_fd, first, second, file);
  if (outcome.state == SendState::more || outcome.state == SendState::socket_full) {
    outcome.rest.unsent.reserve(first.size() + second.size());
    outcome.rest.unsent.append(first).append(second);
    outcome.rest.file = std::move(file);
  }
  return outcome;
}

void post_outcome(const ReplyTurn& turn, ReplyOutcome outcome) {
  turn.loop->post([receiver = turn.receiver, outcome = std::move(outcome)]() mutable {
    receiver->on_reply(std::move(outcome));
  });
}

SendState send_pending(int socket_fd, PendingOutput& pending) {
  std::string_view first = pending.unsent;
  std::string_view second;
  const SendState state = send_parts(socket_fd, first, second, pending.file);
  pending.unsent.erase(0, pending.unsent.size() - first.size());
  return state;
}

}  // namespace velmarin::http
