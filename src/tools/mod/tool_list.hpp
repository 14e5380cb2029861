#pragma once
// The tools one run offers: the 14 records in their fixed order, without those the run cannot or
// must not offer, each with its JSON definition for the model. Made once per run; fixed until its end.
#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/json.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools {

struct ToolList {
  std::vector<ToolDef> tools;           // the kept records
  std::vector<json::Json> definitions;  // in the same order
};

// The read-only tools of plan mode.
bool in_plan_tool_set(const std::string& name);

// {"function":{"description":D,"name":N,"parameters":SCHEMA},"type":"function"}
json::Json tool_definition(const ToolDef& def);

// Drops python without an interpreter, media without a media credential, web_search without a
// platform credential and every tool whose rule is "deny"; then, in plan mode, everything outside
// the plan set.
ToolList build_tool_list(const std::map<std::string, config::PermissionRule>& permissions, bool plan,
                         bool has_python, bool has_media_credential, bool has_platform_credential);

// The same on given records (for tests and the program alike).
ToolList build_tool_list_from(std::vector<ToolDef> records,
                              const std::map<std::string, config::PermissionRule>& permissions, bool plan,
                              bool has_python, bool has_media_credential, bool has_platform_credential);

}  // namespace kestrune::tools
