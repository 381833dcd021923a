#include "http/route_table.hpp"

namespace velmarin::http {

RouteTable::RouteTable(const PageRoutes& pages, std::shared_ptr<const AssetService> mount)
    : pages_(pages), mount_(std::move(mount)) {}

RouteMatch RouteTable::lookup(std::string_view path) const noexcept {
  for (const PageRoute& page : pages_) {
    if (path == page.path) return {RouteMatch::Kind::page, &page};
  }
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

namespace {
/// Finishing, whichever endpoint answered.
void finish(Reply& reply, bool add_allow, bool remove_body) {
  if (add_allow && !find_field(reply.fields, "allow")) {
    reply.fields.push_back({"allow", std::string(PAGE_ALLOW)});
  }
  if (!find_field(reply.fields, "content-length")) {
    if (const auto length = reply.body.fixed_length()) {
      reply.fields.push_back({"content-length", std::to_string(*length)});
    }
  }
  if (remove_body) reply.body = ReplyBody();
}
}  // namespace

std::optional<Reply> RouteTable::answer_at_once(const Request& request) const {
  const RouteMatch match = lookup(request.target.path);
  Reply reply;
  switch (match.kind) {
    case RouteMatch::Kind::page:
      if (request.method == "GET" || request.method == "HEAD") {
        reply = match.page->handler();
        finish(reply, false, request.method == "HEAD");
      } else {
        reply.status = 405;
        finish(reply, true, false);
      }
      return reply;
    case RouteMatch::Kind::mount:
      return std::nullopt;
    case RouteMatch::Kind::none:
      reply = fallback(request);
      finish(reply, false, false);
      return reply;
  }
  return std::nullopt;
}

asio::awaitable<Reply> RouteTable::dispatch(Request request) const {
  if (std::optional<Reply> reply = answer_at_once(request)) co_return std::move(*reply);
  co_return co_await dispatch_to_mount(std::move(request));
}

asio::awaitable<Reply> RouteTable::dispatch_to_mount(Request request) const {
  Request for_mount = rewrite_for_mount(std::move(request));
  Reply reply = co_await mount_->serve(std::move(for_mount));
  finish(reply, false, false);
  co_return reply;
}

Reply fallback(const Request& request) {
  Reply reply;
  reply.status = 404;
  reply.fields.reserve(2);  // with the content-length added when finishing
  reply.fields.push_back({"content-type", std::string(TEXT_PLAIN_UTF8)});
  std::string text(FALLBACK_TEXT);
  text += render_target(request.target);
  reply.body = ReplyBody::text(std::move(text));
  return reply;
}

std::string render_target(const RequestTarget& target) {
  std::string out;
  if (target.form == RequestTarget::Form::absolute) {
    out.append(target.scheme).append("://");
  }
  if (target.form == RequestTarget::Form::absolute ||
      target.form == RequestTarget::Form::authority) {
    out.append(target.authority);
  }
  if (target.form != RequestTarget::Form::authority) out.append(target.path);
  if (target.query) out.append("?").append(*target.query);
  return out;
}

Request rewrite_for_mount(Request request) {
  std::string_view rest = request.target.path;
  rest.remove_prefix(ASSETS_PREFIX.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string new_path;
  if (!rest.starts_with('/')) new_path.push_back('/');
  new_path.append(rest);
  request.path_as_sent = std::exchange(request.target.path, std::move(new_path));
  return request;
}

}  // namespace velmarin::http
