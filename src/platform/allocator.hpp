#pragma once

namespace kestrune::platform {

// The allocator settings of the program, set once at the start of main (benchmarks call it too, so
// that they measure what the program does).
void tune_allocator();

}  // namespace kestrune::platform
