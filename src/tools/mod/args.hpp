#pragma once
// What every tool does alike: read a named argument from the model's JSON and clip long texts without
// splitting a character.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::tools {

// A string argument with something in it besides white space, returned untrimmed; none otherwise
// (missing, not a string, blank, or arguments that are not an object).
std::optional<std::string> arg_opt_str(const json::Json& args, std::string_view key);

// A string argument as it is, blank included; "нет параметра `KEY`" when it is missing or not a string.
Result<std::string> arg_str(const json::Json& args, std::string_view key);

// A non-negative whole number, given as a JSON integer or as decimal digits in a string (white space
// around and one leading "+" allowed); none for anything else, or when it does not fit 64 bits.
std::optional<std::uint64_t> arg_int(const json::Json& args, std::string_view key);

// The first `limit` characters followed by "\n…[обрезано: ещё N символов]" when the text is longer;
// the text itself otherwise. Characters are Unicode scalar values.
std::string clip_output(std::string_view text, std::size_t limit);

}  // namespace kestrune::tools
