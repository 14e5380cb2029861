#pragma once
// The chat-completion client: one OpenAI-style request per model answer, run on a thread of its own
// and reported over an unbounded channel: text and reasoning pieces as they arrive, then exactly one
// Final (the whole reply) or Error (one text).
//
// How a caller uses it (the step loop and the compaction do exactly this):
//   auto [tx, rx] = platform::make_channel<ProviderEvent>();
//   auto cancel = std::make_shared<std::atomic<bool>>(false);
//   start_chat_request({.provider = p, .messages = m, .tools = t, .cancel = cancel, .events = tx});
//   loop: check the run's flags (set *cancel and stop on stop/redirect), then rx.recv_for(50ms):
//     Value TextDelta/ReasoningDelta -> hand on; Final/Error -> done; Timeout -> again;
//     Closed -> "сетевой запрос завершился без ответа" (kNoAnswer).
//   Then drop rx and the cancel handle; a request still running notices and ends by itself.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "platform/channel.hpp"
#include "platform/json.hpp"

namespace kestrune::provider {

// One call the model asked for. `arguments` is the JSON text exactly as the model wrote it.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const ToolCall&) const = default;
};

struct ProviderReply {
  std::string content;
  std::string reasoning;
  std::vector<ToolCall> tool_calls;  // after finish_tool_calls: names not blank, ids not empty
  std::string finish_reason;         // empty when the provider sent none
  std::optional<json::Json> usage;   // the provider's `usage` object, unchanged
};

struct TextDelta {
  std::string text;
};
struct ReasoningDelta {
  std::string text;
};
struct Final {
  ProviderReply reply;
};
struct Error {
  std::string text;
  // True only for an "HTTP NNN: ..." failure whose answer came from the platform API's own origin
  // (after any redirect). Only such a 401 may sign the user out.
  bool from_platform = false;
};

using ProviderEvent = std::variant<TextDelta, ReasoningDelta, Final, Error>;
using EventSender = platform::Sender<ProviderEvent>;
using EventReceiver = platform::Receiver<ProviderEvent>;

// Limits on what a provider's answer may make us hold. A stream's tool-call "index" above
// kMaxToolCallIndex (or more than that many calls without an index) ends the request with
// "обрыв потока: ..."; a stream chunk nested deeper than kStreamJsonDepth levels does not parse and
// is skipped like any other such chunk. Lines longer than 64 MiB and whole bodies longer than
// 64 MiB also fail the request.
inline constexpr std::size_t kMaxToolCallIndex = 1024;
inline constexpr int kStreamJsonDepth = 128;

// Failure texts read by the step loop.
inline constexpr const char* kNoBaseUrl = "не указан адрес провайдера";
inline constexpr const char* kNoModel = "не выбрана модель";
inline constexpr const char* kStopped = "остановлено пользователем";
inline constexpr const char* kRedirected = "перенаправление";
inline constexpr const char* kNoAnswer = "сетевой запрос завершился без ответа";
inline constexpr const char* kEmptyReply = "пустой ответ модели";
inline constexpr const char* kProviderError = "ошибка провайдера: ";
inline constexpr const char* kStreamBroken = "обрыв потока: ";
inline constexpr const char* kNoFinish = "обрыв потока: провайдер не прислал признак завершения ответа";

struct ProviderRequest {
  config::Provider provider;
  std::vector<json::Json> messages;
  std::vector<json::Json> tools;
  std::optional<std::uint64_t> max_tokens;
  std::shared_ptr<std::atomic<bool>> cancel;
  EventSender events;
};

// Performs one request; everything it produces goes over request.events. Never blocks on the channel.
void chat_request(ProviderRequest request);
// The body of the request thread.
void provider_thread_main(ProviderRequest request);
// Starts a detached thread (default stack size) running provider_thread_main. When no thread can be
// started, the channel gets an Error beginning "сеть: " instead.
void start_chat_request(ProviderRequest request);

// Sends one TextDelta (reasoning false) or ReasoningDelta; sets `cancel` when the receiver is gone.
void send_stream_delta(const EventSender& events, std::atomic<bool>& cancel, bool reasoning, std::string text);

// The tool calls of a whole (not streamed) reply.
std::vector<ToolCall> parse_tool_calls(const json::Json& array);
// Drops entries with a blank name; gives "call_<unix ms>_<position>" to entries without an id.
std::vector<ToolCall> finish_tool_calls(std::vector<ToolCall> calls);

// The request body: compact, keys sorted.
std::string chat_request_body(const ProviderRequest& request);

}  // namespace kestrune::provider
