#include "http/connection_buffers.hpp"

#include "http/thread_shelf.hpp"

namespace velmarin::http {

namespace {

/// Buffers a thread keeps for its connections' next requests: enough for
/// every connection a browser opens, and for a client that keeps 64 requests
/// in flight. Each holds about 7 KiB: the buffers, a read block, a little
/// output.
constexpr std::size_t KEPT_BUFFERS = 64;

/// Output storage that kept buffers hold on to for the next replies.
constexpr std::size_t KEPT_OUTPUT_CAPACITY = 4 * 1024;

using Shelf = ThreadShelf<ConnectionBuffers, KEPT_BUFFERS>;

}  // namespace

BufferBox take_buffers() { return Shelf::take(); }

void shelve_buffers(BufferBox buffers) noexcept {
  ReadBuffer& input = buffers->input;
  Output& output = buffers->output;
  if (!input.empty()) input.consume(input.size());
  input.keep_one_block();
  if (!output.empty()) output.clear();
  output.keep_storage_up_to(KEPT_OUTPUT_CAPACITY);
  Shelf::put(std::move(buffers));
}

}  // namespace velmarin::http
