#pragma once

namespace velmarin::runtime {

/// The calling thread's id in the kernel.
int current_thread_id() noexcept;

/// Whether the thread `id` of this process is asleep in the kernel waiting
/// on something outside the process: in a system call on a disk, a network
/// file system, a child process, not waiting for a processor and not on a
/// lock or condition of this process (a futex), which another of its threads
/// releases soon. False when that cannot be told.
bool thread_waits_outside(int id) noexcept;

}  // namespace velmarin::runtime
