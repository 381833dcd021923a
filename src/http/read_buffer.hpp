#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace velmarin::http {

/// A connection's read buffer: received bytes not yet consumed, in one
/// contiguous block so the head parser can see them whole. It grows only when
/// a request head needs more room, and holds no memory while it is released.
///
/// Its storage is kept between requests by the box it lives in, on the
/// shelf of its thread (see shelve_buffers), while it is one block.
///
/// The bytes stay where they are while the buffer is only read, consumed or
/// moved; only prepare() may move them. Views into the data stay valid as
/// long as nothing is prepared.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ~ReadBuffer() { release(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ReadBuffer(ReadBuffer&& other) noexcept;
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;

  /// Unconsumed bytes.
  std::string_view data() const noexcept { return {storage_.get() + begin_, end_ - begin_}; }
  std::size_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return begin_ == end_; }

  void consume(std::size_t n) noexcept;

  /// Free space after the data for the next read: at least `wanted` bytes
  /// unless that would take the buffer past `max_total` bytes of data.
  std::span<char> prepare(std::size_t wanted, std::size_t max_total);

  /// Marks `n` bytes of the prepared space as received.
  void commit(std::size_t n) noexcept { end_ += n; }

  /// Gives the storage up while nothing is buffered; does nothing otherwise.
  void release() noexcept;
  /// While nothing is buffered: keeps storage of one block for the next
  /// reads, and gives a larger one up.
  void keep_one_block() noexcept {
    if (capacity_ > BLOCK_BYTES) release();
  }

  /// The size of a block that a box keeps for reuse; reads ask for this much.
  static constexpr std::size_t BLOCK_BYTES = 2 * 1024;

 private:
  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace velmarin::http
