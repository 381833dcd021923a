// Telling a thread that sleeps in the kernel from one that runs or waits for
// a processor: what the blocking pool goes by to call a job held up.

#include "runtime/thread_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace velmarin::runtime {
namespace {

using namespace std::chrono_literals;

/// Runs `body` on a thread of its own, hands its id to `check` while the body
/// goes on, and ends the body with `stop`.
template <typename Body, typename Check>
void with_thread(Body body, Check check, std::atomic<bool>& stop) {
  std::promise<int> id;
  std::thread thread([&] {
    id.set_value(current_thread_id());
    body();
  });
  const int thread_id = id.get_future().get();
  check(thread_id);
  stop = true;
  thread.join();
}

TEST(ThreadState, ASleepingThreadIsNotRunnableAndABusyOneIs) {
  std::atomic<bool> stop = false;
  with_thread(
      [&] {
        while (!stop.load()) std::this_thread::sleep_for(1ms);
      },
      [](int id) {
        // Asleep nearly all the time: found so within a few looks.
        bool seen_asleep = false;
        for (int look = 0; look < 200 && !seen_asleep; ++look) {
          seen_asleep = !thread_is_runnable(id);
          std::this_thread::sleep_for(100us);
        }
        EXPECT_TRUE(seen_asleep);
      },
      stop);
  stop = false;
  with_thread(
      [&] {
        while (!stop.load()) {
        }
      },
      [](int id) {
        for (int look = 0; look < 20; ++look) EXPECT_TRUE(thread_is_runnable(id));
      },
      stop);
  EXPECT_TRUE(thread_is_runnable(current_thread_id()));
}

TEST(ThreadState, AThreadThatCannotBeFoundCountsAsRunnable) {
  // No thread of this process has this id: nothing may be concluded.
  EXPECT_TRUE(thread_is_runnable(0x7ffffff0));
}

}  // namespace
}  // namespace velmarin::runtime
