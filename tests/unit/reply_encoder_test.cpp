#include "http/reply_encoder.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velmarin::http {
namespace {

constexpr std::string_view DATE = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr auto HTTP_1_0 = HttpVersion::http_1_0;
constexpr auto HTTP_1_1 = HttpVersion::http_1_1;

BodyShape empty_body() { return {true, 0}; }
BodyShape exact_body(std::uint64_t length) { return {false, length}; }
BodyShape unknown_body() { return {false, std::nullopt}; }

struct EncodeCase {
  std::string name;
  std::uint16_t status;
  HeaderFields fields;
  BodyShape body;
  bool head_request;
  HttpVersion version;
  bool keep_alive;
  std::string expected;  ///< head bytes; "D" stands for the date line's value
  ReplyFraming framing;
  std::uint64_t length;
};

std::string with_date(std::string text) {
  for (std::size_t at = text.find("date: D\r\n"); at != std::string::npos;
       at = text.find("date: D\r\n", at + 1)) {
    text.replace(at + 6, 1, DATE);
  }
  return text;
}

TEST(ReplyEncoder, WritesEachFramingRuleByteForByte) {
  const HeaderFields text_type = {{"Content-Type", "text/plain; charset=utf-8"}};
  const std::vector<EncodeCase> cases = {
      {"exact length adds content-length", 200, text_type, exact_body(5), false, HTTP_1_1, true,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: "
       "5\r\ndate: D\r\n\r\n",
       ReplyFraming::length, 5},
      {"names lowercased, values kept, repeats kept",
       404,
       {{"X-Mixed-Case", "Value With Case"}, {"Vary", "a"}, {"VARY", "b"}},
       exact_body(0),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 404 Not Found\r\nx-mixed-case: Value With Case\r\nvary: a\r\nvary: "
       "b\r\ncontent-length: 0\r\ndate: D\r\n\r\n",
       ReplyFraming::length,
       0},
      {"route content-length stays in place",
       206,
       {{"Accept-Ranges", "bytes"}, {"Content-Length", "3"}, {"Content-Range", "bytes 0-2/9"}},
       exact_body(3),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 206 Partial Content\r\naccept-ranges: bytes\r\ncontent-length: "
       "3\r\ncontent-range: bytes 0-2/9\r\ndate: D\r\n\r\n",
       ReplyFraming::length,
       3},
      {"HEAD adds the exact length", 200, text_type, exact_body(10), true, HTTP_1_1, true,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: "
       "10\r\ndate: D\r\n\r\n",
       ReplyFraming::no_body, 0},
      {"HEAD keeps the route content-length",
       200,
       {{"CONTENT-LENGTH", "99"}},
       unknown_body(),
       true,
       HTTP_1_1,
       true,
       "HTTP/1.1 200 OK\r\ncontent-length: 99\r\ndate: D\r\n\r\n",
       ReplyFraming::no_body,
       0},
      {"HEAD with an empty body adds nothing",
       200,
       {},
       empty_body(),
       true,
       HTTP_1_1,
       true,
       "HTTP/1.1 200 OK\r\ndate: D\r\n\r\n",
       ReplyFraming::no_body,
       0},
      {"HEAD with an unknown length adds nothing",
       200,
       {},
       unknown_body(),
       true,
       HTTP_1_1,
       true,
       "HTTP/1.1 200 OK\r\ndate: D\r\n\r\n",
       ReplyFraming::no_body,
       0},
      {"304 leaves out content-length",
       304,
       {{"Last-Modified", "x"}, {"Content-Length", "5"}},
       empty_body(),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 304 Not Modified\r\nlast-modified: x\r\ndate: D\r\n\r\n",
       ReplyFraming::no_body,
       0},
      {"304 with a body keeps content-length and sends nothing",
       304,
       {{"Content-Length", "5"}},
       exact_body(5),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 304 Not Modified\r\ncontent-length: 5\r\ndate: D\r\n\r\n",
       ReplyFraming::no_body,
       0},
      {"204 never carries content-length",
       204,
       {{"Content-Length", "5"}},
       exact_body(5),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 204 No Content\r\ndate: D\r\n\r\n",
       ReplyFraming::no_body,
       0},
      {"empty body replaces content-length with 0",
       200,
       {{"Content-Length", "7"}, {"X", "y"}},
       empty_body(),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 200 OK\r\nx: y\r\ncontent-length: 0\r\ndate: D\r\n\r\n",
       ReplyFraming::no_body,
       0},
      {"unknown length with content-length",
       200,
       {{"Content-Length", "12"}},
       unknown_body(),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 200 OK\r\ncontent-length: 12\r\ndate: D\r\n\r\n",
       ReplyFraming::length,
       12},
      {"unknown length, HTTP/1.1: chunked", 200, text_type, unknown_body(), false, HTTP_1_1, true,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ntransfer-encoding: "
       "chunked\r\ndate: D\r\n\r\n",
       ReplyFraming::chunked, 0},
      {"unknown length, HTTP/1.0: close-delimited, no keep-alive", 200, text_type, unknown_body(),
       false, HTTP_1_0, true,
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ndate: D\r\n\r\n",
       ReplyFraming::close_delimited, 0},
      {"HTTP/1.0 keep-alive before the framing field", 200, text_type, exact_body(5), false,
       HTTP_1_0, true,
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nconnection: "
       "keep-alive\r\ncontent-length: 5\r\ndate: D\r\n\r\n",
       ReplyFraming::length, 5},
      {"HTTP/1.0 keep-alive on a HEAD reply",
       200,
       {},
       exact_body(5),
       true,
       HTTP_1_0,
       true,
       "HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: 5\r\ndate: D\r\n\r\n",
       ReplyFraming::no_body,
       0},
      {"HTTP/1.0 without keep-alive",
       200,
       {},
       exact_body(5),
       false,
       HTTP_1_0,
       false,
       "HTTP/1.0 200 OK\r\ncontent-length: 5\r\ndate: D\r\n\r\n",
       ReplyFraming::length,
       5},
      {"HTTP/1.1 never gets a connection field",
       200,
       {},
       exact_body(5),
       false,
       HTTP_1_1,
       false,
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ndate: D\r\n\r\n",
       ReplyFraming::length,
       5},
      {"fields of the connection layer are dropped",
       200,
       {{"Transfer-Encoding", "chunked"}, {"Connection", "close"}, {"Date", "x"}, {"X", "1"}},
       exact_body(2),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 200 OK\r\nx: 1\r\ncontent-length: 2\r\ndate: D\r\n\r\n",
       ReplyFraming::length,
       2},
      {"malformed content-length is dropped",
       200,
       {{"Content-Length", "12x"}},
       unknown_body(),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ndate: D\r\n\r\n",
       ReplyFraming::chunked,
       0},
      {"disagreeing content-lengths are dropped",
       200,
       {{"Content-Length", "1"}, {"Content-Length", "2"}},
       exact_body(3),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 200 OK\r\ncontent-length: 3\r\ndate: D\r\n\r\n",
       ReplyFraming::length,
       3},
      {"code without a phrase",
       299,
       {},
       empty_body(),
       false,
       HTTP_1_1,
       true,
       "HTTP/1.1 299 <none>\r\ncontent-length: 0\r\ndate: D\r\n\r\n",
       ReplyFraming::no_body,
       0},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "kept|";
    const EncodedHead encoded = encode_reply_head(out, c.status, c.fields, c.body, c.head_request,
                                                  c.version, c.keep_alive, DATE);
    EXPECT_EQ(out, "kept|" + with_date(c.expected));
    EXPECT_EQ(encoded.framing, c.framing);
    EXPECT_EQ(encoded.length, c.length);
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
    EXPECT_EQ(out, c.expected + "content-length: 0\r\ndate: " + std::string(DATE) + "\r\n\r\n");
  }
}

TEST(ReplyEncoder, KnowsTheRegisteredReasonPhrases) {
  const struct {
    std::uint16_t status;
    std::string_view phrase;
  } cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {304, "Not Modified"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {413, "Content Too Large"},
      {416, "Range Not Satisfiable"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {511, "Network Authentication Required"},
      {0, "<none>"},
      {99, "<none>"},
      {306, "<none>"},
      {418, "<none>"},
      {599, "<none>"},
      {65535, "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
}

TEST(ReplyEncoder, WritesChunkSizesInUppercaseHex) {
  const struct {
    std::uint64_t size;
    std::string_view expected;
  } cases[] = {
      {0, "0\r\n"},
      {1, "1\r\n"},
      {10, "A\r\n"},
      {255, "FF\r\n"},
      {4096, "1000\r\n"},
      {65536, "10000\r\n"},
      {0xABCDEF, "ABCDEF\r\n"},
      {std::numeric_limits<std::uint64_t>::max(), "FFFFFFFFFFFFFFFF\r\n"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_chunk_prefix(out, c.size);
    EXPECT_EQ(out, "x" + std::string(c.expected)) << c.size;
  }
}

}  // namespace
}  // namespace velmarin::http
