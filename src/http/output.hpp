#pragma once

// What a connection has to send, and the one writer that sends it, whether
// the connection writes or a blocking-pool job writes for it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "http/head_parser.hpp"
#include "http/reply.hpp"
#include "http/reply_encoder.hpp"
#include "runtime/unique_fd.hpp"

namespace velmarin::http {

/// How far a write of an output got.
enum class WriteResult : std::uint8_t {
  done,         ///< everything written
  more,         ///< one write of a file body (a turn) went out whole; call again
  socket_full,  ///< the socket takes nothing now; wait until it is writable
  cut_short,    ///< a file ended before its length: the reply cannot be completed
  failed,       ///< the socket or the file failed
};

/// Reply bytes on their way to a socket, in order: encoded text (reply heads,
/// and the text bodies of replies gathered behind one another), then the body
/// of the reply appended last, as it came: a text referred to, not copied, or
/// a region of a file, whose bytes are read as they are written.
class Output {
 public:
  Output() = default;
  Output(Output&&) noexcept = default;
  Output& operator=(Output&&) noexcept = default;

  bool empty() const noexcept { return size() == 0; }
  /// Bytes still to be written, a file body's included.
  std::uint64_t size() const noexcept { return text_.size() - text_sent_ + body_left_; }
  /// Whether bytes of a file are still to be written (only a blocking-pool
  /// job may write them: they are read as they go).
  bool has_file_bytes() const noexcept { return file_.length > 0; }

  /// Appends `reply`, its head encoded for `context`, with the date of the
  /// calling thread's cache; its body follows unless the reply sends none
  /// (HEAD, 304). Returns the file of a file body that does not follow, to
  /// be closed where files are.
  [[nodiscard]] runtime::UniqueFd append_reply(Reply& reply, const ReplyContext& context);
  /// Appends the automatic reply to a bad request head.
  void append_automatic_reply(HeadError error, HttpVersion peer_version);

  /// Takes out the file of a file body, to be closed where files are.
  runtime::UniqueFd take_file() noexcept;
  /// Drops everything left (a file body's descriptor closes with it).
  void clear() noexcept;

  /// While empty: keeps the storage of its text for the next replies if it
  /// holds at most `kept` bytes, and gives a larger one up.
  void keep_storage_up_to(std::size_t kept) noexcept;

 private:
  friend WriteResult write_output(int socket_fd, Output& output) noexcept;

  /// The part of a text body not yet written.
  std::string_view body_text_left() const noexcept {
    const std::string_view body = owned_body_.empty() ? constant_body_ : owned_body_;
    return body.substr(body_sent_);
  }
  /// Moves a text body into the text, so that another reply can follow it.
  void flatten_body() {
    if (!has_body_) return;
    if (body_left_ > 0 && file_.length == 0) text_.append(body_text_left());
    drop_body();
  }
  void drop_body() noexcept {
    if (has_body_) forget_body();
  }
  void forget_body() noexcept;

  std::string text_;
  std::size_t text_sent_ = 0;
  // The body of the reply appended last: a constant text, an owned text or a
  // region of a file (at most one of them).
  std::string_view constant_body_;
  std::string owned_body_;
  FileRegion file_;
  /// The connection's largest segment while a file body is written, asked
  /// once per body (0: not a TCP socket); none until its first write.
  std::optional<std::uint64_t> segment_;
  std::size_t body_sent_ = 0;  // of a text body; a file region advances itself
  std::uint64_t body_left_ = 0;
  bool has_body_ = false;  // one of the three is set
};

/// Writes `output` to the non-blocking socket until all of it is written,
/// the socket is full, or one write of a file body (a turn) has gone
/// out; what was written is removed. A file body's bytes are read here, and
/// its file closed once done with (written, cut short or failed): with a
/// file body, call it on the blocking pool only.
///
/// Nagle's algorithm stays on, and under it a segment smaller than the
/// largest one is held back while an earlier small segment is
/// unacknowledged; a client that has its whole reply but the tail then
/// acknowledges only after its delayed-acknowledgement timer (40 ms). So no
/// write but a reply's last may leave a partly filled segment behind: while
/// file bytes follow, each write brings what the socket holds unsent up to a
/// whole number of segments. (sendfile cannot keep that rule: it hands a file
/// over in page-sized batches that a segment does not divide.) Output without
/// file bytes goes in one write, which may end anywhere.
WriteResult write_output(int socket_fd, Output& output) noexcept;

}  // namespace velmarin::http
