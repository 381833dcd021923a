/*
 * Compares reply heads byte for byte with text written out by hand, so that a change in field
 * order, letter case or line ends fails a test. The first test runs encode_reply_head through a
 * table of framing cases and also checks the flag it returns. The second covers the replies that
 * encode_automatic_reply makes from a HeadError, and the third looks at the status line alone over
 * a range of codes. The date is an argument of both encoders, so the tests share one constant and
 * need no clock.
 */
#include "http/reply_encoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmarin::http {
namespace {

constexpr std::string_view DATE = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr auto HTTP_1_0 = HttpVersion::http_1_0;
constexpr auto HTTP_1_1 = HttpVersion::http_1_1;

// Both shapes can have length 0 and still be encoded differently: on a kept HTTP/1.0 connection,
// body_of(0) puts content-length before the connection field, while empty_body() puts it after,
// unless the request was HEAD.
BodyShape empty_body() { return {true, 0}; }
BodyShape body_of(std::uint64_t length) { return {false, length}; }

struct EncodeCase {
  std::string name;
  std::uint16_t status;
  HeaderFields fields;
  BodyShape body;
  bool head_request;
  HttpVersion version;
  // Shows in the expected bytes for HTTP/1.0 alone, where true adds a connection field; the
  // HTTP/1.1 cases expect none for either value.
  bool keep_alive;
  std::string expected;  ///< head bytes; "D" stands for the date line's value
  // What encode_reply_head must return. It does not follow from the body's length alone: a 204
  // given 5 bytes and a HEAD reply that declares 10 both expect false.
  bool body_follows;
};

std::string with_date(std::string text) {
  for (std::size_t at = text.find("date: D\r\n"); at != std::string::npos;
       at = text.find("date: D\r\n", at + 1)) {
    // "date: " is six characters long, so at + 6 is the placeholder itself. The inserted date does
    // not contain the pattern, so the search from at + 1 cannot find the same line again and the
    // loop ends.
    text.replace(at + 6, 1, DATE);
  }
  return text;
}

TEST(ReplyEncoder, WritesEachFramingRuleByteForByte) {
  const HeaderFields text_type = {{"Content-Type", "text/plain; charset=utf-8"}};
  // Whether a length is declared depends on method and status together: a plain 304 has none, a
  // HEAD answered 304 declares 0, and a 204 has none even when given 5 bytes. Repeated names are
  // not merged: Vary and VARY become two vary lines in the order given. The endpoint's
  // Content-Length of 99 gives way to the body's own length, 2.
  const std::vector<EncodeCase> cases = {
      {"a body's length right after the endpoint's fields", 200, text_type, body_of(5), false,
       HTTP_1_1, true,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: "
       "5\r\ndate: D\r\n\r\n",
       true},
      {"names lowercased, values kept, repeats kept",
       404,
       {{"X-Mixed-Case", "Value With Case"}, {"Vary", "a"}, {"VARY", "b"}},
       body_of(1),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 404 Not Found\r\nx-mixed-case: Value With Case\r\nvary: a\r\nvary: "
       "b\r\ncontent-length: 1\r\ndate: D\r\n\r\n",
       true},
      {"a body of no bytes declares 0 in place and sends nothing", 200, text_type, body_of(0),
       false, HTTP_1_0, true,
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: "
       "0\r\nconnection: keep-alive\r\ndate: D\r\n\r\n",
       false},
      {"HEAD declares the length without the bytes", 200, text_type, body_of(10), true, HTTP_1_1,
       true,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: "
       "10\r\ndate: D\r\n\r\n",
       false},
      {"HEAD with an empty body declares 0 in place",
       404,
       {},
       empty_body(),
       true,
       HTTP_1_0,
       true,
       "HTTP/1.0 404 Not Found\r\ncontent-length: 0\r\nconnection: keep-alive\r\ndate: "
       "D\r\n\r\n",
       false},
      {"HEAD answered 304 still declares 0",
       304,
       {},
       empty_body(),
       true,
       HTTP_1_1,
       true,
       "HTTP/1.1 304 Not Modified\r\ncontent-length: 0\r\ndate: D\r\n\r\n",
       false},
      {"304 carries no content-length",
       304,
       {{"Last-Modified", "x"}},
       empty_body(),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 304 Not Modified\r\nlast-modified: x\r\ndate: D\r\n\r\n",
       false},
      {"204 carries no content-length and no body",
       204,
       {},
       body_of(5),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 204 No Content\r\ndate: D\r\n\r\n",
       false},
      {"empty body: content-length 0 as the framing field",
       405,
       {{"Allow", "GET,HEAD"}},
       empty_body(),
       false,
       HTTP_1_0,
       true,
       "HTTP/1.0 405 Method Not Allowed\r\nallow: GET,HEAD\r\nconnection: "
       "keep-alive\r\ncontent-length: 0\r\ndate: D\r\n\r\n",
       false},
      {"HTTP/1.0 keep-alive after the length", 200, text_type, body_of(5), false, HTTP_1_0, true,
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: "
       "5\r\nconnection: keep-alive\r\ndate: D\r\n\r\n",
       true},
      {"HTTP/1.0 without keep-alive",
       200,
       {},
       body_of(5),
       false,
       HTTP_1_0,
       false,
       "HTTP/1.0 200 OK\r\ncontent-length: 5\r\ndate: D\r\n\r\n",
       true},
      {"HTTP/1.1 never gets a connection field",
       200,
       {},
       body_of(5),
       false,
       HTTP_1_1,
       false,
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ndate: D\r\n\r\n",
       true},
      {"fields the encoder owns are never taken from the endpoint",
       200,
       {{"Transfer-Encoding", "chunked"},
        {"Connection", "close"},
        {"Date", "x"},
        {"Content-Length", "99"},
        {"X", "1"}},
       body_of(2),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 200 OK\r\nx: 1\r\ncontent-length: 2\r\ndate: D\r\n\r\n",
       true},
      {"code without a phrase",
       299,
       {},
       empty_body(),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 299 <none>\r\ncontent-length: 0\r\ndate: D\r\n\r\n",
       false},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer starts with text in it to show that the encoder appends, and neither clears nor
    // overwrites what is there.
    std::string out = "kept|";
    const bool body_follows = encode_reply_head(out, c.status, c.fields, c.body,
                                                {c.head_request, c.version, c.keep_alive}, DATE);
    EXPECT_EQ(out, "kept|" + with_date(c.expected));
    EXPECT_EQ(body_follows, c.body_follows);
  }
}

TEST(ReplyEncoder, WritesAutomaticReplies) {
  const struct {
    HeadError error;
    HttpVersion version;
    std::string expected;
  } cases[] = {
      {HeadError::bad_request, HTTP_1_1, "HTTP/1.1 400 Bad Request\r\n"},
      {HeadError::bad_request, HTTP_1_0, "HTTP/1.0 400 Bad Request\r\n"},
      {HeadError::target_too_long, HTTP_1_1, "HTTP/1.1 414 URI Too Long\r\n"},
      {HeadError::oversize, HTTP_1_1, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {HeadError::oversize, HTTP_1_0, "HTTP/1.0 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    encode_automatic_reply(out, c.error, c.version, DATE);
    // The rest of the head is the same for all cases, with no connection field even for HTTP/1.0,
    // so the table holds just the status lines.
    EXPECT_EQ(out, c.expected + "content-length: 0\r\ndate: " + std::string(DATE) + "\r\n\r\n");
  }
}

TEST(ReplyEncoder, StatusLineCarriesTheCodeAndItsReason) {
  const struct {
    std::uint16_t status;
    std::string_view code_and_reason;
  } cases[] = {
      // The codes the pages, the fallback and the asset mount answer with; 400,
      // 414 and 431 come from the automatic replies, written above.
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {304, "304 Not Modified"},
      {307, "307 Temporary Redirect"},
      {404, "404 Not Found"},
      {405, "405 Method Not Allowed"},
      {412, "412 Precondition Failed"},
      {416, "416 Range Not Satisfiable"},
      {500, "500 Internal Server Error"},
      // The lowest and the highest code with a reason, where the lookup ends.
      {100, "100 Continue"},
      {511, "511 Network Authentication Required"},
      // No standard reason: below the lowest code, in gaps, above the highest.
      // The code keeps three digits; one that cannot have three is not cut.
      {0, "000 <none>"},
      {99, "099 <none>"},
      {306, "306 <none>"},
      {418, "418 <none>"},
      {599, "599 <none>"},
      {65535, "65535 <none>"},
  };
  for (const auto& c : cases) {
    for (const HttpVersion version : {HTTP_1_1, HTTP_1_0}) {
      std::string out;
      encode_reply_head(out, c.status, {}, empty_body(), {false, version, false}, DATE);
      const std::string_view name = version == HTTP_1_0 ? "HTTP/1.0 " : "HTTP/1.1 ";
      // Cuts out the first line with its CRLF, so the fields after it play no part. Were there no
      // CRLF, find would return npos, npos + 2 would wrap round to 1, and the single character
      // left would fail the comparison.
      EXPECT_EQ(out.substr(0, out.find("\r\n") + 2),
                std::string(name) + std::string(c.code_and_reason) + "\r\n");
    }
  }
}

}  // namespace
}  // namespace velmarin::http
