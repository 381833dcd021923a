#include "static_files/asset_mount.hpp"

#include <utility>

#include "static_files/asset_lookup.hpp"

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

/// What the lookup of a request's file needs, the field values as views.
AssetQuery query_for(const http::Request& request, std::string path, bool is_get) {
  AssetQuery query;
  query.path = std::move(path);
  query.names_directory = request.target.path.ends_with('/');
  query.wants_body = is_get;
  query.if_unmodified_since = http::find_field(request.fields, "if-unmodified-since");
  query.if_modified_since = http::find_field(request.fields, "if-modified-since");
  query.range = http::find_field(request.fields, "range");
  query.if_range = http::find_field(request.fields, "if-range");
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
http::Reply file_reply(OpenedAsset asset) {
  http::Reply reply;
  http::HeaderFields& fields = reply.fields;
  fields.reserve(4);  // the most a file reply carries
  fields.push_back({"content-type", http::FieldValue::constant(asset.media_type)});
  fields.push_back({"accept-ranges", http::FieldValue::constant("bytes")});
  if (asset.modified) fields.push_back({"last-modified", format_http_date(*asset.modified)});

  // A HEAD reply gets a region without a file: it declares the length a GET
  // would send.
  http::FileRegion declared{{}, 0, asset.length};
  switch (asset.ranges.kind) {
    case RangeOutcome::Kind::absent:
      reply.status = STATUS_OK;
      break;
    case RangeOutcome::Kind::one: {
      const ByteRange& range = asset.ranges.ranges.front();
      reply.status = STATUS_PARTIAL_CONTENT;
      fields.push_back({"content-range", content_range(range, asset.length)});
      declared = {{}, range.first, range.size()};
      break;
    }
    case RangeOutcome::Kind::several:
      reply.status = STATUS_RANGE_NOT_SATISFIABLE;
      fields.push_back({"content-range", unsatisfied_content_range(asset.length)});
      reply.body = http::ReplyBody::constant(MULTIPART_REFUSAL);
      return reply;
    case RangeOutcome::Kind::unsatisfiable:
      reply.status = STATUS_RANGE_NOT_SATISFIABLE;
      fields.push_back({"content-range", unsatisfied_content_range(asset.length)});
      return reply;
  }
  const bool has_content = !asset.content.is_empty();
  reply.body = has_content ? std::move(asset.content) : http::ReplyBody::file(std::move(declared));
  return reply;
}

/// The reply of a request that no file is looked up for: a 405 for another
/// method, a 404 for a path that cannot name a file; otherwise nothing.
std::optional<http::Reply> answer_without_files(const http::Request& request,
                                                const std::optional<std::string>& path) {
  if (request.method != "GET" && request.method != "HEAD") {
    http::Reply reply = bare_reply(STATUS_METHOD_NOT_ALLOWED);
    reply.fields.push_back({"allow", http::FieldValue::constant(ALLOWED_METHODS)});
    return reply;
  }
  if (!path) return bare_reply(STATUS_NOT_FOUND);
  return std::nullopt;
}

}  // namespace

AssetMount::AssetMount(std::string base_directory) : base_directory_(std::move(base_directory)) {}

http::Answer AssetMount::serve(const http::Request& request) const {
  std::optional<std::string> path = resolve_asset_path(request.target.path, base_directory_);
  if (std::optional<http::Reply> reply = answer_without_files(request, path)) {
    return std::move(*reply);
  }
  return http::FileStep{this, std::move(*path)};
}

http::Reply AssetMount::look_up(const http::Request& request, std::string path) const noexcept {
  try {
    AssetLookup lookup =
        look_up_asset(query_for(request, std::move(path), request.method == "GET"));
    if (auto* asset = std::get_if<OpenedAsset>(&lookup)) return file_reply(std::move(*asset));
    if (std::holds_alternative<DirectoryRedirect>(lookup)) {
      http::Reply reply = bare_reply(STATUS_TEMPORARY_REDIRECT);
      reply.fields.push_back({"location", directory_location(request)});
      return reply;
    }
    return bare_reply(std::get<BareStatus>(lookup).status);
  } catch (...) {
    // No memory: a 500, as for any failure of the file system.
    return bare_reply(STATUS_INTERNAL_ERROR);
  }
}

http::Reply AssetMount::answer(const http::Request& request) const {
  http::Answer answer = serve(request);
  if (auto* step = std::get_if<http::FileStep>(&answer)) return std::move(*step).run(request);
  return std::move(std::get<http::Reply>(answer));
}

}  // namespace velmarin::static_files
