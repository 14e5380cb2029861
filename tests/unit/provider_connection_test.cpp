// The helpers every provider request shares, the model list with its context windows, and which
// requests the platform token may reach.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/chat_server.hpp"
#include "provider/connection.hpp"
#include "provider/presets.hpp"
#include "state/app_state.hpp"
#include "ulvo/provider_token.hpp"

namespace kestrune::provider {
namespace {

using namespace std::chrono_literals;

// Points the platform's two addresses at a fake for one test.
class PlatformAt {
 public:
  // Each variable's previous value is saved before it is overwritten, so the destructor can
  // restore it.
  PlatformAt(const std::string& api, const std::string& site) {
    save("KESTRUNE_PLATFORM_URL", api);
    save("KESTRUNE_PLATFORM_SITE", site);
  }
  ~PlatformAt() {
    // Restores each variable to its saved value, or unsets it when it had none before.
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  void save(const std::string& name, const std::string& value) {
    const char* v = std::getenv(name.c_str());
    saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Each entry pairs a variable name with its earlier value, or nullopt when it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Parses a test literal strictly and returns only its value.
json::Json parse(const std::string& text) { return json::parse_strict(text)->value; }

TEST(ProviderConnection, NormalizeBaseUrl) {
  // Each case strips surrounding whitespace, including the no-break and ideographic spaces, and
  // trailing slashes. It also strips one trailing "/chat/completions" or "/completions", in any
  // case: "completions/completions" loses just the last segment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  https://api.example.com/v1/  ", "https://api.example.com/v1"},
      {"https://api.example.com/v1/chat/completions/", "https://api.example.com/v1"},
      {"https://api.example.com/v1/COMPLETIONS", "https://api.example.com/v1"},
      {"https://x/v1/chat/completions/completions", "https://x/v1/chat/completions"},
      {"https://x/v1/Chat/Completions//", "https://x/v1"},
      {"\u00a0http://localhost:11434/v1///\u3000", "http://localhost:11434/v1"},
      {"", ""},
      {" / ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_base_url(in), out) << in;
}

TEST(ProviderConnection, ProbeContextWindowTakesTheSmallestValidValue) {
  // Each case shows that only a whole, positive number is taken, not a float, a negative or a
  // string. Going by these cases, 2048 and 4000001 are refused, while 4096 and 4000000 are kept.
  // When several keys are valid, the smallest wins: 131072 and 32768 give 32768.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {R"({"context_length":131072,"max_model_len":32768})", 32768},
      {R"({"context_length":2048})", std::nullopt},
      {R"({"context_length":8192.0})", std::nullopt},
      {R"({"context_length":-8192})", std::nullopt},
      {R"({"context_length":"8192"})", std::nullopt},
      {R"({"context_length":4000001,"meta":{"n_ctx":4096}})", 4096},
      {R"({"top_provider":{"context_length":200000},"limit":{"context":400000,"input":300000}})", 200000},
      {R"({"max_input_tokens":4000000})", 4000000},
      {R"({"id":"m"})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  // The last two cases show that a record with no window key, or a value that is not an object,
  // yields nothing.
  for (const auto& [record, window] : cases) EXPECT_EQ(probe_context_window(parse(record)), window) << record;
}

TEST(ProviderConnection, ModelContextWindowFromTheCatalog) {
  const std::string catalog = R"({"models":[
    {"id":"a","context_label":"128K"}, {"id":"b","context_label":" 1.5M "}, {"id":"c","context_label":"2K"},
    {"id":"d","context_label":"128k"}, {"id":"e","context_label":"32768"}, {"id":"f","context_label":"128 K"},
    {"id":"g","context_label":"1M","context_length":65536}, {"id":"h","context_label":5},
    {"id":"i","context_label":"1e5"}, {"id":"a","context_label":"1M"}, {"id":"j","context_label":"4.0955K"}]})";
  // Each case shows how labels are read. "128K" gives 128000 and " 1.5M " gives 1500000 after
  // trimming. A lowercase "k", an inner space or a number instead of a string give nothing. "1e5"
  // gives 100000. "4.0955K" gives 4095.5, which comes out as 4096. "2K" gives 2000, which is below
  // the accepted range. The record's own context_length beats its label, and the first of two "a"
  // entries wins.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"a", 128000}, {"b", 1500000}, {"c", std::nullopt}, {"d", std::nullopt}, {"e", 32768},
      {"f", std::nullopt}, {"g", 65536}, {"h", std::nullopt}, {"i", 100000}, {"j", 4096}, {"missing", std::nullopt},
  };
  json::Json cat = parse(catalog);
  for (const auto& [id, window] : cases) EXPECT_EQ(model_context_window(cat, id), window) << id;
  // A "models" member that is not an array yields nothing.
  EXPECT_EQ(model_context_window(parse(R"({"models":{"a":1}})"), "a"), std::nullopt);
}

TEST(ProviderConnection, JsonBodyNestingAndTrailingText) {
  auto body = [](std::string text) { return http::Response{{}, std::move(text), false, std::nullopt}; };
  auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // A nesting depth of 128 parses and 129 fails, with the error starting "Failed to read JSON: ".
  EXPECT_TRUE(read_json_body(body(deep(128))));
  auto too_deep = read_json_body(body(deep(129)));
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().starts_with("Failed to read JSON: "));
  // Trailing whitespace after the value is allowed, but any other trailing text fails.
  EXPECT_TRUE(read_json_body(body("{} \n")));
  EXPECT_FALSE(read_json_body(body("{} x")));
}

TEST(ProviderConnection, HttpStatusTextCountsCharacters) {
  // The body is cut at 600 characters, not bytes: the two-byte "ж" plus 599 'a' make 600.
  std::string body(700, 'a');
  body.replace(0, 2, "ж");  // one character of two bytes
  std::string text = http_status_text(502, body, true);
  EXPECT_EQ(text, "HTTP 502: ж" + std::string(599, 'a'));
  // A body that is not valid UTF-8 is dropped entirely. When the third argument is false, the body
  // is left out even when it is valid.
  EXPECT_EQ(http_status_text(500, "\xff\xfe", true), "HTTP 500: ");
  EXPECT_EQ(http_status_text(500, "fine", false), "HTTP 500: ");
}

TEST(ListModels, SortedWithWindowsFromRecordsAndTheCatalog) {
  fakes::ChatServer server;
  PlatformAt platform(server.base_url(), server.url());
  // The record without an "id" is dropped. zeta carries its own window, so the catalog is needed
  // only for the other three.
  server.set_models({parse(R"({"id":"zeta","context_length":32768})"), parse(R"({"id":"alpha"})"),
                     parse(R"({"object":"model"})"), parse(R"({"id":"Beta"})"), parse(R"({"id":"alpha-long"})")});
  server.set_catalog(parse(R"({"models":[{"id":"alpha","context_label":"128K"},{"id":"Beta","meta":{"n_ctx":65536}}]})"));
  // The trailing slash on the address and the spaces around the key are removed before the request
  // is sent.
  config::Provider p{server.base_url() + "/", "  key ", "m", {}};
  auto list = list_models(p);
  ASSERT_TRUE(list) << list.error();
  // Sorting is by byte order, so "Beta" comes before "alpha". Beta's window comes from the catalog
  // record's meta.n_ctx, and alpha-long, absent from the catalog, gets null.
  EXPECT_EQ(json::dump(model_entries_value(*list)),
            R"([{"id":"Beta","context_window":65536},{"id":"alpha","context_window":128000},)"
            R"({"id":"alpha-long","context_window":null},{"id":"zeta","context_window":32768}])");
  auto models = server.requests_to("/v1/models");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].header("Authorization"), "Bearer key");
  // The catalog is fetched from the site address, not the API address.
  auto catalog = server.requests_to("/api/v1/models/chat");
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0].header("Authorization"), std::nullopt) << "the catalog is asked without credentials";
}

