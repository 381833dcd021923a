/*
 * Unconsumed bytes sit at [begin_, end_) of one heap block: prepare() offers the space behind
 * them, commit() advances end_ and consume() advances begin_. Space is regained by resetting
 * drained offsets, then by sliding data to the front, and last by a larger block.
 */
#include "http/read_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmarin::http {

// Zeroed offsets match the source's now null storage, leaving it empty and ready for another
// prepare().
ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    storage_.reset();
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
  }
  return *this;
}

void ReadBuffer::release() noexcept {
  if (!empty() || !storage_) return;
  storage_.reset();
  capacity_ = 0;
  begin_ = end_ = 0;
}

void ReadBuffer::consume(std::size_t n) noexcept {
  begin_ += std::min(n, size());
  if (begin_ == end_) begin_ = end_ = 0;
}

std::span<char> ReadBuffer::prepare(std::size_t wanted, std::size_t max_total) {
  const std::size_t held = size();
  const std::size_t room = max_total > held ? max_total - held : 0;
  wanted = std::min(wanted, room);
  if (!storage_ && wanted <= BLOCK_BYTES) {
    storage_ = std::make_unique_for_overwrite<char[]>(BLOCK_BYTES);
    capacity_ = BLOCK_BYTES;
  }
  if (capacity_ - end_ < wanted) {
    if (begin_ > 0) {  // move the data to the front before growing
      std::memmove(storage_.get(), storage_.get() + begin_, held);
      begin_ = 0;
      end_ = held;
    }
    if (capacity_ - end_ < wanted) {
      // begin_ is 0 by now, so end_ still holds after the copy. With capacity 2048, 2000 held and
      // 2048 wanted, doubling gives 4096, above the 4048 needed.
      std::size_t capacity = std::max<std::size_t>(capacity_ * 2, held + wanted);
      auto storage = std::make_unique_for_overwrite<char[]>(capacity);
      if (held > 0) std::memcpy(storage.get(), storage_.get(), held);
      storage_ = std::move(storage);
      capacity_ = capacity;
    }
  }
  // May exceed `wanted`, but the cut to `room` keeps a full commit within `max_total`.
  return {storage_.get() + end_, std::min(capacity_ - end_, room)};
}

}  // namespace velmarin::http
