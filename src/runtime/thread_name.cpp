/*
 * Sets and reads the calling thread's kernel name through fixed buffers.
 */
#include "runtime/thread_name.hpp"

#include <pthread.h>

#include <algorithm>

namespace velmarin::runtime {

namespace {
constexpr std::size_t KERNEL_THREAD_NAME_BYTES = 15;
}

void set_current_thread_name(std::string_view name) noexcept {
  // The extra zeroed byte keeps even a 15-byte name such as "velmarin-worker" terminated; a longer
  // one is cut, because pthread_setname_np rejects it.
  char buffer[KERNEL_THREAD_NAME_BYTES + 1] = {};
  std::copy_n(name.data(), std::min(name.size(), KERNEL_THREAD_NAME_BYTES), buffer);
  pthread_setname_np(pthread_self(), buffer);
}

std::string current_thread_name() {
  char buffer[KERNEL_THREAD_NAME_BYTES + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace velmarin::runtime
