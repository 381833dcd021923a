#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "http/http_date.hpp"
#include "runtime/unique_fd.hpp"

namespace velmarin::static_files {

using http::HttpDate;

// Blocking file-system calls of the asset mount. Each runs on the blocking
// pool, never on a thread that drives connections.

using runtime::UniqueFd;

/// What the mount needs of a file's metadata.
struct FileMetadata {
  std::uint64_t length = 0;
  /// Whole seconds, truncated; nothing when no HTTP date can express it.
  std::optional<HttpDate> modified;
  bool is_directory = false;
};

/// A failed call, by the errno it reported.
struct FileError {
  int code = 0;
};

template <typename T>
using FileResult = std::variant<T, FileError>;

/// The status that answers a failed file-system call: 404 for a missing file,
/// a permission refusal or a path through a regular file, 500 for anything else.
std::uint16_t status_for_file_error(FileError error) noexcept;

/// Whether the path names a directory, following symbolic links. Any failure
/// (a NUL in the name included) counts as "no".
bool is_directory(const std::string& path) noexcept;

/// The metadata of a path, following symbolic links.
FileResult<FileMetadata> metadata_of_path(const std::string& path) noexcept;

/// The metadata of an open file.
FileResult<FileMetadata> metadata_of_file(const UniqueFd& file) noexcept;

/// Opens a file for reading, following symbolic links. A name holding a NUL
/// byte fails with EINVAL rather than opening a shorter name.
FileResult<UniqueFd> open_for_reading(const std::string& path) noexcept;

/// Reads one byte at `offset`, to learn whether the file can be read there
/// at all. The end of the file is no error.
std::optional<FileError> probe_read(const UniqueFd& file, std::uint64_t offset) noexcept;

}  // namespace velmarin::static_files
