// The real asset mount behind the route table and the connection layer, over
// loopback sockets: every reply kind byte for byte for GET and HEAD, If-Range,
// a missing asset directory, replaced files, a slowly read large file,
// pipelining and HEAD followed by GET.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/http_date.hpp"
#include "pages/pages.hpp"
#include "static_files/asset_mount.hpp"
#include "temp_directory.hpp"
#include "test_server.hpp"

namespace velmarin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The modification time of fixture files: Tue, 02 Jan 2024 03:04:05 GMT.
constexpr std::int64_t FIXTURE_MTIME = 1704164645;
// The same instant as FIXTURE_MTIME in the HTTP date form. The pair has to change together,
// because the files get the number and the expected last-modified field gets the text.
constexpr std::string_view FIXTURE_DATE = "Tue, 02 Jan 2024 03:04:05 GMT";
// One second earlier than the file time, the smallest step an HTTP date can express, so tests
// using it catch a comparison that is off by one.
constexpr std::string_view SECOND_BEFORE_FIXTURE = "Tue, 02 Jan 2024 03:04:04 GMT";
/// A later time, for a file replaced while the server runs.
constexpr std::int64_t LATER_MTIME = 1717243200;
// LATER_MTIME as an HTTP date; these two also have to stay in step.
constexpr std::string_view LATER_DATE = "Sat, 01 Jun 2024 12:00:00 GMT";

// The byte offsets matter to the range tests: 0-6 is "console", 8-10 is "log" and 16-19 is the
// closing quote, parenthesis, semicolon and newline. Editing this text means recomputing those
// ranges and the literal 20 in the content-range fields.
constexpr std::string_view APP_JS = "console.log('app');\n";  // 20 bytes
constexpr std::string_view STYLE_CSS = "body { margin: 0 }\n";
constexpr std::string_view INDEX_HTML = "<!doctype html><title>assets</title>\n";
constexpr std::string_view MULTIPART_TEXT = "Cannot serve multipart range requests";

// Creates or overwrites a file, making parent directories as needed, and pins its modification
// time so that last-modified is predictable. Throws on failure.
void write_file(const fs::path& path, std::string_view content,
                std::int64_t mtime = FIXTURE_MTIME) {
  fs::create_directories(path.parent_path());
  {
    // The inner scope closes the stream before the time is set. Otherwise the buffered bytes would
    // reach the file afterwards and move its modification time to now.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  // The first entry is the access time, the second the modification time. Nanoseconds are zero
  // because HTTP dates carry whole seconds only.
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the time of " + path.string());
  }
}

/// A server whose mount serves `directory` (which need not exist).
std::shared_ptr<const http::AssetService> mount_on(const fs::path& directory) {
  return std::make_shared<static_files::AssetMount>(directory.string());
}

/// A reply as it appears after mask_dates: status line, fields (each ending
/// in CRLF), the date line, the empty line, the body.
std::string reply(std::string_view status_line, std::string_view fields,
                  std::string_view body = "") {
  // Replies are compared as whole strings, so field order counts: the caller's fields come first,
  // in wire order, and the date comes last. Leave the body empty for HEAD, even when
  // content-length is not zero.
  return "HTTP/1.1 " + std::string(status_line) + "\r\n" + std::string(fields) +
         "date: <date>\r\n\r\n" + std::string(body);
}

/// The fields of a file reply up to last-modified.
std::string file_fields(std::string_view media_type,
                        std::string_view last_modified = FIXTURE_DATE) {
  // Shared by the 200, 206 and 416 replies. Callers append content-range, where there is one, and
  // then content-length.
  return "content-type: " + std::string(media_type) +
         "\r\naccept-ranges: bytes\r\nlast-modified: " + std::string(last_modified) + "\r\n";
}

std::string length_field(std::size_t length) {
  return "content-length: " + std::to_string(length) + "\r\n";
}

