/*
 * Picks which tool records one run offers and renders each as a function-call definition for the
 * model. build_tool_list passes the registry's snapshot from all_tools to build_tool_list_from.
 * That function filters the records in their given order and then renders them with
 * tool_definition. in_plan_tool_set names the subset plan mode keeps.
 */
#include "tools/mod/tool_list.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace kestrune::tools {

bool in_plan_tool_set(const std::string& name) {
  static constexpr std::array<std::string_view, 7> kPlan = {"list",  "read",   "glob",      "grep",
                                                            "skill", "memory", "web_search"};
  return std::find(kPlan.begin(), kPlan.end(), name) != kPlan.end();
}

json::Json tool_definition(const ToolDef& def) {
  return {{"type", "function"},
          {"function",
           {{"name", def.name},
            {"description", def.description},
            {"parameters", def.schema ? def.schema() : json::Json::object()}}}};
}

ToolList build_tool_list_from(std::vector<ToolDef> records,
                              const std::map<std::string, config::PermissionRule>& permissions, bool plan,
                              bool has_python, bool has_media_credential, bool has_platform_credential) {
  ToolList out;
  for (auto& def : records) {
    if (def.name == "python" && !has_python) continue;
    if (def.name == "media" && !has_media_credential) continue;
    if (def.name == "web_search" && !has_platform_credential) continue;
    // Only an explicit Deny drops a tool; a tool with no rule, or with any other rule, stays.
    if (auto it = permissions.find(def.name);
        it != permissions.end() && it->second == config::PermissionRule::Deny)
      continue;
    // The plan filter comes last, so a plan tool can still be gone already. For example, plan mode
    // without a platform credential offers six tools, not seven.
    if (plan && !in_plan_tool_set(def.name)) continue;
    out.tools.push_back(std::move(def));
  }
  // Definitions are built only after filtering, so definitions[i] always describes tools[i].
  out.definitions.reserve(out.tools.size());
  for (const auto& def : out.tools) out.definitions.push_back(tool_definition(def));
  return out;
}

ToolList build_tool_list(const std::map<std::string, config::PermissionRule>& permissions, bool plan,
                         bool has_python, bool has_media_credential, bool has_platform_credential) {
  return build_tool_list_from(all_tools(), permissions, plan, has_python, has_media_credential,
                              has_platform_credential);
}

}  // namespace kestrune::tools
