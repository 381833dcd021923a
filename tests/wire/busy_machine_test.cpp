// The server on processors that other programs keep busy, as on a desktop
// running a build: jobs then wait for a processor, and a job that waits for a
// processor, or works on one, is in no blocking call, so a burst of requests
// makes no thread beyond one per lane of the blocking pool.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/asset_service.hpp"
#include "static_files/asset_mount.hpp"
#include "temp_directory.hpp"
#include "test_server.hpp"

namespace velmarin::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t WORKERS = 2;
constexpr int FILES = 8;
constexpr int REQUESTS_EACH = 3;

/// Processes of another program, each spinning on one of the given
/// processors until this object ends.
class ProcessorHogs {
 public:
  explicit ProcessorHogs(const std::vector<int>& processors) {
    for (const int processor : processors) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Only what is safe after a fork of a threaded process.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        for (;;) {
        }
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~ProcessorHogs() {
    for (const pid_t pid : children_) ::kill(pid, SIGKILL);
    for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  std::size_t count() const noexcept { return children_.size(); }

 private:
  std::vector<pid_t> children_;
};

/// The first `count` processors this process may use, or fewer.
std::vector<int> allowed_processors(std::size_t count) {
  cpu_set_t allowed;
  std::vector<int> processors;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return processors;
  for (int cpu = 0; cpu < CPU_SETSIZE && processors.size() < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
  }
  return processors;
}

/// Runs the calling thread on `processors` while it lives: threads it starts
/// meanwhile (the server's) keep them.
class PinnedThread {
 public:
  explicit PinnedThread(const std::vector<int>& processors) {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (const int processor : processors) CPU_SET(processor, &pinned);
    ::sched_setaffinity(0, sizeof pinned, &pinned);
  }
  ~PinnedThread() { ::sched_setaffinity(0, sizeof before_, &before_); }

 private:
  cpu_set_t before_{};
};

/// Every request needs a look-up on the pool, which works on a processor for
/// a while (about a millisecond of its own time) and makes no blocking call.
class WorkingMount final : public http::AssetService {
 public:
  http::Answer serve(const http::Request& request) const override {
    return http::FileStep{this, std::string(request.target.path)};
  }
  http::Reply look_up(const http::Request&, std::string) const noexcept override {
    const auto until = std::chrono::steady_clock::now() + 1ms;
    volatile unsigned sum = 0;
    while (std::chrono::steady_clock::now() < until) sum = sum + 1;
    http::Reply reply;
    reply.body = http::ReplyBody::constant(BODY);
    return reply;
  }
  static constexpr std::string_view BODY = "worked";
};

TEST(BusyMachine, ABurstBesideProgramsHoldingEveryProcessorMakesOneThreadPerLane) {
  // Jobs wait for the processors the other programs hold, and the pool's
  // threads with them; none is inside a blocking call that lasts (no disk is
  // slow here), so the rule keeps one thread per lane, however long the jobs
  // wait. The look-ups of files make their calls; so that a thread the
  // kernel preempts just as a call returns (which counts as inside the call
  // until the thread runs again, milliseconds on these processors) cannot
  // count, calls count as blocked only after an hour there.
  const std::vector<int> processors = allowed_processors(WORKERS);
  if (processors.size() < WORKERS) GTEST_SKIP() << "needs " << WORKERS << " processors";
  TempDirectory root;
  const std::string file_body(1024, 'j');
  std::filesystem::create_directories(root.path() / "assets");
  for (int i = 0; i < FILES; ++i) {
    std::ofstream(root.path() / "assets" / (std::to_string(i) + ".js")) << file_body;
  }
  struct Case {
    const char* what;
    std::shared_ptr<const http::AssetService> mount;
    runtime::BlockingPool::Clock::duration slow_call;
    std::string_view body;
    int connections;
  };
  const Case cases[] = {
      {"files", std::make_shared<static_files::AssetMount>((root.path() / "assets").string()), 1h,
       file_body, 200},
      {"look-ups that work on a processor, no call", std::make_shared<WorkingMount>(),
       runtime::SLOW_CALL, WorkingMount::BODY, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessorHogs hogs(processors);
    ASSERT_EQ(hogs.count(), processors.size());
    std::unique_ptr<TestServer> server;
    {
      const PinnedThread pinned(processors);
      server = std::make_unique<TestServer>(c.mount, WORKERS, c.slow_call);
    }
    const runtime::BlockingPool& pool = server->runtime().blocking_pool();
    std::atomic<bool> sampling = true;
    std::atomic<std::size_t> most_threads = 0;
    std::thread sampler([&] {
      while (sampling) {
        most_threads = std::max(most_threads.load(), pool.thread_count());
        std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < c.connections; ++i) {
      clients.push_back(std::make_unique<Client>(server->port()));
    }
    int right = 0;
    for (int round = 0; round < REQUESTS_EACH; ++round) {
      for (int i = 0; i < c.connections; ++i) {
        clients[i]->send("GET /assets/" + std::to_string(i % FILES) + ".js HTTP/1.1\r\n\r\n");
      }
      for (auto& client : clients) {
        const std::string reply = client->read_replies(1, false, 30'000);
        right += reply.starts_with("HTTP/1.1 200 OK\r\n") &&
                 reply.ends_with("\r\n\r\n" + std::string(c.body));
      }
    }
    sampling = false;
    sampler.join();
    EXPECT_EQ(right, c.connections * REQUESTS_EACH);
    EXPECT_LE(most_threads.load(), WORKERS) << "one lane per worker, one thread each";
  }
}

}  // namespace
}  // namespace velmarin::testing
