#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmarin::http {

/// Incremental decoder for a chunked request body that is being discarded.
/// It only finds where the body ends; the data itself is dropped.
class ChunkedDecoder {
 public:
  enum class Status : std::uint8_t { need_more, done, malformed };

  /// Feeds bytes; returns how many it took. After `done`, the bytes not
  /// taken belong to the next request.
  std::size_t feed(std::string_view bytes);

  Status status() const noexcept { return status_; }

 private:
  // Implementation state (chunk-size line, data remaining, trailer section, limits).
  enum class State : std::uint8_t {
    size,
    size_ext,
    size_lf,
    data,
    data_cr,
    data_lf,
    trailer_line_start,
    trailer_line,
    trailer_lf,
    final_lf
  };
  State state_ = State::size;
  Status status_ = Status::need_more;
  std::uint64_t chunk_size_ = 0;
  std::size_t size_digits_ = 0;
  std::size_t line_bytes_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace velmarin::http
