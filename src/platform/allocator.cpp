#include "platform/allocator.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL and nothing changes
#endif

namespace kestrune::platform {

void tune_allocator() {
  // Large transient buffers (a long session's log, a file read whole, an answer's text) come from
  // their own mappings and go back to the system when freed. By default the threshold grows with
  // the largest block freed, after which such buffers stay in the heap for good.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMapping));
}

void populate(void* data, std::size_t size) {
  if (size < kOwnMapping) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace kestrune::platform
