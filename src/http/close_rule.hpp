#pragma once

// Whether a connection carries another request after its reply, and how it
// closes when it does not: the facts, gathered by the connection as an
// exchange goes, and the one rule that reads them.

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
  /// look finds nothing buffered and nothing waiting, the body consumed.
  bool unread_input_may_follow = true;
};

enum class AfterReply : std::uint8_t {
  keep_alive,        ///< the connection waits for the next request
  drain_then_close,  ///< shut down the sending direction, read away what comes for a while, close
  close,             ///< close once the output is written: nothing more can come
};

/// The one rule. Closing a socket that holds unread input makes the kernel
/// send a reset, which can destroy the reply still in flight; so a
/// connection that closes drains its input first, unless the client has
/// ended, or asked to close and sent nothing more.
constexpr AfterReply after_reply(const CloseFacts& facts) noexcept {
  if (!facts.asked_to_close && !facts.cannot_continue && facts.body_consumed &&
      !facts.client_ended) {
    return AfterReply::keep_alive;
  }
  if (facts.client_ended || (facts.asked_to_close && !facts.unread_input_may_follow)) {
    return AfterReply::close;
  }
  return AfterReply::drain_then_close;
}

}  // namespace velmarin::http
