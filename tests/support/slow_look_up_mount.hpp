#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "http/asset_service.hpp"
#include "runtime/blocking_pool.hpp"

namespace velmarin::testing {

/// A mount on a slow disk: every request needs a look-up in the files, as a
/// file does at the asset mount, and the look-up of a path that begins with
/// `slow_prefix` holds its thread for `delay`; any other answers at once.
/// Every reply is 200 with the body "ok".
class SlowLookUpMount final : public http::AssetService {
 public:
  SlowLookUpMount(std::string_view slow_prefix, std::chrono::milliseconds delay)
      : slow_prefix_(slow_prefix), delay_(delay) {}

  http::Answer serve(const http::Request& request) const override {
    return http::FileStep{this, std::string(request.target.path)};
  }

  http::Reply look_up(const http::Request&, std::string path) const noexcept override {
    if (path.starts_with(slow_prefix_)) {
      const runtime::BlockingCall call;  // as a file-system call on that disk
      std::this_thread::sleep_for(delay_);
    }
    http::Reply reply;
    reply.status = 200;
    reply.body = http::ReplyBody::constant("ok");
    return reply;
  }

 private:
  std::string slow_prefix_;
  std::chrono::milliseconds delay_;
};

}  // namespace velmarin::testing
