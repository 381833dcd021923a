// Latencies of the bench clients, in microseconds, and their percentiles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bench {

/// The value below which SHARE of the values lie (0 for none); reorders them.
inline std::uint32_t percentile(std::vector<std::uint32_t>& values, double share) {
  if (values.empty()) return 0;
  const auto at = std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

inline std::uint32_t largest(const std::vector<std::uint32_t>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

}  // namespace bench
