#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmarin::static_files {

/// The directory the asset mount serves, relative to the working directory.
inline constexpr std::string_view ASSETS_DIR = "./assets";

/// Maps a mount path (still percent-encoded, beginning with "/") to a
/// file-system path below `base` ("base/comp/comp..."), or nothing when the
/// path is rejected (invalid UTF-8, a ".." component, a decoded leading "/").
/// A NUL byte stays in the result; opening such a name must fail, never shorten it.
std::optional<std::string> resolve_asset_path(std::string_view mount_path,
                                              std::string_view base = ASSETS_DIR);

}  // namespace velmarin::static_files
