#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/asset_service.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unique_fd.hpp"

namespace velmarin::testing {

/// The whole server, in process: a runtime, the route table with the given
/// mount, and serve_connections on an ephemeral loopback port.
class TestServer {
 public:
  /// `mount` nullptr gives a recording mount.
  explicit TestServer(std::shared_ptr<const http::AssetService> mount = nullptr,
                      std::size_t workers = 2,
                      runtime::BlockingPool::Clock::duration slow_call = runtime::SLOW_CALL);
  ~TestServer();

  unsigned short port() const noexcept { return port_; }
  runtime::Runtime& runtime() noexcept { return runtime_; }

 private:
  void start(std::shared_ptr<const http::AssetService> mount);

  runtime::Runtime runtime_;
  unsigned short port_ = 0;
};

/// A listening socket on 127.0.0.1 with a port the kernel picks, set up as
/// the program sets up its listener; `port` receives the port.
runtime::UniqueFd listen_on_loopback(unsigned short& port);

/// A blocking client socket for byte-exact exchanges.
class Client {
 public:
  explicit Client(unsigned short port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  /// Ends our sending direction (half-close).
  void shutdown_send();
  /// Sends `bytes` and ends our sending direction in one segment, so that
  /// the server finds the end of the stream with them, whatever it is doing.
  void send_and_end(std::string_view bytes);
  /// Everything until the server closes (or the timeout passes).
  std::string read_until_close(int timeout_ms = 5000);
  /// Reads until `count` complete replies (content-length framed or without
  /// body, HEAD-aware when `head` is set) are in; returns their bytes.
  std::string read_replies(int count, bool head = false, int timeout_ms = 5000);
  /// Whether the server has closed the connection (waits up to timeout_ms).
  bool closed_by_server(int timeout_ms = 2000);
  /// Whether nothing at all arrives within the time (the connection stays open).
  bool stays_silent(int timeout_ms);
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

/// Replaces the value of every "date: " line with "<date>" after checking
/// that it is an IMF-fixdate of 29 characters; fails the test otherwise.
std::string mask_dates(std::string reply);

}  // namespace velmarin::testing
