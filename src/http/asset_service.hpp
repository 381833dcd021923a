#pragma once

#include <string>
#include <variant>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace velmarin::http {

class AssetService;

/// A look-up in the files that a request needs before it has its reply. It
/// blocks: whoever holds it decides where it runs (where blocking calls may
/// be made), runs it once, with the request it was made for, and gets the
/// reply, its file open in the body where the reply sends one.
struct FileStep {
  const AssetService* service = nullptr;
  std::string path;  ///< the file-system path the request names

  Reply run(const Request& request) && noexcept;
};

/// What the route table (and the mount behind it) makes of a request without
/// touching the file system: its reply, or the look-up that makes it.
using Answer = std::variant<Reply, FileStep>;

/// The service mounted under ASSETS_PREFIX. It receives every request the
/// route table sends to the mount, whatever its method, with the target
/// already rewritten (prefix removed) and the path as sent kept alongside.
/// It knows nothing of connections: it answers, and the caller writes.
class AssetService {
 public:
  virtual ~AssetService() = default;

  /// Answers what needs no file (another method, a path that names none) at
  /// once; leaves the rest to a look-up. Never blocks; throws only when
  /// there is no memory.
  virtual Answer serve(const Request& request) const = 0;

  /// The look-up of a FileStep this service made: every file-system call of
  /// the request. Blocks. Whatever fails, even memory, becomes a reply.
  virtual Reply look_up(const Request& request, std::string path) const noexcept = 0;
};

inline Reply FileStep::run(const Request& request) && noexcept {
  return service->look_up(request, std::move(path));
}

}  // namespace velmarin::http
