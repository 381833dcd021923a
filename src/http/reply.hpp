#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/fields.hpp"

namespace velmarin::http {

/// One step of a streamed body: some bytes, the end (no bytes, not failed),
/// or a failure part way.
struct BodyPiece {
  std::string_view bytes;  ///< valid until the next call of next()
  bool failed = false;

  bool at_end() const noexcept { return bytes.empty() && !failed; }
};

/// The outcome of a stream writing its bytes to the socket itself.
struct DirectSend {
  enum class State : std::uint8_t {
    more,         ///< some bytes went out; call again
    would_block,  ///< the socket takes nothing now; wait until it is writable
    end,          ///< the stream has ended
    failed,       ///< the stream or the socket failed
  };
  std::uint64_t bytes = 0;       ///< body bytes sent by this call
  std::size_t prefix_bytes = 0;  ///< bytes of the prefix sent by this call
  State state = State::failed;
};

/// A reply body produced piece by piece (a file, for example). Owned by the
/// reply; dropping it releases whatever it holds.
class BodyStream {
 public:
  virtual ~BodyStream() = default;

  /// Whether, once a piece from next() has been sent, the stream can write
  /// the rest to the socket itself (a file through sendfile, without copies).
  virtual bool sends_directly() const noexcept { return false; }

  /// Writes `prefix` (what must precede the body's next bytes on the wire:
  /// the reply head) and then at most `max_bytes` of what follows to the
  /// non-blocking socket `socket_fd`; no body byte goes out before the whole
  /// prefix has. `max_bytes` is all the caller still takes: once that much
  /// has gone out, the stream has ended. Only called when sends_directly()
  /// holds.
  virtual asio::awaitable<DirectSend> send_directly(int /*socket_fd*/, std::uint64_t /*max_bytes*/,
                                                    std::string_view /*prefix*/) {
    co_return DirectSend{};
  }

  /// The exact number of bytes the stream will yield, when known in advance.
  virtual std::optional<std::uint64_t> exact_length() const noexcept { return std::nullopt; }

  /// The next piece. Runs on the connection's thread; blocking work belongs on
  /// the blocking pool.
  virtual asio::awaitable<BodyPiece> next() = 0;
};

/// A reply body: empty, a text (constant data referred to, or owned), or a stream.
class ReplyBody {
 public:
  ReplyBody() = default;

  /// Text with static storage duration; referred to, never copied.
  static ReplyBody constant(std::string_view text) { return ReplyBody(Storage(text)); }
  static ReplyBody text(std::string text) { return ReplyBody(Storage(std::move(text))); }
  static ReplyBody stream(std::unique_ptr<BodyStream> stream) {
    return ReplyBody(Storage(std::move(stream)));
  }

  bool is_empty() const noexcept { return std::holds_alternative<std::monostate>(storage_); }
  bool is_stream() const noexcept {
    return std::holds_alternative<std::unique_ptr<BodyStream>>(storage_);
  }

  /// The length when it is fixed before sending: 0 for an empty body, the
  /// text's size, or what a stream reports.
  std::optional<std::uint64_t> fixed_length() const noexcept;

  /// The text of a non-stream body (empty for an empty body).
  std::string_view text_view() const noexcept;

  /// The stream of a stream body, or nullptr.
  BodyStream* stream_ptr() const noexcept;

 private:
  using Storage =
      std::variant<std::monostate, std::string_view, std::string, std::unique_ptr<BodyStream>>;
  explicit ReplyBody(Storage storage) : storage_(std::move(storage)) {}

  Storage storage_;
};

/// What the route table returns for one request.
struct Reply {
  std::uint16_t status = 200;
  HeaderFields fields;
  ReplyBody body;
};

}  // namespace velmarin::http
