// Servers that repeat the credential they were sent in an error: the key must not reach the session's
// event log, the application log or the page, neither as it was sent nor in any encoding a reader
// could turn back into it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "e2e/harness.hpp"
#include "e2e/open_stub.hpp"
#include "fakes/chat_server.hpp"
#include "fakes/platform.hpp"
#include "fakes/secret_service.hpp"

namespace kestrune::e2e {
namespace {

constexpr const char* kKey = "sk-echo-0123456789abcdef";

// Every place the run's error can land, as text.
std::string everything_written(const stdfs::path& workspace, const Kestrune& app) {
  std::string all;
  for (const auto& entry : stdfs::recursive_directory_iterator(workspace / ".kestrune")) {
    if (entry.is_regular_file()) all += read_text(entry.path());
  }
  all += read_text(app.tmp() / "kestrune2.log");
  return all;
}

TEST(CredentialEcho, AProviderRepeatingTheKeyInItsErrorGetsItMaskedEverywhere) {
  // Each way a provider's words come back: a status with a body, an error object in a whole reply,
  // and an error object inside the stream.
  const std::string echoed = std::string("invalid token: Bearer ") + kKey;
  struct Case {
    const char* name;
    fakes::Reply reply;
  };
  const Json error_object = {{"error", {{"message", echoed}, {"code", "invalid_api_key"}}}};
  fakes::Reply in_stream;
  in_stream.headers = {{"Content-Type", "text/event-stream"}};
  in_stream.pieces = {"data: " + error_object.dump() + "\n\n"};
  std::vector<Case> cases = {
      {"401 with a text body", fakes::error_reply(401, echoed, "text/plain")},
      {"401 with a JSON body", fakes::error_reply(401, error_object.dump())},
      {"a whole reply with an error", fakes::json_reply(error_object)},
      {"an error inside the stream", in_stream},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ChatServer server;
    TempDir tmp;
    stdfs::path ws = tmp.path() / "ws";
    stdfs::create_directories(ws);
    LaunchOptions options;
    options.config_text =
        model_config(server.base_url(), ws, {{"providers", {{"openai", {{"base_url", server.base_url()},
                                                                         {"model", "m"},
                                                                         {"api_key", kKey}}}}}})
            .dump();
    Kestrune app(options);
    EventStream events(app);
    ASSERT_TRUE(events.wait_ready());
    server.push_chat(std::move(c.reply));
    ASSERT_TRUE(app.invoke("agent_run", {{"task", "привет"}, {"attachments", Json::array()}, {"mode", "ask"}}).ok);
    auto seen = events.wait_run_ends(1);
    ASSERT_EQ(server.requests_to(fakes::kChatPath).at(0).header("Authorization"), std::string("Bearer ") + kKey);

    std::string shown;
    for (const auto& e : seen) shown += e.dump();
    EXPECT_NE(shown.find("***"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kKey), std::string::npos) << shown;
    EXPECT_EQ(app.terminate(), 0);
    std::string written = everything_written(ws, app);
    EXPECT_NE(written.find("***"), std::string::npos);
    EXPECT_EQ(written.find(kKey), std::string::npos);
  }
}

// --- Encoded echoes ------------------------------------------------------------------------------

// A key with the characters that encoders change ("/", "+", "="), and a tail that is easy to spot.
constexpr const char* kEncodedKey = "sk-Zq9/Ab+Cd=Ef-echo-7Hq2Wx";
// The platform's credential: the configured key of the platform provider, sent to its chat, its
// model list and its tools.
constexpr const char* kPlatformKey = "ulvo-Tk4/Lm+Np=Qr-echo-3Vb8Yz";

struct Echo {
  std::string name;
  std::string text;  // written into the server's JSON body as it is (escapes stay escapes)
};

std::string hex_escapes(const std::string& s, const char* format) {
  std::string out;
  char buf[16];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, format, c);
    out += buf;
  }
  return out;
}

