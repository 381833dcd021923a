#include "runtime/blocking_pool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/run_blocking.hpp"
#include "runtime/thread_name.hpp"

namespace velmarin::runtime {
namespace {

using namespace std::chrono_literals;

/// A stall threshold no test reaches: only running threads take the work.
constexpr auto NEVER_HELD_UP = std::chrono::hours(1);

TEST(BlockingPool, RunsJobsOffTheWaitingThreadUnderItsName) {
  BlockingPool pool(4, 4, 1000ms, "pool-test");
  const std::thread::id waiting_thread = std::this_thread::get_id();
  std::thread::id job_thread;
  std::string job_thread_name;
  const int answer = run_blocking(pool, [&] {
    job_thread = std::this_thread::get_id();
    job_thread_name = current_thread_name();
    return 42;
  });
  EXPECT_EQ(answer, 42);
  EXPECT_NE(job_thread, waiting_thread);
  EXPECT_EQ(job_thread_name, "pool-test");
}

TEST(BlockingPool, QueuesWorkBeyondItsCap) {
  // Every job is held up long past the stall threshold, so each would get a
  // thread of its own; the cap holds them to two.
  BlockingPool pool(2, 1, 1000ms, "pool-test", 1ms);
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
  // One job may run at a time and no job counts as held up: nothing but the
  // running thread may take the burst.
  BlockingPool pool(16, 1, 1000ms, "pool-test", NEVER_HELD_UP);
  std::promise<void> release;
  pool.submit([released = release.get_future().share()] { released.wait(); });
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

/// A pipe whose reading end jobs block on, as on a slow disk, until bytes
/// are written to it.
class Gate {
 public:
  Gate() { EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
  ~Gate() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  /// Blocks in a read until a byte is let through.
  void pass() const {
    char byte = 0;
    while (::read(ends_[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  /// Lets `count` waiting (or later) readers through.
  void open(int count) const {
    const std::string bytes(static_cast<std::size_t>(count), 'x');
    EXPECT_EQ(::write(ends_[1], bytes.data(), bytes.size()), count);
  }

 private:
  int ends_[2] = {-1, -1};
};

TEST(BlockingPool, WorkQueuedBehindHeldUpJobsGetsThreadsOfItsOwn) {
  // One job may run at a time, but a job whose thread has waited in a system
  // call for longer than the stall threshold no longer counts: queued jobs,
  // submitted before or after the stall, each get a thread while the first
  // is still held. Each job blocks until all have begun, so they all run at
  // once or not at all.
  constexpr int JOBS = 6;
  Gate first;
  Gate rest;
  BlockingPool pool(16, 1, 1000ms, "pool-test", 5ms);  // ends before the gates close
  pool.submit([&first] { first.pass(); });
  std::atomic<int> begun = 0;
  auto job = [&] {
    ++begun;
    rest.pass();
  };
  for (int i = 0; i < JOBS / 2; ++i) pool.submit(job);
  std::this_thread::sleep_for(20ms);  // the first job is held up by now
  for (int i = 0; i < JOBS / 2; ++i) pool.submit(job);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (begun.load() < JOBS && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(begun.load(), JOBS);
  rest.open(JOBS);
  first.open(1);
}

TEST(BlockingPool, ASecondJobWaitsForTheFirstAtTheCapOrBehindALockOfThisProcess) {
  // At the cap no thread can be added. And a job that waits on a lock or
  // condition of this process waits for another of its threads, not on a
  // slow disk: the pool does not grow for it.
  struct Case {
    const char* what;
    std::size_t max_threads;
  };
  for (const Case c : {Case{"at the cap", 1}, Case{"behind a lock", 16}}) {
    SCOPED_TRACE(c.what);
    BlockingPool pool(c.max_threads, 1, 1000ms, "pool-test", 1ms);
    std::promise<void> release;
    pool.submit([released = release.get_future().share()] { released.wait(); });
    std::this_thread::sleep_for(20ms);  // long past the stall threshold
    std::promise<void> second_ran;
    pool.submit([&] { second_ran.set_value(); });
    std::future<void> second = second_ran.get_future();
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
  }
}

TEST(BlockingPool, JobsThatCannotRunAreDroppedUnrun) {
  BlockingPool pool(4, 4, 1000ms, "pool-test");
  pool.stop();
  // What a dropped job holds is released, which is how it reports back.
  struct Dropped {
    explicit Dropped(std::atomic<bool>& flag) : flag_(flag) {}
    ~Dropped() { flag_ = true; }
    std::atomic<bool>& flag_;
  };
  std::atomic<bool> released = false;
  std::atomic<bool> ran = false;
  auto dropped = std::make_shared<Dropped>(released);
  pool.submit([dropped = std::move(dropped), &ran] { ran = true; });
  EXPECT_TRUE(released.load());
  EXPECT_FALSE(ran.load());
  EXPECT_THROW(run_blocking(pool, [] { return 1; }), std::future_error);
}

}  // namespace
}  // namespace velmarin::runtime
