#pragma once
// The conversation's chat messages (OpenAI style) and what the run does with each streamed piece.
// Messages are built values, so their keys are written in sorted order wherever they are serialised;
// `content` is always a string; reasoning never enters a message.
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "provider/chat_client.hpp"
#include "session/event_log.hpp"
#include "session/session.hpp"

namespace kestrune::agent {

using provider::ToolCall;

// The value of `tool_calls` in an assistant message: one
// {"function":{"arguments":TEXT,"name":NAME},"id":ID,"type":"function"} per call, in order.
json::Json assistant_tool_calls(const std::vector<ToolCall>& calls);

// {"content":TEXT,"role":"assistant"} plus `tool_calls` only when there are calls.
json::Json assistant_message(std::string content, const std::vector<ToolCall>& calls);

// Appends {"content":RESULT,"role":"tool","tool_call_id":ID} to the session's messages.
void append_tool_result(session::Session& session, const std::string& call_id, const std::string& result);

// What the step keeps of one model request while it streams.
struct StepStream {
  bool streamed = false;  // true once any piece arrived, even an empty one
  std::string text;
  std::string reasoning;
  const session::SessionEventWriter* context = nullptr;  // where "text_delta"/"reasoning_delta" go
};

// Takes one TextDelta or ReasoningDelta (other events are ignored): marks the step streamed, appends
// the text and emits "text_delta"/"reasoning_delta" {"text": piece} through the context.
void handle_stream_delta(StepStream& step, provider::ProviderEvent&& piece);

}  // namespace kestrune::agent
