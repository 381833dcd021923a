// The connection layer over real loopback sockets: automatic replies byte for
// byte, keep-alive rules, pipelining, HEAD, request bodies, half-close, the
// HTTP/2 preface, and a flood that must not starve the other connections.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/limits.hpp"
#include "pages/pages.hpp"
#include "recording_mount.hpp"
#include "test_server.hpp"

namespace velmarin::testing {
namespace {

constexpr std::string_view FALLBACK = "No route defined in your elf/exe server program: ";

std::string fallback_reply(std::string_view version, std::string_view target,
                           std::string_view extra_fields = "") {
  const std::string body = std::string(FALLBACK) + std::string(target);
  return std::string(version) + " 404 Not Found\r\ncontent-type: text/plain; charset=utf-8\r\n" +
         "content-length: " + std::to_string(body.size()) + "\r\n" + std::string(extra_fields) +
         "date: <date>\r\n\r\n" + body;
}

/// What the recording mount answers.
std::string mount_reply() {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/x-mount\r\ncontent-length: " +
         std::to_string(RecordingMount::REPLY_TEXT.size()) + "\r\ndate: <date>\r\n\r\n" +
         std::string(RecordingMount::REPLY_TEXT);
}

std::string automatic_reply(std::string_view status_line) {
  return std::string(status_line) + "\r\ncontent-length: 0\r\ndate: <date>\r\n\r\n";
}

class ConnectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingMount> mount_ = std::make_shared<RecordingMount>();
  TestServer server_{mount_};
};

TEST_F(ConnectionTest, FallbackRepliesThenTheConnectionStaysOrCloses) {
  const struct {
    std::string_view name;
    std::string sent;
    std::vector<std::string> replies;
    bool closes;
  } cases[] = {
      {"a reply carries type, length and date",
       "GET /x?y=1 HTTP/1.1\r\nHost: localhost\r\n\r\n",
       {fallback_reply("HTTP/1.1", "/x?y=1")},
       false},
      {"pipelined requests are answered in order",
       "GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n",
       {fallback_reply("HTTP/1.1", "/first"), fallback_reply("HTTP/1.1", "/second")},
       false},
      {"leading empty lines and bare line feeds are accepted",
       "\r\n\n\r\nGET /lf HTTP/1.1\nHost: x\n\n",
       {fallback_reply("HTTP/1.1", "/lf")},
       false},
      {"a request without Host is routed; the fragment is dropped",
       "GET /a#b HTTP/1.1\r\n\r\n",
       {fallback_reply("HTTP/1.1", "/a")},
       false},
      {"absolute and asterisk forms reach the fallback",
       "GET http://localhost:5500/x HTTP/1.1\r\n\r\nOPTIONS * HTTP/1.1\r\n\r\n",
       {fallback_reply("HTTP/1.1", "http://localhost:5500/x"), fallback_reply("HTTP/1.1", "*")},
       false},
      {"HTTP/1.0 without keep-alive closes after the reply",
       "GET /x HTTP/1.0\r\n\r\n",
       {fallback_reply("HTTP/1.0", "/x")},
       true},
      {"Connection: close among other options closes, without a field saying so",
       "GET /x HTTP/1.1\r\nConnection: Keep-Alive, CLOSE\r\n\r\n",
       {fallback_reply("HTTP/1.1", "/x")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_.port());
    client.send(c.sent);
    std::string expected;
    for (const std::string& reply : c.replies) expected += reply;
    EXPECT_EQ(mask_dates(client.read_replies(static_cast<int>(c.replies.size()))), expected);
    if (c.closes) {
      // The close comes, and not a byte more before it.
      EXPECT_TRUE(client.closed_by_server(5000));
      EXPECT_EQ(client.read_until_close(), "");
    } else {
      // Nothing more and no close: the connection waits for the next request,
      // and answers it.
      EXPECT_TRUE(client.stays_silent(200));
      client.send("GET /next HTTP/1.1\r\n\r\n");
      EXPECT_EQ(mask_dates(client.read_replies(1)), fallback_reply("HTTP/1.1", "/next"));
    }
  }
}

TEST_F(ConnectionTest, AutomaticRepliesAreExactAndClose) {
  const std::string long_target = "/" + std::string(http::MAX_TARGET_BYTES, 'a');
  std::string many_fields;
  for (std::size_t i = 0; i <= http::MAX_HEAD_FIELDS; ++i) many_fields += "X-F: v\r\n";
  const struct {
    std::string request;
    std::string_view status_line;
  } cases[] = {
      {"GET  / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / http/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /<x> HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET " + long_target.substr(0, http::MAX_TARGET_BYTES + 1) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"GET / HTTP/1.1\r\n" + many_fields + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    Client client(server_.port());
    client.send(c.request);
    EXPECT_EQ(mask_dates(client.read_until_close()), automatic_reply(c.status_line))
        << c.request.substr(0, 40);
  }
}

TEST_F(ConnectionTest, FieldLineErrorsAreAnsweredBeforeTheHeadEnds) {
  // Nothing follows these bytes: without time-outs, a reply that waited for
  // the head's empty line would never come.
  std::string too_many_fields = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= http::MAX_HEAD_FIELDS; ++i) too_many_fields += "A: b\r\n";
  const struct {
    std::string request;
    std::string_view status_line;
  } cases[] = {
      {"GET / HTTP/1.1\r\nA : b\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nA: b\r\n c\r\n", "HTTP/1.1 400 Bad Request"},
      {too_many_fields, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    Client client(server_.port());
    client.send(c.request);
    EXPECT_EQ(mask_dates(client.read_until_close()), automatic_reply(c.status_line))
        << c.request.substr(0, 40);
  }
}

TEST_F(ConnectionTest, LimitsAreExactlyAtTheirBounds) {
  // A target of the largest allowed length and exactly the most fields are served.
  const std::string target = "/" + std::string(http::MAX_TARGET_BYTES - 1, 'a');
  std::string fields;
  for (std::size_t i = 0; i < http::MAX_HEAD_FIELDS; ++i) fields += "X-F: v\r\n";
  Client client(server_.port());
  client.send("GET " + target + " HTTP/1.1\r\n" + fields + "\r\n");
  const std::string reply = client.read_replies(1);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply.substr(0, 60);
  EXPECT_TRUE(reply.ends_with(target));
}

TEST_F(ConnectionTest, IncompleteHeadAtTheBufferLimitGets431) {
  Client client(server_.port());
  client.send("GET / HTTP/1.1\r\nX-Long: " + std::string(http::MAX_HEAD_BYTES, 'v'));
  EXPECT_EQ(mask_dates(client.read_until_close()),
            automatic_reply("HTTP/1.1 431 Request Header Fields Too Large"));
}

TEST_F(ConnectionTest, Http10KeepAliveStaysOpenAndLaterErrorsSpeakHttp10) {
  Client client(server_.port());
  client.send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(mask_dates(client.read_replies(1)),
            fallback_reply("HTTP/1.0", "/x", "connection: keep-alive\r\n"));
  client.send("GET / HTTP/9.9\r\n\r\n");
  EXPECT_EQ(mask_dates(client.read_until_close()), automatic_reply("HTTP/1.0 400 Bad Request"));
}

TEST_F(ConnectionTest, HeadGetsFieldsOnly) {
  Client client(server_.port());
  client.send("HEAD / HTTP/1.1\r\n\r\nHEAD /nowhere HTTP/1.1\r\n\r\n");
  const std::string replies = mask_dates(client.read_replies(2, /*head=*/true));
  const std::string page_head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " +
      std::to_string(pages::ROOT_PAGE.size()) + "\r\ndate: <date>\r\n\r\n";
  const std::string fallback = fallback_reply("HTTP/1.1", "/nowhere");
  EXPECT_EQ(replies, page_head + fallback.substr(0, fallback.find("\r\n\r\n") + 4));
  EXPECT_TRUE(client.stays_silent(200));
}

TEST_F(ConnectionTest, PageGetSendsTheWholeDocument) {
  Client client(server_.port());
  client.send("GET /assets/sk8 HTTP/1.1\r\nRange: bytes=0-3\r\n\r\n");
  const std::string reply = client.read_replies(1);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(reply.ends_with(std::string("\r\n\r\n") + std::string(pages::SK8_PAGE)));
}

TEST_F(ConnectionTest, SmallBodyArrivingWithItsHeadIsDiscardedAndTheConnectionStays) {
  Client client(server_.port());
  client.send("POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(mask_dates(client.read_replies(2)),
            fallback_reply("HTTP/1.1", "/a") + fallback_reply("HTTP/1.1", "/b"));
  client.send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(mask_dates(client.read_replies(1)), fallback_reply("HTTP/1.1", "/c"));
  EXPECT_FALSE(client.closed_by_server(200));
}

TEST_F(ConnectionTest, HeldBackBodyUnderExpectContinueGetsNoInterimReplyAndCloses) {
  Client client(server_.port());
  client.send("POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  const std::string all = client.read_until_close();
  EXPECT_EQ(all.find("100 Continue"), std::string::npos);
  EXPECT_EQ(mask_dates(all), fallback_reply("HTTP/1.1", "/up"));
}

TEST_F(ConnectionTest, ContentLengthWithTransferEncodingClosesAfterTheReply) {
  Client client(server_.port());
  client.send(
      "POST /te HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n");
  EXPECT_EQ(mask_dates(client.read_until_close()), fallback_reply("HTTP/1.1", "/te"));
}

TEST_F(ConnectionTest, SomeInputIsClosedWithoutAByte) {
  const struct {
    std::string_view name;
    std::string_view sent;
    bool half_close;  // the client ends its sending direction after it
  } cases[] = {
      {"a request whose client half-closes before the reply loses it", "GET /x HTTP/1.1\r\n\r\n",
       true},
      {"the end of the stream between requests is a quiet close", "\r\n\r\n", true},
      {"the HTTP/2 preface", http::HTTP2_PREFACE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_.port());
    if (c.half_close) {
      client.send_and_end(c.sent);
    } else {
      client.send(c.sent);
    }
    EXPECT_TRUE(client.closed_by_server(5000));
    EXPECT_EQ(client.read_until_close(), "");
  }
}

TEST_F(ConnectionTest, RepliesOwedBeforeAPrefaceAreWrittenBeforeTheClose) {
  const std::string page = mask_dates([&] {
    Client probe(server_.port());
    probe.send("GET / HTTP/1.1\r\n\r\n");
    return probe.read_replies(1);
  }());
  const struct {
    std::string requests;
    std::string expected;
  } cases[] = {
      {"GET /x HTTP/1.1\r\n\r\n", fallback_reply("HTTP/1.1", "/x")},
      {"GET / HTTP/1.1\r\n\r\n", page},
      {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       fallback_reply("HTTP/1.1", "/a") + fallback_reply("HTTP/1.1", "/b")},
  };
  for (const auto& c : cases) {
    // One segment: the requests, then the preface; nothing is sent for the preface.
    Client client(server_.port());
    client.send(c.requests + std::string(http::HTTP2_PREFACE));
    EXPECT_EQ(mask_dates(client.read_until_close()), c.expected) << c.requests;
  }
}

TEST_F(ConnectionTest, PartialPrefaceIsWaitedFor) {
  Client client(server_.port());
  client.send("PRI * HTTP/2.0\r\n");
  EXPECT_TRUE(client.stays_silent(300));
  // The rest of the preface arrives later: still closed without a byte.
  client.send("\r\nSM\r\n\r\n");
  EXPECT_EQ(client.read_until_close(), "");
}

TEST_F(ConnectionTest, LowercaseMethodIsRoutedAsItsOwnMethod) {
  Client client(server_.port());
  client.send("get / HTTP/1.1\r\n\r\n");
  const std::string reply = mask_dates(client.read_replies(1));
  EXPECT_EQ(reply,
            "HTTP/1.1 405 Method Not Allowed\r\nallow: GET,HEAD\r\ncontent-length: 0\r\n"
            "date: <date>\r\n\r\n");
}

TEST_F(ConnectionTest, MountRequestsReachTheMountOverTheWire) {
  Client client(server_.port());
  client.send("GET /assets/js/app.js?v=2 HTTP/1.1\r\n\r\n");
  const std::string reply = mask_dates(client.read_replies(1));
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\ncontent-type: text/x-mount\r\ncontent-length: 14\r\n"
            "date: <date>\r\n\r\nfrom the mount");
  const auto seen = mount_->last();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->target.path, "/js/app.js");
  EXPECT_EQ(seen->target.query, "v=2");
}

TEST_F(ConnectionTest, AFloodOfPipelinedRequestsDoesNotStarveOthers) {
  // One worker: the flood and the other client share a thread. The recording
  // mount is handed each request on that thread as its connection reaches it,
  // so its record tells in which order the two connections got their turns.
  auto mount = std::make_shared<RecordingMount>();
  TestServer single(mount, 1);
  Client flood(single.port());
  Client other(single.port());
  for (Client* client : {&flood, &other}) {
    client->send("GET /ready HTTP/1.1\r\n\r\n");
    ASSERT_EQ(mask_dates(client->read_replies(1)), fallback_reply("HTTP/1.1", "/ready"));
  }

  // The bound: the other request, sent while the flood is being answered and
  // before its last BEHIND requests, is taken up before the flood's final
  // request, so behind fewer than BEHIND flood requests. A connection that
  // lets the others of its thread run every few requests lets it in after a
  // few dozen at most; one that answers all it has buffered first keeps it
  // waiting for the whole flood. As the tail is sent after the other request,
  // a fair server passes however slowly either side runs.
  constexpr int AHEAD = 5000;  // sent before the other request
  constexpr int BEHIND = 1000;
  std::string ahead;
  std::string behind;
  for (int i = 0; i < AHEAD; ++i) ahead += "GET /f HTTP/1.1\r\n\r\n";
  for (int i = 0; i < BEHIND; ++i) behind += "GET /f HTTP/1.1\r\n\r\n";
  behind += "GET /assets/last HTTP/1.1\r\nConnection: close\r\n\r\n";

  std::string flood_replies;
  {
    // The flood's replies are read all along, so that its connection does not
    // wait for the socket to take them; its last request closes it.
    std::jthread reader([&] { flood_replies = flood.read_until_close(60000); });
    flood.send(ahead);
    other.send("GET /assets/other HTTP/1.1\r\n\r\n");
    flood.send(behind);
    EXPECT_EQ(mask_dates(other.read_replies(1)), mount_reply());
  }

  std::vector<std::string> order;
  for (const http::Request& request : mount->requests()) order.emplace_back(request.target.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/other", "/last"}))
      << "the other request waited behind the whole flood";

  // The flood's replies, one by one: all of them, in order.
  const std::string flood_reply = fallback_reply("HTTP/1.1", "/f");
  int count = 0;
  for (std::size_t at = 0; at < flood_replies.size(); ++count) {
    const std::size_t next = flood_replies.find("HTTP/1.1 ", at + 1);
    ASSERT_EQ(mask_dates(flood_replies.substr(at, next - at)),
              count < AHEAD + BEHIND ? flood_reply : mount_reply())
        << "flood reply " << count;
    at = next;
  }
  EXPECT_EQ(count, AHEAD + BEHIND + 1);
}

}  // namespace
}  // namespace velmarin::testing
