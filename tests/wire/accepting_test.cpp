// Accepting on several workers: connections spread over them, and a failure
// that is not a connection's own pauses every one of them.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/asset_service.hpp"
#include "test_server.hpp"

namespace velmarin::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view REQUEST = "GET /assets/x HTTP/1.1\r\n\r\n";

/// A mount that answers at once and records on which thread each request
/// was served: the worker that accepted its connection.
class ThreadRecordingMount final : public http::AssetService {
 public:
  http::Answer serve(const http::Request&) const override {
    {
      std::lock_guard lock(mutex_);
      ++served_by_[std::this_thread::get_id()];
    }
    http::Reply reply;
    reply.status = 200;
    reply.body = http::ReplyBody::constant("ok");
    return reply;
  }

  http::Reply look_up(const http::Request&, std::string) const noexcept override {
    return http::Reply{500, {}, {}};  // never asked for: serve() makes no look-up
  }

  std::map<std::thread::id, int> served_by() const {
    std::lock_guard lock(mutex_);
    return served_by_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::thread::id, int> served_by_;
};

TEST(Accepting, ConnectionsOpenedOneAfterAnotherSpreadOverTheWorkers) {
  constexpr std::size_t WORKERS = 8;
  constexpr int CONNECTIONS = 200;
  auto mount = std::make_shared<ThreadRecordingMount>();
  TestServer server(mount, WORKERS);
  // Each stays open, on the worker that accepted it, until all are counted.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < CONNECTIONS; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send(REQUEST);
    ASSERT_TRUE(clients.back()->read_replies(1).starts_with("HTTP/1.1 200 OK\r\n"));
  }
  const std::map<std::thread::id, int> served_by = mount->served_by();
  EXPECT_EQ(served_by.size(), WORKERS);
  const double mean = static_cast<double>(CONNECTIONS) / WORKERS;
  for (const auto& [thread, count] : served_by) {
    EXPECT_LE(count, 1.5 * mean) << "one worker holds " << count << " of " << CONNECTIONS;
  }
}

/// The epoll instances of this process, each as a descriptor open on its
/// /proc/self/fdinfo entry, which a read from the start renders afresh: what
/// each instance watches can be seen without making a new descriptor.
std::vector<int> open_epoll_infos() {
  std::vector<int> infos;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return infos;
  while (const dirent* entry = ::readdir(fds)) {
    const std::string fd = entry->d_name;
    char target[64] = {};
    if (::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string_view(target) != "anon_inode:[eventpoll]") continue;
    const int info = ::open(("/proc/self/fdinfo/" + fd).c_str(), O_RDONLY | O_CLOEXEC);
    if (info >= 0) infos.push_back(info);
  }
  ::closedir(fds);
  return infos;
}

/// The descriptors an epoll instance watches, from its fdinfo entry.
std::set<int> watched_by(int info) {
  std::set<int> watched;
  char text[16384];
  const ssize_t n = ::pread(info, text, sizeof text - 1, 0);
  if (n <= 0) return watched;
  text[n] = '\0';
  for (const char* at = std::strstr(text, "tfd:"); at != nullptr;
       at = std::strstr(at + 4, "tfd:")) {
    watched.insert(std::atoi(at + 4));
  }
  return watched;
}

/// The descriptor that every worker's epoll instance watches: the listener.
int listener_of(const std::vector<int>& infos) {
  std::set<int> common = watched_by(infos.front());
  for (const int info : infos) {
    std::set<int> both;
    const std::set<int> watched = watched_by(info);
    std::set_intersection(common.begin(), common.end(), watched.begin(), watched.end(),
                          std::inserter(both, both.begin()));
    common = both;
  }
  return common.size() == 1 ? *common.begin() : -1;
}

/// How many sockets the process holds.
int open_socket_count() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(fds)) {
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) > 0) {
      count += std::string_view(target).starts_with("socket:");
    }
  }
  ::closedir(fds);
  return count;
}

