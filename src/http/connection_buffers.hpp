#pragma once

#include <memory>

#include "http/output.hpp"
#include "http/read_buffer.hpp"

namespace velmarin::http {

/// What a connection has read and what it has to send. The connection holds
/// them while it reads, answers or writes, and lends them with its socket to
/// the job of a file reply; between requests, with nothing in them, it puts
/// them back on its thread's shelf, so that an idle connection holds none and
/// the next connection with input takes them, with their storage, without
/// allocating.
struct ConnectionBuffers {
  /// Received bytes not yet consumed: the head of a request in flight among
  /// them, which the request's views point into.
  ReadBuffer input;
  /// Replies queued and not yet written.
  Output output;
};

using BufferBox = std::unique_ptr<ConnectionBuffers>;

/// Buffers for a connection of this thread: kept ones, or new.
BufferBox take_buffers();

/// Puts a connection's buffers, emptied, on this thread's shelf, keeping
/// storage of the usual size (a read block, a little output) for the next
/// connection, or frees them when the shelf is full.
void shelve_buffers(BufferBox buffers) noexcept;

}  // namespace velmarin::http
