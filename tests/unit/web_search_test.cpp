// The web_search tool against a loopback fake of the platform's search endpoint: the request it
// sends, the checks before it, the texts of failed searches and the results it passes on.
#include "tools/search/web_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/chat_server.hpp"
#include "fakes/platform.hpp"
#include "test_support.hpp"

namespace kestrune::tools::search {
namespace {

using json::Json;
using kestrune::testing::ScopedEnv;

// Members are built in declaration order, so platform exists before base reads its URL. For the
// fixture's lifetime, KESTRUNE_PLATFORM_URL points the tool at this fresh fake server.
class WebSearch : public ::testing::Test {
 protected:
  // The credential defaults to "tok". A failure is turned into "ОШИБКА: " plus its text, so
  // results and errors are compared as one string.
  std::string call(const Json& args, std::optional<std::string> credential = std::string("tok")) {
    ToolContext context{workspace, skills,       "s",          memory,    "system",
                        stop,      std::nullopt, std::nullopt, credential};
    auto r = web_search_execute(context, *read_tool_args("web_search", args));
    return r ? *r : "ОШИБКА: " + r.error();
  }
  // Only requests to the search path are counted, whatever else the fake server records.
  std::vector<fakes::RecordedRequest> searches() const { return platform.requests_to(fakes::kSearchPath); }

  fakes::ChatServer platform;
  ScopedEnv base{"KESTRUNE_PLATFORM_URL", platform.base_url()};
  session::WorkspaceContext workspace{"/nonexistent", {}, std::nullopt};
  state::Skills skills;
  state::MemoryPaths memory{"/nonexistent/MEMORY.md", std::nullopt};
  std::atomic<bool> stop{false};
};

TEST_F(WebSearch, SendsTheTrimmedQueryWithItsHeaders) {
  platform.push("POST", fakes::kSearchPath, fakes::search_reply(Json::array()));
  // The query is trimmed at both ends, the newline included. The result echoes the trimmed query
  // with count 0.
  EXPECT_EQ(call({{"query", "  погода в Казани \n"}}, " tok "),
            R"({"count":0,"query":"погода в Казани","results":[]})");
  auto seen = searches();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer  tok");  // as stored (the server trims the line's end)
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Limit 5 is sent even though the arguments give none.
  EXPECT_EQ(seen[0].body, R"({"limit":5,"query":"погода в Казани"})");
}

// Strings holding an integer, even with blanks and "+", are read as numbers. Negative or
// non-integer values and unreadable strings fall back to 5, while 0 is raised to 1 and 50 is cut
// to 20. An absent or null limit also gives 5.
TEST_F(WebSearch, LimitDefaultsAndBounds) {
  platform.set_default("POST", fakes::kSearchPath, fakes::search_reply(Json::array()));
  struct Case {
    Json args;
    int sent;
  };
  const std::vector<Case> cases = {
      {{{"query", "q"}, {"limit", "7"}}, 7},
      {{{"query", "q"}, {"limit", " +7 "}}, 7},
      {{{"query", "q"}, {"limit", "-3"}}, 5},
      {{{"query", "q"}, {"limit", 2.5}}, 5},
      {{{"query", "q"}, {"limit", -3}}, 5},
      {{{"query", "q"}, {"limit", "abc"}}, 5},
      {{{"query", "q"}, {"limit", 0}}, 1},
      {{{"query", "q"}, {"limit", 50}}, 20},
      {{{"query", "q"}}, 5},
      {{{"query", "q"}, {"limit", nullptr}}, 5},
  };
  for (const auto& c : cases) {
    // Clearing the log before each case leaves searches() with just that case's request. The
    // default reply answers all of them.
    platform.clear_requests();
    call(c.args);
    ASSERT_EQ(searches().size(), 1u) << c.args.dump();
    EXPECT_EQ(searches()[0].json()["limit"], c.sent) << c.args.dump();
  }
}

// Missing or blank credentials, a missing or non-string query, and a query that is empty after
// trimming (U+3000 counts as a blank) or too long are all refused before any request.
TEST_F(WebSearch, ChecksBeforeAnyRequest) {
  struct Case {
    Json args;
    std::optional<std::string> credential;
    const char* expected;
  };
  // 400 copies of a two-byte UTF-8 letter: 800 bytes but 400 characters.
  const std::string cyrillic_400 = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "ж";
    return s;
  }();
  const std::vector<Case> cases = {
      {{{"query", "q"}}, std::nullopt, "ОШИБКА: Войдите в ULVO или настройте ключ ULVO для веб-поиска."},
      {{{"query", "q"}}, " \t ", "ОШИБКА: Войдите в ULVO или настройте ключ ULVO для веб-поиска."},
      {Json::object(), "tok", "ОШИБКА: нет параметра `query`"},
      {{{"query", 5}}, "tok", "ОШИБКА: нет параметра `query`"},
      {{{"query", " \n\u3000 "}},
       "tok",
       "ОШИБКА: Длина поискового запроса должна быть от 1 до 400 символов."},
      {{{"query", cyrillic_400 + "ж"}},
       "tok",
       "ОШИБКА: Длина поискового запроса должна быть от 1 до 400 символов."},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args, c.credential), c.expected) << c.args.dump();
  EXPECT_TRUE(platform.requests().empty());

