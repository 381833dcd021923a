#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "http/asset_service.hpp"
#include "interned.hpp"

namespace velmarin::testing {

/// An asset service that records every request it is handed and answers
/// with a recognisable reply, so routing can be tested without files.
class RecordingMount final : public http::AssetService {
 public:
  static constexpr std::string_view REPLY_TEXT = "from the mount";

  /// Answers at once: no file to look up.
  http::Answer serve(const http::Request& request) const override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(interned(request));
    }
    http::Reply reply;
    reply.status = 200;
    reply.fields.push_back({"content-type", "text/x-mount"});
    reply.body = http::ReplyBody::constant(REPLY_TEXT);
    return reply;
  }

  http::Reply look_up(const http::Request&, std::string) const noexcept override {
    return http::Reply{500, {}, {}};  // never asked for: serve() makes no look-up
  }

  std::vector<http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::optional<http::Request> last() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) return std::nullopt;
    return requests_.back();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<http::Request> requests_;
};

}  // namespace velmarin::testing
