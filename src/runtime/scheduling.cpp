#include "runtime/scheduling.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmarin::runtime {

namespace {

/// The kernel's struct sched_attr as its first version laid it out (48
/// bytes); later versions append fields, which a call with this size leaves
/// alone.
struct SchedulingAttributes {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for SCHED_OTHER: the slice asked for, in ns; 0 the usual one
  std::uint64_t deadline;
  std::uint64_t period;
};

/// The one flag of a normal thread that sched_getattr reports and setattr takes back.
constexpr std::uint64_t RESET_ON_FORK_FLAG = 0x01;
/// The least slice the kernel grants; what a pool thread asks for one job at a time.
constexpr std::uint64_t SHORT_SLICE_NS = 100'000;

bool get_attributes(SchedulingAttributes& attributes) noexcept {
  attributes = {};
  return ::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) == 0;
}

}  // namespace

SchedulingHints::SchedulingHints(Role role) noexcept : role_(role) { apply(Pace::one_at_a_time); }

void SchedulingHints::apply(Pace pace) noexcept {
  pace_ = pace;
  SchedulingAttributes attributes;
  // Only a normal or batch thread is ours to move; nice stays as read.
  if (!get_attributes(attributes)) return;
  if (attributes.policy != SCHED_OTHER && attributes.policy != SCHED_BATCH) return;
  attributes.size = sizeof attributes;
  attributes.flags &= RESET_ON_FORK_FLAG;
  attributes.priority = 0;
  attributes.deadline = 0;
  attributes.period = 0;
  switch (role_) {
    case Role::worker:
      attributes.policy = pace == Pace::bursts ? SCHED_BATCH : SCHED_OTHER;
      attributes.runtime = 0;
      break;
    case Role::pool_thread:
      attributes.policy = SCHED_OTHER;
      attributes.runtime = pace == Pace::one_at_a_time ? SHORT_SLICE_NS : 0;
      break;
  }
  ::syscall(SYS_sched_setattr, 0, &attributes, 0);
}

}  // namespace velmarin::runtime
