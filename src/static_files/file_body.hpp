#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "http/reply.hpp"
#include "runtime/blocking_pool.hpp"
#include "static_files/file_access.hpp"

namespace velmarin::static_files {

/// The largest single read of a file and the largest body chunk (64 KiB).
inline constexpr std::size_t ASSET_CHUNK_SIZE = 65536;

/// Reads a file chunk by chunk into a buffer it owns. Its calls block: they
/// belong on the blocking pool, one caller at a time.
class FileReader {
 public:
  /// Reads from the file's current position: at most `limit` bytes when one
  /// is given (a range), otherwise to end-of-file. `expected_length` is what
  /// the file's metadata promises; it only sizes the first buffer, so that a
  /// small file costs a small buffer and its end is seen in the first read.
  FileReader(UniqueFd file, std::optional<std::uint64_t> limit, std::uint64_t expected_length);

  /// Replaces the chunk with the next one, of at most ASSET_CHUNK_SIZE bytes,
  /// and closes the file as soon as nothing more is to be read.
  void read_chunk() noexcept;

  /// The bytes of the last read, valid until the next read_chunk.
  std::string_view chunk() const noexcept { return {buffer_.get(), chunk_size_}; }
  /// Whether reading is over: end-of-file, the limit reached, or a failure.
  bool finished() const noexcept { return finished_; }
  /// Whether a read failed (the chunk holds what came before the failure).
  bool failed() const noexcept { return failed_; }

  /// Sends `prefix` and then the file's next bytes (after the last chunk, if
  /// any was read) straight to a non-blocking socket, at most `max_bytes` and
  /// at most what the range leaves; stops when the socket is full. Reading is
  /// over (and the file closed) once `max_bytes` have gone out.
  http::DirectSend send_to(int socket_fd, std::uint64_t max_bytes,
                           std::string_view prefix) noexcept;

  /// Whether the first chunk has been read (a reader for a large body starts
  /// without, and sends from the first byte on).
  bool started() const noexcept { return !first_read_; }

 private:
  UniqueFd file_;
  std::optional<std::uint64_t> remaining_;
  std::uint64_t expected_length_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t chunk_size_ = 0;
  bool first_read_ = true;
  bool finished_ = false;
  bool failed_ = false;
};

/// A reply body streaming a file through a FileReader, whose first chunk may
/// already have been read. Every later read runs on the blocking pool, and the
/// file is closed there too, also when the body is dropped part way.
class FileBody final : public http::BodyStream {
 public:
  FileBody(runtime::BlockingPool& pool, std::shared_ptr<FileReader> reader) noexcept;
  ~FileBody() override;

  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  asio::awaitable<http::BodyPiece> next() override;
  bool sends_directly() const noexcept override { return !chunk_pending_; }
  asio::awaitable<http::DirectSend> send_directly(int socket_fd, std::uint64_t max_bytes,
                                                  std::string_view prefix) override;

 private:
  runtime::BlockingPool& pool_;
  /// Shared with a read in progress on the pool, which must not lose its
  /// buffer or descriptor if the body is dropped meanwhile.
  std::shared_ptr<FileReader> reader_;
  bool chunk_pending_;    ///< the reader's first chunk has not been yielded yet
  bool reader_finished_;  ///< as last seen on this body's own thread
};

}  // namespace velmarin::static_files
