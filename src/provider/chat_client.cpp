/*
 * Sends one request to a provider's chat-completions endpoint and turns the answer into one final
 * ProviderEvent. start_chat_request runs chat_request on a detached thread, and chat_request calls
 * perform, which builds the POST. The response head then decides how the body is read: as an error
 * text, as an event stream fed to StreamReader, or as one JSON body read by whole_reply. Deltas
 * are sent as they arrive. A send that nobody receives sets the cancel flag that the HTTP request
 * also holds. The final event's error text is masked for credentials before it leaves.
 */
#include "provider/chat_client.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"
#include "platform/thread_start.hpp"
#include "provider/connection.hpp"
#include "provider/stream_reader.hpp"
#include "ulvo/provider_token.hpp"

namespace kestrune::provider {
namespace {

// What an error answer may make us hold: enough for its first 600 characters and then some.
constexpr std::size_t kErrorBodyCap = 64u << 10;

std::uint64_t unix_millis() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The media type: the Content-Type header up to its first ";", "text/plain" without one.
std::string media_type(const http::Head& head) {
  auto value = head.header("Content-Type");
  if (!value) return "text/plain";
  // Parameters after ";" are cut, but case and spaces are kept: "text/event-stream; charset=utf-8"
  // gives "text/event-stream".
  return value->substr(0, value->find(';'));
}

// A reply that came as one JSON body rather than a stream.
ProviderEvent whole_reply(const http::Response& response, const EventSender& events, std::atomic<bool>& cancel) {
  auto value = read_json_body(response);
  // A body that cannot be read as JSON ends the request with that error.
  if (!value) return Error{value.error()};
  const json::Json& body = *value;
  if (body.is_object()) {
    // The server's error member is dumped whole and masked, because its text comes from outside.
    if (auto err = body.find("error"); err != body.end()) return Error{std::string(kProviderError) + secrets::mask(json::dump(*err))};
  }
  // json_at takes a JSON pointer. Without a first choice's message, the answer counts as empty.
  const json::Json* message = json_at(body, "/choices/0/message");
  if (!message) return Error{kEmptyReply};
  ProviderReply reply;
  if (message->is_object()) {
    // Unlike the stream, only one of the two reasoning members is taken.
    auto reasoning = message->find("reasoning_content");
    if (reasoning == message->end()) reasoning = message->find("reasoning");
    if (reasoning != message->end() && reasoning->is_string()) {
      reply.reasoning = reasoning->get<std::string>();
      // This is sent as a delta as well, so a listener sees the same text as from a stream. A send
      // nobody receives sets cancel.
      send_stream_delta(events, cancel, true, reply.reasoning);
    }
    if (auto content = message->find("content"); content != message->end() && content->is_string()) {
      reply.content = content->get<std::string>();
      send_stream_delta(events, cancel, false, reply.content);
    }
    if (auto calls = message->find("tool_calls"); calls != message->end() && calls->is_array()) {
      // finish_tool_calls drops nameless calls and gives ids to calls that lack one.
      reply.tool_calls = finish_tool_calls(parse_tool_calls(*calls));
    }
  }
  if (const json::Json* finish = json_at(body, "/choices/0/finish_reason"); finish && finish->is_string()) {
    reply.finish_reason = finish->get<std::string>();
  }
  if (body.is_object()) {
    // usage is kept as it came, whatever its shape.
    if (auto usage = body.find("usage"); usage != body.end()) reply.usage = *usage;
  }
  return Final{std::move(reply)};
}

ProviderEvent perform(const ProviderRequest& request, std::atomic<bool>& cancel) {
  const auto& provider = request.provider;
  // Both values are checked trimmed, so one made only of blanks counts as missing.
  if (text::trim(provider.base_url).empty()) return Error{kNoBaseUrl};
  if (text::trim(provider.model).empty()) return Error{kNoModel};

  http::Request http_request;
  http_request.method = "POST";
  http_request.url = normalize_base_url(provider.base_url) + "/chat/completions";
  http_request.agent = provider_http_agent();
  bearer_header(http_request, provider.api_key);
  http_request.headers.push_back({"Content-Type", "application/json"});
  http_request.body = chat_request_body(request);
  http_request.cancel = &cancel;

  // on_head sets mode before any body piece arrives.
  enum class Mode { Error, Stream, Whole } mode = Mode::Whole;
  http::Head head;
  StreamReader stream(request.events, cancel);
  std::optional<ProviderEvent> stream_end;
  std::string body;
  bool truncated = false;

  http::Handler handler;
  handler.on_head = [&](const http::Head& h) {
    head = h;
    // Any status of 400 or more is an error whatever its media type. Below that, a media type
    // containing "event-stream" means a stream.
    if (h.status >= 400) mode = Mode::Error;
    else if (media_type(h).find("event-stream") != std::string::npos) mode = Mode::Stream;
    else mode = Mode::Whole;
    return true;
  };
  handler.on_body = [&](std::string_view piece) {
    if (mode == Mode::Stream) {
      // feed returns an event once the stream has ended, and from then on the handler answers
      // false.
      stream_end = stream.feed(piece);
      return !stream_end;
    }
    // Error bodies are held to 64 KiB (65536 bytes). The piece that crosses the cap is cut to fill
    // it exactly: with 65,000 bytes held and a 1,000-byte piece, 536 bytes are kept.
    std::size_t cap = mode == Mode::Error ? kErrorBodyCap : http::kDefaultBodyCap;
    if (body.size() + piece.size() > cap) {
      body.append(piece.substr(0, cap - body.size()));
      truncated = true;
      return false;
    }
    body.append(piece);
    return true;
  };

  http::Outcome outcome = http::send(http_request, handler);
  // Without a head nothing was received, so only a cancel or the network error can be reported.
  if (!outcome.head_seen) {
    if (outcome.ending == http::Ending::Cancelled) return Error{kStopped};
    return Error{"сеть: " + outcome.error};
  }

  switch (mode) {
    case Mode::Error: {
      // A body that broke off still goes to http_error_text, with the failure attached.
      http::Response response{head, std::move(body), truncated, std::nullopt};
      if (outcome.ending == http::Ending::Failed) response.body_error = outcome.error;
      auto text = http_error_text(std::move(response));
      return Error{text ? std::string() : text.error(), ulvo::is_platform_address(head.url)};
    }
    case Mode::Stream: {
      // An end the reader already reached is returned first, whatever the transfer's ending.
      if (stream_end) return std::move(*stream_end);
      if (outcome.ending == http::Ending::Cancelled) return Error{kStopped};
      if (outcome.ending == http::Ending::Failed) return stream.fail(outcome.error);
      // The body ended without the reader's own end, so finish decides what the stream so far
      // amounts to.
      return stream.finish();
    }
    case Mode::Whole: {
      if (outcome.ending == http::Ending::Cancelled) return Error{kStopped};
      http::Response response{head, std::move(body), truncated, std::nullopt};
      if (outcome.ending == http::Ending::Failed) response.body_error = outcome.error;
      return whole_reply(response, request.events, cancel);
    }
  }
  // Reached only when mode holds a value outside its three enumerators.
  return Error{kNoAnswer};
}

}  // namespace

// A stream is always asked for, with usage included. whole_reply still covers a server that
// answers with one body. tools and tool_choice are added only when there are tools, and max_tokens
// only when it is set.
std::string chat_request_body(const ProviderRequest& request) {
  json::Json body = json::Json::object();
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  body["messages"] = json::Json::array();
  for (const auto& m : request.messages) body["messages"].push_back(m);
  // The model name is trimmed, matching the check in perform.
  body["model"] = text::trim(request.provider.model);
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  if (!request.tools.empty()) {
    body["tool_choice"] = "auto";
    body["tools"] = json::Json::array();
    for (const auto& t : request.tools) body["tools"].push_back(t);
  }
  return json::dump(body);
}

void chat_request(ProviderRequest request) {
  // A request made without a flag of its own still needs one to notice that nobody listens.
  if (!request.cancel) request.cancel = std::make_shared<std::atomic<bool>>(false);
  ProviderEvent last = perform(request, *request.cancel);
  // Whatever a failure says may come from the server: it leaves here masked, wherever it was made.
  if (auto* error = std::get_if<Error>(&last)) error->text = secrets::mask(std::move(error->text));
  request.events.send(std::move(last));  // lost without notice when the receiver is gone
}

void provider_thread_main(ProviderRequest request) { chat_request(std::move(request)); }

void start_chat_request(ProviderRequest request) {
  EventSender events = request.events;
  // The request sits behind a shared_ptr, so the lambda stays copyable as std::function requires,
  // whatever ProviderRequest holds. events was copied out first, because request is moved from
  // here.
  auto held = std::make_shared<ProviderRequest>(std::move(request));
  auto started = threads::start_detached([held] { provider_thread_main(std::move(*held)); });
  // No thread to be had (the user's process limit is spent, or memory): the caller still gets its end.
  if (!started) events.send(Error{started.error()});
}

void send_stream_delta(const EventSender& events, std::atomic<bool>& cancel, bool reasoning, std::string text) {
  // The kind of event follows reasoning. A failed send means no receiver, so cancel is set and the
  // transfer holding this flag can stop.
  bool sent = reasoning ? events.send(ReasoningDelta{std::move(text)}) : events.send(TextDelta{std::move(text)});
  if (!sent) cancel.store(true);
}

// Each array element gives one ToolCall, with fields left empty where they are absent or of the
// wrong type. Arguments that are not a string become their JSON text, so an object {"a":1} is kept
// as the string {"a":1}.
std::vector<ToolCall> parse_tool_calls(const json::Json& array) {
  std::vector<ToolCall> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    ToolCall call;
    if (element.is_object()) {
      if (auto id = element.find("id"); id != element.end() && id->is_string()) call.id = id->get<std::string>();
    }
    if (const json::Json* name = json_at(element, "/function/name"); name && name->is_string()) {
      call.name = name->get<std::string>();
    }
    if (const json::Json* args = json_at(element, "/function/arguments")) {
      call.arguments = args->is_string() ? args->get<std::string>() : json::dump(*args);
    }
    out.push_back(std::move(call));
  }
  return out;
}

// A call whose name is empty after trimming is dropped. A missing id becomes call_<ms>_<index>,
// using one clock reading for the whole batch and the index among kept calls, so ids stay
// distinct: at time T the first two become call_T_0 and call_T_1.
std::vector<ToolCall> finish_tool_calls(std::vector<ToolCall> calls) {
  std::vector<ToolCall> kept;
  kept.reserve(calls.size());
  std::uint64_t now = 0;
  for (auto& call : calls) {
    if (text::trim(call.name).empty()) continue;
    if (call.id.empty()) {
      if (now == 0) now = unix_millis();
      call.id = "call_" + std::to_string(now) + "_" + std::to_string(kept.size());
    }
    kept.push_back(std::move(call));
  }
  return kept;
}

}  // namespace kestrune::provider
