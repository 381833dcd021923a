// exchange HOST PORT REPLIES
//
// Sends the bytes of standard input to HOST:PORT on one connection, reads
// REPLIES replies (bodies delimited by content-length; none without it) and
// writes them to standard output as received. Then it waits a moment more:
// bytes that follow are written too, and a connection that the server closes
// adds a last line "[connection closed]". Used to compare two servers'
// replies byte for byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "tool_support.hpp"

namespace {

constexpr int REPLY_WAIT_MS = 5000;  // for each piece of an expected reply
constexpr int AFTER_WAIT_MS = 300;   // for anything after the last one

/// Reads what arrives within `wait_ms`; false at the end of the stream.
bool receive(int fd, std::string& got, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return true;
  char chunk[65536];
  const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n < 0) bench::fail("recv");
  got.append(chunk, static_cast<std::size_t>(n));
  return n > 0;
}

/// The length of the whole reply at the start of `bytes`, or 0 while incomplete.
std::size_t complete_reply(const std::string& bytes) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  std::string head = bytes.substr(0, head_end + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t body = 0;
  const std::size_t field = head.find("\r\ncontent-length:");
  if (field != std::string::npos) body = std::strtoull(head.c_str() + field + 17, nullptr, 10);
  const std::size_t total = head_end + 4 + body;
  return bytes.size() >= total ? total : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: exchange HOST PORT REPLIES < request-bytes\n");
    return 2;
  }
  const std::string request((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    std::fprintf(stderr, "exchange: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) bench::fail("socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    bench::fail("connect");
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) bench::fail("send");
    sent += static_cast<std::size_t>(n);
  }

  std::string got;
  std::size_t replies_end = 0;
  bool open = true;
  for (long replies = std::atol(argv[3]); open && replies > 0;) {
    const std::size_t size = complete_reply(got.substr(replies_end));
    if (size > 0) {
      replies_end += size;
      --replies;
      continue;
    }
    const std::size_t before = got.size();
    open = receive(fd, got, REPLY_WAIT_MS);
    if (open && got.size() == before) break;  // nothing more came in time
  }
  while (open) {
    const std::size_t before = got.size();
    open = receive(fd, got, AFTER_WAIT_MS);
    if (open && got.size() == before) break;
  }
  if (!open) got += "\n[connection closed]\n";
  std::fwrite(got.data(), 1, got.size(), stdout);
  close(fd);
  return 0;
}
