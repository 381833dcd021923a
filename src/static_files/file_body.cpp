#include "static_files/file_body.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "runtime/run_blocking.hpp"

namespace velmarin::static_files {

FileReader::FileReader(UniqueFd file, std::optional<std::uint64_t> limit,
                       std::uint64_t expected_length)
    : file_(std::move(file)), remaining_(limit), expected_length_(expected_length) {
  if (remaining_ == 0) {
    finished_ = true;
    file_.reset();
  }
}

void FileReader::read_chunk() noexcept {
  chunk_size_ = 0;
  if (finished_) return;

  const bool reading_from_start = first_read_ && !remaining_;
  std::uint64_t wanted = ASSET_CHUNK_SIZE;
  if (remaining_) {
    wanted = std::min(wanted, *remaining_);
  } else if (first_read_) {
    // One byte more than promised: a file that grew since shows here.
    wanted = std::min(wanted, expected_length_ + 1);
  }
  first_read_ = false;
  const auto size = static_cast<std::size_t>(wanted);
  if (size > capacity_) {
    buffer_ = std::make_unique_for_overwrite<char[]>(size);
    capacity_ = size;
  }

  // On the first read the file is still at its start, where the length its
  // metadata gave marks the end.
  const std::optional<std::uint64_t> known_end =
      reading_from_start ? std::optional(expected_length_) : std::nullopt;
  const FillResult result = fill_from(file_, {buffer_.get(), size}, known_end);
  chunk_size_ = result.bytes;
  if (remaining_) *remaining_ -= result.bytes;
  failed_ = result.error.has_value();
  finished_ = failed_ || result.end_of_file || remaining_ == 0;
  if (finished_) file_.reset();
}

namespace {
/// Most bytes one trip to the pool sends, so that a fast reader of a large
/// file still gives the connection a turn now and then.
constexpr std::uint64_t DIRECT_SEND_BYTES_PER_TRIP = 4 * 1024 * 1024;
}  // namespace

http::DirectSend FileReader::send_to(int socket_fd, std::uint64_t max_bytes,
                                     std::string_view prefix) noexcept {
  using State = http::DirectSend::State;
  http::DirectSend result;
  // With body bytes to follow, the prefix waits in the socket to leave in
  // the same segment as the first of them.
  const int prefix_flags = MSG_NOSIGNAL | (finished_ || max_bytes == 0 ? 0 : MSG_MORE);
  while (result.prefix_bytes < prefix.size()) {
    const ssize_t n = ::send(socket_fd, prefix.data() + result.prefix_bytes,
                             prefix.size() - result.prefix_bytes, prefix_flags);
    if (n > 0) {
      result.prefix_bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    result.state =
        n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? State::would_block : State::failed;
    return result;
  }
  if (finished_) {
    result.state = failed_ ? State::failed : State::end;
    return result;
  }
  std::uint64_t budget = std::min(max_bytes, DIRECT_SEND_BYTES_PER_TRIP);
  if (remaining_) budget = std::min(budget, *remaining_);
  result.state = State::more;
  while (result.bytes < budget) {
    // sendfile reads from the file's own position and moves it on.
    const ssize_t n = ::sendfile(socket_fd, file_.get(), nullptr,
                                 static_cast<std::size_t>(budget - result.bytes));
    if (n > 0) {
      result.bytes += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) {
      result.state = State::end;
      finished_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      result.state = State::would_block;
    } else {
      result.state = State::failed;
      failed_ = finished_ = true;
    }
    break;
  }
  if (remaining_) {
    *remaining_ -= result.bytes;
    if (*remaining_ == 0) finished_ = true;
  }
  // The caller takes no more than max_bytes: the file can close right here.
  if (result.state == State::more && result.bytes == max_bytes) finished_ = true;
  if (finished_ && result.state == State::more) result.state = State::end;
  if (finished_) file_.reset();
  return result;
}

FileBody::FileBody(runtime::BlockingPool& pool, std::shared_ptr<FileReader> reader) noexcept
    : pool_(pool),
      reader_(std::move(reader)),
      chunk_pending_(reader_->started()),
      reader_finished_(reader_->finished()) {}

FileBody::~FileBody() {
  if (!reader_ || reader_finished_) return;  // nothing left open
  // Hand the reader to the pool: the close then happens off this thread, and
  // after any read still in progress there, which holds its own reference.
  try {
    pool_.submit([reader = std::move(reader_)]() mutable { reader.reset(); });
  } catch (...) {
    // No thread for it: the reader is released here after all.
  }
}

asio::awaitable<http::DirectSend> FileBody::send_directly(int socket_fd, std::uint64_t max_bytes,
                                                          std::string_view prefix) {
  if (reader_finished_ && prefix.empty()) {
    co_return http::DirectSend{
        0, 0, reader_->failed() ? http::DirectSend::State::failed : http::DirectSend::State::end};
  }
  // The caller keeps the prefix's bytes until this returns.
  auto job = [reader = reader_, socket_fd, max_bytes, prefix] {
    return reader->send_to(socket_fd, max_bytes, prefix);
  };
  http::DirectSend result;
  try {
    result = co_await runtime::run_blocking(pool_, std::move(job));
  } catch (const std::system_error&) {
    co_return http::DirectSend{};  // no thread for it: the body cannot go on
  }
  reader_finished_ = reader_->finished();
  co_return result;
}

asio::awaitable<http::BodyPiece> FileBody::next() {
  if (!chunk_pending_) {
    if (reader_finished_) co_return http::BodyPiece{{}, reader_->failed()};
    // A named job: g++ 12 destroys a capturing lambda written inside the co_await twice.
    auto job = [reader = reader_] {
      reader->read_chunk();
      return true;
    };
    try {
      co_await runtime::run_blocking(pool_, std::move(job));
    } catch (const std::system_error&) {
      // No thread for the read: the body cannot go on (the reader was not touched).
      co_return http::BodyPiece{{}, true};
    }
    reader_finished_ = reader_->finished();
  }
  chunk_pending_ = false;
  const std::string_view chunk = reader_->chunk();
  if (!chunk.empty()) co_return http::BodyPiece{chunk, false};
  co_return http::BodyPiece{{}, reader_->failed()};
}

}  // namespace velmarin::static_files
