#include "http/bind_listener.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/server_address.hpp"
#include "runtime/run_blocking.hpp"

namespace velmarin::http {

namespace {

/// The addresses the resolver returned, in its order, or its error.
struct Resolution {
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::optional<runtime::FatalError> error;
};

Resolution resolve(const std::string& host, unsigned short port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  Resolution resolution;
  if (status != 0) {
    if (status == EAI_SYSTEM) {
      resolution.error = runtime::FatalError::from({errno, std::system_category()});
    } else {
      resolution.error = runtime::FatalError{
          "uncategorized",
          std::string("failed to lookup address information: ") + ::gai_strerror(status),
          std::nullopt};
    }
    return resolution;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    asio::ip::tcp::endpoint endpoint;
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoint.port(port);
    resolution.endpoints.push_back(endpoint);
  }
  return resolution;
}

/// One address: socket, SO_REUSEADDR, bind, listen, registration.
std::variant<asio::ip::tcp::acceptor, std::error_code> bind_one(
    const asio::ip::tcp::endpoint& endpoint, asio::io_context& context) {
  const int fd =
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::error_code(errno, std::system_category());
  auto fail = [fd] {
    const std::error_code error(errno, std::system_category());
    ::close(fd);
    return error;
  };
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail();
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) return fail();
  if (::listen(fd, LISTEN_BACKLOG) != 0) return fail();
  asio::ip::tcp::acceptor acceptor(context);
  asio::error_code ec;
  acceptor.assign(endpoint.protocol(), fd, ec);  // registers with the readiness driver
  if (ec) {
    ::close(fd);
    return std::error_code(ec.value(), std::system_category());
  }
  return acceptor;
}

}  // namespace

asio::awaitable<BindOutcome> bind_listener(std::string_view address, asio::io_context& context,
                                           runtime::BlockingPool& pool) {
  const auto colon = address.rfind(':');
  std::string host(address.substr(0, colon));
  unsigned short port = 0;
  const std::string_view port_text = address.substr(colon + 1);
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);

  auto lookup = [host, port] { return resolve(host, port); };
  Resolution resolution = co_await runtime::run_blocking(pool, std::move(lookup));
  if (resolution.error) co_return *resolution.error;
  if (resolution.endpoints.empty()) {
    co_return runtime::FatalError{"invalid input", "could not resolve to any address",
                                  std::nullopt};
  }
  std::error_code last_error;
  for (const auto& endpoint : resolution.endpoints) {
    auto bound = bind_one(endpoint, context);
    if (auto* acceptor = std::get_if<asio::ip::tcp::acceptor>(&bound)) {
      co_return std::move(*acceptor);
    }
    last_error = std::get<std::error_code>(bound);
  }
  co_return runtime::FatalError::from(last_error);
}

}  // namespace velmarin::http
