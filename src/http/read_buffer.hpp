#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace velmarin::http {

/// A connection's read buffer: received bytes not yet consumed, in one
/// contiguous block so the head parser can see them whole. It starts small and
/// grows only when a request head needs more room.
class ReadBuffer {
 public:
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

 private:
  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace velmarin::http
