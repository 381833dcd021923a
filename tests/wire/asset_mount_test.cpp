/*
 * Sends HTTP requests through a connection to an asset mount and compares the status, field list
 * and body that come back. Most tests write the request text to one end of a socket pair, while
 * the calling thread turns the event loop for the other end and the blocking pool does the file
 * look-up. Others ask the mount directly, or put its look-up step into a loan and finish it in
 * place, which lets them see the open file, the unwritten rest and the number of open descriptors.
 * The fixture's files share one fixed modification time, so dates and conditional requests have
 * known answers. Readers of a reply depend on the server's end being closed, so a test that keeps
 * that end must close it before joining its reader thread.
 */
#include "static_files/asset_mount.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "http/connection.hpp"
#include "http/file_reply.hpp"
#include "http/http_date.hpp"
#include "http/output.hpp"
#include "http/route_table.hpp"
#include "interned.hpp"
#include "pages/page_handlers.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "static_files/asset_lookup.hpp"
#include "static_files/file_access.hpp"
#include "temp_directory.hpp"

namespace velmarin::static_files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Fields = std::vector<std::pair<std::string, std::string>>;

/// The modification time given to fixture files: Tue, 02 Jan 2024 03:04:05 GMT.
constexpr std::int64_t FIXTURE_MTIME = 1704164645;
// This must name the same second as FIXTURE_MTIME, since replies are compared with it as text. The
// two dates after it lie one second to either side, the smallest step an HTTP date can show, and
// so test where each date comparison turns.
constexpr std::string_view FIXTURE_DATE = "Tue, 02 Jan 2024 03:04:05 GMT";
constexpr std::string_view SECOND_BEFORE_FIXTURE = "Tue, 02 Jan 2024 03:04:04 GMT";
constexpr std::string_view SECOND_AFTER_FIXTURE = "Tue, 02 Jan 2024 03:04:06 GMT";

constexpr std::string_view APP_JS = "console.log('app');\n";
constexpr std::string_view INDEX_HTML = "<!doctype html><title>index</title>\n";
// This is the body of a 416 for a well-formed request for several separate ranges. The other
// refused ranges get a 416 with an empty body.
constexpr std::string_view MULTIPART_TEXT = "Cannot serve multipart range requests";

/// An unprivileged user and group for the permission checks.
constexpr uid_t NOBODY_ID = 65534;

// A failed ASSERT leaves only this function: the test is marked as failed, but the caller carries
// on with whatever time the file has.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Creates the parent directories as needed and replaces an existing file's content. Without a time
// of its own the file gets the fixture's, so its last-modified is FIXTURE_DATE.
void write_file(const fs::path& path, std::string_view content,
                std::int64_t mtime = FIXTURE_MTIME) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // The stream went out of scope above and has flushed and closed the file. Were it still open,
  // its last write would set the modification time back to the present.
  set_mtime(path, mtime);
}

/// The bytes 0, 1, ... 250, 0, 1, ...: every offset is recognisable.
std::string patterned_bytes(std::size_t length) {
  std::string bytes(length, '\0');
  // Since 251 does not divide the usual block sizes, data taken from the wrong block differs: the
  // byte at offset 4096 is 4096 % 251 = 80, not 0 as at the start.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

using testing::TempDirectory;

/// A reply as it arrived on the wire.
struct Served {
  // Stays 0 when no complete head arrived, which matches no status a test expects.
  std::uint16_t status = 0;
  Fields fields;  ///< in order, without the date
  std::string body;
};

/// A connected, non-blocking socket pair: the server's end and the client's.
struct SocketPair {
  // This end is moved into a connection or a loan, or reset by the test. The client reads the end
  // of the stream only after it has been closed.
  UniqueFd server;
  UniqueFd client;

  SocketPair() {
    int fds[2];
    // SOCK_NONBLOCK applies to both ends, which is why the helpers below have to treat EAGAIN as
    // "wait and try again" and not as a failure.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    server = UniqueFd(fds[0]);
    client = UniqueFd(fds[1]);
  }
};

/// Waits until `fd` is ready for `events` (at most a second).
void wait_until(int fd, short events) {
  // The result of the poll is not needed: callers repeat their send or receive in a loop, so a
  // wait that times out or is interrupted only costs another turn.
  pollfd ready{fd, events, 0};
  ::poll(&ready, 1, 1000);
}

/// Writes all of `bytes` to the non-blocking socket `fd`.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would end
    // the whole test process. A send may take only part of the bytes, so the part taken is cut off
    // the front and the loop goes on.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      wait_until(fd, POLLOUT);
    } else if (!(n < 0 && errno == EINTR)) {
      // Other errors, such as a peer that has closed, end the sending silently. The test notices
      // through the reply it then reads.
      return;
    }
  }
}

/// Reads everything the client's end receives until the server's end closes.
std::string read_to_end(int client_fd) {
  std::string received;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(client_fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      wait_until(client_fd, POLLIN);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Zero means the other end has closed. Any remaining error ends the reading too and yields
      // what came before it, so a broken connection shows up as a short or missing reply.
      return received;
    }
  }
}

// Expects the whole stream of a connection that carried one reply. The body is whatever follows
// the blank line, whatever content-length says, so surplus or missing bytes become visible in the
// body. Without a blank line the result keeps its defaults.
Served parse_reply(const std::string& wire) {
  Served served;
  const std::size_t head_end = wire.find("\r\n\r\n");
  EXPECT_NE(head_end, std::string::npos) << wire.substr(0, 200);
  if (head_end == std::string::npos) return served;
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 ")) << wire.substr(0, 40);
  // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9: "HTTP/1.1
  // 206 ..." gives 206.
  served.status = static_cast<std::uint16_t>(std::stoi(wire.substr(9, 3)));
  std::size_t line = wire.find("\r\n") + 2;
  // The last field line ends at head_end, so the step past it lands on head_end + 2 and stops the
  // loop. A head with only a status line starts there already and yields no fields.
  while (line < head_end + 2) {
    const std::size_t line_end = wire.find("\r\n", line);
    const std::string text = wire.substr(line, line_end - line);
    const std::size_t colon = text.find(": ");
    // The date depends on the clock. Leaving it out allows the remaining fields to be compared as
    // one exact, ordered list.
    if (text.substr(0, colon) != "date") {
      served.fields.emplace_back(text.substr(0, colon), text.substr(colon + 2));
    }
    line = line_end + 2;
  }
  served.body = wire.substr(head_end + 4);
  return served;
}

/// The bytes a client sends for `request`, a request as the mount gets it:
/// its path under the mount's prefix, its fields, and a close after the reply.
std::string wire_request(const http::Request& request) {
  const http::RequestTarget& target = request.target;
  std::string bytes(request.method);
  bytes += ' ';
  if (target.form == http::RequestTarget::Form::absolute) {
    bytes.append(target.scheme).append("://").append(target.authority);
  }
  bytes.append("/assets").append(target.path);
  // A query that is present but empty still writes its "?", so "/img?" and "/img" stay different
  // requests.
  if (target.query) bytes.append("?").append(*target.query);
  bytes += " HTTP/1.1\r\n";
  for (const http::RequestField& field : request.fields) {
    bytes.append(field.name).append(": ").append(field.value).append("\r\n");
  }
  // The close is what ends read_to_end; on a connection kept open after the reply the client would
  // go on waiting.
  bytes += "Connection: close\r\n\r\n";
  return bytes;
}

