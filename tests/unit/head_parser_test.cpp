/*
 * Tests parse_request_head, which answers a buffer with a complete head, a wish for more bytes or
 * an error, mostly through tables of heads put together by small helpers. Results are compared as
 * text, made by status_name for the verdict and by describe for everything parsed. Three helpers
 * feed a head in growing prefixes with one HeadScan carried along, to check that a resumed parse
 * gives the result of a fresh one and does not go back over bytes it has checked. A parsed request
 * holds views into its buffer, so the buffer must outlive whatever reads the request.
 */
#include "http/head_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/limits.hpp"

namespace velmarin::http {
namespace {

using Form = RequestTarget::Form;
using Kind = BodyFraming::Kind;
using Status = HeadParse::Status;

// An error is given by its own name, so a table can hold any verdict as one string and a mismatch
// reads plainly. The switches have no default, which lets a compiler warn when an enumerator is
// added and not handled; "?" stands for a value outside them.
std::string status_name(const HeadParse& parse) {
  switch (parse.status) {
    case Status::complete:
      return "complete";
    case Status::incomplete:
      return "incomplete";
    case Status::error:
      switch (parse.error) {
        case HeadError::bad_request:
          return "bad_request";
        case HeadError::target_too_long:
          return "target_too_long";
        case HeadError::oversize:
          return "oversize";
      }
  }
  return "?";
}

/// Everything a complete parse yields, as text, so that two results compare with a readable diff.
std::string describe(const HeadParse& parse) {
  // Without a complete head the result shrinks to its verdict, so two incomplete parses compare
  // equal whatever their `head` members hold.
  if (parse.status != Status::complete) return status_name(parse);
  const ParsedHead& head = parse.head;
  const Request& request = head.request;
  const auto str = [](std::string_view view) { return std::string(view); };
  std::string text = "method=" + str(request.method);
  text += " form=" + std::to_string(static_cast<int>(request.target.form));
  text += " scheme=" + str(request.target.scheme) + " authority=" + str(request.target.authority);
  text += " path=" + str(request.target.path);
  // The brackets keep an absent query apart from an empty one: "/a" gives "none" and "/a?" gives
  // "[]".
  text += " query=" + (request.target.query ? "[" + str(*request.target.query) + "]" : "none");
  text += request.version == HttpVersion::http_1_1 ? " 1.1" : " 1.0";
  for (const RequestField& field : request.fields)
    text += " {" + str(field.name) + "|" + str(field.value) + "}";
  text += " framing=" + std::to_string(static_cast<int>(head.framing.kind)) + "/" +
          std::to_string(head.framing.length);
  text += " keep_alive=" + std::to_string(head.keep_alive);
  text += " expect=" + std::to_string(head.expect_continue);
  text += " close_after=" + std::to_string(head.close_after_reply);
  // With this in the text, equal descriptions also mean that both parses found the end of the head
  // at the same byte.
  text += " consumed=" + std::to_string(head.consumed);
  return text;
}

/// The request line and field lines given, CRLF line ends, without the empty line that would
/// end the head.
std::string lines_of(std::string_view request_line, const std::vector<std::string>& fields = {}) {
  std::string lines(request_line);
  lines += "\r\n";
  for (const std::string& field : fields) lines += field + "\r\n";
  return lines;
}

/// A head with the given request line and field lines, CRLF line ends.
std::string head_of(std::string_view request_line, const std::vector<std::string>& fields = {}) {
  return lines_of(request_line, fields) + "\r\n";
}

/// "GET <target> HTTP/1.1" with a target of exactly `size` bytes.
std::string request_line_with_target(std::size_t size) {
  // The slash counts towards the size: 8 gives "/" and seven letters. `size` must be at least 1,
  // since 0 would wrap around in the subtraction.
  return "GET /" + std::string(size - 1, 'a') + " HTTP/1.1";
}

/// `count` distinct field lines.
std::vector<std::string> numbered_fields(std::size_t count) {
  std::vector<std::string> fields;
  // The names run X-0, X-1 and so on, and none is a field that decides framing or connection
  // handling, so a head made of them can go wrong by its count of lines but not by their meaning.
  for (std::size_t i = 0; i < count; ++i) fields.push_back("X-" + std::to_string(i) + ": v");
  return fields;
}

/// A head with `count` field lines.
std::string head_with_fields(std::size_t count) {
  return head_of("GET / HTTP/1.1", numbered_fields(count));
}

/// An incomplete head (no empty line yet) of exactly `size` bytes.
std::string incomplete_head(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nX-Long: ";
  // Cuts or pads to the size asked for. The text above is 24 bytes, 16 of them the request line
  // with its CRLF, so `size` must be at least 24 or the start itself is cut.
  head.resize(size, 'v');
  return head;
}

/// A complete head of exactly `size` bytes.
std::string complete_head(std::size_t size) {
  // Leaves room for the four bytes that end the field line and the head, so the total is exactly
  // `size`, which must be at least 28.
  std::string head = incomplete_head(size - 4);
  head += "\r\n\r\n";
  return head;
}

/// `count` copies of `line`.
std::string repeated(std::string_view line, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += line;
  return text;
}

/// Feeds `head` as it would arrive split at every byte: each proper prefix must be incomplete,
/// and the whole head, alone or followed by a pipelined request, must give the same result.
HeadParse grind(const std::string& head) {
  // Both ways of parsing see each prefix: without the scan, from the first byte, and with it, from
  // where the last attempt stopped.
  HeadScan scan;  // carried from each prefix to the next, as a connection does
  for (std::size_t size = 0; size < head.size(); ++size) {
    const std::string_view prefix = std::string_view(head).substr(0, size);
    const HeadParse partial = parse_request_head(prefix);
    EXPECT_EQ(status_name(partial), "incomplete") << "after " << size << " bytes of " << head;
    EXPECT_EQ(status_name(parse_request_head(prefix, scan)), "incomplete")
        << "resumed, after " << size << " bytes of " << head;
  }
  // The scan has seen all but the last byte here, so this attempt completes the head on one new
  // byte, and must yield the same fields as a parse from the start.
  EXPECT_EQ(describe(parse_request_head(head, scan)), describe(parse_request_head(head)));
  const HeadParse whole = parse_request_head(head);
  EXPECT_EQ(whole.status, Status::complete) << head;
  // Empty lines in front of the request line count as consumed too; otherwise a caller that drops
  // `consumed` bytes would be left with part of this head.
  EXPECT_EQ(whole.head.consumed, head.size());
  // The parse has to stop at the first empty line. Were anything of the next request taken in,
  // `consumed` or the fields would differ in the description.
  const std::string with_next = head + "GET /next HTTP/1.1\r\n\r\n";
  const HeadParse pipelined = parse_request_head(with_next);
  EXPECT_EQ(describe(pipelined), describe(whole));
  return whole;
}

TEST(HeadParser, GrindsValidHeadsToTheSameResult) {
  // No proper prefix of these may be refused, so the order of lines matters. In the sixth head
  // "Content-Length: x" passes because a Transfer-Encoding line stands before it; put first, it
  // would be a bad request. Likewise "gzip" alone must be borne until the line with "chunked"
  // arrives. The third head mixes bare LF with CRLF and starts with empty lines.
  const std::vector<std::string> heads = {
      head_of("GET / HTTP/1.1"),
      head_of("GET /a/b?c=d#e HTTP/1.0", {"Host: example.com", "Connection: keep-alive"}),
      "\r\n\n\r\nPOST /upload HTTP/1.1\nContent-Length: 5\nExpect: 100-continue\n\n",
      head_of("PUT http://h:1/x HTTP/1.1", {"Transfer-Encoding: gzip, chunked", "X:  v  "}),
      "OPTIONS * HTTP/1.1\r\nA:\r\nB: \xC3\xA9\t\n\r\n",
      head_of("POST / HTTP/1.1",
              {"Content-Length: 5", "content-length: 005", "Transfer-Encoding: gzip",
               "Transfer-Encoding: chunked", "Content-Length: x", "Expect: 100-continue"}),
      head_with_fields(MAX_HEAD_FIELDS),
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    grind(head);
  }
}

// What a request line should split into. `query` is empty as an optional when the target has no
// "?", and holds an empty string when nothing follows the "?". Rows that leave out `version`
// expect HTTP/1.1.
struct TargetCase {
  std::string line;
  std::string method;
  Form form;
  std::string scheme;
  std::string authority;
  std::string path;
  std::optional<std::string> query;
  HttpVersion version = HttpVersion::http_1_1;
};

// The fragment is dropped first and the first "?" before it splits the rest: "/a?b#c?d" gives path
// "/a" and query "b". Nothing is decoded or changed in case, so "/%2e%2E/x" and the scheme "HTTP"
// come out as sent, and whoever uses the path has to deal with escapes. An absolute target without
// a path gets "/", while a CONNECT target has an empty path.
TEST(HeadParser, SplitsRequestLinesIntoTheirParts) {
  // The sets of bytes allowed differ by part: a grave accent passes in a query but not in a path,
  // a double quote passes in a path but not in a query, and both pass in a fragment. The refused
  // halves are in the table of malformed request lines.
  const std::vector<TargetCase> cases = {
      {"GET / HTTP/1.1", "GET", Form::origin, "", "", "/", std::nullopt},
      {"get /x HTTP/1.0", "get", Form::origin, "", "", "/x", std::nullopt, HttpVersion::http_1_0},
      {"M-SEARCH * HTTP/1.1", "M-SEARCH", Form::asterisk, "", "", "*", std::nullopt},
      {"GET /a#b HTTP/1.1", "GET", Form::origin, "", "", "/a", std::nullopt},
      {"GET /a?b#c?d HTTP/1.1", "GET", Form::origin, "", "", "/a", "b"},
      {"GET /a? HTTP/1.1", "GET", Form::origin, "", "", "/a", ""},
      {"GET /a?#b HTTP/1.1", "GET", Form::origin, "", "", "/a", ""},
      {"GET /%2e%2E/x?%20 HTTP/1.1", "GET", Form::origin, "", "", "/%2e%2E/x", "%20"},
      {"GET /q?a=`b`&c=?d HTTP/1.1", "GET", Form::origin, "", "", "/q", "a=`b`&c=?d"},
      {"GET /say\"hi\" HTTP/1.1", "GET", Form::origin, "", "", "/say\"hi\"", std::nullopt},
      {"GET /f#`\" HTTP/1.1", "GET", Form::origin, "", "", "/f", std::nullopt},
      {"GET http://example.com:8080/x?y HTTP/1.1", "GET", Form::absolute, "http",
       "example.com:8080", "/x", "y"},
      {"GET HTTP://example.com HTTP/1.1", "GET", Form::absolute, "HTTP", "example.com", "/",
       std::nullopt},
      {"GET http://h?q HTTP/1.1", "GET", Form::absolute, "http", "h", "/", "q"},
      {"GET http://h#f HTTP/1.1", "GET", Form::absolute, "http", "h", "/", std::nullopt},
      {"GET svn+ssh:///repo HTTP/1.1", "GET", Form::absolute, "svn+ssh", "", "/repo", std::nullopt},
      {"GET http://[::1]:5500/x HTTP/1.1", "GET", Form::absolute, "http", "[::1]:5500", "/x",
       std::nullopt},
      {"GET http://a%2Db.example:/ HTTP/1.1", "GET", Form::absolute, "http", "a%2Db.example:", "/",
       std::nullopt},
      {"CONNECT example.com:443 HTTP/1.1", "CONNECT", Form::authority, "", "example.com:443", "",
       std::nullopt},
      {"CONNECT [::1]:5500 HTTP/1.1", "CONNECT", Form::authority, "", "[::1]:5500", "",
       std::nullopt},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string head = head_of(c.line);  // the request's views point into it
    const HeadParse parse = parse_request_head(head);
    // Stops the test at a head that did not parse, as the request would then hold nothing worth
    // comparing.
    ASSERT_EQ(status_name(parse), "complete");
    const Request& request = parse.head.request;
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target.form, c.form);
    EXPECT_EQ(request.target.scheme, c.scheme);
    EXPECT_EQ(request.target.authority, c.authority);
    EXPECT_EQ(request.target.path, c.path);
    EXPECT_EQ(request.target.query, c.query);
    EXPECT_EQ(request.version, c.version);
  }
}

// Names keep their case and repeated names stay separate lines, in order of arrival. Blanks and
// tabs are cut at the ends of a value but not inside it: "\tbytes=0-1 , 2-3\t" becomes "bytes=0-1
// , 2-3". Bytes above 0x7E other than DEL are kept as they are.
TEST(HeadParser, KeepsFieldLinesInOrderWithValuesTrimmed) {
  const std::string head =
      "\n\r\nGET / HTTP/1.1\r\nHost: a\r\nX-Empty:\r\nx-empty: \t \r\nRange:\tbytes=0-1 , 2-3\t\n"
      "range: bytes=4-5\r\nX-Raw: \xC3\xA9\x80 \"q\"\r\n\r\n";
  // Bytes behind the head must not be counted, whereas the two empty lines in front of the request
  // line must be.
  const std::string buffer = head + "rest";
  const HeadParse parse = parse_request_head(buffer);
  ASSERT_EQ(status_name(parse), "complete");
  EXPECT_EQ(parse.head.consumed, head.size());
  const HeaderFields expected = {{"Host", "a"},          {"X-Empty", ""},
                                 {"x-empty", ""},        {"Range", "bytes=0-1 , 2-3"},
                                 {"range", "bytes=4-5"}, {"X-Raw", "\xC3\xA9\x80 \"q\""}};
  // An assertion that ends the test, because the loop below indexes the parsed fields up to the
  // expected count.
  ASSERT_EQ(parse.head.request.fields.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(parse.head.request.fields[i].name, expected[i].name);
    EXPECT_EQ(parse.head.request.fields[i].value, expected[i].value);
  }
}

struct ErrorCase {
  std::string name;
  std::string buffer;
  HeadError error;
};

// Runs each buffer through a fresh parse and compares verdicts by name, so a head that was wrongly
// accepted shows up as "complete" next to the error wanted.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadParse parse = parse_request_head(c.buffer);
    // Built just to get the error's name from status_name; the order is status, error, head.
    const HeadParse expected{Status::error, c.error, {}};
    EXPECT_EQ(status_name(parse), status_name(expected));
  }
}

