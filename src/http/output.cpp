#include "http/output.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "http/date_cache.hpp"
#include "http/socket_io.hpp"
#include "runtime/read_at.hpp"

namespace velmarin::http {

namespace {

/// Whole segments written per call while more of the reply follows.
constexpr std::uint64_t SEGMENTS_PER_WRITE = 4;

/// The unit of a write on a socket that is not TCP (no segments to fill).
constexpr std::uint64_t NON_TCP_WRITE_UNIT = 64 * 1024;

/// The buffer a thread reads file bytes into before writing them; nothing
/// when there is no memory for it.
std::optional<std::span<char>> file_scratch(std::size_t size) noexcept {
  thread_local std::unique_ptr<char[]> buffer;
  thread_local std::size_t capacity = 0;
  if (size > capacity) {
    try {
      buffer = std::make_unique_for_overwrite<char[]>(size);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
    // Its pages are touched now, so that the first reads into it do not
    // fault them in inside a blocking call, where that would count as the
    // file system's time.
    std::memset(buffer.get(), 0, size);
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

}  // namespace

void Output::forget_body() noexcept {
  has_body_ = false;
  constant_body_ = {};
  if (!owned_body_.empty()) owned_body_ = std::string();
  if (file_.file.is_open()) file_.file.reset();
  file_.offset = 0;
  file_.length = 0;
  body_sent_ = 0;
  body_left_ = 0;
}

runtime::UniqueFd Output::append_reply(Reply& reply, const ReplyContext& context) {
  flatten_body();
  const bool body_follows = encode_reply_head(text_, reply.status, reply.fields,
                                              shape_of(reply.body), context, date_cache().now());
  FileRegion* region = reply.body.file_region();
  if (!body_follows) return region != nullptr ? std::move(region->file) : runtime::UniqueFd();
  has_body_ = true;
  if (region != nullptr) {
    file_ = std::move(*region);
    body_left_ = file_.length;
    segment_.reset();
  } else if (std::string* owned = reply.body.owned_text()) {
    owned_body_ = std::move(*owned);
    body_left_ = owned_body_.size();
  } else {
    constant_body_ = reply.body.text_view();
    body_left_ = constant_body_.size();
  }
  return {};
}

void Output::append_automatic_reply(HeadError error, HttpVersion peer_version) {
  flatten_body();
  encode_automatic_reply(text_, error, peer_version, date_cache().now());
}

runtime::UniqueFd Output::take_file() noexcept {
  body_left_ -= file_.length;
  file_.length = 0;
  return std::move(file_.file);
}

void Output::clear() noexcept {
  text_.clear();
  text_sent_ = 0;
  drop_body();
}

void Output::keep_storage_up_to(std::size_t kept) noexcept {
  text_sent_ = 0;
  if (text_.capacity() > kept) {
    std::string().swap(text_);
  } else {
    text_.clear();
  }
}

WriteResult write_output(int socket_fd, Output& output) noexcept {
  if (output.file_.length == 0) {
    // Text only: one write, which may end anywhere.
    const std::string_view text = std::string_view(output.text_).substr(output.text_sent_);
    const std::string_view body_text = output.body_text_left();
    const std::array pieces{piece_of(text), piece_of(body_text)};
    const SocketResult result = write_socket(socket_fd, pieces);
    if (result.state == SocketResult::State::would_block) return WriteResult::socket_full;
    if (result.state != SocketResult::State::done) {
      output.clear();
      return WriteResult::failed;
    }
    if (result.bytes == text.size() + body_text.size()) {
      output.clear();
      return WriteResult::done;
    }
    const std::size_t from_text = std::min(result.bytes, text.size());
    output.text_sent_ += from_text;
    output.body_sent_ += result.bytes - from_text;
    output.body_left_ -= result.bytes - from_text;
    return WriteResult::socket_full;  // it took only part: it is full now
  }
  // A file body: the text ahead of it (heads, earlier replies' bodies), then
  // the file's bytes, read as they are written. A file body is the last
  // reply's body, so no text of a body follows it.
  FileRegion& file = output.file_;
  if (!output.segment_) output.segment_ = segment_size(socket_fd);
  const std::uint64_t segment = *output.segment_;
  const std::uint64_t unit = segment > 0 ? segment : NON_TCP_WRITE_UNIT;
  std::uint64_t file_bytes_sent = 0;
  for (;;) {
    const std::string_view text = std::string_view(output.text_).substr(output.text_sent_);
    if (text.empty() && file.length == 0) {
      output.clear();
      return WriteResult::done;
    }
    // One write of file bytes is a turn: the caller decides whether the next
    // comes at once or after others' work.
    if (file_bytes_sent > 0) return WriteResult::more;

    std::span<char> bytes;
    bool file_ended = false;
    if (file.length > 0) {
      const std::uint64_t whole_segments =
          SEGMENTS_PER_WRITE * unit - (segment > 0 ? unsent_in_socket(socket_fd) % unit : 0);
      const std::uint64_t count = std::min(text.size() + file.length, whole_segments);
      if (count > text.size()) {
        const std::optional<std::span<char>> scratch =
            file_scratch(static_cast<std::size_t>(count - text.size()));
        if (!scratch) {
          output.clear();
          return WriteResult::failed;
        }
        const runtime::ReadAtResult read = runtime::read_at(file.file, *scratch, file.offset);
        if (read.error != 0) {
          output.clear();
          return WriteResult::failed;
        }
        bytes = scratch->first(read.bytes);
        // A read that fell short met the end of the file: it is shorter now
        // than when its length was taken.
        file_ended = read.bytes < scratch->size();
      }
      if (text.size() + bytes.size() == 0) {
        output.clear();
        return WriteResult::cut_short;
      }
    }
    const std::array pieces{piece_of(text), piece_of({bytes.data(), bytes.size()})};
    const SocketResult result = write_socket(socket_fd, pieces);
    if (result.state == SocketResult::State::would_block) return WriteResult::socket_full;
    if (result.state != SocketResult::State::done) {
      output.clear();
      return WriteResult::failed;
    }
    if (result.bytes == text.size() + bytes.size() && file.length == bytes.size() && !file_ended) {
      output.clear();  // all of it went out
      return WriteResult::done;
    }
    const std::size_t from_text = std::min(result.bytes, text.size());
    output.text_sent_ += from_text;
    const std::size_t from_file = result.bytes - from_text;
    file.offset += from_file;
    file.length -= from_file;
    output.body_left_ -= from_file;
    file_bytes_sent += from_file;
    if (file_ended && from_file == bytes.size()) {
      output.clear();
      return WriteResult::cut_short;
    }
  }
}

}  // namespace velmarin::http