/// Runs one request through a real connection, with the route table in front
/// of `mount`, on one end of a socket pair, and parses what the other end
/// receives until the connection closes. `pool` is the connection's.
Served serve(const AssetMount& mount, runtime::BlockingPool& pool, const http::Request& request) {
  // The mount is passed through the aliasing constructor with an empty owner: the pointer is
  // usable but owns nothing and deletes nothing. The mount therefore has to outlive the
  // connection, and it does, because this function returns only after the client has seen the
  // close.
  const auto routes = std::make_shared<const http::RouteTable>(
      pages::page_routes(),
      std::shared_ptr<const http::AssetService>(std::shared_ptr<void>(), &mount));
  SocketPair sockets;
  const std::string bytes = wire_request(request);
  std::string wire;
  std::atomic<bool> done = false;
  // The client needs a thread of its own because this one is busy turning the loop. The flag is
  // set only after the whole reply is stored.
  std::thread client([&] {
    send_all(sockets.client.get(), bytes);
    wire = read_to_end(sockets.client.get());
    done = true;
  });
  runtime::Worker worker(pool);
  // The connection makes progress only while its loop is turned. The turns below are short, so
  // that the flag is looked at again even when the loop has nothing to do.
  http::handle_connection(worker, std::move(sockets.server), routes);
  while (!done) worker.loop().run_once(std::chrono::milliseconds(10));
  // The text may be read from this thread only once the client thread has ended, and a thread
  // object destroyed without a join would terminate the process.
  client.join();
  return parse_reply(wire);
}

/// A loan of `request` (its views interned) as a connection makes one for a
/// file's look-up: the socket, when one is given, to write the reply to.
http::LoanBox loan_for(http::Request request, UniqueFd socket = {}) {
  auto loan = std::make_unique<http::ReplyLoan>();
  loan->buffers = std::make_unique<http::ConnectionBuffers>();
  // Without a socket the loan may not write, and the finished reply comes back as Unwritten
  // instead of being sent.
  loan->may_write = socket.is_open();
  loan->socket = std::move(socket);
  loan->request = std::move(request);
  loan->context.head_request = loan->request.method == "HEAD";
  loan->look_first = true;
  return loan;
}

/// What the job of a file request makes of `loan`: the mount's look-up,
/// then the reply finished as the loan allows.
http::ReplyOutcome answer_and_finish(const AssetMount& mount, http::ReplyLoan& loan) {
  // Both halves run on the calling thread, with no event loop or pool, so a test can count
  // descriptors between the steps. The step has to be in the loan before answer_in_place is
  // called. If the answer is no look-up, the ClientGone returned is only a filler, and the
  // expectation has already marked the test as failed.
  http::Answer answer = mount.serve(loan.request);
  auto* step = std::get_if<http::FileStep>(&answer);
  EXPECT_NE(step, nullptr) << "a GET of a file is a look-up";
  if (step == nullptr) return http::ClientGone{};
  loan.step = std::move(*step);
  return http::answer_in_place(loan);
}

/// The fields of a reply with no body: its length, 0.
Fields bare_fields(Fields fields = {}) {
  // The length comes last, after fields such as allow or location. Field lists are compared in
  // order, so the position matters.
  fields.emplace_back("content-length", "0");
  return fields;
}

// Builds the request as the mount sees it: target.path lacks the "/assets" prefix, while
// path_as_sent carries it, as the client wrote it. For "/img" they are "/img" and "/assets/img".
http::Request make_request(std::string_view method, std::string_view mount_path,
                           const http::HeaderFields& fields = {}) {
  http::Request request;
  request.method = testing::intern(method);
  // The joined string is a temporary. Interning gives it storage that outlasts this function,
  // which the views in the request need.
  request.path_as_sent = testing::intern("/assets" + std::string(mount_path));
  request.target.path = testing::intern(mount_path);
  for (const http::HeaderField& field : fields) {
    request.fields.push_back({testing::intern(field.name), testing::intern(field.value)});
  }
  return request;
}

// The exact list for a complete file, in the order sent. A range reply has content-range between
// last-modified and content-length, so it cannot be checked with this list.
Fields file_fields(std::string_view media_type, std::uint64_t length,
                   std::string_view last_modified = FIXTURE_DATE) {
  return {{"content-type", std::string(media_type)},
          {"accept-ranges", "bytes"},
          {"last-modified", std::string(last_modified)},
          {"content-length", std::to_string(length)}};
}

/// Descriptors this process holds open right now.
std::size_t open_descriptor_count() {
  // Walking the directory takes a descriptor too, and it is counted each time. A single count is
  // therefore one too high, and only the difference between two counts has a meaning.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Gives each test its own fresh directory tree, pool and mount. The mount is constructed before
// SetUp writes the tree, so it has to find files that appeared after it was made.
class AssetMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(assets() / "js/app.js", APP_JS);
    write_file(assets() / "index.html", INDEX_HTML);
    write_file(assets() / "docs/index.html", INDEX_HTML);
    fs::create_directories(assets() / "img");
    // There is deliberately no index file beside this one: "/img/" is a 404, while "/img" is still
    // redirected because the directory exists.
    write_file(assets() / "img/logo.png", "png");
    // The upper-case directory stands beside "js" to show that names are matched with their case,
    // while the upper-case extension still has to give image/png.
    write_file(assets() / "JS/x.PNG", "PNG");
    write_file(assets() / "my file.js", "space");
    write_file(assets() / "a+b.js", "plus");
    // The percent sign is part of the file's name. An escape that is not valid hexadecimal stays
    // as written, so the request "/%ZZ.js" finds this file.
    write_file(assets() / "%ZZ.js", "percent");
    // This file is the trap for "/a%00b.js": if the decoded name ended at its NUL, the request
    // would find "a" and be answered with 200.
    write_file(assets() / "a", "not a%00b.js");
    write_file(assets() / "data", "data");
    write_file(assets() / ".env", "env");
    write_file(assets() / "x.", "dot");
    write_file(assets() / "range.bin", patterned_bytes(1000));
    write_file(assets() / "empty.txt", "");
    // Here the index name belongs to a directory, which must not be served as a file.
    fs::create_directories(assets() / "odd/index.html");
    // Lies next to the asset directory, one ".." above the mount, and is what the traversal
    // requests try to reach.
    write_file(root_.path() / "secret", "outside");
  }

  fs::path assets() const { return root_.path() / "assets"; }

  Served get(std::string mount_path, http::HeaderFields fields = {}) {
    return serve(mount_, pool_, make_request("GET", std::move(mount_path), std::move(fields)));
  }
  Served head(std::string mount_path, http::HeaderFields fields = {}) {
    return serve(mount_, pool_, make_request("HEAD", std::move(mount_path), std::move(fields)));
  }

  // The order of these members matters: assets() reads root_ while mount_ is being initialised, so
  // root_ has to come first. Destruction runs the other way, and the directory goes last.
  TempDirectory root_;
  runtime::BlockingPool pool_{16, std::chrono::milliseconds(1000), "asset-test"};
  AssetMount mount_{assets().string()};
};

TEST_F(AssetMountTest, ServesFilesWithTheirFieldsInOrder) {
  const Served served = get("/js/app.js");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.fields, file_fields("text/javascript", APP_JS.size()));
  EXPECT_EQ(served.body, APP_JS);

  // HEAD must declare what GET does, including the 20 bytes of content-length, and then send no
  // body.
  const Served headed = head("/js/app.js");
  EXPECT_EQ(headed.status, 200);
  EXPECT_EQ(headed.fields, served.fields);
  EXPECT_EQ(headed.body, "");
}

