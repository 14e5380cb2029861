#pragma once
// Texts and values written as JSON straight into a larger text, the way the JSON writer would write them.
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace kestrune::json {

// Appends `text` as a JSON string, quotes included, byte for byte as dump() writes it, without
// building a value or a second copy (a streamed answer's piece may be a megabyte).
void append_string(std::string& out, std::string_view text);

// Appends `value` as dump() writes it (its keys in byte order), into a text that may already hold
// something in front, such as the head of an event's frame.
void append_json(std::string& out, const Json& value);

}  // namespace kestrune::json
