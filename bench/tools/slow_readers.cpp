// slow-readers HOST PORT SECONDS READERS SLOW_PATH SLOW_BYTES QUICK_PATH QUICK_BYTES
//
// Many clients on slow links download a large file while another asks for a
// small one now and then: how long the small one waits behind the large ones.
//
// READERS connections, each with a receive buffer of RECEIVE_BUFFER set before
// it connects, all connect at once and send `GET SLOW_PATH HTTP/1.1`; each
// then reads READ_BYTES once every READ_PERIOD (what it could not read in a
// turn, because it had not arrived, it may read as soon as it comes), so the
// server can only write as fast as the readers take it. Meanwhile one more
// keep-alive connection, opened and used once before the readers start, sends
// `GET QUICK_PATH` every QUICK_INTERVAL (a turn that comes while its reply is
// still out is skipped), and times each reply from its send to its last byte.
// After SECONDS every connection is closed, the readers' replies unfinished.
//
// Checked: a reader's head must be status 200 with a content-length of
// SLOW_BYTES, a quick reply status 200 with QUICK_BYTES of body. Prints one
// line, the quick replies' latency over the whole run and over its first
// FIRST_STRETCH (those sent then), and the settings above:
//
//   RESULT readers=... readers_ok=... reader_errors=... reader_bytes=... quick=... quick_wrong=...
//          quick_errors=... quick_skipped=... p50_us=... p99_us=... max_us=... first_quick=...
//          first_p50_us=... first_p99_us=... first_max_us=... duration_us=... read_bytes=...
//          read_period_ms=... receive_buffer=... receive_buffer_kernel=... quick_interval_ms=...
//
// readers_ok counts the readers whose head was right and that were still
// reading, without error, at the end; reader_errors those reset, ended by the
// server or with a wrong head.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
using std::chrono::milliseconds;

constexpr int RECEIVE_BUFFER = 64 * 1024;
constexpr long long READ_BYTES = 16 * 1024;
constexpr auto READ_PERIOD = milliseconds(1000);
constexpr auto QUICK_INTERVAL = milliseconds(20);
constexpr auto FIRST_STRETCH = milliseconds(1000);
constexpr std::size_t BUFFER_BYTES = 64 * 1024;
constexpr int MAX_EVENTS = 256;
constexpr int EXPECTED_STATUS = 200;
constexpr std::uint64_t QUICK_TAG = ~std::uint64_t{0};  // epoll's tag of the quick connection

std::uint32_t microseconds(Clock::duration d) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

struct Settings {
  sockaddr_in address{};
  Clock::duration run{};
  std::size_t readers = 0;
  std::string slow_request, quick_request;
  long long slow_bytes = 0, quick_bytes = 0;
};

enum class State { Connecting, Sending, Reading, Done };

struct Reader {
  int fd = -1;
  State state = State::Connecting;
  std::size_t sent = 0;
  long long allowance = READ_BYTES;  // bytes it may still read before the next turn
  bench::ReplyReader reply;
  bool failed = false;
};

struct Quick {
  int fd = -1;
  bool out = false;  // a request is out, its reply not yet whole
  Clock::time_point sent_at;
  Clock::time_point next;
  bench::ReplyReader reply;
};

struct Counts {
  std::uint64_t reader_bytes = 0;
  std::uint64_t quick = 0, quick_wrong = 0, quick_errors = 0, quick_skipped = 0;
  std::vector<std::uint32_t> all_us, first_us;
};