TEST_F(AssetMountTest, PathsAndMediaTypes) {
  struct Case {
    std::string mount_path;
    std::string_view media_type;
    std::string_view body;
  };
  // Escapes are decoded before the path is split, so %2F separates components and "/%6As" is
  // "/js". Empty components, "." and a slash after a file name make no difference, and a plus sign
  // stays a plus sign. ".env" and "x." count as having no extension and get the general media
  // type.
  const std::vector<Case> cases = {
      {"/", "text/html", INDEX_HTML},
      {"/index.html", "text/html", INDEX_HTML},
      {"/docs/", "text/html", INDEX_HTML},
      {"/js/app.js/", "text/javascript", APP_JS},
      {"//js///app.js", "text/javascript", APP_JS},
      {"/./js/app.js", "text/javascript", APP_JS},
      {"/js%2Fapp.js", "text/javascript", APP_JS},
      {"/%6As/app.js", "text/javascript", APP_JS},
      {"/JS/x.PNG", "image/png", "PNG"},
      {"/my%20file.js", "text/javascript", "space"},
      {"/a+b.js", "text/javascript", "plus"},
      {"/%ZZ.js", "text/javascript", "percent"},
      {"/data", "application/octet-stream", "data"},
      {"/.env", "application/octet-stream", "env"},
      {"/x.", "application/octet-stream", "dot"},
  };
  for (const auto& c : cases) {
    const Served served = get(c.mount_path);
    EXPECT_EQ(served.status, 200) << c.mount_path;
    EXPECT_EQ(served.fields, file_fields(c.media_type, c.body.size())) << c.mount_path;
    EXPECT_EQ(served.body, c.body) << c.mount_path;
    const Served headed = head(c.mount_path);
    EXPECT_EQ(headed.status, 200) << c.mount_path;
    EXPECT_EQ(headed.fields, served.fields) << c.mount_path;
  }
}

TEST_F(AssetMountTest, BareErrorReplies) {
  // The link points to itself, so resolving it fails with ELOOP rather than with "not found".
  fs::create_symlink("loop", assets() / "loop");
  struct Case {
    std::string mount_path;
    std::uint16_t status;
  };
  // Names that lead to nothing that can be served give 404; a name the system cannot process gives
  // 500. The last one has 303 characters, above the usual limit of 255 for one component.
  const std::vector<Case> cases = {
      {"/missing.js", 404},
      {"/js/app.js/x", 404},  // through a regular file
      {"/img/", 404},         // directory without an index file
      {"/odd/", 404},         // an index name that is a directory
      {"/%FF.js", 404},       // not UTF-8
      {"/../secret", 404},
      {"/a%00b.js", 500},                          // a NUL never shortens the name to "a"
      {"/loop", 500},                              // a loop of symbolic links
      {"/" + std::string(300, 'n') + ".js", 500},  // name too long
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      const Served served = serve(mount_, pool_, make_request(method, c.mount_path));
      EXPECT_EQ(served.status, c.status) << method << ' ' << c.mount_path;
      EXPECT_EQ(served.fields, bare_fields()) << method << ' ' << c.mount_path;
      EXPECT_EQ(served.body, "") << method << ' ' << c.mount_path;
    }
  }
}

// The method is judged before the path, so a missing file or a path with ".." gives 405 here and
// not 404. Method names are case-sensitive: "get" is refused like POST.
TEST_F(AssetMountTest, OtherMethodsGet405WhateverThePath) {
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get", "head", "TRACE"}) {
    for (const char* path : {"/js/app.js", "/missing", "/../secret", "/img"}) {
      const Served served = serve(mount_, pool_, make_request(method, path));
      EXPECT_EQ(served.status, 405) << method << ' ' << path;
      EXPECT_EQ(served.fields, bare_fields({{"allow", "GET,HEAD"}})) << method << ' ' << path;
      EXPECT_EQ(served.body, "");
    }
  }
  // No method at all never comes over the wire; the mount still refuses it.
  EXPECT_EQ(mount_.answer(make_request("", "/js/app.js")).status, 405);
}

TEST_F(AssetMountTest, DirectoriesWithoutSlashAreRedirected) {
  struct Case {
    http::Request request;
    std::string location;
  };
  // Builds a GET whose path as sent and query can be set separately. The arguments are string
  // literals, so the views stored in the request stay valid.
  auto request = [](std::string_view mount_path, std::string_view as_sent,
                    std::optional<std::string_view> query = std::nullopt) {
    http::Request r = make_request("GET", mount_path);
    // On the wire only target.path and the prefix are written, and the server takes the path as
    // sent from that text. The value set here serves the direct call to the mount and has to agree
    // with it in the other cases.
    r.path_as_sent = as_sent;
    r.target.query = query;
    return r;
  };
  http::Request absolute = request("/img", "/assets/img", "v=2");
  absolute.target.form = http::RequestTarget::Form::absolute;
  absolute.target.scheme = "http";
  absolute.target.authority = "localhost:5500";
  // Without a path as sent the mount can only use the path it was given, so the redirect goes to
  // "/img/" without the "/assets" prefix.
  http::Request unset = request("/img", "");
  unset.path_as_sent.reset();

  std::vector<Case> cases;
  cases.push_back({request("/img", "/assets/img"), "/assets/img/"});
  cases.push_back({request("/img", "/assets/img", "v=2"), "/assets/img/?v=2"});
  // An empty query is not the same as none: the question mark is kept in the location.
  cases.push_back({request("/img", "/assets/img", ""), "/assets/img/?"});
  // The location repeats the client's own spelling, so %69 is not turned into "i"; only the slash
  // is added.
  cases.push_back({request("/%69mg", "/assets/%69mg"), "/assets/%69mg/"});
  cases.push_back({request("/docs", "/assets/docs"), "/assets/docs/"});
  cases.push_back({std::move(absolute), "http://localhost:5500/assets/img/?v=2"});
  cases.push_back({std::move(unset), "/img/"});
  for (auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      // Works on a copy, since the same case is used once for each method.
      http::Request r = c.request;
      r.method = method;
      if (!r.path_as_sent) {
        // Only a mount used without the route table gets no path as sent.
        const http::Reply reply = mount_.answer(r);
        EXPECT_EQ(reply.status, 307);
        EXPECT_EQ(http::find_field(reply.fields, "location"), c.location);
        continue;
      }
      const Served served = serve(mount_, pool_, r);
      EXPECT_EQ(served.status, 307) << c.location;
      EXPECT_EQ(served.fields, bare_fields({{"location", c.location}}));
      EXPECT_EQ(served.body, "");
    }
  }
}

TEST_F(AssetMountTest, MountRootWithoutIndexOrWithoutDirectory) {
  // With no index file the root is a plain 404, neither a listing nor a redirect.
  fs::remove(assets() / "index.html");
  EXPECT_EQ(get("/").status, 404);
  EXPECT_EQ(head("/").status, 404);

  // A missing directory is no error when the mount is made; each request then finds nothing. Even
  // "/img" is a 404 here, as no directory exists to redirect to.
  const AssetMount nowhere((root_.path() / "no-such-directory").string());
  for (const char* path : {"/", "/js/app.js", "/img", "/index.html"}) {
    for (const char* method : {"GET", "HEAD"}) {
      const Served served = serve(nowhere, pool_, make_request(method, path));
      EXPECT_EQ(served.status, 404) << method << ' ' << path;
      EXPECT_EQ(served.fields, bare_fields());
    }
  }
}

TEST_F(AssetMountTest, DefaultDirectoryIsFoundFromTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the request,
  // before anything is checked. The mount is made after the change and finds "assets" below the
  // temporary root.
  fs::current_path(root_.path());
  const AssetMount mount;
  const Served served = serve(mount, pool_, make_request("GET", "/js/app.js"));
  fs::current_path(previous);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, APP_JS);
}

