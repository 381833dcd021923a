#include "http/reply_handover.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "http/date_cache.hpp"
#include "http/socket_io.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/read_at.hpp"

namespace velmarin::http {

namespace {

/// Most file bytes one call of send_pending writes, so that a client reading
/// a large file fast still leaves the pool's thread to others now and then.
constexpr std::uint64_t MOST_FILE_BYTES_PER_CALL = 4 * 1024 * 1024;

/// Whole segments written per call while more of the reply follows.
constexpr std::uint64_t SEGMENTS_PER_WRITE = 4;

/// The unit of a write on a socket that is not TCP (no segments to fill).
constexpr std::uint64_t NON_TCP_WRITE_UNIT = 64 * 1024;

/// The head a pool thread encodes, kept for its next reply.
std::string& head_scratch() noexcept {
  thread_local std::string scratch;
  return scratch;
}

/// The buffer a pool thread reads file bytes into before writing them;
/// nothing when there is no memory for it.
std::optional<std::span<char>> file_scratch(std::size_t size) noexcept {
  thread_local std::unique_ptr<char[]> buffer;
  thread_local std::size_t capacity = 0;
  if (size > capacity) {
    try {
      buffer = std::make_unique_for_overwrite<char[]>(size);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
    capacity = size;
  }
  return std::span<char>(buffer.get(), size);
}

/// The connection's largest segment, or 0 for a socket that is not TCP.
std::uint64_t segment_size(int socket_fd) noexcept {
  int mss = 0;
  socklen_t size = sizeof mss;
  if (::getsockopt(socket_fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &size) != 0 || mss <= 0) return 0;
  return static_cast<std::uint64_t>(mss);
}

/// Bytes the socket holds that TCP has not sent yet.
std::uint64_t unsent_in_socket(int socket_fd) noexcept {
  int unsent = 0;
  if (::ioctl(socket_fd, SIOCOUTQNSD, &unsent) != 0 || unsent < 0) return 0;
  return static_cast<std::uint64_t>(unsent);
}

/// Writes `first`, `second` and then the file region, advancing each past
/// what went out.
///
/// Nagle's algorithm stays on, and under it a segment smaller than the
/// largest one is held back while an earlier small segment is unacknowledged;
/// a client that has its whole answer but the tail then acknowledges only
/// after its delayed-acknowledgement timer (40 ms). So no write but the
/// reply's last may leave a partly filled segment behind: each write brings
/// what the socket holds unsent up to a whole number of segments, and the
/// rest of the reply goes in one last write once it fits. sendfile cannot
/// keep that rule (it hands the file over in page-sized batches that a
/// segment does not divide, and an acknowledgement arriving between them
/// sends the partly filled segment), so file bytes are read and written.
SendState send_parts(int socket_fd, std::string_view& first, std::string_view& second,
                     FileRegion& file) noexcept {
  // A reply without file bytes goes in one write, which may end anywhere.
  const std::uint64_t segment = file.length > 0 ? segment_size(socket_fd) : 0;
  const std::uint64_t unit = segment > 0 ? segment : NON_TCP_WRITE_UNIT;
  std::uint64_t file_bytes_sent = 0;
  for (;;) {
    const std::uint64_t text_left = first.size() + second.size();
    const std::uint64_t left = text_left + file.length;
    if (left == 0) {
      file.file.reset();
      return SendState::done;
    }
    if (file_bytes_sent >= MOST_FILE_BYTES_PER_CALL) return SendState::more;
    std::uint64_t count = text_left;
    if (file.length > 0) {
      const std::uint64_t whole_segments =
          SEGMENTS_PER_WRITE * unit - (segment > 0 ? unsent_in_socket(socket_fd) % unit : 0);
      count = std::min(left, whole_segments);
    }

    std::span<char> bytes;
    if (count > text_left) {
      const std::optional<std::span<char>> scratch =
          file_scratch(static_cast<std::size_t>(count - text_left));
      if (!scratch) {
        file.file.reset();
        return SendState::failed;
      }
      bytes = *scratch;
      const runtime::ReadAtResult read = runtime::read_at(file.file, bytes, file.offset);
      if (read.error != 0) {
        file.file.reset();
        return SendState::failed;
      }
      bytes = bytes.first(read.bytes);
    }
    // A read that fell short met the end of the file: it is shorter now than
    // when its length was taken.
    const bool file_ended = count > text_left && bytes.size() < count - text_left;
    if (text_left + bytes.size() == 0) {
      file.file.reset();
      return SendState::cut_short;
    }
    const std::array pieces{piece_of(first), piece_of(second),
                            piece_of({bytes.data(), bytes.size()})};
    const SocketResult result = write_socket(socket_fd, pieces);
    if (result.state == SocketResult::State::would_block) return SendState::socket_full;
    if (result.state != SocketResult::State::done) {
      file.file.reset();
      return SendState::failed;
    }
    std::size_t written = result.bytes;
    for (std::string_view* text : {&first, &second}) {
      const std::size_t taken = std::min(written, text->size());
      text->remove_prefix(taken);
      written -= taken;
    }
    file.offset += written;
    file.length -= written;
    file_bytes_sent += written;
    if (file_ended && written == bytes.size()) {
      file.file.reset();
      return SendState::cut_short;
    }
  }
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
  // A reply that is out whole, on a connection that stays open with nothing
  // more to read yet, leaves the connection nothing urgent to do: its loop
  // learns of it with the other outcomes of the pool's burst, one wake-up for
  // all. The client's next request brings an edge of its own.
  const bool urgent = outcome.kind != ReplyOutcome::Kind::written ||
                      outcome.state != SendState::done || !turn.context.keep_alive ||
                      !turn.look_first || outcome.input_waiting;
  auto deliver = [receiver = turn.receiver, outcome = std::move(outcome)]() mutable {
    receiver->on_reply(std::move(outcome));
  };
  if (urgent) {
    turn.loop->post(std::move(deliver));
  } else {
    turn.loop->post_deferred(std::move(deliver));
  }
}

SendState send_pending(int socket_fd, PendingOutput& pending) {
  std::string_view first = pending.unsent;
  std::string_view second;
  const SendState state = send_parts(socket_fd, first, second, pending.file);
  pending.unsent.erase(0, pending.unsent.size() - first.size());
  return state;
}

}  // namespace velmarin::http
