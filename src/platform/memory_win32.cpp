#include "platform/memory.h"

namespace qz::os {

// Large pages on Windows need a privilege that a game launcher does not
// hold; the hint has nothing to do.
void advise_large_buffer(void*, std::size_t) {}

// The CRT's heap gives freed blocks back to the system as they go.
void return_free_memory() {}

}  // namespace qz::os
