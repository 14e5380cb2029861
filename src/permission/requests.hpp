#pragma once
#include <string>

#include "permission/answer.hpp"
#include "platform/result.hpp"

namespace kestrune::state {
struct AppState;
}

namespace kestrune::permission {

// Delivers an answer to the run waiting on (session id, request id); "нет такого запроса" when no run
// waits there, the channel's text when the run stopped listening.
Status answer_permission(state::AppState& state, const std::string& session_id, const std::string& request_id,
                         PermissionAnswer answer);

}  // namespace kestrune::permission
