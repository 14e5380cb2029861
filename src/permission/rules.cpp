/*
 * Looks up a tool's configured rule and keeps, per session, the tools answered "always";
 * session_allows_tool reads that set and remember_always adds to it, both through
 * state.always_allowed.
 */
#include "permission/rules.hpp"

#include "state/app_state.hpp"

namespace kestrune::permission {

std::optional<config::PermissionRule> permission_rule_of(
    const std::map<std::string, config::PermissionRule>& permissions, const std::string& tool) {
  auto it = permissions.find(tool);
  if (it == permissions.end()) return std::nullopt;
  return it->second;
}

bool session_allows_tool(state::AppState& state, const std::string& session_id, const std::string& tool) {
  return state.always_allowed.with([&](auto& table) {
    auto it = table.find(session_id);
    return it != table.end() && it->second.contains(tool);
  });
}

void remember_always(state::AppState& state, const std::string& session_id, const std::string& tool) {
  // operator[] makes an empty set for a session not seen before; inserting a tool already there
  // changes nothing.
  state.always_allowed.with([&](auto& table) { table[session_id].insert(tool); });
}

const char* permission_answer_name(PermissionAnswer answer) {
  return answer_word(answer);
}

}  // namespace kestrune::permission
