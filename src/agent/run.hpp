#pragma once
// Starting a run for the current session, and the run table's operations: which sessions have a run
// (with the flags the commands set), which messages wait for each session, and how a finishing run
// leaves the table and hands the oldest waiting message straight to its follow-up.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app.hpp"
#include "state/app_state.hpp"

namespace kestrune::agent {

inline constexpr const char* kPythonUnpacking = "Kestrune ещё не готов: распаковывается Python";
inline constexpr const char* kRunThreadFailed = "не удалось запустить задачу: ";

// "plan" and "auto" (exact letter case) stay; anything else, the empty text included, is "agent".
std::string normalize_mode(std::string_view mode);

// "q<unix ms>-<n>", n from a process-wide counter that starts at 0.
std::string next_queue_item_id();

// The session already had a run: the message joined its queue, whose whole list is given. Otherwise
// the new run's flags, now registered under the session.
using Registration = std::variant<std::shared_ptr<state::RunFlags>, std::vector<state::QueueItem>>;
Registration register_or_queue(state::RunTable& table, const std::string& session_id, state::QueueItem item);

// The next message of a run that handed over, registered with fresh flags.
struct HandOver {
  state::QueueItem item;
  std::shared_ptr<state::RunFlags> flags;
};

// Removes the session's entry only when it is the finishing run's own (`flags` compared by
// identity); an entry of a newer run is left alone. When it was removed and `hand_over` is allowed,
// the oldest waiting message is taken out and registered as the follow-up run, under the same hold of
// the lock, so the session never looks idle in between.
std::optional<HandOver> finish_run_state(state::AppState& state, const std::string& session_id,
                                         const state::RunFlags* flags, bool hand_over);

// Takes the session's whole queue out of the table (empty when none).
std::vector<state::QueueItem> queue_for_session(state::AppState& state, const std::string& session_id);
// Puts one message back at the head of the session's queue.
void queue_push_front(state::AppState& state, const std::string& session_id, state::QueueItem item);

// The body of `agent_run`: queues the message for a running current session, or registers a run and
// starts its thread. Answers {"queued": false} or {"queue": [...], "queued": true}.
Result<json::Json> start_agent_run(shell::App& app, state::AppState& state, const std::string& task,
                                   const std::vector<std::string>& attachments, const std::string& mode);

}  // namespace kestrune::agent
