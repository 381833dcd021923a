#include "startup/process_setup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace velmarin::startup {

namespace {

constexpr int STANDARD_DESCRIPTORS = 3;

void reopen_on_dev_null(int fd) noexcept {
  const int opened = ::open("/dev/null", O_RDWR);
  if (opened < 0) std::abort();
  if (opened != fd) {
    if (::dup2(opened, fd) < 0) std::abort();
    ::close(opened);
  }
}

}  // namespace

void prepare_process() noexcept {
  pollfd fds[STANDARD_DESCRIPTORS] = {};
  for (int fd = 0; fd < STANDARD_DESCRIPTORS; ++fd) fds[fd].fd = fd;
  int result;
  do {
    result = ::poll(fds, STANDARD_DESCRIPTORS, 0);
  } while (result < 0 && errno == EINTR);

  if (result < 0) {
    if (errno != ENOMEM && errno != EAGAIN && errno != EINVAL) std::abort();
    // poll could not be used: test each descriptor by itself.
    for (int fd = 0; fd < STANDARD_DESCRIPTORS; ++fd) {
      if (::fcntl(fd, F_GETFD) < 0) {
        if (errno != EBADF) std::abort();
        reopen_on_dev_null(fd);
      }
    }
  } else {
    // Descriptors are reopened in ascending order, so /dev/null lands on the
    // lowest closed number first.
    for (int fd = 0; fd < STANDARD_DESCRIPTORS; ++fd) {
      if (fds[fd].revents & POLLNVAL) reopen_on_dev_null(fd);
    }
  }

  // Only SIGPIPE changes; SIGINT, SIGTERM, SIGHUP and SIGCHLD keep their
  // default actions.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace velmarin::startup
