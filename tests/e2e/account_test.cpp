// Signing in to the platform with the real binary: the browser is a recording stand-in, the platform a
// loopback fake, and the token kept by a real gnome-keyring on a private session bus, so it comes back
// at the next start.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "e2e/open_stub.hpp"
#include "fakes/chat_server.hpp"
#include "fakes/secret_service.hpp"

namespace kestrune::e2e {
namespace {

using fakes::json_reply;

constexpr const char* kTokenPath = "/v1/auth/token";

Json pending() {
  return {{"error", "authorization_pending"}};
}

class SignIn {
 public:
  explicit SignIn(std::string bus_address) : bus_address_(std::move(bus_address)) {}

  std::unique_ptr<Kestrune> start(const Json& config = Json()) {
    LaunchOptions o;
    o.env = {{"KESTRUNE_PLATFORM_URL", platform.base_url()},
             {"KESTRUNE_PLATFORM_SITE", platform.url()},
             {"PATH", stub.path_env()},
             {"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
    if (!config.is_null()) o.config_text = config.dump();
    return std::make_unique<Kestrune>(o);
  }

  // The account part of the status, once `accept` holds for it (asked again until then).
  static Json wait_account(Kestrune& app, const std::function<bool(const Json&)>& accept) {
    Json ulvo;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (true) {
      ulvo = app.invoke("get_status").value["ulvo"];
      if (accept(ulvo) || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return ulvo;
  }

  // Signs in: the first poll says "pending", a poke makes the next one go out at once.
  void sign_in(Kestrune& app, EventStream& events, const std::string& token) {
    platform.push("POST", kTokenPath, json_reply(pending(), 400));
    platform.push("POST", kTokenPath, json_reply({{"access_token", token}, {"user", {{"email", "u@k.ru"}}}}));
    platform.push("GET", "/v1/me", json_reply({{"user", {{"email", "u@k.ru"}, {"plan", "pro"}}}}));
    auto is_ok = [](const Json& p) { return p["state"] == "ok"; };
    const auto earlier = events.count("ulvo_login", is_ok);
    const auto before = platform.requests_to(kTokenPath).size();
    ASSERT_TRUE(app.invoke("ulvo_login").ok);
    // The first answer said "pending": a poke sends the next poll at once instead of in 3 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (platform.requests_to(kTokenPath).size() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(app.invoke("ulvo_login_poke").ok);
    auto ok = events.wait_event("ulvo_login", is_ok, earlier);
    ASSERT_TRUE(ok) << "no successful sign-in";
    EXPECT_EQ(*ok, (Json{{"message", ""}, {"state", "ok"}}));
  }

  fakes::ChatServer platform;
  TempDir dir;
  XdgOpenStub stub{dir.path()};

 private:
  std::string bus_address_;
};

TEST(PlatformSignIn, SignsInKeepsTheTokenInTheKeyringAndRestoresItAtTheNextStart) {
  fakes::SecretServiceBus keyring;
  ASSERT_FALSE(keyring.address().empty()) << keyring.failure();
  SignIn s(keyring.address());
  TempDir ws;
  // The platform is the active provider, at its own address.
  Json config = model_config(
      "unused", ws.path(),
      {{"active", "ulvo"}, {"providers", {{"ulvo", {{"base_url", s.platform.base_url()}, {"model", "m"}}}}}});
  {
    auto app = s.start(config);
    EventStream events(*app);
    ASSERT_TRUE(events.wait_ready());

    s.platform.set_default("POST", kTokenPath, json_reply(pending(), 400));
    ASSERT_TRUE(app->invoke("ulvo_login").ok);
    // The browser got the authorize address as its one argument, from a process group of its own.
    auto opened = s.stub.opened(1);
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(opened[0].args.size(), 1u);
    const std::string address = opened[0].args[0];
    EXPECT_TRUE(
        address.starts_with(s.platform.url() +
                            "/app/authorize?client_id=ulvo-desktop&response_type=code&response_mode=poll"
                            "&code_challenge="))
        << address;
    EXPECT_NE(address.find("&code_challenge_method=S256&device_name=Kestrune%20%C2%B7%20"),
              std::string::npos);
    EXPECT_TRUE(opened[0].own_group);
    EXPECT_TRUE(SignIn::wait_account(*app, [](const Json& u) { return u["pending"] == true; })["pending"] ==
                true);

    // One at a time; reopening opens the same address again; a cancel ends it at once.
    EXPECT_EQ(app->invoke("ulvo_login").error, "Вход уже идёт");
    ASSERT_TRUE(app->invoke("ulvo_login_reopen").ok);
    opened = s.stub.opened(2);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].args, std::vector<std::string>{address});
    ASSERT_TRUE(app->invoke("ulvo_login_cancel").ok);
    auto cancelled = events.wait_event("ulvo_login");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, (Json{{"message", ""}, {"state", "cancelled"}}));
    EXPECT_EQ(SignIn::wait_account(*app, [](const Json& u) { return u["pending"] == false; })["pending"],
              false);
    EXPECT_EQ(app->invoke("ulvo_login_reopen").error, "Вход не начат");

    // Refused on the site.
    s.platform.push("POST", kTokenPath, json_reply({{"error", "access_denied"}}, 400));
    ASSERT_TRUE(app->invoke("ulvo_login").ok);
    auto denied = events.wait_event("ulvo_login", [](const Json& p) { return p["state"] == "denied"; });
    ASSERT_TRUE(denied);
    EXPECT_EQ((*denied)["message"], "Вход отменён на сайте");

    s.sign_in(*app, events, "tok-1");
    auto account = SignIn::wait_account(*app, [](const Json& u) { return u["user"].contains("plan"); });
    EXPECT_EQ(
        account,
        (Json{{"logged_in", true}, {"pending", false}, {"user", {{"email", "u@k.ru"}, {"plan", "pro"}}}}));

    // The platform provider's requests carry the token: the model list and a run.
    s.platform.set_models({{{"id", "m"}}});
    auto models =
        app->invoke("list_models", {{"kind", "ulvo"}, {"provider", {{"base_url", s.platform.base_url()}}}});
    ASSERT_TRUE(models.ok) << models.error;
    EXPECT_EQ(s.platform.requests_to(fakes::kModelsPath).back().header("Authorization"), "Bearer tok-1");
    s.platform.push_chat(fakes::text_reply("Готово"));
    ASSERT_TRUE(
        app->invoke("agent_run", {{"task", "привет"}, {"attachments", Json::array()}, {"mode", "ask"}}).ok);
    events.wait_run_ends(1);
    EXPECT_EQ(s.platform.requests_to(fakes::kChatPath).at(0).header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(app->terminate(), 0);
  }
  {
    // The next start signs in again from the keyring, without the browser.
    s.platform.push("GET", "/v1/me", json_reply({{"email", "u@k.ru"}}));
    auto app = s.start(config);
    auto account = SignIn::wait_account(*app, [](const Json& u) { return u["user"].is_object(); });
    EXPECT_EQ(account["logged_in"], true);
    EXPECT_EQ(account["user"], (Json{{"email", "u@k.ru"}}));
    s.platform.push("GET", "/v1/me", fakes::error_reply(401, R"({"error":"revoked"})"));
    auto me = app->invoke("ulvo_me");
    EXPECT_EQ(me.error, "Вход отозван — войдите снова");
    EXPECT_EQ(app->invoke("get_status").value["ulvo"]["logged_in"], false);
    EXPECT_EQ(app->terminate(), 0);
  }
  {
    // The revoked token was deleted from the keyring: the next start is signed out.
    auto app = s.start(config);
    EXPECT_EQ(app->invoke("ulvo_me").error, "Не выполнен вход");
    EventStream events(*app);
    ASSERT_TRUE(events.wait_ready());
    s.sign_in(*app, events, "tok-2");
    // Signing out with the platform out of reach still signs out here and forgets the stored token.
    s.platform.push("POST", "/v1/auth/logout", fakes::Reply{.status = 200, .pieces = {"{}"}, .drop = true});
    auto out = app->invoke("ulvo_logout");
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.value["ulvo"]["logged_in"], false);
    EXPECT_EQ(s.platform.requests_to("/v1/auth/logout").at(0).header("Authorization"), "Bearer tok-2");
    EXPECT_EQ(app->terminate(), 0);
  }
  {
    auto app = s.start(config);
    EXPECT_EQ(app->invoke("ulvo_me").error, "Не выполнен вход");
  }
}

TEST(PlatformSignIn, WithoutASecretServiceTheTokenLivesInMemoryAndTheLogSaysSoOnce) {
  SignIn s(fakes::no_bus_address());
  auto app = s.start();
  EventStream events(*app);
  ASSERT_TRUE(events.wait_ready());
  s.sign_in(*app, events, "mem-tok");
  EXPECT_EQ(SignIn::wait_account(*app, [](const Json& u) { return u["user"].contains("plan"); })["logged_in"],
            true);
  // Signing out and in again does not repeat the line.
  ASSERT_TRUE(app->invoke("ulvo_logout").ok);
  s.sign_in(*app, events, "mem-tok-2");
  const auto log = read_text(app->tmp() / "kestrune2.log");
  const std::string line = "ulvo login: Secret Service could not keep the token";
  auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("mem-tok"), std::string::npos) << "the token itself is never logged";