// `s` with each of "/", "+", "=" (and nothing else) written as `with` gives for it.
template <typename F>
std::string replace_specials(const std::string& s, F with) {
  std::string out;
  for (char c : s) out += (c == '/' || c == '+' || c == '=') ? with(c) : std::string(1, c);
  return out;
}

// The forms in which a server plausibly repeats a key: as sent; percent-encoded as a query or a form
// encodes it (upper- or lower-case hex, every byte or only the reserved ones, twice over); decoded
// once as a form, so "+" turned into a blank; with JSON string escapes (every character, only some,
// "\/"); mixed; as HTML character references.
std::vector<Echo> echo_forms(const std::string& key) {
  auto pct = [](const char* fmt) {
    return [fmt](char c) {
      char buf[8];
      std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned char>(c));
      return std::string(buf);
    };
  };
  int n = 0;
  auto mixed = [&n](char c) {
    char buf[16];
    const char* fmt = (n++ % 3 == 0) ? "%%%02x" : (n % 3 == 2) ? "\\u%04X" : "&#%d;";
    std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned char>(c));
    return std::string(buf);
  };
  std::string form_decoded = key;
  for (char& c : form_decoded) {
    if (c == '+') c = ' ';
  }
  std::vector<Echo> forms = {
      {"as sent", key},
      {"percent, upper-case hex", replace_specials(key, pct("%%%02X"))},
      {"percent, lower-case hex", replace_specials(key, pct("%%%02x"))},
      {"percent, every byte", hex_escapes(key, "%%%02X")},
      {"percent, every byte, lower-case", hex_escapes(key, "%%%02x")},
      {"percent-encoded twice", replace_specials(key, pct("%%25%02X"))},
      {"a form decoded once", form_decoded},
      {"JSON \\u, every character", hex_escapes(key, "\\u%04x")},
      {"JSON \\u, the specials", replace_specials(key, pct("\\u%04x"))},
      {"JSON \\/",
       replace_specials(key, [](char c) { return c == '/' ? std::string("\\/") : std::string(1, c); })},
      {"mixed", replace_specials(key, mixed)},
      {"HTML references", replace_specials(key, pct("&#x%02X;"))},
  };
  // A backslash of the server's own right before the escaped key, or a run of them, which uses up
  // the escape's backslash in as many readings as the run needs halving.
  for (int run = 1; run <= 8; ++run) {
    for (const char* format : {"\\u%04x", "\\u%04X"}) {
      forms.push_back({"JSON \\u after " + std::to_string(run) + " backslashes, " + format,
                       std::string(run, '\\') + hex_escapes(key, format)});
    }
  }
  return forms;
}

// Every text inside a JSON value, one a line.
void texts_of(const Json& v, std::string& out) {
  if (v.is_string()) {
    out += v.get<std::string>();
    out += '\n';
  } else if (v.is_structured()) {
    for (const auto& item : v) texts_of(item, out);
  }
}

std::string texts_of(const std::vector<Json>& values) {
  std::string out;
  for (const auto& v : values) texts_of(v, out);
  return out;
}

// `s` in lower case without its backslashes: a text escaped as JSON \u sequences reads the same there
// whatever case its hex digits have and however many backslashes stand before each escape.
std::string escapes_folded(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != '\\') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Neither the key nor the end of it written as JSON \u escapes, in any way of writing those.
void expect_no_key(const std::string& text, const std::string& key) {
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_EQ(escapes_folded(text).find(escapes_folded(hex_escapes(key.substr(key.size() - 6), "\\u%04x"))),
            std::string::npos)
      << text;
}

