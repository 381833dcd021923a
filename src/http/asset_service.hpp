#pragma once

#include <asio/awaitable.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace velmarin::http {

/// The service mounted under ASSETS_PREFIX. It receives every request the
/// route table sends to the mount, whatever its method, with the target
/// already rewritten (prefix removed) and the path as sent kept alongside.
class AssetService {
 public:
  virtual ~AssetService() = default;
  virtual asio::awaitable<Reply> serve(Request request) const = 0;
};

}  // namespace velmarin::http
