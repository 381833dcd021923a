#include "http/head_parser.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "http/limits.hpp"
#include "http/syntax.hpp"

// The parser is a pure function over everything buffered so far and is re-run whenever bytes
// arrive. Errors are reported in the order a reader going through the head from its first byte
// would meet them: a fault in a complete line, or a limit exceeded by a token, wins over anything
// further on, and "oversize" for a head that does not end within MAX_HEAD_BYTES comes last.
//
// While the head is incomplete and below MAX_HEAD_BYTES, only the request line is examined (a
// cheap check next to the memchr search for the end of the head). This lets a malformed request
// line, or a target longer than MAX_TARGET_BYTES, be answered as soon as it has arrived instead of
// after the client has sent up to MAX_HEAD_BYTES more. Field lines are examined once the head is
// complete, or once the buffer has reached MAX_HEAD_BYTES.

namespace velmarin::http {
namespace {

constexpr std::string_view HTTP_1_0 = "HTTP/1.0";
constexpr std::string_view HTTP_1_1 = "HTTP/1.1";

/// How far one step of the parse got.
enum class Progress : std::uint8_t { done, more, failed };

/// The outcome of one step: done, waiting for more bytes, or failed with an error.
struct Step {
  Progress progress = Progress::done;
  HeadError error = HeadError::bad_request;

