// The bridge's access rules and its event stream.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

TEST(Bridge, RefusesRequestsThatDoNotComeFromThePage) {
  Kestrune app;
  const std::string host = "127.0.0.1:" + std::to_string(app.port());
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* content_type;
  };
  const std::vector<Case> cases = {
      {"no token", {}, "application/json"},
      {"wrong token", {{"X-Kestrune-Token", std::string(64, 'a')}}, "application/json"},
      {"short token", {{"X-Kestrune-Token", app.token().substr(0, 10)}}, "application/json"},
      {"foreign host", {{"X-Kestrune-Token", app.token()}, {"Host", "evil.test:" + std::to_string(app.port())}},
       "application/json"},
      {"foreign origin", {{"X-Kestrune-Token", app.token()}, {"Origin", "http://evil.test"}}, "application/json"},
      {"origin on another port", {{"X-Kestrune-Token", app.token()}, {"Origin", "http://127.0.0.1:1"}},
       "application/json"},
      {"not JSON", {{"X-Kestrune-Token", app.token()}}, "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = app.client();
    auto res = cl.Post("/ipc/get_status", c.headers, "{}", c.content_type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  // The same request with the right token, host and origin goes through.
  auto cl = app.client();
  httplib::Headers good = {{"X-Kestrune-Token", app.token()}, {"Origin", "http://localhost:" + std::to_string(app.port())}};
  auto res = cl.Post("/ipc/get_status", good, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body)["ok"], true);

  // Answers are sent as they are even to a client that takes Brotli: compressing a long answer at
  // the library's highest quality cost seconds over loopback.
  httplib::Headers br = good;
  br.emplace("Accept-Encoding", "br, gzip");
  cl.set_decompress(false);
  res = cl.Post("/ipc/get_status", br, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(Json::parse(res->body)["ok"], true);

  // The page is served without a token; the bootstrap and events need one.
  auto page = cl.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->has_header("Content-Security-Policy"));
  EXPECT_EQ(cl.Get("/bootstrap")->status, 403);
  auto boot = cl.Get("/bootstrap", app.auth());
  ASSERT_TRUE(boot);
  EXPECT_TRUE(std::regex_match(Json::parse(boot->body)["asset_base"].get<std::string>(),
                               std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{64}/)")));
}

TEST(Bridge, EventsReachEverySubscriberInEmissionOrder) {
  Kestrune app;
  EventStream a(app), b(app);
  ASSERT_TRUE(a.wait_ready());
  ASSERT_TRUE(b.wait_ready());
  const int n = 50;
  // Emitted from several connections at once, then checked against one order seen by both.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      auto cl = app.client();
      for (int i = 0; i < n / 2; ++i) {
        Json body = {{"event", "probe"}, {"payload", {{"sender", t}, {"i", i}, {"text", "ё\n\"x\""}}}};
        cl.Post("/__test/emit", app.auth(), body.dump(), "application/json");
      }
    });
  }
  for (auto& s : senders) s.join();
  auto fa = a.wait_frames(2 * n);
  auto fb = b.wait_frames(2 * n);
  ASSERT_EQ(fa.size(), static_cast<std::size_t>(2 * n));
  ASSERT_EQ(fb.size(), fa.size());
  std::map<int, int> last;
  for (std::size_t i = 0; i < fa.size(); ++i) {
    EXPECT_EQ(fa[i].event, "probe");
    EXPECT_EQ(fa[i].data, fb[i].data);
    Json p = Json::parse(fa[i].data);
    EXPECT_EQ(p["text"], "ё\n\"x\"");
    // Each sender's events keep the order in which it sent them.
    int s = p["sender"], k = p["i"];
    if (last.contains(s)) EXPECT_EQ(k, last[s] + 1);
    last[s] = k;
  }
}

TEST(Bridge, TestHooksExistOnlyWhenAsked) {
  for (bool hooks : {true, false}) {
    Kestrune app({.test_hooks = hooks});
    auto cl = app.client();
    auto res = cl.Post("/__test/emit", app.auth(), R"({"event":"x"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, hooks ? 200 : 404);
  }
}

}  // namespace
}  // namespace kestrune::e2e