// Builds a request without a body. Each extra field must bring its own CRLF, since the final CRLF
// here forms the empty line that ends the head. The target goes out exactly as given, so percent
// escapes reach the server undecoded.
std::string request(std::string_view method, std::string_view target,
                    std::string_view fields = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
         std::string(fields) + "\r\n";
}

// Member initialisers run before the constructor body, so the server is constructed while the
// asset directory does not yet exist, and the files are written afterwards.
class AssetWireTest : public ::testing::Test {
 protected:
  AssetWireTest() {
    write_file(assets() / "app.js", APP_JS);
    write_file(assets() / "style.css", STYLE_CSS);
    write_file(assets() / "index.html", INDEX_HTML);
    write_file(assets() / "img/logo.png", "png");
    // If the decoded target "a%00b.js" were passed on as a C string, it would end at the NUL byte
    // and name this file. With the file present, such a slip would show up as a 200 instead of the
    // expected 500.
    write_file(assets() / "a", "the file a, not a%00b.js");
  }

  fs::path assets() const { return root_.path() / "assets"; }

  /// One request on a fresh connection; the reply, dates masked, after
  /// checking that nothing follows it.
  std::string exchange(std::string_view method, std::string_view target,
                       std::string_view fields = "") {
    Client client(server_.port());
    client.send(request(method, target, fields));
    // A HEAD reply can announce a length that no body follows, so the reader has to be told not to
    // wait for one.
    std::string bytes = client.read_replies(1, method == "HEAD");
    EXPECT_TRUE(client.stays_silent(30)) << method << " " << target << ": bytes after the reply";
    return mask_dates(std::move(bytes));
  }

  // Declared before server_ because the server's initialiser calls assets(), which reads root_.
  // Destruction runs in reverse, so the server is gone before its directory is removed.
  TempDirectory root_;
  TestServer server_{mount_on(assets())};
};