  bool done() const noexcept { return progress == Progress::done; }
};

constexpr Step DONE{};
constexpr Step MORE{Progress::more};
constexpr Step BAD{Progress::failed, HeadError::bad_request};

constexpr Step fail(HeadError error) noexcept { return Step{Progress::failed, error}; }

/// One line of the buffer, without its line end (LF or CRLF).
struct Line {
  std::string_view text;
  bool complete = false;  ///< the line end has arrived
  std::size_t next = 0;   ///< offset just past the line end
};

Line line_at(std::string_view buffer, std::size_t pos) noexcept {
  Line line;
  const std::size_t left = buffer.size() - pos;
  const char* begin = buffer.data() + pos;
  const auto* lf = left == 0 ? nullptr : static_cast<const char*>(std::memchr(begin, '\n', left));
  if (lf == nullptr) {
    line.text = std::string_view(begin, left);
    line.next = buffer.size();
  } else {
    line.text = std::string_view(begin, static_cast<std::size_t>(lf - begin));
    line.complete = true;
    line.next = static_cast<std::size_t>(lf - buffer.data()) + 1;
  }
  // In an incomplete line a final CR may be the first half of its CRLF, so it is left out too.
  if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
  return line;
}

/// Skips the empty lines (CRLF or lone LF) before the request line, from `pos` on; a CR without
/// LF is an error.
Step skip_empty_lines(std::string_view buffer, std::size_t& pos) noexcept {
  while (pos < buffer.size()) {
    if (buffer[pos] == '\n') {
      ++pos;
    } else if (buffer[pos] == '\r') {
      if (pos + 1 == buffer.size()) return MORE;
      if (buffer[pos + 1] != '\n') return BAD;
      pos += 2;
    } else {
      return DONE;
    }
  }
  return MORE;
}

/// The offset just past the empty line that ends the head starting at `from`, or npos.
std::size_t find_head_end(std::string_view buffer, std::size_t from) noexcept {
  const char* const data = buffer.data();
  const char* const end = data + buffer.size();
  const char* p = data + from;
  while (p < end) {
    const auto* lf =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr) break;
    const char* after = lf + 1;
    if (after < end && *after == '\n') return static_cast<std::size_t>(after + 1 - data);
    if (end - after >= 2 && after[0] == '\r' && after[1] == '\n') {
      return static_cast<std::size_t>(after + 2 - data);
    }
    p = after;
  }
  return std::string_view::npos;
}

/// A request-target split into views of the request line.
struct TargetParts {
  RequestTarget::Form form = RequestTarget::Form::origin;
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

/// Splits the path and query that start at `from`, dropping a fragment. False when a byte is not
/// allowed where it stands.
bool split_path_and_query(std::string_view target, std::size_t from, TargetParts& parts) noexcept {
  const std::size_t path_end = skip_class(target, from, ByteClass::path_char);
  parts.path = target.substr(from, path_end - from);
  if (path_end == target.size() || target[path_end] == '#') return true;
  if (target[path_end] != '?') return false;  // a grave accent
  const std::size_t query_begin = path_end + 1;
  const std::size_t query_end = skip_class(target, query_begin, ByteClass::query_char);
  if (query_end != target.size() && target[query_end] != '#') return false;  // a double quote
  parts.query = target.substr(query_begin, query_end - query_begin);
  return true;
}

/// Authority-form (RFC 9112 section 3.2.3): uri-host ":" port, with no path, query or fragment.
bool is_authority_form(std::string_view target) noexcept {
  if (target.find_first_of("/?#") != std::string_view::npos) return false;
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = target.substr(0, colon);
  const std::string_view port = target.substr(colon + 1);
  if (skip_class(port, 0, ByteClass::digit) != port.size()) return false;
  // Only an IP literal in brackets may hold colons.
  if (host.front() == '[') return host.size() > 2 && host.back() == ']';
  return host.find_first_of(":[]") == std::string_view::npos;
}

/// Splits a target of valid target bytes into one of the four forms of RFC 9112 section 3.2.
bool split_target(std::string_view target, TargetParts& parts) noexcept {
  if (target.front() == '/') {
    parts.form = RequestTarget::Form::origin;
    return split_path_and_query(target, 0, parts);
  }
  if (target == "*") {
    parts.form = RequestTarget::Form::asterisk;
    parts.path = target;
    return true;
  }
  constexpr std::string_view scheme_separator = "://";
  const std::size_t scheme_end = skip_class(target, 0, ByteClass::scheme_char);
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) (RFC 3986 section 3.1)
  const char first = target.front();
  const bool starts_with_letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  if (starts_with_letter && target.substr(scheme_end).starts_with(scheme_separator)) {
    parts.form = RequestTarget::Form::absolute;
    parts.scheme = target.substr(0, scheme_end);
    const std::size_t authority_begin = scheme_end + scheme_separator.size();
    const std::size_t authority_end =
        std::min(target.find_first_of("/?#", authority_begin), target.size());
    parts.authority = target.substr(authority_begin, authority_end - authority_begin);
    if (!split_path_and_query(target, authority_end, parts)) return false;
    if (parts.path.empty()) parts.path = "/";
    return true;
  }
  if (is_authority_form(target)) {
    parts.form = RequestTarget::Form::authority;
    parts.authority = target;
    return true;
  }
  return false;
}

/// The parts of a request line.
struct RequestLine {
  std::string_view method;
  TargetParts target;
  HttpVersion version = HttpVersion::http_1_1;
};

/// Reads the request line, or, when the line is incomplete, checks as much of it as has arrived.
Step read_request_line(const Line& line, RequestLine& out) noexcept {
  const std::string_view text = line.text;
  const std::size_t method_end = skip_class(text, 0, ByteClass::tchar);
  if (method_end == text.size()) return line.complete ? BAD : MORE;
  if (method_end == 0 || text[method_end] != ' ') return BAD;
  out.method = text.substr(0, method_end);

  const std::size_t target_begin = method_end + 1;
  const std::size_t target_end = skip_class(text, target_begin, ByteClass::target);
  // The limit is met as soon as the target holds one byte too many, whatever follows.
  if (target_end - target_begin > MAX_TARGET_BYTES) return fail(HeadError::target_too_long);
  if (target_end == text.size()) return line.complete ? BAD : MORE;
  if (target_end == target_begin || text[target_end] != ' ') return BAD;
  if (!split_target(text.substr(target_begin, target_end - target_begin), out.target)) return BAD;

  const std::string_view version = text.substr(target_end + 1);
  if (!line.complete) {
    return HTTP_1_0.starts_with(version) || HTTP_1_1.starts_with(version) ? MORE : BAD;
  }
  if (version == HTTP_1_1) {
    out.version = HttpVersion::http_1_1;
  } else if (version == HTTP_1_0) {
    out.version = HttpVersion::http_1_0;
  } else {
    return BAD;
  }
  return DONE;
}

/// Reads one non-empty field line, or checks the part of it that has arrived.
Step read_field_line(const Line& line, std::string_view& name, std::string_view& value) noexcept {
  const std::string_view text = line.text;
  // Whitespace at the start is obsolete line folding (RFC 9112 section 5.2), or, right after the
  // request line, whitespace that RFC 9112 section 2.2 lets a server reject.
  if (in_class(text.front(), ByteClass::whitespace)) return BAD;
  const std::size_t name_end = skip_class(text, 0, ByteClass::tchar);
  if (name_end > MAX_FIELD_NAME_BYTES) return fail(HeadError::oversize);
  if (name_end == text.size()) return line.complete ? BAD : MORE;
  if (name_end == 0 || text[name_end] != ':') return BAD;
  const std::size_t value_begin = skip_class(text, name_end + 1, ByteClass::whitespace);
  // Any byte outside the value's class, a bare CR included, ends the check here.
  if (skip_class(text, value_begin, ByteClass::field_value) != text.size()) return BAD;
  if (!line.complete) return MORE;
  name = text.substr(0, name_end);
  value = trim_whitespace(text.substr(value_begin));
  return DONE;
}

/// True when the comma-separated list `value` holds `token` (compared case-insensitively).
/// A value with bytes other than HTAB, SP and visible ASCII lists nothing.
bool lists_token(std::string_view value, std::string_view token) noexcept {
  if (std::any_of(value.begin(), value.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return false;
  }
  while (true) {
    const std::size_t comma = value.find(',');
    if (iequals(trim_whitespace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

/// The last non-empty element of a comma-separated list (RFC 9110 section 5.6.1 lets empty
/// elements stand), trimmed.
std::string_view last_list_element(std::string_view value) noexcept {
  while (true) {
    const std::size_t comma = value.rfind(',');
    const std::string_view element =
        trim_whitespace(comma == std::string_view::npos ? value : value.substr(comma + 1));
    if (!element.empty() || comma == std::string_view::npos) return element;
    value = value.substr(0, comma);
  }
}

/// Body framing, connection flag and expectation, taken from the field lines in head order
/// (RFC 9112 sections 6.3 and 9.3, RFC 9110 section 10.1.1).
class FieldSemantics {
 public:
  explicit FieldSemantics(HttpVersion version) noexcept
      : version_(version), keep_alive_(version == HttpVersion::http_1_1) {}

  /// Takes one field line; an error is reported at the line that causes it.
  Step add(std::string_view name, std::string_view value) noexcept {
    if (iequals(name, TRANSFER_ENCODING_FIELD)) {
      if (version_ == HttpVersion::http_1_0) return BAD;
      transfer_encoding_ = true;
      chunked_ = iequals(last_list_element(value), "chunked");
    } else if (iequals(name, CONTENT_LENGTH_FIELD)) {
      any_content_length_ = true;
      // Once Transfer-Encoding has decided the framing, Content-Length no longer counts.
      if (transfer_encoding_) return DONE;
      const std::optional<std::uint64_t> length = parse_decimal(value);
      if (!length) return BAD;
      if (*length >= MAX_CONTENT_LENGTH_EXCLUSIVE) return fail(HeadError::oversize);
      if (has_content_length_ && content_length_ != *length) return BAD;
      has_content_length_ = true;
      content_length_ = *length;
    } else if (iequals(name, CONNECTION_FIELD)) {
      if (keep_alive_ ? lists_token(value, "close") : lists_token(value, "keep-alive")) {
        keep_alive_ = !keep_alive_;
      }
    } else if (iequals(name, EXPECT_FIELD)) {
      if (iequals(value, "100-continue")) expects_continue_ = true;
    }
    return DONE;
  }

  /// Completes the analysis once the head has ended and stores it in `head`.
  Step finish(ParsedHead& head) const noexcept {
    if (transfer_encoding_ && !chunked_) return BAD;
    if (transfer_encoding_) {
      head.framing = {BodyFraming::Kind::chunked, 0};
    } else if (has_content_length_) {
      head.framing = {BodyFraming::Kind::length, content_length_};
    } else {
      head.framing = {};
    }
    head.keep_alive = keep_alive_;
    // Waiting for a go-ahead only makes sense when body bytes are to come.
    const bool body_follows =
        head.framing.kind == BodyFraming::Kind::chunked ||
        (head.framing.kind == BodyFraming::Kind::length && head.framing.length > 0);
    head.expect_continue = version_ == HttpVersion::http_1_1 && expects_continue_ && body_follows;
    // A message with both fields may have been framed differently by an intermediary; closing
    // after the reply keeps a smuggled request from being read (RFC 9112 section 6.1).
    head.close_after_reply = transfer_encoding_ && any_content_length_;
    return DONE;
  }

 private:
  HttpVersion version_;
  bool keep_alive_;
  bool transfer_encoding_ = false;
  bool chunked_ = false;
  bool any_content_length_ = false;
  bool has_content_length_ = false;
  std::uint64_t content_length_ = 0;
  bool expects_continue_ = false;
};

/// The parts of the request line, as views into the buffer.
void store_request_line(const RequestLine& line, Request& request) {
  request.method = line.method;
  request.version = line.version;
  RequestTarget& target = request.target;
  target.form = line.target.form;
  target.scheme = line.target.scheme;
  target.authority = line.target.authority;
  target.path = line.target.path;
  target.query = line.target.query;
}

/// Walks the head whose request line starts at `pos`. With `build`, fills `head`; otherwise only
/// checks, allocating nothing.
Step walk_head(std::string_view buffer, std::size_t pos, bool build, ParsedHead& head) {
  const Line request_line = line_at(buffer, pos);
  RequestLine parts;
  if (const Step step = read_request_line(request_line, parts); !step.done()) return step;
  FieldSemantics semantics(parts.version);
  if (build) {
    store_request_line(parts, head.request);
    // Every LF after the request line's ends a field line, except the one of the empty line.
    const auto line_ends = std::count(
        buffer.begin() + static_cast<std::ptrdiff_t>(request_line.next), buffer.end(), '\n');
    head.request.fields.reserve(std::min(
        static_cast<std::size_t>(std::max<std::ptrdiff_t>(line_ends - 1, 0)), MAX_HEAD_FIELDS));
  }

  std::size_t field_lines = 0;
  pos = request_line.next;
  while (true) {
    const Line line = line_at(buffer, pos);
    if (line.text.empty()) {
      if (!line.complete) return MORE;
      if (const Step step = semantics.finish(head); !step.done()) return step;
      head.consumed = line.next;
      return DONE;
    }
    if (++field_lines > MAX_HEAD_FIELDS) return fail(HeadError::oversize);
    std::string_view name;
    std::string_view value;
    if (const Step step = read_field_line(line, name, value); !step.done()) return step;
    if (const Step step = semantics.add(name, value); !step.done()) return step;
    if (build) head.request.fields.push_back(RequestField{name, value});
    pos = line.next;
  }
}

/// Parses a buffer of at most MAX_HEAD_BYTES. `thorough` checks every line that has arrived when
/// the head is incomplete; otherwise only the request line is checked then, once.
HeadParse parse_within_cap(std::string_view buffer, bool thorough, HeadScan& scan) {
  HeadParse result;
  Step step = DONE;
  if (!scan.request_line_start) {
    step = skip_empty_lines(buffer, scan.skipped);
    scan.request_line_start = step.done();
  }
  const std::size_t pos = scan.skipped;
  if (step.done()) {
    // A line end seen before may be the first half of the empty line that ends the head, so the
    // search goes back by the two bytes that could precede the rest of it.
    const std::size_t from = std::max(pos, scan.searched >= 2 ? scan.searched - 2 : 0);
    const std::size_t head_end = find_head_end(buffer, from);
    if (head_end != std::string_view::npos) {
      step = walk_head(buffer.substr(0, head_end), pos, true, result.head);
    } else {
      scan.searched = buffer.size();
      if (thorough) {
        ParsedHead unused;
        step = walk_head(buffer, pos, false, unused);
      } else if (scan.request_line_valid) {
        step = MORE;
      } else {
        RequestLine unused;
        const Line line = line_at(buffer, pos);
        step = read_request_line(line, unused);
        if (step.done()) {
          scan.request_line_valid = line.complete;
          step = MORE;
        }
      }
    }
  }
  switch (step.progress) {
    case Progress::done:
      result.status = HeadParse::Status::complete;
      break;
    case Progress::more:
      result.status = HeadParse::Status::incomplete;
      break;
    case Progress::failed:
      result.status = HeadParse::Status::error;
      result.error = step.error;
      break;
  }
  return result;
}

}  // namespace

HeadParse parse_request_head(std::string_view buffer, HeadScan& scan) {
  if (buffer.size() < MAX_HEAD_BYTES) return parse_within_cap(buffer, false, scan);
  // Only a head that ends within the first MAX_HEAD_BYTES bytes can be taken, so the result does
  // not depend on how the bytes were split into reads.
  HeadScan whole;
  HeadParse result = parse_within_cap(buffer.substr(0, MAX_HEAD_BYTES), true, whole);
  if (result.status == HeadParse::Status::incomplete) {
    result.status = HeadParse::Status::error;
    result.error = HeadError::oversize;
  }
  return result;
}

bool holds_only_empty_lines(std::string_view buffer) noexcept {
  return buffer.find_first_not_of("\r\n") == std::string_view::npos;
}

}  // namespace velmarin::http
