#pragma once

#include <string>
#include <string_view>

namespace velmarin::runtime {

/// The one name that every thread of the runtime carries (the kernel keeps 15 bytes).
inline constexpr std::string_view RUNTIME_THREAD_NAME = "velmarin-worker";

/// Names the calling thread (truncated to what the kernel keeps).
void set_current_thread_name(std::string_view name) noexcept;

/// The calling thread's name as the kernel reports it.
std::string current_thread_name();

}  // namespace velmarin::runtime
