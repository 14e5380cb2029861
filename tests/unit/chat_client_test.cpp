// The chat-completion client against the fake provider on loopback: what goes on the wire, how
// every kind of answer ends, cancelling, redirects, proxies and time-outs.
#include "provider/chat_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <regex>

#include "fakes/chat_server.hpp"
#include "platform/http.hpp"

namespace kestrune::provider {
namespace {

using namespace std::chrono_literals;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // Clears every proxy variable in both letter cases, and the platform URL and site, so the
  // caller's environment can neither route requests nor mark answers as the platform's.
  EnvGuard() {
    for (const char* n : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                          "no_proxy", "KESTRUNE_PLATFORM_URL", "KESTRUNE_PLATFORM_SITE"}) {
      unset(n);
    }
  }
  // Restores in reverse order, so a name remembered twice ends at the value it had first. For
  // example, set X then unset X saves (X, original) and then (X, set value); the set value is put
  // back first and the original last.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  // Records the current value on every call, duplicates included; the destructor's reverse order
  // resolves them.
  void remember(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// deltas holds the text and reasoning pieces in arrival order, tagged "T:" and "R:". last holds
// the Final or Error that ended the request.
struct Answer {
  std::vector<std::string> deltas;
  ProviderEvent last;
};

// Turns an event into one comparable string. Any event that is neither Error nor Final reads as
// "piece".
std::string describe(const ProviderEvent& e) {
  if (auto* err = std::get_if<Error>(&e)) return "error " + err->text;
  auto* fin = std::get_if<Final>(&e);
  if (!fin) return "piece";
  const ProviderReply& r = fin->reply;
  std::string calls;
  for (const auto& c : r.tool_calls) calls += c.id + "|" + c.name + "|" + c.arguments + ";";
  // Generated call ids, "call_" plus 13 digits plus "_", are reduced to "call_*_" so expectations
  // do not depend on those digits. The second tool call, sent without an id, then reads call_*_1.
  calls = std::regex_replace(calls, std::regex(R"(call_\d{13}_)"), "call_*_");
  return "final content=" + r.content + " reasoning=" + r.reasoning + " finish=" + r.finish_reason + " calls=" + calls +
         " usage=" + (r.usage ? json::dump(*r.usage) : "none");
}

// A minimal request: one user message "hi", model fake-model, the given key and a fresh cancel
// flag. events is filled in by the caller.
ProviderRequest request_to(const std::string& base, const std::string& key = "") {
  ProviderRequest r;
  r.provider.base_url = base;
  r.provider.model = "fake-model";
  r.provider.api_key = key;
  r.messages = {{{"content", "hi"}, {"role", "user"}}};
  r.cancel = std::make_shared<std::atomic<bool>>(false);
  return r;
}

// Runs one request on this thread and collects what it sent.
Answer ask(ProviderRequest request) {
  // chat_request runs to its end on this thread, so every event is already queued when the loop
  // reads. A zero wait therefore drains them all, and the loop stops at the first empty or closed
  // read.
  auto [tx, rx] = platform::make_channel<ProviderEvent>();
  request.events = tx;
  chat_request(std::move(request));
  // Error "nothing" remains when the request sent no Final or Error.
  Answer a{{}, Error{"nothing"}};
  while (true) {
    auto got = rx.recv_for(0ms);
    if (got.status != platform::RecvStatus::Value) break;
    if (auto* t = std::get_if<TextDelta>(&*got.value)) a.deltas.push_back("T:" + t->text);
    else if (auto* r = std::get_if<ReasoningDelta>(&*got.value)) a.deltas.push_back("R:" + r->text);
    else a.last = std::move(*got.value);
  }
  return a;
}

// The base address is trimmed, and a trailing chat/completions in any letter case, with or without
// a slash, is taken as the endpoint. All three bases reach /v1/chat/completions. The body's keys
// appear sorted. tool_choice "auto" comes only with tools, and max_tokens only when set. The key
// and model are trimmed, and a blank key sends no Authorization header.
TEST(ChatClient, RequestOnTheWire) {
  EnvGuard env;
  fakes::ChatServer server;
  server.set_chat_default(fakes::text_reply("ok"));
  struct Case {
    const char* name;
    std::string base;
    std::string key;
    std::string model;
    std::vector<json::Json> tools;
    std::optional<std::uint64_t> max_tokens;
    std::optional<std::string> authorization;
    std::string body;
  };
  const json::Json tool = {{"type", "function"}, {"function", {{"name", "read"}, {"parameters", {{"type", "object"}}}}}};
  const std::vector<Case> cases = {
      {"plain", server.base_url(), "", "fake-model", {}, std::nullopt, std::nullopt,
       R"({"messages":[{"content":"hi","role":"user"}],"model":"fake-model","stream":true,"stream_options":{"include_usage":true}})"},
      {"tools, a limit, a trimmed key and model, an endpoint address with a slash",
       "  " + server.base_url() + "/Chat/Completions/ ", "  sk-1 ", " fake-model\t", {tool}, 64, "Bearer sk-1",
       R"({"max_tokens":64,"messages":[{"content":"hi","role":"user"}],"model":"fake-model","stream":true,)"
       R"("stream_options":{"include_usage":true},"tool_choice":"auto","tools":[{"function":{"name":"read","parameters":{"type":"object"}},"type":"function"}]})"},
      {"a key of blanks sends no Authorization", server.base_url() + "/completions", " \t ", "fake-model", {}, std::nullopt,
       std::nullopt,
       R"({"messages":[{"content":"hi","role":"user"}],"model":"fake-model","stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    auto req = request_to(c.base, c.key);
    req.provider.model = c.model;
    req.tools = c.tools;
    req.max_tokens = c.max_tokens;
    Answer a = ask(std::move(req));
    // Only the first 16 characters are compared, so usage and the other fields may vary.
    EXPECT_EQ(describe(a.last).substr(0, 16), "final content=ok");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("Authorization"), c.authorization);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, c.body);
  }
}

TEST(ChatClient, ChecksBeforeAnyConnection) {
  EnvGuard env;
  fakes::ChatServer server;
  struct Case {
    std::string base, model, error;
  };
  const std::vector<Case> cases = {
      {"   ", "", "не указан адрес провайдера"},
      {"", "fake-model", "не указан адрес провайдера"},
      {server.base_url(), " \u3000", "не выбрана модель"},
  };
  for (const auto& c : cases) {
    auto req = request_to(c.base);
    req.provider.model = c.model;
    EXPECT_EQ(describe(ask(std::move(req)).last), "error " + c.error);
  }
  EXPECT_TRUE(server.requests().empty());
}

// Each reply is cut into pieces of 1, 7 and 1024 bytes, and also with 0, and the same deltas and
// ending must come out every time. This checks that parsing does not depend on where the reads
// split.
TEST(ChatClient, EveryKindOfAnswerAtEveryChunkSize) {
  EnvGuard env;
  fakes::ChatServer server;
  const std::string usage = R"({"completion_tokens":1,"prompt_tokens":10,"total_tokens":11})";
  struct Case {
    const char* name;
    fakes::Reply reply;
    std::vector<std::string> deltas;
    std::string outcome;
    bool prefix = false;
  };
  fakes::Reply json_with_odd_type = fakes::json_reply(
      {{"choices", {{{"message", {{"role", "assistant"}, {"content", "whole"}}}, {"finish_reason", "stop"}}}}});
  // A JSON body labelled "Text/Event-Stream" is still read whole, as the case name says. The media
  // type is compared with its letter case, so this label does not mark an event stream.
  json_with_odd_type.content_type = "Text/Event-Stream";
  // One complete delta, then half a frame, then the connection is dropped. The piece before the
  // cut is delivered and the request ends with a stream-break error.
  fakes::Reply dropped = fakes::stream({fakes::frame(fakes::delta_chunk({{"content", "par"}})), "data: {\"choices\":[{\"de"});
  dropped.drop = true;
  // Case notes: an empty first content delta is still passed on as "T:". A tool call without an id
  // gets a generated one. reasoning_content wins over reasoning, and argument objects are dumped
  // to text. Cases with prefix set only need some reason after the fixed text.
  const std::vector<Case> cases = {
      {"text with a usage chunk of empty choices", fakes::text_reply("Привет"), {"T:", "T:При", "T:вет"},
       "final content=Привет reasoning= finish=stop calls= usage=" + std::string(R"({"completion_tokens":2,"prompt_tokens":10,"total_tokens":12})")},
      {"reasoning, keep-alive comments",
       fakes::stream({fakes::comment_frame(), fakes::frame(fakes::delta_chunk({{"reasoning_content", "think"}})),
                      fakes::comment_frame(), fakes::frame(fakes::delta_chunk({{"content", "say"}}, "stop")),
                      fakes::done_frame()}),
       {"R:think", "T:say"}, "final content=say reasoning=think finish=stop calls= usage=none"},
      {"tool calls split across chunks",
       fakes::tool_call_reply({{"call_1", "read", R"({"path":"a.txt"})"}, {"", "list", R"({"path":"."})"}}, "Сейчас"),
       {"T:Сейчас"},
       R"(final content=Сейчас reasoning= finish=tool_calls calls=call_1|read|{"path":"a.txt"};call_*_1|list|{"path":"."}; usage={"completion_tokens":5,"prompt_tokens":10,"total_tokens":15})"},
      {"an error object after a 200",
       fakes::stream({fakes::frame(fakes::delta_chunk({{"content", "a"}})),
                      fakes::frame({{"error", {{"message", "overloaded"}, {"type", "server_error"}}}})}),
       {"T:a"}, R"(error ошибка провайдера: {"message":"overloaded","type":"server_error"})"},
      {"no [DONE] after a stop",
       fakes::stream({fakes::frame(fakes::delta_chunk({{"content", "a"}}, "stop"))}), {"T:a"},
       "final content=a reasoning= finish=stop calls= usage=none"},
      {"a connection cut in the middle of the stream", dropped, {"T:par"}, "error обрыв потока: ", true},
      {"HTTP 500", fakes::error_reply(500, R"({"error":{"message":"boom"}})"), {},
       R"(error HTTP 500: {"error":{"message":"boom"}})"},
      {"HTTP 429", fakes::error_reply(429, "slow down", "text/plain"), {}, "error HTTP 429: slow down"},
      {"a whole JSON body: reasoning then content, one piece each",
       fakes::json_reply({{"choices", {{{"message", {{"content", "whole"}, {"reasoning_content", "why"}, {"reasoning", "not taken"},
                                                     {"tool_calls", {{{"id", "c1"}, {"function", {{"name", "read"}, {"arguments", {{"path", "x"}}}}}}}}}},
                                       {"finish_reason", "tool_calls"}}}},
                          {"usage", {{"prompt_tokens", 3}}}}),
       {"R:why", "T:whole"}, R"(final content=whole reasoning=why finish=tool_calls calls=c1|read|{"path":"x"}; usage={"prompt_tokens":3})"},
      {"the media type is compared in its own letter case", json_with_odd_type, {"T:whole"},
       "final content=whole reasoning= finish=stop calls= usage=none"},
      {"a whole body without a message", fakes::json_reply({{"choices", json::Json::array()}}), {}, "error пустой ответ модели"},
      {"a whole body with an error member", fakes::json_reply({{"error", {{"code", 400}}}}), {},
       R"(error ошибка провайдера: {"code":400})"},
      {"a whole body that is not JSON", fakes::error_reply(200, "<html>", "text/html"), {}, "error Failed to read JSON: ", true},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1, 7, 1024, 0}) {
      SCOPED_TRACE(std::string(c.name) + " / chunk " + std::to_string(chunk));
      fakes::Reply reply = c.reply.cut(chunk);
      server.push_chat(reply);
      Answer a = ask(request_to(server.base_url()));
      EXPECT_EQ(a.deltas, c.deltas);
      std::string got = describe(a.last);
      // For prefix cases the text must also run past the prefix, so the underlying reason was not
      // lost.
      if (c.prefix) EXPECT_TRUE(got.starts_with(c.outcome) && got.size() > c.outcome.size()) << got;
      else EXPECT_EQ(got, c.outcome);
    }
  }
}

