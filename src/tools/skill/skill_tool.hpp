#pragma once
// The `skill` tool: the model loads one listed skill's instructions by name, or searches the skills
// by keywords. It reads only the skill list of its tool context.
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools::skill {

json::Json skill_schema();
Result<std::string> skill_execute(const ToolContext& context, const ToolArgs& args);

}  // namespace kestrune::tools::skill
