/*
 * Picks the answerer for a request by its path and builds the replies that need no file. Dispatch
 * asks lookup for a match, then calls the page's handler, rewrites the target and passes the
 * request to the mount, or composes the fallback's 404.
 */
#include "http/route_table.hpp"

namespace velmarin::http {

RouteTable::RouteTable(const PageRoutes& pages, std::shared_ptr<const AssetService> mount)
    : pages_(pages), mount_(std::move(mount)) {}

// Pages are tried first, so a page under the prefix wins over the mount. The returned pointer
// refers into pages_ and is valid only as long as the table.
RouteMatch RouteTable::lookup(std::string_view path) const noexcept {
  for (const PageRoute& page : pages_) {
    if (path == page.path) return {RouteMatch::Kind::page, &page};
  }
  // The byte after the prefix must be "/" or absent: "/assets/a" matches, "/assetsx" does not.
  const bool under_prefix =
      path.starts_with(ASSETS_PREFIX) &&
      (path.size() == ASSETS_PREFIX.size() || path[ASSETS_PREFIX.size()] == '/');
  if (!under_prefix) return {};
  // A page path under the prefix with one "/" behind it is claimed by neither
  // the page nor the mount: it goes to the fallback.
  if (path.ends_with('/')) {
    const std::string_view without_slash = path.substr(0, path.size() - 1);
    for (const PageRoute& page : pages_) {
      if (page.path != "/" && without_slash == page.path) return {};
    }
  }
  return {RouteMatch::Kind::mount, nullptr};
}

Answer RouteTable::dispatch(Request& request) const {
  const RouteMatch match = lookup(request.target.path);
  switch (match.kind) {
    case RouteMatch::Kind::page:
      if (request.method == "GET" || request.method == "HEAD") return match.page->handler();
      {
        Reply reply;
        reply.status = 405;
        reply.fields.push_back({"allow", FieldValue::constant(PAGE_ALLOW)});
        return reply;
      }
    case RouteMatch::Kind::mount:
      // Only this branch changes the request, so the fallback shows the target as received.
      rewrite_for_mount(request);
      return mount_->serve(request);
    case RouteMatch::Kind::none:
      break;
  }
  return fallback(request);
}

Reply fallback(const Request& request) {
  Reply reply;
  reply.status = 404;
  reply.fields.push_back({"content-type", FieldValue::constant(TEXT_PLAIN_UTF8)});
  std::string text;
  const RequestTarget& target = request.target;
  // The 4 covers "://" and "?", so the appends below do not reallocate.
  text.reserve(FALLBACK_TEXT.size() + target.scheme.size() + target.authority.size() +
               target.path.size() + (target.query ? target.query->size() : 0) + 4);
  text.append(FALLBACK_TEXT);
  append_target(text, target);
  reply.body = ReplyBody::text(std::move(text));
  return reply;
}

void append_target(std::string& out, const RequestTarget& target) {
  if (target.form == RequestTarget::Form::absolute) {
    out.append(target.scheme).append("://");
  }
  if (target.form == RequestTarget::Form::absolute ||
      target.form == RequestTarget::Form::authority) {
    out.append(target.authority);
  }
  if (target.form != RequestTarget::Form::authority) out.append(target.path);
  // A present but empty query still prints its "?".
  if (target.query) out.append("?").append(*target.query);
}

// The path must start with ASSETS_PREFIX, as lookup ensures: substr throws on a shorter one, which
// would terminate here.
void rewrite_for_mount(Request& request) noexcept {
  // The mount path is what follows the prefix with one "/" removed, and
  // begins with "/": a suffix of the path as sent, or "/" itself.
  const std::string_view path = request.target.path;
  std::string_view rest = path.substr(ASSETS_PREFIX.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string_view mount_path = "/";
  if (rest.starts_with('/')) {
    mount_path = rest;
  } else if (!rest.empty()) {
    // For "/assets/a.css" rest is "a.css", so the view starts at 13 - 5 - 1 = 7, giving "/a.css"
    // without a copy.
    mount_path = path.substr(path.size() - rest.size() - 1);  // the "/" before it
  }
  request.path_as_sent = path;
  request.target.path = mount_path;
}

}  // namespace velmarin::http
