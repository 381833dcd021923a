#include "http/reply_encoder.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "http/syntax.hpp"

namespace velmarin::http {
namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view FIELD_SEPARATOR = ": ";
constexpr std::string_view CONNECTION_KEEP_ALIVE = "connection: keep-alive\r\n";
constexpr std::string_view DATE_PREFIX = "date: ";
constexpr std::string_view NO_REASON = "<none>";
constexpr std::string_view HEAD_END = "\r\n\r\n";  // the date line's end, then the empty line

/// Status codes of automatic replies.
constexpr std::uint16_t STATUS_BAD_REQUEST = 400;
constexpr std::uint16_t STATUS_URI_TOO_LONG = 414;
constexpr std::uint16_t STATUS_HEADER_FIELDS_TOO_LARGE = 431;
constexpr std::uint16_t STATUS_NO_CONTENT = 204;
constexpr std::uint16_t STATUS_NOT_MODIFIED = 304;

/// A status code with its reason phrase.
struct ReasonPhrase {
  std::uint16_t status;
  std::string_view phrase;
};

/// The IANA HTTP Status Code Registry, sorted by code; 306 and 418 are reserved there without a
/// phrase.
constexpr std::array REASON_PHRASES = std::to_array<ReasonPhrase>({
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
});

static_assert(std::is_sorted(REASON_PHRASES.begin(), REASON_PHRASES.end(),
                             [](const ReasonPhrase& a, const ReasonPhrase& b) {
                               return a.status < b.status;
                             }));

/// The row of REASON_PHRASES for each code from the first to the last, so
/// that a phrase is found with one look (every reply needs one).
constexpr std::uint16_t FIRST_CODE = REASON_PHRASES.front().status;
constexpr std::uint16_t LAST_CODE = REASON_PHRASES.back().status;
constexpr std::uint8_t NO_ROW = 0xFF;
static_assert(REASON_PHRASES.size() < NO_ROW);
constexpr std::array<std::uint8_t, LAST_CODE - FIRST_CODE + 1> ROW_OF_CODE = [] {
  std::array<std::uint8_t, LAST_CODE - FIRST_CODE + 1> rows{};
  rows.fill(NO_ROW);
  for (std::size_t i = 0; i < REASON_PHRASES.size(); ++i) {
    rows[REASON_PHRASES[i].status - FIRST_CODE] = static_cast<std::uint8_t>(i);
  }
  return rows;
}();

/// Pieces of a head put together in a small buffer and appended in one go:
/// each append to the head checks its capacity and copies, so a line made of
/// several pieces is made here first.
class Line {
 public:
  void add(std::string_view text) noexcept {
    std::memcpy(bytes_.data() + size_, text.data(), text.size());
    size_ += text.size();
  }
  /// `value`, below 1000, in three decimal digits.
  void add_digits(unsigned value) noexcept {
    bytes_[size_] = static_cast<char>('0' + value / 100);
    bytes_[size_ + 1] = static_cast<char>('0' + value / 10 % 10);
    bytes_[size_ + 2] = static_cast<char>('0' + value % 10);
    size_ += 3;
  }
  /// `value` in decimal.
  void add_decimal(std::uint64_t value) noexcept {
    char* end = std::to_chars(bytes_.data() + size_, bytes_.data() + bytes_.size(), value).ptr;
    size_ = static_cast<std::size_t>(end - bytes_.data());
  }
  void append_to(std::string& out) const { out.append(bytes_.data(), size_); }

  /// Room for the longest line made here: a status line with the longest
  /// reason phrase, or a content-length line with 20 digits.
  static constexpr std::size_t CAPACITY = 64;