  platform.push("POST", fakes::kSearchPath, fakes::search_reply(Json::array()));
  // Exactly 400 such letters are accepted, so the length limit counts characters, not bytes.
  std::string accepted = call({{"query", cyrillic_400}});
  EXPECT_TRUE(accepted.starts_with(R"({"count":0,)")) << accepted;
}

// 401, 403 and 429 each get their own text, and 502 to 504 share one. Any other status, 500 and
// 501 included, is reported with its number.
TEST_F(WebSearch, FailedSearchesHaveTheirOwnTexts) {
  struct Case {
    int status;
    const char* expected;
  };
  const Case cases[] = {
      {401, "ULVO отклонил вход. Войдите в ULVO снова или проверьте ключ."},
      {403, "ULVO запретил веб-поиск для этой учётной записи."},
      {429, "ULVO ограничил частоту запросов. Попробуйте позже."},
      {502, "Поиск ULVO временно недоступен."},
      {503, "Поиск ULVO временно недоступен."},
      {504, "Поиск ULVO временно недоступен."},
      {500, "Веб-поиск ULVO вернул HTTP 500."},
      {501, "Веб-поиск ULVO вернул HTTP 501."},
      {404, "Веб-поиск ULVO вернул HTTP 404."},
      {400, "Веб-поиск ULVO вернул HTTP 400."},
  };
  for (const auto& c : cases) {
    platform.push("POST", fakes::kSearchPath, fakes::platform_error(c.status, "x", "y"));
    EXPECT_EQ(call({{"query", "q"}}), std::string("ОШИБКА: ") + c.expected) << c.status;
  }
}

