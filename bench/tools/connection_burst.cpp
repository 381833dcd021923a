// connection-burst HOST PORT CONNECTIONS REQUESTS PATH BODY_BYTES
//
// A burst of new keep-alive connections, as when many pages open at once:
// all CONNECTIONS connect to HOST:PORT together, and each sends REQUESTS
// `GET PATH HTTP/1.1` one after another (the next once the reply is whole),
// then closes. Every reply is checked: status 200, a content-length of
// BODY_BYTES and exactly that many body bytes; a byte beyond a reply is an
// error, as this client never has two requests out on a connection. One epoll
// loop; it gives up after GIVE_UP. Prints one line:
//
//   RESULT connections=... requests=... right=... wrong=... connect_errors=... read_errors=...
//          write_errors=... timeouts=... duration_us=... p50_us=... p99_us=... max_us=...
//
// requests counts the replies read whole, right those of them that passed the
// check, wrong the others. A connection that fails, is reset, or ends before
// its last reply counts once among the errors of its kind; one still open at
// GIVE_UP counts as a time-out. Latency runs from a request's send to the last
// byte of its reply, for a connection's first request from its connect.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "latencies.hpp"
#include "reply_head.hpp"
#include "tool_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto GIVE_UP = std::chrono::seconds(60);
constexpr std::size_t READ_BYTES = 64 * 1024;
constexpr int MAX_EVENTS = 512;
constexpr int EXPECTED_STATUS = 200;

struct Counts {
  std::uint64_t requests = 0, right = 0, wrong = 0;
  std::uint64_t connect_errors = 0, read_errors = 0, write_errors = 0, timeouts = 0;
  std::vector<std::uint32_t> latencies_us;
};

enum class State { Connecting, Sending, Reading, Done };

struct Connection {
  int fd = -1;
  State state = State::Connecting;
  int replies = 0;  // read whole so far
  std::size_t sent = 0;
  Clock::time_point started;
  bench::ReplyReader reply;
};