 private:
  std::array<char, CAPACITY> bytes_;
  std::size_t size_ = 0;
};

constexpr std::size_t longest_phrase() {
  std::size_t longest = NO_REASON.size();
  for (const ReasonPhrase& row : REASON_PHRASES) longest = std::max(longest, row.phrase.size());
  return longest;
}
static_assert(std::string_view("HTTP/1.1 000 ").size() + longest_phrase() + CRLF.size() <=
              Line::CAPACITY);
static_assert(CONTENT_LENGTH_FIELD.size() + FIELD_SEPARATOR.size() + 20 + CRLF.size() <=
              Line::CAPACITY);

/// Appends the status line for the peer's version.
void append_status_line(std::string& out, std::uint16_t status, HttpVersion peer_version) {
  Line line;
  line.add(peer_version == HttpVersion::http_1_0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  // Three digits even for a code below 100, which no route produces.
  if (status < 1000) {
    line.add_digits(status);
  } else {
    line.add_decimal(status);
  }
  line.add(" ");
  line.add(reason_phrase(status));
  line.add(CRLF);
  line.append_to(out);
}

/// Appends one field line with its name in lowercase.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t name_begin = out.size();
  out.append(name);
  for (auto c = out.begin() + static_cast<std::ptrdiff_t>(name_begin); c != out.end(); ++c) {
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  }
  out.append(FIELD_SEPARATOR);
  out.append(value);
  out.append(CRLF);
}

/// Appends a content-length field line.
void append_content_length(std::string& out, std::uint64_t length) {
  Line line;
  line.add(CONTENT_LENGTH_FIELD);
  line.add(FIELD_SEPARATOR);
  line.add_decimal(length);
  line.add(CRLF);
  line.append_to(out);
}

/// Appends the date field line and the empty line that ends the head.
void append_date_and_end(std::string& out, std::string_view date) {
  out.append(DATE_PREFIX);
  out.append(date);
  out.append(HEAD_END);
}

/// Fields that framing and connection management own; an endpoint's are never written, so they
/// cannot contradict the ones added here.
bool is_connection_owned(std::string_view name) noexcept {
  return iequals(name, CONTENT_LENGTH_FIELD) || iequals(name, "transfer-encoding") ||
         iequals(name, "connection") || iequals(name, "date");
}

}  // namespace

bool encode_reply_head(std::string& out, std::uint16_t status, const HeaderFields& fields,
                       BodyShape body, const ReplyContext& context, std::string_view date) {
  // The framing rules, the first that applies. A Content-Length that stands in the place of the
  // endpoint's own fields comes right after them; one added for an empty body comes after the
  // connection field, as a framing field.
  std::optional<std::uint64_t> length_in_place;
  std::optional<std::uint64_t> added_length;
  bool body_follows = false;
  if (context.head_request) {
    // The length a GET would send, without the bytes.
    length_in_place = body.length;
  } else if (status == STATUS_NO_CONTENT || status == STATUS_NOT_MODIFIED) {
    // RFC 9110 section 8.6: a 204 never carries Content-Length, and the empty body of a 304 does
    // not describe the selected representation.
  } else if (body.empty) {
    added_length = 0;
  } else {
    length_in_place = body.length;
    body_follows = body.length > 0;
  }

  append_status_line(out, status, context.peer_version);
  for (const HeaderField& field : fields) {
    if (!is_connection_owned(field.name)) append_field(out, field.name, field.value);
  }
  if (length_in_place) append_content_length(out, *length_in_place);
  if (context.peer_version == HttpVersion::http_1_0 && context.keep_alive) {
    out.append(CONNECTION_KEEP_ALIVE);
  }
  if (added_length) append_content_length(out, *added_length);
  append_date_and_end(out, date);
  return body_follows;
}

void encode_automatic_reply(std::string& out, HeadError error, HttpVersion peer_version,
                            std::string_view date) {
  std::uint16_t status = STATUS_BAD_REQUEST;
  switch (error) {
    case HeadError::bad_request:
      status = STATUS_BAD_REQUEST;
      break;
    case HeadError::target_too_long:
      status = STATUS_URI_TOO_LONG;
      break;
    case HeadError::oversize:
      status = STATUS_HEADER_FIELDS_TOO_LARGE;
      break;
  }
  append_status_line(out, status, peer_version);
  append_content_length(out, 0);
  append_date_and_end(out, date);
}

std::string_view reason_phrase(std::uint16_t status) noexcept {
  if (status < FIRST_CODE || status > LAST_CODE) return NO_REASON;
  const std::uint8_t row = ROW_OF_CODE[status - FIRST_CODE];
  return row == NO_ROW ? NO_REASON : REASON_PHRASES[row].phrase;
}

}  // namespace velmarin::http
