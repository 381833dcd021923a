#pragma once

#include <span>
#include <string_view>

namespace velmarin::static_files {

/// The media type of files whose extension the table lacks, or that have none.
inline constexpr std::string_view DEFAULT_MEDIA_TYPE = "application/octet-stream";

struct MediaTypeRow {
  std::string_view extension;   ///< lowercase ASCII
  std::string_view media_type;  ///< sent as is, no parameters
};

/// Every row, sorted by extension in byte order, extensions unique.
std::span<const MediaTypeRow> media_type_rows() noexcept;

/// The media type for an extension, without regard to letter case.
std::string_view media_type_for_extension(std::string_view extension) noexcept;

/// The Content-Type value for a resolved file-system path: by the extension
/// of its last component, DEFAULT_MEDIA_TYPE without one.
std::string_view media_type_for(std::string_view path) noexcept;

}  // namespace velmarin::static_files
