// The settings screen's model list against a fake provider that also plays the platform: the
// windows from the model records and from the platform's catalog, the answer's exact form, the
// failure texts, and which address the platform kind's request reaches.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

// Lets each model record and catalog below be written as literal JSON text.
Json parse(const std::string& text) { return Json::parse(text); }

// The program with both platform addresses on the fake, and no proxy between them.
LaunchOptions on_platform(const fakes::ChatServer& platform) {
  LaunchOptions o;
  // The platform's API root and its site both point at the same fake, so the models list and the
  // catalog are each served and counted by it; NO_PROXY keeps loopback requests away from any
  // proxy set in the environment.
  o.env = {{"KESTRUNE_PLATFORM_URL", platform.base_url()},
           {"KESTRUNE_PLATFORM_SITE", platform.url()},
           {"NO_PROXY", "127.0.0.1,localhost"}};
  return o;
}

// The command's answer exactly as the page receives it.
std::string raw_list_models(Kestrune& app, const std::string& kind, const Json& provider) {
  auto c = app.client();
  Json args = {{"kind", kind}, {"provider", provider}};
  // Posts to the IPC endpoint directly rather than through invoke, so the body is compared byte
  // for byte, key order and spacing included.
  auto res = c.Post("/ipc/list_models", app.auth(), args.dump(), "application/json");
  // A missing response gives a marker text that can never equal an expected body, so the test
  // fails visibly instead of crashing.
  if (!res) return "no answer";
  return res->body;
}

TEST(ModelList, WindowsFromRecordsAndThePlatformCatalogSortedById) {
  fakes::ChatServer platform;
  // Expected windows: "big" keeps its record's 262144, "Zed" takes the catalog's "1M" as 1000000
  // over its record's 1024, the qwen id takes "128K" as 128000, and the record without an id is
  // dropped.
  platform.set_models({parse(R"({"id":"qwen3.8-flash-next-ru"})"), parse(R"({"id":"big","max_model_len":262144})"),
                       parse(R"({"id":"Zed","context_length":1024})"), parse(R"({"name":"no id"})")});
  platform.set_catalog(parse(R"({"models":[{"id":"qwen3.8-flash-next-ru","context_label":"128K"},{"id":"Zed","context_label":"1M"}]})"));
  Kestrune app(on_platform(platform));
  // The URL ending in /chat/completions still reaches the models path once, and the key " k "
  // reaches the fake trimmed, as "Bearer k".
  std::string body = raw_list_models(app, "openai", {{"base_url", platform.base_url() + "/chat/completions"}, {"api_key", " k "}});
  // "Zed" sorts before "big" because the comparison is by bytes and upper case comes first.
  EXPECT_EQ(body, R"({"ok":true,"value":[{"id":"Zed","context_window":1000000},{"id":"big","context_window":262144},)"
                  R"({"id":"qwen3.8-flash-next-ru","context_window":128000}]})");
  auto models = platform.requests_to(fakes::kModelsPath);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(platform.requests_to(fakes::kCatalogPath).size(), 1u);
}

TEST(ModelList, FailuresReachThePageUnchanged) {
  fakes::ChatServer provider;
  Kestrune app(on_platform(provider));
  struct Case {
    const char* name;
    fakes::Reply reply;
    std::string error;  // a prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"401", fakes::error_reply(401, R"({"error":"invalid key"})"), R"(HTTP 401: {"error":"invalid key"})"},
      {"not JSON", fakes::error_reply(200, "<html></html>", "text/html"), "Failed to read JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider.push("GET", fakes::kModelsPath, c.reply);
    auto r = app.invoke("list_models", {{"kind", "openai"}, {"provider", {{"base_url", provider.base_url()}}}});
    ASSERT_FALSE(r.ok);
    // Only the parser's opening words are fixed, so a prefix is checked for that case.
    if (c.error.ends_with(": ")) EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
    else EXPECT_EQ(r.error, c.error);
  }
  // Nothing listens on loopback port 1, so the connection is refused and a network error is
  // expected.
  auto unreachable = app.invoke("list_models", {{"kind", "ollama"}, {"provider", {{"base_url", "http://127.0.0.1:1/v1"}}}});
  ASSERT_FALSE(unreachable.ok);
  EXPECT_TRUE(unreachable.error.starts_with("сеть: ")) << unreachable.error;
}

TEST(ModelList, ThePlatformKindNamingAnotherAddressSendsOnlyItsOwnKeyThere) {
  fakes::ChatServer platform, elsewhere;
  elsewhere.set_models({parse(R"({"id":"m","context_length":8192})")});
  Kestrune app(on_platform(platform));
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> authorization;
  };
  for (const auto& c : std::vector<Case>{{"no key", "", std::nullopt}, {"its own key", "mine", "Bearer mine"}}) {
    SCOPED_TRACE(c.name);
    // Cleared so that each case counts only its own request.
    elsewhere.clear_requests();
    auto r = app.invoke("list_models", {{"kind", "ulvo"}, {"provider", {{"base_url", elsewhere.base_url()}, {"api_key", c.key}}}});
    ASSERT_TRUE(r.ok) << r.error;
    auto seen = elsewhere.requests_to(fakes::kModelsPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), c.authorization);
  }
  // Neither the platform's catalog nor its address is touched when the kind names another base
  // URL.
  EXPECT_TRUE(platform.requests().empty()) << "another address never makes the platform's catalog be asked";
}

}  // namespace
}  // namespace kestrune::e2e
