#include "static_files/asset_lookup.hpp"

#include "runtime/read_at.hpp"
#include "static_files/media_types.hpp"
#include "static_files/preconditions.hpp"

namespace velmarin::static_files {

namespace {

constexpr std::uint16_t STATUS_NOT_FOUND = 404;
constexpr std::uint16_t STATUS_INTERNAL_ERROR = 500;

/// The file as opened (GET) or only looked at (HEAD), with its metadata.
struct Target {
  UniqueFd file;  ///< GET only
  FileMetadata metadata;
};

FileResult<Target> open_target(const std::string& path, bool wants_body) {
  Target target;
  FileResult<FileMetadata> metadata = FileError{};
  if (wants_body) {
    auto opened = open_for_reading(path);
    if (const auto* error = std::get_if<FileError>(&opened)) return *error;
    target.file = std::move(std::get<UniqueFd>(opened));
    metadata = metadata_of_file(target.file);
  } else {
    metadata = metadata_of_path(path);
  }
  if (const auto* error = std::get_if<FileError>(&metadata)) return *error;
  target.metadata = std::get<FileMetadata>(metadata);
  return target;
}

}  // namespace

AssetLookup look_up_asset(AssetQuery query) {
  // The metadata of the open file (GET) or of the path (HEAD) doubles as the
  // directory test, which saves a system call per request. Only where the
  // open fails is the path looked at by itself: a directory may be one that
  // cannot be opened, and it is still redirected or indexed.
  FileResult<Target> target = open_target(query.path, query.wants_body);
  const auto* opened = std::get_if<Target>(&target);
  const bool directory =
      opened ? opened->metadata.is_directory : query.wants_body && is_directory(query.path);
  if (directory) {
    if (!query.names_directory) return DirectoryRedirect{};
    query.path += '/';
    query.path += ASSET_INDEX_FILE;
    target = open_target(query.path, query.wants_body);
  }
  if (const auto* error = std::get_if<FileError>(&target)) {
    return BareStatus{status_for_file_error(*error)};
  }
  UniqueFd file = std::move(std::get<Target>(target).file);
  const FileMetadata& info = std::get<Target>(target).metadata;

  OpenedAsset asset;
  asset.media_type = media_type_for(query.path);
  // An index name that is itself a directory, or a file swapped for a
  // directory meanwhile: there is nothing to send.
  if (info.is_directory) return BareStatus{STATUS_NOT_FOUND};
  asset.length = info.length;
  asset.modified = info.modified;

  if (const auto status = evaluate_preconditions(query.if_unmodified_since, query.if_modified_since,
                                                 info.modified)) {
    return BareStatus{*status};
  }

  // A Range is only safe to honour for the very file the client holds part of.
  std::optional<std::string_view> range = query.range;
  if (range && !if_range_allows_range(query.if_range, info.modified)) {
    range.reset();
  }
  asset.ranges = parse_byte_ranges(range, info.length);

  if (!query.wants_body) return asset;
  http::FileRegion region{std::move(file), 0, info.length};
  switch (asset.ranges.kind) {
    case RangeOutcome::Kind::absent:
      break;
    case RangeOutcome::Kind::one:
      region.offset = asset.ranges.ranges.front().first;
      region.length = asset.ranges.ranges.front().size();
      break;
    case RangeOutcome::Kind::several:
    case RangeOutcome::Kind::unsatisfiable:
      return asset;  // no file content in these replies; the file closes here
  }

  if (region.length > SMALL_BODY_BYTES) {
    // A large body is read from the file piece by piece as it is written.
    // One byte read where it starts still shows a file that cannot be read
    // while a 500 can be answered instead of a head with no body.
    if (probe_read(region.file, region.offset)) return BareStatus{STATUS_INTERNAL_ERROR};
    asset.content = http::ReplyBody::file(std::move(region));
    return asset;
  }
  // A small body is read now, so that it leaves with the head in one write.
  std::string bytes(static_cast<std::size_t>(region.length), '\0');
  const runtime::ReadAtResult result = runtime::read_at(region.file, bytes, region.offset);
  // Nothing has been sent yet, so a failing read can still be a 500.
  if (result.error != 0) return BareStatus{STATUS_INTERNAL_ERROR};
  if (result.bytes < bytes.size()) {
    // The file has shrunk since its length was taken: the reply goes out from
    // the file and ends where the file does, which closes the connection.
    asset.content = http::ReplyBody::file(std::move(region));
    return asset;
  }
  region.file.reset();
  asset.content = http::ReplyBody::text(std::move(bytes));
  return asset;
}

}  // namespace velmarin::static_files
