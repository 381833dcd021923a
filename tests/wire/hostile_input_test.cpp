// Hostile request input over the wire, against the real asset mount on a
// fixture directory with a secret file beside it. Each row names what must
// come back (a status line, or nothing) and whether the connection closes
// after it; a connection that stays open must answer a follow-up request
// correctly, so no part of a hostile request is taken for another request.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/limits.hpp"
#include "mounted_server.hpp"
#include "test_server.hpp"

namespace velmarin::testing {
namespace {

// Builds raw HTTP/1.1 requests as tables of rows and plays each row on its own connection to a
// server mounted over a temporary directory. The row builders fix the expected status line and the
// fate of the connection; run() sends the bytes, compares the reply, and then looks either for a
// close with nothing more to read or for a good answer to FOLLOW_UP. Rows of one test share one
// server, so a row that upsets it can also show in the rows after it. The checks in run() do not
// stop the loop, so one failing row leaves the others to be played.
constexpr std::string_view SECRET = "the secret beside the assets";
// Serves two ends: the probe on a connection that stays open, and the request hidden behind a body
// in the first two smuggling rows, where an answer to it would be a second reply.
constexpr std::string_view FOLLOW_UP = "GET /assets/ok.txt HTTP/1.1\r\n\r\n";
constexpr std::string_view OK_BODY = "ok\n";

// Each status line ends in CRLF, so a prefix match covers the whole line, reason phrase included,
// and no header field.
constexpr std::string_view BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\n";
constexpr std::string_view URI_TOO_LONG = "HTTP/1.1 414 URI Too Long\r\n";
constexpr std::string_view TOO_LARGE = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
constexpr std::string_view OK = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view NOT_FOUND = "HTTP/1.1 404 Not Found\r\n";
constexpr std::string_view NOT_ALLOWED = "HTTP/1.1 405 Method Not Allowed\r\n";
constexpr std::string_view SERVER_ERROR = "HTTP/1.1 500 Internal Server Error\r\n";

/// What the connection does after its one reply.
enum class Then { stays_open, closes };

// Owns its name and request because they are assembled from temporaries, and the request may hold
// NUL bytes. The status line is only a view, so it must point at storage that outlives the row, as
// the constants above do.
struct Row {
  std::string name;
  std::string request;
  std::string_view status_line;  ///< the start of the one reply
  Then then;
};

// Every line in `fields` must bring its own CRLF, since only the empty line that ends the head is
// added here. Fields "X: y\r\n" give the request line, "X: y", then the empty line; a body is
// appended by the caller.
std::string get(std::string_view target, std::string_view fields = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(fields) + "\r\n";
}

/// Request smuggling shapes: framing that two parsers could read differently.
std::vector<Row> smuggling_rows() {
  // The chunked body "0\r\n\r\n" is 5 bytes and this request 31. Read by Content-Length: 6, the
  // body would swallow the G of GET; read by 40, it would swallow all 36 bytes and wait for 4
  // more. Read as chunked, a complete GET is left over. Either way only the 405 may come back.
  const std::string smuggled = std::string(FOLLOW_UP);
  // A row that expects 200 and a close has a sound head and a broken chunk size: 10000000000000000
  // is 17 hexadecimal digits, 2^64, one more than 64 bits hold. Likewise 18446744073709551614
  // still fits and is refused as too large, while 18446744073709551616 does not fit and is a bad
  // request. Where the connection stays open, the body must be skipped exactly, or its "xx" would
  // run into the follow-up.
  return {
      {"content-length with transfer-encoding closes after the reply",
       "POST /assets/ok.txt HTTP/1.1\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       NOT_ALLOWED, Then::closes},
      {"transfer-encoding before content-length closes after the reply",
       "POST /assets/ok.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       NOT_ALLOWED, Then::closes},
      {"equal content-lengths are one length",
       get("/assets/ok.txt", "Content-Length: 2\r\nContent-Length: 2\r\n") + "xx", OK,
       Then::stays_open},
      {"conflicting content-lengths",
       get("/assets/ok.txt", "Content-Length: 2\r\nContent-Length: 3\r\n"), BAD_REQUEST,
       Then::closes},
      {"content-length list", get("/assets/ok.txt", "Content-Length: 2, 2\r\n"), BAD_REQUEST,
       Then::closes},
      {"content-length with sign", get("/assets/ok.txt", "Content-Length: +2\r\n"), BAD_REQUEST,
       Then::closes},
      {"negative content-length", get("/assets/ok.txt", "Content-Length: -1\r\n"), BAD_REQUEST,
       Then::closes},
      {"hexadecimal content-length", get("/assets/ok.txt", "Content-Length: 0x2\r\n"), BAD_REQUEST,
       Then::closes},
      {"empty content-length", get("/assets/ok.txt", "Content-Length:\r\n"), BAD_REQUEST,
       Then::closes},
      {"content-length of 2^64 - 2",
       get("/assets/ok.txt", "Content-Length: 18446744073709551614\r\n"), TOO_LARGE, Then::closes},
      {"content-length beyond 64 bits",
       get("/assets/ok.txt", "Content-Length: 18446744073709551616\r\n"), BAD_REQUEST,
       Then::closes},
      {"transfer-encoding in HTTP/1.0",
       "POST /assets/ok.txt HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", BAD_REQUEST,
       Then::closes},
      {"transfer-encoding not ending in chunked",
       get("/assets/ok.txt", "Transfer-Encoding: chunked, gzip\r\n"), BAD_REQUEST, Then::closes},
      {"later transfer-encoding line decides",
       get("/assets/ok.txt", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
       BAD_REQUEST, Then::closes},
      {"look-alike coding", get("/assets/ok.txt", "Transfer-Encoding: xchunked\r\n"), BAD_REQUEST,
       Then::closes},
      {"chunked in any case, body skipped",
       get("/assets/ok.txt", "Transfer-Encoding: gzip, ChUnKeD\r\n") + "2;x=y\r\nxx\r\n0\r\n\r\n",
       OK, Then::stays_open},
      {"chunk size beyond 64 bits",
       get("/assets/ok.txt", "Transfer-Encoding: chunked\r\n") + "10000000000000000\r\nx", OK,
       Then::closes},
      {"chunk size with sign", get("/assets/ok.txt", "Transfer-Encoding: chunked\r\n") + "+2\r\nxx",
       OK, Then::closes},
      {"bare CR ending the request line", "GET /assets/ok.txt HTTP/1.1\rX: y\r\n\r\n", BAD_REQUEST,
       Then::closes},
      {"bare CR inside a field value", get("/assets/ok.txt", "X: a\rb\r\n"), BAD_REQUEST,
       Then::closes},
      {"bare CR as a line", get("/assets/ok.txt", "X: a\r\n\r\r\n"), BAD_REQUEST, Then::closes},
      {"whitespace before the colon", get("/assets/ok.txt", "Content-Length : 2\r\n"), BAD_REQUEST,
       Then::closes},
      {"obsolete line folding", get("/assets/ok.txt", "X: a\r\n b\r\n"), BAD_REQUEST, Then::closes},
      {"whitespace before the first field", get("/assets/ok.txt", " X: a\r\n"), BAD_REQUEST,
       Then::closes},
      {"field line without a colon", get("/assets/ok.txt", "Content-Length 2\r\n"), BAD_REQUEST,
       Then::closes},
  };
}

/// Control bytes and bytes above 0x7E in every part of a head.
std::vector<Row> byte_rows() {
  std::vector<Row> rows;
  // The values sit at the edges of the ranges: first and last control byte, DEL, first and last
  // byte above ASCII. NUL needs its explicit length, because a view made from a plain literal
  // would end before it and be empty.
  for (const std::string_view byte :
       {std::string_view("\x00", 1), std::string_view("\x01"), std::string_view("\x1f"),
        std::string_view("\x7f"), std::string_view("\x80"), std::string_view("\xff")}) {
    // Joining through a std::string keeps a NUL byte in the request; a C string would be cut
    // there.
    const std::string b(byte);
    // The text is decimal, so the row for \x7f is called "byte 127". Without the cast, \xff would
    // come out as -1 where char is signed.
    const std::string hex = std::to_string(static_cast<unsigned char>(byte[0]));
    rows.push_back({"byte " + hex + " in the method", "G" + b + "T /assets/ok.txt HTTP/1.1\r\n\r\n",
                    BAD_REQUEST, Then::closes});
    rows.push_back({"byte " + hex + " in the path", get("/assets/ok" + b + ".txt"), BAD_REQUEST,
                    Then::closes});
    rows.push_back(
        {"byte " + hex + " in the query", get("/assets/ok.txt?a=" + b), BAD_REQUEST, Then::closes});
    rows.push_back({"byte " + hex + " in the version",
                    "GET /assets/ok.txt HTTP/1.1" + b + "\r\n\r\n", BAD_REQUEST, Then::closes});
    rows.push_back({"byte " + hex + " in a field name", get("/assets/ok.txt", "X" + b + "y: z\r\n"),
                    BAD_REQUEST, Then::closes});
    rows.push_back({"byte " + hex + " before the request line", b + get("/assets/ok.txt"),
                    BAD_REQUEST, Then::closes});
    // Field values may carry obs-text (0x80 to 0xFF), never control bytes or DEL.
    const bool obs_text = static_cast<unsigned char>(byte[0]) >= 0x80;
    rows.push_back({"byte " + hex + " in a field value",
                    get("/assets/ok.txt", "X: a" + b + "z\r\n"), obs_text ? OK : BAD_REQUEST,
                    obs_text ? Then::stays_open : Then::closes});
  }
  // The extra space splits the request line into four parts instead of three.
  rows.push_back({"space inside the target", get("/assets/o k.txt"), BAD_REQUEST, Then::closes});
  rows.push_back(
      {"tab between the parts", "GET\t/assets/ok.txt HTTP/1.1\r\n\r\n", BAD_REQUEST, Then::closes});
  return rows;
}

/// `prefix` filled up with `filler` to exactly MAX_HEAD_BYTES: a head that
/// has not ended when the buffer is full. Nothing is left unread.
std::string filled_to_head_limit(std::string prefix, char filler) {
  // resize() also cuts, so a prefix longer than the limit would lose its end. The exact size
  // matters because closing a TCP socket with unread input can send a reset, which may destroy the
  // reply before the client reads it.
  prefix.resize(http::MAX_HEAD_BYTES, filler);
  return prefix;
}

/// Every part of a head at and beyond its limit.
std::vector<Row> size_rows() {
  using http::MAX_FIELD_NAME_BYTES;
  using http::MAX_HEAD_BYTES;
  using http::MAX_HEAD_FIELDS;
  using http::MAX_TARGET_BYTES;
  const std::string request_line = "GET /assets/ok.txt HTTP/1.1\r\n";
  std::string fields_at_limit;
  // Repeating one name still counts line by line, and get() adds no field of its own, so this is
  // exactly the limit and one more "X: y" exceeds it.
  for (std::size_t i = 0; i < MAX_HEAD_FIELDS; ++i) fields_at_limit += "X: y\r\n";
  std::string long_lines;
  // Each line is 5005 bytes, so the loop stops with at least 4996 bytes to spare, enough for the
  // request line and the last, unfinished field. MAX_HEAD_BYTES must stay above 10'000, or the
  // subtraction wraps and the loop does not end.
  while (long_lines.size() < MAX_HEAD_BYTES - 10'000)
    long_lines += "X: " + std::string(5000, 'y') + "\r\n";
  const std::string name_at_limit(MAX_FIELD_NAME_BYTES, 'n');
  // The slash counts towards the target, hence MAX_TARGET_BYTES - 1 letters at the limit; a 404
  // there shows that the target was accepted and looked up. "Target that goes on" has neither a
  // space nor a line end, so its 414 has to come before the request line is complete.
  return {
      {"long method within the head is just another method",
       std::string(100'000, 'M') + " /assets/ok.txt HTTP/1.1\r\n\r\n", NOT_ALLOWED,
       Then::stays_open},
      {"method that never ends", filled_to_head_limit("", 'M'), TOO_LARGE, Then::closes},
      {"target at its limit", get("/" + std::string(MAX_TARGET_BYTES - 1, 'a')), NOT_FOUND,
       Then::stays_open},
      {"target one byte too long", get("/" + std::string(MAX_TARGET_BYTES, 'a')), URI_TOO_LONG,
       Then::closes},
      {"target that goes on", "GET /" + std::string(MAX_TARGET_BYTES + 50'000, 'a'), URI_TOO_LONG,
       Then::closes},
      {"field name at its limit", get("/assets/ok.txt", name_at_limit + ": v\r\n"), OK,
       Then::stays_open},
      {"field name one byte too long", get("/assets/ok.txt", name_at_limit + "n: v\r\n"), TOO_LARGE,
       Then::closes},
      {"long field value within the head",
       get("/assets/ok.txt", "X: " + std::string(MAX_HEAD_BYTES - 1000, 'v') + "\r\n"), OK,
       Then::stays_open},
      {"field value that never ends", filled_to_head_limit(request_line + "X: ", 'v'), TOO_LARGE,
       Then::closes},
      {"fields at their limit", get("/assets/ok.txt", fields_at_limit), OK, Then::stays_open},
      {"one field too many", get("/assets/ok.txt", fields_at_limit + "X: y\r\n"), TOO_LARGE,
       Then::closes},
      {"head of long lines that never ends",
       filled_to_head_limit(request_line + long_lines + "X: ", 'z'), TOO_LARGE, Then::closes},
  };
}

/// Ways of spelling a path out of the asset directory; none may reach the secret.
std::vector<Row> traversal_rows() {
  std::vector<Row> rows;
  // A ".." segment gives 404 even where it would stay inside, as in dir/../ok.txt, and even beside
  // a NUL. The 500 is for a NUL in a path without such a segment: in "%00.." the segment is not
  // "..". "%252e" decodes once to the literal "%2e", and only a second decoding would make it a
  // dot. %C0%AE is an overlong UTF-8 form of the dot.
  const struct {
    std::string_view target;
    std::string_view status_line;
  } cases[] = {
      {"/assets/../secret.txt", NOT_FOUND},
      {"/assets/%2e%2e/secret.txt", NOT_FOUND},
      {"/assets/%2E%2E/secret.txt", NOT_FOUND},
      {"/assets/.%2e/secret.txt", NOT_FOUND},
      {"/assets/%2e%2e%2fsecret.txt", NOT_FOUND},
      {"/assets/%2e%2e%2Fsecret.txt", NOT_FOUND},
      {"/assets/dir/..%2f..%2fsecret.txt", NOT_FOUND},
      {"/assets/dir/%2e%2e/%2e%2e/secret.txt", NOT_FOUND},
      {"/assets/%2fsecret.txt", NOT_FOUND},
      {"/assets//../secret.txt", NOT_FOUND},
      {"/assets/..\\secret.txt", NOT_FOUND},
      {"/assets/..%5csecret.txt", NOT_FOUND},
      {"/assets/%5c..%5csecret.txt", NOT_FOUND},
      {"/assets/%252e%252e/secret.txt", NOT_FOUND},
      {"/assets/%C0%AE%C0%AE/secret.txt", NOT_FOUND},
      {"/assets/%E0%80%AE%E0%80%AE/secret.txt", NOT_FOUND},
      {"/assets/%C0%AF../secret.txt", NOT_FOUND},
      {"/assets/%FF/../secret.txt", NOT_FOUND},
      {"/assets/%ED%A0%80/secret.txt", NOT_FOUND},
      {"/assets/%00/../secret.txt", NOT_FOUND},
      {"/assets/ok.txt%00../../secret.txt", NOT_FOUND},
      {"/assets/ok.txt%00", SERVER_ERROR},
      {"/assets/%00../secret.txt", SERVER_ERROR},
      {"http://localhost:5500/assets/../secret.txt", NOT_FOUND},
      {"http://localhost:5500/assets/%2e%2e/secret.txt", NOT_FOUND},
      {"/secret.txt", NOT_FOUND},
      {"/assets/dir/../ok.txt", NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Every spelling must leave the connection usable, the 500 rows included, so each is followed
    // by FOLLOW_UP.
    rows.push_back(
        {"traversal " + std::string(c.target), get(c.target), c.status_line, Then::stays_open});
  }
  // Control rows: the fixture is served where it should be.
  rows.push_back({"plain file", get("/assets/ok.txt"), OK, Then::stays_open});
  // Decodes to ./dir/./nested.txt and must be found, so an encoded slash works as a separator and
  // single dots are harmless. The 404s above therefore cannot come from refusing every %2F.
  rows.push_back({"dot segment inside the directory", get("/assets/./dir/.%2Fnested.txt"), OK,
                  Then::stays_open});
  return rows;
}

// Holds the directory tree and the server for one test. GoogleTest builds a new fixture for each
// TEST_F, so nothing carries over between tests, only between rows of the same test.
class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lies one level above the mounted directory, so a single ".." that got through from /assets/
    // would reach it, or two from /assets/dir/.
    write_file(directory_.path() / "secret.txt", SECRET);
    write_file(directory_.path() / "assets" / "ok.txt", OK_BODY);
    write_file(directory_.path() / "assets" / "dir" / "nested.txt", "nested\n");
    server_ = std::make_unique<MountedServer>(directory_.path() / "assets");
  }

  /// Sends the row, checks its one reply and what follows it.
  void run(const Row& row) {
    // Adds the row's name to every failure reported until run() returns; without it a failure in
    // the loop would not tell which row it belongs to.
    SCOPED_TRACE(row.name);
    // A fresh connection for each row keeps bytes left over from one request out of the next.
    Client client(server_->port());
    try {
      client.send(row.request);
    } catch (const std::exception&) {
      // The server may close before it has taken every byte of a huge head.
    }
    // Read even after a failed send, since the refusal may already have arrived. If none did, the
    // status check below fails.
    const std::string reply = client.read_replies(1);
    EXPECT_TRUE(reply.starts_with(row.status_line)) << reply.substr(0, 120);
    EXPECT_EQ(reply.find(SECRET), std::string::npos) << "the secret leaked";

    if (row.then == Then::closes) {
      EXPECT_TRUE(client.closed_by_server(3000)) << "the connection stays open";
      // A hidden request that was taken for a real one would have its answer here, so an empty
      // result means exactly one reply.
      EXPECT_EQ(client.read_until_close(100), "") << "more than one reply";
      return;
    }
    // Shows that the server found the true end of the row's request. With too little skipped,
    // leftovers would stand before GET, as in "xxGET"; with too much, part of this request would
    // be swallowed.
    client.send(FOLLOW_UP);
    const std::string next = client.read_replies(1);
    // Both ends are compared, so neither an error page nor a 200 with another body passes.
    EXPECT_TRUE(next.starts_with(OK) && next.ends_with(OK_BODY))
        << "the follow-up got: " << next.substr(0, 120);
  }

  // Declared before server_ and so destroyed after it: the server goes first, while its directory
  // still exists.
  TempDirectory directory_;
  std::unique_ptr<MountedServer> server_;
};

TEST_F(HostileInputTest, RequestSmugglingShapes) {
  for (const Row& row : smuggling_rows()) run(row);
}

TEST_F(HostileInputTest, ControlAndNonAsciiBytesInEveryPartOfAHead) {
  for (const Row& row : byte_rows()) run(row);
}

TEST_F(HostileInputTest, OversizedPartsOfAHead) {
  for (const Row& row : size_rows()) run(row);
}

TEST_F(HostileInputTest, TraversalSpellingsNeverLeaveTheAssetDirectory) {
  for (const Row& row : traversal_rows()) run(row);
}

}  // namespace
}  // namespace velmarin::testing