TEST_F(AssetMountTest, ReplacedFileIsSeenAtOnce) {
  EXPECT_EQ(get("/js/app.js").body, APP_JS);
  // The new file is prepared under another name and renamed over the old one, which swaps it in a
  // single step. It also has a new time and length, so any part of the first reply used again
  // would show in the fields or the body.
  write_file(assets() / "js/next.js", "replaced", FIXTURE_MTIME + 60);
  fs::rename(assets() / "js/next.js", assets() / "js/app.js");
  const Served served = get("/js/app.js");
  EXPECT_EQ(served.body, "replaced");
  EXPECT_EQ(
      served.fields,
      file_fields("text/javascript", 8,
                  http::format_http_date(HttpDate{std::chrono::seconds{FIXTURE_MTIME + 60}})));
  fs::remove(assets() / "js/app.js");
  EXPECT_EQ(get("/js/app.js").status, 404);
}

TEST_F(AssetMountTest, TraversalSpellingsTouchNothingOutside) {
  // Watch the directory around the asset directory: any open or read of an
  // entry there (the secret file above all) would show up as an event.
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  // The watch covers this directory and its direct entries, not the levels below. It starts after
  // SetUp has written the tree, so those writes are not reported, and merely passing through a
  // directory on the way to a file is no open.
  ASSERT_GE(::inotify_add_watch(watcher, root_.path().c_str(), IN_OPEN | IN_ACCESS), 0);

  // The first character is cut off below because %2F supplies that slash. The decoded path would
  // be the secret's absolute path if the mount took it as one.
  const std::string absolute_secret = (root_.path() / "secret").string();
  struct Case {
    std::string mount_path;
    std::uint16_t status;
  };
  // A component that is exactly ".." is refused with 404, even when a NUL stands in an earlier
  // one. "..%00" is a different component, so there the NUL decides and the status is 500.
  const std::vector<Case> cases = {
      {"/../secret", 404},
      {"/..", 404},
      {"/%2e%2e/secret", 404},
      {"/%2E%2E/secret", 404},
      {"/.%2e/secret", 404},
      {"/%2e./secret", 404},
      {"/js/../../secret", 404},
      {"/js/%2e%2e/%2e%2e/secret", 404},
      {"/..%2Fsecret", 404},
      {"/..%2fsecret", 404},
      {"/js%2F..%2F..%2Fsecret", 404},
      {"/%2F" + absolute_secret.substr(1), 404},
      {"/%2f%2e%2e/secret", 404},
      {"/..\\secret", 404},  // one component named "..\secret", which is missing
      {"/%2e%2e%5csecret", 404},
      {"/%C0%AE%C0%AE/secret", 404},  // overlong dots
      {"/%C0%AE%C0%AE%C0%AFsecret", 404},
      {"/%E0%80%AE%E0%80%AE/secret", 404},
      {"/%FF%2e%2e/secret", 404},
      {"/..%00/secret", 500},  // a NUL is refused, never cut off
      {"/%00/../secret", 404},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      const Served served = serve(mount_, pool_, make_request(method, c.mount_path));
      EXPECT_EQ(served.status, c.status) << method << ' ' << c.mount_path;
      EXPECT_EQ(served.body, "") << method << ' ' << c.mount_path;
    }
  }

  // The kernel writes inotify_event records into this buffer and they are read in place, so the
  // buffer needs their alignment. It also has to hold at least one record with a full-length name,
  // or the read would fail.
  alignas(inotify_event) char events[4096];
  std::string touched;
  // The watcher is non-blocking: once the queue is empty the read fails and the loop ends.
  for (ssize_t n; (n = ::read(watcher, events, sizeof events)) > 0;) {
    for (char* p = events; p < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      // A length of zero means the event concerns the watched directory itself and carries no
      // name.
      touched += std::string(event->len ? event->name : "(the directory itself)") + " ";
      // Records vary in size: the header is followed by len bytes that hold the name and its
      // padding. Stepping by the header alone would land inside the name.
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watcher);
  EXPECT_EQ(touched, "");
}

TEST_F(AssetMountTest, ByteRanges) {
  const std::string content = patterned_bytes(1000);
  struct Case {
    std::string range;
    std::uint16_t status;
    std::string content_range;
    std::string body;
  };
  // Both ends of a range are inclusive, so 0-499 is 500 bytes. An end past the file is cut to 999,
  // but a suffix longer than the file, such as -1001, is refused. The unit is case-sensitive.
  // Separate ranges, adjacent ones included, get the explaining text, whereas overlapping ones or
  // two spaces after the comma get an empty 416.
  const std::vector<Case> cases = {
      {"bytes=0-499", 206, "bytes 0-499/1000", content.substr(0, 500)},
      {"bytes=500-", 206, "bytes 500-999/1000", content.substr(500)},
      {"bytes=-100", 206, "bytes 900-999/1000", content.substr(900)},
      {"bytes=990-5000", 206, "bytes 990-999/1000", content.substr(990)},
      {"bytes=999-999", 206, "bytes 999-999/1000", content.substr(999)},
      {"bytes=-1000", 206, "bytes 0-999/1000", content},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=1000-1005", 416, "bytes */1000", ""},
      {"bytes=-1001", 416, "bytes */1000", ""},
      {"bytes=5-3", 416, "bytes */1000", ""},
      {"Bytes=0-5", 416, "bytes */1000", ""},
      {"bytes= 0-5", 416, "bytes */1000", ""},
      {"bytes=0-5,3-8", 416, "bytes */1000", ""},
      {"bytes=0-1,  4-5", 416, "bytes */1000", ""},
      {"bytes=0-1,4-5", 416, "bytes */1000", std::string(MULTIPART_TEXT)},
      {"bytes=0-1, 4-5", 416, "bytes */1000", std::string(MULTIPART_TEXT)},
      {"bytes=0-4,5-9", 416, "bytes */1000", std::string(MULTIPART_TEXT)},
  };
  for (const auto& c : cases) {
    const Served served = get("/range.bin", {{"Range", c.range}});
    EXPECT_EQ(served.status, c.status) << c.range;
    Fields expected = {{"content-type", "application/octet-stream"},
                       {"accept-ranges", "bytes"},
                       {"last-modified", std::string(FIXTURE_DATE)},
                       {"content-range", c.content_range}};
    // The length is that of the body actually meant: 500 for the first range, 0 for an empty 416,
    // and 37 for one with the text. HEAD declares the same number.
    expected.emplace_back("content-length", std::to_string(c.body.size()));
    EXPECT_EQ(served.fields, expected) << c.range;
    // Compared as a plain truth value so that a failure reports a size and does not print the
    // binary body.
    EXPECT_TRUE(served.body == c.body) << c.range << ": " << served.body.size() << " bytes";

    // The lower-case name shows that field names are matched without regard to case, and that HEAD
    // obeys a range as GET does.
    const Served headed = head("/range.bin", {{"range", c.range}});
    EXPECT_EQ(headed.status, c.status) << c.range;
    EXPECT_EQ(headed.fields, expected) << c.range;
    EXPECT_EQ(headed.body, "") << c.range;
  }

  // Not visible ASCII: the field is ignored and the whole file sent.
  const Served ignored = get("/range.bin", {{"Range", "bytes=0-5\xC3\xA9"}});
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.fields, file_fields("application/octet-stream", 1000));
  EXPECT_TRUE(ignored.body == content);

  // Only the first Range line counts.
  const Served first = get("/range.bin", {{"Range", "bytes=0-1"}, {"Range", "bytes=5-6"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, content.substr(0, 2));
}

TEST_F(AssetMountTest, EmptyFileSatisfiesNoRange) {
  EXPECT_EQ(get("/empty.txt").fields, file_fields("text/plain", 0));
  EXPECT_EQ(get("/empty.txt").body, "");
  for (const char* range : {"bytes=0-", "bytes=-1", "bytes=0-0"}) {
    const Served served = get("/empty.txt", {{"Range", range}});
    EXPECT_EQ(served.status, 416) << range;
    EXPECT_EQ(served.fields.back(), (std::pair<std::string, std::string>{"content-length", "0"}));
    EXPECT_EQ(served.fields[served.fields.size() - 2],
              (std::pair<std::string, std::string>{"content-range", "bytes */0"}));
    EXPECT_EQ(served.body, "");
  }
}

TEST_F(AssetMountTest, Validators) {
  struct Case {
    const char* name;
    http::HeaderFields fields;
    std::uint16_t status;
  };
  // The same second in the two older HTTP date formats; the second one pads a one-digit day with a
  // space.
  const std::string rfc850 = "Tuesday, 02-Jan-24 03:04:05 GMT";
  const std::string asctime = "Tue Jan  2 03:04:05 2024";
  // A date that does not parse is ignored and the file is sent: 2 January 2024 was a Tuesday, so
  // "Wed" makes the date invalid, and two dates joined by a comma are not a date.
  // If-Unmodified-Since is checked first, and a 304 comes before any range is looked at.
  const std::vector<Case> cases = {
      {"IMS equal", {{"If-Modified-Since", std::string(FIXTURE_DATE)}}, 304},
      {"IMS RFC 850", {{"If-Modified-Since", rfc850}}, 304},
      {"IMS asctime", {{"If-Modified-Since", asctime}}, 304},
      {"IMS later", {{"if-modified-since", std::string(SECOND_AFTER_FIXTURE)}}, 304},
      {"IMS earlier", {{"If-Modified-Since", std::string(SECOND_BEFORE_FIXTURE)}}, 200},
      {"IMS wrong day", {{"If-Modified-Since", "Wed, 02 Jan 2024 03:04:05 GMT"}}, 200},
      {"IMS two dates",
       {{"If-Modified-Since", std::string(FIXTURE_DATE) + ", " + std::string(FIXTURE_DATE)}},
       200},
      {"IUS earlier", {{"If-Unmodified-Since", std::string(SECOND_BEFORE_FIXTURE)}}, 412},
      {"IUS equal", {{"If-Unmodified-Since", std::string(FIXTURE_DATE)}}, 200},
      {"IUS fails before IMS",
       {{"If-Modified-Since", std::string(FIXTURE_DATE)},
        {"If-Unmodified-Since", std::string(SECOND_BEFORE_FIXTURE)}},
       412},
      {"IMS beats Range",
       {{"Range", "bytes=0-1"}, {"If-Modified-Since", std::string(FIXTURE_DATE)}},
       304},
      {"If-None-Match changes nothing",
       {{"If-None-Match", "*"}, {"If-Modified-Since", std::string(SECOND_BEFORE_FIXTURE)}},
       200},
      {"first IMS line only",
       {{"If-Modified-Since", std::string(SECOND_BEFORE_FIXTURE)},
        {"If-Modified-Since", std::string(FIXTURE_DATE)}},
       200},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      const Served served = serve(mount_, pool_, make_request(method, "/js/app.js", c.fields));
      EXPECT_EQ(served.status, c.status) << method << ' ' << c.name;
      if (c.status == 200) {
        EXPECT_EQ(served.fields, file_fields("text/javascript", APP_JS.size())) << c.name;
      } else {
        // A 304 to GET declares nothing; to HEAD, like every HEAD reply, the
        // length of its (empty) body.
        const bool bare_304 = c.status == 304 && std::string_view(method) == "GET";
        EXPECT_EQ(served.fields, bare_304 ? Fields{} : bare_fields()) << method << ' ' << c.name;
        EXPECT_EQ(served.body, "") << method << ' ' << c.name;
      }
    }
  }

  // The open comes first: a precondition on a missing file is still a 404.
  EXPECT_EQ(
      get("/missing.js", {{"If-Unmodified-Since", std::string(SECOND_BEFORE_FIXTURE)}}).status,
      404);
}