class Run {
 public:
  explicit Run(const Settings& settings)
      : settings_(settings), readers_(settings.readers), buffer_(BUFFER_BYTES) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) bench::fail("epoll_create1");
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    for (Reader& reader : readers_) {
      if (reader.fd >= 0) close(reader.fd);
    }
    if (quick_.fd >= 0) close(quick_.fd);
    close(epoll_);
  }

  void run() {
    open_quick();
    started_ = Clock::now();
    for (Reader& reader : readers_) open(reader);
    quick_.next = started_;
    auto next_turn = started_ + READ_PERIOD;
    const auto deadline = started_ + settings_.run;
    epoll_event events[MAX_EVENTS];
    for (;;) {
      auto now = Clock::now();
      if (now >= deadline) break;
      if (now >= next_turn) {
        for (Reader& reader : readers_) {
          reader.allowance += READ_BYTES;
          if (reader.state == State::Reading) read_some(reader);
        }
        next_turn += READ_PERIOD;
      }
      if (now >= quick_.next) send_quick(now);
      now = Clock::now();
      const auto wake = std::min({next_turn, quick_.next, deadline});
      const auto wait = std::chrono::ceil<milliseconds>(std::max(wake - now, Clock::duration{}));
      const int n = epoll_wait(epoll_, events, MAX_EVENTS, static_cast<int>(wait.count()));
      if (n < 0 && errno != EINTR) bench::fail("epoll_wait");
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == QUICK_TAG) {
          read_quick();
        } else {
          advance(readers_[events[i].data.u64], events[i].events);
        }
      }
    }
    duration_ = Clock::now() - started_;
  }

  void print() {
    std::size_t ok = 0, errors = 0;
    for (const Reader& reader : readers_) {
      if (reader.failed) {
        ++errors;
      } else if (reader.state == State::Reading || reader.state == State::Done) {
        ++ok;
      }
    }
    int kernel_buffer = 0;
    socklen_t size = sizeof kernel_buffer;
    if (!readers_.empty() && readers_[0].fd >= 0) {
      getsockopt(readers_[0].fd, SOL_SOCKET, SO_RCVBUF, &kernel_buffer, &size);
    }
    const std::uint32_t max_all = bench::largest(counts_.all_us);
    const std::uint32_t max_first = bench::largest(counts_.first_us);
    const std::size_t first_quick = counts_.first_us.size();
    std::printf(
        "RESULT readers=%zu readers_ok=%zu reader_errors=%zu reader_bytes=%llu quick=%llu "
        "quick_wrong=%llu quick_errors=%llu quick_skipped=%llu p50_us=%u p99_us=%u max_us=%u "
        "first_quick=%zu first_p50_us=%u first_p99_us=%u first_max_us=%u duration_us=%u "
        "read_bytes=%lld read_period_ms=%lld receive_buffer=%d receive_buffer_kernel=%d "
        "quick_interval_ms=%lld\n",
        readers_.size(), ok, errors, static_cast<unsigned long long>(counts_.reader_bytes),
        static_cast<unsigned long long>(counts_.quick),
        static_cast<unsigned long long>(counts_.quick_wrong),
        static_cast<unsigned long long>(counts_.quick_errors),
        static_cast<unsigned long long>(counts_.quick_skipped),
        bench::percentile(counts_.all_us, 0.50), bench::percentile(counts_.all_us, 0.99), max_all,
        first_quick, bench::percentile(counts_.first_us, 0.50),
        bench::percentile(counts_.first_us, 0.99), max_first, microseconds(duration_), READ_BYTES,
        static_cast<long long>(READ_PERIOD.count()), RECEIVE_BUFFER, kernel_buffer,
        static_cast<long long>(QUICK_INTERVAL.count()));
  }

 private:
  void watch(int fd, std::uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = tag;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) bench::fail("epoll_ctl");
  }

  void open(Reader& reader) {
    reader.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (reader.fd < 0) bench::fail("socket");
    // Before the connect, so that the window it offers is the small one from the start.
    if (setsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER) != 0) {
      bench::fail("setsockopt SO_RCVBUF");
    }
    const int connected = connect(reader.fd, reinterpret_cast<const sockaddr*>(&settings_.address),
                                  sizeof settings_.address);
    if (connected != 0 && errno != EINPROGRESS) return end(reader);
    watch(reader.fd, static_cast<std::uint64_t>(&reader - readers_.data()));
  }

  void advance(Reader& reader, std::uint32_t events) {
    if (reader.state == State::Done) return;
    if (reader.state == State::Connecting) {
      if (events & (EPOLLERR | EPOLLHUP)) return end(reader);
      if (!(events & EPOLLOUT)) return;
      reader.state = State::Sending;
    }
    if (reader.state == State::Sending) {
      const std::string& request = settings_.slow_request;
      while (reader.sent < request.size()) {
        const ssize_t n = send(reader.fd, request.data() + reader.sent,
                               request.size() - reader.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) return;
        if (n < 0) return end(reader);
        reader.sent += static_cast<std::size_t>(n);
      }
      reader.state = State::Reading;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) read_some(reader);
  }

  /// Reads what the reader may this turn and what has arrived.
  void read_some(Reader& reader) {
    while (reader.allowance > 0) {
      const auto want = static_cast<std::size_t>(
          std::min<long long>(reader.allowance, static_cast<long long>(buffer_.size())));
      const ssize_t n = recv(reader.fd, buffer_.data(), want, 0);
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) return end(reader);  // a reset, or the server ended the reply early
      reader.allowance -= n;
      counts_.reader_bytes += static_cast<std::uint64_t>(n);
      reader.reply.take(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
      if (reader.reply.head_done()) {
        const bench::ReplyHead& head = reader.reply.head();
        if (head.status != EXPECTED_STATUS || head.length != settings_.slow_bytes)
          return end(reader);
        if (reader.reply.whole()) {
          // A file small enough to be read whole in the run: done, not failed.
          close(reader.fd);
          reader.fd = -1;
          reader.state = State::Done;
          return;
        }
      }
    }
  }

  void end(Reader& reader) {
    if (reader.fd >= 0) close(reader.fd);
    reader.fd = -1;
    reader.state = State::Done;
    reader.failed = true;
  }

  /// The quick connection, connected and used once before the run, so that
  /// the run times replies alone.
  void open_quick() {
    quick_.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (quick_.fd < 0) bench::fail("socket");
    if (connect(quick_.fd, reinterpret_cast<const sockaddr*>(&settings_.address),
                sizeof settings_.address) != 0) {
      bench::fail("connect");
    }
    const std::string& request = settings_.quick_request;
    if (send(quick_.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      bench::fail("send");
    }
    while (!quick_.reply.whole()) {
      const ssize_t n = recv(quick_.fd, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) bench::fail("the first quick reply");
      quick_.reply.take(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    }
    quick_.reply.reset();
    if (fcntl(quick_.fd, F_SETFL, fcntl(quick_.fd, F_GETFL) | O_NONBLOCK) != 0)
      bench::fail("fcntl");
    watch(quick_.fd, QUICK_TAG);
  }

  void send_quick(Clock::time_point now) {
    while (quick_.next <= now) quick_.next += QUICK_INTERVAL;
    if (quick_.fd < 0) return;
    if (quick_.out) {
      ++counts_.quick_skipped;
      return;
    }
    const std::string& request = settings_.quick_request;
    // A request this small goes out whole into an empty send buffer.
    if (send(quick_.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return end_quick();
    }
    quick_.out = true;
    quick_.sent_at = now;
    read_quick();
  }

  void read_quick() {
    while (quick_.fd >= 0) {
      const ssize_t n = recv(quick_.fd, buffer_.data(), buffer_.size(), 0);
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0 || !quick_.out) return end_quick();
      const std::string_view bytes(buffer_.data(), static_cast<std::size_t>(n));
      if (quick_.reply.take(bytes) != bytes.size()) return end_quick();
      if (!quick_.reply.whole()) continue;
      const auto latency = microseconds(Clock::now() - quick_.sent_at);
      counts_.all_us.push_back(latency);
      if (quick_.sent_at - started_ < FIRST_STRETCH) counts_.first_us.push_back(latency);
      ++counts_.quick;
      const bench::ReplyHead& head = quick_.reply.head();
      if (head.status != EXPECTED_STATUS || head.length != settings_.quick_bytes) {
        ++counts_.quick_wrong;
      }
      quick_.reply.reset();
      quick_.out = false;
    }
  }

  void end_quick() {
    ++counts_.quick_errors;
    close(quick_.fd);
    quick_.fd = -1;
  }

  const Settings& settings_;
  std::vector<Reader> readers_;
  Quick quick_;
  std::vector<char> buffer_;
  int epoll_ = -1;
  Clock::time_point started_;
  Clock::duration duration_{};
  Counts counts_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: slow-readers HOST PORT SECONDS READERS SLOW_PATH SLOW_BYTES QUICK_PATH "
                 "QUICK_BYTES\n");
    return 2;
  }
  Settings settings;
  settings.address.sin_family = AF_INET;
  settings.address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &settings.address.sin_addr) != 1) {
    std::fprintf(stderr, "slow-readers: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const double seconds = std::atof(argv[3]);
  const long readers = std::atol(argv[4]);
  if (seconds <= 0 || readers < 0) {
    std::fprintf(stderr, "slow-readers: needs SECONDS > 0, READERS >= 0\n");
    return 2;
  }
  settings.run =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  settings.readers = static_cast<std::size_t>(readers);
  const std::string host = std::string("Host: ") + argv[1] + ":" + argv[2] + "\r\n\r\n";
  settings.slow_request = std::string("GET ") + argv[5] + " HTTP/1.1\r\n" + host;
  settings.slow_bytes = std::atoll(argv[6]);
  settings.quick_request = std::string("GET ") + argv[7] + " HTTP/1.1\r\n" + host;
  settings.quick_bytes = std::atoll(argv[8]);
  bench::raise_descriptor_limit();

  Run run(settings);
  run.run();
  run.print();
  return 0;
}
