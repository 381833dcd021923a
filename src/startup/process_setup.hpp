#pragma once

namespace velmarin::startup {

/// Makes sure descriptors 0, 1 and 2 are open (a closed one is reopened on
/// /dev/null, so output to it is discarded and no file can take its number)
/// and ignores SIGPIPE, so that writing to a closed pipe or a reset
/// connection returns an error. Aborts when the descriptors cannot be made safe.
void prepare_process() noexcept;

}  // namespace velmarin::startup
