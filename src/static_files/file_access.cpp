/*
 * Wraps the stat, open and read calls on files so that a failure comes back as a value holding its
 * errno, which status_for_file_error() turns into a reply status. Path and descriptor look-ups
 * share metadata_from(), so both report length, kind and time alike. Nothing is kept between
 * calls.
 */
#include "static_files/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/blocking_pool.hpp"
#include "runtime/read_at.hpp"

namespace velmarin::static_files {

using http::is_http_date;

namespace {

constexpr std::uint16_t STATUS_NOT_FOUND = 404;
constexpr std::uint16_t STATUS_INTERNAL_ERROR = 500;

// c_str() ends at the first NUL for the kernel, so "a\0b" would otherwise name "a".
bool holds_nul(const std::string& path) noexcept { return path.find('\0') != std::string::npos; }

FileMetadata metadata_from(const struct stat& info) noexcept {
  FileMetadata metadata;
  metadata.length = static_cast<std::uint64_t>(info.st_size);
  metadata.is_directory = S_ISDIR(info.st_mode);
  // tv_sec already drops the sub-second part; times outside 1970 to 9999 have
  // no HTTP date, and such a file is served without last-modified.
  const HttpDate modified{std::chrono::seconds{info.st_mtim.tv_sec}};
  if (is_http_date(modified)) metadata.modified = modified;
  return metadata;
}

}  // namespace

// Running out of descriptors (EMFILE), for instance, falls to the default and gives 500.
std::uint16_t status_for_file_error(FileError error) noexcept {
  switch (error.code) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case ENOTDIR:
      return STATUS_NOT_FOUND;
    default:
      return STATUS_INTERNAL_ERROR;
  }
}

bool is_directory(const std::string& path) noexcept {
  if (holds_nul(path)) return false;
  struct stat info {};
  const runtime::BlockingCall call;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

FileResult<FileMetadata> metadata_of_path(const std::string& path) noexcept {
  if (holds_nul(path)) return FileError{EINVAL};
  struct stat info {};
  const runtime::BlockingCall call;
  // errno is copied into the result before `call` is destroyed, so its destructor cannot alter the
  // code reported.
  if (::stat(path.c_str(), &info) != 0) return FileError{errno};
  return metadata_from(info);
}

FileResult<FileMetadata> metadata_of_file(const UniqueFd& file) noexcept {
  struct stat info {};
  const runtime::BlockingCall call;
  // Asking the descriptor describes the file actually opened, even if its path has since been
  // renamed or replaced.
  if (::fstat(file.get(), &info) != 0) return FileError{errno};
  return metadata_from(info);
}

FileResult<UniqueFd> open_for_reading(const std::string& path) noexcept {
  if (holds_nul(path)) return FileError{EINVAL};
  // O_NONBLOCK keeps a FIFO in the tree from holding a pool thread until a
  // writer appears; it changes nothing for regular files.
  int fd = -1;
  const runtime::BlockingCall call;
  do {
    // A signal may interrupt open() before it yields a descriptor, so EINTR alone is retried.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FileError{errno};
  return UniqueFd(fd);
}

// open() with O_RDONLY also succeeds on a directory; only a read reveals such a failure. The byte
// itself is discarded.
std::optional<FileError> probe_read(const UniqueFd& file, std::uint64_t offset) noexcept {
  char byte = 0;
  const runtime::ReadAtResult read = runtime::read_at(file, {&byte, 1}, offset);
  if (read.error != 0) return FileError{read.error};
  return std::nullopt;
}

}  // namespace velmarin::static_files