class Burst {
 public:
  Burst(const sockaddr_in& address, std::string request, int requests, long long body_bytes)
      : address_(address),
        request_(std::move(request)),
        requests_(requests),
        body_bytes_(body_bytes),
        buffer_(READ_BYTES) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) bench::fail("epoll_create1");
  }
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;
  ~Burst() { close(epoll_); }

  Counts run(std::size_t connections) {
    connections_.resize(connections);
    for (Connection& connection : connections_) open(connection);
    const auto give_up = Clock::now() + GIVE_UP;
    epoll_event events[MAX_EVENTS];
    while (open_ > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      if (left.count() <= 0) break;
      const int n = epoll_wait(epoll_, events, MAX_EVENTS, static_cast<int>(left.count()) + 1);
      if (n < 0 && errno != EINTR) bench::fail("epoll_wait");
      for (int i = 0; i < n; ++i) advance(connections_[events[i].data.u64], events[i].events);
    }
    for (Connection& connection : connections_) {
      if (connection.state != State::Done) end(connection, &counts_.timeouts);
    }
    return std::move(counts_);
  }

 private:
  void open(Connection& connection) {
    connection.started = Clock::now();
    connection.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.fd < 0) bench::fail("socket");
    ++open_;
    if (connect(connection.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) !=
            0 &&
        errno != EINPROGRESS) {
      end(connection, &counts_.connect_errors);
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = static_cast<std::uint64_t>(&connection - connections_.data());
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.fd, &event) != 0) bench::fail("epoll_ctl");
  }

  void advance(Connection& connection, std::uint32_t events) {
    if (connection.state == State::Done) return;
    if (connection.state == State::Connecting) {
      if (events & (EPOLLERR | EPOLLHUP)) return end(connection, &counts_.connect_errors);
      if (!(events & EPOLLOUT)) return;
      connection.state = State::Sending;
    }
    if (connection.state == State::Sending && !send_request(connection)) return;
    if (connection.state == State::Reading) read_replies(connection);
  }

  /// Sends what is left of the request; false unless it is all out.
  bool send_request(Connection& connection) {
    while (connection.sent < request_.size()) {
      const ssize_t n = send(connection.fd, request_.data() + connection.sent,
                             request_.size() - connection.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) return false;
      if (n < 0) {
        end(connection, &counts_.write_errors);
        return false;
      }
      connection.sent += static_cast<std::size_t>(n);
    }
    connection.state = State::Reading;
    return true;
  }

  /// Reads until the socket has nothing more (the loop is edge-triggered),
  /// sending the next request whenever a reply is whole.
  void read_replies(Connection& connection) {
    for (;;) {
      const ssize_t n = recv(connection.fd, buffer_.data(), buffer_.size(), 0);
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) return end(connection, &counts_.read_errors);  // a reset, or an early end
      std::string_view bytes(buffer_.data(), static_cast<std::size_t>(n));
      if (connection.state != State::Reading) return end(connection, &counts_.read_errors);
      const std::size_t used = connection.reply.take(bytes);
      if (!connection.reply.whole()) continue;
      if (used != bytes.size()) return end(connection, &counts_.read_errors);
      finish_reply(connection);
      if (connection.state == State::Done) return;
      if (!send_request(connection)) return;
    }
  }

  void finish_reply(Connection& connection) {
    const auto now = Clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - connection.started);
    counts_.latencies_us.push_back(static_cast<std::uint32_t>(us.count()));
    ++counts_.requests;
    const bench::ReplyHead& head = connection.reply.head();
    const bool right = head.status == EXPECTED_STATUS && head.length == body_bytes_;
    ++(right ? counts_.right : counts_.wrong);
    connection.reply.reset();
    connection.sent = 0;
    connection.started = now;
    if (++connection.replies == requests_) {
      end(connection, nullptr);
    } else {
      connection.state = State::Sending;
    }
  }

  /// Closes the connection; COUNTER, if given, counts why it ended early.
  void end(Connection& connection, std::uint64_t* counter) {
    if (counter != nullptr) ++*counter;
    if (connection.fd >= 0) close(connection.fd);  // which also takes it off the epoll set
    connection.fd = -1;
    connection.state = State::Done;
    --open_;
  }

  const sockaddr_in address_;
  const std::string request_;
  const int requests_;
  const long long body_bytes_;
  std::vector<char> buffer_;
  std::vector<Connection> connections_;
  std::size_t open_ = 0;
  int epoll_ = -1;
  Counts counts_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: connection-burst HOST PORT CONNECTIONS REQUESTS PATH BODY_BYTES\n");
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    std::fprintf(stderr, "connection-burst: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const long connections = std::atol(argv[3]);
  const int requests = std::atoi(argv[4]);
  const long long body_bytes = std::atoll(argv[6]);
  if (connections < 1 || requests < 1 || body_bytes < 0) {
    std::fprintf(stderr, "connection-burst: needs CONNECTIONS >= 1, REQUESTS >= 1\n");
    return 2;
  }
  bench::raise_descriptor_limit();
  const std::string request =
      std::string("GET ") + argv[5] + " HTTP/1.1\r\nHost: " + argv[1] + ":" + argv[2] + "\r\n\r\n";

  const auto begin = Clock::now();
  Burst burst(address, request, requests, body_bytes);
  Counts counts = burst.run(static_cast<std::size_t>(connections));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count();
  const std::uint32_t max_us = bench::largest(counts.latencies_us);
  const std::uint32_t p50 = bench::percentile(counts.latencies_us, 0.50);
  const std::uint32_t p99 = bench::percentile(counts.latencies_us, 0.99);
  std::printf(
      "RESULT connections=%ld requests=%llu right=%llu wrong=%llu connect_errors=%llu "
      "read_errors=%llu write_errors=%llu timeouts=%llu duration_us=%lld p50_us=%u p99_us=%u "
      "max_us=%u\n",
      connections, static_cast<unsigned long long>(counts.requests),
      static_cast<unsigned long long>(counts.right), static_cast<unsigned long long>(counts.wrong),
      static_cast<unsigned long long>(counts.connect_errors),
      static_cast<unsigned long long>(counts.read_errors),
      static_cast<unsigned long long>(counts.write_errors),
      static_cast<unsigned long long>(counts.timeouts), static_cast<long long>(elapsed), p50, p99,
      max_us);
  return 0;
}
