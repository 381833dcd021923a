// The scheduling hints follow the pace of a thread's work, and keep what the
// user set: the nice value always, a policy other than normal or batch as
// it is; where the kernel refuses them, the runtime works all the same.

#include "runtime/scheduling.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "runtime/run_blocking.hpp"
#include "runtime/runtime.hpp"

namespace velmarin::runtime {
namespace {

/// What the kernel says of the calling thread.
struct Seen {
  int policy = -1;
  int nice = 0;
  std::uint64_t slice_ns = 0;  // as sched_getattr reports it
};

Seen seen() {
  Seen now;
  now.policy = ::sched_getscheduler(0);
  errno = 0;
  now.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  struct {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  } attributes{};
  if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) == 0) {
    now.slice_ns = attributes.runtime;
  }
  return now;
}

/// Runs `f` on a thread of its own, as the hints are per thread.
template <typename F>
void on_a_thread(F f) {
  std::thread thread(f);
  thread.join();
}

constexpr int USER_NICE = 5;  // raising nice is allowed to anyone

TEST(SchedulingHints, AWorkerTakesTurnsByTheBurstAndBackKeepingItsNiceValue) {
  on_a_thread([] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), USER_NICE), 0);
    SchedulingHints hints(SchedulingHints::Role::worker);
    EXPECT_EQ(seen().policy, SCHED_OTHER);
    hints.note(true);
    EXPECT_EQ(seen().policy, SCHED_BATCH);
    EXPECT_EQ(seen().nice, USER_NICE);
    for (unsigned i = 1; i < ONE_AT_A_TIME_FOR_A_WHILE; ++i) hints.note(false);
    EXPECT_EQ(seen().policy, SCHED_BATCH) << "back too soon";
    hints.note(false);
    EXPECT_EQ(seen().policy, SCHED_OTHER);
    EXPECT_EQ(seen().nice, USER_NICE);
  });
}

TEST(SchedulingHints, APoolThreadAsksForShortSlicesOneAtATimeKeepingItsNiceValue) {
  on_a_thread([] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), USER_NICE), 0);
    const std::uint64_t usual = seen().slice_ns;
    SchedulingHints hints(SchedulingHints::Role::pool_thread);
    const Seen alone = seen();
    EXPECT_EQ(alone.policy, SCHED_OTHER);
    EXPECT_EQ(alone.nice, USER_NICE);
    if (usual == 0) GTEST_SKIP() << "this kernel reports no slices";
    EXPECT_EQ(alone.slice_ns, 100'000u);
    hints.note(true);
    EXPECT_EQ(seen().slice_ns, usual);
    EXPECT_EQ(seen().nice, USER_NICE);
  });
}

TEST(SchedulingHints, APolicyTheUserChoseIsLeftAlone) {
  on_a_thread([] {
    sched_param param{};
    ASSERT_EQ(::sched_setscheduler(0, SCHED_IDLE, &param), 0);
    SchedulingHints worker(SchedulingHints::Role::worker);
    worker.note(true);
    EXPECT_EQ(seen().policy, SCHED_IDLE);
    SchedulingHints pool_thread(SchedulingHints::Role::pool_thread);
    EXPECT_EQ(seen().policy, SCHED_IDLE);
  });
}

/// Makes the kernel refuse the scheduling calls to this thread and the
/// threads it starts, as a sandbox may.
bool refuse_scheduling_calls() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_setattr, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_getattr, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(SchedulingHints, WhereTheKernelRefusesThemTheRuntimeWorksAllTheSame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!refuse_scheduling_calls()) std::_Exit(2);
        Runtime runtime(2);
        const int answer = run_blocking(runtime, [] {
          SchedulingHints hints(SchedulingHints::Role::pool_thread);
          hints.note(true);
          return 42;
        });
        std::_Exit(answer == 42 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmarin::runtime
