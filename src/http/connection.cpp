// One connection as a state machine. The phases and their transitions:
//
//   Sniffing  the 24 first bytes are the HTTP/2 preface        -> Closed   (nothing sent)
//   Sniffing  a byte differs from the preface, or end of stream -> Idle     (bytes stay buffered)
//   Idle      a complete, valid request head                    -> Busy
//   Idle      a head error with an automatic reply              -> Closing  (the automatic reply)
//   Idle      a parse error with the whole preface buffered     -> Closed   (owed replies first)
//   Idle      end of stream or read failure, part of a head     -> Closed
//   Idle      end of stream or read failure, only empty lines   -> Closing  (nothing)
//   Busy      reply complete, keep-alive, request body consumed -> Idle
//   Busy      reply complete otherwise                          -> Closing
//   Busy      end of stream before the reply (half-close)       -> Closed   (earlier replies only)
//   Busy      read or write failure, reply body failure or cut  -> Closed
//   Closing   output written                                    -> Closed   (shutdown, close)
//
// Each transition is one assignment to phase_ in the functions below, named after the phase they
// serve. The connection is driven by its worker's event loop, where its socket is registered once,
// edge-triggered, for both directions: the readiness flags below remember the edges, so no read is
// made that the last one already answered, and no system call is spent on waiting. While it waits
// between requests a connection holds no read buffer, no output and no coroutine frame, only this
// object. Only the paths that wait in the middle of a reply (the asset mount's blocking-pool trip,
// a streamed body) run as coroutines on the loop.

#include "http/connection.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "http/chunked_decoder.hpp"
#include "http/date_cache.hpp"
#include "http/head_parser.hpp"
#include "http/limits.hpp"
#include "http/read_buffer.hpp"
#include "http/reply_encoder.hpp"
#include "http/socket_io.hpp"

namespace velmarin::http {

namespace {

using runtime::EventLoop;
using runtime::UniqueFd;

/// Requests answered from already-buffered bytes before the connection lets
/// the other connections of its thread run.
constexpr int REQUESTS_BEFORE_YIELD = 16;

/// Replies to pipelined requests are gathered up to this size and written
/// together: one write instead of many small ones that Nagle's algorithm
/// would hold back until the client acknowledges.
constexpr std::size_t PIPELINED_OUTPUT_BYTES = 64 * 1024;

/// Output capacity that a thread keeps for its connections' next replies.
constexpr std::size_t KEPT_OUTPUT_CAPACITY = 4 * 1024;

/// After a connection's last reply, input is drained for at most this long
/// and this many bytes before closing, so that the kernel does not answer
/// unread input with a reset that could destroy the reply in flight.
constexpr std::chrono::milliseconds CLOSE_DRAIN_TIMEOUT{1000};
constexpr std::size_t CLOSE_DRAIN_LIMIT_BYTES = 256 * 1024;
constexpr std::size_t CLOSE_DRAIN_READ_BYTES = 4096;

constexpr std::string_view CRLF = "\r\n";

constexpr std::uint32_t READABLE_EVENTS = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t WRITABLE_EVENTS = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t HANG_UP_EVENTS = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

/// The output string a thread lends to the connection that encodes a reply,
/// so that encoding a reply allocates nothing.
std::string& spare_output() noexcept {
  thread_local std::string spare;
  return spare;
}

std::size_t total_bytes(std::span<const iovec> pieces) noexcept {
  std::size_t total = 0;
  for (const iovec& piece : pieces) total += piece.iov_len;
  return total;
}

/// How a connection in Closing ends once its output is written.
enum class CloseMode : std::uint8_t {
  drain,     ///< shut down the sending direction, then read input away for a while
  no_drain,  ///< shut down the sending direction and close: the client sent nothing more
  abrupt,    ///< close at once
};

/// How a reply ended.
enum class ReplyEnd : std::uint8_t {
  complete,   ///< every byte queued
  cut_short,  ///< the body ended before its declared length: close after what was queued
  failed,     ///< the socket or the body failed: close at once
};

class Connection final : public runtime::EventHandler {
 public:
  Connection(EventLoop& loop, UniqueFd socket, std::shared_ptr<const RouteTable> routes)
      : loop_(loop), socket_(std::move(socket)), routes_(std::move(routes)) {}

