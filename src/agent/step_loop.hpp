#pragma once
// One agent run of one session from its first event to its last: the set-up (configuration,
// provider, tools, window), the user's message, the numbered steps, and the end (saving, handing the
// session back, the review list, the run table, run_end).
#include <optional>
#include <string>
#include <vector>

#include "agent/events.hpp"
#include "agent/run.hpp"
#include "agent/run_variables.hpp"
#include "platform/result.hpp"
#include "session/event_log.hpp"
#include "session/session.hpp"
#include "state/app_state.hpp"

namespace kestrune::agent {

inline constexpr const char* kCallCancelled = tools::kCallCancelled;
inline constexpr const char* kSessionNotSaved = "сессия не сохранена: ";

struct RunOutcome {
  std::string reason;            // done, empty, length, max_steps, stopped, error
  std::optional<HandOver> next;  // the follow-up run, already registered
};

// Runs the loop on `session`, which the caller owns and keeps (the run works on it in place).
// `events` is made during the set-up; after a failure it tells whether the run has logged anything.
// Fails with a text only before or between steps (no usable workspace, a bad session id, a failed
// save after the user's message or a delivery); every other ending is a reason.
Result<RunOutcome> run_agent_loop(state::AppState& state, const session::EventSink& sink,
                                  session::Session& session, const std::string& text,
                                  const std::vector<std::string>& attachments, const std::string& mode,
                                  state::RunFlags& flags, const RunDeps& deps,
                                  std::optional<EventContext>& events);

// The title of a session without one: the message's words joined by single blanks, 80 characters.
std::string title_from_message(const std::string& text);

}  // namespace kestrune::agent