// The cut counts characters, not bytes. 700 two-byte Cyrillic letters come back as exactly 600,
// which is 1200 bytes. No platform URL is set, so from_platform stays false.
TEST(ChatClient, ErrorBodyIsCutAtSixHundredCharacters) {
  EnvGuard env;
  fakes::ChatServer server;
  std::string body;
  for (int i = 0; i < 700; ++i) body += "я";
  server.push_chat(fakes::error_reply(401, body, "text/plain"));
  std::string expected = "HTTP 401: ";
  for (int i = 0; i < 600; ++i) expected += "я";
  Answer a = ask(request_to(server.base_url(), "sk"));
  auto* err = std::get_if<Error>(&a.last);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, expected);
  EXPECT_FALSE(err->from_platform);
}

TEST(ChatClient, OnlyThePlatformsOwnAnswerIsMarkedAsThePlatforms) {
  EnvGuard env;
  fakes::ChatServer platform, other;
  // The platform's queued replies are used in order: the first request gets the 401 and the second
  // gets the redirect.
  env.set("KESTRUNE_PLATFORM_URL", platform.base_url());
  platform.push_chat(fakes::error_reply(401, "bad token"));
  // A redirect from the platform to another address whose answer is 401: not the platform's word.
  platform.push_chat(fakes::redirect_reply(307, other.base_url() + "/chat/completions"));
  other.set_chat_default(fakes::error_reply(401, "not yours"));
  struct Case {
    std::string base;
    std::string text;
    bool from_platform;
  };
  // An answer is the platform's only when it comes from the platform's own address. The redirected
  // 401 and the direct request to the other server are both unmarked.
  for (const auto& c : std::vector<Case>{{platform.base_url(), "HTTP 401: bad token", true},
                                         {platform.base_url(), "HTTP 401: not yours", false},
                                         {other.base_url(), "HTTP 401: not yours", false}}) {
    Answer a = ask(request_to(c.base, "tok"));
    auto* err = std::get_if<Error>(&a.last);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, c.text);
    EXPECT_EQ(err->from_platform, c.from_platform) << c.text;
  }
}

