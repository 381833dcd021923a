#pragma once

// A reply finished off the connection's thread. The asset mount answers on the
// blocking pool, where the file is; the job that composes the reply also looks
// for the client's end of stream and writes the reply itself when the
// connection lets it, so that a file reply costs one trip to the pool. Only
// what the socket does not take goes back to the connection.

#include <cstdint>
#include <string>

#include "http/reply.hpp"
#include "http/reply_encoder.hpp"

namespace velmarin::runtime {
class EventLoop;
}

namespace velmarin::http {

struct ReplyOutcome;

/// Receives the outcome of a reply finished off its thread, on its own loop.
class ReplyReceiver {
 public:
  virtual void on_reply(ReplyOutcome outcome) = 0;

 protected:
  ~ReplyReceiver() = default;
};

/// What a connection lends to the job that finishes its reply. While a job
/// holds the turn, the connection neither reads nor writes its socket.
struct ReplyTurn {
  runtime::EventLoop* loop = nullptr;  ///< the connection's loop, where the outcome goes
  ReplyReceiver* receiver = nullptr;
  /// The socket the job may write the reply to, or -1: the connection writes
  /// it itself (an earlier reply is still unwritten, a request body is to be
  /// discarded first, ...).
  int socket_fd = -1;
  /// Nothing of the next request is buffered: before writing, the job looks
  /// whether the client has ended its sending direction (then it gets no reply).
  bool look_first = false;
  ReplyContext context;
};

/// Bytes of a reply still to be written, in this order.
struct PendingOutput {
  std::string unsent;  ///< head and text bytes
  FileRegion file;     ///< then these bytes of a file (length 0: none)

  bool empty() const noexcept { return unsent.empty() && file.length == 0; }
};

/// How far a write of pending output got.
enum class SendState : std::uint8_t {
  done,         ///< everything written
  more,         ///< the most one call writes went out; call again
  socket_full,  ///< the socket takes nothing now; wait until it is writable
  cut_short,    ///< the file ended before its length: the reply cannot be completed
  failed,       ///< the socket or the file failed
};

/// What became of a reply handed to a job with a turn.
struct ReplyOutcome {
  enum class Kind : std::uint8_t {
    not_written,  ///< `reply` is for the connection to write
    client_gone,  ///< the client ended its sending direction: nothing was written
    written,      ///< written as far as `state` says; `rest` holds what is left
  };
  Kind kind = Kind::not_written;
  Reply reply;
  PendingOutput rest;
  SendState state = SendState::failed;
  bool input_empty = false;    ///< the look found nothing to read
  bool input_waiting = false;  ///< the look found bytes to read
};

/// Finishes `reply` as `turn` allows: the look for the end of stream, the
/// head, and the write of head and body (a file region read as it goes). Blocks
/// on the file: runs on the blocking pool. Any file the reply held is closed
/// here once it is no longer needed.
ReplyOutcome finish_reply(Reply reply, const ReplyTurn& turn);

/// Hands `outcome` to the turn's receiver on the turn's loop. From the
/// blocking pool; a loop may learn of it only at the end of the pool's burst.
void post_outcome(const ReplyTurn& turn, ReplyOutcome outcome);

/// Writes `pending` to the non-blocking socket `socket_fd`, the file bytes
/// read as they go, until all is written, the socket is full, or the most one call
/// writes has gone out; what was written is removed from `pending`. The file
/// is closed once it is done with (written, cut short or failed). Blocks on
/// the file: runs on the blocking pool.
SendState send_pending(int socket_fd, PendingOutput& pending);

}  // namespace velmarin::http
