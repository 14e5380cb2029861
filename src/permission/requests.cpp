/*
 * Finds the channel of the run waiting on a (session id, request id) pair and sends the answer on
 * it.
 */
#include "permission/requests.hpp"

#include "permission/channel.hpp"
#include "state/app_state.hpp"

namespace kestrune::permission {

Status answer_permission(state::AppState& state, const std::string& session_id, const std::string& request_id,
                         PermissionAnswer answer) {
  return state.permission_requests.with([&](auto& requests) -> Status {
    auto it = requests.find({session_id, request_id});
    if (it == requests.end()) return fail("нет такого запроса");
    // A closed channel's failure is given back unchanged.
    return it->second->send(answer);
  });
}

}  // namespace kestrune::permission