// `text` shows neither the key nor the echo, nor the key's ends; the error it came with is there,
// masked.
void expect_masked(const std::string& where, const std::string& text, const std::string& key, const Echo& echo) {
  SCOPED_TRACE(where);
  expect_no_key(text, key);
  EXPECT_EQ(text.find(echo.text), std::string::npos) << text;
  EXPECT_EQ(text.find(key.substr(0, 6)), std::string::npos) << text;
  EXPECT_EQ(text.find(key.substr(key.size() - 6)), std::string::npos) << text;
  EXPECT_NE(text.find("***"), std::string::npos) << text;
}

// A server's JSON error body that quotes the echo unchanged.
std::string error_body(const Echo& echo) {
  return R"({"error":{"message":"invalid api key: )" + echo.text + R"(","code":"invalid_api_key"}})";
}

// A model list whose first id is the echo.
fakes::Reply models_with_echo(const Echo& echo) {
  return fakes::error_reply(200, R"({"object":"list","data":[{"id":")" + echo.text + R"("},{"id":"m"}]})");
}

class EncodedEcho : public ::testing::Test {
 protected:
  void start(const Json& config, const std::map<std::string, std::string>& env = {}) {
    LaunchOptions options;
    options.config_text = config.dump();
    options.env = env;
    options.env["KESTRUNE_TEST_RETRY_UNIT_MS"] = "1";
    options.env["KESTRUNE_PLATFORM_URL"] = server_.base_url();
    options.env["KESTRUNE_PLATFORM_SITE"] = server_.url();
    options.wait_for_python = false;
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    ASSERT_TRUE(events_->wait_ready());
    session_ = app_->invoke("get_status").value["session"];
  }

  // Runs a task to its end; gives every agent event sent so far.
  std::vector<Json> run(const std::string& task) {
    auto r = app_->invoke("agent_run", {{"task", task}, {"attachments", Json::array()}, {"mode", "agent"}});
    EXPECT_TRUE(r.ok) << r.error;
    return events_->wait_run_ends(++runs_, 30000);
  }

  // The run's texts wherever they are kept or shown: the page's event stream, the session's event
  // log, `session_log` and the application log.
  void expect_run_masked(const std::vector<Json>& events, const std::string& key, const Echo& echo) {
    expect_masked("the event stream", texts_of(events), key, echo);
    expect_masked("the session's event log", texts_of(read_log(ws_ / ".kestrune" / "sessions" / (session_ + ".jsonl"))),
                  key, echo);
    auto shown = app_->invoke("session_log", {{"id", session_}});
    ASSERT_TRUE(shown.ok) << shown.error;
    expect_masked("session_log", texts_of(shown.value), key, echo);
    std::string log = read_text(app_->tmp() / "kestrune2.log");
    expect_no_key(log, key);
    EXPECT_EQ(log.find(echo.text), std::string::npos) << log;
    // Every file the program keeps in the workspace, as stored.
    for (const auto& entry : stdfs::recursive_directory_iterator(ws_ / ".kestrune")) {
      SCOPED_TRACE(entry.path().string());
      if (entry.is_regular_file()) expect_no_key(read_text(entry.path()), key);
    }
  }

  // `list_models` failing with the echo in the body, then listing it as a model id.
  void expect_model_list_masked(const std::string& kind, const std::string& key, const Echo& echo) {
    const Json provider = {{"base_url", server_.base_url()}, {"api_key", key}};
    server_.push("GET", fakes::kModelsPath, fakes::error_reply(401, error_body(echo)));
    auto failed = app_->invoke("list_models", {{"kind", kind}, {"provider", provider}});
    ASSERT_FALSE(failed.ok);
    EXPECT_TRUE(failed.error.starts_with("HTTP 401: ")) << failed.error;
    expect_masked("list_models failing", failed.error, key, echo);
    server_.push("GET", fakes::kModelsPath, models_with_echo(echo));
    auto listed = app_->invoke("list_models", {{"kind", kind}, {"provider", provider}});
    ASSERT_TRUE(listed.ok) << listed.error;
    expect_masked("list_models listing", texts_of(listed.value), key, echo);
  }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_ = [this] {
    stdfs::create_directories(tmp_.path() / "ws");
    return stdfs::canonical(tmp_.path() / "ws");
  }();
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::string session_;
  std::size_t runs_ = 0;
};

