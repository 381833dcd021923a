#pragma once

#include "http/reply_loan.hpp"

namespace velmarin::http {

/// The service mounted under ASSETS_PREFIX. It receives every request the
/// route table sends to the mount, whatever its method, with the target
/// already rewritten (prefix removed) and the path as sent kept alongside.
class AssetService {
 public:
  virtual ~AssetService() = default;

  /// Answers the loan's request and finishes the reply as the loan allows
  /// (see finish_reply). The loan goes back to its lender, on the lender's
  /// loop, once, and never before this call has returned; whatever fails
  /// (even memory) goes back as a reply.
  virtual void serve(LoanBox loan) const noexcept = 0;
};

}  // namespace velmarin::http
