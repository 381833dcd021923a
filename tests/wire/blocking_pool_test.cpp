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

/// Limits no test reaches: only threads about to be free take the work.
constexpr HeldUpAfter NEVER_HELD_UP{std::chrono::hours(1), std::chrono::hours(1)};

/// A job counts as held up soon while the process is idle, never while it is busy.
constexpr HeldUpAfter SOON_UNLESS_BUSY{5ms, std::chrono::hours(1)};

/// The process as the pool sees it: no processor time used at all, or a
/// whole processor's all along.
std::chrono::nanoseconds process_idle() noexcept { return {}; }
std::chrono::nanoseconds process_busy() noexcept {
  return std::chrono::steady_clock::now().time_since_epoch();
}

/// A job that holds its thread until released; what it waits on (a lock,
/// a pipe, a child) is nothing the pool can see.
class Held {
 public:
  UniqueFunction job() {
    // What the job touches it shares: the job may outlive this object.
    return [started = started_, released = release_.get_future().share()] {
      started->set_value();
      released.wait();
    };
  }
  /// Waits until the job has begun.
  bool started_within(std::chrono::milliseconds wait) {
    return started_future_.wait_for(wait) == std::future_status::ready;
  }
  void release() { release_.set_value(); }

 private:
  std::shared_ptr<std::promise<void>> started_ = std::make_shared<std::promise<void>>();
  std::future<void> started_future_ = started_->get_future();
  std::promise<void> release_;
};

/// A job that says when it has run.
class Signal {
 public:
  UniqueFunction job() {
    return [ran = ran_] { ran->set_value(); };
  }
  bool ran_within(std::chrono::milliseconds wait) {
    return future_.wait_for(wait) == std::future_status::ready;
  }

 private:
  std::shared_ptr<std::promise<void>> ran_ = std::make_shared<std::promise<void>>();
  std::future<void> future_ = ran_->get_future();
};