TEST_F(AssetMountTest, IfRangeGuardsTheRange) {
  const std::string content = patterned_bytes(1000);
  struct Case {
    std::string if_range;
    bool ranged;
  };
  // The date has to be equal to the file's, in any accepted format; a later one does not do,
  // unlike with If-Modified-Since. The mount sends no entity tag, so a tag cannot match. A
  // mismatch is no error: the range is dropped and the whole file sent.
  const std::vector<Case> cases = {
      {std::string(FIXTURE_DATE), true},
      {"Tue Jan  2 03:04:05 2024", true},
      {std::string(SECOND_BEFORE_FIXTURE), false},  // the client's copy is older
      {std::string(SECOND_AFTER_FIXTURE), false},
      {"\"etag-1\"", false},
      {"W/\"etag-1\"", false},
      {"not a date", false},
  };
  for (const auto& c : cases) {
    const Served served = get("/range.bin", {{"Range", "bytes=0-9"}, {"If-Range", c.if_range}});
    if (c.ranged) {
      EXPECT_EQ(served.status, 206) << c.if_range;
      EXPECT_EQ(served.body, content.substr(0, 10)) << c.if_range;
    } else {
      EXPECT_EQ(served.status, 200) << c.if_range;
      EXPECT_EQ(served.fields, file_fields("application/octet-stream", 1000)) << c.if_range;
      EXPECT_TRUE(served.body == content) << c.if_range;
    }
  }
  // Without a Range, If-Range is ignored.
  EXPECT_EQ(get("/range.bin", {{"If-Range", "\"etag-1\""}}).status, 200);
  // An unsatisfiable Range under a stale If-Range is ignored like any other.
  EXPECT_EQ(get("/range.bin", {{"Range", "bytes=5000-"}, {"If-Range", "\"x\""}}).status, 200);
}

TEST_F(AssetMountTest, LastModifiedDropsTheSubSecondPart) {
  // The file's time is now 03:04:05.7, which is sent as 03:04:05. If the comparison kept the 0.7
  // seconds, the file would look newer than the date the client was given, and it would be sent
  // again each time instead of a 304.
  set_mtime(assets() / "js/app.js", FIXTURE_MTIME, 700'000'000);
  EXPECT_EQ(get("/js/app.js").fields, file_fields("text/javascript", APP_JS.size()));
  EXPECT_EQ(get("/js/app.js", {{"If-Modified-Since", std::string(FIXTURE_DATE)}}).status, 304);
}

/// Files whose time no HTTP date can express are sent without last-modified;
/// If-Unmodified-Since then fails, and If-Modified-Since and If-Range cannot match.
void expect_served_without_last_modified(const AssetMount& mount, runtime::BlockingPool& pool,
                                         std::string_view what) {
  const std::string content = patterned_bytes(100);
  const Fields plain = {{"content-type", "application/octet-stream"},
                        {"accept-ranges", "bytes"},
                        {"content-length", "100"}};
  const Served served = serve(mount, pool, make_request("GET", "/odd-time.bin"));
  EXPECT_EQ(served.status, 200) << what;
  EXPECT_EQ(served.fields, plain) << what;
  EXPECT_TRUE(served.body == content) << what;
  EXPECT_EQ(serve(mount, pool, make_request("HEAD", "/odd-time.bin")).fields, plain) << what;

  const std::string far_future = "Fri, 31 Dec 9999 23:59:59 GMT";
  const std::string epoch = "Thu, 01 Jan 1970 00:00:00 GMT";
  // A file from 1969 is older than both dates, so comparing times would give the opposite results:
  // If-Unmodified-Since would hold and If-Modified-Since would give 304. The expected replies come
  // about only if the file is treated as having no usable date.
  for (const std::string& date : {far_future, epoch}) {
    EXPECT_EQ(
        serve(mount, pool, make_request("GET", "/odd-time.bin", {{"If-Unmodified-Since", date}}))
            .status,
        412)
        << what;
    EXPECT_EQ(
        serve(mount, pool, make_request("GET", "/odd-time.bin", {{"If-Modified-Since", date}}))
            .status,
        200)
        << what;
    EXPECT_EQ(
        serve(mount, pool,
              make_request("GET", "/odd-time.bin", {{"Range", "bytes=0-9"}, {"If-Range", date}}))
            .status,
        200)
        << what;
  }
  // A range without If-Range needs no date, so it is still served, just without last-modified.
  const Served ranged =
      serve(mount, pool, make_request("GET", "/odd-time.bin", {{"Range", "bytes=0-9"}}));
  EXPECT_EQ(ranged.status, 206) << what;
  EXPECT_EQ(ranged.fields, (Fields{{"content-type", "application/octet-stream"},
                                   {"accept-ranges", "bytes"},
                                   {"content-range", "bytes 0-9/100"},
                                   {"content-length", "10"}}))
      << what;
}

