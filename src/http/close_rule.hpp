#pragma once

// Whether a connection carries another request after its reply, and when one
// that does not may close: the facts, gathered by the connection as an
// exchange goes, and the two rules that read them.

#include <cstdint>

namespace velmarin::http {

/// What a connection knows that decides its end.
struct CloseFacts {
  /// The request asked to close: by its Connection field, or by its version
  /// (HTTP/1.0 without keep-alive). The head's parser reads both, in order.
  bool asked_to_close = false;
  /// The connection cannot carry another request whatever the client asked:
  /// the head was refused, or its framing was ambiguous (Transfer-Encoding
  /// beside Content-Length).
  bool cannot_continue = false;
  /// The request's body was read away whole, or it had none.
  bool body_consumed = true;
  /// The client has ended its stream, or reading from it failed.
  bool client_ended = false;
  /// Bytes beyond the request may be on their way or unread: true until a
  /// look finds nothing buffered and nothing waiting, the body consumed, and
  /// true again once input comes after that look.
  bool unread_input_may_follow = true;
  /// Some of what the connection sent has not been acknowledged by the
  /// client yet (asked of the socket when the connection is about to close).
  bool sent_unacknowledged = true;
  /// The connection has read away what the client sent for a while (the
  /// drain's time) since it ended its own side.
  bool drained_a_while = false;
};

enum class AfterReply : std::uint8_t {
  keep_alive,  ///< the connection waits for the next request
  close,       ///< the connection ends once its output is written (see may_close)
};

/// Whether the connection carries another request.
constexpr AfterReply after_reply(const CloseFacts& facts) noexcept {
  if (!facts.asked_to_close && !facts.cannot_continue && facts.body_consumed &&
      !facts.client_ended) {
    return AfterReply::keep_alive;
  }
  return AfterReply::close;
}

/// Whether a connection that ends, its output written, may close its socket
/// now. Closing a socket that holds unread input, or that input reaches
/// after it is closed, makes the kernel reset the connection and drop what
/// the client has not received yet: the tail of the reply. So it closes only
/// when no reset can destroy anything: when the client has ended its stream
/// (nothing more can come), or when all it sent is acknowledged and either
/// nothing more can come or it has read away what came for a while.
/// Otherwise it ends its sending direction, reads away what comes and asks
/// again.
constexpr bool may_close(const CloseFacts& facts) noexcept {
  return facts.client_ended ||
         (!facts.sent_unacknowledged && (!facts.unread_input_may_follow || facts.drained_a_while));
}

}  // namespace velmarin::http