TEST_F(EncodedEcho, AProviderEchoingTheKeyInAnyEncodingGetsItMaskedEverywhere) {
  start(model_config(server_.base_url(), ws_,
                     {{"providers",
                       {{"openai", {{"base_url", server_.base_url()}, {"model", "m"}, {"api_key", kEncodedKey}}}}}}));
  for (const auto& echo : echo_forms(kEncodedKey)) {
    SCOPED_TRACE(echo.name + ": " + echo.text);
    // Two failures worth a retry, then one that ends the run: two retry records and an error.
    server_.push_chat(fakes::error_reply(500, error_body(echo)));
    server_.push_chat(fakes::error_reply(502, "upstream said: " + echo.text, "text/plain"));
    server_.push_chat(fakes::error_reply(401, error_body(echo)));
    auto events = run("привет");
    ASSERT_EQ(server_.requests_to(fakes::kChatPath).back().header("Authorization"),
              std::string("Bearer ") + kEncodedKey);
    std::size_t retries = 0;
    for (const auto& e : events) retries += e["kind"] == "retry" ? 1 : 0;
    EXPECT_EQ(retries, 2 * runs_);
    EXPECT_EQ(events.back()["reason"], "error");
    expect_run_masked(events, kEncodedKey, echo);
    expect_model_list_masked("openai", kEncodedKey, echo);
  }
  EXPECT_EQ(app_->terminate(), 0);
}

TEST_F(EncodedEcho, ThePlatformEchoingItsCredentialInAnyEncodingGetsItMaskedEverywhere) {
  // The platform is the provider, and its media tool is on: its chat, its model list and its tools
  // all carry the platform's credential.
  Json config = model_config(server_.base_url(), ws_,
                             {{"active", "ulvo"},
                              {"ulvo_media", true},
                              {"permissions", {{"media", "allow"}, {"web_search", "allow"}}},
                              {"providers",
                               {{"ulvo", {{"base_url", server_.base_url()}, {"model", "m"}, {"api_key", kPlatformKey}}}}}});
  start(config);
  for (const auto& echo : echo_forms(kPlatformKey)) {
    SCOPED_TRACE(echo.name + ": " + echo.text);
    // The model asks the media tool for its models, and the platform refuses, quoting the credential;
    // it searches the web, and a result quotes it.
    server_.push("GET", "/v1/images/models", fakes::error_reply(403, error_body(echo)));
    server_.push("POST", fakes::kSearchPath,
                 fakes::search_reply({{{"url", "https://a.example/"}, {"title", "A"}, {"snippet", "key " + echo.text}}}));
    server_.push_chat(fakes::tool_call_reply({{"c1", "media", Json({{"kind", "models"}}).dump()},
                                              {"c2", "web_search", Json({{"query", "ключ"}}).dump()}}));
    server_.push_chat(fakes::text_reply("Не вышло."));
    auto events = run("какие есть модели картинок?");
    ASSERT_EQ(server_.requests_to("/v1/images/models").back().header("Authorization"),
              std::string("Bearer ") + kPlatformKey);
    ASSERT_EQ(server_.requests_to(fakes::kSearchPath).back().header("Authorization"),
              std::string("Bearer ") + kPlatformKey);
    std::map<std::string, std::string> results;
    for (const auto& e : events) {
      if (e["kind"] == "tool_result") texts_of(e, results[e.value("call_id", "")]);
    }
    ASSERT_EQ(results.size(), 2u) << texts_of(events);
    for (const auto& [id, text] : results) expect_masked("the tools' results: " + id, text, kPlatformKey, echo);

    // The platform's chat failing: retries, then the end.
    server_.push_chat(fakes::error_reply(503, error_body(echo)));
    server_.push_chat(fakes::error_reply(500, "upstream said: " + echo.text, "text/plain"));
    server_.push_chat(fakes::error_reply(500, error_body(echo)));
    events = run("привет");
    ASSERT_EQ(server_.requests_to(fakes::kChatPath).back().header("Authorization"),
              std::string("Bearer ") + kPlatformKey);
    EXPECT_EQ(events.back()["reason"], "error");
    expect_run_masked(events, kPlatformKey, echo);
    expect_model_list_masked("ulvo", kPlatformKey, echo);
  }
  EXPECT_EQ(app_->terminate(), 0);
}