TEST(BlockingPool, RunsJobsOffTheWaitingThreadUnderItsName) {
  BlockingPool pool(4, 1000ms, "pool-test");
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
  // Every job is held up long past the limit, so each would get a thread of
  // its own; the cap holds them to two, the watcher's place included.
  BlockingPool pool(2, 1000ms, "pool-test", {1ms, 1ms}, &process_idle);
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
  Signal done;
  pool.submit(done.job());
  ASSERT_TRUE(done.ran_within(10s));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPool, ABurstWaitsForTheRunningThreadInsteadOfWakingMore) {
  // No job counts as held up: nothing but the lane's running thread may
  // take the burst.
  BlockingPool pool(16, 1000ms, "pool-test", NEVER_HELD_UP);
  Held first;
  pool.submit(first.job());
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
  first.release();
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
  // A job that has run past the limit while the process is idle no longer
  // counts: queued jobs, submitted before or after it counted, each get a
  // thread while the first is still held. Each job blocks until all have
  // begun, so they all run at once or not at all.
  constexpr int JOBS = 6;
  Gate first;
  Gate rest;
  BlockingPool pool(16, 1000ms, "pool-test", SOON_UNLESS_BUSY, &process_idle);
  pool.submit([&first] { first.pass(); });
  std::atomic<int> begun = 0;
  auto job = [&] {
    ++begun;
    rest.pass();
  };
  for (int i = 0; i < JOBS / 2; ++i) pool.submit(job);
  std::this_thread::sleep_for(20ms);  // let some jobs count before the rest come
  for (int i = 0; i < JOBS / 2; ++i) pool.submit(job);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (begun.load() < JOBS && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(begun.load(), JOBS);
  rest.open(JOBS);
  first.open(1);
}

TEST(BlockingPool, ASecondJobBehindOneThatWaitsLongGetsAThreadUnlessAtTheCap) {
  // What the first job waits on (here a lock of this very process) is not
  // the pool's to know: while the process is idle, the second gets a thread
  // rather than wait behind it; at the cap, it waits for the first.
  struct Case {
    const char* what;
    std::size_t max_threads;
    bool runs_while_the_first_waits;
  };
  for (const Case c : {Case{"the process idle", 16, true}, Case{"at the cap", 1, false}}) {
    SCOPED_TRACE(c.what);
    BlockingPool pool(c.max_threads, 1000ms, "pool-test", SOON_UNLESS_BUSY, &process_idle);
    Held first;
    pool.submit(first.job());
    Signal second;
    pool.submit(second.job());
    EXPECT_EQ(second.ran_within(c.runs_while_the_first_waits ? 10'000ms : 50ms),
              c.runs_while_the_first_waits);
    first.release();
    EXPECT_TRUE(second.ran_within(10s));
  }
}

TEST(BlockingPool, WhileTheProcessIsBusyJobsCountAsHeldUpLaterAndGetThreadsOneAtATime) {
  // The process keeps a processor busy: the job in progress may only be
  // waiting for it, which a new thread would wait for too.
  constexpr auto LONGER_LIMIT = 300ms;
  BlockingPool pool(16, 1000ms, "pool-test", {1ms, LONGER_LIMIT}, &process_busy);
  Held first;
  pool.submit(first.job());
  Held second;
  pool.submit(second.job());
  Signal third;
  pool.submit(third.job());
  EXPECT_FALSE(second.started_within(100ms)) << "counted as held up while the process is busy";
  EXPECT_TRUE(second.started_within(10s)) << "never counted as held up";
  // The third waits for the second's job to count in turn.
  EXPECT_FALSE(third.ran_within(100ms)) << "a thread for each waiting job at once";
  EXPECT_TRUE(third.ran_within(10s));
  first.release();
  second.release();
}

TEST(BlockingPool, ALaneNeverWaitsBehindAnother) {
  // Nothing counts as held up, so a job of the same lane would wait: one of
  // another lane does not.
  BlockingPool pool(16, 1000ms, "pool-test", NEVER_HELD_UP);
  BlockingPool::Lane& other = pool.add_lane();
  Held first;
  pool.submit(first.job());
  Signal same;
  pool.submit(same.job());
  Signal elsewhere;
  pool.submit(other, elsewhere.job());
  EXPECT_TRUE(elsewhere.ran_within(10s));
  EXPECT_FALSE(same.ran_within(50ms));
  first.release();
  EXPECT_TRUE(same.ran_within(10s));
}

TEST(BlockingPool, AtTheCapALaneGetsAThreadOfAnotherOnceOneIsFree) {
  // Three places: the watcher's and two threads, both serving the common
  // lane. Another lane's job waits for one of them, whether it runs out of
  // work while the job waits or was parked already.
  struct Case {
    const char* what;
    bool parked_before;
  };
  for (const Case c : {Case{"out of work", false}, Case{"parked", true}}) {
    SCOPED_TRACE(c.what);
    BlockingPool pool(3, 10'000ms, "pool-test", SOON_UNLESS_BUSY, &process_idle);
    BlockingPool::Lane& other = pool.add_lane();
    Held first;
    Held second;
    pool.submit(first.job());
    pool.submit(second.job());
    ASSERT_TRUE(second.started_within(10s));  // the second held up behind the first
    Signal both_running;
    pool.submit(both_running.job());  // behind both: runs once one is free
    if (c.parked_before) {
      first.release();
      second.release();
      ASSERT_TRUE(both_running.ran_within(10s));
    }
    Signal waiting;
    pool.submit(other, waiting.job());
    if (!c.parked_before) {
      EXPECT_FALSE(waiting.ran_within(50ms)) << "a place beyond the cap";
      first.release();
    }
    EXPECT_TRUE(waiting.ran_within(10s));
    EXPECT_LE(pool.thread_count(), 3u);
    if (!c.parked_before) second.release();
  }
}

TEST(BlockingPool, JobsThatCannotRunAreDroppedUnrun) {
  BlockingPool pool(4, 1000ms, "pool-test");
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