/// The lowest descriptor number that is free: with the limit there, no new
/// descriptor can be made.
rlim_t lowest_free_descriptor() {
  const int probe = ::dup(0);
  ::close(probe);
  return static_cast<rlim_t>(probe);
}

/// A client socket made before descriptors run out, connected later.
int new_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool connect_to(int fd, unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

/// Whether a reply begins to arrive on `fd` within `wait`.
bool replied_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

/// In a process of its own (descriptor limits are the process's): four
/// workers; descriptors run out as a connection comes, and the worker that
/// meets the failure pauses (it stops watching the listener, which its epoll
/// instance shows). Descriptors are back at once, and another connection
/// comes: no worker may accept it before the pause ends. Returns what went
/// wrong, or nothing.
const char* pause_reaches_every_worker() {
  constexpr std::size_t WORKERS = 4;
  TestServer server(std::make_shared<ThreadRecordingMount>(), WORKERS);
  // Every worker serves first, so that nothing it does later is done for the
  // first time while descriptors are out (the undefined-behaviour sanitizer
  // needs one to check a call the first time).
  for (int i = 0; i < 8; ++i) {
    Client warm_up(server.port());
    warm_up.send(REQUEST);
    if (!warm_up.read_replies(1).starts_with("HTTP/1.1 200 OK\r\n")) return "not served";
  }
  // The workers close their ends of the warm-up connections when they see
  // the clients go; one closed after the limit is lowered would leave a
  // descriptor free for the connection that should find none. Then the
  // listener is the one socket left.
  const auto closed_by = std::chrono::steady_clock::now() + 5s;
  while (open_socket_count() != 1) {
    if (std::chrono::steady_clock::now() > closed_by) return "warm-up connections left open";
    std::this_thread::sleep_for(1ms);
  }
  const std::vector<int> epolls = open_epoll_infos();
  if (epolls.size() != WORKERS) return "not one epoll instance a worker";
  // A loop that takes its turn watches the listener anew, and for a moment
  // not at all: what is seen is taken for true once it holds a while.
  int listener = listener_of(epolls);
  for (int look = 0; listener < 0 && look < 100; ++look) {
    std::this_thread::sleep_for(1ms);
    listener = listener_of(epolls);
  }
  if (listener < 0) return "no listener watched by every worker";
  const auto all_watch = [&] {
    for (const int info : epolls) {
      if (watched_by(info).count(listener) == 0) return false;
    }
    return true;
  };
  const int first = new_socket();
  const int second = new_socket();
  if (first < 0 || second < 0) return "no sockets";
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlimit exhausted{lowest_free_descriptor(), limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &exhausted) != 0) return "cannot lower the limit";
  if (!connect_to(first, server.port())) return "cannot connect";
  ::send(first, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto failed_at = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) return "no worker met the failure";
    if (all_watch()) {
      std::this_thread::yield();
      continue;
    }
    failed_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20ms);
    if (!all_watch()) break;
  }
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot restore the limit";
  if (!connect_to(second, server.port())) return "cannot connect again";
  ::send(second, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL);
  if (replied_within(second, 500ms)) return "another worker accepted during the pause";
  if (!replied_within(second, 5000ms) || !replied_within(first, 5000ms)) {
    return "accepting did not resume";
  }
  if (std::chrono::steady_clock::now() - failed_at < 900ms) return "the pause was cut short";
  for (const int fd : epolls) ::close(fd);
  ::close(first);
  ::close(second);
  return nullptr;
}

TEST(Accepting, AFailureOtherThanAConnectionsOwnPausesEveryWorker) {
  if (::access("/proc/self/fdinfo", R_OK) != 0) {
    GTEST_SKIP() << "needs /proc/self/fdinfo to see what the workers watch";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const char* failure = pause_reaches_every_worker();
        if (failure != nullptr) std::fprintf(stderr, "%s\n", failure);
        std::_Exit(failure == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmarin::testing
