// The worker's event loop: readiness reaches the right handler and never one
// that is gone, functions posted from other threads wake it, timers fire once.

#include "runtime/event_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velmarin::runtime {
namespace {

using namespace std::chrono_literals;

/// Records what the loop tells it; owns one end of a socket pair.
class Recorder final : public EventHandler {
 public:
  Recorder(UniqueFd fd, std::vector<std::string>& log, std::string name)
      : fd_(std::move(fd)), log_(log), name_(std::move(name)) {}
  void on_ready(std::uint32_t events) override {
    if ((events & EPOLLIN) != 0) log_.push_back(name_ + " readable");
  }
  void on_timer() override { log_.push_back(name_ + " timer"); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::vector<std::string>& log_;
  std::string name_;
};

struct SocketPair {
  UniqueFd ours;
  UniqueFd theirs;
};

SocketPair socket_pair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

TEST(EventLoop, ReadinessReachesItsHandlerAndNeverOneThatIsGone) {
  EventLoop loop;
  std::vector<std::string> log;
  SocketPair first = socket_pair();
  // The socket lives on elsewhere, as in a child between fork and exec: its
  // registration outlives the handler that closes its own descriptor.
  UniqueFd copy(::dup(first.ours.get()));
  auto* gone = new Recorder(std::move(first.ours), log, "gone");
  loop.adopt(gone);
  ASSERT_TRUE(loop.watch(gone->fd(), gone));
  loop.run_once(0ms);  // the first edges, writable
  loop.destroy(gone);

  // A new handler in the same slot, on another socket.
  SocketPair second = socket_pair();
  auto* alive = new Recorder(std::move(second.ours), log, "alive");
  loop.adopt(alive);
  ASSERT_TRUE(loop.watch(alive->fd(), alive));
  loop.run_once(0ms);

  ASSERT_EQ(::write(first.theirs.get(), "x", 1), 1);
  ASSERT_EQ(::write(second.theirs.get(), "y", 1), 1);
  loop.run_once(100ms);
  EXPECT_EQ(log, std::vector<std::string>{"alive readable"});
}

TEST(EventLoop, FunctionsPostedFromAnotherThreadRunInOrderOnTheLoop) {
  EventLoop loop;
  std::vector<int> ran;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      loop.post([&ran, &loop, i] {
        EXPECT_TRUE(loop.running_in_this_thread());
        ran.push_back(i);
      });
    }
    loop.post([&loop] { loop.stop(); });
  });
  loop.run();
  poster.join();
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
}

TEST(EventLoop, AnUnhurriedFunctionWakesTheLoopOnlyWhenItsHandlerMissedAnEvent) {
  // Posted unhurried while the loop waits, a function waits for the loop's
  // next round, unless an event came for its handler meanwhile: the loop has
  // passed over it then, and is woken.
  struct Case {
    bool event_missed;
    bool woken;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.event_missed ? "an event missed" : "no event missed");
    EventLoop loop;
    MissedEvents missed;
    if (c.event_missed) loop.note_missed_event(missed);
    bool ran = false;
    std::chrono::steady_clock::duration waited{};
    std::thread runner([&] {
      const auto start = std::chrono::steady_clock::now();
      loop.run_once(c.woken ? 10s : 300ms);
      waited = std::chrono::steady_clock::now() - start;
    });
    while (!loop.waiting_for_events()) std::this_thread::yield();
    loop.post_unhurried([&ran] { ran = true; }, missed);
    runner.join();
    EXPECT_TRUE(ran) << "it runs in the round that ends the wait";
    if (c.woken) {
      EXPECT_LT(waited, 5s);
    } else {
      EXPECT_GE(waited, 250ms) << "the loop was woken for it";
    }
  }
}

TEST(EventLoop, TimersFireOnceAfterTheirDelayUnlessCancelled) {
  EventLoop loop;
  std::vector<std::string> log;
  auto* fires = new Recorder(socket_pair().ours, log, "fires");
  auto* cancelled = new Recorder(socket_pair().ours, log, "cancelled");
  loop.adopt(fires);
  loop.adopt(cancelled);
  loop.set_timer(fires, 30ms);
  loop.set_timer(cancelled, 10ms);
  loop.cancel_timer(cancelled);
  const auto start = std::chrono::steady_clock::now();
  while (log.empty() && std::chrono::steady_clock::now() - start < 2s) loop.run_once(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  loop.run_once(50ms);
  EXPECT_EQ(log, std::vector<std::string>{"fires timer"});
}

}  // namespace
}  // namespace velmarin::runtime
