#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "http/chunked_decoder.hpp"
#include "http/date_cache.hpp"
#include "http/head_parser.hpp"
#include "http/limits.hpp"
#include "http/read_buffer.hpp"
#include "http/reply_encoder.hpp"

namespace velmarin::http {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

/// Free space offered to one socket read. The read buffer starts at this
/// size and grows only while a head needs more, so an idle connection holds
/// little memory.
constexpr std::size_t READ_CHUNK_BYTES = 2 * 1024;

/// Output capacity kept between requests; more (after gathering pipelined
/// replies) is given back.
constexpr std::size_t KEPT_OUTPUT_CAPACITY = 1024;

/// Requests answered from already-buffered bytes before the connection lets
/// the other connections of its thread run.
constexpr int REQUESTS_BEFORE_YIELD = 16;

/// Replies to pipelined requests are gathered up to this size and written
/// together: one write instead of many small ones that Nagle's algorithm
/// would hold back until the client acknowledges.
constexpr std::size_t PIPELINED_OUTPUT_BYTES = 64 * 1024;

/// After a connection's last reply, input is drained for at most this long
/// and this many bytes before closing, so that the kernel does not answer
/// unread input with a reset that could destroy the reply in flight.
constexpr std::chrono::milliseconds CLOSE_DRAIN_TIMEOUT{1000};
constexpr std::size_t CLOSE_DRAIN_LIMIT_BYTES = 256 * 1024;

constexpr std::string_view CRLF = "\r\n";

/// The pieces of one gathered write.
template <typename... Buffers>
std::array<asio::const_buffer, sizeof...(Buffers)> gather(Buffers... buffers) {
  return {asio::const_buffer(buffers)...};
}

class Connection {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const RouteTable> routes)
      : socket_(std::move(socket)), routes_(std::move(routes)) {}

  asio::awaitable<void> run();

 private:
  /// What a look at the socket without waiting found.
  enum class Peek : std::uint8_t { nothing, data, end };

  asio::awaitable<bool> sniff_preface();
  asio::awaitable<bool> exchange(ParsedHead& head);
  asio::awaitable<bool> write_reply(Reply reply, bool head_request);
  asio::awaitable<bool> write_stream(BodyStream& stream, ReplyFraming framing,
                                     std::uint64_t length);
  asio::awaitable<bool> send_directly(BodyStream& stream, std::uint64_t sent, std::uint64_t length,
                                      std::string_view head);
  asio::awaitable<bool> write_all(std::span<const asio::const_buffer> buffers);
  asio::awaitable<bool> flush();
  asio::awaitable<void> close_gracefully(bool drain_input = true);

  bool discard_body(const BodyFraming& framing);
  Peek read_without_waiting();

  tcp::socket socket_;
  std::shared_ptr<const RouteTable> routes_;
  ReadBuffer buffer_;
  std::string out_;  // encoded output not yet written (heads, gathered pipelined replies)
  HttpVersion peer_version_ = HttpVersion::http_1_1;
  bool keep_alive_ = true;
  bool read_ahead_done_ = false;  // the one read allowed while a request is in flight
  bool peer_ended_ = false;       // the client has ended its sending direction
  bool client_done_ = false;      // the client asked to close and sent nothing more
};

