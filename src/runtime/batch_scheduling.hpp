#pragma once

#include <pthread.h>
#include <sched.h>

namespace velmarin::runtime {

/// Schedules the calling thread as a batch thread: it gets its fair share of
/// the processor as before, but waking it does not preempt the thread that is
/// running. A worker and the blocking-pool thread it hands file work to then
/// take turns by the burst (the pool finishes the jobs it has, the worker
/// answers every request that came meanwhile) rather than by the request,
/// each new request preempting the other. A hint: failure changes nothing.
inline void schedule_current_thread_as_batch() noexcept {
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

}  // namespace velmarin::runtime
