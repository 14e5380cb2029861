/*
 * Builds the OpenAI-style assistant and tool messages that go into a session, and folds streamed
 * text and reasoning pieces into a StepStream. handle_stream_delta hands each piece to the step's
 * event writer first, and only then moves it into the accumulated text, so the event carries the
 * piece itself.
 */
#include "agent/messages.hpp"

namespace kestrune::agent {

json::Json assistant_tool_calls(const std::vector<ToolCall>& calls) {
  json::Json out = json::Json::array();
  for (const auto& c : calls) {
    out.push_back({{"function", {{"arguments", c.arguments}, {"name", c.name}}}, {"id", c.id}, {"type", "function"}});
  }
  return out;
}

json::Json assistant_message(std::string content, const std::vector<ToolCall>& calls) {
  json::Json m = {{"role", "assistant"}};
  m["content"] = std::move(content);
  // A step with no calls gets no tool_calls key at all, not an empty array.
  if (!calls.empty()) m["tool_calls"] = assistant_tool_calls(calls);
  return m;
}

void append_tool_result(session::Session& session, const std::string& call_id, const std::string& result) {
  session.messages.push_back({{"content", result}, {"role", "tool"}, {"tool_call_id", call_id}});
}

void handle_stream_delta(StepStream& step, provider::ProviderEvent&& piece) {
  std::string* text = nullptr;
  std::string* whole = nullptr;
  const char* kind = nullptr;
  if (auto* t = std::get_if<provider::TextDelta>(&piece)) {
    text = &t->text;
    whole = &step.text;
    kind = "text_delta";
  } else if (auto* r = std::get_if<provider::ReasoningDelta>(&piece)) {
    text = &r->text;
    whole = &step.reasoning;
    kind = "reasoning_delta";
  } else {
    // Any other event leaves the step untouched, streamed flag included.
    return;
  }
  step.streamed = true;
  if (step.context) session::append_delta_event(*step.context, kind, *text);
  // The first piece becomes the text so far as it is; later ones are appended.
  if (whole->empty())
    *whole = std::move(*text);
  else
    *whole += *text;
}

}  // namespace kestrune::agent
