// Hints to the operating system about how the program uses its memory.
#pragma once

#include <cstddef>

namespace qz::os {

// Says that the `size` bytes at `data`, a large buffer about to be filled from
// start to end, are best backed by large pages: a body held in memory near
// the manifest's cap of 16 MiB then costs a handful of page faults instead of
// four thousand. (A release file never sits in memory whole: it is written
// to the disk in pieces.) Only a hint: failures are ignored and nothing
// changes where the system has no such notion.
void advise_large_buffer(void* data, std::size_t size);

// Gives the pages of memory freed so far back to the system, where the
// allocator keeps them otherwise: the text and sets of a read manifest, freed
// in small pieces between pieces still held, would else count against the
// process until it ends. Only a hint.
void return_free_memory();

}  // namespace qz::os
