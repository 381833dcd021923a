/*
 * Finds the end of a chunked body with a state machine that can stop and resume at any byte, so
 * input may arrive in pieces of any size. Chunk data is skipped in bulk, while framing and trailer
 * bytes are checked one at a time. All progress lives in the members, so one decoder serves one
 * body, fed in order until its status leaves need_more.
 */
#include "http/chunked_decoder.hpp"

#include <algorithm>
#include <limits>

#include "http/syntax.hpp"

namespace velmarin::http {
namespace {

/// Largest chunk size that can take one more hex digit without overflowing 64 bits.
constexpr std::uint64_t MAX_SIZE_BEFORE_DIGIT = std::numeric_limits<std::uint64_t>::max() >> 4;

}  // namespace

// Once the status is done or malformed, the loop no longer runs and further calls take nothing. A
// refused byte is not included in the returned count.
std::size_t ChunkedDecoder::feed(std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size() && status_ == Status::need_more) {
    if (state_ == State::data) {
      // Chunk data is skipped without looking at it.
      const std::uint64_t skip = std::min<std::uint64_t>(chunk_size_, bytes.size() - taken);
      taken += static_cast<std::size_t>(skip);
      chunk_size_ -= skip;
      // The count is back at zero here, which the next chunk's size digits rely on as their
      // starting value.
      if (chunk_size_ == 0) state_ = State::data_end;
      continue;
    }
    if (!take(bytes[taken])) {
      status_ = Status::malformed;
      break;
    }
    ++taken;
  }
  return taken;
}

bool ChunkedDecoder::take(char c) noexcept {
  // Where a byte ends one part of a line, it falls through to the state that reads what may
  // follow: size digits, then whitespace, then extensions, then the line end.
  switch (state_) {
    case State::size:
      if (in_class(c, ByteClass::hex_digit)) {
        // Checked before the shift, so sixteen "f" digits still fit but a seventeenth is refused.
        // Leading zeros never trip this and are bounded by the line limit instead.
        if (chunk_size_ > MAX_SIZE_BEFORE_DIGIT) return false;
        // Each digit shifts the earlier ones up by four bits: "1a" goes from 0 to 1 to 26.
        chunk_size_ = (chunk_size_ << 4) | static_cast<unsigned>(hex_value(c));
        ++size_digits_;
        return count_line_byte();
      }
      // A size line needs at least one digit, so an empty line or a leading space or ";" is
      // malformed.
      if (size_digits_ == 0) return false;
      if (in_class(c, ByteClass::whitespace)) {
        state_ = State::size_space;
        return count_line_byte();
      }
      [[fallthrough]];
    case State::size_space:
      if (in_class(c, ByteClass::whitespace)) return count_line_byte();
      if (c == ';') {
        state_ = State::size_ext;
        return count_line_byte();
      }
      [[fallthrough]];
    // Also reached by fall-through with the state still at size or size_space. Only a line end is
    // accepted then, which is why "5x" and "5 x" fail while "5;x" passes.
    case State::size_ext:
      if (c == '\r') {
        state_ = State::size_lf;
        return true;
      }
      if (c == '\n') {
        end_size_line();
        return true;
      }
      // Extension names, values and quoted strings are not interpreted, only kept to the bytes
      // a field value may hold.
      if (state_ != State::size_ext || !in_class(c, ByteClass::field_value)) return false;
      return count_line_byte();
    case State::size_lf:
      if (c != '\n') return false;
      end_size_line();
      return true;
    case State::data_end:
      if (c == '\r') {
        state_ = State::data_lf;
        return true;
      }
      // A bare LF is accepted as well as CRLF; any other byte after the data means the chunk was
      // longer than its stated size.
      [[fallthrough]];
    case State::data_lf:
      if (c != '\n') return false;
      state_ = State::size;
      return true;
    case State::trailer_line_start:
      if (c == '\r') {
        state_ = State::final_lf;
        return true;
      }
      if (c == '\n') {
        status_ = Status::done;
        return true;
      }
      // Requiring a name character here refuses folded lines, which start with whitespace, and
      // empty field names.
      if (!in_class(c, ByteClass::tchar)) return false;
      state_ = State::trailer_name;
      return count_trailer_byte();
    case State::trailer_name:
      if (c == ':') {
        state_ = State::trailer_value;
        return count_trailer_byte();
      }
      if (!in_class(c, ByteClass::tchar)) return false;
      return count_trailer_byte();
    case State::trailer_value:
      if (c == '\r') {
        state_ = State::trailer_lf;
        return true;
      }
      if (c == '\n') {
        state_ = State::trailer_line_start;
        return true;
      }
      if (!in_class(c, ByteClass::field_value)) return false;
      return count_trailer_byte();
    case State::trailer_lf:
      if (c != '\n') return false;
      state_ = State::trailer_line_start;
      return true;
    case State::final_lf:
      if (c != '\n') return false;
      status_ = Status::done;
      return true;
    // Data bytes are consumed by feed and do not come through here.
    case State::data:
      break;
  }
  return false;
}

// The limit is inclusive: byte 4,096 passes and byte 4,097 makes the body malformed.
bool ChunkedDecoder::count_line_byte() noexcept { return ++line_bytes_ <= MAX_CHUNK_LINE_BYTES; }

// This count is never reset between field lines, so the limit covers the whole trailer section.
bool ChunkedDecoder::count_trailer_byte() noexcept { return ++trailer_bytes_ <= MAX_TRAILER_BYTES; }

// A size of zero marks the last chunk: "0\r\n\r\n" goes straight to the trailer, where the empty
// line ends the body. The data state is therefore entered only with bytes left to skip.
void ChunkedDecoder::end_size_line() noexcept {
  state_ = chunk_size_ == 0 ? State::trailer_line_start : State::data;
  size_digits_ = 0;
  line_bytes_ = 0;
}

}  // namespace velmarin::http
