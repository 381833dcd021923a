// connection-per-request HOST PORT CONNECTIONS SECONDS STATUS [THREADS] < request-bytes
//
// Fetches as a browser does on connections it will not reuse: each of
// CONNECTIONS slots connects to HOST:PORT, sends the bytes of standard input,
// reads the whole reply (the head, then content-length bytes of body; a reply
// without content-length ends where the server closes the connection), closes
// the connection and starts again, for SECONDS. It never writes a second
// request into a connection, so a server that closes after its reply without
// saying "connection: close" costs no more than one that says it.
//
// One epoll loop over non-blocking sockets per thread (THREADS, default 1; the
// slots are shared out among them). At the end it prints one line in the form
// of bench/wrk/load.lua's summary:
//
//   RESULT requests=... duration_us=... bytes=... p50_us=... p99_us=... max_us=...
//          connect_errors=... read_errors=... write_errors=... timeouts=... wrong_status=...
//
// requests counts the replies read whole, wrong_status those of them whose
// status was not STATUS. A failed connect is a connect error; a reset, or a
// connection that ends before its reply is whole, a read error; a failed send
// a write error; a reply not whole within REPLY_TIMEOUT a time-out. Latency
// runs from the connect to the last byte of the reply.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "reply_head.hpp"
#include "tool_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto REPLY_TIMEOUT = std::chrono::seconds(2);  // wrk's default time-out
constexpr auto TIMEOUT_SCAN = std::chrono::milliseconds(50);
constexpr std::size_t READ_BYTES = 64 * 1024;  // one read buffer per thread
constexpr int MAX_EVENTS = 256;

struct Counts {
  std::uint64_t requests = 0, bytes = 0;
  std::uint64_t connect_errors = 0, read_errors = 0, write_errors = 0, timeouts = 0;
  std::uint64_t wrong_status = 0;
  std::vector<std::uint32_t> latencies_us;  // one per reply read whole

  void add(const Counts& other) {
    requests += other.requests;
    bytes += other.bytes;
    connect_errors += other.connect_errors;
    read_errors += other.read_errors;
    write_errors += other.write_errors;
    timeouts += other.timeouts;
    wrong_status += other.wrong_status;
    latencies_us.insert(latencies_us.end(), other.latencies_us.begin(), other.latencies_us.end());
  }
};

struct Settings {
  sockaddr_in address{};
  std::string request;
  int expected_status = 200;
  Clock::time_point deadline;
};

enum class State { Idle, Connecting, Sending, Reading };

struct Slot {
  int fd = -1;
  State state = State::Idle;
  Clock::time_point started;
  std::size_t sent = 0;
  std::string head;  // the head's bytes while it is incomplete
  bool head_done = false;
  bench::ReplyHead reply;
  long long body_got = 0;
  std::uint64_t bytes = 0;  // of this reply, head included
};

