#pragma once
// How a run reports: every event goes through the session's event writer (logged unless it is a
// streamed delta, then handed to the run's sink), and the run remembers whether it has written to
// its log, so that a run that fails later still closes its log with a run_end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "session/event_log.hpp"
#include "session/review.hpp"

namespace kestrune::agent {

inline constexpr const char* kInternalFault = "Внутренняя ошибка задачи. Можно отправить новый запрос.";

struct EventContext {
  session::SessionEventWriter writer;
  bool logged = false;  // an event has gone to the log (the run's own thread only)
  bool input_stored = false;  // the run's own user message is in the session file
};

// Frames, logs (unless "_delta") and hands the event to the sink; gives the event back.
json::Json emit_event(EventContext& context, std::string_view kind, json::Json payload);

// The payload of an `assistant` event. `usage` is written (as null when absent) only for an answer;
// a step that ended without one (stopped, error, redirect) carries no `usage` key.
json::Json assistant_payload(std::uint64_t step, std::string text, std::string reasoning,
                             std::uint64_t tool_calls, const std::string& finish,
                             const std::optional<json::Json>& usage, bool answered, std::uint64_t ms);

// The payload of the last event of a run that reached its end.
json::Json run_end_payload(const std::string& reason, const std::vector<session::ReviewItem>& review,
                           const json::Json& files, const std::vector<std::string>& auto_accepted,
                           const std::string& auto_accept_error);

// The two events of a run that failed outside its steps, as handed to the sink without the writer:
// kind, session and a fresh event_id, no ts.
json::Json fault_error_event(const std::string& session_id, const std::string& message);
json::Json fault_run_end_event(const std::string& session_id);

// What a run_end carries, as `unsaved_message`, when the run ended before its user message was
// stored: the message as it was sent (`text`, `attachments`), so that the page can give it back to
// the user instead of losing it. Older logs and pages know no such key and are unchanged by it.
inline constexpr const char* kUnsavedMessageKey = "unsaved_message";
json::Json unsaved_message_value(const std::string& text, const std::vector<std::string>& attachments);

}  // namespace kestrune::agent
