/*
 * Feeds chunked bodies to a ChunkedDecoder and checks how many bytes it takes and which status it
 * ends in. The decoder keeps its place between calls to feed, so a body may arrive in pieces of
 * any size. It stops right after the body, leaving the bytes of a following request to the caller.
 * Once it is done or has found a fault, further calls take nothing.
 */
#include "http/chunked_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmarin::http {
namespace {

using Status = ChunkedDecoder::Status;

constexpr std::string_view NEXT_REQUEST = "GET / HTTP/1.1\r\n\r\n";

// A bare LF is accepted as a line end, and leading zeros do not count towards the size's 64 bits.
// Chunk data may itself consist of line ends: in the seventh body the five data bytes are CR LF CR
// LF CR, so they have to be counted and not searched for an end.
const std::vector<std::string> VALID_BODIES = {
    "0\r\n\r\n",
    "5\r\nhello\r\n0\r\n\r\n",
    "5\nhello\n0\n\n",
    "3\r\nabc\r\n1\r\n\n\r\n0\r\n\r\n",
    "A;name=value;q=\"x y\"\r\n0123456789\r\n0;last\r\n\r\n",
    "5 \t;ext \r\nhello\r\n0\r\n\r\n",
    "5\r\n\r\n\r\n\r\r\n0\r\n\r\n",
    "0000000000000000000005\r\nhello\r\n000\r\n\r\n",
    "ff\r\n" + std::string(255, 'x') + "\r\n0\r\n\r\n",
    "0\r\nTrailer: v\r\nOther:\xC3\xA9 w \n\r\n",
};

TEST(ChunkedDecoder, FindsTheEndOfValidBodies) {
  for (const std::string& body : VALID_BODIES) {
    SCOPED_TRACE(body);
    ChunkedDecoder decoder;
    // Body and next request arrive in one buffer, and the count returned must be the body's size
    // alone.
    EXPECT_EQ(decoder.feed(body + std::string(NEXT_REQUEST)), body.size());
    EXPECT_EQ(decoder.status(), Status::done);
    EXPECT_EQ(decoder.feed(NEXT_REQUEST), 0U);
  }
}

TEST(ChunkedDecoder, GivesTheSameEndWhereverTheBytesAreSplit) {
  for (const std::string& body : VALID_BODIES) {
    SCOPED_TRACE(body);
    // The split stops short of body.size(), as a first part holding the whole body would already
    // be done and not need_more.
    for (std::size_t split = 0; split < body.size(); ++split) {
      ChunkedDecoder decoder;
      EXPECT_EQ(decoder.feed(std::string_view(body).substr(0, split)), split);
      EXPECT_EQ(decoder.status(), Status::need_more) << "split at " << split;
      EXPECT_EQ(decoder.feed(body.substr(split) + std::string(NEXT_REQUEST)), body.size() - split);
      EXPECT_EQ(decoder.status(), Status::done) << "split at " << split;
    }
    // One decoder fed single bytes crosses all the boundaries in turn, which a single split cannot
    // do.
    ChunkedDecoder byte_by_byte;
    for (const char c : body) EXPECT_EQ(byte_by_byte.feed(std::string_view(&c, 1)), 1U);
    EXPECT_EQ(byte_by_byte.status(), Status::done);
  }
}

TEST(ChunkedDecoder, SkipsLargeChunksWithoutLookingAtThem) {
  ChunkedDecoder decoder;
  // Sixteen hex digits and the CRLF make 18 bytes. The data that follows is all LF, so a decoder
  // that took it for lines would fail, and four blocks of 65536 bytes leave the chunk far from
  // finished.
  EXPECT_EQ(decoder.feed("FFFFFFFFFFFFFFFF\r\n"), 18U);
  const std::string data(1 << 16, '\n');
  for (int i = 0; i < 4; ++i) EXPECT_EQ(decoder.feed(data), data.size());
  EXPECT_EQ(decoder.status(), Status::need_more);
}

TEST(ChunkedDecoder, RefusesMalformedCoding) {
  // Together with the "1;" before it, this extension makes a line of exactly MAX_CHUNK_LINE_BYTES,
  // and the trailer value with "A: " comes to MAX_TRAILER_BYTES. Both are accepted, so the line
  // ends are not counted; one byte more is refused.
  const std::string long_extension(MAX_CHUNK_LINE_BYTES - 2, 'e');
  const std::string long_trailer_value(MAX_TRAILER_BYTES - 3, 'v');
  const struct {
    std::string name;
    std::string body;
    Status expected;
  } cases[] = {
      {"no size", "\r\n", Status::malformed},
      {"extension without size", ";x\r\n", Status::malformed},
      {"space before size", " 5\r\nhello\r\n0\r\n\r\n", Status::malformed},
      {"not hex", "5x\r\nhello\r\n0\r\n\r\n", Status::malformed},
      {"negative", "-5\r\n", Status::malformed},
      {"text after whitespace", "5 x\r\nhello\r\n0\r\n\r\n", Status::malformed},
      {"size of 64 bits", "FFFFFFFFFFFFFFFF\r\n", Status::need_more},
      {"size beyond 64 bits", "10000000000000000\r\n", Status::malformed},
      {"bare CR after size", "5\rhello\r\n0\r\n\r\n", Status::malformed},
      {"control byte in extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", Status::malformed},
      {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n", Status::malformed},
      {"bare CR after data", "5\r\nhello\rX0\r\n\r\n", Status::malformed},
      {"trailer without colon", "0\r\nTrailer\r\n\r\n", Status::malformed},
      {"trailer with empty name", "0\r\n: v\r\n\r\n", Status::malformed},
      {"trailer with space in name", "0\r\nBad Name: v\r\n\r\n", Status::malformed},
      {"folded trailer", "0\r\nA: v\r\n w\r\n\r\n", Status::malformed},
      {"control byte in trailer", "0\r\nA: \x01\r\n\r\n", Status::malformed},
      {"bare CR ending the body", "0\r\n\rX", Status::malformed},
      {"longest chunk-size line", "1;" + long_extension + "\r\nx\r\n0\r\n\r\n", Status::done},
      {"chunk-size line one byte longer", "1;e" + long_extension + "\r\nx\r\n0\r\n\r\n",
       Status::malformed},
      {"largest trailer section", "0\r\nA: " + long_trailer_value + "\r\n\r\n", Status::done},
      {"trailer section one byte larger", "0\r\nA: v" + long_trailer_value + "\r\n\r\n",
       Status::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedDecoder decoder;
    decoder.feed(c.body);
    EXPECT_EQ(decoder.status(), c.expected);
    if (c.expected == Status::malformed) {
      // A fault is final: even a well-formed last chunk is not taken afterwards, so the decoder
      // cannot pick up again in the middle of a broken body.
      EXPECT_EQ(decoder.feed("0\r\n\r\n"), 0U);
    }
  }
}

}  // namespace
}  // namespace velmarin::http
