#include "static_files/asset_mount.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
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

#include "runtime/blocking_pool.hpp"
#include "static_files/file_access.hpp"
#include "static_files/file_body.hpp"
#include "http/http_date.hpp"
#include "temp_directory.hpp"

namespace velmarin::static_files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Fields = std::vector<std::pair<std::string, std::string>>;

/// The modification time given to fixture files: Tue, 02 Jan 2024 03:04:05 GMT.
constexpr std::int64_t FIXTURE_MTIME = 1704164645;
constexpr std::string_view FIXTURE_DATE = "Tue, 02 Jan 2024 03:04:05 GMT";
constexpr std::string_view SECOND_BEFORE_FIXTURE = "Tue, 02 Jan 2024 03:04:04 GMT";
constexpr std::string_view SECOND_AFTER_FIXTURE = "Tue, 02 Jan 2024 03:04:06 GMT";

constexpr std::string_view APP_JS = "console.log('app');\n";
constexpr std::string_view INDEX_HTML = "<!doctype html><title>index</title>\n";
constexpr std::string_view MULTIPART_TEXT = "Cannot serve multipart range requests";

/// An unprivileged user and group for the permission checks.
constexpr uid_t NOBODY_ID = 65534;

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void write_file(const fs::path& path, std::string_view content,
                std::int64_t mtime = FIXTURE_MTIME) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  set_mtime(path, mtime);
}

/// The bytes 0, 1, ... 250, 0, 1, ...: every offset is recognisable.
std::string patterned_bytes(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

using testing::TempDirectory;

/// What a reply turned out to be, its body drained.
struct Served {
  std::uint16_t status = 0;
  Fields fields;
  std::string body;
  bool streamed = false;
  bool stream_reports_length = false;
  bool failed = false;
  std::size_t chunks = 0;
  std::size_t largest_chunk = 0;
};

Fields fields_of(const http::HeaderFields& fields) {
  Fields out;
  for (const auto& field : fields) out.emplace_back(field.name, field.value);
  return out;
}

/// Runs one request through the mount on an io_context of this thread.
Served serve(const AssetMount& mount, http::Request request) {
  asio::io_context context;
  Served served;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        http::Reply reply = co_await mount.serve(std::move(request));
        served.status = reply.status;
        served.fields = fields_of(reply.fields);
        if (http::BodyStream* stream = reply.body.stream_ptr()) {
          served.streamed = true;
          served.stream_reports_length = stream->exact_length().has_value();
          for (;;) {
            const http::BodyPiece piece = co_await stream->next();
            if (piece.failed) served.failed = true;
            if (piece.failed || piece.at_end()) break;
            ++served.chunks;
            served.largest_chunk = std::max(served.largest_chunk, piece.bytes.size());
            served.body.append(piece.bytes);
          }
        } else {
          served.body = std::string(reply.body.text_view());
        }
      },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  context.run();
  return served;
}

http::Request make_request(std::string method, std::string mount_path,
                           http::HeaderFields fields = {}) {
  http::Request request;
  request.method = std::move(method);
  request.path_as_sent = "/assets" + mount_path;
  request.target.path = std::move(mount_path);
  request.fields = std::move(fields);
  return request;
}

Fields file_fields(std::string_view media_type, std::uint64_t length,
                   std::string_view last_modified = FIXTURE_DATE) {
  return {{"content-type", std::string(media_type)},
          {"accept-ranges", "bytes"},
          {"last-modified", std::string(last_modified)},
          {"content-length", std::to_string(length)}};
}

/// Descriptors this process holds open right now.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

