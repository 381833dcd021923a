#include "runtime/thread_state.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace velmarin::runtime {

int current_thread_id() noexcept { return static_cast<int>(::syscall(SYS_gettid)); }

bool thread_is_runnable(int id) noexcept {
  // /proc/self/task/<id>/stat: "<id> (<name>) <state> ...". The name may hold
  // any byte, ")" included, so the state follows the last ")".
  constexpr std::string_view PREFIX = "/proc/self/task/";
  constexpr std::string_view SUFFIX = "/stat";
  char path[PREFIX.size() + 16 + SUFFIX.size() + 1] = {};
  char* end = std::copy(PREFIX.begin(), PREFIX.end(), path);
  const auto [digits_end, error] = std::to_chars(end, end + 16, id);
  if (error != std::errc()) return true;
  std::copy(SUFFIX.begin(), SUFFIX.end(), digits_end);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char stat[256];
  const ssize_t n = ::read(fd, stat, sizeof stat);
  ::close(fd);
  if (n <= 0) return true;
  const std::string_view text(stat, static_cast<std::size_t>(n));
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos || name_end + 2 >= text.size()) return true;
  return text[name_end + 2] == 'R';
}

}  // namespace velmarin::runtime
