// Telling a thread that waits on the world in a system call (a disk, a pipe)
// from one that runs, waits for a processor, or waits on a lock of this
// process: what the blocking pool goes by to call a job held up.

#include "runtime/thread_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace velmarin::runtime {
namespace {

using namespace std::chrono_literals;

/// Whether `id` is found waiting outside in any of a few looks.
bool seen_waiting_outside(int id) {
  for (int look = 0; look < 200; ++look) {
    if (thread_waits_outside(id)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

/// Runs `body` on a thread of its own and hands its id to `check`; `finish`
/// then ends the body.
template <typename Body, typename Check, typename Finish>
void with_thread(Body body, Check check, Finish finish) {
  std::promise<int> id;
  std::thread thread([&] {
    id.set_value(current_thread_id());
    body();
  });
  check(id.get_future().get());
  finish();
  thread.join();
}

TEST(ThreadState, AThreadInASystemCallOnTheWorldWaitsOutside) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  with_thread(
      [&] {
        char byte;
        [[maybe_unused]] const auto n = ::read(pipe_ends[0], &byte, 1);
      },
      [](int id) { EXPECT_TRUE(seen_waiting_outside(id)); },
      [&] { [[maybe_unused]] const auto n = ::write(pipe_ends[1], "x", 1); });
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(ThreadState, ABusyThreadOrOneOnALockOfThisProcessDoesNot) {
  std::atomic<bool> stop = false;
  with_thread(
      [&] {
        while (!stop.load()) {
        }
      },
      [](int id) { EXPECT_FALSE(seen_waiting_outside(id)); }, [&] { stop = true; });

  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;
  with_thread(
      [&] {
        std::unique_lock lock(mutex);
        condition.wait(lock, [&] { return done; });
      },
      [](int id) { EXPECT_FALSE(seen_waiting_outside(id)); },
      [&] {
        {
          std::lock_guard lock(mutex);
          done = true;
        }
        condition.notify_one();
      });
}

TEST(ThreadState, AThreadThatCannotBeFoundDoesNot) {
  EXPECT_FALSE(thread_waits_outside(0x7ffffff0));
}

}  // namespace
}  // namespace velmarin::runtime
