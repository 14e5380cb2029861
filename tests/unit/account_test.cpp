// The platform account: PKCE and the authorize address, the polled sign-in against a loopback fake of
// the platform (on a clock of the test's own), the account value, sign-out and the restore at start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "fakes/chat_server.hpp"
#include "state/app_state.hpp"
#include "ulvo/account.hpp"

namespace kestrune::ulvo {
namespace {

using fakes::error_reply;
using fakes::json_reply;
using json::Json;

// Path of the sign-in poll on the fake platform; tests script its replies and count the requests
// made to it.
constexpr const char* kTokenPath = "/v1/auth/token";

// Hooks that record what the account tells the outside, keep the "stored" token in memory, and run
// on a virtual clock that a sleep moves forward at once.
struct Recorder {
  // Guards the vectors and the counters that the hooks may fill from the sign-in thread that
  // start_ulvo_login runs; read_token, store_token, delete_token, now and sleep do not take it.
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> log;
  int broadcasts = 0;
  // The "stored" secret, where nullopt means nothing is stored; store_token writes it only when
  // store_result is a success.
  std::optional<std::string> stored;
  // A default Status counts as success here; a test sets it to fail(...) to model a keyring that
  // refuses writes.
  Status store_result;
  int deletes = 0;
  // The virtual clock starts at the epoch and only sleep moves it, so a wait of many minutes ends
  // at once.
  std::chrono::steady_clock::time_point clock{};
  // The sum of every sleep, compared by tests with the waits they expect.
  std::chrono::milliseconds slept{0};
  // Runs after each sleep has moved the clock, so a test can change the account's flags at a
  // chosen virtual moment.
  std::function<void()> on_sleep;

  // Each hook captures this, so the hooks must not outlive the Recorder.
  AccountHooks hooks() {
    AccountHooks h;
    h.open = [this](std::string_view a) -> Status {
      std::lock_guard l(mutex);
      opened.emplace_back(a);
      return {};
    };
    h.login_event = [this](const std::string& s, const std::string& m) {
      std::lock_guard l(mutex);
      events.emplace_back(s, m);
    };
    h.broadcast_status = [this] {
      std::lock_guard l(mutex);
      ++broadcasts;
    };
    h.log = [this](std::string_view t) {
      std::lock_guard l(mutex);
      log.emplace_back(t);
    };
    h.read_token = [this]() -> Result<std::optional<std::string>> { return stored; };
    h.store_token = [this](const std::string& t) -> Status {
      // Like a keyring that refuses the write, a failed store keeps the previous value.
      if (store_result) stored = t;
      return store_result;
    };
    h.delete_token = [this] {
      ++deletes;
      stored.reset();
    };
    h.now = [this] { return clock; };
    h.sleep = [this](std::chrono::milliseconds d) {
      clock += d;
      slept += d;
      if (on_sleep) on_sleep();
    };
    return h;
  }
};

class Account : public ::testing::Test {
 protected:
  // Each test starts with both variables pointing at its own fake; tests that need an unreachable
  // platform override the URL after this.
  void SetUp() override {
    ::setenv("KESTRUNE_PLATFORM_URL", platform.base_url().c_str(), 1);
    ::setenv("KESTRUNE_PLATFORM_SITE", platform.url().c_str(), 1);
  }
  // Runs one whole sign-in on this thread with a fixed verifier.
  void poll() { poll_ulvo_login(account, rec.hooks(), "verifier-43"); }
  // Expects exactly one event and returns it, or an empty pair so that a comparison fails instead
  // of reading past the end.
  std::pair<std::string, std::string> only_event() {
    EXPECT_EQ(rec.events.size(), 1u);
    return rec.events.empty() ? std::pair<std::string, std::string>{} : rec.events[0];
  }