// Table driven: each row is sent once per listed method, and GET and HEAD share a row so that
// their heads are held to the same text unless the row says otherwise.
TEST_F(AssetWireTest, EveryReplyKindForGetAndHead) {
  const std::string app_200 = file_fields("text/javascript") + length_field(APP_JS.size());
  const std::string empty = length_field(0);
  struct Case {
    std::vector<std::string_view> methods;
    std::string target;
    std::string fields;  // request fields
    std::string status_line;
    std::string reply_fields;  // content-length included
    std::string body;          // for GET and the other methods; HEAD gets none
    // Needed by the 304 rows, where GET expects no content-length at all and HEAD expects a length
    // of zero.
    std::optional<std::string> head_reply_fields = std::nullopt;  // when HEAD differs
  };
  // Range rows follow from the 20 bytes of app.js: "bytes=-4" means the last four, hence 16-19,
  // while "bytes=20-" starts just past the last valid offset, 19, and gives 416. The row with both
  // If-Modified-Since and Range shows that the date check wins. Lowercase "get" gets 405 because
  // method names are case-sensitive.
  const std::vector<Case> cases = {
      {{"GET", "HEAD"}, "/assets/app.js", "", "200 OK", app_200, std::string(APP_JS)},
      {{"GET", "HEAD"}, "/assets/app.js?v=3", "", "200 OK", app_200, std::string(APP_JS)},
      {{"GET", "HEAD"},
       "/assets",
       "",
       "200 OK",
       file_fields("text/html") + length_field(INDEX_HTML.size()),
       std::string(INDEX_HTML)},
      {{"GET", "HEAD"},
       "/assets/app.js",
       "Range: bytes=8-10\r\n",
       "206 Partial Content",
       file_fields("text/javascript") + "content-range: bytes 8-10/20\r\n" + length_field(3),
       "log"},
      {{"GET", "HEAD"},
       "/assets/app.js",
       "Range: bytes=-4\r\n",
       "206 Partial Content",
       file_fields("text/javascript") + "content-range: bytes 16-19/20\r\n" + length_field(4),
       "');\n"},
      // A 304 has no framing field; a HEAD reply keeps the route table's length.
      {{"GET", "HEAD"},
       "/assets/app.js",
       "If-Modified-Since: " + std::string(FIXTURE_DATE) + "\r\n",
       "304 Not Modified",
       "",
       "",
       empty},
      {{"GET", "HEAD"},
       "/assets/app.js",
       "If-Modified-Since: " + std::string(FIXTURE_DATE) + "\r\nRange: bytes=0-1\r\n",
       "304 Not Modified",
       "",
       "",
       empty},
      {{"GET", "HEAD"},
       "/assets/img",
       "",
       "307 Temporary Redirect",
       "location: /assets/img/\r\n" + empty,
       ""},
      {{"GET", "HEAD"},
       "/assets/img?v=2",
       "",
       "307 Temporary Redirect",
       "location: /assets/img/?v=2\r\n" + empty,
       ""},
      {{"GET", "HEAD"}, "/assets/missing.js", "", "404 Not Found", empty, ""},
      {{"GET", "HEAD"}, "/assets/img/", "", "404 Not Found", empty, ""},
      {{"GET", "HEAD"}, "/assets/app.js/x", "", "404 Not Found", empty, ""},
      {{"GET", "HEAD"}, "/assets/%2e%2e/assets/app.js", "", "404 Not Found", empty, ""},
      {{"POST", "PUT", "DELETE", "OPTIONS", "get"},
       "/assets/app.js",
       "",
       "405 Method Not Allowed",
       "allow: GET,HEAD\r\n" + empty,
       ""},
      {{"POST"},
       "/assets/missing.js",
       "",
       "405 Method Not Allowed",
       "allow: GET,HEAD\r\n" + empty,
       ""},
      {{"GET", "HEAD"},
       "/assets/app.js",
       "If-Unmodified-Since: " + std::string(SECOND_BEFORE_FIXTURE) + "\r\n",
       "412 Precondition Failed",
       empty,
       ""},
      {{"GET", "HEAD"},
       "/assets/app.js",
       "Range: bytes=20-\r\n",
       "416 Range Not Satisfiable",
       file_fields("text/javascript") + "content-range: bytes */20\r\n" + empty,
       ""},
      {{"GET", "HEAD"},
       "/assets/app.js",
       "Range: bytes=0-1,4-5\r\n",
       "416 Range Not Satisfiable",
       file_fields("text/javascript") + "content-range: bytes */20\r\n" +
           length_field(MULTIPART_TEXT.size()),
       std::string(MULTIPART_TEXT)},
      {{"GET", "HEAD"}, "/assets/a%00b.js", "", "500 Internal Server Error", empty, ""},
  };
  for (const Case& c : cases) {
    for (const std::string_view method : c.methods) {
      const bool head = method == "HEAD";
      // Picks the HEAD override only when the row has one; both branches are strings inside the
      // row, so the reference stays valid for the comparison.
      const std::string& fields =
          head && c.head_reply_fields ? *c.head_reply_fields : c.reply_fields;
      EXPECT_EQ(exchange(method, c.target, c.fields),
                reply(c.status_line, fields, head ? "" : c.body))
          << method << " " << c.target << " " << c.fields;
    }
  }
}

