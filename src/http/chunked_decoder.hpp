#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmarin::http {

/// Longest chunk-size line (size digits, chunk extensions and whitespace, line end excluded).
inline constexpr std::size_t MAX_CHUNK_LINE_BYTES = 4'096;

/// Most bytes in the trailer section (its field lines, line ends excluded).
inline constexpr std::size_t MAX_TRAILER_BYTES = 65'536;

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
  /// Where the decoder stands in the chunked coding (RFC 9112 section 7.1).
  enum class State : std::uint8_t {
    size,                ///< chunk-size digits
    size_space,          ///< whitespace after the size
    size_ext,            ///< chunk extensions
    size_lf,             ///< LF after the CR of the chunk-size line
    data,                ///< chunk data
    data_end,            ///< CRLF or LF after the data
    data_lf,             ///< LF after the CR that follows the data
    trailer_line_start,  ///< start of a trailer field line or of the final empty line
    trailer_name,        ///< trailer field name
    trailer_value,       ///< trailer field value
    trailer_lf,          ///< LF after the CR of a trailer field line
    final_lf             ///< LF after the CR of the final empty line
  };

  /// Takes one byte outside chunk data; false when it cannot stand there.
  bool take(char c) noexcept;
  /// Counts one more byte of the chunk-size line against its limit.
  bool count_line_byte() noexcept;
  /// Counts one more byte of the trailer section against its limit.
  bool count_trailer_byte() noexcept;
  /// Ends the chunk-size line: on to the data, or to the trailer after the last chunk.
  void end_size_line() noexcept;

  State state_ = State::size;
  Status status_ = Status::need_more;
  std::uint64_t chunk_size_ = 0;   ///< size being read, then data bytes still to skip
  std::size_t size_digits_ = 0;    ///< digits read of the current chunk size
  std::size_t line_bytes_ = 0;     ///< bytes of the current chunk-size line
  std::size_t trailer_bytes_ = 0;  ///< bytes of the trailer section so far
};

}  // namespace velmarin::http