TEST_F(AssetMountTest, ModificationTimeBefore1970) {
  // 365 days before the epoch is 1 January 1969, a negative number of seconds.
  write_file(assets() / "odd-time.bin", patterned_bytes(100), -86400 * 365);  // in 1969
  struct stat info {};
  ASSERT_EQ(::stat((assets() / "odd-time.bin").c_str(), &info), 0);
  // A file system may store such a time as a later one. The file would then have an ordinary date,
  // and the checks below would not apply.
  if (info.st_mtim.tv_sec >= 0) GTEST_SKIP() << "this file system keeps no times before 1970";
  expect_served_without_last_modified(mount_, pool_, "1969");
}

// Makes its own root instead of using the fixture, because it has to choose the file system the
// files lie on.
TEST(AssetMountOutOfRange, ModificationTimeAfter9999) {
  // Year 10000 and later: ext4 stops in 2446, so try the temporary directory
  // and then a memory file system, which keeps 64-bit times.
  constexpr std::int64_t YEAR_10000 = 253402300800;
  // The first place that really keeps the time is used and ends the test. The skip at the end is
  // reached only when each of them is absent or has changed the time.
  for (const fs::path& parent : {fs::temp_directory_path(), fs::path("/dev/shm")}) {
    if (!fs::is_directory(parent)) continue;
    TempDirectory root(parent);
    const fs::path file = root.path() / "assets" / "odd-time.bin";
    write_file(file, patterned_bytes(100), YEAR_10000 + 86400);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    if (info.st_mtim.tv_sec < YEAR_10000) continue;  // clamped by the file system
    runtime::BlockingPool pool(4, std::chrono::milliseconds(1000), "asset-test");
    const AssetMount mount((root.path() / "assets").string());
    expect_served_without_last_modified(mount, pool, "year 10000");
    return;
  }
  GTEST_SKIP() << "no file system here keeps times after 9999";
}

TEST_F(AssetMountTest, LargeFilesAndFarRangesArriveWhole) {
  // Far more than a socket buffer takes at once, so the body arrives whole only if the writer
  // resumes correctly after each partial write.
  constexpr std::size_t TEN_MB = 10 * 1000 * 1000;
  const std::string content = patterned_bytes(TEN_MB);
  write_file(assets() / "big.bin", content);
  const Served served = get("/big.bin");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.fields, file_fields("application/octet-stream", TEN_MB));
  EXPECT_TRUE(served.body == content) << served.body.size() << " bytes";

  // A range far into the file sends only its own bytes.
  const Served ranged = get("/big.bin", {{"Range", "bytes=5000000-5199999"}});
  // Both ends count, so 5000000-5199999 is 200,000 bytes.
  EXPECT_EQ(ranged.status, 206);
  EXPECT_TRUE(ranged.body == content.substr(5'000'000, 200'000));
}

TEST_F(AssetMountTest, SmallBodiesAreReadAndLargeOnesLeftInTheFile) {
  // What the lookup hands on: the bytes of a body up to SMALL_BODY_BYTES, the
  // file closed; beyond that the region of the open file.
  const std::string content = patterned_bytes(SMALL_BODY_BYTES + 1);
  write_file(assets() / "edge.bin", content);
  // What counts is the length of the body, not of the file. The file is one byte over the limit:
  // whole it stays in the file, while "bytes=1-" is exactly at the limit and is read into memory.
  // The last ten bytes start at (SMALL_BODY_BYTES + 1) - 10 = SMALL_BODY_BYTES - 9.
  const struct {
    std::optional<std::string> range;
    bool in_file;
    std::uint64_t offset;
    std::uint64_t length;
  } cases[] = {
      {std::nullopt, true, 0, SMALL_BODY_BYTES + 1},
      {"bytes=1-", false, 1, SMALL_BODY_BYTES},
      {"bytes=0-" + std::to_string(SMALL_BODY_BYTES), true, 0, SMALL_BODY_BYTES + 1},
      {"bytes=-10", false, SMALL_BODY_BYTES - 9, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("whole"));
    http::HeaderFields fields;
    if (c.range) fields.push_back({"Range", *c.range});
    http::Reply reply = mount_.answer(make_request("GET", "/edge.bin", fields));
    EXPECT_EQ(reply.body.length(), c.length);
    const http::FileRegion* region = reply.body.file_region();
    // The test has to stop here on a mismatch, because the branch below picks its checks by the
    // region being there or not.
    ASSERT_EQ(region != nullptr, c.in_file);
    if (region) {
      EXPECT_TRUE(region->file.is_open());
      EXPECT_EQ(region->offset, c.offset);
    } else {
      EXPECT_TRUE(reply.body.text_view() == std::string_view(content).substr(c.offset, c.length));
    }
    // HEAD declares the same length and opens nothing.
    http::Reply headed = mount_.answer(make_request("HEAD", "/edge.bin", fields));
    EXPECT_EQ(headed.body.length(), c.length);
    ASSERT_NE(headed.body.file_region(), nullptr);
    EXPECT_FALSE(headed.body.file_region()->file.is_open());
  }
}

TEST_F(AssetMountTest, FileSystemWorkWaitsForTheBlockingPool) {
  // The mount itself touches no file: what needs one is a look-up, which the
  // connection runs on the pool. With the pool's only thread held up, the
  // reply waits for it.
  const AssetMount mount(assets().string());
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(
        std::holds_alternative<http::FileStep>(mount.serve(make_request(method, "/js/app.js"))));
  }
  EXPECT_TRUE(std::holds_alternative<http::Reply>(mount.serve(make_request("POST", "/js/app.js"))));
  // A path with ".." is refused from its text alone, so it gets a finished reply and no look-up,
  // just like a wrong method.
  EXPECT_TRUE(std::holds_alternative<http::Reply>(mount.serve(make_request("GET", "/a/../b"))));

  runtime::BlockingPool one_thread(1, std::chrono::milliseconds(1000), "asset-test");
  std::promise<void> release;
  // This job occupies the single thread until the promise is fulfilled, so any look-up submitted
  // later has to queue behind it.
  one_thread.submit(one_thread.add_lane(),
                    [released = release.get_future().share()] { released.wait(); });
  const auto routes = std::make_shared<const http::RouteTable>(
      pages::page_routes(),
      std::shared_ptr<const http::AssetService>(std::shared_ptr<void>(), &mount));
  SocketPair sockets;
  // The request is short enough to rest in the socket's buffer, so it can be sent before anything
  // reads from the other end.
  send_all(sockets.client.get(), wire_request(make_request("GET", "/js/app.js")));
  runtime::Worker worker(one_thread);
  http::handle_connection(worker, std::move(sockets.server), routes);
  // These turns give the connection time to read the request and hand over the look-up. A reply
  // made without the pool would have arrived by the end of them.
  for (int i = 0; i < 5; ++i) worker.loop().run_once(std::chrono::milliseconds(10));
  char byte = 0;
  // Minus one means that nothing has arrived yet; a connection closed early would give 0 and a
  // reply 1.
  EXPECT_EQ(::recv(sockets.client.get(), &byte, 1, MSG_DONTWAIT), -1) << "no reply yet";
  release.set_value();
  std::string wire;
  std::atomic<bool> done = false;
  std::thread client([&] {
    wire = read_to_end(sockets.client.get());
    done = true;
  });
  while (!done) worker.loop().run_once(std::chrono::milliseconds(10));
  client.join();
  const Served served = parse_reply(wire);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, APP_JS);
}