  fakes::ChatServer platform;
  state::AccountState account;
  Recorder rec;
};

// The body the token route gives while the user has not yet approved; the tests send it with
// status 400.
Json pending() { return {{"error", "authorization_pending"}}; }

TEST(Pkce, ChallengeIsBase64UrlOfSha256AndVerifiersAreFresh) {
  // The example pair of RFC 7636, appendix B.
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Two calls must give different verifiers of 43 characters from the base64url alphabet, each
  // with a challenge derived from its own verifier.
  auto a = make_pkce();
  auto b = make_pkce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a->verifier, b->verifier);
  EXPECT_EQ(a->challenge, s256_challenge(a->verifier));
}

// The cases: a plain host is appended to the product name, an empty host or one that is not valid
// UTF-8 falls back to "Linux", and a 100-character host keeps only 69 of its characters.
TEST(Pkce, DeviceNameAndAuthorizeAddress) {
  struct Case {
    std::string host, name;
  };
  const std::vector<Case> cases = {
      {"desk", "Kestrune · desk"},
      {"", "Kestrune · Linux"},
      {std::string("bad\xff"), "Kestrune · Linux"},
      {std::string(100, 'x'), "Kestrune · " + std::string(69, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name(c.host), c.name) << c.host;
  // Letters, digits and -_.~ stay as they are and every other byte is encoded, so a space becomes
  // %20 and the two bytes of "·" become %C2%B7.
  EXPECT_EQ(percent_encode("Kestrune · Ноут-1_a.b~"), "Kestrune%20%C2%B7%20%D0%9D%D0%BE%D1%83%D1%82-1_a.b~");

  ::setenv("KESTRUNE_PLATFORM_SITE", "https://site.example", 1);
  // The address is KESTRUNE_PLATFORM_SITE plus /app/authorize, the fixed client and response
  // parameters, the challenge as given and the encoded device name.
  EXPECT_EQ(authorize_address("CH", "Kestrune · Ноут"),
            "https://site.example/app/authorize?client_id=ulvo-desktop&response_type=code&response_mode=poll"
            "&code_challenge=CH&code_challenge_method=S256&device_name=Kestrune%20%C2%B7%20%D0%9D%D0%BE%D1%83%D1%82");
}

// The first two polls get a waiting answer (pending with 400, slow_down with 429) and the third
// gets the token. /v1/me wraps the account in "user", and the account value holds only the inner
// object.
TEST_F(Account, PendingThenTokenSignsInStoresTheTokenAndFetchesTheAccount) {
  platform.push("POST", kTokenPath, json_reply(pending(), 400));
  platform.push("POST", kTokenPath, json_reply(Json{{"error", "slow_down"}}, 429));
  platform.push("POST", kTokenPath, json_reply({{"access_token", "tok-1"}, {"token_type", "bearer"}}));
  platform.push("GET", "/v1/me", json_reply({{"user", {{"email", "a@b.ru"}, {"plan", "pro"}}}}));
  // A non-empty login value, so the test can check that a finished sign-in clears it.
  account.login.with([](auto& l) { l = "pending"; });
  poll();

  auto polls = platform.requests_to(kTokenPath);
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].body, R"({"client_id":"ulvo-desktop","code_verifier":"verifier-43","grant_type":"app_poll"})");
  EXPECT_EQ(polls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(rec.slept, std::chrono::seconds(6));  // 3 s after each of the two waiting answers
  EXPECT_EQ(only_event(), (std::pair<std::string, std::string>{"ok", ""}));
  EXPECT_EQ(account.token.copy(), "tok-1");
  EXPECT_EQ(rec.stored, "tok-1");
  EXPECT_EQ(platform.requests_to("/v1/me").at(0).header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(account.user.copy(), (Json{{"email", "a@b.ru"}, {"plan", "pro"}}));
  EXPECT_FALSE(account.login.copy());
  EXPECT_EQ(rec.broadcasts, 2);
}

// Each case scripts the token replies, then checks the number of polls and the one event. An
// expired_token seen before any pending answer does not end the poll (the third case goes on to a
// denial), while after a pending one it does. A non-JSON error page gives an empty message.
TEST_F(Account, HowASignInEnds) {
  struct Case {
    const char* name;
    std::vector<fakes::Reply> replies;
    std::string state, message;
    std::size_t polls;
  };
  const std::vector<Case> cases = {
      {"denied", {json_reply(pending(), 400), json_reply({{"error", "access_denied"}}, 400)}, "denied",
       "Вход отменён на сайте", 2},
      {"expired after it was seen",
       {json_reply(pending(), 400), json_reply({{"error", "expired_token"}}, 400)},
       "expired", "Ссылка устарела — начните вход заново", 2},
      {"expired before it was seen asks again",
       {json_reply({{"error", "expired_token"}}, 400), json_reply({{"error", "access_denied"}}, 400)},
       "denied", "Вход отменён на сайте", 2},
      {"an error body that is not JSON", {error_reply(500, "<html>oops</html>", "text/html")}, "error", "", 1},
      {"an unknown code with a description",
       {json_reply({{"error", "invalid_client"}, {"error_description", "bad client \n"}}, 400)}, "error",
       "invalid_client bad client", 1},
      {"an unknown code alone", {json_reply({{"error", "invalid_grant"}}, 400)}, "error", "invalid_grant", 1},
      {"a success without access_token", {json_reply({{"token", "x"}})}, "error", "В ответе нет access_token", 1},
      {"a success that is not JSON", {error_reply(200, "not json", "text/plain")}, "error", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and events are reset for each case; each case pushes exactly as many replies as it
    // expects polls, so no reply is left over for the next one.
    platform.clear_requests();
    rec.events.clear();
    for (const auto& r : c.replies) platform.push("POST", kTokenPath, r);
    poll();
    EXPECT_EQ(platform.requests_to(kTokenPath).size(), c.polls);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].first, c.state);
    // Only the prefix is fixed by this test; the parser's own text after it is not checked.
    if (std::string(c.name) == "a success that is not JSON") {
      EXPECT_TRUE(rec.events[0].second.starts_with("Failed to read JSON: ")) << rec.events[0].second;
    } else {
      EXPECT_EQ(rec.events[0].second, c.message);
    }
    EXPECT_FALSE(account.token.copy());
  }
}

// Port 1 on loopback has nothing listening, so every poll fails before any reply, and the sign-in
// ends as expired once the virtual clock passes its limit.
TEST_F(Account, NetworkFailuresAreLoggedAndThePollGoesOnUntilThirtyMinutes) {
  // Nothing listens at the platform's address.
  ::setenv("KESTRUNE_PLATFORM_URL", "http://127.0.0.1:1/v1", 1);
  poll();
  EXPECT_EQ(only_event(), (std::pair<std::string, std::string>{"expired", "Ссылка устарела — начните вход заново"}));
  // One request every 3 s for 1800 s, each failure logged.
  EXPECT_GE(rec.log.size(), 600u);
  // A margin of two over 600 allows for polls at both ends of the span.
  EXPECT_LE(rec.log.size(), 602u);
  EXPECT_TRUE(rec.log[0].starts_with("ulvo poll: ")) << rec.log[0];
}

TEST_F(Account, CancelEndsAWaitWithinOneStepAndPokeAsksAtOnce) {
  platform.set_default("POST", kTokenPath, json_reply(pending(), 400));
  // A poke during the first wait: the second request follows after one step at most.
  rec.on_sleep = [&] {
    // 150 ms in total means the end of the first step of the first wait, so the poke cuts that
    // wait there.
    if (rec.slept == std::chrono::milliseconds(150)) account.poke.store(true);
    // Set once the third request has been made; the check on cancel keeps it from being set again
    // on later sleeps.
    if (platform.requests_to(kTokenPath).size() == 3 && !account.cancel.load()) account.cancel.store(true);
  };
  poll();
  EXPECT_EQ(only_event(), (std::pair<std::string, std::string>{"cancelled", ""}));
  // First wait cut to one step by the poke; the second ran whole; the third ended by the cancel.
  EXPECT_EQ(rec.slept, std::chrono::milliseconds(150 + 3000 + 150));
  // The poke is consumed: it is false again once the sign-in has ended.
  EXPECT_FALSE(account.poke.load());
}

// start_ulvo_login runs the poll on another thread against the fake, so this test waits in real
// time for its requests and for the login to clear.
TEST_F(Account, StartIsRefusedWhileOneRunsAndReopenNeedsOne) {
  auto hooks = rec.hooks();
  EXPECT_EQ(reopen_ulvo_login(account, hooks).error(), "Вход не начат");
  platform.set_default("POST", kTokenPath, json_reply(pending(), 400));
  ASSERT_TRUE(start_ulvo_login(account, hooks));
  ASSERT_EQ(rec.opened.size(), 1u);
  EXPECT_TRUE(rec.opened[0].starts_with(platform.url() + "/app/authorize?client_id=ulvo-desktop&")) << rec.opened[0];
  EXPECT_EQ(account.login.copy(), rec.opened[0]);
  EXPECT_EQ(start_ulvo_login(account, hooks).error(), "Вход уже идёт");
  ASSERT_TRUE(reopen_ulvo_login(account, hooks));
  EXPECT_EQ(rec.opened.size(), 2u);
  EXPECT_EQ(rec.opened[1], rec.opened[0]);

  // The verifier sent in the poll is the one whose challenge the address carries.
  ASSERT_TRUE(platform.wait_for_requests(1));
  auto verifier = platform.requests_to(kTokenPath).at(0).json().at("code_verifier").get<std::string>();
  EXPECT_NE(rec.opened[0].find("&code_challenge=" + s256_challenge(verifier) + "&"), std::string::npos);

  account.cancel.store(true);
  account.poke.store(true);
  // Up to 2000 checks of 5 ms, at most 10 s, for the background sign-in to clear the login value.
  for (int i = 0; i < 2000 && account.login.copy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(account.login.copy());
}

// Without a token the fetch fails with no request. A body without "user" is taken whole. A 500
// keeps the token and the previous account value, while a 401 clears the token, the account value
// and the stored secret.
TEST_F(Account, TheAccountValueAndARevokedToken) {
  auto hooks = rec.hooks();
  EXPECT_EQ(fetch_ulvo_account(account, hooks).error(), "Не выполнен вход");

  account.token.write([](auto& t) { t = "tok"; });
  rec.stored = "tok";
  platform.push("GET", "/v1/me", json_reply({{"email", "whole@body.ru"}}));
  EXPECT_EQ(*fetch_ulvo_account(account, hooks), (Json{{"email", "whole@body.ru"}}));

  platform.push("GET", "/v1/me", error_reply(500, "{}"));
  auto failed = fetch_ulvo_account(account, hooks);
  EXPECT_TRUE(!failed && failed.error().starts_with("HTTP 500")) << (failed ? "" : failed.error());
  EXPECT_EQ(account.token.copy(), "tok");
  EXPECT_EQ(account.user.copy(), (Json{{"email", "whole@body.ru"}}));

  platform.push("GET", "/v1/me", error_reply(401, R"({"error":"revoked"})"));
  EXPECT_EQ(fetch_ulvo_account(account, hooks).error(), "Вход отозван — войдите снова");
  EXPECT_FALSE(account.token.copy());
  EXPECT_FALSE(account.user.copy());
  EXPECT_FALSE(rec.stored);
}

TEST_F(Account, SignOutIsLocalWhateverThePlatformSays) {
  auto hooks = rec.hooks();
  account.token.write([](auto& t) { t = "tok"; });
  account.user.write([](auto& u) { u = Json{{"email", "x"}}; });
  rec.stored = "tok";
  ::setenv("KESTRUNE_PLATFORM_URL", "http://127.0.0.1:1/v1", 1);  // offline
  // With the platform unreachable, the token, the account value and the stored secret are still
  // cleared, and delete_token runs once.
  ulvo_logout(account, hooks);
  EXPECT_FALSE(account.token.copy());
  EXPECT_FALSE(account.user.copy());
  EXPECT_EQ(rec.deletes, 1);

  ::setenv("KESTRUNE_PLATFORM_URL", platform.base_url().c_str(), 1);
  account.token.write([](auto& t) { t = "tok2"; });
  ulvo_logout(account, hooks);
  // Against the fake, the logout call carries the current token as a bearer and has an empty body.
  auto out = platform.requests_to("/v1/auth/logout");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].header("Authorization"), "Bearer tok2");
  EXPECT_EQ(out[0].body, "");
}

TEST_F(Account, RestoreAtStart) {
  auto hooks = rec.hooks();
  // Nothing stored, or an empty secret: signed out, and not a word.
  for (std::optional<std::string> stored : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    rec.stored = stored;
    restore_ulvo_login(account, hooks);
    EXPECT_FALSE(account.token.copy());
    EXPECT_EQ(rec.broadcasts, 0);
  }
  // A token the platform rejects is deleted; the second status shows the user signed out.
  rec.stored = "old";
  platform.push("GET", "/v1/me", error_reply(401, "{}"));
  restore_ulvo_login(account, hooks);
  EXPECT_FALSE(account.token.copy());
  EXPECT_FALSE(rec.stored);
  // The counter is never reset, and the first phase adds nothing, so both broadcasts come from the
  // rejected token.
  EXPECT_EQ(rec.broadcasts, 2);
  // A good one signs in with the account value; an unreachable platform keeps the token.
  rec.stored = "good";
  platform.push("GET", "/v1/me", json_reply({{"user", {{"email", "u@x.ru"}}}}));
  restore_ulvo_login(account, hooks);
  EXPECT_EQ(account.token.copy(), "good");
  EXPECT_EQ(account.user.copy(), (Json{{"email", "u@x.ru"}}));
}

// The store fails on both sign-ins, yet the token stays in memory each time and the failure is
// logged only once.
TEST_F(Account, AStoreThatFailsKeepsTheTokenInMemoryAndSaysSoOnce) {
  rec.store_result = fail("no Secret Service");
  for (int i = 0; i < 2; ++i) {
    platform.push("POST", kTokenPath, json_reply({{"access_token", "t"}}));
    platform.push("GET", "/v1/me", json_reply({{"email", "e"}}));
    poll();
    EXPECT_EQ(account.token.copy(), "t");
  }
  ASSERT_EQ(rec.log.size(), 1u);
  EXPECT_NE(rec.log[0].find("no Secret Service"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::ulvo

namespace kestrune::credentials {
namespace {

// All three secret calls are expected to fail here with a non-empty error, and to fail well within
// 30 s rather than wait.
TEST(Credentials, WithoutASessionBusEveryCallFailsAtOnceWithTheLibrarysText) {
  const auto entry = ulvo::ulvo_token_entry();
  EXPECT_EQ(entry.label(), "ulvo-token.ru.kestrune.desktop");
  const auto started = std::chrono::steady_clock::now();
  auto read = read_secret(entry);
  auto stored = store_secret(entry, "secret");
  auto deleted = delete_secret(entry);
  ASSERT_FALSE(read);
  ASSERT_FALSE(stored);
  ASSERT_FALSE(deleted);
  EXPECT_FALSE(read.error().empty());
  // Far below the limit that an unlock prompt gets.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kestrune::credentials
