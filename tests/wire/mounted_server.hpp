#pragma once

// The whole server in process with the real asset mount on a temporary
// fixture directory, and the helpers the fault and hostile-input tests share.

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "static_files/asset_mount.hpp"
#include "temp_directory.hpp"
#include "test_server.hpp"

namespace velmarin::testing {

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

/// The bytes 0, 1, ... 250, 0, 1, ...: a piece taken from the wrong offset shows.
inline std::string patterned_bytes(std::size_t length, std::size_t from = 0) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((from + i) % 251);
  return bytes;
}

/// Sockets and files open in this process right now: what connections and
/// replies hold. (The runtime's own event descriptors, made as it first
/// needs them, are left out.)
inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:") || target.starts_with("/")) ++count;
  }
  return count - 1;  // the iterator's own directory
}

/// Waits until the descriptor count is back at `baseline`; returns the last count.
inline std::size_t wait_for_descriptor_count(std::size_t baseline,
                                             std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::size_t count = open_descriptor_count();
  while (count > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = open_descriptor_count();
  }
  return count;
}

/// Raises this process's soft descriptor limit to at least `wanted`, if the
/// hard limit allows; returns whether it now does.
inline bool allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

/// The server with the real mount on `assets`, which need not exist yet.
class MountedServer {
 public:
  explicit MountedServer(const std::filesystem::path& assets, std::size_t workers = 2)
      : server_(std::make_shared<const static_files::AssetMount>(assets.string()), workers) {}

  unsigned short port() const noexcept { return server_.port(); }

 private:
  TestServer server_;
};

}  // namespace velmarin::testing
