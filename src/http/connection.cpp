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
// between requests a connection holds no read buffer and no output, only this object.
//
// A request for the asset mount is answered on the blocking pool, where the file is: the connection
// lends that job its turn (a ReplyTurn) and, when nothing stands in the way, the job writes the
// reply itself. Whatever of a file body the socket did not take is sent by further pool jobs
// whenever the socket is writable again, while the connection stays Busy.

#include "http/connection.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <system_error>

#include "http/chunked_decoder.hpp"
#include "http/date_cache.hpp"
#include "http/head_parser.hpp"
#include "http/limits.hpp"
#include "http/read_buffer.hpp"
#include "http/reply_encoder.hpp"
#include "http/reply_handover.hpp"
#include "http/socket_io.hpp"

namespace velmarin::http {

namespace {

using runtime::BlockingPool;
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

constexpr std::uint32_t READABLE_EVENTS = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t WRITABLE_EVENTS = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t HANG_UP_EVENTS = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

/// The output string a thread lends to the connection that encodes a reply,
/// so that encoding a reply allocates nothing.
std::string& spare_output() noexcept {
  thread_local std::string spare;
  return spare;
}

/// Closes a file on the blocking pool, as every file-system call is made;
/// here only when no thread can be had for it.
void close_on_pool(BlockingPool& pool, UniqueFd file) noexcept {
  if (!file.is_open()) return;
  try {
    pool.submit([file = std::move(file)] {});
  } catch (...) {
    // No thread for it (the job, and with it the file, is gone already).
  }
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

class Connection final : public runtime::EventHandler, public ReplyReceiver {
 public:
  Connection(EventLoop& loop, BlockingPool& pool, UniqueFd socket,
             std::shared_ptr<const RouteTable> routes)
      : loop_(loop), pool_(pool), socket_(std::move(socket)), routes_(std::move(routes)) {}
  ~Connection() override { close_on_pool(pool_, std::move(pending_.file.file)); }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Runs the connection until it has to wait; deletes it once it is closed.
  void advance() noexcept;

  void on_ready(std::uint32_t events) override;
  void on_timer() override;
  void on_reply(ReplyOutcome outcome) override;

 private:
  /// What a step did: went on, or left the connection waiting.
  enum class Step : std::uint8_t { go_on, waiting };
  /// What the connection waits for.
  enum class Wait : std::uint8_t {
    nothing,
    readable,  ///< the next readiness edge for reading
    writable,  ///< the next readiness edge for writing
    task,      ///< a blocking-pool job or a posted resumption, which resumes it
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
  Step reply_ready(Reply& reply);
  Step after_reply(ReplyEnd end);
  Step close();
  Step drain_input();

  // Output.
  ReplyContext context() const noexcept { return {head_request_, peer_version_, keep_alive_}; }
  Step write_reply(Reply& reply);
  bool send_or_queue(std::span<iovec> pieces);
  Step flush();
  Step send_file_body();
  Step file_body_sent(SendState state);

  // Input.
  bool discard_body(const BodyFraming& framing);
  Peek read_without_waiting();

  EventLoop& loop_;
  BlockingPool& pool_;
  UniqueFd socket_;
  std::shared_ptr<const RouteTable> routes_;
  ReadBuffer buffer_;
  HeadScan scan_;          // how far the parse of the buffered head got
  std::string out_;        // encoded output not yet written (heads, gathered pipelined replies)
  PendingOutput pending_;  // a file body on its way, and what must leave before it
  BodyFraming framing_;
  std::size_t drained_ = 0;
  // Readiness edges seen, for reads and writes made off this thread: a flag
  // is only cleared for a socket found empty or full if no edge came since.
  std::uint32_t readable_edges_ = 0;
  std::uint32_t writable_edges_ = 0;
  std::uint32_t readable_edges_at_turn_ = 0;
  std::uint32_t writable_edges_at_turn_ = 0;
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
          // A reply is on its way; only a file body resumes here, when the
          // socket has room again. Whatever else brings the reply resumes
          // the connection itself.
          if (pending_.empty() || wait_ == Wait::task) return;
          step = send_file_body();
          break;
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
  if ((events & READABLE_EVENTS) != 0) {
    readable_ = true;
    ++readable_edges_;
  }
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

  if (std::optional<Reply> reply = routes_->answer(head.request)) return reply_ready(*reply);

  // The asset mount answers on the blocking pool. Its job writes the reply
  // too, unless earlier output is still unwritten, a request body is to be
  // discarded first, or the client is known to have gone.
  const bool job_may_write =
      out_.empty() && !write_blocked_ && !peer_ended_ && framing_.kind == BodyFraming::Kind::none;
  ReplyTurn turn;
  turn.loop = &loop_;
  turn.receiver = this;
  turn.socket_fd = job_may_write ? fd() : -1;
  turn.look_first = buffer_.empty();
  turn.context = context();
  readable_edges_at_turn_ = readable_edges_;
  writable_edges_at_turn_ = writable_edges_;
  routes_->dispatch_to_mount(std::move(head.request), turn);
  return wait_for(Wait::task);
}

void Connection::on_reply(ReplyOutcome outcome) {
  wait_ = Wait::nothing;
  if (phase_ == ConnectionPhase::Closed) {
    advance();  // failed meanwhile; the outcome, and any file it holds, is dropped
    return;
  }
  try {
    switch (outcome.kind) {
      case ReplyOutcome::Kind::not_written:
        reply_ready(outcome.reply);
        break;
      case ReplyOutcome::Kind::client_gone:
        // The look before replying found the end of stream.
        peer_ended_ = true;
        phase_ = ConnectionPhase::Closing;
        close_mode_ = CloseMode::abrupt;
        break;
      case ReplyOutcome::Kind::written:
        if (outcome.input_empty && readable_edges_ == readable_edges_at_turn_) readable_ = false;
        client_done_ = asked_to_close_ && buffer_.empty() && !outcome.input_waiting;
        pending_ = std::move(outcome.rest);
        file_body_sent(outcome.state);
        break;
    }
  } catch (...) {
    phase_ = ConnectionPhase::Closed;
  }
  advance();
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
    if (FileRegion* region = reply.body.file_region()) {
      close_on_pool(pool_, std::move(region->file));
    }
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
  const bool body_follows = encode_reply_head(out_, reply.status, reply.fields,
                                              shape_of(reply.body), context(), date_cache().now());
  FileRegion* region = reply.body.file_region();
  if (region && body_follows) {
    // A file body goes out from the blocking pool, behind everything queued.
    pending_.unsent = std::move(out_);
    out_ = std::string();
    write_blocked_ = false;
    pending_.file = std::move(*region);
    return send_file_body();
  }
  if (region) close_on_pool(pool_, std::move(region->file));

  // While the next pipelined request is already buffered, a small reply
  // waits to leave together with the following ones.
  const bool gather_more = !buffer_.empty() && keep_alive_;
  const std::string_view text = body_follows ? reply.body.text_view() : std::string_view();
  if (gather_more && out_.size() + text.size() < PIPELINED_OUTPUT_BYTES) {
    out_.append(text);
    return after_reply(ReplyEnd::complete);
  }
  // A text body goes out with the head in one write.
  std::array pieces{piece_of(out_), piece_of(text)};
  return after_reply(send_or_queue(pieces) ? ReplyEnd::complete : ReplyEnd::failed);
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

Connection::Step Connection::send_file_body() {
  // A client that has half-closed while a long body is sent loses the rest.
  if (buffer_.empty() && read_without_waiting() == Peek::end) {
    phase_ = ConnectionPhase::Closed;
    return Step::go_on;
  }
  if (!writable_) return wait_for(Wait::writable);
  // Writing the body reads the file: it happens on the blocking pool.
  writable_edges_at_turn_ = writable_edges_;
  auto job = [this, socket_fd = fd(), pending = std::move(pending_)]() mutable {
    const SendState state = send_pending(socket_fd, pending);
    loop_.post([this, state, pending = std::move(pending)]() mutable {
      wait_ = Wait::nothing;
      pending_ = std::move(pending);
      if (phase_ != ConnectionPhase::Closed) file_body_sent(state);
      advance();
    });
  };
  try {
    pool_.submit(std::move(job));
  } catch (const std::system_error&) {
    // No thread for it: the reply cannot be completed (the job, and with it
    // the file, is gone already).
    phase_ = ConnectionPhase::Closed;
    return Step::go_on;
  }
  return wait_for(Wait::task);
}

Connection::Step Connection::file_body_sent(SendState state) {
  switch (state) {
    case SendState::done:
      return after_reply(ReplyEnd::complete);
    case SendState::cut_short:
      // The file ended before its declared length: the connection closes
      // after the bytes already sent.
      return after_reply(ReplyEnd::cut_short);
    case SendState::failed:
      return after_reply(ReplyEnd::failed);
    case SendState::socket_full:
      // The write was made on another thread: an edge that came meanwhile
      // means the socket has room again.
      if (writable_edges_ == writable_edges_at_turn_) writable_ = false;
      break;
    case SendState::more:
      break;
  }
  if (pending_.file.length == 0) {
    // Only bytes of the head or of a text are left: they are written as
    // queued output, before anything else happens on the connection.
    out_ = std::move(pending_.unsent);
    pending_.unsent = std::string();
    write_blocked_ = !out_.empty();
    return after_reply(ReplyEnd::complete);
  }
  return Step::go_on;  // still Busy: the rest goes when the socket has room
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

void handle_connection(EventLoop& loop, BlockingPool& pool, UniqueFd socket,
                       std::shared_ptr<const RouteTable> routes) {
  const int fd = socket.get();
  auto* connection = new Connection(loop, pool, std::move(socket), std::move(routes));
  loop.adopt(connection);
  if (!loop.watch(fd, connection)) {
    loop.destroy(connection);
    return;
  }
  connection->advance();
}

}  // namespace velmarin::http
