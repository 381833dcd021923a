/*
 * Gives a test its own directory for as long as an object lives: the constructor creates it and
 * the destructor deletes the tree.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmarin::testing {

/// A temporary directory, removed with everything in it.
class TempDirectory {
 public:
  explicit TempDirectory(
      const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string.
    std::string pattern = (parent / "velmarin-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDirectory() {
    // The error_code overload reports file-system errors through its argument; an exception
    // leaving the destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmarin::testing