TEST(ChatClient, NoAnswerIsANetworkFailure) {
  EnvGuard env;
  // Nothing listens on port 1 on loopback, so the connection fails. The check wants the network
  // prefix plus some reason after it.
  std::string got = describe(ask(request_to("http://127.0.0.1:1/v1")).last);
  EXPECT_TRUE(got.starts_with("error сеть: ") && got.size() > 18) << got;
}

// Authorization survives a redirect only to the same host and port. "localhost" counts as another
// host even though it reaches the same listener as 127.0.0.1. Both servers answer the redirected
// path, so every case ends with "moved".
TEST(ChatClient, RedirectToAnotherHostOrPortDropsTheAuthorization) {
  EnvGuard env;
  fakes::ChatServer origin, elsewhere;
  elsewhere.set_default("POST", "/v2/chat/completions", fakes::text_reply("moved"));
  origin.set_default("POST", "/v2/chat/completions", fakes::text_reply("moved"));
  struct Case {
    const char* name;
    std::string location;
    fakes::ChatServer* target;
    std::optional<std::string> authorization;
  };
  const std::string tail = "/v2/chat/completions";
  const std::vector<Case> cases = {
      {"same host and port keeps it", origin.url() + tail, &origin, "Bearer tok"},
      {"same host, other port", elsewhere.url() + tail, &elsewhere, std::nullopt},
      {"other host name", "http://localhost:" + std::to_string(elsewhere.port()) + tail, &elsewhere, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin.clear_requests();
    elsewhere.clear_requests();
    origin.push_chat(fakes::redirect_reply(307, c.location));
    Answer a = ask(request_to(origin.base_url(), "tok"));
    EXPECT_EQ(describe(a.last).substr(0, 19), "final content=moved");
    auto seen = c.target->requests_to("/v2/chat/completions");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), c.authorization);
    // The check reads only the target server's requests to the redirected path, so the original
    // POST is not counted.
    EXPECT_EQ(seen[0].method, "POST") << "307 keeps the method";
  }
}