/// Waits (boundedly) until the blocking pool has closed what it was handed.
bool wait_for_descriptor_count(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (open_descriptor_count() != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class AssetMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(assets() / "js/app.js", APP_JS);
    write_file(assets() / "index.html", INDEX_HTML);
    write_file(assets() / "docs/index.html", INDEX_HTML);
    fs::create_directories(assets() / "img");
    write_file(assets() / "img/logo.png", "png");
    write_file(assets() / "JS/x.PNG", "PNG");
    write_file(assets() / "my file.js", "space");
    write_file(assets() / "a+b.js", "plus");
    write_file(assets() / "%ZZ.js", "percent");
    write_file(assets() / "a", "not a%00b.js");
    write_file(assets() / "data", "data");
    write_file(assets() / ".env", "env");
    write_file(assets() / "x.", "dot");
    write_file(assets() / "range.bin", patterned_bytes(1000));
    write_file(assets() / "empty.txt", "");
    fs::create_directories(assets() / "odd/index.html");
    write_file(root_.path() / "secret", "outside");
  }

  fs::path assets() const { return root_.path() / "assets"; }

  Served get(std::string mount_path, http::HeaderFields fields = {}) {
    return serve(mount_, make_request("GET", std::move(mount_path), std::move(fields)));
  }
  Served head(std::string mount_path, http::HeaderFields fields = {}) {
    return serve(mount_, make_request("HEAD", std::move(mount_path), std::move(fields)));
  }

  TempDirectory root_;
  runtime::BlockingPool pool_{16, 16, std::chrono::milliseconds(1000), "asset-test"};
  AssetMount mount_{pool_, assets().string()};
};

TEST_F(AssetMountTest, ServesFilesWithTheirFieldsInOrder) {
  const Served served = get("/js/app.js");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.fields, file_fields("text/javascript", APP_JS.size()));
  EXPECT_EQ(served.body, APP_JS);
  EXPECT_TRUE(served.streamed);
  EXPECT_FALSE(served.stream_reports_length);
  EXPECT_FALSE(served.failed);

  const Served headed = head("/js/app.js");
  EXPECT_EQ(headed.status, 200);
  EXPECT_EQ(headed.fields, served.fields);
  EXPECT_EQ(headed.body, "");
  EXPECT_FALSE(headed.streamed);
}

TEST_F(AssetMountTest, PathsAndMediaTypes) {
  struct Case {
    std::string mount_path;
    std::string_view media_type;
    std::string_view body;
  };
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
  fs::create_symlink("loop", assets() / "loop");
  struct Case {
    std::string mount_path;
    std::uint16_t status;
  };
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
      const Served served = serve(mount_, make_request(method, c.mount_path));
      EXPECT_EQ(served.status, c.status) << method << ' ' << c.mount_path;
      EXPECT_TRUE(served.fields.empty()) << method << ' ' << c.mount_path;
      EXPECT_EQ(served.body, "") << method << ' ' << c.mount_path;
      EXPECT_FALSE(served.streamed);
    }
  }
}

TEST_F(AssetMountTest, OtherMethodsGet405WhateverThePath) {
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get", "head", "TRACE", ""}) {
    for (const char* path : {"/js/app.js", "/missing", "/../secret", "/img"}) {
      const Served served = serve(mount_, make_request(method, path));
      EXPECT_EQ(served.status, 405) << method << ' ' << path;
      EXPECT_EQ(served.fields, (Fields{{"allow", "GET,HEAD"}})) << method << ' ' << path;
      EXPECT_EQ(served.body, "");
    }
  }
}

