// The WebBridge client against a fake daemon on loopback: what a command looks like on the wire, how
// each kind of answer becomes an outcome, and the start of the daemon's program when nothing answers.
#include "tools/browser/webbridge.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "browser_support.hpp"
#include "fakes/webbridge_daemon.hpp"

namespace kestrune::tools::browser {
namespace {

using json::Json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int closed_port() {
  fakes::WebBridgeDaemon probe;
  int port = probe.port();
  probe.stop();
  return port;
}

class WebBridge : public testing::BrowserTestBase {
 protected:
  void use(const std::string& base) { env_.set(kWebBridgeUrlVariable, base); }
  stdfs::path program() const { return tmp_.path() / "home" / ".kimi-webbridge" / "bin" / "kimi-webbridge"; }
  void install_program(const std::string& script) {
    stdfs::create_directories(program().parent_path());
    testing::spit(program(), script);
    stdfs::permissions(program(), stdfs::perms::owner_all);
  }
  std::string not_installed() const {
    return "Kimi WebBridge не установлен или не запущен. Попроси пользователя поставить его (демон и "
           "расширение для "
           "Chrome/Edge) по инструкции http://127.0.0.1:1/webbridge и повторить.";
  }
};

TEST_F(WebBridge, TheCommandCarriesTheActionItsArgumentsAndTheSession) {
  fakes::WebBridgeDaemon daemon;
  use(daemon.base_url());
  Json args = {{"url", "http://a/"}, {"newTab", false}};
  auto outcome = webbridge_call("abc", "navigate", args);
  EXPECT_EQ(outcome.kind, WebBridgeOutcome::Done);
  EXPECT_EQ(outcome.text, R"({"done":"navigate"})");
  auto commands = daemon.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].path, "/command");
  EXPECT_EQ(commands[0].content_type, "application/json");
  EXPECT_EQ(commands[0].body,
            R"({"action":"navigate","args":{"newTab":false,"url":"http://a/"},"session":"kestrune-abc"})");

  // Nothing is trimmed from the base: a trailing slash doubles the one of the path.
  use(daemon.base_url() + "/");
  webbridge_call("abc", "snapshot", Json::object());
  EXPECT_EQ(daemon.commands().back().path, "//command");

  env_.set(kWebBridgeUrlVariable, std::nullopt);
  EXPECT_EQ(webbridge_base_url(), "http://127.0.0.1:10086");
}

TEST_F(WebBridge, AnswersBecomeOutcomes) {
  fakes::WebBridgeDaemon daemon;
  use(daemon.base_url());
  const std::string long_body(5000, 'x');
  struct Case {
    int status;
    std::string body;
    WebBridgeOutcome::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {200, R"({"ok":true})", WebBridgeOutcome::Done, ""},
      {200, R"({"ok":true,"data":"x"})", WebBridgeOutcome::Done, "\"x\""},
      {200, R"({"ok":true,"data":{"b":1,"a":2}})", WebBridgeOutcome::Done, R"({"a":2,"b":1})"},
      {200, R"({"ok":true,"data":null})", WebBridgeOutcome::Done, "null"},
      {500, R"( {"ok":true,"data":1} )", WebBridgeOutcome::Done, "1"},
      {200, R"({"ok":"true"})", WebBridgeOutcome::Failed, R"(WebBridge: {"ok":"true"})"},
      {200, R"({"ok":false,"error":{"code":1}})", WebBridgeOutcome::Failed,
       R"(WebBridge: {"ok":false,"error":{"code":1}})"},
      {200, R"({"ok":false,"error":{"message":"tab closed"}})", WebBridgeOutcome::Failed,
       "WebBridge: tab closed"},
      {200, R"({"ok":false,"error":{"message":"Too old: update the Kimi WebBridge extension."}})",
       WebBridgeOutcome::Failed,
       "WebBridge: Too old: update the Kimi WebBridge extension.\nПопроси пользователя обновить расширение: "
       "http://127.0.0.1:1/webbridge"},
      {200, R"({"ok":false,"error":{"message":"Update The Kimi WebBridge extension"}})",
       WebBridgeOutcome::Failed, "WebBridge: Update The Kimi WebBridge extension"},
      {502, "Bad Gateway", WebBridgeOutcome::Failed, "WebBridge 502: Bad Gateway"},
      {201, "created", WebBridgeOutcome::Failed, "WebBridge 200: created"},
      {500, long_body, WebBridgeOutcome::Failed,
       "WebBridge 500: " + long_body.substr(0, 4000) + "\n…[обрезано: ещё 1000 символов]"},
      {200, "\xff{}", WebBridgeOutcome::Failed, "WebBridge 200: \xef\xbf\xbd{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    daemon.push({c.status, c.body, "application/json"});
    auto outcome = webbridge_call("s", "evaluate", Json{{"code", "1"}});
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.text, c.text);
  }
}

TEST_F(WebBridge, NothingListensAndNoProgramGivesTheNotInstalledTextAtOnce) {
  use("http://127.0.0.1:" + std::to_string(closed_port()));
  auto started = Clock::now();
  auto outcome = webbridge_call("s", "snapshot", Json::object());
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(outcome.kind, WebBridgeOutcome::Unavailable);
  EXPECT_EQ(outcome.text, not_installed());
}

// The extension's page is on the platform site, wherever that is set, unless an address of its own is.
TEST_F(WebBridge, TheExtensionPageFollowsThePlatformSite) {
  struct Case {
    std::optional<std::string> site;
    std::optional<std::string> page;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:9/site", std::nullopt, "http://127.0.0.1:9/site/webbridge"},
           {"http://127.0.0.1:9/site/", "", "http://127.0.0.1:9/site/webbridge"},
           {"http://127.0.0.1:9/site", "http://127.0.0.1:2/own", "http://127.0.0.1:2/own"},
           {std::nullopt, std::nullopt, std::string(KESTRUNE_DEFAULT_PLATFORM_SITE) + "/webbridge"},
       }) {
    kestrune::testing::ScopedEnv site("KESTRUNE_PLATFORM_SITE", c.site);
    kestrune::testing::ScopedEnv page(kWebBridgePageVariable, c.page);
    EXPECT_EQ(webbridge_page_url(), c.expected)
        << c.site.value_or("(unset)") << " " << c.page.value_or("(unset)");
  }
}

