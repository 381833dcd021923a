#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "runtime/run_blocking.hpp"
#include "runtime/thread_name.hpp"

namespace velmarin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, RunsJobsOffTheAwaitingThreadAndResumesOnIt) {
  BlockingPool pool(4, 4, 1000ms, "pool-test");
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
  BlockingPool pool(2, 2, 1000ms, "pool-test");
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
  BlockingPool pool(4, 4, 50ms, "pool-test");
  std::atomic<bool> ran = false;
  pool.submit([&] { ran = true; });
  while (!ran.load()) std::this_thread::sleep_for(1ms);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPool, ABurstWaitsForTheRunningThreadInsteadOfWakingMore) {
  // One thread may run at a time; the stall guard is far away, so nothing
  // but the running thread may take the burst.
  BlockingPool pool(16, 1, 1000ms, "pool-test", std::chrono::milliseconds(60'000));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.submit([released] { released.wait(); });
  std::mutex mutex;
  std::set<std::thread::id> job_threads;
  std::atomic<int> done = 0;
  for (int i = 0; i < 50; ++i) {
    pool.submit([&] {
      std::lock_guard lock(mutex);
      job_threads.insert(std::this_thread::get_id());
      ++done;
    });
  }
  release.set_value();
  while (done.load() < 50) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(job_threads.size(), 1u);
  EXPECT_LE(pool.thread_count(), 2u);  // the running thread and the watcher
}

TEST(BlockingPool, WorkQueuedBehindAHeldUpJobGetsAThread) {
  struct Case {
    std::size_t max_threads;
    const char* what;
  };
  for (const Case& c : {Case{4, "another thread is started"},
                        Case{2, "the watcher takes the work over at the cap"}}) {
    SCOPED_TRACE(c.what);
    BlockingPool pool(c.max_threads, 1, 1000ms, "pool-test", 5ms);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool.submit([released] { released.wait(); });
    std::promise<void> second_ran;
    pool.submit([&] { second_ran.set_value(); });
    EXPECT_EQ(second_ran.get_future().wait_for(10s), std::future_status::ready);
    release.set_value();
  }
}

}  // namespace
}  // namespace velmarin::runtime
