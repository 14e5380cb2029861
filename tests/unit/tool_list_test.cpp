// Which tools a run offers, in which order, and what the model reads of each.
#include "tools/mod/tool_list.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "tools/mod/arg_reader.hpp"
#include "tools/mod/placeholders.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools {
namespace {

using config::PermissionRule;
using json::Json;

// Copies each tool's name in list order, so comparing the vectors checks both which tools are
// present and their order.
std::vector<std::string> names(const ToolList& list) {
  std::vector<std::string> out;
  for (const auto& t : list.tools) out.push_back(t.name);
  return out;
}

TEST(ToolList, KeepsTheFixedOrderAndDropsWhatTheRunCannotOrMustNotOffer) {
  struct Case {
    const char* what;
    std::map<std::string, PermissionRule> rules;
    // Passed to build_tool_list in this order: plan, python, media, platform.
    bool plan, python, media, platform;
    std::vector<std::string> want;
  };
  const std::map<std::string, PermissionRule> none;
  // Read against "everything available" (fourteen names): "plan with everything" keeps only list,
  // read, glob, grep, skill, web_search and memory, so plan mode drops the writing tools, python,
  // both browser tools and media even when their flags are set. Of the three rules only Deny
  // removes a tool, and a rule must match the name exactly: "Write" leaves "write" in place.
  const Case cases[] = {
      {"everything available",
       none,
       false,
       true,
       true,
       true,
       {"list", "read", "glob", "grep", "write", "edit", "delete", "skill", "python", "browser", "browser_js",
        "web_search", "media", "memory"}},
      {"no python, no media",
       none,
       false,
       false,
       false,
       true,
       {"list", "read", "glob", "grep", "write", "edit", "delete", "skill", "browser", "browser_js",
        "web_search", "memory"}},
      {"no credential at all",
       none,
       false,
       true,
       false,
       false,
       {"list", "read", "glob", "grep", "write", "edit", "delete", "skill", "python", "browser", "browser_js",
        "memory"}},
      {"plan without a credential",
       none,
       true,
       true,
       false,
       false,
       {"list", "read", "glob", "grep", "skill", "memory"}},
      {"plan with everything",
       none,
       true,
       true,
       true,
       true,
       {"list", "read", "glob", "grep", "skill", "web_search", "memory"}},
      {"deny memory in plan mode",
       {{"memory", PermissionRule::Deny}},
       true,
       true,
       true,
       true,
       {"list", "read", "glob", "grep", "skill", "web_search"}},
      {"ask and allow never remove",
       {{"write", PermissionRule::Ask}, {"read", PermissionRule::Allow}, {"delete", PermissionRule::Deny}},
       false,
       false,
       false,
       false,
       {"list", "read", "glob", "grep", "write", "edit", "skill", "browser", "browser_js", "memory"}},
      {"a rule for an unknown name changes nothing",
       {{"Write", PermissionRule::Deny}},
       true,
       false,
       false,
       false,
       {"list", "read", "glob", "grep", "skill", "memory"}},
  };
  // Each case checks more than the names: definitions must stay parallel to tools, index for
  // index.
  for (const auto& c : cases) {
    auto list = build_tool_list(c.rules, c.plan, c.python, c.media, c.platform);
    EXPECT_EQ(names(list), c.want) << c.what;
    // ASSERT rather than EXPECT, so the index loop below never reads past the end of definitions.
    ASSERT_EQ(list.definitions.size(), list.tools.size()) << c.what;
    for (std::size_t i = 0; i < list.tools.size(); ++i)
      EXPECT_EQ(list.definitions[i]["function"]["name"], list.tools[i].name) << c.what;
  }
}

// Comparing dumps checks that a definition holds exactly type "function" and the tool's name,
// description and schema, with no other keys.
TEST(ToolList, DefinitionIsAFunctionWithTheToolsSchema) {
  // With every flag off and no rules, eleven tools remain (the writing tools, skill, the browser
  // pair and memory among them), so definitions[0] below exists.
  auto list = build_tool_list({}, false, false, false, false);
  for (std::size_t i = 0; i < list.tools.size(); ++i) {
    const Json& d = list.definitions[i];
    EXPECT_EQ(d.dump(), Json({{"type", "function"},
                              {"function",
                               {{"name", list.tools[i].name},
                                {"description", list.tools[i].description},
                                {"parameters", list.tools[i].schema()}}}})
                            .dump());
    EXPECT_EQ(d["function"]["parameters"]["type"], "object") << list.tools[i].name;
  }
  // Keys in sorted order, as every built object.
  EXPECT_TRUE(list.definitions[0].dump().starts_with(R"({"function":{"description":)"));
}

// A linear search by exact name; it throws instead of returning a dangling reference, so a missing
// tool fails the test with its name.
const ToolDef& tool_named(const std::vector<ToolDef>& all, const std::string& name) {
  for (const auto& t : all)
    if (t.name == name) return t;
  throw std::runtime_error("no tool " + name);
}

TEST(ToolList, SchemasOfTheToolsThatAreRegisteredHere) {
  auto all = all_tools();
  // Fourteen, the same count as the "everything available" list, so every name the runs offer has
  // exactly one registered entry.
  ASSERT_EQ(all.size(), 14u);
  EXPECT_EQ(tool_named(all, "memory").schema()["required"], Json::array({"action"}));
  EXPECT_EQ(tool_named(all, "memory").schema()["properties"]["action"]["enum"],
            Json::array({"save", "search", "forget"}));
  // Compared as whole dumps, which also pins the sorted key order and the limits: limit 1 to 20
  // with default 5, and query 1 to 400 characters.
  EXPECT_EQ(
      tool_named(all, "web_search").schema().dump(),
      R"({"properties":{"limit":{"default":5,"maximum":20,"minimum":1,"type":"integer"},)"
      R"("query":{"maxLength":400,"minLength":1,"type":"string"}},"required":["query"],"type":"object"})");
  EXPECT_EQ(tool_named(all, "skill").schema().dump(),
            R"({"properties":{"name":{"type":"string"},"query":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(tool_named(all, "browser_js").schema().dump(),
            R"({"properties":{"code":{"type":"string"}},"required":["code"],"type":"object"})");
  EXPECT_FALSE(tool_named(all, "python").schema().contains("required"));
  EXPECT_EQ(tool_named(all, "python").schema()["properties"]["timeout"]["description"],
            "seconds, default 120, max 600");
  EXPECT_EQ(tool_named(all, "media").schema()["properties"]["of"]["enum"],
            Json::array({"image", "video", "speech"}));
  EXPECT_EQ(tool_named(all, "browser").schema()["properties"]["action"]["enum"].size(), 10u);
  // The browser's description: eleven lines, 1641 bytes, no line break at the end.
  const std::string& browser = tool_named(all, "browser").description;
  // 1641 bytes with ten line breaks makes eleven lines, and none of the breaks is at the end.
  EXPECT_EQ(browser.size(), 1641u);
  EXPECT_EQ(std::count(browser.begin(), browser.end(), '\n'), 10);
  EXPECT_EQ(std::count(tool_named(all, "memory").description.begin(),
                       tool_named(all, "memory").description.end(), '\n'),
            5);
  EXPECT_EQ(std::count(tool_named(all, "media").description.begin(),
                       tool_named(all, "media").description.end(), '\n'),
            5);
}

TEST(ToolList, ANameOutsideTheFourteenIsNotRegistered) {
  // A name outside the fixed set is refused with false, and the count check below shows the
  // refused entry was not added.
  EXPECT_FALSE(register_tool({"nosuch", "x", nullptr, nullptr}));
  auto all = all_tools();
  ASSERT_EQ(all.size(), 14u);
  for (const auto& t : all) EXPECT_NE(t.name, "nosuch");
}

TEST(ToolList, AToolWithoutItsBodyAnswersThatItIsNotAvailableYet) {
  // The paths do not exist, so any placeholder body that touched the workspace or the memory file
  // would fail differently from the expected message.
  session::WorkspaceContext workspace{"/nonexistent", {}, std::nullopt};
  state::Skills skills;
  state::MemoryPaths memory{"/nonexistent/MEMORY.md", std::nullopt};
  std::atomic<bool> stop{false};
  ToolContext context{workspace, skills, "s", memory, "system", stop, std::nullopt, std::nullopt, std::nullopt};
  auto placeholders = placeholder_tools();
  ASSERT_EQ(placeholders.size(), 14u);
  for (const auto& t : placeholders) {
    // Called with empty arguments: each placeholder returns an error naming its own tool instead
    // of a value, and it still carries an object schema.
    auto r = call_tool(t, context, Json::object());
    ASSERT_FALSE(r.has_value()) << t.name;
    EXPECT_EQ(r.error(), "инструмент пока недоступен: " + t.name);
    EXPECT_EQ(t.schema()["type"], "object") << t.name;
  }
}

}  // namespace
}  // namespace kestrune::tools
