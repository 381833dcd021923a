#pragma once

namespace velmarin::runtime {

/// The calling thread's id in the kernel.
int current_thread_id() noexcept;

/// Whether the thread `id` of this process is running or waiting for a
/// processor, rather than asleep in the kernel (on a disk, a network file
/// system, a lock). True when that cannot be told.
bool thread_is_runnable(int id) noexcept;

}  // namespace velmarin::runtime
