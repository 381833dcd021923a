#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "http/asset_service.hpp"
#include "interned.hpp"
#include "runtime/event_loop.hpp"

namespace velmarin::testing {

/// An asset service that records every request it is handed and answers
/// with a recognisable reply, so routing can be tested without files.
class RecordingMount final : public http::AssetService {
 public:
  static constexpr std::string_view REPLY_TEXT = "from the mount";

  void serve(http::LoanBox loan) const noexcept override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(interned(loan->request));
    }
    http::Reply reply;
    reply.status = 200;
    reply.fields.push_back({"content-type", "text/x-mount"});
    reply.body = http::ReplyBody::constant(REPLY_TEXT);
    // Written on the connection's thread: no file to read.
    http::ReplyOutcome outcome = http::finish_reply(std::move(reply), *loan);
    http::give_back(std::move(loan), std::move(outcome));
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
