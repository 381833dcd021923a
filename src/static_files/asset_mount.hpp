#pragma once

#include <string>

#include "http/asset_service.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "static_files/resolve_asset_path.hpp"

namespace velmarin::static_files {

/// Serves the files of a directory, read-only, for GET and HEAD: media types,
/// directory index files and redirects, last-modified, date preconditions and
/// single byte ranges. Keeps nothing between requests. Its file-system calls
/// are all in look_up(), which the caller runs where blocking calls may be
/// made (the connection: on the blocking pool).
class AssetMount final : public http::AssetService {
 public:
  /// `base_directory` is resolved against the working directory at each request.
  explicit AssetMount(std::string base_directory = std::string(ASSETS_DIR));

  /// Answers one request whose target path is the mount path (the mount's
  /// prefix removed, still percent-encoded, beginning with "/"): a 405 or a
  /// 404 for a path that names no file at once, otherwise the look-up of the
  /// file the path names.
  http::Answer serve(const http::Request& request) const override;

  /// The reply to a request that serve() left to a look-up of `path`.
  http::Reply look_up(const http::Request& request, std::string path) const noexcept override;

  /// serve() and the look-up in one call, on the calling thread.
  http::Reply answer(const http::Request& request) const;

 private:
  const std::string base_directory_;
};

}  // namespace velmarin::static_files
