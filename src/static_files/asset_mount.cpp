#include "static_files/asset_mount.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include "runtime/run_blocking.hpp"
#include "static_files/asset_lookup.hpp"
#include "static_files/file_body.hpp"

namespace velmarin::static_files {

using http::format_http_date;

namespace {

constexpr std::uint16_t STATUS_OK = 200;
constexpr std::uint16_t STATUS_PARTIAL_CONTENT = 206;
constexpr std::uint16_t STATUS_TEMPORARY_REDIRECT = 307;
constexpr std::uint16_t STATUS_NOT_FOUND = 404;
constexpr std::uint16_t STATUS_METHOD_NOT_ALLOWED = 405;
constexpr std::uint16_t STATUS_INTERNAL_ERROR = 500;
constexpr std::uint16_t STATUS_RANGE_NOT_SATISFIABLE = 416;

/// The methods the mount serves, as the allow field of a 405 lists them.
constexpr std::string_view ALLOWED_METHODS = "GET,HEAD";

/// The body of a 416 to a request for several ranges, which are not served.
constexpr std::string_view MULTIPART_REFUSAL = "Cannot serve multipart range requests";

http::Reply bare_reply(std::uint16_t status) {
  http::Reply reply;
  reply.status = status;
  return reply;
}

std::optional<std::string> copied_field(const http::Request& request, std::string_view name) {
  const auto value = http::find_field(request.fields, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

/// The request's own path with "/" appended (and its query), as the client
/// spelt it, so the browser resolves the directory's relative links below it.
std::string directory_location(const http::Request& request) {
  const http::RequestTarget& target = request.target;
  std::string location;
  if (target.form == http::RequestTarget::Form::absolute) {
    location.append(target.scheme).append("://").append(target.authority);
  }
  location.append(request.path_as_sent ? *request.path_as_sent : target.path);
  location.push_back('/');
  if (target.query) location.append("?").append(*target.query);
  return location;
}

/// What the blocking pool needs of a request to look its file up.
AssetQuery query_for(const http::Request& request, std::string path, bool is_get) {
  AssetQuery query;
  query.path = std::move(path);
  query.names_directory = request.target.path.ends_with('/');
  query.wants_body = is_get;
  query.if_unmodified_since = copied_field(request, "if-unmodified-since");
  query.if_modified_since = copied_field(request, "if-modified-since");
  query.range = copied_field(request, "range");
  query.if_range = copied_field(request, "if-range");
  return query;
}

std::string content_range(const ByteRange& range, std::uint64_t length) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
         std::to_string(length);
}

std::string unsatisfied_content_range(std::uint64_t length) {
  return "bytes */" + std::to_string(length);
}

/// The 200, 206 or 416 reply for a file that passed its preconditions.
http::Reply file_reply(OpenedAsset asset, bool is_get, runtime::BlockingPool& pool) {
  http::Reply reply;
  http::HeaderFields& fields = reply.fields;
  fields.reserve(6);  // the most a file reply carries, with none added later
  fields.push_back({"content-type", std::string(asset.media_type)});
  fields.push_back({"accept-ranges", "bytes"});
  if (asset.modified) fields.push_back({"last-modified", format_http_date(*asset.modified)});

  switch (asset.ranges.kind) {
    case RangeOutcome::Kind::absent:
      reply.status = STATUS_OK;
      fields.push_back({"content-length", std::to_string(asset.length)});
      break;
    case RangeOutcome::Kind::one: {
      const ByteRange& range = asset.ranges.ranges.front();
      reply.status = STATUS_PARTIAL_CONTENT;
      fields.push_back({"content-range", content_range(range, asset.length)});
      fields.push_back({"content-length", std::to_string(range.size())});
      break;
    }
    case RangeOutcome::Kind::several:
      reply.status = STATUS_RANGE_NOT_SATISFIABLE;
      fields.push_back({"content-range", unsatisfied_content_range(asset.length)});
      // Set here so that HEAD, which gets no body, carries the same length as GET.
      fields.push_back({"content-length", std::to_string(MULTIPART_REFUSAL.size())});
      if (is_get) reply.body = http::ReplyBody::constant(MULTIPART_REFUSAL);
      break;
    case RangeOutcome::Kind::unsatisfiable:
      reply.status = STATUS_RANGE_NOT_SATISFIABLE;
      fields.push_back({"content-range", unsatisfied_content_range(asset.length)});
      break;
  }

  if (asset.file) {
    reply.body = http::ReplyBody::stream(std::make_unique<FileBody>(pool, std::move(asset.file)));
  }
  return reply;
}

}  // namespace

AssetMount::AssetMount(runtime::BlockingPool& pool, std::string base_directory)
    : pool_(pool), base_directory_(std::move(base_directory)) {}

asio::awaitable<http::Reply> AssetMount::serve(http::Request request) const {
  const bool is_get = request.method == "GET";
  if (!is_get && request.method != "HEAD") {
    http::Reply reply = bare_reply(STATUS_METHOD_NOT_ALLOWED);
    reply.fields.push_back({"allow", std::string(ALLOWED_METHODS)});
    co_return reply;
  }

  std::optional<std::string> path = resolve_asset_path(request.target.path, base_directory_);
  if (!path) co_return bare_reply(STATUS_NOT_FOUND);

  // A named job: g++ 12 destroys a capturing lambda written inside the co_await twice.
  // The query is built straight into it, so that it does not take room of
  // its own in this coroutine's frame.
  auto job = [query = query_for(request, std::move(*path), is_get)]() mutable {
    return look_up_asset(std::move(query));
  };
  AssetLookup lookup = BareStatus{STATUS_INTERNAL_ERROR};
  try {
    lookup = co_await runtime::run_blocking(pool_, std::move(job));
  } catch (const std::system_error&) {
    // No thread could be started for the file system: answer, as for any failure of it.
  }

  if (auto* asset = std::get_if<OpenedAsset>(&lookup)) {
    co_return file_reply(std::move(*asset), is_get, pool_);
  }
  if (std::holds_alternative<DirectoryRedirect>(lookup)) {
    http::Reply reply = bare_reply(STATUS_TEMPORARY_REDIRECT);
    reply.fields.push_back({"location", directory_location(request)});
    co_return reply;
  }
  co_return bare_reply(std::get<BareStatus>(lookup).status);
}

}  // namespace velmarin::static_files