// Each head is ended by its empty line, so a fault that went unnoticed would show as "complete"
// and not hide behind "incomplete".
TEST(HeadParser, RefusesMalformedRequestLines) {
  const HeadError bad = HeadError::bad_request;
  // The row with a NUL gives its length, 5 + 1 + 9 = 15 bytes, because a plain C string would end
  // at the NUL and turn into the row without a version. In the authority rows, CONNECT needs a
  // host and a port in digits, while an absolute target may go without a port; both refuse
  // userinfo and an IP literal that is not closed.
  expect_errors({
      {"two spaces after method", head_of("GET  / HTTP/1.1"), bad},
      {"two spaces before version", head_of("GET /  HTTP/1.1"), bad},
      {"space after version", head_of("GET / HTTP/1.1 "), bad},
      {"space before method", head_of(" GET / HTTP/1.1"), bad},
      {"tab as separator", head_of("GET\t/ HTTP/1.1"), bad},
      {"method not a token", head_of("GE(T / HTTP/1.1"), bad},
      {"method with non-ASCII byte", head_of("G\xC3\x89T / HTTP/1.1"), bad},
      {"version 1.2", head_of("GET / HTTP/1.2"), bad},
      {"version lowercase", head_of("GET / http/1.1"), bad},
      {"version 2.0", head_of("GET / HTTP/2.0"), bad},
      {"version missing", head_of("GET /"), bad},
      {"version and target missing", head_of("GET"), bad},
      {"target with <", head_of("GET /a<b HTTP/1.1"), bad},
      {"target with >", head_of("GET /a> HTTP/1.1"), bad},
      {"target with DEL", head_of("GET /a\x7F HTTP/1.1"), bad},
      {"target with byte above 0x7E", head_of("GET /\xC3\xA9 HTTP/1.1"), bad},
      {"target with NUL", head_of(std::string("GET /\0 HTTP/1.1", 15)), bad},
      {"grave accent in path", head_of("GET /a`b HTTP/1.1"), bad},
      {"grave accent in absolute path", head_of("GET http://h/` HTTP/1.1"), bad},
      {"double quote in query", head_of("GET /a?b\"c HTTP/1.1"), bad},
      {"relative target", head_of("GET a/b HTTP/1.1"), bad},
      {"asterisk with more", head_of("OPTIONS *x HTTP/1.1"), bad},
      {"asterisk with fragment", head_of("OPTIONS *#x HTTP/1.1"), bad},
      {"scheme starting with digit", head_of("GET 1http://h/ HTTP/1.1"), bad},
      {"scheme without slashes", head_of("GET mailto:x@y HTTP/1.1"), bad},
      {"authority without port", head_of("CONNECT example.com HTTP/1.1"), bad},
      {"authority with letters in port", head_of("CONNECT example.com:https HTTP/1.1"), bad},
      {"authority with path", head_of("CONNECT example.com:443/ HTTP/1.1"), bad},
      {"authority with fragment", head_of("CONNECT example.com:443#x HTTP/1.1"), bad},
      {"authority without host", head_of("CONNECT :443 HTTP/1.1"), bad},
      {"authority with unbracketed colons", head_of("CONNECT ::1:443 HTTP/1.1"), bad},
      {"authority with an unclosed IP literal", head_of("CONNECT [::1:80 HTTP/1.1"), bad},
      {"authority with userinfo", head_of("CONNECT u@h:80 HTTP/1.1"), bad},
      {"authority with a grave accent", head_of("CONNECT a`b:80 HTTP/1.1"), bad},
      {"absolute form with letters in port", head_of("GET http://a:b/x HTTP/1.1"), bad},
      {"absolute form with two ports", head_of("GET http://a:b:1/x HTTP/1.1"), bad},
      {"absolute form with an unclosed IP literal", head_of("GET http://[::1/x HTTP/1.1"), bad},
      {"absolute form with a grave accent in its host", head_of("GET http://a`b/ HTTP/1.1"), bad},
      {"absolute form with a bad escape in its host", head_of("GET http://a%zz/ HTTP/1.1"), bad},
      {"absolute form with userinfo", head_of("GET http://u@h/ HTTP/1.1"), bad},
      {"bare CR in request line", head_of("GET /\r HTTP/1.1"), bad},
      {"bare CR before request line", "\rGET / HTTP/1.1\r\n\r\n", bad},
      {"CR CR LF ending request line", "GET / HTTP/1.1\r\r\n\r\n", bad},
  });
}

