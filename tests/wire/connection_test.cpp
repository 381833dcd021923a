// The connection layer over real loopback sockets: automatic replies byte for
// byte, keep-alive rules, pipelining, HEAD, request bodies, half-close and the
// HTTP/2 preface.

#include <gtest/gtest.h>

#include <string>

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

std::string automatic_reply(std::string_view status_line) {
  return std::string(status_line) + "\r\ncontent-length: 0\r\ndate: <date>\r\n\r\n";
}

class ConnectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingMount> mount_ = std::make_shared<RecordingMount>();
  TestServer server_{mount_};
};

TEST_F(ConnectionTest, FallbackReplyCarriesTypeLengthAndDate) {
  Client client(server_.port());
  client.send("GET /x?y=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(mask_dates(client.read_replies(1)), fallback_reply("HTTP/1.1", "/x?y=1"));
  EXPECT_FALSE(client.closed_by_server(200));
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

TEST_F(ConnectionTest, Http10WithoutKeepAliveClosesAfterTheReply) {
  Client client(server_.port());
  client.send("GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(mask_dates(client.read_until_close()), fallback_reply("HTTP/1.0", "/x"));
}

TEST_F(ConnectionTest, Http10KeepAliveStaysOpenAndLaterErrorsSpeakHttp10) {
  Client client(server_.port());
  client.send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(mask_dates(client.read_replies(1)),
            fallback_reply("HTTP/1.0", "/x", "connection: keep-alive\r\n"));
  client.send("GET / HTTP/9.9\r\n\r\n");
  EXPECT_EQ(mask_dates(client.read_until_close()), automatic_reply("HTTP/1.0 400 Bad Request"));
}

TEST_F(ConnectionTest, ConnectionCloseEndsTheConnectionWithoutAField) {
  Client client(server_.port());
  client.send("GET /x HTTP/1.1\r\nConnection: Keep-Alive, CLOSE\r\n\r\n");
  EXPECT_EQ(mask_dates(client.read_until_close()), fallback_reply("HTTP/1.1", "/x"));
}

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  Client client(server_.port());
  client.send("GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n");
  EXPECT_EQ(mask_dates(client.read_replies(2)),
            fallback_reply("HTTP/1.1", "/first") + fallback_reply("HTTP/1.1", "/second"));
}

TEST_F(ConnectionTest, LeadingEmptyLinesAndBareLineFeedsAreAccepted) {
  Client client(server_.port());
  client.send("\r\n\n\r\nGET /lf HTTP/1.1\nHost: x\n\n");
  EXPECT_EQ(mask_dates(client.read_replies(1)), fallback_reply("HTTP/1.1", "/lf"));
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

TEST_F(ConnectionTest, HalfCloseBeforeTheReplyLosesIt) {
  Client client(server_.port());
  client.send("GET /x HTTP/1.1\r\n\r\n");
  client.shutdown_send();
  EXPECT_EQ(client.read_until_close(), "");
}

TEST_F(ConnectionTest, EndOfStreamBetweenRequestsIsAQuietClose) {
  Client client(server_.port());
  client.send("\r\n\r\n");
  client.shutdown_send();
  EXPECT_EQ(client.read_until_close(), "");
}

TEST_F(ConnectionTest, Http2PrefaceIsClosedWithoutAByte) {
  Client client(server_.port());
  client.send(http::HTTP2_PREFACE);
  EXPECT_EQ(client.read_until_close(), "");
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

TEST_F(ConnectionTest, RequestWithoutHostIsRoutedAndFragmentIsDropped) {
  Client client(server_.port());
  client.send("GET /a#b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(mask_dates(client.read_replies(1)), fallback_reply("HTTP/1.1", "/a"));
}

TEST_F(ConnectionTest, LowercaseMethodIsRoutedAsItsOwnMethod) {
  Client client(server_.port());
  client.send("get / HTTP/1.1\r\n\r\n");
  const std::string reply = mask_dates(client.read_replies(1));
  EXPECT_EQ(reply,
            "HTTP/1.1 405 Method Not Allowed\r\nallow: GET,HEAD\r\ncontent-length: 0\r\n"
            "date: <date>\r\n\r\n");
}

TEST_F(ConnectionTest, AbsoluteAndAsteriskFormsReachTheFallback) {
  Client client(server_.port());
  client.send("GET http://localhost:5500/x HTTP/1.1\r\n\r\nOPTIONS * HTTP/1.1\r\n\r\n");
  EXPECT_EQ(
      mask_dates(client.read_replies(2)),
      fallback_reply("HTTP/1.1", "http://localhost:5500/x") + fallback_reply("HTTP/1.1", "*"));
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
  // One worker: the flood and the other client share a thread.
  TestServer single(nullptr, 1);
  Client flood(single.port());
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += "GET /f HTTP/1.1\r\n\r\n";
  std::thread flooder([&] {
    for (int round = 0; round < 100; ++round) {
      flood.send(batch);
      flood.read_replies(64);
    }
  });
  Client other(single.port());
  for (int i = 0; i < 20; ++i) {
    other.send("GET /o HTTP/1.1\r\n\r\n");
    EXPECT_EQ(mask_dates(other.read_replies(1)), fallback_reply("HTTP/1.1", "/o"));
  }
  flooder.join();
}

}  // namespace
}  // namespace velmarin::testing