// Every row sends the same Range, bytes 0-6, which is seven bytes because both ends are included;
// only the If-Range value varies.
TEST_F(AssetWireTest, IfRangeKeepsTheRangeOnlyForTheFileAsItWas) {
  // A client resuming a download of a file that has changed since must not
  // get a piece of the new file spliced onto the old one: an If-Range that is
  // not the file's last-modified date (an older date, an entity tag, anything
  // that is no date) turns the Range off.
  const std::string piece =
      reply("206 Partial Content",
            file_fields("text/javascript") + "content-range: bytes 0-6/20\r\n" + length_field(7),
            "console");
  const std::string whole =
      reply("200 OK", file_fields("text/javascript") + length_field(APP_JS.size()), APP_JS);
  const struct {
    std::string_view if_range;
    // A reference to one of the two strings above, which outlive the table.
    const std::string& expected;
  } cases[] = {
      {FIXTURE_DATE, piece},
      {"Tue Jan  2 03:04:05 2024", piece},  // the same date in the asctime form
      {SECOND_BEFORE_FIXTURE, whole},
      {"\"etag-1\"", whole},
      {"W/\"etag-1\"", whole},
      {"not a date", whole},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange("GET", "/assets/app.js",
                       "Range: bytes=0-6\r\nIf-Range: " + std::string(c.if_range) + "\r\n"),
              c.expected)
        << c.if_range;
  }
}

// Without an asset directory the server still starts, and only targets that fall to the mount are
// affected.
TEST(AssetWireMissingDirectory, OnlyTheMountAnswers404) {
  TempDirectory root;
  // The temporary root exists but "assets" below it is never created.
  TestServer server(mount_on(root.path() / "assets"));
  const std::string not_found = reply("404 Not Found", length_field(0));
  for (const std::string_view target : {"/assets", "/assets/", "/assets/app.js", "/assets/img/"}) {
    for (const std::string_view method : {"GET", "HEAD"}) {
      Client client(server.port());
      client.send(request(method, target));
      EXPECT_EQ(mask_dates(client.read_replies(1, method == "HEAD")), not_found)
          << method << " " << target;
    }
  }

  Client client(server.port());
  // Three pipelined requests to routes outside the mount. "/assets/sk8" is the telling one: it
  // shares the mount's prefix, yet a page answers it, so the missing directory must not turn it
  // into a 404.
  client.send(request("GET", "/") + request("GET", "/assets/sk8") + request("GET", "/nowhere"));
  // The fallback text ends with the requested path, so it has to match the third target.
  const std::string fallback_text = "No route defined in your elf/exe server program: /nowhere";
  EXPECT_EQ(
      mask_dates(client.read_replies(3)),
      reply("200 OK",
            "content-type: text/html; charset=utf-8\r\n" + length_field(pages::ROOT_PAGE.size()),
            pages::ROOT_PAGE) +
          reply("200 OK",
                "content-type: text/html; charset=utf-8\r\n" + length_field(pages::SK8_PAGE.size()),
                pages::SK8_PAGE) +
          reply("404 Not Found",
                "content-type: text/plain; charset=utf-8\r\n" + length_field(fallback_text.size()),
                fallback_text));
}

// Each step changes the file between two requests on one connection, so a size, date or open file
// remembered from the previous reply would show up as a wrong reply.
TEST_F(AssetWireTest, ReplacedFileIsSeenOnTheSameConnection) {
  Client client(server_.port());
  client.send(request("GET", "/assets/app.js"));
  EXPECT_EQ(mask_dates(client.read_replies(1)),
            reply("200 OK", file_fields("text/javascript") + length_field(APP_JS.size()), APP_JS));

  // Replaced by rename, as deployments do, then rewritten in place.
  const std::string renamed = "export const version = 2;\n";
  write_file(assets() / "app.js.new", renamed, LATER_MTIME);
  // A rename within one directory swaps the name in a single step, so the server sees either the
  // old file or the new one, never a partly written one.
  fs::rename(assets() / "app.js.new", assets() / "app.js");
  client.send(request("GET", "/assets/app.js"));
  EXPECT_EQ(
      mask_dates(client.read_replies(1)),
      reply("200 OK", file_fields("text/javascript", LATER_DATE) + length_field(renamed.size()),
            renamed));

  // The modification time goes back to the earlier date here. A server that reloaded only files
  // newer than the ones it knew would fail this step.
  write_file(assets() / "app.js", "v3", FIXTURE_MTIME);
  client.send(request("GET", "/assets/app.js"));
  EXPECT_EQ(mask_dates(client.read_replies(1)),
            reply("200 OK", file_fields("text/javascript") + length_field(2), "v3"));

  fs::remove(assets() / "app.js");
  client.send(request("GET", "/assets/app.js"));
  EXPECT_EQ(mask_dates(client.read_replies(1)), reply("404 Not Found", length_field(0)));
}

