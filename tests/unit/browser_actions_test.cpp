// The browser tool's actions in Playwright mode: which MCP tool each calls with which arguments (the
// stand-in server echoes them back), the files it reports, the tab lookup, and what it refuses.
#include <gtest/gtest.h>

#include "browser_support.hpp"
#include "tools/browser/playwright_actions.hpp"

namespace kestrune::tools::browser {
namespace {

using json::Json;
namespace stdfs = std::filesystem;

class PlaywrightActions : public testing::BrowserTestBase {
 protected:
  // The base setup runs first, so resources() exists before the fake node environment is placed in
  // it.
  void SetUp() override {
    BrowserTestBase::SetUp();
    testing::make_fake_nodeenv(resources());
  }
  Result<std::string> act(const std::string& action, const Json& args) {
    return playwright_browser_action(workspace_, stop_, action, args);
  }
  // Keeps only the tool calls, in order, and strips the 11-character "tools/call:" prefix, so
  // "tools/call:browser_tabs" becomes "browser_tabs".
  std::vector<std::string> tool_calls() {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.second.rfind("tools/call:", 0) == 0) out.push_back(c.second.substr(11));
    return out;
  }
};

std::string echoed(const std::string& tool, const Json& args) {
  return json::dump(Json{{"arguments", args}, {"tool", tool}});
}

// Each case's expected reply is its prefix plus the echo of the tool and arguments actually sent.
// Only a boolean new_tab opens a tab; the string "true" navigates in place. A selector starting
// with "@" is sent as its ref without the "@". A fill with no value types "". Arguments an action
// does not use, such as paper_format, are dropped.
TEST_F(PlaywrightActions, EachActionCallsItsToolWithItsArguments) {
  struct Case {
    const char* action;
    Json args;
    std::string tool;
    Json sent;
    std::string prefix;
  };
  const Case cases[] = {
      {"navigate",
       {{"url", "http://a/"}, {"new_tab", true}},
       "browser_tabs",
       {{"action", "new"}, {"url", "http://a/"}},
       ""},
      {"navigate", {{"url", ""}, {"new_tab", "true"}}, "browser_navigate", {{"url", ""}}, ""},
      {"snapshot", Json::object(), "browser_snapshot", Json::object(),
       "(Playwright: ссылки вида [ref=e13] — передавай selector \"e13\")\n"},
      {"click", {{"selector", "@e13"}}, "browser_click", {{"element", "@e13"}, {"target", "e13"}}, ""},
      {"click", {{"selector", "#login"}}, "browser_click", {{"element", "#login"}, {"target", "#login"}}, ""},
      {"fill",
       {{"selector", "@e5"}},
       "browser_type",
       {{"element", "@e5"}, {"target", "e5"}, {"text", ""}},
       ""},
      {"fill",
       {{"selector", "@e5"}, {"value", "Привет"}, {"paper_format", "a4"}},
       "browser_type",
       {{"element", "@e5"}, {"target", "e5"}, {"text", "Привет"}},
       ""},
      {"close_tab", Json::object(), "browser_tabs", {{"action", "close"}}, ""},
      {"close_session", Json::object(), "browser_close", Json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.args.dump());
    auto r = act(c.action, c.args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.prefix + echoed(c.tool, c.sent));
  }
  // list_tabs returns the server's tab text itself, not an echo, and asks browser_tabs for the
  // "list" action.
  env_.set("FAKE_MCP_TABS", "- 0: [A](http://a/)");
  workspace_.session = "s2";  // a new server, which sees the variable
  EXPECT_EQ(act("list_tabs", Json::object()).value(), "- 0: [A](http://a/)");
  EXPECT_EQ(records().back()["msg"]["params"]["arguments"], (Json{{"action", "list"}}));
}

// A format is taken only when it is exactly "jpeg"; "JPEG" and " jpeg" fall back to png. A
// selector of blanks sends no target.
TEST_F(PlaywrightActions, ScreenshotsAndPdfFilesAreNamedByTimeAndReported) {
  struct Case {
    Json args;
    std::string folder, extension, mime;
    bool with_target;
  };
  const Case cases[] = {
      {{{"format", "jpeg"}, {"selector", "@e3"}}, "screenshots", "jpeg", "image/jpeg", true},
      {{{"format", "JPEG"}, {"selector", "  "}}, "screenshots", "png", "image/png", false},
      {{{"format", " jpeg"}}, "screenshots", "png", "image/png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = act("screenshot", c.args);
    ASSERT_TRUE(r) << r.error();
    Json file = Json::parse(*r);
    std::string rel = file["path"];
    EXPECT_EQ(file["mimeType"], c.mime);
    EXPECT_EQ(file["sizeBytes"], 5);
    // The relative path reported starts with the folder, ends with the extension, names a regular
    // file under out_dir(), and is the same filename sent to the server.
    EXPECT_EQ(rel.rfind(c.folder + "/", 0), 0u) << rel;
    EXPECT_EQ(rel.substr(rel.size() - c.extension.size() - 1), "." + c.extension);
    EXPECT_TRUE(stdfs::is_regular_file(out_dir() / rel));
    Json sent = records().back()["msg"]["params"]["arguments"];
    EXPECT_EQ(sent["filename"], rel);
    EXPECT_EQ(sent["type"], c.extension);
    EXPECT_EQ(sent.contains("target"), c.with_target);
    if (c.with_target) {
      EXPECT_EQ(sent["target"], "e3");
    }
  }
  auto pdf = act("save_as_pdf", {{"paper_format", "a4"}, {"landscape", true}});
  ASSERT_TRUE(pdf) << pdf.error();
  Json file = Json::parse(*pdf);
  EXPECT_EQ(file["mimeType"], "application/pdf");
  // Paper format and landscape are not passed on: only the filename is sent.
  EXPECT_EQ(records().back()["msg"]["params"]["arguments"], (Json{{"filename", file["path"]}}));

  // With no file written, the action fails and names the relative path it asked for.
  env_.set("FAKE_MCP_NO_FILES", "1");
  workspace_.session = "s2";  // a new server, which sees the variable
  auto missing = act("save_as_pdf", Json::object());
  ASSERT_FALSE(missing);
  std::string rel = records().back()["msg"]["params"]["arguments"]["filename"];
  EXPECT_EQ(missing.error(), "файл " + rel + " не появился");
}

TEST_F(PlaywrightActions, FindTabSelectsTheTabWhoseLineHoldsTheAddress) {
  env_.set("FAKE_MCP_TABS", "### Result\r\n- 0: [A](http://a/)\n- 1: (current) [B](http://b/x)\n");
  auto found = act("find_tab", {{"url", "http://b/"}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, echoed("browser_tabs", {{"action", "select"}, {"index", 1}}));

  auto absent = act("find_tab", {{"url", "http://c/"}});
  ASSERT_FALSE(absent);
  // When no line matches, the error carries the whole listing unchanged after the hint.
  EXPECT_EQ(absent.error(),
            "нет вкладки с `http://c/` — открой её через navigate с new_tab:true\n### Result\r\n- 0: "
            "[A](http://a/)\n- 1: "
            "(current) [B](http://b/x)\n");
  // Each lookup lists the tabs, so there are two lists and one select.
  EXPECT_EQ(tool_calls(), (std::vector<std::string>{"browser_tabs", "browser_tabs", "browser_tabs"}));
}

// An argument of the wrong type counts as missing: a string "true" for active, a number for
// selector. Action names are matched case by case. Nothing is called, not even a server start.
TEST_F(PlaywrightActions, RefusalsCallNothing) {
  struct Case {
    const char* action;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"find_tab",
       {{"active", true}, {"url", "http://a/"}},
       "в режиме Playwright вкладки пользователя недоступны — открой страницу через navigate"},
      {"find_tab", {{"active", "true"}}, "нет параметра `url`"},
      {"navigate", Json::object(), "нет параметра `url`"},
      {"click", {{"selector", 13}}, "нет параметра `selector`"},
      {"fill", {{"value", "x"}}, "нет параметра `selector`"},
      {"Navigate", {{"url", "http://a/"}}, "неизвестное действие `Navigate`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto r = act(c.action, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(calls().empty()) << "a server was started";
}

TEST(PlaywrightPieces, TabLinesAndIndexes) {
  // An empty needle matches the first line.
  EXPECT_EQ(find_tab_line("a\r\nb\nc", "b"), "b");
  EXPECT_EQ(find_tab_line("a\r\nb\nc", "c"), "c");
  EXPECT_EQ(find_tab_line("x\n", ""), "x");
  EXPECT_EQ(find_tab_line("x\n", "y"), std::nullopt);
  struct Case {
    std::optional<std::string> line;
    std::optional<std::uint64_t> index;
  };
  // An index may follow blanks (a no-break space too), one or more dashes and one "+". Digits must
  // follow, and then a colon, a blank or the end. A value past 2^64−1 gives nothing, while 2^64−1
  // itself is taken.
  const Case cases[] = {
      {"- 2: [T](u)", 2},
      {"  -- +7 : x", 7},
      {"\u00a0- 3", 3},
      {"- : x", std::nullopt},
      {"- +: x", std::nullopt},
      {"- 1a: x", std::nullopt},
      {"- 18446744073709551616: x", std::nullopt},
      {"- 18446744073709551615: x", 18446744073709551615ull},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.value_or("(none)"));
    EXPECT_EQ(parse_tab_index(c.line), c.index);
  }
  // Only one leading "@" is removed.
  EXPECT_EQ(selector_to_ref("@@e1"), "@e1");
  // The newline before the closing parenthesis keeps a trailing // comment from swallowing it.
  EXPECT_EQ(evaluate_function_text("1 // note"), "async () => { return await (1 // note\n); }");
}

}  // namespace
}  // namespace kestrune::tools::browser
