#include "runtime/thread_state.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <span>
#include <string_view>

namespace velmarin::runtime {

namespace {

/// Reads /proc/self/task/<id>/<file> into `into`; the bytes read.
std::string_view read_task_file(int id, std::string_view file, std::span<char> into) noexcept {
  constexpr std::string_view PREFIX = "/proc/self/task/";
  char path[64] = {};
  char* end = std::copy(PREFIX.begin(), PREFIX.end(), path);
  const auto [digits_end, error] = std::to_chars(end, end + 16, id);
  if (error != std::errc() || file.size() + 2 > sizeof path - (digits_end - path)) return {};
  *digits_end = '/';
  std::copy(file.begin(), file.end(), digits_end + 1);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, into.data(), into.size());
  ::close(fd);
  return n > 0 ? std::string_view(into.data(), static_cast<std::size_t>(n)) : std::string_view();
}

}  // namespace

int current_thread_id() noexcept { return static_cast<int>(::syscall(SYS_gettid)); }

bool thread_waits_outside(int id) noexcept {
  char buffer[256];
  // "<id> (<name>) <state> ...": the name may hold any byte, ")" included,
  // so the state follows the last ")". S and D: asleep in the kernel.
  const std::string_view stat = read_task_file(id, "stat", buffer);
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos || name_end + 2 >= stat.size()) return false;
  const char state = stat[name_end + 2];
  if (state != 'S' && state != 'D') return false;
  // "<number> <arguments>...", "-1 ..." outside a system call, or "running".
  const std::string_view call = read_task_file(id, "syscall", buffer);
  long number = -1;
  const auto [end, error] = std::from_chars(call.data(), call.data() + call.size(), number);
  return error == std::errc() && number >= 0 && number != SYS_futex;
}

}  // namespace velmarin::runtime
