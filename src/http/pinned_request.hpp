#pragma once

#include <utility>

#include "http/read_buffer.hpp"
#include "http/request.hpp"

namespace velmarin::http {

/// A request together with the read buffer its views point into. The buffer
/// can only be read while it is pinned here: nothing consumes its bytes or
/// reads into it, and moving it leaves its bytes in place, so the views stay
/// valid wherever the pin goes (to a blocking-pool job, say) until release().
class PinnedRequest {
 public:
  PinnedRequest() = default;
  /// `request`'s views point into `bytes`' data, or into constant text.
  PinnedRequest(ReadBuffer bytes, Request request) noexcept
      : bytes_(std::move(bytes)), request_(std::move(request)) {}

  const Request& request() const noexcept { return request_; }
  /// For rewriting the request's parts as further views into the same bytes.
  Request& request() noexcept { return request_; }

  /// Unpins: the request is dropped and its buffer, untouched, handed back.
  ReadBuffer release() && noexcept {
    request_ = Request();
    return std::move(bytes_);
  }

 private:
  ReadBuffer bytes_;
  Request request_;
};

}  // namespace velmarin::http
