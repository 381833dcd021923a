#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velmarin::runtime {

/// Where the processor count is read from; tests point it at fixture files.
struct CpuCountSources {
  std::string proc_self_cgroup = "/proc/self/cgroup";
  std::string proc_self_mountinfo = "/proc/self/mountinfo";
  std::string cgroup_root = "";  ///< prefix put in front of mount points (tests)
};

/// The processors available to the process: the affinity mask (or the online
/// processors when it cannot be read), limited by a cgroup v1 or v2 CPU quota
/// rounded down; at least 1, and 1 when nothing can be determined.
std::size_t available_processors();

/// The cgroup CPU quota in whole processors (rounded down, at least 1), or
/// nothing when no quota is set or it cannot be read.
std::optional<std::size_t> cgroup_cpu_limit(const CpuCountSources& sources = {});

}  // namespace velmarin::runtime
