// The browser and browser_js tools: the WebBridge command each call sends, the paths of files the
// daemon reports, clipping, and the choice of backend with the switch to Playwright, which only a
// Playwright call that reached a working server makes.
#include "tools/browser/browser_tool.hpp"

#include <gtest/gtest.h>

#include "browser_support.hpp"
#include "fakes/webbridge_daemon.hpp"
#include "tools/browser/webbridge.hpp"

namespace kestrune::tools::browser {
namespace {

using json::Json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The shared browser fixture plus a bridge daemon on loopback. kWebBridgeUrlVariable is pointed at
// it after the base SetUp has set the other variables, and the base's EnvSet restores it when the
// test ends.
class BrowserTool : public testing::BrowserTestBase {
 protected:
  void SetUp() override {
    BrowserTestBase::SetUp();
    env_.set(kWebBridgeUrlVariable, daemon_.base_url());
  }
  // The parsed arguments are dereferenced, so every argument object given here must get through
  // read_tool_args. A missing action, a bad action or a missing parameter is reported later by
  // browser_execute, as BadCallsSendNothingAndResultsAreClipped shows.
  Result<std::string> browser(const Json& args) {
    return browser_execute(tool_context(), *read_tool_args("browser", args));
  }
  Result<std::string> js(const Json& args) {
    return browser_js_execute(tool_context(), *read_tool_args("browser_js", args));
  }
  // Reads the args member of the most recent command the daemon received, so at least one command
  // must have reached it.
  Json last_args() { return daemon_.commands().back().json()["args"]; }
  // The daemon's port, closed: nothing answers there until bring_back().
  void take_daemon_down() { daemon_.stop(); }
  void bring_back() { daemon_.start(); }