asio::awaitable<void> Connection::run() {
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) co_return;
  if (!co_await sniff_preface()) co_return;

  int answered_from_buffer = 0;
  for (;;) {
    // Idle: parse what is buffered, read more while the head is incomplete.
    HeadParse parse = parse_request_head(buffer_.data());
    bool read_from_socket = false;
    while (parse.status == HeadParse::Status::incomplete) {
      if (!out_.empty() && !co_await flush()) co_return;
      if (!peer_ended_) {
        const auto space = buffer_.prepare(READ_CHUNK_BYTES, MAX_HEAD_BYTES);
        auto [read_error, n] =
            co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
        if (read_error || n == 0) peer_ended_ = true;
        if (!peer_ended_) buffer_.commit(n);
      }
      if (peer_ended_) {
        // End of stream: between requests this is a quiet close.
        if (holds_only_empty_lines(buffer_.data())) co_await close_gracefully();
        co_return;
      }
      read_from_socket = true;
      parse = parse_request_head(buffer_.data());
    }

    if (parse.status == HeadParse::Status::error) {
      if (buffer_.data().starts_with(HTTP2_PREFACE)) co_return;
      encode_automatic_reply(out_, parse.error, peer_version_, date_cache().now());
      if (co_await flush()) co_await close_gracefully();
      co_return;
    }

    buffer_.consume(parse.head.consumed);
    if (!co_await exchange(parse.head)) co_return;
    if (!keep_alive_) {
      co_await close_gracefully(!client_done_);
      co_return;
    }

    // A client that keeps the buffer full with pipelined requests must not
    // starve the other connections of this thread.
    answered_from_buffer = read_from_socket ? 0 : answered_from_buffer + 1;
    if (answered_from_buffer >= REQUESTS_BEFORE_YIELD) {
      answered_from_buffer = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

asio::awaitable<bool> Connection::sniff_preface() {
  // Bytes are compared as they arrive; a differing byte or the end of the
  // stream means HTTP/1, and whatever was read stays buffered for the parser.
  while (buffer_.size() < HTTP2_PREFACE.size()) {
    const auto space = buffer_.prepare(READ_CHUNK_BYTES, MAX_HEAD_BYTES);
    auto [read_error, n] =
        co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
    if (read_error || n == 0) {
      // The client has ended its side. Reading again would wait for a
      // readiness event that never comes, so the end is remembered instead.
      peer_ended_ = true;
      co_return true;
    }
    buffer_.commit(n);
    const std::string_view got = buffer_.data().substr(0, HTTP2_PREFACE.size());
    if (!HTTP2_PREFACE.starts_with(got)) co_return true;
  }
  co_return !buffer_.data().starts_with(HTTP2_PREFACE);
}

asio::awaitable<bool> Connection::exchange(ParsedHead& head) {
  peer_version_ = head.request.version;
  if (!head.keep_alive || head.close_after_reply) keep_alive_ = false;
  read_ahead_done_ = false;
  const bool head_request = head.request.method == "HEAD";

  Reply reply;
  if (std::optional<Reply> at_once = routes_->answer_at_once(head.request)) {
    reply = std::move(*at_once);
  } else {
    reply = co_await routes_->dispatch_to_mount(std::move(head.request));
  }

  // The route table has let go of the request. No endpoint reads a body, so
  // it is discarded here: if one more piece does not complete it, the
  // connection closes after the reply instead of reading on.
  const bool body_consumed = discard_body(head.framing);
  if (!body_consumed) keep_alive_ = false;

  // A client that has ended its sending direction before the reply is
  // written does not get it.
  if (buffer_.empty()) read_without_waiting();
  if (peer_ended_) {
    co_await flush();  // earlier pipelined replies were complete before this request
    co_return false;
  }
  // A client that asked to close and has sent nothing beyond this request
  // leaves no input that a close could turn into a reset.
  client_done_ = !head.keep_alive && !head.close_after_reply && body_consumed && buffer_.empty();
  co_return co_await write_reply(std::move(reply), head_request);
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
  if (read_ahead_done_ || peer_ended_) return peer_ended_ ? Peek::end : Peek::nothing;
  const auto space = buffer_.prepare(READ_CHUNK_BYTES, READ_CHUNK_BYTES + buffer_.size());
  asio::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Peek::nothing;
  if (ec || n == 0) {
    peer_ended_ = true;
    return Peek::end;
  }
  buffer_.commit(n);
  read_ahead_done_ = true;
  return Peek::data;
}

asio::awaitable<bool> Connection::write_reply(Reply reply, bool head_request) {
  const BodyShape shape{reply.body.is_empty(), reply.body.fixed_length()};
  const EncodedHead encoded =
      encode_reply_head(out_, reply.status, reply.fields, shape, head_request, peer_version_,
                        keep_alive_, date_cache().now());

  // While the next pipelined request is already buffered, a small reply
  // waits to leave together with the following ones.
  const bool gather_more = !buffer_.empty() && keep_alive_;
  if (encoded.framing == ReplyFraming::no_body) {
    if (gather_more && out_.size() < PIPELINED_OUTPUT_BYTES) co_return true;
    co_return co_await flush();
  }
  if (encoded.framing == ReplyFraming::close_delimited) keep_alive_ = false;

  if (BodyStream* stream = reply.body.stream_ptr()) {
    co_return co_await write_stream(*stream, encoded.framing, encoded.length);
  }

  // A text body goes out with the head in one write.
  std::string_view text = reply.body.text_view();
  switch (encoded.framing) {
    case ReplyFraming::length: {
      const bool short_body = text.size() < encoded.length;
      text = text.substr(0, static_cast<std::size_t>(encoded.length));
      if (gather_more && !short_body && out_.size() + text.size() < PIPELINED_OUTPUT_BYTES) {
        out_.append(text);
        co_return true;
      }
      const auto buffers = gather(asio::buffer(out_), asio::buffer(text));
      const bool written = co_await write_all(buffers);
      out_.clear();
      // A body shorter than its declared length leaves the connection unusable.
      co_return written && !short_body;
    }
    case ReplyFraming::chunked: {
      std::string prefix;
      if (!text.empty()) append_chunk_prefix(prefix, text.size());
      const auto buffers =
          gather(asio::buffer(out_), asio::buffer(prefix), asio::buffer(text),
                 asio::buffer(text.empty() ? std::string_view() : CRLF), asio::buffer(LAST_CHUNK));
      const bool written = co_await write_all(buffers);
      out_.clear();
      co_return written;
    }
    default: {  // close-delimited
      const auto buffers = gather(asio::buffer(out_), asio::buffer(text));
      const bool written = co_await write_all(buffers);
      out_.clear();
      co_return written;
    }
  }
}

asio::awaitable<bool> Connection::write_stream(BodyStream& stream, ReplyFraming framing,
                                               std::uint64_t length) {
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
      if (head_pending) co_await flush();
      co_return false;
    }
    std::string_view bytes = piece.bytes;
    if (framing == ReplyFraming::length) {
      bytes = bytes.substr(
          0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), length - sent)));
    }
    const bool at_end = length_done || piece.at_end();

    std::array<asio::const_buffer, 5> buffers;
    std::size_t count = 0;
    if (head_pending) buffers[count++] = asio::buffer(out_);
    if (framing == ReplyFraming::chunked) {
      prefix.clear();
      if (!bytes.empty()) {
        append_chunk_prefix(prefix, bytes.size());
        buffers[count++] = asio::buffer(prefix);
        buffers[count++] = asio::buffer(bytes);
        buffers[count++] = asio::buffer(CRLF);
      }
      if (at_end) buffers[count++] = asio::buffer(LAST_CHUNK);
    } else if (!bytes.empty()) {
      buffers[count++] = asio::buffer(bytes);
    }
    if (count > 0) {
      const std::span pieces(buffers.data(), count);
      if (!co_await write_all(pieces)) co_return false;
    }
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
    const DirectSend result =
        co_await stream.send_directly(socket_.native_handle(), length - sent, head);
    head.remove_prefix(result.prefix_bytes);
    sent += result.bytes;
    switch (result.state) {
      case DirectSend::State::more:
        break;
      case DirectSend::State::would_block: {
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, use_tuple);
        if (ec) co_return false;
        break;
      }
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

