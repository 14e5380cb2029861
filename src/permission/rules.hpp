#pragma once
// Whether a tool call must be asked for: the configured rule of the tool and the tools the user
// allowed "always" within a session (kept in memory only, so a restart asks again).
#include <optional>
#include <string>

#include "config/config.hpp"
#include "permission/answer.hpp"

namespace kestrune::state {
struct AppState;
}

namespace kestrune::permission {

std::optional<config::PermissionRule> permission_rule_of(
    const std::map<std::string, config::PermissionRule>& permissions, const std::string& tool);

bool session_allows_tool(state::AppState& state, const std::string& session_id, const std::string& tool);
void remember_always(state::AppState& state, const std::string& session_id, const std::string& tool);

// "once", "always" or "reject".
const char* permission_answer_name(PermissionAnswer answer);

}  // namespace kestrune::permission