TEST_F(AssetMountTest, FilesAreClosedWhenTheBodyEndsOrIsDropped) {
  write_file(assets() / "big.bin", patterned_bytes(1'000'000));
  // Counted once the files are written and before the first request, so whatever the fixture
  // itself holds open is part of the baseline.
  const std::size_t baseline = open_descriptor_count();

  // Sent to the end: closed by the last write.
  EXPECT_EQ(get("/big.bin").body.size(), 1'000'000u);
  EXPECT_EQ(open_descriptor_count(), baseline);
  // Replies that send no file content close it before they are returned.
  EXPECT_EQ(get("/big.bin", {{"If-Modified-Since", std::string(FIXTURE_DATE)}}).status, 304);
  EXPECT_EQ(get("/big.bin", {{"Range", "bytes=0-1,5-6"}}).status, 416);
  EXPECT_EQ(get("/js/app.js").status, 200);  // small: read and closed in one trip
  EXPECT_EQ(open_descriptor_count(), baseline);

  // A client that has gone gets nothing: the job closes the file itself.
  SocketPair gone;
  // Closing the client's sending side lets the server's end read an end of stream, which is how
  // the job can tell that the client has gone.
  ASSERT_EQ(::shutdown(gone.client.get(), SHUT_WR), 0);
  const std::size_t with_sockets = open_descriptor_count();
  {
    // The loan owns the server's socket from here on and closes it at the end of this block. From
    // then on the count without any open file is with_sockets - 1.
    const http::LoanBox loan = loan_for(make_request("GET", "/big.bin"), std::move(gone.server));
    EXPECT_TRUE(std::holds_alternative<http::ClientGone>(answer_and_finish(mount_, *loan)));
    EXPECT_TRUE(loan->socket.is_open()) << "the socket stays with the loan";
    EXPECT_EQ(open_descriptor_count(), with_sockets);
  }

  // A reply handed back unwritten holds the file until it is dropped.
  {
    // With no socket in the loan the reply cannot be written, so it comes back with its file still
    // open. That one descriptor makes up for the closed socket, and the count is with_sockets
    // again until the outcome is dropped.
    const http::LoanBox loan = loan_for(make_request("GET", "/big.bin"));
    http::ReplyOutcome outcome = answer_and_finish(mount_, *loan);
    const auto* unwritten = std::get_if<http::Unwritten>(&outcome);
    ASSERT_NE(unwritten, nullptr);
    ASSERT_NE(unwritten->reply.body.file_region(), nullptr);
    EXPECT_EQ(open_descriptor_count(), with_sockets);  // the server's socket is gone, the file open
  }
  EXPECT_EQ(open_descriptor_count(), with_sockets - 1);
}

/// Writes `output` as the writer is called while the socket has room, until
/// it ends.
http::WriteResult write_to_end(int socket_fd, http::Output& output) {
  for (;;) {
    // The result "more" asks for another call at once, and "socket_full" for one after the socket
    // has room. Anything else is final, whether the output was done, cut short or failed.
    const http::WriteResult result = http::write_output(socket_fd, output);
    if (result != http::WriteResult::more && result != http::WriteResult::socket_full) {
      return result;
    }
    if (result == http::WriteResult::socket_full) wait_until(socket_fd, POLLOUT);
  }
}

