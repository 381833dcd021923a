// Fuzzes a whole connection: sniffing, head parsing, body discarding,
// routing to the pages, the fallback and a real asset mount on a small
// fixture directory, reply encoding and pipelining.
//
// The input is written to one end of a socket pair whose other end is served
// by handle_connection on an event loop of this thread, as a worker serves it;
// everything that comes back is read to the end and must be a sequence of
// well-formed replies.
//
// Input layout: the first byte picks how the client ends its side; the rest
// is what it sends.
// - even: it half-closes right after sending (a reply still in flight may be
//   lost, and a body may be cut short, as the server drops a half-closed
//   client);
// - odd: it sends a final "Connection: close" request after the input and
//   waits for the server to close, so every reply arrives whole.
//
// No reply may carry the secret file that lies beside the asset directory.

#include "http/connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_date.hpp"
#include "http/route_table.hpp"
#include "pages/page_handlers.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/worker.hpp"
#include "static_files/asset_mount.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The content of a file beside the asset directory, which no reply may carry.
constexpr std::string_view SECRET = "the secret beside the assets\n";

/// The request that ends the input when the client waits for the server to close.
constexpr std::string_view FINAL_REQUEST = "GET /final HTTP/1.1\r\nConnection: close\r\n\r\n";

/// After this long without the server closing, the client half-closes, and
/// after as long again it closes.
constexpr auto CLIENT_PATIENCE = 250ms;

/// A client that half-closed must always be closed by the server without
/// having to give up (FaultTest.EndOfStreamWhileSniffingClosesTheConnection
/// shows the case that once stayed open).
constexpr bool HALF_CLOSED_CLIENT_IS_ALWAYS_CLOSED = true;

/// Status codes this server sends, with their reason phrases.
struct KnownStatus {
  std::string_view code;
  std::string_view reason;
};
constexpr KnownStatus KNOWN_STATUSES[] = {
    {"200", "OK"},
    {"206", "Partial Content"},
    {"304", "Not Modified"},
    {"307", "Temporary Redirect"},
    {"400", "Bad Request"},
    {"404", "Not Found"},
    {"405", "Method Not Allowed"},
    {"412", "Precondition Failed"},
    {"414", "URI Too Long"},
    {"416", "Range Not Satisfiable"},
    {"431", "Request Header Fields Too Large"},
    {"500", "Internal Server Error"},
};

[[noreturn]] void broken(const char* what, std::string_view output, std::size_t at) {
  std::fprintf(stderr, "invariant broken: %s at byte %zu of %zu\n", what, at, output.size());
  const std::size_t from = at > 200 ? at - 200 : 0;
  const std::string excerpt(output.substr(from, 400));
  std::fprintf(stderr, "output near it:\n%s\n", excerpt.c_str());
  std::abort();
}

