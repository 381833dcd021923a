#include "http/head_parser.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "http/limits.hpp"
#include "http/syntax.hpp"

// The parser is a pure function over everything buffered so far and is re-run whenever bytes
// arrive. Errors are reported in the order a reader going through the head from its first byte
// would meet them: a fault in a line, or a limit exceeded by a token, wins over anything further
// on, and "oversize" for a head that does not end within MAX_HEAD_BYTES comes last.
//
// A head that has arrived whole is found by a memchr search for its empty line and then walked
// once, line by line, checking it and building the request together.
//
// While the head is incomplete, every line that has arrived is checked as far as it goes, so that
// a fault in it (a malformed line, a framing field in error, a field line beyond MAX_HEAD_FIELDS,
// a token beyond its limit) is answered at once instead of after the client has sent up to
// MAX_HEAD_BYTES more, or never, if the client waits for the answer. That check resumes where the
// last attempt stopped: HeadScan keeps the line it is in, the part of that line and the offset
// reached, the field lines counted and what they decided. Each attempt thus examines the bytes
// that arrived since the last one and a few held back (a final CR that may start a CRLF, the at
// most eight bytes of an incomplete version). A line is read again only when it ends (its target
// split into parts, or its name and value handed to the field semantics), and the whole head once
// more by the walk when its end arrives, so the work for a head stays linear in its size however
// the bytes are split into reads.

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

using Part = LineCursor::Part;

/// One line of the buffer, without its line end (LF or CRLF).
struct Line {
  std::string_view text;
  bool complete = false;  ///< the line end has arrived
  std::size_t next = 0;   ///< offset just past the line end
};

/// The line that starts at `start`, whose first `checked` bytes are known to hold no LF.
Line line_at(std::string_view buffer, std::size_t start, std::size_t checked = 0) noexcept {
  Line line;
  const char* begin = buffer.data() + start;
  const std::size_t from = start + checked;
  const std::size_t left = buffer.size() - from;
  const auto* lf =
      left == 0 ? nullptr : static_cast<const char*>(std::memchr(buffer.data() + from, '\n', left));
  if (lf == nullptr) {
    line.text = std::string_view(begin, buffer.size() - start);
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

/// A host (RFC 3986 section 3.2.2): an IP literal in brackets, or a registered name (empty
/// too) of unreserved and sub-delimiter bytes and percent-escapes.
bool is_host(std::string_view host) noexcept {
  if (host.starts_with('[')) {
    if (host.size() < 3 || !host.ends_with(']')) return false;
    const std::string_view literal = host.substr(1, host.size() - 2);
    for (const char c : literal) {
      if (c != ':' && !in_class(c, ByteClass::host_char)) return false;
    }
    return true;
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      if (host.size() - i < 3 || !in_class(host[i + 1], ByteClass::hex_digit) ||
          !in_class(host[i + 2], ByteClass::hex_digit)) {
        return false;
      }
      i += 2;
    } else if (!in_class(host[i], ByteClass::host_char)) {
      return false;  // a colon, a bracket, userinfo's "@", ...
    }
  }
  return true;
}

/// An authority (RFC 3986 section 3.2, without userinfo): a host and, after the last colon
/// outside an IP literal, a port of digits. Authority-form (RFC 9112 section 3.2.3) requires
/// the port and a host that is not empty.
bool is_authority(std::string_view authority, bool authority_form) noexcept {
  std::string_view host = authority;
  std::optional<std::string_view> port;
  const std::size_t colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port && skip_class(*port, 0, ByteClass::digit) != port->size()) return false;
  if (authority_form && (!port || host.empty())) return false;
  return is_host(host);
}