/// One thread's loop over its slots until the deadline.
class Loop {
 public:
  Loop(const Settings& settings, std::size_t slots)
      : settings_(settings), slots_(slots), buffer_(READ_BYTES) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) bench::fail("epoll_create1");
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    for (Slot& slot : slots_) end_connection(slot);
    close(epoll_);
  }

  Counts run() {
    epoll_event events[MAX_EVENTS];
    auto next_scan = Clock::now() + TIMEOUT_SCAN;
    for (;;) {
      const auto now = Clock::now();
      if (now >= settings_.deadline) break;
      bool idle = false;
      for (Slot& slot : slots_) {
        if (slot.state == State::Idle) idle = !start(slot) || idle;
      }
      if (now >= next_scan) {
        expire(now);
        next_scan = now + TIMEOUT_SCAN;
      }
      // A slot whose connect failed at once tries again without waiting.
      const auto wait = idle ? std::chrono::milliseconds(0)
                             : std::min(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            settings_.deadline - now) +
                                            std::chrono::milliseconds(1),
                                        std::chrono::milliseconds(TIMEOUT_SCAN));
      const int n = epoll_wait(epoll_, events, MAX_EVENTS, static_cast<int>(wait.count()));
      if (n < 0 && errno != EINTR) bench::fail("epoll_wait");
      for (int i = 0; i < n; ++i) {
        Slot& slot = slots_[events[i].data.u64];
        if (slot.state != State::Idle) advance(slot, events[i].events);
      }
    }
    return std::move(counts_);
  }

 private:
  /// Opens the slot's connection; false if the connect failed at once.
  bool start(Slot& slot) {
    slot = Slot{};
    slot.started = Clock::now();
    slot.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0) bench::fail("socket");
    const int connected = connect(slot.fd, reinterpret_cast<const sockaddr*>(&settings_.address),
                                  sizeof settings_.address);
    if (connected != 0 && errno != EINPROGRESS) {
      ++counts_.connect_errors;
      end_connection(slot);
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = static_cast<std::uint64_t>(&slot - slots_.data());
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.fd, &event) != 0) bench::fail("epoll_ctl");
    slot.state = connected == 0 ? State::Sending : State::Connecting;
    if (slot.state == State::Sending) advance(slot, EPOLLOUT);
    return true;
  }

  void advance(Slot& slot, std::uint32_t events) {
    if (slot.state == State::Connecting) {
      if (events & (EPOLLERR | EPOLLHUP)) {
        ++counts_.connect_errors;
        end_connection(slot);
        return;
      }
      if (!(events & EPOLLOUT)) return;
      slot.state = State::Sending;
    }
    if (slot.state == State::Sending) {
      const std::string& request = settings_.request;
      while (slot.sent < request.size()) {
        const ssize_t n =
            send(slot.fd, request.data() + slot.sent, request.size() - slot.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) return;  // the rest when it is writable again
        if (n < 0) {
          ++counts_.write_errors;
          end_connection(slot);
          return;
        }
        slot.sent += static_cast<std::size_t>(n);
      }
      slot.state = State::Reading;
    }
    if (slot.state == State::Reading && (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) {
      read_reply(slot);
    }
  }

  /// Reads what has arrived; ends the connection once the reply is whole or
  /// the connection has ended.
  void read_reply(Slot& slot) {
    for (;;) {
      const ssize_t n = recv(slot.fd, buffer_.data(), buffer_.size(), 0);
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) {
        ++counts_.read_errors;  // a reset, mostly
        end_connection(slot);
        return;
      }
      if (n == 0) {
        // The server closed: the end of a reply without content-length,
        // else a short one.
        if (slot.head_done && slot.reply.length < 0) {
          finish(slot);
        } else {
          ++counts_.read_errors;
          end_connection(slot);
        }
        return;
      }
      slot.bytes += static_cast<std::uint64_t>(n);
      if (take(slot, std::string_view(buffer_.data(), static_cast<std::size_t>(n)))) {
        finish(slot);
        return;
      }
    }
  }

  /// Takes bytes of the reply; true once it is whole.
  static bool take(Slot& slot, std::string_view bytes) {
    if (!slot.head_done) {
      // The head is usually whole in the first read: no copy then.
      std::string_view head = bytes;
      std::size_t from = 0;
      if (!slot.head.empty()) {
        from = slot.head.size() >= 3 ? slot.head.size() - 3 : 0;
        slot.head.append(bytes);
        head = slot.head;
      }
      const std::size_t end = head.find("\r\n\r\n", from);
      if (end == std::string_view::npos) {
        if (slot.head.empty()) slot.head.assign(bytes);
        return false;
      }
      slot.head_done = true;
      slot.reply = bench::parse_reply_head(head.substr(0, end));
      slot.body_got = static_cast<long long>(head.size() - (end + 4));
    } else {
      slot.body_got += static_cast<long long>(bytes.size());
    }
    return slot.reply.length >= 0 && slot.body_got >= slot.reply.length;
  }

  void finish(Slot& slot) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - slot.started);
    ++counts_.requests;
    counts_.bytes += slot.bytes;
    if (slot.reply.status != settings_.expected_status) ++counts_.wrong_status;
    counts_.latencies_us.push_back(static_cast<std::uint32_t>(us.count()));
    end_connection(slot);
  }

  void expire(Clock::time_point now) {
    for (Slot& slot : slots_) {
      if (slot.state != State::Idle && now - slot.started > REPLY_TIMEOUT) {
        ++counts_.timeouts;
        end_connection(slot);
      }
    }
  }

  static void end_connection(Slot& slot) {
    if (slot.fd >= 0) close(slot.fd);  // which also takes it off the epoll set
    slot.fd = -1;
    slot.state = State::Idle;
  }

  const Settings& settings_;
  std::vector<Slot> slots_;
  std::vector<char> buffer_;
  int epoll_ = -1;
  Counts counts_;
};