/// The fixture: an asset directory with a secret file beside it, made once
/// per process and removed at exit, served by a real mount.
class Fixture {
 public:
  Fixture() {
    char name[] = "/tmp/velmarin-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    root_ = name;
    const fs::path assets = root_ / "assets";
    fs::create_directories(assets / "img");
    fs::create_directories(assets / "sub");
    write(root_ / "secret.txt", SECRET);
    write(assets / "index.html", "<p>index</p>\n");
    write(assets / "img" / "index.html", "<p>images</p>\n");
    write(assets / "app.js", std::string(1000, 'j'));
    write(assets / "my file.js", "spaced\n");
    write(assets / "a+b.js", "plus\n");
    write(assets / "empty.txt", "");
    // Larger than a body read into memory with its head: sent in pieces.
    write(assets / "big.bin", std::string(140'000, 'b'));
    routes_ = std::make_shared<const velmarin::http::RouteTable>(
        velmarin::pages::page_routes(),
        std::make_shared<const velmarin::static_files::AssetMount>(assets.string()));
  }

  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const std::shared_ptr<const velmarin::http::RouteTable>& routes() const { return routes_; }
  velmarin::runtime::BlockingPool& pool() { return pool_; }

 private:
  static void write(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  fs::path root_;
  velmarin::runtime::BlockingPool pool_{8, std::chrono::milliseconds(10'000), "fuzz-blocking"};
  std::shared_ptr<const velmarin::http::RouteTable> routes_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

/// The client's end of the socket pair, driven a step at a time on this
/// thread between rounds of the server's loop: it sends the input, reads
/// everything until the server closes, and gives up on a server that waits
/// for it (it half-closes late, then closes).
class ClientSide {
 public:
  ClientSide(velmarin::runtime::UniqueFd socket, std::string input, bool wait_for_close)
      : socket_(std::move(socket)), input_(std::move(input)), wait_for_close_(wait_for_close) {}

  bool done() const noexcept { return done_; }
  bool gave_up() const noexcept { return gave_up_; }
  const std::string& output() const noexcept { return output_; }
  const std::string& input() const noexcept { return input_; }

  /// Does what can be done without waiting; true when something happened.
  bool step() {
    bool progress = send_some();
    progress = read_some() || progress;
    if (!done_ && std::chrono::steady_clock::now() >= deadline_) lose_patience();
    return progress;
  }

 private:
  bool send_some() {
    bool progress = false;
    while (sent_ < input_.size()) {
      const ssize_t n = ::send(socket_.get(), input_.data() + sent_, input_.size() - sent_,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return progress;
        sent_ = input_.size();  // the server has gone: nothing more goes out
        break;
      }
      sent_ += static_cast<std::size_t>(n);
      progress = true;
    }
    if (!wait_for_close_ && !half_closed_) {
      ::shutdown(socket_.get(), SHUT_WR);
      half_closed_ = true;
      progress = true;
    }
    return progress;
  }

  bool read_some() {
    bool progress = false;
    char scratch[65536];
    while (!done_) {
      const ssize_t n = ::recv(socket_.get(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      progress = true;
      if (n <= 0) {
        done_ = true;  // the server closed (or reset) the connection
        break;
      }
      output_.append(scratch, static_cast<std::size_t>(n));
    }
    return progress;
  }

  void lose_patience() {
    if (!gave_up_) {
      gave_up_ = true;
      ::shutdown(socket_.get(), SHUT_WR);
      half_closed_ = true;
      deadline_ = std::chrono::steady_clock::now() + CLIENT_PATIENCE;
      return;
    }
    done_ = true;
  }

  velmarin::runtime::UniqueFd socket_;
  std::string input_;
  bool wait_for_close_;
  std::size_t sent_ = 0;
  bool half_closed_ = false;
  bool gave_up_ = false;
  bool done_ = false;
  std::string output_;
  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + CLIENT_PATIENCE;
};

/// Checks that `output` is a sequence of well-formed replies.
class ReplyChecker {
 public:
  ReplyChecker(std::string_view output, bool may_have_head_requests, bool may_be_cut)
      : out_(output), head_requests_(may_have_head_requests), may_be_cut_(may_be_cut) {}

  void check_all() {
    while (pos_ < out_.size()) check_one();
  }

 private:
  void require(bool condition, const char* what) const {
    if (!condition) broken(what, out_, pos_);
  }

  std::string_view line() {
    const std::size_t end = out_.find("\r\n", pos_);
    require(end != std::string_view::npos, "a line ends with CRLF");
    const std::string_view text = out_.substr(pos_, end - pos_);
    require(text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos,
            "no bare CR or LF in a line");
    pos_ = end + 2;
    return text;
  }

  void check_one() {
    const std::string_view status_line = line();
    require(status_line.starts_with("HTTP/1.1 ") || status_line.starts_with("HTTP/1.0 "),
            "status line version");
    const bool http_1_0 = status_line.starts_with("HTTP/1.0 ");
    require(status_line.size() > 13 && status_line[12] == ' ', "status line shape");
    const std::string_view code = status_line.substr(9, 3);
    const std::string_view reason = status_line.substr(13);
    bool known = false;
    for (const KnownStatus& status : KNOWN_STATUSES) {
      known = known || (status.code == code && status.reason == reason);
    }
    require(known, "a status this server sends, with its reason");
    const bool automatic = code == "400" || code == "414" || code == "431";

    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    bool keep_alive_field = false;
    bool date_seen = false;
    std::size_t field_count = 0;
    for (;;) {
      const std::string_view field = line();
      if (field.empty()) break;
      require(!date_seen, "date is the last field");
      ++field_count;
      const std::size_t colon = field.find(": ");
      require(colon != std::string_view::npos && colon > 0, "field separator");
      const std::string_view name = field.substr(0, colon);
      const std::string_view value = field.substr(colon + 2);
      for (const char c : name) {
        require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-',
                "field name in lowercase");
      }
      if (name == "date") {
        date_seen = true;
        require(value.size() == velmarin::http::HTTP_DATE_LENGTH &&
                    velmarin::http::read_http_date(value).has_value(),
                "date value");
      } else if (name == "content-length") {
        require(!content_length, "one content-length");
        require(!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos,
                "content-length digits");
        content_length = std::stoull(std::string(value));
      } else if (name == "transfer-encoding") {
        require(value == "chunked" && !chunked, "transfer-encoding: chunked once");
        chunked = true;
      } else if (name == "connection") {
        require(value == "keep-alive" && http_1_0, "connection: keep-alive, HTTP/1.0 only");
        keep_alive_field = true;
      }
    }
    require(date_seen, "a date field");
    require(!(chunked && content_length), "one framing field");

    if (automatic) {
      require(field_count == 2 && content_length == 0, "automatic reply fields");
      require(pos_ == out_.size(), "nothing after an automatic reply");
      return;
    }
    if (code == "304") {
      // The reply to a HEAD keeps the length the route table gave its empty
      // body; any other 304 has no framing.
      require((!content_length || (head_requests_ && *content_length == 0)) && !chunked,
              "304 without framing");
      return;
    }
    if (chunked) {
      require(!http_1_0, "chunked only to HTTP/1.1");
      skip_chunked();
    } else if (content_length) {
      skip_body(*content_length);
    } else if (pos_ < out_.size() && !out_.substr(pos_).starts_with("HTTP/1.")) {
      // A body without length: only to HTTP/1.0, delimited by the close.
      require(http_1_0, "close-delimited body only to HTTP/1.0");
      pos_ = out_.size();
    }
    if (http_1_0 && !keep_alive_field) {
      require(pos_ == out_.size(), "HTTP/1.0 without keep-alive closes after the reply");
    }
  }

  void skip_body(std::uint64_t length) {
    const std::size_t left = out_.size() - pos_;
    // Replies to HEAD carry the length but no body.
    if (head_requests_ && (left == 0 || out_.substr(pos_).starts_with("HTTP/1."))) return;
    if (length > left) {
      require(may_be_cut_, "a body arrives whole");
      pos_ = out_.size();
      return;
    }
    pos_ += static_cast<std::size_t>(length);
  }

  void skip_chunked() {
    for (;;) {
      if (pos_ == out_.size() && may_be_cut_) return;
      const std::string_view size_text = line();
      require(!size_text.empty() && size_text.size() <= 16 &&
                  size_text.find_first_not_of("0123456789ABCDEF") == std::string_view::npos &&
                  (size_text == "0" || size_text[0] != '0'),
              "chunk size in uppercase hex");
      const std::uint64_t size = std::stoull(std::string(size_text), nullptr, 16);
      if (size == 0) {
        require(line().empty(), "no trailer fields");
        return;
      }
      if (out_.size() - pos_ < size + 2) {
        require(may_be_cut_, "a chunk arrives whole");
        pos_ = out_.size();
        return;
      }
      pos_ += static_cast<std::size_t>(size);
      require(line().empty(), "CRLF after chunk data");
    }
  }

  std::string_view out_;
  bool head_requests_;
  bool may_be_cut_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& fix = fixture();
  const bool wait_for_close = (data[0] & 1) != 0;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (wait_for_close) input.append(FINAL_REQUEST);

  // The server side runs on the loop, the client side between its rounds;
  // both on this thread, in turn, until the client is done.
  static velmarin::runtime::Worker worker(fix.pool());
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  if (::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) std::abort();
  ClientSide client(velmarin::runtime::UniqueFd(ends[1]), std::move(input), wait_for_close);

  velmarin::http::handle_connection(worker, velmarin::runtime::UniqueFd(ends[0]), fix.routes());
  while (!client.done()) {
    const bool client_ran = client.step();
    worker.loop().run_once(client_ran ? 0ms : 1ms);
  }

  if (HALF_CLOSED_CLIENT_IS_ALWAYS_CLOSED && !wait_for_close && client.gave_up()) {
    broken("the server did not close after the client half-closed", client.output(), 0);
  }
  if (const auto at = client.output().find(SECRET); at != std::string::npos) {
    broken("a reply carries the file beside the asset directory", client.output(), at);
  }
  const bool may_have_head_requests = client.input().find("HEAD") != std::string::npos;
  ReplyChecker(client.output(), may_have_head_requests, !wait_for_close || client.gave_up())
      .check_all();
  return 0;
}
