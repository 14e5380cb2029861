#pragma once
// The records a tool has until its own file registers it: the tool's name, description and argument
// schema, and an execute that answers "инструмент пока недоступен: NAME".
#include <array>
#include <cstddef>

#include "tools/mod/tool.hpp"

namespace kestrune::tools {

inline constexpr std::size_t kToolCount = 14;

// The tool list's order.
inline constexpr std::array<const char*, kToolCount> kToolNames = {
    "list",  "read",   "glob",    "grep",       "write",      "edit",  "delete",
    "skill", "python", "browser", "browser_js", "web_search", "media", "memory"};

std::array<ToolDef, kToolCount> placeholder_tools();

}  // namespace kestrune::tools
