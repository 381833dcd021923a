#include "runtime/blocking_pool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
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
using Clock = BlockingPool::Clock;

/// The limit of these tests: looks are made at chosen instants, so time
/// passes only as a test says.
constexpr Clock::duration SLOW = 5ms;

/// A job that holds its thread until released: inside a blocking call (as on
/// a slow disk), or outside any (working, or waiting for a lock or a
/// processor, which the pool cannot tell apart and need not).
class Held {
 public:
  enum class Where { in_a_call, in_no_call };

  explicit Held(Where where = Where::in_a_call) : where_(where) {}

  UniqueFunction job() {
    // What the job touches it shares: the job may outlive this object.
    return [where = where_, started = started_, released = release_.get_future().share()] {
      if (where == Where::in_a_call) {
        const BlockingCall call;
        started->set_value();
        released.wait();
      } else {
        started->set_value();
        released.wait();
      }
    };
  }
  /// Waits until the job has begun (and, in a call, is inside it).
  bool started_within(std::chrono::milliseconds wait) {
    return started_future_.wait_for(wait) == std::future_status::ready;
  }
  void release() { release_.set_value(); }

 private:
  Where where_;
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

/// Waits until the pool has `count` threads, or a while.
bool threads_become(const BlockingPool& pool, std::size_t count) {
  const auto deadline = Clock::now() + 10s;
  while (pool.thread_count() != count && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return pool.thread_count() == count;
}

TEST(BlockingPool, RunsJobsOffTheWaitingThreadUnderItsName) {
  BlockingPool pool(4, 1000ms, "pool-test");
  BlockingPool::Lane& lane = pool.add_lane();
  const std::thread::id waiting_thread = std::this_thread::get_id();
  std::thread::id job_thread;
  std::string job_thread_name;
  const int answer = run_blocking(pool, lane, [&] {
    job_thread = std::this_thread::get_id();
    job_thread_name = current_thread_name();
    return 42;
  });
  EXPECT_EQ(answer, 42);
  EXPECT_NE(job_thread, waiting_thread);
  EXPECT_EQ(job_thread_name, "pool-test");
}

TEST(BlockingPool, ALanesThreadRunsItsJobsWhereTheyWereHandedOver) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  BlockingPool pool(4, 1000ms, "pool-test");
  BlockingPool::Lane& lane = pool.add_lane();
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (!CPU_ISSET(processor, &allowed)) continue;
    SCOPED_TRACE(processor);
    std::promise<int> ran_on;
    std::vector<UniqueFunction> jobs;
    jobs.emplace_back([&ran_on] { ran_on.set_value(::sched_getcpu()); });
    pool.submit_all(lane, jobs, processor);
    EXPECT_EQ(ran_on.get_future().get(), processor);
  }
}