TEST_F(WebBridge, TheDaemonIsStartedWhenNothingAnswersAndTheCommandSentAgain) {
  fakes::WebBridgeDaemon daemon(0, false);
  daemon.start();
  const int port = daemon.port();
  daemon.stop();
  use(daemon.base_url());
  const auto marker = tmp_.path() / "started";
  install_program("#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n");
  // The stand-in only leaves a mark; the test then brings the daemon up, as the real one would.
  std::thread bring_up([&] {
    if (testing::eventually(10s, [&] { return stdfs::exists(marker); })) daemon.start();
  });
  auto outcome = webbridge_call("s", "snapshot", Json::object());
  bring_up.join();
  EXPECT_EQ(outcome.kind, WebBridgeOutcome::Done) << outcome.text;
  EXPECT_EQ(testing::slurp(marker), "start\n");
  EXPECT_EQ(daemon.port(), port);
  ASSERT_EQ(daemon.commands().size(), 1u);
}

TEST_F(WebBridge, ADaemonThatNeverAnswersOrCannotStartIsUnavailable) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  use(base);
  const auto pid_file = tmp_.path() / "pid";
  install_program("#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 300\n");
  WebBridgeWaits waits{300ms, 50ms, 300ms, 50ms, 200ms};
  auto started = Clock::now();
  auto outcome = webbridge_call("s", "snapshot", Json::object(), waits);
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(outcome.kind, WebBridgeOutcome::Unavailable);
  EXPECT_EQ(outcome.text, "демон WebBridge не отвечает на " + base + ". " + not_installed());
  // The start program is left running, as the daemon would be; the test ends it.
  ASSERT_TRUE(testing::eventually(5s, [&] { return !testing::slurp(pid_file).empty(); }));
  pid_t pid = std::stoi(testing::slurp(pid_file));
  EXPECT_TRUE(testing::process_running(pid));
  ::kill(pid, SIGKILL);

  stdfs::permissions(program(), stdfs::perms::owner_read | stdfs::perms::owner_write);
  outcome = webbridge_call("s", "snapshot", Json::object(), waits);
  EXPECT_EQ(outcome.kind, WebBridgeOutcome::Unavailable);
  EXPECT_EQ(outcome.text, "запуск " + program().string() + ": Доступ запрещён (os error 13)");
}

}  // namespace
}  // namespace kestrune::tools::browser
