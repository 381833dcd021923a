#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "http/asset_service.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace velmarin::http {

/// URL prefix under which the asset mount serves ASSETS_DIR.
inline constexpr std::string_view ASSETS_PREFIX = "/assets";

/// The "allow" value of page entries: GET and the HEAD it implies.
inline constexpr std::string_view PAGE_ALLOW = "GET,HEAD";

/// Start of the fallback's 404 text; the request target follows it.
inline constexpr std::string_view FALLBACK_TEXT =
    "No route defined in your elf/exe server program: ";

inline constexpr std::string_view TEXT_HTML_UTF8 = "text/html; charset=utf-8";
inline constexpr std::string_view TEXT_PLAIN_UTF8 = "text/plain; charset=utf-8";

/// A page entry: an exact path answered by a handler on GET (and HEAD).
struct PageRoute {
  std::string_view path;
  Reply (*handler)();
};

/// What the lookup of a path selects.
struct RouteMatch {
  enum class Kind : std::uint8_t { page, mount, none };
  Kind kind = Kind::none;
  const PageRoute* page = nullptr;  ///< for Kind::page
};

/// The page entries of a route table.
using PageRoutes = std::array<PageRoute, 5>;

/// The route table: five page entries, the asset mount and the fallback.
/// Built once, read-only afterwards, shared by every connection.
class RouteTable {
 public:
  RouteTable(const PageRoutes& pages, std::shared_ptr<const AssetService> mount);

  /// The answer to a request: a page (its 405 included), the fallback's
  /// 404, or the mount's answer, for which the request's target is rewritten
  /// as the mount receives it. The mount's answer may be a look-up in the
  /// files that the caller has yet to run (see FileStep). Never blocks;
  /// throws only when there is no memory.
  Answer dispatch(Request& request) const;

  /// The entry that takes a request path (compared byte for byte).
  RouteMatch lookup(std::string_view path) const noexcept;

 private:
  PageRoutes pages_;
  std::shared_ptr<const AssetService> mount_;
};

/// The fallback endpoint: 404 with a plain-text line naming the target.
Reply fallback(const Request& request);

/// Appends the request target rendered from its parsed parts, as the
/// fallback shows it.
void append_target(std::string& out, const RequestTarget& target);

/// Rewrites a request as the mount receives it: prefix (and one "/") removed
/// from the path, the path as sent kept alongside.
void rewrite_for_mount(Request& request) noexcept;

}  // namespace velmarin::http
