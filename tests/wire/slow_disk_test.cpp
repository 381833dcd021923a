// Files on a disk whose opens are slow: the pool gives each waiting job a
// thread instead of queueing it behind the slow ones, judging from what it
// can see itself (the same holds with the kernel's list of the process's
// threads hidden; the test is run that way too).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/asset_service.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "test_server.hpp"

namespace velmarin::testing {
namespace {

using namespace std::chrono_literals;

/// How long a slow open takes.
constexpr std::chrono::milliseconds SLOW_OPEN{1000};

/// A mount on a slow disk: every request needs a look-up in the files, as a
/// file does at the asset mount, and a path under /slow/ takes SLOW_OPEN to
/// open; any other opens at once.
class SlowDiskMount final : public http::AssetService {
 public:
  http::Answer serve(const http::Request& request) const override {
    return http::FileStep{this, std::string(request.target.path)};
  }

  http::Reply look_up(const http::Request&, std::string path) const noexcept override {
    if (path.starts_with("/slow/")) std::this_thread::sleep_for(SLOW_OPEN);
    http::Reply reply;
    reply.status = 200;
    reply.body = http::ReplyBody::constant("ok");
    return reply;
  }
};

class SlowDisk : public ::testing::Test {
 protected:
  TestServer server_{std::make_shared<const SlowDiskMount>()};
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
