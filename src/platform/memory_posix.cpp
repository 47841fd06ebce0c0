#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qz::os {

void advise_large_buffer(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  // madvise works on whole pages: advise only the pages inside the buffer.
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || data == nullptr) return;
  auto start = reinterpret_cast<std::uintptr_t>(data);
  auto end = start + size;
  auto page_size = static_cast<std::uintptr_t>(page);
  std::uintptr_t first = (start + page_size - 1) / page_size * page_size;
  std::uintptr_t last = end / page_size * page_size;
  if (first >= last) return;
  // Ignored on failure: the buffer works the same with small pages.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace qz::os