TEST(HeadParser, RefusesMalformedFieldLines) {
  const HeadError bad = HeadError::bad_request;
  // Puts one field line into an otherwise valid head. The helper adds CRLF, so "X: a\r" arrives as
  // "X: a\r\r\n", which is how the rows with CR CR LF come about.
  const auto with = [](std::string field) { return head_of("GET / HTTP/1.1", {std::move(field)}); };
  // A line that begins with a blank or tab is refused whether it follows a field line, as folding,
  // or the request line, where there is nothing to continue. The NUL row again gives its length,
  // 6, to carry the bytes after the NUL.
  expect_errors({
      {"space before colon", with("Host : a"), bad},
      {"tab before colon", with("Host\t: a"), bad},
      {"no colon", with("Host"), bad},
      {"empty name", with(": a"), bad},
      {"name not a token", with("Ho\"st: a"), bad},
      {"name with non-ASCII byte", with("H\xC3\xA9: a"), bad},
      {"control byte in value", with("X: a\x01"), bad},
      {"NUL in value", with(std::string("X: a\0b", 6)), bad},
      {"DEL in value", with("X: a\x7F"), bad},
      {"bare CR in value", with("X: a\rb"), bad},
      {"CR CR LF ending a field line", with("X: a\r"), bad},
      {"obsolete folding", head_of("GET / HTTP/1.1", {"X: a", " b"}), bad},
      {"obsolete folding with tab", head_of("GET / HTTP/1.1", {"X: a", "\tb"}), bad},
      {"whitespace after request line", with(" X: a"), bad},
      {"bare CR as a line", head_of("GET / HTTP/1.1", {"X: a", "\r"}), bad},
  });
}

