#pragma once
#include <cstddef>

namespace kestrune::platform {

// The allocator settings of the program, set once at the start of main (benchmarks call it too, so
// that they measure what the program does).
void tune_allocator();

// Buffers at least this large come from their own fresh mappings (see tune_allocator).
inline constexpr std::size_t kOwnMapping = 256 * 1024;

// Asks the kernel to back the writable range [data, data + size) with pages in one call, where
// writing it would take one page fault per page; a buffer about to be filled whole is cheaper so.
// Only ranges of at least kOwnMapping are worth it; anything the kernel refuses is left to faults.
void populate(void* data, std::size_t size);

}  // namespace kestrune::platform
