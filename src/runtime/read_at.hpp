#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/unique_fd.hpp"

namespace velmarin::runtime {

/// What a positioned read got.
struct ReadAtResult {
  std::size_t bytes = 0;  ///< placed at the start of the buffer
  int error = 0;          ///< the errno of a failed read, 0 when none failed
};

/// Reads the file's bytes from `offset` on into `into` (positioned reads; the
/// file's own position is untouched) until it is full, the file ends, or a
/// read fails (EINTR is retried). Blocks: file descriptors only.
ReadAtResult read_at(const UniqueFd& file, std::span<char> into, std::uint64_t offset) noexcept;

}  // namespace velmarin::runtime
