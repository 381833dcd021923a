#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/run_blocking.hpp"
#include "runtime/thread_name.hpp"

namespace velmarin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, RunsJobsOffTheAwaitingThreadAndResumesOnIt) {
  BlockingPool pool(4, 1000ms, "pool-test");
  asio::io_context context;
  std::thread::id awaiting_thread;
  std::thread::id job_thread;
  std::thread::id resumed_thread;
  std::string job_thread_name;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        awaiting_thread = std::this_thread::get_id();
        const int answer = co_await run_blocking(pool, [&] {
          job_thread = std::this_thread::get_id();
          job_thread_name = current_thread_name();
          return 42;
        });
        EXPECT_EQ(answer, 42);
        resumed_thread = std::this_thread::get_id();
      },
      asio::detached);
  context.run();
  EXPECT_NE(job_thread, awaiting_thread);
  EXPECT_EQ(resumed_thread, awaiting_thread);
  EXPECT_EQ(job_thread_name, "pool-test");
}

TEST(BlockingPool, QueuesWorkBeyondItsCap) {
  BlockingPool pool(2, 1000ms, "pool-test");
  std::atomic<int> running = 0;
  std::atomic<int> most_running = 0;
  std::atomic<int> done = 0;
  for (int i = 0; i < 8; ++i) {
    pool.submit([&] {
      const int now = ++running;
      int seen = most_running.load();
      while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      ++done;
    });
  }
  while (done.load() < 8) std::this_thread::sleep_for(5ms);
  EXPECT_LE(most_running.load(), 2);
  EXPECT_LE(pool.thread_count(), 2u);
}

TEST(BlockingPool, IdleThreadsEnd) {
  BlockingPool pool(4, 50ms, "pool-test");
  std::atomic<bool> ran = false;
  pool.submit([&] { ran = true; });
  while (!ran.load()) std::this_thread::sleep_for(1ms);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace velmarin::runtime