/// Authority-form: an authority with no path, query or fragment.
bool is_authority_form(std::string_view target) noexcept {
  return target.find_first_of("/?#") == std::string_view::npos && is_authority(target, true);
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
    if (!is_authority(parts.authority, false)) return false;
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

/// Moves `cursor` on to `part`, which starts at `start` of the line.
void begin_part(LineCursor& cursor, Part part, std::size_t start) noexcept {
  cursor.part = part;
  cursor.part_start = start;
  cursor.checked = start;
}

/// Checks the version that ends the request line, as far as it has arrived. An incomplete version
/// is compared again from its start on every attempt; it holds at most eight bytes before it fails.
Step read_version(const Line& line, LineCursor& cursor, HttpVersion& version) noexcept {
  const std::string_view text = line.text.substr(cursor.part_start);
  cursor.checked = line.text.size();
  if (!line.complete) {
    return HTTP_1_0.starts_with(text) || HTTP_1_1.starts_with(text) ? MORE : BAD;
  }
  if (text == HTTP_1_1) {
    version = HttpVersion::http_1_1;
  } else if (text == HTTP_1_0) {
    version = HttpVersion::http_1_0;
  } else {
    return BAD;
  }
  return DONE;
}

/// Checks the request line from where `cursor` stands, storing each part in `out` as it ends. An
/// incomplete line is checked as far as it has arrived.
Step read_request_line(const Line& line, LineCursor& cursor, RequestLine& out) noexcept {
  const std::string_view text = line.text;
  switch (cursor.part) {
    case Part::method:
      cursor.checked = skip_class(text, cursor.checked, ByteClass::tchar);
      if (cursor.checked == text.size()) return line.complete ? BAD : MORE;
      if (cursor.checked == 0 || text[cursor.checked] != ' ') return BAD;
      out.method = text.substr(0, cursor.checked);
      begin_part(cursor, Part::target, cursor.checked + 1);
      [[fallthrough]];
    case Part::target: {
      cursor.checked = skip_class(text, cursor.checked, ByteClass::target);
      const std::size_t size = cursor.checked - cursor.part_start;
      // The limit is met as soon as the target holds one byte too many, whatever follows.
      if (size > MAX_TARGET_BYTES) return fail(HeadError::target_too_long);
      if (cursor.checked == text.size()) return line.complete ? BAD : MORE;
      if (size == 0 || text[cursor.checked] != ' ') return BAD;
      if (!split_target(text.substr(cursor.part_start, size), out.target)) return BAD;
      begin_part(cursor, Part::version, cursor.checked + 1);
      [[fallthrough]];
    }
    case Part::version:
      return read_version(line, cursor, out.version);
    case Part::name:
    case Part::value:
      break;  // a field line's parts
  }
  return BAD;
}

/// Checks a non-empty field line from where `cursor` stands and, once the line is complete, gives
/// its name and its value without surrounding whitespace. An incomplete line is checked as far as
/// it has arrived. Declared inline so that it stays inlined in the walk of a whole head, which
/// calls it for every line, although the check of an incomplete head calls it as well.
inline Step read_field_line(const Line& line, LineCursor& cursor, std::string_view& name,
                            std::string_view& value) noexcept {
  const std::string_view text = line.text;
  if (cursor.part == Part::name) {
    cursor.checked = skip_class(text, cursor.checked, ByteClass::tchar);
    if (cursor.checked > MAX_FIELD_NAME_BYTES) return fail(HeadError::oversize);
    if (cursor.checked == text.size()) return line.complete ? BAD : MORE;
    // An empty name covers whitespace at the start: obsolete line folding (RFC 9112 section 5.2),
    // or, right after the request line, whitespace that RFC 9112 section 2.2 lets a server reject.
    if (cursor.checked == 0 || text[cursor.checked] != ':') return BAD;
    begin_part(cursor, Part::value, cursor.checked + 1);
  }
  // Any byte outside the value's class, a bare CR included, ends the check here. The whitespace
  // around the value belongs to the class and is trimmed once the line is complete.
  cursor.checked = skip_class(text, cursor.checked, ByteClass::field_value);
  if (cursor.checked != text.size()) return BAD;
  if (!line.complete) return MORE;
  name = text.substr(0, cursor.part_start - 1);
  value = trim_whitespace(text.substr(cursor.part_start));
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
  /// What a head of this version has decided before its first field line.
  static FieldFacts before_fields(HttpVersion version) noexcept {
    FieldFacts facts;
    facts.version = version;
    facts.keep_alive = version == HttpVersion::http_1_1;
    return facts;
  }

  /// Reads further field lines into `facts`, which it updates line by line.
  explicit FieldSemantics(FieldFacts& facts) noexcept : facts_(facts) {}

  /// Takes one field line; an error is reported at the line that causes it.
  Step add(std::string_view name, std::string_view value) noexcept {
    if (iequals(name, TRANSFER_ENCODING_FIELD)) {
      if (facts_.version == HttpVersion::http_1_0) return BAD;
      facts_.transfer_encoding = true;
      facts_.chunked = iequals(last_list_element(value), "chunked");
    } else if (iequals(name, CONTENT_LENGTH_FIELD)) {
      facts_.any_content_length = true;
      // Once Transfer-Encoding has decided the framing, Content-Length no longer counts.
      if (facts_.transfer_encoding) return DONE;
      const std::optional<std::uint64_t> length = parse_decimal(value);
      if (!length) return BAD;
      if (*length >= MAX_CONTENT_LENGTH_EXCLUSIVE) return fail(HeadError::oversize);
      if (facts_.has_content_length && facts_.content_length != *length) return BAD;
      facts_.has_content_length = true;
      facts_.content_length = *length;
    } else if (iequals(name, CONNECTION_FIELD)) {
      if (facts_.keep_alive ? lists_token(value, "close") : lists_token(value, "keep-alive")) {
        facts_.keep_alive = !facts_.keep_alive;
      }
    } else if (iequals(name, EXPECT_FIELD)) {
      if (iequals(value, "100-continue")) facts_.expects_continue = true;
    }
    return DONE;
  }

  /// Completes the analysis once the head has ended and stores it in `head`.
  Step finish(ParsedHead& head) const noexcept {
    if (facts_.transfer_encoding && !facts_.chunked) return BAD;
    if (facts_.transfer_encoding) {
      head.framing = {BodyFraming::Kind::chunked, 0};
    } else if (facts_.has_content_length) {
      head.framing = {BodyFraming::Kind::length, facts_.content_length};
    } else {
      head.framing = {};
    }
    head.keep_alive = facts_.keep_alive;
    // Waiting for a go-ahead only makes sense when body bytes are to come.
    const bool body_follows =
        head.framing.kind == BodyFraming::Kind::chunked ||
        (head.framing.kind == BodyFraming::Kind::length && head.framing.length > 0);
    head.expect_continue =
        facts_.version == HttpVersion::http_1_1 && facts_.expects_continue && body_follows;
    // A message with both fields may have been framed differently by an intermediary; closing
    // after the reply keeps a smuggled request from being read (RFC 9112 section 6.1).
    head.close_after_reply = facts_.transfer_encoding && facts_.any_content_length;
    return DONE;
  }

 private:
  FieldFacts& facts_;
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

/// Walks the complete head whose request line starts at `pos`, filling `head`.
Step walk_head(std::string_view buffer, std::size_t pos, ParsedHead& head) {
  const Line request_line = line_at(buffer, pos);
  LineCursor request_cursor;
  RequestLine parts;
  if (const Step step = read_request_line(request_line, request_cursor, parts); !step.done()) {
    return step;
  }
  FieldFacts facts = FieldSemantics::before_fields(parts.version);
  FieldSemantics semantics(facts);
  store_request_line(parts, head.request);
  // Every LF after the request line's ends a field line, except the one of the empty line.
  const auto line_ends = std::count(buffer.begin() + static_cast<std::ptrdiff_t>(request_line.next),
                                    buffer.end(), '\n');
  head.request.fields.reserve(std::min(
      static_cast<std::size_t>(std::max<std::ptrdiff_t>(line_ends - 1, 0)), MAX_HEAD_FIELDS));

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
    LineCursor cursor{Part::name};
    std::string_view name;
    std::string_view value;
    if (const Step step = read_field_line(line, cursor, name, value); !step.done()) return step;
    if (const Step step = semantics.add(name, value); !step.done()) return step;
    head.request.fields.push_back(RequestField{name, value});
    pos = line.next;
  }
}

/// True for the parts of the request line, false for those of a field line.
constexpr bool in_request_line(Part part) noexcept {
  return part == Part::method || part == Part::target || part == Part::version;
}

/// Goes on checking the line that starts at scan.line_start of an incomplete head, from where
/// `scan` stands; done once the line is complete and found fine.
Step check_line(const Line& line, HeadScan& scan) noexcept {
  if (in_request_line(scan.cursor.part)) {
    RequestLine parts;
    if (const Step step = read_request_line(line, scan.cursor, parts); !step.done()) return step;
    scan.facts = FieldSemantics::before_fields(parts.version);
    return DONE;
  }
  // Nothing of the line yet, or only a CR: the empty line that ends the head may be coming (once
  // it is in, the search for the end of the head finds it and this check is not made).
  if (line.text.empty()) return MORE;
  // As in the walk, a field line beyond the limit is refused as soon as it has begun.
  if (scan.field_lines == MAX_HEAD_FIELDS) return fail(HeadError::oversize);
  std::string_view name;
  std::string_view value;
  if (const Step step = read_field_line(line, scan.cursor, name, value); !step.done()) return step;
  if (const Step step = FieldSemantics(scan.facts).add(name, value); !step.done()) return step;
  ++scan.field_lines;
  return DONE;
}

/// Checks the lines of an incomplete head that have arrived, going on from where the last
/// attempt on the same buffer stopped.
Step check_arrived_lines(std::string_view buffer, HeadScan& scan) noexcept {
  while (true) {
    const Line line = line_at(buffer, scan.line_start, scan.cursor.checked);
    if (const Step step = check_line(line, scan); !step.done()) return step;
    scan.line_start = line.next;
    scan.cursor = LineCursor{Part::name};
  }
}

/// Skips the empty lines before the request line, going on from where the last attempt stopped;
/// done once the request line has begun.
Step find_request_line(std::string_view buffer, HeadScan& scan) noexcept {
  if (scan.request_line_start) return DONE;
  const Step step = skip_empty_lines(buffer, scan.skipped);
  if (step.done()) {
    scan.request_line_start = true;
    scan.line_start = scan.skipped;
  }
  return step;
}

/// Parses a buffer of at most MAX_HEAD_BYTES: a complete head is walked and built; of an
/// incomplete one, every line that has arrived is checked.
HeadParse parse_within_cap(std::string_view buffer, HeadScan& scan) {
  HeadParse result;
  Step step = find_request_line(buffer, scan);
  if (step.done()) {
    const std::size_t pos = scan.skipped;
    // A line end seen before may be the first half of the empty line that ends the head, so the
    // search goes back by the two bytes that could precede the rest of it.
    const std::size_t from = std::max(pos, scan.searched >= 2 ? scan.searched - 2 : 0);
    const std::size_t head_end = find_head_end(buffer, from);
    if (head_end != std::string_view::npos) {
      step = walk_head(buffer.substr(0, head_end), pos, result.head);
    } else {
      scan.searched = buffer.size();
      step = check_arrived_lines(buffer, scan);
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
  if (buffer.size() < MAX_HEAD_BYTES) return parse_within_cap(buffer, scan);
  // Only a head that ends within the first MAX_HEAD_BYTES bytes can be taken, so the result does
  // not depend on how the bytes were split into reads. Those bytes extend the ones the scan saw.
  HeadParse result = parse_within_cap(buffer.substr(0, MAX_HEAD_BYTES), scan);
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
