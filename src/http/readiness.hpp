#pragma once

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>

namespace velmarin::http {

/// What a connection knows of its socket's readiness, from the loop's
/// edge-triggered events and from its own reads and writes, so that no read
/// is made that the last one already answered and no write that the socket
/// cannot take. An edge is reported once: what it announces stays known
/// until a read or write finds the socket empty or full.
///
/// While the socket is lent to a job on another thread, the job's reads and
/// writes are reported when the socket comes back, and count only if no edge
/// came meanwhile: an edge after the job's look means new input, whatever the
/// look found.
class Readiness {
 public:
  /// What was known when the socket was lent.
  struct Lent {
    std::uint32_t readable_edges = 0;
    std::uint32_t writable_edges = 0;
  };

  /// A new connection has usually brought its request along: it is read at once.
  Readiness() = default;

  bool readable() const noexcept { return readable_; }
  bool writable() const noexcept { return writable_; }

  /// The events of one edge.
  void on_events(std::uint32_t events) noexcept {
    if ((events & READABLE) != 0) {
      readable_ = true;
      ++readable_edges_;
    }
    if ((events & HANG_UP) != 0) hang_up_ = true;
    if ((events & WRITABLE) != 0) {
      writable_ = true;
      ++writable_edges_;
    }
  }

  /// A read took `got` bytes into `space` bytes of room. A read that did not
  /// fill its room emptied the socket, and the next bytes come with an edge;
  /// not so the end of stream: one that came with the bytes just read is
  /// still to be read, and no edge announces it again.
  void after_read(std::size_t got, std::size_t space) noexcept {
    if (got < space && !hang_up_) readable_ = false;
  }
  /// A read or a look found nothing to read.
  void found_empty() noexcept { readable_ = false; }
  /// A write found no room.
  void found_full() noexcept { writable_ = false; }

  Lent lend() const noexcept { return {readable_edges_, writable_edges_}; }
  /// The socket is back: what the job found counts unless an edge came since.
  void returned(Lent lent, bool found_empty, bool found_full) noexcept {
    if (found_empty && readable_edges_ == lent.readable_edges) readable_ = false;
    if (found_full && writable_edges_ == lent.writable_edges) writable_ = false;
  }

 private:
  static constexpr std::uint32_t READABLE = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  static constexpr std::uint32_t WRITABLE = EPOLLOUT | EPOLLHUP | EPOLLERR;
  static constexpr std::uint32_t HANG_UP = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

  bool readable_ = true;
  bool writable_ = true;  // no write has found the socket full since the last edge
  bool hang_up_ = false;  // the peer's end of stream (or an error) is announced
  std::uint32_t readable_edges_ = 0;
  std::uint32_t writable_edges_ = 0;
};

}  // namespace velmarin::http
