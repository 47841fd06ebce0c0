#include "platform/memory.h"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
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

void return_free_memory() {
#if defined(__GLIBC__)
  // glibc gives back only the top of its heap by itself; free pages amid
  // it stay. After a manifest of 100,000 entries was read and planned,
  // 15 MB came back (75 to 60 MB at the peak that followed).
  (void)::malloc_trim(0);  // whether anything came back changes nothing
#endif
}

}  // namespace qz::os
