// A look-up in the files that holds its pool thread up (as one on a slow disk
// does) must not hold up other replies: other requests get threads of their
// own, and a request that comes while its connection waits for a look-up is
// answered once that look-up is done.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/asset_service.hpp"
#include "slow_look_up_mount.hpp"
#include "test_server.hpp"

namespace velmarin::testing {
namespace {

using namespace std::chrono_literals;

/// How long the look-up of a path under /held/ holds its thread.
constexpr auto HELD_FOR = 2s;

/// Far below HELD_FOR, far above what a reply takes even under sanitizers.
constexpr auto PROMPTLY = 1s;

/// Every request needs a look-up on the blocking pool; one under /held/ keeps
/// its thread HELD_FOR.
std::shared_ptr<const http::AssetService> holding_mount() {
  return std::make_shared<const SlowLookUpMount>("/held/", HELD_FOR);
}

std::string get(std::string_view path) {
  return "GET /assets" + std::string(path) + " HTTP/1.1\r\n\r\n";
}

void expect_ok(const std::string& replies, int count) {
  std::string_view rest = replies;
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << replies.substr(0, 200);
    const std::size_t end = rest.find("\r\n\r\nok");
    ASSERT_NE(end, std::string_view::npos) << replies.substr(0, 200);
    rest.remove_prefix(end + 6);
  }
  EXPECT_TRUE(rest.empty()) << replies.substr(0, 200);
}

/// Sends a GET on a kept-alive connection and returns how long its reply took.
std::chrono::steady_clock::duration fetch(Client& client, std::string_view path) {
  const auto start = std::chrono::steady_clock::now();
  client.send(get(path));
  expect_ok(client.read_replies(1, false, 10'000), 1);
  return std::chrono::steady_clock::now() - start;
}

// One worker in each test, so that every connection shares its loop and the
// pool lane it hands its jobs to.

TEST(HeldUpPool, ALookUpThatHoldsItsThreadDelaysNoOtherReply) {
  TestServer server(holding_mount(), 1);
  Client held(server.port());
  held.send(get("/held/one"));
  Client second(server.port());
  EXPECT_LT(fetch(second, "/two"), PROMPTLY);
  EXPECT_LT(fetch(second, "/three"), PROMPTLY);
  Client third(server.port());
  EXPECT_LT(fetch(third, "/four"), PROMPTLY);
  // The held one is answered too, once its look-up is done.
  expect_ok(held.read_replies(1, false, 10'000), 1);
  EXPECT_LT(fetch(held, "/five"), PROMPTLY);
}

TEST(HeldUpPool, ARequestThatComesDuringALookUpIsAnsweredWhenItEnds) {
  TestServer server(holding_mount(), 1);
  Client client(server.port());
  client.send(get("/held/one"));
  // The next request arrives while the connection has lent its socket to
  // the look-up's job: its event must not be lost.
  std::this_thread::sleep_for(100ms);
  const auto sent = std::chrono::steady_clock::now();
  client.send(get("/two"));
  expect_ok(client.read_replies(2, false, 10'000), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, HELD_FOR + PROMPTLY);
}

}  // namespace
}  // namespace velmarin::testing