TEST_F(AssetWireTest, PipelinedGetsAreAnsweredInOrder) {
  Client client(server_.port());
  // All three requests leave in one send. The last asks for a piece of the first file, so replies
  // out of order, or range state carried between requests, would break the comparison. The
  // stylesheet has 19 bytes, which makes the field "bytes 0-3/19".
  client.send(request("GET", "/assets/style.css") + request("GET", "/assets/app.js") +
              request("GET", "/assets/style.css", "Range: bytes=0-3\r\n"));
  EXPECT_EQ(
      mask_dates(client.read_replies(3)),
      reply("200 OK", file_fields("text/css") + length_field(STYLE_CSS.size()), STYLE_CSS) +
          reply("200 OK", file_fields("text/javascript") + length_field(APP_JS.size()), APP_JS) +
          reply("206 Partial Content",
                file_fields("text/css") + "content-range: bytes 0-3/" +
                    std::to_string(STYLE_CSS.size()) + "\r\n" + length_field(4),
                "body"));
  EXPECT_TRUE(client.stays_silent(50));
}

TEST_F(AssetWireTest, HeadThenGetOnOneConnection) {
  const std::string fields = file_fields("text/javascript") + length_field(APP_JS.size());
  Client client(server_.port());
  client.send(request("HEAD", "/assets/app.js"));
  EXPECT_EQ(mask_dates(client.read_replies(1, /*head=*/true)), reply("200 OK", fields));
  // Waiting before the GET is sent separates the two faults: stray body bytes are reported here
  // instead of being read as the start of the next reply.
  EXPECT_TRUE(client.stays_silent(100)) << "body bytes after the HEAD reply";
  client.send(request("GET", "/assets/app.js"));
  EXPECT_EQ(mask_dates(client.read_replies(1)), reply("200 OK", fields, APP_JS));

  // The same, pipelined: the GET reply follows the HEAD fields directly.
  client.send(request("HEAD", "/assets/app.js") + request("GET", "/assets/app.js"));
  // This read must stop at the empty line after the HEAD fields, although the announced length is
  // 20 and bytes of the GET reply may already have arrived.
  EXPECT_EQ(mask_dates(client.read_replies(1, /*head=*/true)), reply("200 OK", fields));
  EXPECT_EQ(mask_dates(client.read_replies(1)), reply("200 OK", fields, APP_JS));
}

/// Writes `size` bytes of a pattern (byte i is i % 251) to `path`, piece by
/// piece, so that the test itself holds no copy of the file.
void write_patterned_file(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  char piece[4096];
  for (std::size_t at = 0; at < size; at += sizeof piece) {
    const std::size_t n = std::min(sizeof piece, size - at);
    for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>((at + i) % 251);
    out.write(piece, static_cast<std::streamsize>(n));
  }
}

/// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel reports the value in kB. For "VmRSS:  5120 kB", the text after the six-character
    // label parses as 5120, stopping at the unit, and becomes 5242880 bytes.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  throw std::runtime_error("no VmRSS in /proc/self/status");
}