TEST(WebSearchNoServer, NoAnswerAtAll) {
  // Nothing listens on port 1 of the loopback address, so the connection fails. The error comes
  // back without the prefix that the fixture's call adds.
  ScopedEnv base{"KESTRUNE_PLATFORM_URL", "http://127.0.0.1:1/v1"};
  session::WorkspaceContext workspace{"/nonexistent", {}, std::nullopt};
  state::Skills skills;
  state::MemoryPaths memory{"/nonexistent/MEMORY.md", std::nullopt};
  std::atomic<bool> stop{false};
  ToolContext context{workspace, skills, "s", memory, "system", stop, std::nullopt, std::nullopt, "tok"};
  auto r = web_search_execute(context, *read_tool_args("web_search", {{"query", "q"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Не удалось связаться с поиском ULVO.");
}

TEST_F(WebSearch, RepliesWithoutResults) {
  struct Case {
    fakes::Reply reply;
    const char* expected;
  };
  // A results field that is null, an object or absent, and a top-level array, all count as missing
  // results.
  const std::vector<Case> cases = {
      {fakes::json_reply({{"results", nullptr}}), "ОШИБКА: В ответе ULVO отсутствуют результаты поиска."},
      {fakes::json_reply({{"results", {{"a", 1}}}}), "ОШИБКА: В ответе ULVO отсутствуют результаты поиска."},
      {fakes::json_reply({{"count", 3}}), "ОШИБКА: В ответе ULVO отсутствуют результаты поиска."},
      {fakes::json_reply(Json::array()), "ОШИБКА: В ответе ULVO отсутствуют результаты поиска."},
      {fakes::bytes_reply("<html>", "text/html"), "ОШИБКА: ULVO вернул некорректный ответ поиска."},
      {[] {
         fakes::Reply r = fakes::json_reply({{"results", Json::array()}});
         r.pieces[0].pop_back();  // cut off
         return r;
       }(),
       "ОШИБКА: ULVO вернул некорректный ответ поиска."},
      {[] {
         fakes::Reply r = fakes::json_reply({{"results", Json::array()}});
         r.drop = true;  // the connection breaks before the body ends
         return r;
       }(),
       "ОШИБКА: ULVO вернул некорректный ответ поиска."},
  };
  for (const auto& c : cases) {
    platform.push("POST", fakes::kSearchPath, c.reply);
    EXPECT_EQ(call({{"query", "q"}}), c.expected);
  }
}

// The redirect target is a second fake server that would answer the search. It receives nothing,
// and the 307 itself is reported as a malformed reply.
TEST_F(WebSearch, ARedirectIsNotFollowed) {
  fakes::ChatServer elsewhere;
  elsewhere.set_default("POST", "/v1/search", fakes::search_reply(Json::array()));
  fakes::Reply redirect = fakes::redirect_reply(307, elsewhere.base_url() + "/search");
  redirect.pieces = {"moved"};
  platform.push("POST", fakes::kSearchPath, redirect);
  EXPECT_EQ(call({{"query", "q"}}), "ОШИБКА: ULVO вернул некорректный ответ поиска.");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(WebSearch, OnlyResultsWithAWebAddressCountTowardsTheLimit) {
  Json results = Json::array({
      {{"title", "no url"}},
      {{"url", 5}},
      {{"url", "ftp://files.example/a"}},
      {{"url", "HTTPS://caps.example/"}},
      "not an object",
      {{"url", "https://a.example/"}, {"title", "A"}, {"snippet", "первый"}, {"date", "2025-01-02"}},
      {{"url", "http://b.example/"}, {"title", 7}, {"date", 1735776000}, {"extra", true}},
      {{"url", "https://c.example/"}, {"title", "C"}},
  });
  platform.push("POST", fakes::kSearchPath, fakes::json_reply({{"results", results}, {"count", 99}}));
  // With limit 2, only the first two valid entries are passed on. A missing or non-string title or
  // snippet becomes "", a numeric date is kept as it is, and an extra field is dropped.
  EXPECT_EQ(call({{"query", "q"}, {"limit", 2}}),
            R"({"count":2,"query":"q","results":[)"
            R"({"date":"2025-01-02","snippet":"первый","title":"A","url":"https://a.example/"},)"
            R"({"date":1735776000,"snippet":"","title":"","url":"http://b.example/"}]})");
  platform.push("POST", fakes::kSearchPath, fakes::json_reply({{"results", results}}));
  std::string all = call({{"query", "q"}});
  EXPECT_TRUE(all.starts_with(R"({"count":3,)")) << all;
  // A missing date is passed on as null.
  EXPECT_NE(all.find(R"({"date":null,"snippet":"","title":"C","url":"https://c.example/"})"),
            std::string::npos)
      << all;
}

TEST(WebSearchDefinition, AgentAndSchema) {
  // The agent never follows a redirect and does not use a proxy, which is why the 307 above fails.
  http::Agent agent = search_agent();
  EXPECT_EQ(agent.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(agent.total_timeout, std::chrono::seconds(40));
  EXPECT_EQ(agent.max_redirects, 0);
  EXPECT_FALSE(agent.use_proxy);
  // The schema states the same bounds the checks enforce: limit from 1 to 20 with default 5, and a
  // query from 1 to 400 characters.
  EXPECT_EQ(
      web_search_schema().dump(),
      R"({"properties":{"limit":{"default":5,"maximum":20,"minimum":1,"type":"integer"},)"
      R"("query":{"maxLength":400,"minLength":1,"type":"string"}},"required":["query"],"type":"object"})");
}

}  // namespace
}  // namespace kestrune::tools::search