  /// Runs the connection until it has to wait; deletes it once it is closed.
  void advance() noexcept;

  void on_ready(std::uint32_t events) override;
  void on_timer() override;

 private:
  /// What a step did: went on, left the connection waiting, or left a
  /// streamed body to be written (see stream_framing_).
  enum class Step : std::uint8_t { go_on, waiting, stream };
  /// What the connection waits for.
  enum class Wait : std::uint8_t {
    nothing,
    readable,  ///< the next readiness edge for reading
    writable,  ///< the next readiness edge for writing
    task,      ///< a coroutine or a posted resumption, which resumes it
  };
  /// What a look at the socket without waiting found.
  enum class Peek : std::uint8_t { nothing, data, end };

  int fd() const noexcept { return socket_.get(); }
  Step wait_for(Wait wait) noexcept;
  /// A read that did not fill its space has emptied the socket: the next
  /// bytes come with an edge of their own. Not so the end of stream: one that
  /// came with the bytes just read is still to be read, and no edge announces
  /// it again.
  void note_read(const SocketResult& read, std::span<const char> space) noexcept {
    if (read.bytes < space.size() && !hang_up_seen_) readable_ = false;
  }

  // Phases.
  Step sniff();
  Step read_head();
  Step exchange(ParsedHead& head);
  asio::awaitable<void> serve_from_mount(Request request);
  Step reply_ready(Reply& reply);
  Step spawn_stream(Reply reply);
  Step after_reply(ReplyEnd end);
  Step close();
  Step drain_input();

  // Output.
  Step write_reply(Reply& reply);
  bool send_or_queue(std::span<iovec> pieces);
  Step flush();
  asio::awaitable<bool> write_stream(Reply reply, ReplyFraming framing, std::uint64_t length);
  asio::awaitable<bool> send_directly(BodyStream& stream, std::uint64_t sent, std::uint64_t length,
                                      std::string_view head);
  asio::awaitable<bool> write_all(std::span<iovec> pieces);
  asio::awaitable<void> until_writable();

  // Input.
  bool discard_body(const BodyFraming& framing);
  Peek read_without_waiting();