TEST_F(AssetWireTest, LargeFileReadSlowlyArrivesWholeInBoundedMemory) {
  constexpr std::size_t FILE_SIZE = 10 * 1000 * 1000;
  constexpr std::size_t ALLOWED_GROWTH = 8 * 1024 * 1024;
  write_patterned_file(assets() / "big.bin", FILE_SIZE);
  write_file(assets() / "warm.js", APP_JS);
  const timespec times[2] = {{FIXTURE_MTIME, 0}, {FIXTURE_MTIME, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (assets() / "big.bin").c_str(), times, 0), 0);

  Client client(server_.port());
  // A small receive window makes the server wait for the reader.
  const int window = 32 * 1024;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  // One file served first, so that threads and buffers of a reply exist.
  client.send(request("GET", "/assets/warm.js"));
  ASSERT_FALSE(client.read_replies(1).empty());

  const std::size_t baseline = resident_bytes();
  std::size_t peak = baseline;
  client.send(request("GET", "/assets/big.bin"));

  const std::string expected_head =
      reply("200 OK", file_fields("application/octet-stream") + length_field(FILE_SIZE));
  std::string head;
  std::size_t body_bytes = 0;
  std::size_t first_mismatch = FILE_SIZE;
  std::size_t next_sample = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  char buffer[8192];
  while (body_bytes < FILE_SIZE && std::chrono::steady_clock::now() < deadline) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    std::string_view bytes(buffer, static_cast<std::size_t>(n));
    // The head byte by byte until it is complete; the rest is body.
    while (!bytes.empty() && !head.ends_with("\r\n\r\n")) {
      head.push_back(bytes.front());
      bytes.remove_prefix(1);
    }
    for (const char byte : bytes) {
      if (first_mismatch == FILE_SIZE && byte != static_cast<char>(body_bytes % 251)) {
        first_mismatch = body_bytes;
      }
      ++body_bytes;
    }
    if (body_bytes >= next_sample) {
      peak = std::max(peak, resident_bytes());
      next_sample += 256 * 1024;
      std::this_thread::sleep_for(10ms);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(mask_dates(head), expected_head);
  EXPECT_EQ(body_bytes, FILE_SIZE);
  EXPECT_EQ(first_mismatch, FILE_SIZE) << "first wrong byte at this offset";
  EXPECT_TRUE(client.stays_silent(50));
  EXPECT_LT(peak - baseline, ALLOWED_GROWTH)
      << "resident memory grew from " << baseline << " to " << peak << " bytes";
}

TEST_F(AssetWireTest, AReplyThatEndsTheConnectionArrivesWholeWhateverTheClientSendsAfterIt) {
  // A client that asked to close sends a few bytes more while it reads a
  // large file: the server must not close its socket while those bytes are
  // unread, as the kernel answers them with a reset, which drops the tail of
  // a reply still on its way, and ends a reply that has arrived with an
  // error in place of the end of the stream. A slow reader, through a small
  // window, still waits for most of the reply when it sends them; one with a
  // large window sends them while the body is written in turns, after the
  // look before it, and then lets the rest of the reply arrive before it
  // reads on.
  constexpr std::size_t FILE_SIZE = 3 * 1024 * 1024;
  write_patterned_file(assets() / "large.bin", FILE_SIZE);
  struct Reader {
    const char* what;
    int window;                            // receive buffer set before connecting; 0: the system's
    std::chrono::milliseconds pause;       // after each read of 16 KiB
    std::chrono::milliseconds send_every;  // the bytes after the request, twice ...
    std::size_t send_after_bytes;          // ... or once, after this much of the body,
    std::chrono::milliseconds then_pause;  // then pausing once
  };
  const Reader readers[] = {
      {"a slow reader", 64 * 1024, 10ms, 300ms, 0, 0ms},
      {"a reader with a large window", 8 * 1024 * 1024, 0ms, 0ms, 1024 * 1024, 200ms},
  };
  for (const Reader& reader : readers) {
    for (const char* asking : {"GET /assets/large.bin HTTP/1.1\r\nConnection: close\r\n\r\n",
                               "GET /assets/large.bin HTTP/1.0\r\n\r\n"}) {
      SCOPED_TRACE(std::string(reader.what) + ": " + asking);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      if (reader.window > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &reader.window, sizeof reader.window);
      }
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(server_.port());
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      const std::string_view bytes = asking;
      ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));

      std::string head;
      std::size_t body_bytes = 0;
      std::size_t first_mismatch = FILE_SIZE;
      bool reset = false;
      int extra_sent = 0;
      const int extra_wanted = reader.send_every > 0ms ? 2 : 1;
      const auto start = std::chrono::steady_clock::now();
      char buffer[16 * 1024];
      for (;;) {
        const bool due = reader.send_every > 0ms ? std::chrono::steady_clock::now() - start >=
                                                       (extra_sent + 1) * reader.send_every
                                                 : body_bytes >= reader.send_after_bytes;
        if (extra_sent < extra_wanted && due) {
          ::send(fd, "more", 4, MSG_NOSIGNAL);  // after asking to close
          ++extra_sent;
          if (reader.then_pause > 0ms) std::this_thread::sleep_for(reader.then_pause);
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) reset = errno == ECONNRESET;
        if (n <= 0) break;
        std::string_view got(buffer, static_cast<std::size_t>(n));
        while (!got.empty() && !head.ends_with("\r\n\r\n")) {
          head.push_back(got.front());
          got.remove_prefix(1);
        }
        for (const char byte : got) {
          if (first_mismatch == FILE_SIZE && byte != static_cast<char>(body_bytes % 251)) {
            first_mismatch = body_bytes;
          }
          ++body_bytes;
        }
        if (reader.pause > 0ms) std::this_thread::sleep_for(reader.pause);
      }
      ::close(fd);
      EXPECT_TRUE(head.find(" 200 OK\r\n") != std::string::npos) << head;
      EXPECT_EQ(extra_sent, extra_wanted) << "the reply came before the bytes after the request";
      EXPECT_FALSE(reset) << "reset after " << body_bytes << " bytes of the body";
      EXPECT_EQ(body_bytes, FILE_SIZE);
      EXPECT_EQ(first_mismatch, FILE_SIZE) << "first wrong byte at this offset";
    }
  }
}

