/*
 * Turns a "host:port" string into a listening TCP socket. The host is resolved through the
 * runtime's blocking helper, because getaddrinfo may wait on the network, and each address comes
 * back with the port already filled in. The addresses are then tried in the resolver's order, and
 * the first to get through socket, bind and listen wins. A resolver error or an empty list ends
 * the attempt early; if every address fails, the caller gets the last one's error.
 */
#include "http/bind_listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/server_address.hpp"
#include "runtime/run_blocking.hpp"

namespace velmarin::http {

namespace {

/// One resolved address with the port set.
struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

/// The addresses the resolver returned, in its order, or its error.
struct Resolution {
  std::vector<Address> addresses;
  // When set, `addresses` is empty, so callers check this first.
  std::optional<startup::FatalError> error;
};

Resolution resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  Resolution resolution;
  if (status != 0) {
    // EAI_SYSTEM means the real cause is in errno, so it is read before another call can change
    // it.
    if (status == EAI_SYSTEM) {
      resolution.error = startup::FatalError::from({errno, std::system_category()});
    } else {
      resolution.error = startup::FatalError{
          "uncategorized",
          std::string("failed to lookup address information: ") + ::gai_strerror(status),
          std::nullopt};
    }
    return resolution;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    Address address;
    if (entry->ai_addrlen > sizeof address.storage) continue;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.size = entry->ai_addrlen;
    if (entry->ai_family == AF_INET) {
      // No service name was given to getaddrinfo, so the port is written here, in network byte
      // order: 8080 (0x1F90) is stored as bytes 1F 90.
      reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
    } else if (entry->ai_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
    } else {
      continue;
    }
    resolution.addresses.push_back(address);
  }
  return resolution;
}

/// One address: socket, SO_REUSEADDR, bind, listen.
std::variant<runtime::UniqueFd, std::error_code> bind_one(const Address& address) {
  runtime::UniqueFd socket(
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Builds the error from errno before the return destroys `socket`, whose cleanup could overwrite
  // it.
  auto failure = [] { return std::error_code(errno, std::system_category()); };
  if (!socket.is_open()) return failure();
  const int on = 1;
  // Has to precede bind, which otherwise can fail while old connections on the port sit in
  // TIME_WAIT.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failure();
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.size) !=
      0) {
    return failure();
  }
  if (::listen(socket.get(), LISTEN_BACKLOG) != 0) return failure();
  return socket;
}

}  // namespace

BindOutcome bind_listener(std::string_view address, runtime::Runtime& runtime) {
  // Splitting at the last colon keeps IPv6 hosts whole: "::1:8080" gives "::1" and 8080.
  const auto colon = address.rfind(':');
  std::string host(address.substr(0, colon));
  std::uint16_t port = 0;
  const std::string_view port_text = address.substr(colon + 1);
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);

  Resolution resolution;
  try {
    resolution = runtime::run_blocking(runtime, [host, port] { return resolve(host, port); });
  } catch (const std::future_error&) {
    // The pool could not start a thread for the resolver.
    return startup::FatalError::from(
        std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  if (resolution.error) return *resolution.error;
  if (resolution.addresses.empty()) {
    return startup::FatalError{"invalid input", "could not resolve to any address", std::nullopt};
  }
  std::error_code last_error;
  for (const Address& candidate : resolution.addresses) {
    auto bound = bind_one(candidate);
    if (auto* socket = std::get_if<runtime::UniqueFd>(&bound)) return std::move(*socket);
    last_error = std::get<std::error_code>(bound);
  }
  // The list was not empty, so the loop has set `last_error`.
  return startup::FatalError::from(last_error);
}

}  // namespace velmarin::http