TEST_F(EncodedEcho, TheSignedInPlatformTokenEchoedInAnyEncodingGetsItMaskedEverywhere) {
  // The token the platform issued at sign-in, kept by a real keyring; the platform provider's
  // requests and the account request carry it.
  const std::string token = "tok-Rs5/Uv+Wx=Yz-echo-6Kp1Dn";
  fakes::SecretServiceBus keyring;
  ASSERT_FALSE(keyring.address().empty()) << keyring.failure();
  XdgOpenStub browser(tmp_.path() / "browser");
  start(model_config(server_.base_url(), ws_,
                     {{"active", "ulvo"}, {"providers", {{"ulvo", {{"base_url", server_.base_url()}, {"model", "m"}}}}}}),
        {{"PATH", browser.path_env()}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});

  const std::string token_path = "/v1/auth/token";
  server_.push("POST", token_path, fakes::json_reply({{"error", "authorization_pending"}}, 400));
  server_.push("POST", token_path, fakes::json_reply({{"access_token", token}, {"user", {{"email", "u@k.ru"}}}}));
  server_.push("GET", "/v1/me", fakes::json_reply({{"user", {{"email", "u@k.ru"}}}}));
  ASSERT_TRUE(app_->invoke("ulvo_login").ok);
  ASSERT_TRUE(server_.wait_for_requests(1));
  // The first poll said "pending": a poke sends the next one at once.
  ASSERT_TRUE(app_->invoke("ulvo_login_poke").ok);
  auto signed_in = events_->wait_event("ulvo_login", [](const Json& p) { return p["state"] == "ok"; });
  ASSERT_TRUE(signed_in) << "no sign-in";
  // The account is fetched once after the sign-in; the echoes below come after it.
  eventually([&] { return !server_.requests_to("/v1/me").empty(); });
  ASSERT_EQ(server_.requests_to("/v1/me").size(), 1u);

  for (const auto& echo : echo_forms(token)) {
    SCOPED_TRACE(echo.name + ": " + echo.text);
    // The account failing with the token in its body (not a 401, which would sign out).
    server_.push("GET", "/v1/me", fakes::error_reply(500, error_body(echo)));
    auto me = app_->invoke("ulvo_me");
    ASSERT_FALSE(me.ok);
    EXPECT_EQ(server_.requests_to("/v1/me").back().header("Authorization"), "Bearer " + token);
    expect_masked("ulvo_me", me.error, token, echo);

    server_.push_chat(fakes::error_reply(500, error_body(echo)));
    server_.push_chat(fakes::error_reply(503, "upstream said: " + echo.text, "text/plain"));
    server_.push_chat(fakes::error_reply(500, error_body(echo)));
    auto events = run("привет");
    ASSERT_EQ(server_.requests_to(fakes::kChatPath).back().header("Authorization"), "Bearer " + token);
    EXPECT_EQ(events.back()["reason"], "error");
    expect_run_masked(events, token, echo);
    expect_model_list_masked("ulvo", token, echo);
    EXPECT_EQ(server_.requests_to(fakes::kModelsPath).back().header("Authorization"), "Bearer " + token);
  }
  EXPECT_EQ(app_->invoke("get_status").value["ulvo"]["logged_in"], true);
  EXPECT_EQ(app_->terminate(), 0);
}

}  // namespace
}  // namespace kestrune::e2e