/// Whether the server still reads what the client sends after the server
/// has ended its side: bytes sent to a socket that is closed whole draw a
/// reset, which fails the next send or read.
bool server_still_reads(Client& client) {
  const auto sent = [&](std::string_view bytes) {
    return ::send(client.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  };
  if (!sent("x")) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!sent("y")) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  char byte = 0;
  return ::recv(client.fd(), &byte, 1, MSG_DONTWAIT) == 0;  // still the end of stream
}

TEST_F(AssetWireTest, AConnectionThatClosesDrainsWhatTheClientMayStillSend) {
  // After its last reply the server ends its side. While the client may
  // still send (bytes after the request, a body left unread, a refused head),
  // it reads them away for a while, so that they cannot draw a reset that
  // destroys the reply; when nothing can follow, it closes at once.
  struct Case {
    const char* what;
    std::string bytes;
    bool drains;
  };
  const Case cases[] = {
      {"a page, asked to close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"a file, asked to close", "GET /assets/app.js HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"a file, HTTP/1.0", "GET /assets/app.js HTTP/1.0\r\n\r\n", false},
      {"a 404 of the mount, HTTP/1.0", "GET /assets/none.js HTTP/1.0\r\n\r\n", false},
      {"asked to close, with a request after it",
       "GET /assets/app.js HTTP/1.1\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\n\r\n", true},
      {"a body held back", "POST / HTTP/1.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n",
       true},
      {"a refused head", "GET  / HTTP/1.1\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(server_.port());
    client.send(c.bytes);
    const std::string reply = client.read_replies(1);
    EXPECT_TRUE(reply.starts_with("HTTP/1.")) << reply.substr(0, 80);
    ASSERT_TRUE(client.closed_by_server()) << "no second reply, and the server's side ends";
    EXPECT_EQ(server_still_reads(client), c.drains);
  }
}

}  // namespace
}  // namespace velmarin::testing
