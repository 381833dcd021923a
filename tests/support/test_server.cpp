/*
 * Runs the server inside the test process and gives tests a blocking client that shows them the
 * exact bytes of the replies. Starting goes from a listening socket on loopback, through a route
 * table that holds the mount, to serve_connections on the runtime, which the destructor shuts
 * down. The client reads in waits of at most 50 ms against a deadline; bytes that arrive beyond
 * what a call returns stay in `pending_` for the next one.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

#include "http/http_date.hpp"
#include "http/route_table.hpp"
#include "http/serve_connections.hpp"
#include "pages/page_handlers.hpp"
#include "recording_mount.hpp"

namespace velmarin::testing {

TestServer::TestServer(std::shared_ptr<const http::AssetService> mount, std::size_t workers,
                       runtime::BlockingPool::Clock::duration slow_call)
    : runtime_(workers, slow_call) {
  start(std::move(mount));
}

void TestServer::start(std::shared_ptr<const http::AssetService> mount) {
  // As in the program: a write to a socket the client has reset must not end
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!mount) mount = std::make_shared<RecordingMount>();
  auto routes = std::make_shared<const http::RouteTable>(pages::page_routes(), std::move(mount));
  // The socket is already listening when this is called, so a client may connect as soon as the
  // constructor returns.
  http::serve_connections(listen_on_loopback(port_), std::move(routes), runtime_);
}

TestServer::~TestServer() { runtime_.shutdown(); }

runtime::UniqueFd listen_on_loopback(unsigned short& port) {
  runtime::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in `address` is still 0, which lets the kernel choose one at bind; getsockname then
  // writes the choice back into the same struct.
  if (!listener.is_open() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener.get(), 1024) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot listen on the loopback interface");
  }
  port = ntohs(address.sin_port);
  return listener;
}

Client::Client(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A blocking send may still take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns
    // a connection the peer has reset into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Client::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

void Client::send_and_end(std::string_view bytes) {
  // Corked, the bytes wait in the socket and leave with the end of the stream.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
  send(bytes);
  shutdown_send();
}

namespace {
/// Reads what is available within the timeout; returns false on EOF/error/timeout.
bool read_some(int fd, std::string& into, int timeout_ms, bool* eof = nullptr) {
  pollfd p{fd, POLLIN, 0};
  // A timeout leaves `*eof` untouched, so a caller can tell a quiet connection from an ended one.
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) {
    // An orderly end (0) and an error such as a reset (-1) both count as the end.
    if (eof) *eof = true;
    return false;
  }
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

/// Length of the first complete reply in `bytes`, or 0 when incomplete.
std::size_t complete_reply_length(std::string_view bytes, bool head) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  // Keeps the CRLF of the last field line but not the empty line after it.
  const std::string_view fields = bytes.substr(0, end + 2);
  std::size_t body = 0;
  const auto at = fields.find("\r\ncontent-length: ");
  // "HTTP/1.1 " takes nine bytes, so the status code starts at offset 9.
  const bool no_body_status =
      fields.substr(9, 3) == "304" || fields.substr(9, 3) == "204" || fields.substr(9, 1) == "1";
  if (at != std::string_view::npos && !head && !no_body_status) {
    // 18 is the length of "\r\ncontent-length: "; stoull stops at the CR after the digits. With
    // the empty line found at 60 and a length of 5, the reply is 60 + 4 + 5 = 69 bytes.
    body = std::stoull(std::string(fields.substr(at + 18)));
  }
  if (bytes.size() < end + 4 + body) return 0;
  return end + 4 + body;
}
}  // namespace

std::string Client::read_until_close(int timeout_ms) {
  std::string all = std::move(pending_);
  pending_.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool eof = false;
  while (!eof && std::chrono::steady_clock::now() < deadline) {
    read_some(fd_, all, 50, &eof);
  }
  return all;
}

std::string Client::read_replies(int count, bool head, int timeout_ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (count > 0) {
    // Replies already buffered are taken before the socket or the deadline is looked at, as
    // several may come in one read. On a timeout the replies so far are returned and a partial one
    // stays in `pending_`.
    if (const std::size_t length = complete_reply_length(pending_, head)) {
      out.append(pending_, 0, length);
      pending_.erase(0, length);
      --count;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    read_some(fd_, pending_, 50);
  }
  return out;
}

bool Client::closed_by_server(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool eof = false;
  while (!eof && std::chrono::steady_clock::now() < deadline) {
    // Data in front of the end has to be read before the end shows; it is kept for later reads.
    read_some(fd_, pending_, 50, &eof);
  }
  return eof;
}

bool Client::stays_silent(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  // The end of the stream also makes the socket readable, so a closed connection does not count as
  // silent.
  return ::poll(&p, 1, timeout_ms) == 0;
}

std::string mask_dates(std::string reply) {
  std::size_t at = 0;
  while ((at = reply.find("\r\ndate: ", at)) != std::string::npos) {
    // Steps over "\r\ndate: ", eight bytes, to the value; the next search starts there and so
    // cannot find the same line again.
    at += 8;
    const std::string value = reply.substr(at, http::HTTP_DATE_LENGTH);
    EXPECT_TRUE(http::read_http_date(value).has_value()) << value;
    EXPECT_EQ(reply.compare(at + http::HTTP_DATE_LENGTH, 2, "\r\n"), 0);
    reply.replace(at, http::HTTP_DATE_LENGTH, "<date>");
  }
  return reply;
}

}  // namespace velmarin::testing
