// Hints to the operating system about how the program uses its memory.
#pragma once

#include <cstddef>

namespace qz::os {

// Says that the `size` bytes at `data`, a large buffer about to be filled from
// start to end, are best backed by large pages: filling a download of hundreds
// of megabytes then costs a few hundred page faults instead of a hundred
// thousand. Only a hint: failures are ignored and nothing changes where the
// system has no such notion.
void advise_large_buffer(void* data, std::size_t size);

}  // namespace qz::os