  EventLoop& loop_;
  UniqueFd socket_;
  std::shared_ptr<const RouteTable> routes_;
  ReadBuffer buffer_;
  HeadScan scan_;    // how far the parse of the buffered head got
  std::string out_;  // encoded output not yet written (heads, gathered pipelined replies)
  runtime::UniqueFunction writable_waiter_;  // a coroutine waiting to write
  BodyFraming framing_;
  EncodedHead stream_framing_;  // of a streamed body whose head is in out_
  std::size_t drained_ = 0;
  std::uint32_t writable_edges_ = 0;  // EPOLLOUT edges seen, for writes made off this thread
  ConnectionPhase phase_ = ConnectionPhase::Sniffing;
  Wait wait_ = Wait::nothing;
  CloseMode close_mode_ = CloseMode::drain;
  HttpVersion peer_version_ = HttpVersion::http_1_1;
  std::uint8_t answered_from_buffer_ = 0;
  // An edge came since a read last found the socket empty. A new connection
  // has usually brought its request along: it is read at once.
  bool readable_ = true;
  bool writable_ = true;  // no write has found the socket full since the last edge
  bool keep_alive_ = true;
  bool head_request_ = false;
  bool asked_to_close_ = false;   // the request itself asked to close
  bool client_done_ = false;      // ... and nothing else came with it
  bool read_ahead_done_ = false;  // the one read allowed while a request is in flight
  bool read_since_request_ = false;
  bool peer_ended_ = false;     // the client has ended its sending direction
  bool hang_up_seen_ = false;   // epoll has told of it, which a read may not have met yet
  bool write_blocked_ = false;  // output is queued that the socket has not taken
  bool draining_ = false;
};

void Connection::advance() noexcept {
  try {
    for (;;) {
      Step step = Step::go_on;
      switch (phase_) {
        case ConnectionPhase::Sniffing:
          step = sniff();
          break;
        case ConnectionPhase::Idle:
          step = read_head();
          break;
        case ConnectionPhase::Busy:
          return;  // a reply is on its way; whatever brings it resumes the connection
        case ConnectionPhase::Closing:
          step = close();
          break;
        case ConnectionPhase::Closed:
          loop_.destroy(this);
          return;
      }
      if (step == Step::waiting) return;
    }
  } catch (...) {
    // A failure ends this connection only; nothing is reported. A coroutine
    // that still refers to it ends it when it resumes.
    phase_ = ConnectionPhase::Closed;
    if (wait_ != Wait::task) loop_.destroy(this);
  }
}

void Connection::on_ready(std::uint32_t events) {
  if ((events & READABLE_EVENTS) != 0) readable_ = true;
  if ((events & HANG_UP_EVENTS) != 0) hang_up_seen_ = true;
  if ((events & WRITABLE_EVENTS) != 0) {
    writable_ = true;
    ++writable_edges_;
  }
  switch (wait_) {
    case Wait::readable:
      if (readable_) advance();
      break;
    case Wait::writable:
      if (writable_) advance();
      break;
    case Wait::task:
      if (writable_ && writable_waiter_) std::exchange(writable_waiter_, {})();
      break;
    case Wait::nothing:
      break;
  }
}

void Connection::on_timer() {
  // The drain before a close has run out of time.
  if (wait_ == Wait::task) return;
  phase_ = ConnectionPhase::Closed;
  advance();
}

Connection::Step Connection::wait_for(Wait wait) noexcept {
  wait_ = wait;
  if (wait == Wait::readable) {
    // Nothing is kept while waiting for the next request but this object.
    buffer_.release();
    if (out_.empty()) {
      std::string& spare = spare_output();
      if (out_.capacity() <= KEPT_OUTPUT_CAPACITY && out_.capacity() > spare.capacity()) {
        out_.swap(spare);
      }
      std::string().swap(out_);
    }
  }
  return Step::waiting;
}

Connection::Step Connection::sniff() {
  // Bytes are compared as they arrive; a differing byte or the end of the
  // stream means HTTP/1, and whatever was read stays buffered for the parser.
  while (buffer_.size() < HTTP2_PREFACE.size()) {
    if (!readable_) return wait_for(Wait::readable);
    const std::span<char> space = buffer_.prepare(ReadBuffer::BLOCK_BYTES, MAX_HEAD_BYTES);
    const SocketResult read = read_socket(fd(), space);
    if (read.state == SocketResult::State::would_block) {
      readable_ = false;
      continue;
    }
    if (read.state != SocketResult::State::done) {
      peer_ended_ = true;
      phase_ = ConnectionPhase::Idle;
      return Step::go_on;
    }
    note_read(read, space);
    buffer_.commit(read.bytes);
    read_since_request_ = true;
    const std::string_view got = buffer_.data().substr(0, HTTP2_PREFACE.size());
    if (!HTTP2_PREFACE.starts_with(got)) {
      phase_ = ConnectionPhase::Idle;
      return Step::go_on;
    }
  }
  phase_ =
      buffer_.data().starts_with(HTTP2_PREFACE) ? ConnectionPhase::Closed : ConnectionPhase::Idle;
  return Step::go_on;
}

Connection::Step Connection::read_head() {
  // A socket that did not take the last output holds up further requests.
  if (write_blocked_ || out_.size() >= PIPELINED_OUTPUT_BYTES) {
    if (flush() == Step::waiting) return Step::waiting;
    if (phase_ != ConnectionPhase::Idle) return Step::go_on;
  }

  HeadParse parse = parse_request_head(buffer_.data(), scan_);
  switch (parse.status) {
    case HeadParse::Status::complete: {
      // A client that keeps the buffer full with pipelined requests must not
      // starve the other connections of this thread.
      answered_from_buffer_ = read_since_request_ ? 0 : answered_from_buffer_ + 1;
      read_since_request_ = false;
      if (answered_from_buffer_ >= REQUESTS_BEFORE_YIELD) {
        answered_from_buffer_ = 0;
        read_since_request_ = true;  // counted already
        loop_.post([this] {
          wait_ = Wait::nothing;
          advance();
        });
        return wait_for(Wait::task);
      }
      buffer_.consume(parse.head.consumed);
      scan_ = {};
      return exchange(parse.head);
    }

    case HeadParse::Status::error:
      if (buffer_.data().starts_with(HTTP2_PREFACE)) {
        // Nothing for the preface itself, but the replies owed to earlier
        // requests leave before the close.
        phase_ = out_.empty() ? ConnectionPhase::Closed : ConnectionPhase::Closing;
        close_mode_ = CloseMode::drain;
        return Step::go_on;
      }
      encode_automatic_reply(out_, parse.error, peer_version_, date_cache().now());
      phase_ = ConnectionPhase::Closing;
      close_mode_ = CloseMode::drain;
      return Step::go_on;

    case HeadParse::Status::incomplete:
      break;
  }

  // Replies gathered so far leave before waiting for more input.
  if (!out_.empty()) {
    if (flush() == Step::waiting) return Step::waiting;
    if (phase_ != ConnectionPhase::Idle) return Step::go_on;
  }
  if (peer_ended_) {
    // End of stream: between requests this is a quiet close.
    phase_ =
        holds_only_empty_lines(buffer_.data()) ? ConnectionPhase::Closing : ConnectionPhase::Closed;
    return Step::go_on;
  }
  // Only after an edge: a read that the last one already answered is not made.
  if (!readable_) return wait_for(Wait::readable);
  const std::span<char> space = buffer_.prepare(ReadBuffer::BLOCK_BYTES, MAX_HEAD_BYTES);
  const SocketResult read = read_socket(fd(), space);
  switch (read.state) {
    case SocketResult::State::done:
      note_read(read, space);
      buffer_.commit(read.bytes);
      read_since_request_ = true;
      return Step::go_on;
    case SocketResult::State::would_block:
      readable_ = false;
      return wait_for(Wait::readable);
    case SocketResult::State::end:
    case SocketResult::State::failed:
      peer_ended_ = true;
      return Step::go_on;
  }
  return Step::go_on;
}

Connection::Step Connection::exchange(ParsedHead& head) {
  phase_ = ConnectionPhase::Busy;
  peer_version_ = head.request.version;
  if (!head.keep_alive || head.close_after_reply) keep_alive_ = false;
  asked_to_close_ = !head.keep_alive && !head.close_after_reply;
  head_request_ = head.request.method == "HEAD";
  framing_ = head.framing;
  read_ahead_done_ = false;

  if (std::optional<Reply> reply = routes_->answer_at_once(head.request)) {
    const Step step = reply_ready(*reply);
    return step == Step::stream ? spawn_stream(std::move(*reply)) : step;
  }
  // The asset mount answers after a trip to the blocking pool; its reply is
  // written from the same coroutine.
  asio::co_spawn(loop_.get_executor(), serve_from_mount(std::move(head.request)),
                 [this](std::exception_ptr error) {
                   wait_ = Wait::nothing;
                   if (error) phase_ = ConnectionPhase::Closed;
                   advance();
                 });
  return wait_for(Wait::task);
}

asio::awaitable<void> Connection::serve_from_mount(Request request) {
  Reply reply = co_await routes_->dispatch_to_mount(std::move(request));
  if (reply_ready(reply) != Step::stream) co_return;
  const bool sent =
      co_await write_stream(std::move(reply), stream_framing_.framing, stream_framing_.length);
  after_reply(sent ? ReplyEnd::complete : ReplyEnd::failed);
}

Connection::Step Connection::spawn_stream(Reply reply) {
  asio::co_spawn(loop_.get_executor(),
                 write_stream(std::move(reply), stream_framing_.framing, stream_framing_.length),
                 [this](std::exception_ptr error, bool sent) {
                   wait_ = Wait::nothing;
                   if (phase_ != ConnectionPhase::Closed) {
                     after_reply(!error && sent ? ReplyEnd::complete : ReplyEnd::failed);
                   }
                   advance();
                 });
  return wait_for(Wait::task);
}

Connection::Step Connection::reply_ready(Reply& reply) {
  // The route table has let go of the request. No endpoint reads a body, so
  // it is discarded here: if one more piece does not complete it, the
  // connection closes after the reply instead of reading on.
  const bool body_consumed = discard_body(framing_);
  if (!body_consumed) keep_alive_ = false;

  // A client that has ended its sending direction before the reply is
  // written does not get it; replies to earlier requests still leave.
  if (buffer_.empty()) read_without_waiting();
  if (peer_ended_) {
    phase_ = ConnectionPhase::Closing;
    close_mode_ = CloseMode::abrupt;
    return Step::go_on;
  }
  // A client that asked to close and has sent nothing beyond this request
  // leaves no input that a close could turn into a reset.
  client_done_ = asked_to_close_ && body_consumed && buffer_.empty();
  return write_reply(reply);
}

Connection::Step Connection::after_reply(ReplyEnd end) {
  switch (end) {
    case ReplyEnd::failed:
      phase_ = ConnectionPhase::Closed;
      break;
    case ReplyEnd::cut_short:
      phase_ = ConnectionPhase::Closing;
      close_mode_ = CloseMode::abrupt;
      break;
    case ReplyEnd::complete:
      if (keep_alive_) {
        phase_ = ConnectionPhase::Idle;
      } else {
        phase_ = ConnectionPhase::Closing;
        close_mode_ = client_done_ ? CloseMode::no_drain : CloseMode::drain;
      }
      break;
  }
  return Step::go_on;
}

Connection::Step Connection::close() {
  if (draining_) return drain_input();
  if (!out_.empty()) {
    if (flush() == Step::waiting) return Step::waiting;
    if (phase_ != ConnectionPhase::Closing) return Step::go_on;
  }
  // Without unread input, closing the socket sends the same end of stream
  // as shutting its sending direction down first.
  if (close_mode_ != CloseMode::drain || peer_ended_ || ::shutdown(fd(), SHUT_WR) != 0) {
    phase_ = ConnectionPhase::Closed;
    return Step::go_on;
  }
  draining_ = true;
  loop_.set_timer(this, CLOSE_DRAIN_TIMEOUT);
  return drain_input();
}

Connection::Step Connection::drain_input() {
  std::array<char, CLOSE_DRAIN_READ_BYTES> scratch;
  while (drained_ < CLOSE_DRAIN_LIMIT_BYTES) {
    if (!readable_) return wait_for(Wait::readable);
    const SocketResult read = read_socket(fd(), scratch);
    if (read.state == SocketResult::State::would_block) {
      readable_ = false;
      continue;
    }
    if (read.state != SocketResult::State::done) break;
    note_read(read, scratch);
    drained_ += read.bytes;
  }
  phase_ = ConnectionPhase::Closed;
  return Step::go_on;
}

Connection::Step Connection::write_reply(Reply& reply) {
  if (out_.capacity() < KEPT_OUTPUT_CAPACITY && out_.empty()) out_.swap(spare_output());
  const BodyShape shape{reply.body.is_empty(), reply.body.fixed_length()};
  const EncodedHead encoded =
      encode_reply_head(out_, reply.status, reply.fields, shape, head_request_, peer_version_,
                        keep_alive_, date_cache().now());

  // While the next pipelined request is already buffered, a small reply
  // waits to leave together with the following ones.
  const bool gather_more = !buffer_.empty() && keep_alive_;
  if (encoded.framing == ReplyFraming::no_body) {
    if (gather_more && out_.size() < PIPELINED_OUTPUT_BYTES) return after_reply(ReplyEnd::complete);
    iovec head = piece_of(out_);
    return after_reply(send_or_queue({&head, 1}) ? ReplyEnd::complete : ReplyEnd::failed);
  }
  if (encoded.framing == ReplyFraming::close_delimited) keep_alive_ = false;

  if (reply.body.is_stream()) {
    stream_framing_ = encoded;
    return Step::stream;
  }

  // A text body goes out with the head in one write.
  std::string_view text = reply.body.text_view();
  switch (encoded.framing) {
    case ReplyFraming::length: {
      const bool short_body = text.size() < encoded.length;
      text = text.substr(0, static_cast<std::size_t>(encoded.length));
      if (gather_more && !short_body && out_.size() + text.size() < PIPELINED_OUTPUT_BYTES) {
        out_.append(text);
        return after_reply(ReplyEnd::complete);
      }
      std::array pieces{piece_of(out_), piece_of(text)};
      if (!send_or_queue(pieces)) return after_reply(ReplyEnd::failed);
      // A body shorter than its declared length leaves the connection unusable.
      return after_reply(short_body ? ReplyEnd::cut_short : ReplyEnd::complete);
    }
    case ReplyFraming::chunked: {
      std::string prefix;
      if (!text.empty()) append_chunk_prefix(prefix, text.size());
      std::array pieces{piece_of(out_), piece_of(prefix), piece_of(text),
                        piece_of(text.empty() ? std::string_view() : CRLF), piece_of(LAST_CHUNK)};
      return after_reply(send_or_queue(pieces) ? ReplyEnd::complete : ReplyEnd::failed);
    }
    default: {  // close-delimited
      std::array pieces{piece_of(out_), piece_of(text)};
      return after_reply(send_or_queue(pieces) ? ReplyEnd::complete : ReplyEnd::failed);
    }
  }
}

bool Connection::send_or_queue(std::span<iovec> pieces) {
  // Usually the socket takes a whole reply at once. What it does not take
  // is queued and written before anything else happens on the connection.
  std::size_t written = 0;
  if (writable_ && !write_blocked_ && total_bytes(pieces) > 0) {
    const SocketResult result = write_socket(fd(), pieces);
    if (result.state == SocketResult::State::failed) return false;
    if (result.state == SocketResult::State::would_block) writable_ = false;
    written = result.bytes;
  }
  const std::span<iovec> rest = advance_pieces(pieces, written);
  if (rest.empty()) {
    out_.clear();
    write_blocked_ = false;
    return true;
  }
  std::string queued;
  queued.reserve(total_bytes(rest));
  for (const iovec& piece : rest) {
    queued.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
  }
  out_.swap(queued);
  write_blocked_ = true;
  return true;
}

Connection::Step Connection::flush() {
  std::size_t written = 0;
  while (written < out_.size()) {
    if (!writable_) {
      out_.erase(0, written);
      write_blocked_ = true;
      return wait_for(Wait::writable);
    }
    iovec piece = piece_of(std::string_view(out_).substr(written));
    const SocketResult result = write_socket(fd(), {&piece, 1});
    switch (result.state) {
      case SocketResult::State::done:
        written += result.bytes;
        break;
      case SocketResult::State::would_block:
        writable_ = false;
        break;
      case SocketResult::State::end:
      case SocketResult::State::failed:
        out_.clear();
        phase_ = ConnectionPhase::Closed;
        return Step::go_on;
    }
  }
  out_.clear();
  write_blocked_ = false;
  if (out_.capacity() > KEPT_OUTPUT_CAPACITY) std::string().swap(out_);
  return Step::go_on;
}

asio::awaitable<bool> Connection::write_stream(Reply reply, ReplyFraming framing,
                                               std::uint64_t length) {
  BodyStream& stream = *reply.body.stream_ptr();
  // A stream that sends itself from its first byte takes the head along.
  if (framing == ReplyFraming::length && stream.sends_directly()) {
    const bool sent = co_await send_directly(stream, 0, length, out_);
    out_.clear();
    co_return sent;
  }
  // The head waits for the first piece so that both leave in one write.
  bool head_pending = true;
  std::uint64_t sent = 0;
  std::string prefix;
  for (;;) {
    const bool length_done = framing == ReplyFraming::length && sent == length;
    BodyPiece piece;
    if (!length_done) piece = co_await stream.next();
    if (piece.failed) {
      if (head_pending && !out_.empty()) {
        iovec head = piece_of(out_);
        co_await write_all({&head, 1});
        out_.clear();
      }
      co_return false;
    }
    std::string_view bytes = piece.bytes;
    if (framing == ReplyFraming::length) {
      bytes = bytes.substr(
          0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), length - sent)));
    }
    const bool at_end = length_done || piece.at_end();