std::uint32_t percentile(std::vector<std::uint32_t>& values, double share) {
  if (values.empty()) return 0;
  const auto at = std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: connection-per-request HOST PORT CONNECTIONS SECONDS STATUS [THREADS]"
                 " < request-bytes\n");
    return 2;
  }
  Settings settings;
  settings.address.sin_family = AF_INET;
  settings.address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &settings.address.sin_addr) != 1) {
    std::fprintf(stderr, "connection-per-request: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const long connections = std::atol(argv[3]);
  const double seconds = std::atof(argv[4]);
  settings.expected_status = std::atoi(argv[5]);
  const long threads = argc == 7 ? std::atol(argv[6]) : 1;
  if (connections < 1 || seconds <= 0 || threads < 1 || threads > connections) {
    std::fprintf(stderr,
                 "connection-per-request: needs 1 <= THREADS <= CONNECTIONS, SECONDS > 0\n");
    return 2;
  }
  settings.request.assign(std::istreambuf_iterator<char>(std::cin),
                          std::istreambuf_iterator<char>());
  if (settings.request.empty()) {
    std::fprintf(stderr, "connection-per-request: no request bytes on standard input\n");
    return 2;
  }

  const auto begin = Clock::now();
  settings.deadline =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<Counts> results(static_cast<std::size_t>(threads));
  const auto run = [&](long index) {
    // The slots shared out as evenly as they go.
    const long slots = connections / threads + (index < connections % threads ? 1 : 0);
    Loop loop(settings, static_cast<std::size_t>(slots));
    results[static_cast<std::size_t>(index)] = loop.run();
  };
  std::vector<std::thread> others;
  for (long i = 1; i < threads; ++i) others.emplace_back(run, i);
  run(0);
  for (std::thread& thread : others) thread.join();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count();

  Counts total;
  for (const Counts& counts : results) total.add(counts);
  const std::uint32_t max_us =
      total.latencies_us.empty()
          ? 0
          : *std::max_element(total.latencies_us.begin(), total.latencies_us.end());
  const std::uint32_t p50 = percentile(total.latencies_us, 0.50);
  const std::uint32_t p99 = percentile(total.latencies_us, 0.99);
  std::printf(
      "RESULT requests=%llu duration_us=%lld bytes=%llu p50_us=%u p99_us=%u max_us=%u "
      "connect_errors=%llu read_errors=%llu write_errors=%llu timeouts=%llu wrong_status=%llu\n",
      static_cast<unsigned long long>(total.requests), static_cast<long long>(elapsed),
      static_cast<unsigned long long>(total.bytes), p50, p99, max_us,
      static_cast<unsigned long long>(total.connect_errors),
      static_cast<unsigned long long>(total.read_errors),
      static_cast<unsigned long long>(total.write_errors),
      static_cast<unsigned long long>(total.timeouts),
      static_cast<unsigned long long>(total.wrong_status));
  return 0;
}