TEST_F(AssetMountTest, DirectoriesWithoutSlashAreRedirected) {
  struct Case {
    http::Request request;
    std::string location;
  };
  auto request = [](std::string mount_path, std::string as_sent,
                    std::optional<std::string> query = std::nullopt) {
    http::Request r = make_request("GET", std::move(mount_path));
    r.path_as_sent = std::move(as_sent);
    r.target.query = std::move(query);
    return r;
  };
  http::Request absolute = request("/img", "/assets/img", "v=2");
  absolute.target.form = http::RequestTarget::Form::absolute;
  absolute.target.scheme = "http";
  absolute.target.authority = "localhost:5500";
  http::Request unset = request("/img", "");
  unset.path_as_sent.reset();

  std::vector<Case> cases;
  cases.push_back({request("/img", "/assets/img"), "/assets/img/"});
  cases.push_back({request("/img", "/assets/img", "v=2"), "/assets/img/?v=2"});
  cases.push_back({request("/img", "/assets/img", ""), "/assets/img/?"});
  cases.push_back({request("/%69mg", "/assets/%69mg"), "/assets/%69mg/"});
  cases.push_back({request("/docs", "/assets/docs"), "/assets/docs/"});
  cases.push_back({std::move(absolute), "http://localhost:5500/assets/img/?v=2"});
  cases.push_back({std::move(unset), "/img/"});
  for (auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      http::Request r = c.request;
      r.method = method;
      const Served served = serve(mount_, std::move(r));
      EXPECT_EQ(served.status, 307) << c.location;
      EXPECT_EQ(served.fields, (Fields{{"location", c.location}}));
      EXPECT_EQ(served.body, "");
    }
  }
}

TEST_F(AssetMountTest, MountRootWithoutIndexOrWithoutDirectory) {
  fs::remove(assets() / "index.html");
  EXPECT_EQ(get("/").status, 404);
  EXPECT_EQ(head("/").status, 404);

  const AssetMount nowhere(pool_, (root_.path() / "no-such-directory").string());
  for (const char* path : {"/", "/js/app.js", "/img", "/index.html"}) {
    for (const char* method : {"GET", "HEAD"}) {
      const Served served = serve(nowhere, make_request(method, path));
      EXPECT_EQ(served.status, 404) << method << ' ' << path;
      EXPECT_TRUE(served.fields.empty());
    }
  }
}

TEST_F(AssetMountTest, DefaultDirectoryIsFoundFromTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(root_.path());
  const AssetMount mount(pool_);
  const Served served = serve(mount, make_request("GET", "/js/app.js"));
  fs::current_path(previous);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, APP_JS);
}

