#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/http_date.hpp"
#include "http/reply.hpp"
#include "static_files/byte_ranges.hpp"
#include "static_files/file_access.hpp"

namespace velmarin::static_files {

using http::HttpDate;

/// Appended to a directory request whose mount path ends in "/".
inline constexpr std::string_view ASSET_INDEX_FILE = "index.html";

/// The largest body that is read into memory and written with its head in
/// one write; a larger one stays in the file and is read as it is written.
inline constexpr std::uint64_t SMALL_BODY_BYTES = 64 * 1024;

/// What one asset request asks. The field values are views into the
/// request, which outlives the lookup.
struct AssetQuery {
  std::string path;              ///< resolved file-system path
  bool names_directory = false;  ///< the mount path ends with "/"
  bool wants_body = false;       ///< GET opens and reads; HEAD reads metadata only
  std::optional<std::string_view> if_unmodified_since;
  std::optional<std::string_view> if_modified_since;
  std::optional<std::string_view> range;
  std::optional<std::string_view> if_range;
};

/// A file ready to be answered with 200, 206 or 416.
struct OpenedAsset {
  /// GET of a whole file or one range: the bytes, read already when they are
  /// few, otherwise the region of the open file.
  http::ReplyBody content;
  std::uint64_t length = 0;
  std::optional<HttpDate> modified;  ///< nothing when no HTTP date can express it
  std::string_view media_type;
  RangeOutcome ranges;
};

/// A directory named without a trailing "/": the client is sent to the name with one.
struct DirectoryRedirect {};

/// A reply with only a status: 304, 404, 412 or 500.
struct BareStatus {
  std::uint16_t status = 0;
};

using AssetLookup = std::variant<OpenedAsset, DirectoryRedirect, BareStatus>;

/// Everything of an asset request that touches the file system, in one go:
/// directory test, open and metadata, preconditions, If-Range and ranges, and
/// the read of a small body. Blocks: run it on the blocking pool.
AssetLookup look_up_asset(AssetQuery query);

}  // namespace velmarin::static_files