asio::awaitable<bool> Connection::write_all(std::span<const asio::const_buffer> buffers) {
  // Usually the socket takes a whole reply at once: one plain non-blocking
  // write, without the machinery of an asynchronous operation.
  asio::error_code ec;
  std::size_t written = socket_.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (written == asio::buffer_size(buffers)) co_return true;
  // The rest as it is taken.
  std::vector<asio::const_buffer> rest;
  for (const asio::const_buffer& piece : buffers) {
    if (written >= piece.size()) {
      written -= piece.size();
      continue;
    }
    rest.push_back(piece + written);
    written = 0;
  }
  auto [write_error, n] = co_await asio::async_write(socket_, rest, use_tuple);
  co_return !write_error;
}

asio::awaitable<bool> Connection::flush() {
  if (out_.empty()) co_return true;
  const auto buffers = gather(asio::buffer(out_));
  const bool written = co_await write_all(buffers);
  out_.clear();
  if (out_.capacity() > KEPT_OUTPUT_CAPACITY) std::string().swap(out_);
  co_return written;
}

asio::awaitable<void> Connection::close_gracefully(bool drain_input) {
  if (!co_await flush()) co_return;
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec || !drain_input || peer_ended_) co_return;

  auto drain = [this]() -> asio::awaitable<void> {
    std::array<char, 4096> scratch;
    std::size_t drained = 0;
    while (drained < CLOSE_DRAIN_LIMIT_BYTES) {
      auto [read_error, n] = co_await socket_.async_read_some(asio::buffer(scratch), use_tuple);
      if (read_error || n == 0) break;
      drained += n;
    }
  };
  asio::steady_timer timer(socket_.get_executor(), CLOSE_DRAIN_TIMEOUT);
  co_await (drain() || timer.async_wait(asio::use_awaitable));
  socket_.close(ec);
}

}  // namespace

asio::awaitable<void> handle_connection(tcp::socket socket,
                                        std::shared_ptr<const RouteTable> routes) {
  Connection connection(std::move(socket), std::move(routes));
  try {
    co_await connection.run();
  } catch (...) {
    // A failure ends this connection only; nothing is reported.
  }
}

}  // namespace velmarin::http