TEST_F(AssetMountTest, ReplacedFileIsSeenAtOnce) {
  EXPECT_EQ(get("/js/app.js").body, APP_JS);
  write_file(assets() / "js/next.js", "replaced", FIXTURE_MTIME + 60);
  fs::rename(assets() / "js/next.js", assets() / "js/app.js");
  const Served served = get("/js/app.js");
  EXPECT_EQ(served.body, "replaced");
  EXPECT_EQ(served.fields,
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
  ASSERT_GE(::inotify_add_watch(watcher, root_.path().c_str(), IN_OPEN | IN_ACCESS), 0);

  const std::string absolute_secret = (root_.path() / "secret").string();
  struct Case {
    std::string mount_path;
    std::uint16_t status;
  };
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
      const Served served = serve(mount_, make_request(method, c.mount_path));
      EXPECT_EQ(served.status, c.status) << method << ' ' << c.mount_path;
      EXPECT_EQ(served.body, "") << method << ' ' << c.mount_path;
    }
  }

  alignas(inotify_event) char events[4096];
  std::string touched;
  for (ssize_t n; (n = ::read(watcher, events, sizeof events)) > 0;) {
    for (char* p = events; p < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      touched += std::string(event->len ? event->name : "(the directory itself)") + " ";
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
    if (c.status == 206 || !c.body.empty()) {
      expected.emplace_back("content-length", std::to_string(c.body.size()));
    }
    EXPECT_EQ(served.fields, expected) << c.range;
    EXPECT_TRUE(served.body == c.body) << c.range << ": " << served.body.size() << " bytes";
    EXPECT_FALSE(served.failed);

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
    EXPECT_EQ(served.fields.back(),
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
  const std::string rfc850 = "Tuesday, 02-Jan-24 03:04:05 GMT";
  const std::string asctime = "Tue Jan  2 03:04:05 2024";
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
      const Served served = serve(mount_, make_request(method, "/js/app.js", c.fields));
      EXPECT_EQ(served.status, c.status) << method << ' ' << c.name;
      if (c.status == 200) {
        EXPECT_EQ(served.fields, file_fields("text/javascript", APP_JS.size())) << c.name;
      } else {
        EXPECT_TRUE(served.fields.empty()) << method << ' ' << c.name;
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
  set_mtime(assets() / "js/app.js", FIXTURE_MTIME, 700'000'000);
  EXPECT_EQ(get("/js/app.js").fields, file_fields("text/javascript", APP_JS.size()));
  EXPECT_EQ(get("/js/app.js", {{"If-Modified-Since", std::string(FIXTURE_DATE)}}).status, 304);
}

/// Files whose time no HTTP date can express are sent without last-modified;
/// If-Unmodified-Since then fails, and If-Modified-Since and If-Range cannot match.
void expect_served_without_last_modified(const AssetMount& mount, std::string_view what) {
  const std::string content = patterned_bytes(100);
  const Fields plain = {{"content-type", "application/octet-stream"},
                        {"accept-ranges", "bytes"},
                        {"content-length", "100"}};
  const Served served = serve(mount, make_request("GET", "/odd-time.bin"));
  EXPECT_EQ(served.status, 200) << what;
  EXPECT_EQ(served.fields, plain) << what;
  EXPECT_TRUE(served.body == content) << what;
  EXPECT_EQ(serve(mount, make_request("HEAD", "/odd-time.bin")).fields, plain) << what;

  const std::string far_future = "Fri, 31 Dec 9999 23:59:59 GMT";
  const std::string epoch = "Thu, 01 Jan 1970 00:00:00 GMT";
  for (const std::string& date : {far_future, epoch}) {
    EXPECT_EQ(
        serve(mount, make_request("GET", "/odd-time.bin", {{"If-Unmodified-Since", date}})).status,
        412)
        << what;
    EXPECT_EQ(
        serve(mount, make_request("GET", "/odd-time.bin", {{"If-Modified-Since", date}})).status,
        200)
        << what;
    EXPECT_EQ(serve(mount, make_request("GET", "/odd-time.bin",
                                        {{"Range", "bytes=0-9"}, {"If-Range", date}}))
                  .status,
              200)
        << what;
  }
  const Served ranged =
      serve(mount, make_request("GET", "/odd-time.bin", {{"Range", "bytes=0-9"}}));
  EXPECT_EQ(ranged.status, 206) << what;
  EXPECT_EQ(ranged.fields, (Fields{{"content-type", "application/octet-stream"},
                                   {"accept-ranges", "bytes"},
                                   {"content-range", "bytes 0-9/100"},
                                   {"content-length", "10"}}))
      << what;
}

TEST_F(AssetMountTest, ModificationTimeBefore1970) {
  write_file(assets() / "odd-time.bin", patterned_bytes(100), -86400 * 365);  // in 1969
  struct stat info {};
  ASSERT_EQ(::stat((assets() / "odd-time.bin").c_str(), &info), 0);
  if (info.st_mtim.tv_sec >= 0) GTEST_SKIP() << "this file system keeps no times before 1970";
  expect_served_without_last_modified(mount_, "1969");
}

TEST(AssetMountOutOfRange, ModificationTimeAfter9999) {
  // Year 10000 and later: ext4 stops in 2446, so try the temporary directory
  // and then a memory file system, which keeps 64-bit times.
  constexpr std::int64_t YEAR_10000 = 253402300800;
  for (const fs::path& parent : {fs::temp_directory_path(), fs::path("/dev/shm")}) {
    if (!fs::is_directory(parent)) continue;
    TempDirectory root(parent);
    const fs::path file = root.path() / "assets" / "odd-time.bin";
    write_file(file, patterned_bytes(100), YEAR_10000 + 86400);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    if (info.st_mtim.tv_sec < YEAR_10000) continue;  // clamped by the file system
    runtime::BlockingPool pool(4, 4, std::chrono::milliseconds(1000), "asset-test");
    const AssetMount mount(pool, (root.path() / "assets").string());
    expect_served_without_last_modified(mount, "year 10000");
    return;
  }
  GTEST_SKIP() << "no file system here keeps times after 9999";
}

TEST_F(AssetMountTest, LargeFileStreamsInBoundedChunks) {
  constexpr std::size_t TEN_MB = 10 * 1000 * 1000;
  const std::string content = patterned_bytes(TEN_MB);
  write_file(assets() / "big.bin", content);
  const Served served = get("/big.bin");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.fields, file_fields("application/octet-stream", TEN_MB));
  EXPECT_LE(served.largest_chunk, ASSET_CHUNK_SIZE);
  EXPECT_GE(served.chunks, TEN_MB / ASSET_CHUNK_SIZE);
  EXPECT_TRUE(served.body == content) << served.body.size() << " bytes";

  // A range far into the file reads only its own bytes.
  const Served ranged = get("/big.bin", {{"Range", "bytes=5000000-5199999"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_LE(ranged.largest_chunk, ASSET_CHUNK_SIZE);
  EXPECT_TRUE(ranged.body == content.substr(5'000'000, 200'000));
}

TEST_F(AssetMountTest, StreamsToEndOfFileNotToTheLengthFirstSeen) {
  // The file grows after its metadata was read: a whole-file body follows the
  // file to its end, a range body stops after the range.
  constexpr std::size_t FIRST_LENGTH = 100'000;
  constexpr std::size_t GROWTH = 50'000;
  auto drain_after_growth = [&](http::HeaderFields fields) {
    write_file(assets() / "grow.bin", std::string(FIRST_LENGTH, 'a'));
    asio::io_context context;
    std::string body;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          http::Reply reply = co_await mount_.serve(make_request("GET", "/grow.bin", fields));
          {
            std::ofstream out(assets() / "grow.bin", std::ios::binary | std::ios::app);
            out << std::string(GROWTH, 'b');
          }
          for (;;) {
            const http::BodyPiece piece = co_await reply.body.stream_ptr()->next();
            if (piece.failed || piece.at_end()) break;
            body.append(piece.bytes);
          }
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
    context.run();
    return body;
  };
  EXPECT_EQ(drain_after_growth({}).size(), FIRST_LENGTH + GROWTH);
  EXPECT_EQ(drain_after_growth({{"Range", "bytes=0-"}}).size(), FIRST_LENGTH);
}

TEST_F(AssetMountTest, FileSystemWorkWaitsForTheBlockingPool) {
  // With the pool's only thread held up, nothing that touches the file system
  // may complete on the io_context's thread.
  write_file(assets() / "big.bin", patterned_bytes(200'000));
  runtime::BlockingPool one_thread(1, 1, std::chrono::milliseconds(1000), "asset-test");
  const AssetMount mount(one_thread, assets().string());
  std::promise<void> first_release;
  std::promise<void> second_release;
  auto hold_pool = [&one_thread](std::shared_future<void> released) {
    one_thread.submit([released] { released.wait(); });
  };

  asio::io_context context;
  int stage = 0;
  hold_pool(first_release.get_future().share());
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        http::Reply reply = co_await mount.serve(make_request("GET", "/big.bin"));
        stage = 1;
        co_await reply.body.stream_ptr()->next();  // read in the lookup's trip
        hold_pool(second_release.get_future().share());
        stage = 2;
        co_await reply.body.stream_ptr()->next();  // needs the pool again
        stage = 3;
      },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  context.poll();
  EXPECT_EQ(stage, 0);
  first_release.set_value();
  while (stage < 2) context.run_one();
  context.poll();
  EXPECT_EQ(stage, 2);
  second_release.set_value();
  context.run();
  EXPECT_EQ(stage, 3);
}

TEST_F(AssetMountTest, FilesAreClosedWhenTheBodyEndsOrIsDropped) {
  write_file(assets() / "big.bin", patterned_bytes(1'000'000));
  const std::size_t baseline = open_descriptor_count();

  // Read to the end: closed by the last read.
  EXPECT_EQ(get("/big.bin").body.size(), 1'000'000u);
  EXPECT_EQ(open_descriptor_count(), baseline);
  // Replies that send no file content close it before they are returned.
  EXPECT_EQ(get("/big.bin", {{"If-Modified-Since", std::string(FIXTURE_DATE)}}).status, 304);
  EXPECT_EQ(get("/big.bin", {{"Range", "bytes=0-1,5-6"}}).status, 416);
  EXPECT_EQ(get("/js/app.js").status, 200);  // small: read and closed in one trip
  EXPECT_EQ(open_descriptor_count(), baseline);

  // Dropped after the first chunk: closed on the pool soon after.
  asio::io_context context;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        http::Reply reply = co_await mount_.serve(make_request("GET", "/big.bin"));
        const http::BodyPiece piece = co_await reply.body.stream_ptr()->next();
        EXPECT_EQ(piece.bytes.size(), ASSET_CHUNK_SIZE);
        EXPECT_EQ(open_descriptor_count(), baseline + 1);
      },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  context.run();
  EXPECT_TRUE(wait_for_descriptor_count(baseline));
}

TEST_F(AssetMountTest, LargeBodiesGoOutDirectlyWithTheHeadAhead) {
  const std::string content = patterned_bytes(300'000);
  write_file(assets() / "big.bin", content);
  constexpr std::string_view HEAD = "HTTP/1.1 200 OK\r\n\r\n";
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
    const std::size_t baseline = open_descriptor_count();
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sockets), 0);
    // A full socket first: nothing of the head or body may go out yet.
    std::size_t filler = 0;
    const std::string block(4096, 'f');
    for (ssize_t n; (n = ::send(sockets[0], block.data(), block.size(), 0)) > 0;) {
      filler += static_cast<std::size_t>(n);
    }
    std::string received;
    auto drain = [&] {
      char buffer[65536];
      for (ssize_t n; (n = ::recv(sockets[1], buffer, sizeof buffer, 0)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(n));
      }
    };

    asio::io_context context;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          http::Reply reply = co_await mount_.serve(make_request("GET", "/big.bin", c.fields));
          http::BodyStream* stream = reply.body.stream_ptr();
          EXPECT_TRUE(stream->sends_directly());  // no first chunk was read
          std::string_view head = HEAD;
          std::uint64_t sent = 0;
          const std::uint64_t length = c.expected_body.size();
          http::DirectSend result = co_await stream->send_directly(sockets[0], length - sent, head);
          EXPECT_EQ(result.state, http::DirectSend::State::would_block);
          EXPECT_EQ(result.prefix_bytes + result.bytes, 0u);
          while (result.state != http::DirectSend::State::end) {
            EXPECT_NE(result.state, http::DirectSend::State::failed);
            if (result.state == http::DirectSend::State::failed) co_return;
            drain();
            result = co_await stream->send_directly(sockets[0], length - sent, head);
            head.remove_prefix(result.prefix_bytes);
            sent += result.bytes;
          }
          EXPECT_EQ(sent, length);
          // Closed in the trip that sent the last byte, before the body is dropped.
          EXPECT_EQ(open_descriptor_count(), baseline + 2);
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
    context.run();
    drain();
    ::close(sockets[0]);
    ::close(sockets[1]);
    EXPECT_EQ(received.substr(filler), std::string(HEAD) + c.expected_body);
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
  for (const Case& c :
       {Case{assets() / "probe.bin", 0, true}, Case{assets() / "probe.bin", 99, true},
        Case{assets() / "probe.bin", 5000, true},  // past the end: no error
        Case{assets(), 0, false}}) {
    SCOPED_TRACE(c.path.string() + " at " + std::to_string(c.offset));
    auto opened = open_for_reading(c.path.string());
    ASSERT_TRUE(std::holds_alternative<UniqueFd>(opened));
    EXPECT_EQ(!probe_read(std::get<UniqueFd>(opened), c.offset).has_value(), c.readable);
  }
}

TEST_F(AssetMountTest, ReadFailureEndsTheBodyWithAnError) {
  // Reads from a directory's descriptor fail (EISDIR), standing in for an I/O error.
  auto opened = open_for_reading(assets().string());
  ASSERT_TRUE(std::holds_alternative<UniqueFd>(opened));
  auto reader =
      std::make_shared<FileReader>(std::move(std::get<UniqueFd>(opened)), std::nullopt, 10);
  reader->read_chunk();
  EXPECT_TRUE(reader->failed());
  EXPECT_TRUE(reader->finished());

  asio::io_context context;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        FileBody body(pool_, reader);
        const http::BodyPiece piece = co_await body.next();
        EXPECT_TRUE(piece.failed);
        EXPECT_TRUE(piece.bytes.empty());
      },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  context.run();
}

/// Runs `check` in a child process under an unprivileged user (root ignores
/// file modes). The child reports 0 for success, 1 for a failed check, 2 when
/// it could not drop its privileges.
int run_unprivileged(const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY_ID, NOBODY_ID, NOBODY_ID) != 0 ||
        ::setresuid(NOBODY_ID, NOBODY_ID, NOBODY_ID) != 0 || ::geteuid() != NOBODY_ID) {
      ::_exit(2);
    }
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

TEST_F(AssetMountTest, PermissionDeniedIs404ForGetAnd200ForHead) {
  fs::permissions(root_.path(), fs::perms(0755));
  fs::permissions(assets(), fs::perms(0755));
  fs::permissions(assets() / "js", fs::perms(0755));
  write_file(assets() / "private.js", "secret");
  fs::permissions(assets() / "private.js", fs::perms::none);
  write_file(assets() / "locked/inner.js", "secret");
  fs::permissions(assets() / "locked", fs::perms(0700));
  // A directory that may be passed through but not read is still a directory.
  write_file(assets() / "unlisted/index.html", "<p>index</p>");
  fs::permissions(assets() / "unlisted", fs::perms(0711));
  const std::string base = assets().string();

  const int outcome = run_unprivileged([&base] {
    // A fresh pool: the parent's threads do not exist in the child.
    runtime::BlockingPool pool(4, 4, std::chrono::milliseconds(1000), "asset-child");
    const AssetMount mount(pool, base);
    const Served got = serve(mount, make_request("GET", "/private.js"));
    const Served headed = serve(mount, make_request("HEAD", "/private.js"));
    const Served locked_get = serve(mount, make_request("GET", "/locked/inner.js"));
    const Served locked_head = serve(mount, make_request("HEAD", "/locked/inner.js"));
    const Served readable = serve(mount, make_request("GET", "/js/app.js"));
    const Served unlisted = serve(mount, make_request("GET", "/unlisted"));
    const Served unlisted_index = serve(mount, make_request("GET", "/unlisted/"));
    return unlisted.status == 307 && unlisted_index.status == 200 &&
           unlisted_index.body == "<p>index</p>" && got.status == 404 && got.fields.empty() &&
           headed.status == 200 && headed.fields == file_fields("text/javascript", 6) &&
           locked_get.status == 404 && locked_head.status == 404 && readable.status == 200 &&
           readable.body == APP_JS;
  });
  if (outcome == 2) GTEST_SKIP() << "cannot switch to an unprivileged user here";
  EXPECT_EQ(outcome, 0) << "GET of an unreadable file must be 404, HEAD 200";
}

}  // namespace
}  // namespace velmarin::static_files
