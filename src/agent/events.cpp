/*
 * Builds the payloads of a run's events and sends each event through the session's event writer.
 * emit_event marks the context as logged for every kind that does not end in "_delta", then
 * returns what append_session_event gives back. The payload helpers only assemble JSON. The two
 * fault events are framed here with a fresh event id, for use without the writer.
 */
#include "agent/events.hpp"

#include "session/event_id.hpp"

namespace kestrune::agent {

json::Json emit_event(EventContext& context, std::string_view kind, json::Json payload) {
  // Streamed deltas never set logged, so a run that has only streamed still counts as having
  // written nothing to its log.
  if (!kind.ends_with("_delta")) context.logged = true;
  return session::append_session_event(context.writer, kind, std::move(payload));
}

json::Json assistant_payload(std::uint64_t step, std::string text, std::string reasoning,
                             std::uint64_t tool_calls, const std::string& finish,
                             const std::optional<json::Json>& usage, bool answered, std::uint64_t ms) {
  // The texts are moved in: an answer's text may be a megabyte.
  json::Json p = {{"step", step}, {"tool_calls", tool_calls}, {"finish", finish}, {"ms", ms}};
  p["text"] = std::move(text);
  p["reasoning"] = std::move(reasoning);
  // An answer always carries a usage key, written as null when absent; other steps carry no usage
  // key at all.
  if (answered) p["usage"] = usage ? *usage : json::Json(nullptr);
  return p;
}

json::Json run_end_payload(const std::string& reason, const std::vector<session::ReviewItem>& review,
                           const json::Json& files, const std::vector<std::string>& auto_accepted,
                           const std::string& auto_accept_error) {
  json::Json items = json::Json::array();
  // Each review item is converted and its keys sorted before it enters the payload.
  for (const auto& item : review) items.push_back(json::to_sorted(session::review_item_value(item)));
  return {{"reason", reason},
          {"review", std::move(items)},
          {"files", files},
          {"auto_accepted", auto_accepted},
          {"auto_accept_error", auto_accept_error}};
}

json::Json fault_error_event(const std::string& session_id, const std::string& message) {
  return {{"event_id", session::next_event_id()},
          {"kind", "error"},
          {"message", message},
          {"session", session_id}};
}

json::Json fault_run_end_event(const std::string& session_id) {
  return {{"event_id", session::next_event_id()},
          {"kind", "run_end"},
          {"reason", "error"},
          {"review", json::Json::array()},
          {"session", session_id}};
}

json::Json unsaved_message_value(const std::string& text, const std::vector<std::string>& attachments) {
  return {{"text", text}, {"attachments", attachments}};
}

}  // namespace kestrune::agent
