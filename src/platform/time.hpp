#pragma once
#include <cstdint>
#include <string>

namespace kestrune::timefmt {

// Formats the local time now with strftime directives, plus "%3f" for milliseconds (three digits)
// and "%.3f" for a dot and milliseconds.
std::string local_now(const std::string& pattern);
// Same, for a given Unix time in milliseconds.
std::string local_at(std::int64_t unix_ms, const std::string& pattern);

// Milliseconds since 1970-01-01 UTC; 0 when the clock lies before that date.
std::uint64_t now_unix_ms();

}  // namespace kestrune::timefmt
