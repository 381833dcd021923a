#pragma once

#include "http/reply_handover.hpp"
#include "http/request.hpp"

namespace velmarin::http {

/// The service mounted under ASSETS_PREFIX. It receives every request the
/// route table sends to the mount, whatever its method, with the target
/// already rewritten (prefix removed) and the path as sent kept alongside.
class AssetService {
 public:
  virtual ~AssetService() = default;

  /// Answers `request` and finishes the reply as `turn` allows (see
  /// finish_reply). The outcome reaches `turn.receiver` on `turn.loop`, once,
  /// and never before this call has returned.
  virtual void serve(Request request, const ReplyTurn& turn) const = 0;
};

}  // namespace velmarin::http