// Framing decides where the next request on the connection begins, so a doubtful one is refused
// and not guessed at. "chunked" has to be the last coding, counted over all Transfer-Encoding
// lines together, and needs HTTP/1.1. A length is digits and nothing else, and repeated lengths
// must agree.
TEST(HeadParser, RefusesBadBodyFraming) {
  const HeadError bad = HeadError::bad_request;
  const auto with = [](std::vector<std::string> fields) {
    return head_of("POST / HTTP/1.1", fields);
  };
  // 18446744073709551616 is 2^64, the first number that does not fit 64 bits, and counts as
  // malformed. In the last row the length is read before any Transfer-Encoding is known, so it is
  // judged by itself and refused.
  expect_errors({
      {"transfer-encoding in HTTP/1.0", head_of("POST / HTTP/1.0", {"Transfer-Encoding: chunked"}),
       bad},
      {"gzip alone", with({"Transfer-Encoding: gzip"}), bad},
      {"chunked not last", with({"Transfer-Encoding: chunked, gzip"}), bad},
      {"last line not chunked", with({"Transfer-Encoding: chunked", "Transfer-Encoding: gzip"}),
       bad},
      {"empty transfer-encoding", with({"Transfer-Encoding:"}), bad},
      {"chunked with parameter", with({"Transfer-Encoding: chunked;q=1"}), bad},
      {"lengths differ", with({"Content-Length: 5", "Content-Length: 6"}), bad},
      {"empty length", with({"Content-Length:"}), bad},
      {"plus sign", with({"Content-Length: +5"}), bad},
      {"minus sign", with({"Content-Length: -1"}), bad},
      {"list of lengths", with({"Content-Length: 5, 5"}), bad},
      {"inner space", with({"Content-Length: 5 5"}), bad},
      {"hex length", with({"Content-Length: 0x5"}), bad},
      {"length beyond 64 bits", with({"Content-Length: 18446744073709551616"}), bad},
      {"length far beyond 64 bits", with({"Content-Length: 99999999999999999999999"}), bad},
      {"bad length before transfer-encoding",
       with({"Content-Length: x", "Transfer-Encoding: chunked"}), bad},
  });
}

// The framing a head should lead to. `length` is 0 unless the kind is Kind::length, and
// `close_after_reply` marks a head that carried both a Transfer-Encoding and a Content-Length.
struct FramingCase {
  std::string name;
  std::string head;
  Kind kind;
  std::uint64_t length;
  bool close_after_reply;
};