TEST_F(AssetMountTest, LargeBodiesGoOutInPiecesWithTheHeadAhead) {
  const std::string content = patterned_bytes(300'000);
  write_file(assets() / "big.bin", content);
  struct Case {
    http::HeaderFields fields;
    std::string expected_body;
  };
  const Case cases[] = {
      {{}, content},
      {{{"Range", "bytes=100000-199999"}}, content.substr(100'000, 100'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_body.size());
    SocketPair sockets;
    // A full socket first: nothing of the head or body may go out yet.
    std::size_t filler = 0;
    const std::string block(4096, 'f');
    // Sends until the non-blocking socket refuses more. The bytes taken are counted, because the
    // client will read them ahead of the reply and they have to be cut off before parsing.
    for (ssize_t n; (n = ::send(sockets.server.get(), block.data(), block.size(), 0)) > 0;) {
      filler += static_cast<std::size_t>(n);
    }
    const std::size_t baseline = open_descriptor_count();
    const http::LoanBox returned =
        loan_for(make_request("GET", "/big.bin", c.fields), std::move(sockets.server));
    const http::ReplyOutcome outcome = answer_and_finish(mount_, *returned);
    const auto* written = std::get_if<http::Written>(&outcome);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->result, http::WriteResult::socket_full);
    http::Output& rest = returned->buffers->output;
    // The rest counts head and body together, so being larger than the body alone shows that the
    // head was not sent.
    EXPECT_GT(rest.size(), c.expected_body.size()) << "the whole head is left";
    EXPECT_TRUE(rest.has_file_bytes());
    // Both sockets were already open at the baseline; the one extra descriptor is the file, kept
    // for the bytes still to be sent.
    EXPECT_EQ(open_descriptor_count(), baseline + 1);

    std::string wire;
    // The reader starts only now, since draining the socket earlier would have let the reply out
    // and spoiled the checks above.
    std::thread client([&] { wire = read_to_end(sockets.client.get()); });
    EXPECT_EQ(write_to_end(returned->socket.get(), rest), http::WriteResult::done);
    // Closed in the call that wrote the last byte.
    EXPECT_EQ(open_descriptor_count(), baseline);
    // The reader runs until this end closes, so the join below would never return without the
    // reset.
    returned->socket.reset();
    client.join();
    const Served served = parse_reply(wire.substr(filler));
    EXPECT_TRUE(served.body == c.expected_body) << served.body.size();
  }
}

TEST_F(AssetMountTest, ProbeReadTellsWhetherAFileCanBeReadBeforeTheHeadIsSent) {
  // Large bodies are not read before their head; this one byte stands in.
  // A directory's descriptor stands in for a file with an I/O error.
  struct Case {
    fs::path path;
    std::uint64_t offset;
    bool readable;
  };
  write_file(assets() / "probe.bin", patterned_bytes(100));
  // The file has 100 bytes, so offset 99 is its last one. Reading past the end returns no bytes,
  // which is not an error. A directory can be opened for reading, but reading from it fails.
  for (const Case& c :
       {Case{assets() / "probe.bin", 0, true}, Case{assets() / "probe.bin", 99, true},
        Case{assets() / "probe.bin", 5000, true},  // past the end: no error
        Case{assets(), 0, false}}) {
    SCOPED_TRACE(c.path.string() + " at " + std::to_string(c.offset));
    auto opened = open_for_reading(c.path.string());
    ASSERT_TRUE(std::holds_alternative<UniqueFd>(opened));
    // The probe returns an error or nothing, so an empty result means the file can be read.
    EXPECT_EQ(!probe_read(std::get<UniqueFd>(opened), c.offset).has_value(), c.readable);
  }
}

TEST(WriteOutput, FileRegionsEndWhereTheFileDoes) {
  // The region was taken from the file's metadata; the file may have changed
  // since. A longer file is cut at the region's end, a shorter one cuts the
  // reply short, and a descriptor that cannot be read (a directory's, standing
  // in for an I/O error) fails it before anything of the write that needed
  // the bytes goes out. The file is closed whichever way it ends.
  testing::TempDirectory root;
  const fs::path file = root.path() / "file.bin";
  write_file(file, patterned_bytes(1000));
  const struct {
    const char* name;
    fs::path path;
    std::uint64_t offset;
    std::uint64_t length;
    http::WriteResult end;
    bool head_sent;
    // The bytes that really arrive, which may be fewer than the region: from offset 900 of a
    // 1000-byte file only 100 of the promised 500 are there, and the write ends as cut_short.
    std::size_t body_bytes;
  } cases[] = {
      {"region within the file", file, 100, 500, http::WriteResult::done, true, 500},
      {"file longer than the region", file, 0, 10, http::WriteResult::done, true, 10},
      {"file shorter than the region", file, 900, 500, http::WriteResult::cut_short, true, 100},
      {"unreadable descriptor", root.path(), 0, 10, http::WriteResult::failed, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_for_reading(c.path.string());
    ASSERT_TRUE(std::holds_alternative<UniqueFd>(opened));
    SocketPair sockets;
    std::string wire;
    // The reader has to run beside the writer, and it ends only after the server's end is reset
    // further down.
    std::thread client([&] { wire = read_to_end(sockets.client.get()); });
    http::Reply reply;
    reply.body = http::ReplyBody::file({std::move(std::get<UniqueFd>(opened)), c.offset, c.length});
    http::Output output;
    EXPECT_FALSE(output.append_reply(reply, {}).is_open());
    EXPECT_EQ(write_to_end(sockets.server.get(), output), c.end);
    EXPECT_FALSE(output.has_file_bytes());
    EXPECT_EQ(output.take_file().is_open(), false) << "closed by the writer";
    sockets.server.reset();
    client.join();
    const std::size_t head_end = wire.find("\r\n\r\n");
    ASSERT_EQ(head_end != std::string::npos, c.head_sent) << wire.substr(0, 100);
    if (!c.head_sent) continue;
    // The head goes out before the file is known to be too short, so it declares the region's full
    // length, 500 in the short case, even though only 100 bytes follow.
    EXPECT_TRUE(wire.starts_with("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(c.length)));
    EXPECT_EQ(wire.substr(head_end + 4), patterned_bytes(1000).substr(c.offset, c.body_bytes));
  }
}

/// Checks made in a child process, named so that a failure says which.
class NamedChecks {
 public:
  // Only failures are recorded, so an empty text means that all checks held. The child cannot use
  // the test framework's expectations, as their results would stay in its own memory.
  void expect(bool holds, std::string_view name) {
    if (!holds) failed_.append(name).append("\n");
  }
  const std::string& failed() const { return failed_; }

 private:
  std::string failed_;
};

/// Runs `checks` in a child process under an unprivileged user (root ignores
/// file modes) and returns the names of those that failed there, one a line;
/// nothing when the child could not drop its privileges.
std::optional<std::string> failures_when_unprivileged(
    const std::function<void(NamedChecks&)>& checks) {
  int report[2];
  // The child's findings come back through this pipe, because after the fork the two processes no
  // longer share memory.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  // The child leaves through _exit and does not return from here: otherwise a second process would
  // carry on with the test and remove the temporary directory, and buffered output copied from the
  // parent could be written twice.
  if (child == 0) {
    ::close(report[0]);
    // The order matters: groups have to go before the user, because an unprivileged user may no
    // longer change them. Setting the real, effective and saved ids together leaves no way back to
    // the old ones. Exit status 2 tells the parent that the switch was not possible.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY_ID, NOBODY_ID, NOBODY_ID) != 0 ||
        ::setresuid(NOBODY_ID, NOBODY_ID, NOBODY_ID) != 0 || ::geteuid() != NOBODY_ID) {
      ::_exit(2);
    }
    NamedChecks named;
    checks(named);
    const std::string& failed = named.failed();
    [[maybe_unused]] const auto written = ::write(report[1], failed.data(), failed.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string failed;
  char buffer[512];
  // The parent has closed its own writing end, so the read returns 0 once the child has ended.
  // Reading comes before waiting, since a child blocked on a full pipe would never finish.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) failed.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(report[0]);
  int status = 0;
  // Waiting is repeated when a signal interrupts it, so that the status is valid and no finished
  // child is left behind.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, for instance after an uncaught exception, counts as a failed check
  // and not as a reason to skip.
  if (!WIFEXITED(status)) return "the child process did not end normally\n";
  if (WEXITSTATUS(status) == 2) return std::nullopt;
  return failed;
}

TEST_F(AssetMountTest, PermissionDeniedIs404ForGetAnd200ForHead) {
  // The other user needs search permission on each directory along the path; without it every
  // request would fail before reaching the file under test.
  fs::permissions(root_.path(), fs::perms(0755));
  fs::permissions(assets(), fs::perms(0755));
  fs::permissions(assets() / "js", fs::perms(0755));
  write_file(assets() / "private.js", "secret");
  // The mode is taken away only after the content has been written. GET has to open the file and
  // fails, whereas HEAD needs just its metadata, for which access to the directories is enough.
  fs::permissions(assets() / "private.js", fs::perms::none);
  write_file(assets() / "locked/inner.js", "secret");
  // Only the owner may pass through this directory, so not even the metadata of the file inside
  // can be reached, and HEAD fails like GET.
  fs::permissions(assets() / "locked", fs::perms(0700));
  // A directory that may be passed through but not read is still a directory.
  write_file(assets() / "unlisted/index.html", "<p>index</p>");
  fs::permissions(assets() / "unlisted", fs::perms(0711));
  const std::string base = assets().string();

  const std::optional<std::string> failed = failures_when_unprivileged([&base](NamedChecks& check) {
    // A fresh pool: the parent's threads do not exist in the child.
    runtime::BlockingPool pool(4, std::chrono::milliseconds(1000), "asset-child");
    const AssetMount mount(base);
    const Served got = serve(mount, pool, make_request("GET", "/private.js"));
    check.expect(got.status == 404, "GET of an unreadable file is 404");
    check.expect(got.fields == bare_fields(), "that 404 is bare");
    const Served headed = serve(mount, pool, make_request("HEAD", "/private.js"));
    check.expect(headed.status == 200, "HEAD of an unreadable file is 200");
    // Six is the length of "secret", taken from the metadata without opening the file.
    check.expect(headed.fields == file_fields("text/javascript", 6),
                 "that HEAD has the file's fields");
    const Served locked_get = serve(mount, pool, make_request("GET", "/locked/inner.js"));
    check.expect(locked_get.status == 404, "GET through a closed directory is 404");
    const Served locked_head = serve(mount, pool, make_request("HEAD", "/locked/inner.js"));
    check.expect(locked_head.status == 404, "HEAD through a closed directory is 404");
    // This is the counter-check: if ordinary files could not be read either, the 404 replies above
    // would prove nothing about permissions.
    const Served readable = serve(mount, pool, make_request("GET", "/js/app.js"));
    check.expect(readable.status == 200, "GET of a readable file is 200");
    check.expect(readable.body == APP_JS, "that GET has the file's bytes");
    const Served unlisted = serve(mount, pool, make_request("GET", "/unlisted"));
    check.expect(unlisted.status == 307, "an unreadable directory is redirected");
    const Served unlisted_index = serve(mount, pool, make_request("GET", "/unlisted/"));
    check.expect(unlisted_index.status == 200, "its index is served");
    check.expect(unlisted_index.body == "<p>index</p>", "with the index's bytes");
  });
  // No result means that the child could not be started or could not change its user, as when the
  // tests do not run as root. That says nothing about the mount, so the test is skipped.
  if (!failed) GTEST_SKIP() << "cannot switch to an unprivileged user here";
  EXPECT_EQ(*failed, "") << "checks that failed as an unprivileged user";
}

}  // namespace
}  // namespace velmarin::static_files
