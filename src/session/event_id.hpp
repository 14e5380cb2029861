#pragma once
#include <cstdint>
#include <string>

namespace kestrune::session {

// Wall-clock time in Unix milliseconds; 0 before 1970.
std::uint64_t now_unix_ms();
// "<ms>-<pid>:<n>": a prefix made once per process and a counter from 1. Unique within the process
// and across runs of the program.
std::string next_event_id();
// The "<ms>-<pid>" part of this process's event ids.
const std::string& event_id_prefix();

}  // namespace kestrune::session