TEST(ListModels, TheCatalogIsAskedOnlyWhenNeededAndOnlyForThePlatform) {
  fakes::ChatServer platform_server, other;
  PlatformAt platform(platform_server.base_url(), platform_server.url());
  platform_server.set_catalog(parse(R"({"models":[{"id":"a","context_label":"8K"}]})"));
  other.set_catalog(parse(R"({"models":[{"id":"a","context_label":"8K"}]})"));
  struct Case {
    const char* name;
    fakes::ChatServer* server;
    std::vector<json::Json> models;
    std::string answer;
    std::size_t catalog_requests;
  };
  // The first case shows a "context_window" member in a model record is taken directly. Only the
  // third case, on the platform with a window still missing, asks the catalog, whose "8K" becomes
  // 8000.
  const std::vector<Case> cases = {
      {"every window known", &platform_server, {parse(R"({"id":"a","context_window":9000})")},
       R"([{"id":"a","context_window":9000}])", 0},
      {"another provider never asks", &other, {parse(R"({"id":"a"})")}, R"([{"id":"a","context_window":null}])", 0},
      {"the platform with a window missing", &platform_server, {parse(R"({"id":"a"})")},
       R"([{"id":"a","context_window":8000}])", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_server.clear_requests();
    other.clear_requests();
    c.server->set_models(c.models);
    auto list = list_models({c.server->base_url(), "", "", {}});
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(json::dump(model_entries_value(*list)), c.answer);
    // The count is summed across both servers, so a catalog request to either one is caught.
    EXPECT_EQ(platform_server.requests_to("/api/v1/models/chat").size() + other.requests_to("/api/v1/models/chat").size(),
              c.catalog_requests);
  }
}

TEST(ListModels, Failures) {
  fakes::ChatServer server;
  struct Case {
    const char* name;
    fakes::Reply reply;
    std::string result;  // the answer, or "!" and the error (a prefix when it ends in ": ")
  };
  const std::vector<Case> cases = {
      {"no data member is an empty list", fakes::json_reply({{"object", "list"}}), "[]"},
      {"data that is not an array is an empty list", fakes::json_reply({{"data", {{"id", "x"}}}}), "[]"},
      {"401 with a short body", fakes::error_reply(401, "Unauthorized", "text/plain"), "!HTTP 401: Unauthorized"},
      {"a body that is not JSON", fakes::error_reply(200, "<html>", "text/html"), "!Failed to read JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The queued reply answers the next GET of /v1/models.
    server.push("GET", "/v1/models", c.reply);
    auto list = list_models({server.base_url(), "", "", {}});
    if (c.result[0] != '!') {
      ASSERT_TRUE(list) << list.error();
      EXPECT_EQ(json::dump(model_entries_value(*list)), c.result);
    } else {
      ASSERT_FALSE(list);
      std::string expected = c.result.substr(1);
      if (expected.ends_with(": ")) EXPECT_TRUE(list.error().starts_with(expected)) << list.error();
      else EXPECT_EQ(list.error(), expected);
    }
  }
  // Port 1 on localhost is expected to refuse the connection, giving a network error rather than
  // an HTTP one.
  auto unreachable = list_models({"http://127.0.0.1:1/v1", "", "", {}});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("сеть: ")) << unreachable.error();
}

TEST(PlatformToken, ReachesOnlyThePlatformsOwnAddress) {
  fakes::ChatServer platform_server, other;
  PlatformAt platform(platform_server.base_url(), platform_server.url());
  state::AccountState account;
  account.token.set(std::string("platform-token"));
  platform_server.set_models({parse(R"({"id":"m","context_length":8192})")});
  other.set_models({parse(R"({"id":"m","context_length":8192})")});
  struct Case {
    const char* name;
    std::string kind;
    std::string base;
    std::string own_key;
    fakes::ChatServer* server;
    std::optional<std::string> authorization;
  };
  // The platform token replaces the key only when the kind is exactly "ulvo" and the address has
  // the platform's origin. Otherwise the provider's own key is kept, and an empty key sends no
  // Authorization header at all.
  const std::vector<Case> cases = {
      {"the platform kind at the platform's address", "ulvo", platform_server.base_url() + "/", "own", &platform_server,
       "Bearer platform-token"},
      {"the platform kind naming another address keeps its own key", "ulvo", other.base_url(), "own", &other, "Bearer own"},
      {"the platform kind naming another address without a key sends none", "ulvo", other.base_url(), "", &other,
       std::nullopt},
      {"the same host on another port is another address", "ulvo",
       "http://127.0.0.1:" + std::to_string(other.port()) + "/v1", "", &other, std::nullopt},
      {"another kind at the platform's address", "openai", platform_server.base_url(), "", &platform_server, std::nullopt},
      {"the kind is compared exactly", "ULVO", platform_server.base_url(), "", &platform_server, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_server.clear_requests();
    other.clear_requests();
    // with_ulvo_token decides the key, and list_models shows which Authorization header actually
    // reaches each server.
    config::Provider filled = ulvo::with_ulvo_token(account, c.kind, {c.base, c.own_key, "m", {}});
    ASSERT_TRUE(list_models(filled));
    auto seen = c.server->requests_to("/v1/models");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), c.authorization);
  }
  account.token.set(std::nullopt);
  // With no token set, even the platform's own address keeps the provider's key.
  EXPECT_EQ(ulvo::with_ulvo_token(account, "ulvo", {platform_server.base_url(), "own", "m", {}}).api_key, "own");
}

