// Files on a disk whose opens are slow: the pool gives each waiting job a
// thread instead of queueing it behind the slow ones, judging from what it
// can see itself (the same holds with the kernel's list of the process's
// threads hidden; the test is run that way too).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "slow_look_up_mount.hpp"
#include "test_server.hpp"

namespace velmarin::testing {
namespace {

using namespace std::chrono_literals;

/// How long a slow open takes.
constexpr std::chrono::milliseconds SLOW_OPEN{1000};

class SlowDisk : public ::testing::Test {
 protected:
  // A path under /slow/ takes SLOW_OPEN to open.
  TestServer server_{std::make_shared<const SlowLookUpMount>("/slow/", SLOW_OPEN)};
};

std::string get(std::string_view path) {
  return "GET /assets" + std::string(path) + " HTTP/1.1\r\n\r\n";
}

TEST_F(SlowDisk, ManySlowOpensAtOnceTakeAboutAsLongAsOne) {
  constexpr int FILES = 200;
  std::vector<std::unique_ptr<Client>> clients;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < FILES; ++i) {
    clients.push_back(std::make_unique<Client>(server_.port()));
    clients.back()->send(get("/slow/" + std::to_string(i) + ".js"));
  }
  for (auto& client : clients) {
    ASSERT_TRUE(client->read_replies(1, false, 30'000).starts_with("HTTP/1.1 200 OK\r\n"));
  }
  // Queued behind each other, they would take FILES / workers times as long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * SLOW_OPEN);
}

TEST_F(SlowDisk, AFastFileIsNotHeldUpBySlowOpensInFlight) {
  constexpr int SLOW_FILES = 40;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < SLOW_FILES; ++i) {
    slow.push_back(std::make_unique<Client>(server_.port()));
    slow.back()->send(get("/slow/" + std::to_string(i) + ".js"));
  }
  Client fast(server_.port());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    fast.send(get("/fast.js"));
    ASSERT_TRUE(fast.read_replies(1, false, 30'000).starts_with("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, SLOW_OPEN / 2)
      << "the fast file waited for slow opens";
  for (auto& client : slow) {
    ASSERT_TRUE(client->read_replies(1, false, 30'000).starts_with("HTTP/1.1 200 OK\r\n"));
  }
}

}  // namespace
}  // namespace velmarin::testing
