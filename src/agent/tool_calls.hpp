#pragma once
// One tool call of a model answer, from its arguments to the tool message that answers it: shown to
// the page, looked up in the run's tool list, asked for when the rule wants it, run, clipped and
// recorded for automatic acceptance. Nothing that goes wrong inside a call ends the run.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "agent/events.hpp"
#include "agent/run_variables.hpp"
#include "permission/answer.hpp"
#include "platform/json.hpp"
#include "provider/chat_client.hpp"
#include "state/app_state.hpp"

namespace kestrune::agent {

inline constexpr const char* kCallRefused =
    "пользователь отклонил этот вызов. Не повторяй его; спроси или предложи другой путь.";
inline constexpr const char* kToolErrorPrefix = "ОШИБКА: ";
inline constexpr std::size_t kEventOutputChars = 6000;
inline constexpr std::size_t kHistoryOutputChars = 40000;

struct PermissionQuestion {
  EventContext& events;
  std::string call_id;
  std::string tool;
  json::Json args;
};

struct PermissionWait {
  std::chrono::milliseconds slice{200};
  std::chrono::milliseconds limit{600000};
};

// Registers the question under (session, request id), emits permission_ask and waits in slices for
// the answer. A stop seen after a slice, the counted time passing the limit or a channel whose sending
// end is gone give "reject". The question is removed before this returns.
permission::PermissionAnswer ask_permission(state::AppState& state, const std::string& session_id,
                                            const std::string& request_id, const std::atomic<bool>& stop,
                                            const PermissionQuestion& question, PermissionWait wait = {});

// Handles one call; `why` is the whole answer text of the step.
void execute_tool_call(RunVariables& run, const std::string& why, const provider::ToolCall& call);

}  // namespace kestrune::agent