TEST(PlatformToken, PlatformAddressComparesOrigins) {
  PlatformAt platform("https://api.kestrune.ru/v1", "https://kestrune.ru");
  // Each case compares scheme, host (ignoring case) and port, with 443 matching an https address
  // that has no port; the path does not matter. A longer host, a host after a user part, another
  // scheme or port, or no scheme at all does not match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.kestrune.ru/v1", true},
      {" https://API.Kestrune.ru:443/v1/chat/completions ", true},
      {"https://api.kestrune.ru/other", true},
      {"http://api.kestrune.ru/v1", false},
      {"https://api.kestrune.ru:8443/v1", false},
      {"https://api.kestrune.ru.evil.example/v1", false},
      {"https://api.kestrune.ru@evil.example/v1", false},
      {"api.kestrune.ru/v1", false},
      {"", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(ulvo::is_platform_address(url), expected) << url;
}

TEST(ProviderPresets, ResolveRunProvider) {
  PlatformAt platform("https://api.kestrune.ru/v1", "https://kestrune.ru");
  state::AccountState account;
  account.token.set(std::string("tok"));
  config::Config cfg;
  cfg.providers = {{"openai", {"https://api.openai.com/v1", "sk", "gpt", {}}}};
  struct Case {
    std::string active;
    config::Provider expected;
  };
  // A preset key gets its built-in address with an empty key and model. The same key with
  // different capitals matches nothing and yields an all-empty provider. A configured entry is
  // used as it stands, and "ulvo" gets the platform address, the account token and a built-in
  // model.
  const std::vector<Case> cases = {
      {"ollama", {"http://localhost:11434/v1", "", "", {}}},
      {"Ollama", {"", "", "", {}}},
      {"openai", {"https://api.openai.com/v1", "sk", "gpt", {}}},
      {"ulvo", {"https://api.kestrune.ru/v1", "tok", "qwen3.8-flash-next-ru", {}}},
  };
  for (const auto& c : cases) {
    cfg.active = c.active;
    auto [kind, provider] = resolve_run_provider(cfg, account);
    // The kind returned is always the active name, whether it matched or not.
    EXPECT_EQ(kind, c.active);
    EXPECT_EQ(provider, c.expected) << c.active;
  }
}

}  // namespace
}  // namespace kestrune::provider
