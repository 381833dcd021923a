#include "runtime/cpu_count.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace velmarin::runtime {
namespace {

/// Sources that read a fixture tree laid out like the root of a machine.
CpuCountSources fixture(const std::string& name) {
  const std::string root = std::string(VELMARIN_SOURCE_DIR) + "/tests/fixtures/cgroup/" + name;
  return {root + "/proc/self/cgroup", root + "/proc/self/mountinfo", root};
}

struct LimitCase {
  std::string fixture;
  std::optional<std::size_t> expected;
};

TEST(CgroupCpuLimit, ReadsTheQuotaOfTheProcessCgroup) {
  const std::vector<LimitCase> cases = {
      {"v2_limit", 2},      // 250000/100000 in a nested cgroup, rounded down
      {"v2_no_limit", {}},  // "max" at every level
      {"v2_fraction", 1},   // half a processor still gives one
      {"v2_nested", 3},     // an enclosing cgroup's quota is tighter than the own
      {"v2_namespace", 1},
      {"v2_outside", 2},       // a path leading out of the mount falls back to its top     // the
                               // container's cgroup is the mount's top
      {"v1_limit", 3},         // mount root stripped from the path; the cpuset mount ignored
      {"v1_no_limit", {}},     // -1 means no quota
      {"hybrid", 2},           // v1 cpu controller beside an empty unified hierarchy
      {"escaped", 3},          // "\040" in mountinfo is a blank in the mount point
      {"malformed", {}},       // unreadable values and a zero period count as no quota
      {"no_such_fixture", {}}  // nothing to read
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(cgroup_cpu_limit(fixture(c.fixture)), c.expected);
  }
}

TEST(AvailableProcessors, StaysWithinTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const std::size_t count = available_processors();
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, static_cast<std::size_t>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace velmarin::runtime