    std::array<iovec, 5> pieces;
    std::size_t count = 0;
    if (head_pending) pieces[count++] = piece_of(out_);
    if (framing == ReplyFraming::chunked) {
      prefix.clear();
      if (!bytes.empty()) {
        append_chunk_prefix(prefix, bytes.size());
        pieces[count++] = piece_of(prefix);
        pieces[count++] = piece_of(bytes);
        pieces[count++] = piece_of(CRLF);
      }
      if (at_end) pieces[count++] = piece_of(LAST_CHUNK);
    } else if (!bytes.empty()) {
      pieces[count++] = piece_of(bytes);
    }
    if (!co_await write_all(std::span(pieces.data(), count))) co_return false;
    if (head_pending) out_.clear();
    head_pending = false;
    sent += bytes.size();

    if (at_end) {
      // A body that ends before its declared length makes the connection
      // close after the bytes already sent.
      co_return framing != ReplyFraming::length || sent == length;
    }
    // A client that has half-closed while a long body is sent loses the rest.
    if (buffer_.empty() && read_without_waiting() == Peek::end) co_return false;
    if (framing == ReplyFraming::length && stream.sends_directly()) {
      co_return co_await send_directly(stream, sent, length, {});
    }
  }
}

asio::awaitable<bool> Connection::send_directly(BodyStream& stream, std::uint64_t sent,
                                                std::uint64_t length, std::string_view head) {
  while (sent < length || !head.empty()) {
    // The stream writes on the blocking pool: an edge that comes meanwhile is
    // counted, so that a full socket found there is not waited on for ever.
    const std::uint32_t edges_before = writable_edges_;
    const DirectSend result = co_await stream.send_directly(fd(), length - sent, head);
    head.remove_prefix(result.prefix_bytes);
    sent += result.bytes;
    switch (result.state) {
      case DirectSend::State::more:
        break;
      case DirectSend::State::would_block:
        if (writable_edges_ == edges_before) {
          writable_ = false;
          co_await until_writable();
        }
        break;
      case DirectSend::State::end:
        // Ending before the declared length makes the connection close.
        co_return sent == length;
      case DirectSend::State::failed:
        co_return false;
    }
    if (buffer_.empty() && read_without_waiting() == Peek::end) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Connection::write_all(std::span<iovec> pieces) {
  while (total_bytes(pieces) > 0) {
    if (!writable_) co_await until_writable();
    const SocketResult result = write_socket(fd(), pieces);
    if (result.state == SocketResult::State::done) {
      pieces = advance_pieces(pieces, result.bytes);
    } else if (result.state == SocketResult::State::would_block) {
      writable_ = false;
    } else {
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> Connection::until_writable() {
  // Named first, for the reason given at run_blocking.
  auto initiation = [this](auto handler) {
    writable_waiter_ = [handler = std::move(handler)]() mutable { std::move(handler)(); };
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                       asio::use_awaitable);
}

bool Connection::discard_body(const BodyFraming& framing) {
  switch (framing.kind) {
    case BodyFraming::Kind::none:
      return true;
    case BodyFraming::Kind::length: {
      if (framing.length == 0) return true;
      if (buffer_.empty() && read_without_waiting() != Peek::data) return false;
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(framing.length, buffer_.size()));
      buffer_.consume(n);
      return n == framing.length;
    }
    case BodyFraming::Kind::chunked: {
      if (buffer_.empty() && read_without_waiting() != Peek::data) return false;
      ChunkedDecoder decoder;
      buffer_.consume(decoder.feed(buffer_.data()));
      return decoder.status() == ChunkedDecoder::Status::done;
    }
  }
  return false;
}

Connection::Peek Connection::read_without_waiting() {
  // This read is made whatever the readiness flags say: an end of stream
  // that lands just after the last edge must still be seen before replying.
  if (peer_ended_) return Peek::end;
  if (read_ahead_done_) return Peek::nothing;
  const std::span<char> space =
      buffer_.prepare(ReadBuffer::BLOCK_BYTES, ReadBuffer::BLOCK_BYTES + buffer_.size());
  const SocketResult read = read_socket(fd(), space);
  switch (read.state) {
    case SocketResult::State::done:
      buffer_.commit(read.bytes);
      read_ahead_done_ = true;
      return Peek::data;
    case SocketResult::State::would_block:
      readable_ = false;
      return Peek::nothing;
    case SocketResult::State::end:
    case SocketResult::State::failed:
      peer_ended_ = true;
      return Peek::end;
  }
  return Peek::nothing;
}

}  // namespace

void handle_connection(EventLoop& loop, UniqueFd socket, std::shared_ptr<const RouteTable> routes) {
  const int fd = socket.get();
  auto* connection = new Connection(loop, std::move(socket), std::move(routes));
  loop.adopt(connection);
  if (!loop.watch(fd, connection)) {
    loop.destroy(connection);
    return;
  }
  connection->advance();
}

}  // namespace velmarin::http