// Transfer-Encoding wins over Content-Length in either order, but the connection must then close
// after the reply. Once a Transfer-Encoding has been seen, even a malformed length is passed over.
TEST(HeadParser, DecidesBodyFraming) {
  const auto with = [](std::vector<std::string> fields) {
    return head_of("POST / HTTP/1.1", fields);
  };
  // Lengths are compared as numbers, so "5" and "005" agree. A length of zero is still
  // Kind::length and not Kind::none. Empty list elements are skipped, so "chunked, ," ends in
  // "chunked". The largest length accepted is 2^64 - 3, one below MAX_CONTENT_LENGTH_EXCLUSIVE.
  const std::vector<FramingCase> cases = {
      {"no framing field", with({}), Kind::none, 0, false},
      {"HTTP/1.0 without body", head_of("POST / HTTP/1.0"), Kind::none, 0, false},
      {"length", with({"Content-Length: 5"}), Kind::length, 5, false},
      {"zero length", with({"content-length: 0"}), Kind::length, 0, false},
      {"same length twice", with({"Content-Length: 5", "Content-Length: 5"}), Kind::length, 5,
       false},
      {"same number, other digits", with({"Content-Length: 5", "Content-Length: 005"}),
       Kind::length, 5, false},
      {"largest length", with({"Content-Length: 18446744073709551613"}), Kind::length,
       MAX_CONTENT_LENGTH_EXCLUSIVE - 1, false},
      {"chunked", with({"Transfer-Encoding: chunked"}), Kind::chunked, 0, false},
      {"chunked after gzip", with({"Transfer-Encoding: gzip, chunked"}), Kind::chunked, 0, false},
      {"case and whitespace", with({"TRANSFER-ENCODING:  GZip ,\tChunked "}), Kind::chunked, 0,
       false},
      {"empty list element", with({"Transfer-Encoding: chunked, ,"}), Kind::chunked, 0, false},
      {"last line decides", with({"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}),
       Kind::chunked, 0, false},
      {"length after transfer-encoding", with({"Transfer-Encoding: chunked", "Content-Length: 5"}),
       Kind::chunked, 0, true},
      {"length before transfer-encoding", with({"Content-Length: 5", "Transfer-Encoding: chunked"}),
       Kind::chunked, 0, true},
      {"bad length after transfer-encoding is ignored",
       with({"Transfer-Encoding: chunked", "Content-Length: x"}), Kind::chunked, 0, true},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadParse parse = parse_request_head(c.head);
    ASSERT_EQ(status_name(parse), "complete");
    EXPECT_EQ(parse.head.framing.kind, c.kind);
    EXPECT_EQ(parse.head.framing.length, c.length);
    EXPECT_EQ(parse.head.close_after_reply, c.close_after_reply);
  }
}

// A head and one yes-or-no answer. Two tests share the type: in one `expected` is the keep-alive
// flag, in the other the expectation to continue.
struct FlagCase {
  std::string name;
  std::string head;
  bool expected;
};

// The versions start from opposite defaults and look for opposite words: HTTP/1.1 stays open
// unless "close" is listed, HTTP/1.0 closes unless "keep-alive" is. That is why both words in one
// line close the first and keep the second open.
TEST(HeadParser, ComputesTheConnectionFlag) {
  // With several Connection lines the later one decides: "close" and then "keep-alive" leaves an
  // HTTP/1.1 connection open. Options are compared whole and without regard to case, so "closed"
  // does not count as "close", and a line with a non-ASCII byte is passed over entirely.
  const std::vector<FlagCase> cases = {
      {"HTTP/1.1 default", head_of("GET / HTTP/1.1"), true},
      {"HTTP/1.0 default", head_of("GET / HTTP/1.0"), false},
      {"close", head_of("GET / HTTP/1.1", {"Connection: close"}), false},
      {"close among others", head_of("GET / HTTP/1.1", {"Connection: Keep-Alive, CLOSE"}), false},
      {"close trimmed", head_of("GET / HTTP/1.1", {"connection: upgrade ,\tclose\t"}), false},
      {"close then keep-alive",
       head_of("GET / HTTP/1.1", {"Connection: close", "Connection: keep-alive"}), true},
      {"closed is not close", head_of("GET / HTTP/1.1", {"Connection: closed"}), true},
      {"non-ASCII line lists nothing", head_of("GET / HTTP/1.1", {"Connection: close, \xC3\xA9"}),
       true},
      {"HTTP/1.0 keep-alive", head_of("GET / HTTP/1.0", {"Connection: Keep-Alive"}), true},
      {"HTTP/1.0 keep-alive and close",
       head_of("GET / HTTP/1.0", {"Connection: keep-alive, close"}), true},
      {"HTTP/1.0 keep-alive then close",
       head_of("GET / HTTP/1.0", {"Connection: keep-alive", "Connection: close"}), false},
      {"HTTP/1.0 other token", head_of("GET / HTTP/1.0", {"Connection: upgrade"}), false},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadParse parse = parse_request_head(c.head);
    ASSERT_EQ(status_name(parse), "complete");
    EXPECT_EQ(parse.head.keep_alive, c.expected);
  }
}

// A client that sends this expectation may hold its body back until it is told to go on, so the
// flag matters where a body is to come. A length of 0 is as good as no body, and HTTP/1.0 does not
// get the flag.
TEST(HeadParser, CountsAContinueExpectationOnlyWhenABodyFollows) {
  // The second row puts Expect before the length, so the answer has to wait until the field lines
  // are read. The value must be the one expectation alone: "100-continue, x" does not count.
  const std::vector<FlagCase> cases = {
      {"with length", head_of("POST / HTTP/1.1", {"Content-Length: 5", "Expect: 100-continue"}),
       true},
      {"case-insensitive, trimmed",
       head_of("POST / HTTP/1.1", {"Expect:  100-Continue ", "Content-Length: 5"}), true},
      {"chunked",
       head_of("POST / HTTP/1.1", {"Transfer-Encoding: chunked", "Expect: 100-continue"}), true},
      {"no body", head_of("POST / HTTP/1.1", {"Expect: 100-continue"}), false},
      {"zero length", head_of("POST / HTTP/1.1", {"Content-Length: 0", "Expect: 100-continue"}),
       false},
      {"HTTP/1.0", head_of("POST / HTTP/1.0", {"Content-Length: 5", "Expect: 100-continue"}),
       false},
      {"more in the value",
       head_of("POST / HTTP/1.1", {"Content-Length: 5", "Expect: 100-continue, x"}), false},
      {"other expectation", head_of("POST / HTTP/1.1", {"Content-Length: 5", "Expect: x"}), false},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadParse parse = parse_request_head(c.head);
    ASSERT_EQ(status_name(parse), "complete");
    EXPECT_EQ(parse.head.expect_continue, c.expected);
  }
}

TEST(HeadParser, AppliesEachLimitAtItsBound) {
  // A name of exactly the longest length allowed; one more "n" in the rows below takes it over.
  const std::string at_name_limit(MAX_FIELD_NAME_BYTES, 'n');
  // A head may fill the cap exactly, but one that is still incomplete at the cap is refused, since
  // no byte is left for its end. The cap applies to the head and not to the buffer, so extra bytes
  // behind a full-sized head do no harm. Lengths change verdict twice: up to 2^64 - 3 is complete,
  // 2^64 - 2 and 2^64 - 1 are oversize, and 2^64 is a bad request.
  const struct {
    std::string name;
    std::string buffer;
    std::string expected;
  } cases[] = {
      {"longest target", head_of(request_line_with_target(MAX_TARGET_BYTES)), "complete"},
      {"target one byte longer", head_of(request_line_with_target(MAX_TARGET_BYTES + 1)),
       "target_too_long"},
      {"most field lines", head_with_fields(MAX_HEAD_FIELDS), "complete"},
      {"one field line more", head_with_fields(MAX_HEAD_FIELDS + 1), "oversize"},
      {"longest field name", head_of("GET / HTTP/1.1", {at_name_limit + ": v"}), "complete"},
      {"field name one byte longer", head_of("GET / HTTP/1.1", {at_name_limit + "n: v"}),
       "oversize"},
      {"incomplete head below the cap", incomplete_head(MAX_HEAD_BYTES - 1), "incomplete"},
      {"incomplete head at the cap", incomplete_head(MAX_HEAD_BYTES), "oversize"},
      {"incomplete head over the cap", incomplete_head(MAX_HEAD_BYTES + 100), "oversize"},
      {"only empty lines at the cap", std::string(MAX_HEAD_BYTES, '\n'), "oversize"},
      {"head that fills the cap", complete_head(MAX_HEAD_BYTES), "complete"},
      {"head that fills the cap, more buffered", complete_head(MAX_HEAD_BYTES) + "GET", "complete"},
      {"head one byte over the cap", complete_head(MAX_HEAD_BYTES + 1), "oversize"},
      {"length just below the limit",
       head_of("POST / HTTP/1.1", {"Content-Length: 18446744073709551613"}), "complete"},
      {"length at the limit", head_of("POST / HTTP/1.1", {"Content-Length: 18446744073709551614"}),
       "oversize"},
      {"largest 64-bit length",
       head_of("POST / HTTP/1.1", {"Content-Length: 18446744073709551615"}), "oversize"},
      {"length over 64 bits", head_of("POST / HTTP/1.1", {"Content-Length: 18446744073709551616"}),
       "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_name(parse_request_head(c.buffer)), c.expected);
  }
}

// Where a buffer has several faults, the answer is the one that comes first when reading from the
// left. This keeps the verdict the same however the bytes are split on arrival, because an early
// fault is reported before the later one is even in.
TEST(HeadParser, ReportsTheFaultAReaderMeetsFirst) {
  // With the slash in front, a target made from this is two bytes over the limit, so it is too
  // long whatever follows. A "<" near its start is met before the limit and gives a bad request;
  // one behind it is met too late.
  const std::string long_target(MAX_TARGET_BYTES + 1, 'a');
  // Both lists hold one line more than allowed and differ in where the bad length stands. As the
  // first line it is read and refused at once; as the last it is the line over the limit, so the
  // count is met first.
  std::vector<std::string> bad_length_then_many = numbered_fields(MAX_HEAD_FIELDS);
  bad_length_then_many.insert(bad_length_then_many.begin(), "Content-Length: x");
  std::vector<std::string> many_then_bad_length = numbered_fields(MAX_HEAD_FIELDS);
  many_then_bad_length.push_back("Content-Length: x");
  // "HTTP/1." may still become a known version, but "HTTP/2" cannot. The rows at the cap show that
  // a fault inside the head goes before its size: substr(16) drops the request line of the long
  // head to put other lines in front, and the CR set ten bytes before the end has nine bytes after
  // it, so it cannot be the start of a final CRLF.
  const struct {
    std::string name;
    std::string buffer;
    std::string expected;
  } cases[] = {
      // Request-line faults are answered before the rest of the head has arrived.
      {"two spaces, head incomplete", "GET  /", "bad_request"},
      {"bad version, head incomplete", "GET / HTTP/2", "bad_request"},
      {"version prefix, head incomplete", "GET / HTTP/1.", "incomplete"},
      {"request line done, head incomplete", "GET / HTTP/1.1\r\nHost: a\r\n", "incomplete"},
      {"field fault, head incomplete", "GET / HTTP/1.1\r\nHost : a\r\n", "bad_request"},
      {"long target, version to come", "GET /" + long_target + " ", "target_too_long"},
      {"long target, still arriving", "GET /" + long_target, "target_too_long"},
      {"forbidden byte before the target limit", "GET /a<" + long_target + " HTTP/1.1\r\n\r\n",
       "bad_request"},
      {"forbidden byte after the target limit", "GET /" + long_target + "< HTTP/1.1\r\n\r\n",
       "target_too_long"},
      {"bad method before long target", "G(T /" + long_target + " HTTP/1.1\r\n\r\n", "bad_request"},
      {"long target before bad version", "GET /" + long_target + " HTTP/9.9\r\n\r\n",
       "target_too_long"},
      {"oversize length before a bad line",
       head_of("POST / HTTP/1.1", {"Content-Length: 18446744073709551614", "Bad Line"}),
       "oversize"},
      {"bad line before an oversize length",
       head_of("POST / HTTP/1.1", {"Bad Line", "Content-Length: 18446744073709551614"}),
       "bad_request"},
      {"bad length before too many lines", head_of("POST / HTTP/1.1", bad_length_then_many),
       "bad_request"},
      {"too many lines before a bad length", head_of("POST / HTTP/1.1", many_then_bad_length),
       "oversize"},
      {"bad length before too many lines, head incomplete",
       lines_of("POST / HTTP/1.1", bad_length_then_many), "bad_request"},
      {"too many lines before a bad length, head incomplete",
       lines_of("POST / HTTP/1.1", many_then_bad_length), "oversize"},
      {"bad line before a bad length, head incomplete",
       lines_of("POST / HTTP/1.1", {"Bad Line", "Content-Length: x"}), "bad_request"},
      {"oversize length before a bad line, head incomplete",
       lines_of("POST / HTTP/1.1", {"Content-Length: 18446744073709551614", "Bad Line"}),
       "oversize"},
      {"bad field line, then the cap",
       "GET / HTTP/1.1\r\nHost : a\r\n" + incomplete_head(MAX_HEAD_BYTES).substr(16),
       "bad_request"},
      {"bad request line at the cap", incomplete_head(MAX_HEAD_BYTES).replace(3, 1, "  "),
       "bad_request"},
      {"bare CR in the last line at the cap",
       incomplete_head(MAX_HEAD_BYTES).replace(MAX_HEAD_BYTES - 10, 1, "\r"), "bad_request"},
      {"long target at the cap",
       "GET /" + long_target + " HTTP/1.1\r\nX: " + std::string(MAX_HEAD_BYTES, 'v'),
       "target_too_long"},
      {"bad request line, then more", "GET / HTTP/1.2\r\n\r\n", "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_name(parse_request_head(c.buffer)), c.expected);
  }
}

// A server that waited for the empty line would hold a connection for a head it is bound to
// refuse. The rows fix the earliest point at which each fault is known, and those at the end,
// buffers that must not be refused yet.
TEST(HeadParser, AnswersAFaultInALineWithoutWaitingForTheHeadToEnd) {
  const std::string get = "GET / HTTP/1.1\r\n";
  const std::string post = "POST / HTTP/1.1\r\n";
  // Holds exactly as many field lines as allowed. Another "A" begins one too many and is refused
  // on that byte, but a CR may begin the empty line that ends the head and has to be waited for.
  const std::string most_lines = get + repeated("A: b\r\n", MAX_HEAD_FIELDS);
  const std::string long_name(MAX_FIELD_NAME_BYTES, 'n');
  // Faults in single bytes are seen as they arrive, faults of meaning when the line ends:
  // "Content-Length: 5x" stays incomplete until its CRLF is in, since the value is judged as a
  // whole. A lone "gzip" cannot be refused before the head ends, as a later line may add
  // "chunked".
  const struct {
    std::string name;
    std::string buffer;
    std::string expected;
  } cases[] = {
      // A complete line in fault.
      {"space before the colon", get + "A : b\r\n", "bad_request"},
      {"byte outside the value's set", get + "A: b\x01\r\n", "bad_request"},
      {"obsolete line folding", get + "A: b\r\n c\r\n", "bad_request"},
      {"one field line more than allowed", most_lines + "A: b\r\n", "oversize"},
      {"fault after good lines", get + "Host: a\r\nX: 1\r\nY z\r\n", "bad_request"},
      {"lone CR ending a line", get + "A: b\r\r\n", "bad_request"},
      {"line of a CR and more", get + "A: b\r\n\rX", "bad_request"},
      // What the field semantics refuse at a line.
      {"transfer-encoding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n",
       "bad_request"},
      {"malformed length", post + "Content-Length: 5x\r\n", "bad_request"},
      {"lengths differ", post + "Content-Length: 5\r\nContent-Length: 6\r\n", "bad_request"},
      {"length at the limit", post + "Content-Length: 18446744073709551614\r\n", "oversize"},
      // A fault in a line still arriving is met as soon as its byte is in.
      {"space before the colon, line arriving", get + "A :", "bad_request"},
      {"control byte, line arriving", get + "A: b\x01", "bad_request"},
      {"folding, line arriving", get + "A: b\r\n ", "bad_request"},
      {"field line beyond the limit begins", most_lines + "A", "oversize"},
      {"name one byte too long, still arriving", get + long_name + "n", "oversize"},
      // Nothing to refuse yet.
      {"most field lines", most_lines, "incomplete"},
      {"CR after the most field lines", most_lines + "\r", "incomplete"},
      {"longest name, still arriving", get + long_name, "incomplete"},
      {"final CR of a line", get + "A: b\r", "incomplete"},
      {"length line still arriving", post + "Content-Length: 5x", "incomplete"},
      {"same length twice", post + "Content-Length: 5\r\nContent-Length: 05\r\n", "incomplete"},
      // A later line can still make the body chunked.
      {"transfer-encoding not chunked yet", post + "Transfer-Encoding: gzip\r\n", "incomplete"},
      {"bad length after transfer-encoding",
       post + "Transfer-Encoding: chunked\r\nContent-Length: x\r\n", "incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_name(parse_request_head(c.buffer)), c.expected);
  }
}

/// Parses `buffer` as it would arrive in pieces of `piece` bytes, the scan carried along; every
/// attempt must agree with a fresh parse of the same bytes.
void expect_resumed_parse_agrees(const std::string& buffer, std::size_t piece) {
  HeadScan scan;
  // Sizes grow by `piece` and stop at the full buffer: 7 bytes in pieces of 3 are tried at 3, 6
  // and 7. The loop has no condition of its own and ends at the return below.
  for (std::size_t size = std::min(piece, buffer.size());;
       size = std::min(size + piece, buffer.size())) {
    const std::string_view prefix = std::string_view(buffer).substr(0, size);
    const HeadParse resumed = parse_request_head(prefix, scan);
    // Compares the whole description, so a resumed parse that reaches the right verdict with wrong
    // fields or a wrong end fails as well.
    ASSERT_EQ(describe(resumed), describe(parse_request_head(prefix)))
        << "after " << size << " bytes in pieces of " << piece;
    // The scan is not used again after a final verdict. The second test ends buffers that never
    // complete; without it the size would stay at the end and the loop would not stop.
    if (resumed.status != Status::incomplete || size == buffer.size()) return;
  }
}

TEST(HeadParser, ResumedParsesAgreeWithFreshOnes) {
  const std::string long_target(MAX_TARGET_BYTES + 1, 'a');
  // Good heads, faulty ones and ones that stay incomplete, with long runs of empty lines, target
  // and value, so that an attempt can stop inside each part of a head.
  const std::string buffers[] = {
      head_of("GET /a?b HTTP/1.1", {"Host: x", "Content-Length: 3"}) + "abc",
      std::string(5000, '\n') + head_of("GET / HTTP/1.0"),
      "\r\n\r\r\nGET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\r\n\r\n",
      "GET / HTTP/1.1\nA: b\n\n",
      "GET / HTTP/1.1\r\nX: " + std::string(100'000, 'v') + "\r\n\r\n",
      "GET /" + long_target + " HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
      incomplete_head(MAX_HEAD_BYTES + 100),
      // Faults answered while the head is incomplete.
      "GET / HTTP/1.1\r\nA : b\r\n",
      "GET / HTTP/1.1\r\nA: b\x01\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n c\r\n",
      "GET / HTTP/1.1\r\n" + repeated("A: b\r\n", MAX_HEAD_FIELDS + 1),
      "POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 18446744073709551614\r\n",
      "GET / HTTP/1.1\r\n" + std::string(MAX_FIELD_NAME_BYTES + 1, 'n'),
      // Lines whose checks are resumed, in a head that ends well.
      head_of("POST /x HTTP/1.1", {"Transfer-Encoding: gzip", "Content-Length: x",
                                   "Transfer-Encoding: chunked", "Connection: close"}),
      head_with_fields(MAX_HEAD_FIELDS),
  };
  for (const std::string& buffer : buffers) {
    // Small pieces put a cut at or near each byte, as between a CR and its LF; large ones let
    // several lines arrive in one attempt. A value of 100,000 bytes fed singly would cost some
    // 100,000 fresh parses of 50,000 bytes on average.
    for (const std::size_t piece : {1, 2, 3, 16, 1000, 4096}) {
      // The fresh parses it compares with take time in the square of the pieces.
      if (piece < 1000 && buffer.size() > 20'000) continue;
      SCOPED_TRACE(buffer.substr(0, 40));
      expect_resumed_parse_agrees(buffer, piece);
    }
  }
}

/// How many bytes before the newest one an attempt may look at again: a final CR that may start a
/// CRLF, the two bytes before the rest of an empty line, a version of at most eight bytes.
constexpr std::size_t LOOK_BACK = 16;

/// Feeds `head` one byte per attempt, the scan carried along, and overwrites every byte further
/// back than LOOK_BACK with a NUL, which no part of a head may hold: an attempt that went back over
/// the bytes already checked would meet a NUL and fail, where one that resumes does not. (A line
/// that ends is taken apart once more; the heads fed here end only short lines and lines whose
/// names the field semantics do not look into, so that needs no bytes that are gone.)
void expect_attempts_to_resume(std::string head) {
  // `head` is a copy, as its bytes are destroyed on the way. It must be one that neither ends nor
  // fails at any size, because each attempt has to come out incomplete.
  HeadScan scan;
  for (std::size_t size = 1; size <= head.size(); ++size) {
    // Spares the newest byte and the LOOK_BACK bytes before it. At size 18 the newest is byte 17
    // and byte 0 goes; each later attempt loses one more, so everything older is NUL by then.
    if (size > LOOK_BACK + 1) head[size - LOOK_BACK - 2] = '\0';
    const HeadParse parse = parse_request_head(std::string_view(head).substr(0, size), scan);
    ASSERT_EQ(status_name(parse), "incomplete") << "after " << size << " bytes";
  }
  // A parse from the first byte meets the NULs, so the check above would catch one.
  EXPECT_EQ(status_name(parse_request_head(head)), "bad_request");
}

TEST(HeadParser, ResumesWhereTheLastAttemptStopped) {
  // The largest number of field lines with long values, left without the empty line. The names X-0
  // and on mean nothing to the field semantics, which the helper needs, since the start of each
  // line is gone by the time it ends.
  std::string long_lines = "GET / HTTP/1.1\r\n";
  constexpr std::size_t value_bytes = 4000;
  for (const std::string& field : numbered_fields(MAX_HEAD_FIELDS)) {
    long_lines += field + std::string(value_bytes, 'v') + "\r\n";
  }
  // At the cap the head would be refused as oversize, and the helper would fail for a reason that
  // has nothing to do with resuming.
  ASSERT_LT(long_lines.size(), MAX_HEAD_BYTES);
  // Target, name and count of lines stand exactly at their limits and the long value one byte
  // below the cap, the longest that may still be incomplete. The target has MAX_TARGET_BYTES - 1
  // letters because the slash counts as well.
  const struct {
    std::string name;
    std::string head;
  } cases[] = {
      {"leading empty lines", std::string(200'000, '\n') + "GET / HTTP/1.1\r\nHost: a"},
      {"target still arriving", "GET /" + std::string(MAX_TARGET_BYTES - 1, 'a')},
      {"value still arriving", incomplete_head(MAX_HEAD_BYTES - 1)},
      {"name still arriving", "GET / HTTP/1.1\r\n" + std::string(MAX_FIELD_NAME_BYTES, 'n')},
      {"the most field lines, each long", long_lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_attempts_to_resume(c.head);
  }
}

// Cuts after each part of a head, including in the middle of a CRLF. An empty buffer is incomplete
// and not an error, and a trailing CR has to wait for the byte that tells whether it belongs to a
// line end.
TEST(HeadParser, WaitsForMoreBeforeTheHeadEnds) {
  for (const std::string_view buffer :
       {"", "\r", "\r\n", "\n\n\r", "G", "GET", "GET ", "GET /x", "GET /x ", "GET /x HTTP/1.1",
        "GET /x HTTP/1.1\r", "GET /x HTTP/1.1\r\n", "GET /x HTTP/1.1\r\nHost",
        "GET /x HTTP/1.1\r\nHost:", "GET /x HTTP/1.1\r\nHost: a", "GET /x HTTP/1.1\r\nHost: a\r",
        "GET /x HTTP/1.1\r\nHost: a\r\n", "GET /x HTTP/1.1\n\r",
        "GET /x HTTP/1.1\r\nHost: a\r\n\r"}) {
    EXPECT_EQ(status_name(parse_request_head(buffer)), "incomplete") << buffer;
  }
}

// A buffer without bytes counts as only empty lines, and so does a lone CR, which may be half of a
// CRLF. A blank does not: " \r\n" already holds something other than a line end.
TEST(HeadParser, TellsBuffersOfOnlyEmptyLines) {
  EXPECT_TRUE(holds_only_empty_lines(""));
  EXPECT_TRUE(holds_only_empty_lines("\r\n\n\r\n"));
  EXPECT_TRUE(holds_only_empty_lines("\r"));
  EXPECT_FALSE(holds_only_empty_lines("\r\nG"));
  EXPECT_FALSE(holds_only_empty_lines(" \r\n"));
}

}  // namespace
}  // namespace velmarin::http