TEST(BlockingPool, ALanesJobsRunInTurnOnOneThread) {
  // However many come, and whatever the first waits for, a burst with no
  // look of the owner goes through the one thread that took the first.
  BlockingPool pool(16, 1000ms, "pool-test", SLOW);
  BlockingPool::Lane& lane = pool.add_lane();
  Held first;
  pool.submit(lane, first.job());
  ASSERT_TRUE(first.started_within(10s));
  std::mutex mutex;
  std::set<std::thread::id> job_threads;
  std::atomic<int> done = 0;
  std::vector<UniqueFunction> burst;
  for (int i = 0; i < 50; ++i) {
    burst.emplace_back([&] {
      std::lock_guard lock(mutex);
      job_threads.insert(std::this_thread::get_id());
      ++done;
    });
  }
  pool.submit_all(lane, burst);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done.load(), 0) << "a job of the burst ran on another thread";
  first.release();
  while (done.load() < 50) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(job_threads.size(), 1u);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, AJobBehindAThreadSeenInOneBlockingCallAtLooksApartGetsAThread) {
  // Looks at chosen instants: only the same call, seen at two looks SLOW
  // apart, makes the job behind it get a thread. A thread in no call (at work,
  // or waiting for a processor or a lock) never counts.
  struct Case {
    const char* what;
    Held::Where first_job;
    Clock::duration second_look_after;
    bool second_runs;
  };
  const Case cases[] = {
      {"in one call, looks SLOW apart", Held::Where::in_a_call, SLOW, true},
      {"in one call, looks less than SLOW apart", Held::Where::in_a_call, SLOW - 1ns, false},
      {"in no call, looks far apart", Held::Where::in_no_call, 1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockingPool pool(16, 1000ms, "pool-test", SLOW);
    BlockingPool::Lane& lane = pool.add_lane();
    Held first(c.first_job);
    pool.submit(lane, first.job());
    ASSERT_TRUE(first.started_within(10s));
    Signal second;
    pool.submit(lane, second.job());
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(pool.look(lane, t0), t0 + SLOW) << "a job waits: looked at again SLOW later";
    EXPECT_FALSE(second.ran_within(20ms)) << "a thread for a job at the first look";
    pool.look(lane, t0 + c.second_look_after);
    EXPECT_EQ(second.ran_within(c.second_runs ? 10'000ms : 20ms), c.second_runs);
    EXPECT_EQ(pool.thread_count(), c.second_runs ? 2u : 1u);
    first.release();
    EXPECT_TRUE(second.ran_within(10s));
    EXPECT_EQ(pool.look(lane, t0 + 2h), Clock::time_point::max()) << "no job waits";
  }
}

TEST(BlockingPool, AThreadThatMovedToAnotherCallBetweenLooksStillCounts) {
  // Two quick calls in a row are not one slow one.
  BlockingPool pool(16, 1000ms, "pool-test", SLOW);
  BlockingPool::Lane& lane = pool.add_lane();
  std::promise<void> in_first;
  std::promise<void> go_on;
  std::promise<void> in_second;
  std::promise<void> done;
  pool.submit(lane, [&] {
    {
      const BlockingCall call;
      in_first.set_value();
      go_on.get_future().wait();
    }
    const BlockingCall call;
    in_second.set_value();
    done.get_future().wait();
  });
  in_first.get_future().wait();
  Signal waiting;
  pool.submit(lane, waiting.job());
  const Clock::time_point t0 = Clock::now();
  pool.look(lane, t0);
  go_on.set_value();
  in_second.get_future().wait();
  pool.look(lane, t0 + SLOW);  // sees the second call for the first time
  EXPECT_FALSE(waiting.ran_within(20ms));
  pool.look(lane, t0 + 2 * SLOW);  // and now for SLOW
  EXPECT_TRUE(waiting.ran_within(10s));
  done.set_value();
}

TEST(BlockingPool, ThreadsForBlockedCallsAreKeptAndTakenAgainNotStartedAgain) {
  // One thread a lane, plus one for each call blocked while jobs waited; once
  // those calls end the extra threads park, and the next blocked call takes
  // one of them instead of starting another.
  BlockingPool pool(16, 10'000ms, "pool-test", SLOW);
  BlockingPool::Lane& lane = pool.add_lane();
  Clock::time_point now = Clock::now();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Held blocked;
    pool.submit(lane, blocked.job());
    ASSERT_TRUE(blocked.started_within(10s));
    Signal behind;
    pool.submit(lane, behind.job());
    pool.look(lane, now);
    pool.look(lane, now += SLOW);
    EXPECT_TRUE(behind.ran_within(10s));
    EXPECT_EQ(pool.thread_count(), 2u);
    blocked.release();
    std::this_thread::sleep_for(100ms);  // for the blocked job's thread to park
    now += SLOW;
  }
}

TEST(BlockingPool, TheLanesParkedThreadTakesAJobAtOnceWhileTheRunningOneIsInACall) {
  // Parked in the lane already, it costs only its wake-up: no look is needed
  // while the thread that runs the lane is inside a call. One that is in no
  // call (at work, or waiting for a processor) is waited for.
  for (const Held::Where where : {Held::Where::in_a_call, Held::Where::in_no_call}) {
    const bool at_once = where == Held::Where::in_a_call;
    SCOPED_TRACE(at_once ? "the running thread in a call" : "the running thread in none");
    BlockingPool pool(16, 10'000ms, "pool-test", SLOW);
    BlockingPool::Lane& lane = pool.add_lane();
    // A blocked call, judged, leaves a second thread, which parks in the lane.
    Held first;
    pool.submit(lane, first.job());
    ASSERT_TRUE(first.started_within(10s));
    Signal behind;
    pool.submit(lane, behind.job());
    const Clock::time_point t0 = Clock::now();
    pool.look(lane, t0);
    pool.look(lane, t0 + SLOW);
    ASSERT_TRUE(behind.ran_within(10s));
    std::this_thread::sleep_for(50ms);  // for it to park
    // It runs the next job; the first, released, parks in the lane in turn.
    Held running(where);
    pool.submit(lane, running.job());
    ASSERT_TRUE(running.started_within(10s));
    first.release();
    std::this_thread::sleep_for(50ms);
    Signal next;
    pool.submit(lane, next.job());
    EXPECT_EQ(next.ran_within(at_once ? 10'000ms : 50ms), at_once);
    EXPECT_EQ(pool.thread_count(), 2u);
    running.release();
    EXPECT_TRUE(next.ran_within(10s));
  }
}

TEST(BlockingPool, ALaneNeverWaitsBehindAnother) {
  BlockingPool pool(16, 1000ms, "pool-test", SLOW);
  BlockingPool::Lane& one = pool.add_lane();
  BlockingPool::Lane& other = pool.add_lane();
  Held first;
  pool.submit(one, first.job());
  Signal same;
  pool.submit(one, same.job());
  Signal elsewhere;
  pool.submit(other, elsewhere.job());
  EXPECT_TRUE(elsewhere.ran_within(10s));
  EXPECT_FALSE(same.ran_within(50ms));
  first.release();
  EXPECT_TRUE(same.ran_within(10s));
}

TEST(BlockingPool, AtTheCapALaneGetsAThreadOfAnotherOnceOneIsFree) {
  // Two places, both taken by other lanes' jobs: a third lane's job waits
  // for one of them, whether it runs out of work while the job waits or was
  // parked already.
  struct Case {
    const char* what;
    bool parked_before;
  };
  for (const Case c : {Case{"out of work", false}, Case{"parked", true}}) {
    SCOPED_TRACE(c.what);
    BlockingPool pool(2, 10'000ms, "pool-test", SLOW);
    BlockingPool::Lane& first_lane = pool.add_lane();
    BlockingPool::Lane& second_lane = pool.add_lane();
    BlockingPool::Lane& third_lane = pool.add_lane();
    Held first;
    Held second;
    pool.submit(first_lane, first.job());
    pool.submit(second_lane, second.job());
    ASSERT_TRUE(first.started_within(10s));
    ASSERT_TRUE(second.started_within(10s));
    if (c.parked_before) {
      first.release();
      second.release();
      ASSERT_TRUE(threads_become(pool, 2));
    }
    Signal waiting;
    pool.submit(third_lane, waiting.job());
    if (!c.parked_before) {
      EXPECT_FALSE(waiting.ran_within(50ms)) << "a place beyond the cap";
      first.release();
    }
    EXPECT_TRUE(waiting.ran_within(10s));
    EXPECT_LE(pool.thread_count(), 2u);
    if (!c.parked_before) second.release();
  }
}

TEST(BlockingPool, BlockedCallsGetThreadsUpToTheCapAndTheRestWait) {
  // Every job blocks in a call and the owner looks SLOW apart each time:
  // each look gives the lane one more thread until the cap.
  constexpr int JOBS = 6;
  BlockingPool pool(3, 1000ms, "pool-test", SLOW);
  BlockingPool::Lane& lane = pool.add_lane();
  std::vector<std::unique_ptr<Held>> jobs;
  for (int i = 0; i < JOBS; ++i) {
    jobs.push_back(std::make_unique<Held>());
    pool.submit(lane, jobs.back()->job());
  }
  Clock::time_point now = Clock::now();
  for (int look = 0; look < 2 * JOBS; ++look) {
    pool.look(lane, now);
    now += SLOW;
    std::this_thread::sleep_for(5ms);  // for a thread brought to reach its call
  }
  int started = 0;
  for (auto& job : jobs) started += job->started_within(1ms) ? 1 : 0;
  EXPECT_EQ(started, 3);
  EXPECT_EQ(pool.thread_count(), 3u);
  for (auto& job : jobs) job->release();
}

TEST(BlockingPool, IdleThreadsEnd) {
  BlockingPool pool(4, 50ms, "pool-test");
  BlockingPool::Lane& lane = pool.add_lane();
  Signal done;
  pool.submit(lane, done.job());
  ASSERT_TRUE(done.ran_within(10s));
  EXPECT_TRUE(threads_become(pool, 0));
}

TEST(BlockingPool, JobsThatCannotRunAreDroppedUnrun) {
  BlockingPool pool(4, 1000ms, "pool-test");
  BlockingPool::Lane& lane = pool.add_lane();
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
  pool.submit(lane, [dropped = std::move(dropped), &ran] { ran = true; });
  EXPECT_TRUE(released.load());
  EXPECT_FALSE(ran.load());
  EXPECT_THROW(run_blocking(pool, lane, [] { return 1; }), std::future_error);
}

}  // namespace
}  // namespace velmarin::runtime