  // The cabinet is the site's page, opened like the sign-in.
  ASSERT_EQ(s.stub.opened(2).size(), 2u);  // the two sign-ins
  ASSERT_TRUE(app->invoke("ulvo_cabinet").ok);
  auto opened = s.stub.opened(3);
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened.back().args, std::vector<std::string>{s.platform.url() + "/cabinet"});
}

// A cancel while a poll's answer is under way cuts that answer short: the sign-in ends as cancelled,
// not as an error of the half-read answer.
TEST(PlatformSignIn, ACancelThatCutsAPollShortEndsAsCancelled) {
  SignIn s(fakes::no_bus_address());
  auto app = s.start();
  EventStream events(*app);
  ASSERT_TRUE(events.wait_ready());
  auto hold = std::make_shared<fakes::Hold>();
  s.platform.push("POST", kTokenPath, json_reply(pending(), 400).cut(4).held(hold, 1));
  ASSERT_TRUE(app->invoke("ulvo_login").ok);
  ASSERT_TRUE(hold->wait_reached());
  ASSERT_TRUE(app->invoke("ulvo_login_cancel").ok);
  auto ended = events.wait_event("ulvo_login");
  hold->release();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, (Json{{"message", ""}, {"state", "cancelled"}}));
}

// A platform that repeats the token in its error answer: the page and the log get it masked.
TEST(PlatformSignIn, ATokenThePlatformRepeatsInItsErrorIsMasked) {
  SignIn s(fakes::no_bus_address());
  auto app = s.start();
  EventStream events(*app);
  ASSERT_TRUE(events.wait_ready());
  const std::string token = "tok-echo-0123456789";
  s.sign_in(*app, events, token);
  // The account's details came from the platform with the token.
  ASSERT_EQ(SignIn::wait_account(*app, [](const Json& u) { return u["user"].contains("plan"); })["logged_in"],
            true);
  s.platform.push("GET", "/v1/me", fakes::error_reply(500, "invalid token: Bearer " + token, "text/plain"));
  auto me = app->invoke("ulvo_me");
  ASSERT_FALSE(me.ok);
  EXPECT_EQ(me.error, "HTTP 500: invalid token: Bearer ***");
  EXPECT_EQ(app->terminate(), 0);
  EXPECT_EQ(read_text(app->tmp() / "kestrune2.log").find(token), std::string::npos);
}

}  // namespace
}  // namespace kestrune::e2e
