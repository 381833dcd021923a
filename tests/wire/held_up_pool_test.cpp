// A blocking-pool job that holds its thread up (as one on a slow disk does)
// must not hold up replies of other jobs: the reply that job wrote reaches
// its connection at once, and other requests get threads of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/asset_service.hpp"
#include "runtime/blocking_pool.hpp"
#include "test_server.hpp"

namespace velmarin::testing {
namespace {

using namespace std::chrono_literals;

/// How long the first job holds its thread after its reply.
constexpr auto HELD_FOR = 2s;

/// Far below HELD_FOR, far above what a reply takes even under sanitizers.
constexpr auto PROMPTLY = 1s;

/// A mount whose replies are written on the blocking pool, as the asset
/// mount's are. The job of the first request gives its loan back only after
/// a while (so that the client's next request arrives while the connection
/// waits for it), then keeps its thread for HELD_FOR, as if it had gone on
/// to a job on a slow disk.
class HoldingMount final : public http::AssetService {
 public:
  explicit HoldingMount(runtime::BlockingPool& pool) : pool_(pool) {}

  void serve(http::LoanBox loan) const noexcept override {
    const bool holds = !held_.exchange(true);
    http::LoanInJob job(std::move(loan), http::IfDropped::internal_error);
    try {
      pool_.submit([job = std::move(job), holds]() mutable {
        http::Reply reply;
        reply.status = 200;
        reply.body = http::ReplyBody::constant("ok");
        http::ReplyOutcome outcome = http::finish_reply(std::move(reply), job.loan());
        if (holds) std::this_thread::sleep_for(50ms);
        job.give_back(std::move(outcome));
        if (holds) std::this_thread::sleep_for(HELD_FOR);
      });
    } catch (...) {
      // No memory: the loan has gone back with its 500.
    }
  }

 private:
  runtime::BlockingPool& pool_;
  mutable std::atomic<bool> held_ = false;
};

/// Sends a GET on a kept-alive connection and returns how long its reply took.
std::chrono::steady_clock::duration fetch(Client& client, std::string_view path) {
  const auto start = std::chrono::steady_clock::now();
  client.send("GET /assets" + std::string(path) + " HTTP/1.1\r\n\r\n");
  const std::string reply = client.read_replies(1, false, 10'000);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 60);
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok"));
  return std::chrono::steady_clock::now() - start;
}

TEST(HeldUpPool, AJobThatHoldsItsThreadDelaysNoOtherReply) {
  // One worker, so that every connection shares its loop, and the pool it
  // has: one job may run at a time until one is held up.
  TestServer server(TestServer::MountFactory{[](runtime::Runtime& runtime) {
                      return std::make_shared<const HoldingMount>(runtime.blocking_pool());
                    }},
                    1);
  Client first(server.port());
  fetch(first, "/one");  // its job now holds its thread for a while
  // The next request came while the connection waited for its loan: it is
  // answered once the loan is back, not once the job that held it ends.
  EXPECT_LT(fetch(first, "/two"), PROMPTLY);
  // Another connection's request gets a thread of its own meanwhile.
  Client second(server.port());
  EXPECT_LT(fetch(second, "/three"), PROMPTLY);
  EXPECT_LT(fetch(first, "/four"), PROMPTLY);
}

}  // namespace
}  // namespace velmarin::testing
