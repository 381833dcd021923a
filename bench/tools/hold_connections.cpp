// hold-connections HOST PORT COUNT PATH HOLD_SECONDS
//
// Opens COUNT keep-alive connections to HOST:PORT, sends one GET PATH on each
// and reads its reply completely, then prints "ready COUNT" and keeps every
// connection open and idle until HOLD_SECONDS have passed (or it is killed).
// Used to measure the server's memory per idle connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tool_support.hpp"

namespace {

constexpr std::size_t BATCH = 200;

int open_connection(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) bench::fail("socket");
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    bench::fail("connect");
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) bench::fail("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// Reads one reply whose body is delimited by content-length.
void read_reply(int fd) {
  std::string got;
  char chunk[16384];
  std::size_t head_end = std::string::npos;
  std::size_t body_length = 0;
  for (;;) {
    if (head_end != std::string::npos && got.size() >= head_end + 4 + body_length) return;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) bench::fail("recv (reply incomplete or connection closed)");
    got.append(chunk, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = got.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t field = head.find("\r\ncontent-length:");
        if (field != std::string::npos)
          body_length = std::strtoull(head.c_str() + field + 17, nullptr, 10);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: hold-connections HOST PORT COUNT PATH HOLD_SECONDS\n");
    return 2;
  }
  bench::raise_descriptor_limit();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    std::fprintf(stderr, "hold-connections: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const std::size_t count = std::strtoull(argv[3], nullptr, 10);
  const std::string request =
      std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: " + argv[1] + ":" + argv[2] + "\r\n\r\n";
  const int hold_seconds = std::atoi(argv[5]);

  // In batches, so that the listen backlog never overflows.
  std::vector<int> fds;
  fds.reserve(count);
  while (fds.size() < count) {
    const std::size_t first = fds.size();
    const std::size_t last = std::min(count, first + BATCH);
    for (std::size_t i = first; i < last; ++i) fds.push_back(open_connection(address));
    for (std::size_t i = first; i < last; ++i) send_all(fds[i], request);
    for (std::size_t i = first; i < last; ++i) read_reply(fds[i]);
  }
  std::printf("ready %zu\n", fds.size());
  std::fflush(stdout);

  // Idle until the time is up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hold_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    poll(nullptr, 0, 200);
  }
  for (const int fd : fds) close(fd);
  return 0;
}
