#pragma once
// Changes to a session's queue of waiting messages, made under the run table's lock by the queue
// commands.
#include <string>

#include "state/app_state.hpp"

namespace kestrune::app {

inline constexpr const char* kNoSuchQueuedMessage = "Нет такого сообщения в очереди";

// Takes every waiting message with `id` out of the session's queue, the others keeping their order.
// False when the session has no queue or none of its messages has that id.
bool remove_queued_message(state::RunTable& table, const std::string& session_id, const std::string& id);

// Moves the first waiting message with `id` to the head of the session's queue with `steer` set, and
// raises the redirect flag of the session's run when one is registered. False when there is no such
// message; the queue and the flag are then left alone.
bool redirect_queued_message(state::RunTable& table, const std::string& session_id, const std::string& id);

}  // namespace kestrune::app
