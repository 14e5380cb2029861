#pragma once
// A text written as a JSON string straight into a larger text, the way the JSON writer would write it.
#include <string>
#include <string_view>

namespace kestrune::json {

// Appends `text` as a JSON string, quotes included, byte for byte as dump() writes it, without
// building a value or a second copy (a streamed answer's piece may be a megabyte).
void append_string(std::string& out, std::string_view text);

}  // namespace kestrune::json