// With HTTP_PROXY set, the request goes to the proxy with the absolute target URL in its request
// line.
TEST(ChatClient, ProxyComesFromTheEnvironment) {
  EnvGuard env;
  fakes::ChatServer proxy;
  // The proxy sees the whole target address in the request line.
  proxy.push("POST", "http://upstream.invalid/v1/chat/completions", fakes::text_reply("via proxy"));
  env.set("HTTP_PROXY", proxy.url());
  EXPECT_EQ(describe(ask(request_to("http://upstream.invalid/v1")).last).substr(0, 23), "final content=via proxy");
  // ALL_PROXY points at a closed port and wins over HTTP_PROXY, so the call fails without reaching
  // the proxy.
  env.set("ALL_PROXY", "http://127.0.0.1:1");  // ALL_PROXY comes first
  EXPECT_TRUE(describe(ask(request_to("http://upstream.invalid/v1")).last).starts_with("error сеть: "));
  env.unset("ALL_PROXY");
  // NO_PROXY makes the client connect directly, and the reserved .invalid name cannot be reached.
  // In both failures the proxy still has only its one request.
  env.set("NO_PROXY", "upstream.invalid");
  EXPECT_TRUE(describe(ask(request_to("http://upstream.invalid/v1")).last).starts_with("error сеть: "));
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// The given number of "x" content frames and then [DONE], each piece delayed by delay.
fakes::Reply slow_stream(int pieces, std::chrono::milliseconds delay) {
  std::vector<std::string> frames;
  for (int i = 0; i < pieces; ++i) frames.push_back(fakes::frame(fakes::delta_chunk({{"content", "x"}})));
  frames.push_back(fakes::done_frame());
  return fakes::stream(frames).slow(delay);
}

// The request runs on its own thread. The test drops its sender at once, so the channel's closing
// at the end shows that the request thread let go of its copy.
TEST(ChatClient, CancelEndsTheRequestWithoutAFinal) {
  EnvGuard env;
  fakes::ChatServer server;
  server.push_chat(slow_stream(100, 50ms));
  auto [tx, rx] = platform::make_channel<ProviderEvent>();
  auto req = request_to(server.base_url());
  req.events = tx;
  auto cancel = req.cancel;
  start_chat_request(std::move(req));
  tx = {};
  auto first = rx.recv_for(5s);
  ASSERT_EQ(first.status, platform::RecvStatus::Value);
  EXPECT_TRUE(std::holds_alternative<TextDelta>(*first.value));
  // Cancelling after the first delta may still let buffered deltas through. The loop skips them
  // until the ending event, which must come well before the five-second stream would finish.
  cancel->store(true);
  auto start = std::chrono::steady_clock::now();
  std::optional<ProviderEvent> last;
  while (!last) {
    auto got = rx.recv_for(5s);
    ASSERT_EQ(got.status, platform::RecvStatus::Value);
    if (!std::holds_alternative<TextDelta>(*got.value)) last = std::move(got.value);
  }
  EXPECT_EQ(describe(*last), "error остановлено пользователем");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(rx.recv_for(2s).status, platform::RecvStatus::Closed) << "the request thread let go of the channel";
}

TEST(ChatClient, ARequestWhoseReceiverLeftEndsByItself) {
  EnvGuard env;
  fakes::ChatServer server;
  server.push_chat(slow_stream(100, 50ms));  // five seconds if read to its end
  auto [tx, rx] = platform::make_channel<ProviderEvent>();
  auto req = request_to(server.base_url());
  req.events = tx;
  tx = {};
  // The request is moved into the task so the task owns it. Closing the receiver must end the
  // request within two seconds instead of the five seconds the stream would take.
  auto done = std::async(std::launch::async, [req = std::move(req)]() mutable { chat_request(std::move(req)); });
  ASSERT_EQ(rx.recv_for(5s).status, platform::RecvStatus::Value);
  rx.close();
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
}

// The pieces are four seconds apart and the read limit is one second, so the transfer must fail
// before the first piece arrives.
TEST(HttpClient, ReadTimeOutEndsAQuietTransfer) {
  EnvGuard env;
  fakes::ChatServer server;
  server.push("GET", "/quiet", fakes::stream({"data: a\n\n", "data: b\n\n"}).slow(4s));
  http::Request request;
  request.url = server.url() + "/quiet";
  request.agent.read_timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  http::Outcome outcome = http::send(request, {});
  EXPECT_EQ(outcome.ending, http::Ending::Failed);
  EXPECT_FALSE(outcome.error.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3900ms);
}

// Five 5-byte keep-alive frames arrive 300 ms apart, 1.5 s in all, under a 1 s read limit. The
// transfer completes because the limit applies to each silence, not to the whole exchange. The
// callback receives body pieces and returns true to keep reading.
TEST(HttpClient, ReadTimeOutIsSilenceNotTheWholeExchange) {
  EnvGuard env;
  fakes::ChatServer server;
  server.push("GET", "/trickle", fakes::stream({": k\n\n", ": k\n\n", ": k\n\n", ": k\n\n", ": k\n\n"}).slow(300ms));
  http::Request request;
  request.url = server.url() + "/trickle";
  request.agent.read_timeout = 1s;
  std::string body;
  http::Outcome outcome = http::send(request, {nullptr, [&](std::string_view piece) {
                                                 body.append(piece);
                                                 return true;
                                               }});
  EXPECT_EQ(outcome.ending, http::Ending::Complete) << outcome.error;
  EXPECT_EQ(body.size(), 25u);
}

// A body that stops because its connection was cut is told apart from one that ran out of time.
TEST(HttpClient, ABodyCutOffIsToldApartFromOneThatRanOutOfTime) {
  EnvGuard env;
  fakes::ChatServer server;
  fakes::Reply cut = fakes::error_reply(200, "{\"a\":");
  cut.drop = true;
  server.push("GET", "/cut", cut);
  // The /slow reply sends its start and is then held back by hold, so its rest cannot arrive
  // within the 300 ms limits.
  auto hold = std::make_shared<fakes::Hold>();
  fakes::Reply slow = fakes::error_reply(200, "{\"a\":");
  slow.pieces.push_back("1}");
  server.push("GET", "/slow", slow.held(hold, 1));

  http::Request request;
  request.url = server.url() + "/cut";
  // A cut connection still gives a response, marked body_error but not timed out.
  auto cut_off = http::fetch(request);
  ASSERT_TRUE(cut_off) << cut_off.error();
  EXPECT_TRUE(cut_off->body_error);
  EXPECT_FALSE(cut_off->body_timed_out);

  request.url = server.url() + "/slow";
  // Each pass clears the agent and sets only one limit, total then read, and both must mark the
  // body as timed out. A fresh /slow reply is queued for the next fetch.
  for (auto limit : {&http::Agent::total_timeout, &http::Agent::read_timeout}) {
    request.agent = {};
    request.agent.*limit = 300ms;
    auto late = http::fetch(request);
    ASSERT_TRUE(late) << late.error();
    EXPECT_TRUE(late->body_error);
    EXPECT_TRUE(late->body_timed_out);
    server.push("GET", "/slow", slow.held(hold, 1));
  }
  // Releases the held replies before the server is destroyed.
  hold->release();
}

TEST(HttpClient, HeaderValuesCannotCarryLineBreaks) {
  EnvGuard env;
  fakes::ChatServer server;
  // A key with CR LF makes the request fail as a network error before anything reaches the server.
  Answer a = ask(request_to(server.base_url(), "sk\r\nX-Injected: 1"));
  EXPECT_TRUE(describe(a.last).starts_with("error сеть: "));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kestrune::provider
