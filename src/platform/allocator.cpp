#include "platform/allocator.hpp"

#include <malloc.h>

namespace kestrune::platform {

void tune_allocator() {
  // Large transient buffers (a long session's log, a file read whole, an answer's text) come from
  // their own mappings and go back to the system when freed. By default the threshold grows with
  // the largest block freed, after which such buffers stay in the heap for good.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace kestrune::platform