  fakes::WebBridgeDaemon daemon_;
};

// Each action is sent with only the arguments it uses, and values of the wrong type are dropped or
// replaced. In the first navigate, the string "true" is not taken as new_tab and the blank group
// title is left out. In the second, new_tab false goes out as newTab false and the padded title is
// kept as it is. fill with value 5, or with no value, sends an empty string. find_tab drops a
// blank url.
TEST_F(BrowserTool, EachActionSendsItsCommandArguments) {
  struct Case {
    const char* action;
    Json args;
    Json sent;
  };
  const Case cases[] = {
      {"navigate", {{"url", ""}, {"new_tab", "true"}, {"group_title", "  "}}, {{"url", ""}}},
      {"navigate",
       {{"url", "http://a/"}, {"new_tab", false}, {"group_title", " Покупки "}},
       {{"url", "http://a/"}, {"newTab", false}, {"group_title", " Покупки "}}},
      {"snapshot", {{"url", "x"}}, Json::object()},
      {"click", {{"selector", "@e1"}}, {{"selector", "@e1"}}},
      {"fill", {{"selector", "#q"}, {"value", 5}}, {{"selector", "#q"}, {"value", ""}}},
      {"fill", {{"selector", "#q"}}, {{"selector", "#q"}, {"value", ""}}},
      {"list_tabs", Json::object(), Json::object()},
      {"find_tab", {{"url", " "}, {"active", true}}, {{"active", true}}},
      {"close_tab", Json::object(), Json::object()},
      {"close_session", Json::object(), Json::object()},
  };
  // Each case adds its action to the arguments and expects the daemon's default reply, {"done":
  // action}, to come back unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.args.dump());
    Json args = c.args;
    args["action"] = c.action;
    auto r = browser(args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json::dump(Json{{"done", c.action}}));
    EXPECT_EQ(daemon_.commands().back().json()["action"], c.action);
    EXPECT_EQ(last_args(), c.sent);
  }
}

// The screenshot extension follows format only for an exact lower-case "jpeg". "JPEG" and "jpg"
// both fall back to png. save_as_pdf writes under pdf and passes paper_format through untrimmed.
TEST_F(BrowserTool, ScreenshotAndPdfNameAFileInTheSandboxAndTheReplyPathComesBackRelative) {
  struct Case {
    Json args;
    std::string folder, extension;
  };
  const Case cases[] = {
      {{{"action", "screenshot"}, {"format", "jpeg"}, {"selector", "@e2"}}, "screenshots", "jpeg"},
      {{{"action", "screenshot"}, {"format", "JPEG"}}, "screenshots", "png"},
      {{{"action", "screenshot"}, {"format", "jpg"}}, "screenshots", "png"},
      {{{"action", "save_as_pdf"}, {"paper_format", " a4 "}, {"landscape", true}}, "pdf", "pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = browser(c.args);
    ASSERT_TRUE(r) << r.error();
    Json sent = last_args();
    stdfs::path p(sent["path"].get<std::string>());
    EXPECT_EQ(p.parent_path(), out_dir() / c.folder);
    // The tool creates the target folder before it sends the command, not the daemon.
    EXPECT_TRUE(stdfs::is_directory(p.parent_path()));
    EXPECT_EQ(p.extension(), "." + c.extension);
    if (c.folder == "screenshots") {
      EXPECT_EQ(sent["format"], c.extension);
      // selector is forwarded only when the call gave one.
      EXPECT_EQ(sent.contains("selector"), c.args.contains("selector"));
    } else {
      EXPECT_EQ(sent["paper_format"], " a4 ");
      EXPECT_EQ(sent["landscape"], true);
    }
  }
  // The reply's path: inside the out folder it is made relative, anywhere else it stays.
  const std::string inside = (out_dir() / "screenshots" / "1.png").string();
  // Each queued reply answers the next command. A path inside the out folder comes back relative
  // to it, and the other members of data are kept.
  daemon_.push({200, json::dump(Json{{"ok", true}, {"data", {{"path", inside}, {"z", 1}}}})});
  EXPECT_EQ(browser({{"action", "screenshot"}}).value(), R"({"path":"screenshots/1.png","z":1})");
  daemon_.push({200, json::dump(Json{{"ok", true}, {"data", {{"path", "/elsewhere/1.png"}, {"z", 1}}}})});
  EXPECT_EQ(browser({{"action", "screenshot"}}).value(), R"({"path":"/elsewhere/1.png","z":1})");
  // A data value that is not an object is returned as its JSON text, quotes included.
  daemon_.push({200, json::dump(Json{{"ok", true}, {"data", "plain"}})});
  EXPECT_EQ(browser({{"action", "screenshot"}}).value(), "\"plain\"");
}

// Argument errors are found before anything is sent. A non-string action counts as missing, and
// action names are matched with their letter case, so "Navigate" is unknown.
TEST_F(BrowserTool, BadCallsSendNothingAndResultsAreClipped) {
  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {Json::object(), "нет параметра `action`"},
      {{{"action", 1}}, "нет параметра `action`"},
      {{{"action", "Navigate"}, {"url", "http://a/"}}, "неизвестное действие `Navigate`"},
      {{{"action", "navigate"}}, "нет параметра `url`"},
      {{{"action", "click"}}, "нет параметра `selector`"},
  };
  for (const auto& c : cases) {
    auto r = browser(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the five bad calls reached the daemon.
  EXPECT_TRUE(daemon_.commands().empty());
  EXPECT_EQ(js(Json::object()).error(), "нет параметра `code`");

  // A string of N characters comes back as N + 2 with its quotes.
  const std::string whole = "\"" + std::string(29998, 'x') + "\"";
  // For browser the limit is 30000 characters. 29998 x's dump to 30000 characters and pass whole.
  // 29999 x's dump to 30001, so the first 30000 (the quote and 29999 x's) are kept and 1 is
  // reported as cut.
  daemon_.push({200, json::dump(Json{{"ok", true}, {"data", std::string(29998, 'x')}})});
  EXPECT_TRUE(browser({{"action", "snapshot"}}).value() == whole);
  daemon_.push({200, json::dump(Json{{"ok", true}, {"data", std::string(29999, 'x')}})});
  EXPECT_TRUE(browser({{"action", "snapshot"}}).value() ==
              "\"" + std::string(29999, 'x') + "\n…[обрезано: ещё 1 символов]");
  // browser_js clips at 20000. 24998 y's dump to 25000 characters, so the quote and 19999 y's are
  // kept and 5000 are reported.
  daemon_.push({200, json::dump(Json{{"ok", true}, {"data", std::string(24998, 'y')}})});
  auto long_js = js({{"code", ""}});
  EXPECT_TRUE(long_js.value() == "\"" + std::string(19999, 'y') + "\n…[обрезано: ещё 5000 символов]");
  // An empty code string is still sent to the daemon, unchanged.
  EXPECT_EQ(daemon_.commands().back().json()["args"], (Json{{"code", ""}}));

  // A reply with ok false turns its error message into an error prefixed with "WebBridge: ".
  daemon_.push({200, R"({"ok":false,"error":{"message":"no tab"}})"});
  EXPECT_EQ(browser({{"action", "click"}, {"selector", "#x"}}).error(), "WebBridge: no tab");
}

// The Playwright server must be able to start, because the switch needs a call that reached it.
TEST_F(BrowserTool, AnUnavailableBridgeFallsBackToPlaywrightOnceItWorks) {
  testing::make_fake_nodeenv(resources());
  take_daemon_down();
  auto first = browser({{"action", "navigate"}, {"url", "http://a/"}});
  ASSERT_TRUE(first) << first.error();
  // The first call after the switch carries kFallbackNote in front of the server's reply. That
  // reply echoes the tool and its arguments.
  EXPECT_EQ(*first,
            std::string(kFallbackNote) + R"({"arguments":{"url":"http://a/"},"tool":"browser_navigate"})");
  EXPECT_TRUE(playwright_fallback_set());

  // From now on both tools go to Playwright at once, without the note, even with the bridge back.
  bring_back();
  // browser_js goes to Playwright as browser_evaluate, with the code wrapped in an async function
  // that awaits it. A newline follows the code inside the parentheses.
  auto second = js({{"code", "1"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second,
            R"({"arguments":{"function":"async () => { return await (1\n); }"},"tool":"browser_evaluate"})");
  // With the flag set, the restored bridge is never asked.
  EXPECT_TRUE(daemon_.commands().empty());

  // "kimi" keeps to WebBridge whatever happened before; "playwright" never asks it.
  env_.set(kBrowserVariable, "kimi");
  take_daemon_down();
  auto refused = browser({{"action", "snapshot"}});
  ASSERT_FALSE(refused);
  // The refusal names the install page from KESTRUNE_WEBBRIDGE_PAGE_URL, which the base fixture
  // sets.
  EXPECT_EQ(refused.error(),
            "Kimi WebBridge не установлен или не запущен. Попроси пользователя поставить его (демон и "
            "расширение для "
            "Chrome/Edge) по инструкции http://127.0.0.1:1/webbridge и повторить.");
  bring_back();
  // Even with the fallback flag cleared, this setting sends every call to Playwright.
  env_.set(kBrowserVariable, "playwright");
  reset_playwright_fallback();
  ASSERT_TRUE(browser({{"action", "list_tabs"}}));
  EXPECT_TRUE(daemon_.commands().empty());
}

// A node that exits at once makes Playwright fail before the handshake. Both tools then report the
// bridge as missing instead of a Playwright error, and no switch happens.
TEST_F(BrowserTool, APlaywrightThatFailsToStartLeavesTheNextCallToTheBridge) {
  // A node that ends at once: the server never answers the handshake.
  stdfs::create_directories(tmp_.path() / "bin");
  testing::spit(tmp_.path() / "bin" / "node", "#!/bin/sh\nexit 3\n");
  stdfs::permissions(tmp_.path() / "bin" / "node", stdfs::perms::owner_all);
  // The nodeenv/node link points at this script instead of the working server.
  testing::make_fake_nodeenv(resources(), tmp_.path() / "bin" / "node");
  take_daemon_down();
  for (auto* tool : {"browser", "browser_js"}) {
    SCOPED_TRACE(tool);
    auto r = std::string(tool) == "browser" ? browser({{"action", "snapshot"}}) : js({{"code", "1"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error(),
        "Kimi WebBridge не установлен или не запущен. Попроси пользователя поставить его (демон и расширение "
        "для Chrome/Edge) по инструкции http://127.0.0.1:1/webbridge и повторить.");
    EXPECT_FALSE(playwright_fallback_set());
  }
  // With the bridge back, the next call goes to it: exactly one command arrives.
  bring_back();
  ASSERT_TRUE(browser({{"action", "snapshot"}}));
  EXPECT_EQ(daemon_.commands().size(), 1u);

  // A Playwright error after the server answered still switches: the server works.
  stdfs::remove_all(resources() / "nodeenv");
  testing::make_fake_nodeenv(resources());
  take_daemon_down();
  // find_tab for an address no tab has fails with a hint and the server's own result text. The
  // server still answered, so the flag is set.
  auto tab = browser({{"action", "find_tab"}, {"url", "http://nowhere/"}});
  ASSERT_FALSE(tab);
  EXPECT_EQ(tab.error(),
            "нет вкладки с `http://nowhere/` — открой её через navigate с new_tab:true\n### Result\n");
  EXPECT_TRUE(playwright_fallback_set());
}

// The exact lengths of the two texts and the property count pin their content. Any edit to a
// description or the schema shows up here.
TEST(BrowserToolDefinitions, DescriptionsAndSchemas) {
  EXPECT_EQ(std::string(kBrowserDescription).size(), 1641u);
  EXPECT_EQ(std::string(kFallbackNote).size(), 298u);
  Json schema = browser_schema();
  EXPECT_EQ(schema["required"], Json::array({"action"}));
  EXPECT_EQ(schema["properties"].size(), 10u);
  EXPECT_EQ(schema["properties"]["active"]["description"], "find_tab: borrow the tab the user is viewing");
  EXPECT_EQ(browser_js_schema().dump(),
            R"({"properties":{"code":{"type":"string"}},"required":["code"],"type":"object"})");
}

}  // namespace
}  // namespace kestrune::tools::browser
