#pragma once

#include <string>

#include "http/asset_service.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "runtime/blocking_pool.hpp"
#include "static_files/resolve_asset_path.hpp"

namespace velmarin::static_files {

/// Serves the files of a directory, read-only, for GET and HEAD: media types,
/// directory index files and redirects, last-modified, date preconditions and
/// single byte ranges. Keeps nothing between requests; every file-system call
/// runs on the blocking pool.
class AssetMount final : public http::AssetService {
 public:
  /// `base_directory` is resolved against the working directory at each request.
  explicit AssetMount(runtime::BlockingPool& pool,
                      std::string base_directory = std::string(ASSETS_DIR));

  /// Answers one request whose target path is the mount path (the mount's
  /// prefix removed, still percent-encoded, beginning with "/"): one job on
  /// the blocking pool looks the file up and finishes the reply as the loan
  /// allows.
  void serve(http::LoanBox loan) const noexcept override;

  /// The reply to such a request, with every file-system call made on the
  /// calling thread: what serve() finishes on the blocking pool.
  http::Reply answer(const http::Request& request) const;

 private:
  runtime::BlockingPool& pool_;
  const std::string base_directory_;
};

}  // namespace velmarin::static_files
