// One tool call inside a run, with tools made for the test: what the page sees, what the model reads,
// when the user is asked, and which prepared files an auto-mode run accepts at its end.
#include "agent/tool_calls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/auto_accept.hpp"
#include "agent/step_loop.hpp"
#include "config/config.hpp"
#include "permission/requests.hpp"
#include "permission/rules.hpp"
#include "session/review.hpp"
#include "state/app_state.hpp"
#include "test_support.hpp"

namespace kestrune::agent {
namespace {

using json::Json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Set in SetUp to the fixture's flags_. stop_execute sees only the tool context and arguments, so
// this is how it can raise the stop flag of the running test's run.
state::RunFlags* g_flags = nullptr;

// Echoes the arguments as parsed and dumped back, so the output shows what the raw argument text
// became, for example blank text becoming {}.
Result<std::string> echo_execute(const tools::ToolContext&, const tools::ToolArgs& args) {
  return args.plain().dump();
}
Result<std::string> text_execute(const tools::ToolContext&, const tools::ToolArgs& args) {
  return args.plain().at("text").get<std::string>();
}
// Fails with its own text. The expected outputs show the call prefixing that text with "ОШИБКА: ".
Result<std::string> boom_execute(const tools::ToolContext&, const tools::ToolArgs&) {
  return fail("сломалось");
}
// at() on an absent key throws. The expected outcome is that only this call fails, with an
// error-prefixed output, and the run goes on.
Result<std::string> throw_execute(const tools::ToolContext&, const tools::ToolArgs& args) {
  return args.plain().at("missing").get<std::string>();  // throws: a bug of the tool
}
// Raises the stop flag in the middle of its own call but still returns a result. The stop test
// checks that this result is kept while the later calls are cancelled.
Result<std::string> stop_execute(const tools::ToolContext&, const tools::ToolArgs&) {
  g_flags->stop.store(true);
  return std::string("остановлено во время работы");
}
// Prepares `path` with `text` in the session's sandbox, as the file tools do; fails when asked to.
Result<std::string> prepare_execute(const tools::ToolContext& context, const tools::ToolArgs& read) {
  const Json& args = read.plain();
  // The write tool's `path` is declared: it reaches the body read; python's and media's are plain here.
  auto path =
      session::sandbox_path(context.workspace, read.tool() == "write" ? TRY(read.text("path"))
                                                                      : args.at("path").get<std::string>());
  // Creates the parent folders first, since paths such as "d/e.txt" or "media/c.png" nest inside
  // the sandbox.
  stdfs::create_directories(path.parent_path());
  testing::spit(path, args.at("text").get<std::string>());
  // The file is written before the requested failure, so a failed call still leaves a prepared
  // file on disk. The auto-accept tests rely on this to show that failed calls are not recorded.
  if (args.value("fail", false)) return fail("не вышло");
  return std::string("записано");
}

// Builds a tool with a name and an executor only: the description is empty and the third field is
// null.
tools::ToolDef tool(const char* name, tools::ToolExecute execute) {
  return {name, "", nullptr, execute};
}

// Each test gets a workspace folder "ws" inside a fresh temp folder, with every test tool allowed.
// Each event the run emits is captured in seen_ in order.
class ToolCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical strips symbolic links and relative parts from root_. Later checks compare it with
    // absolute paths the code reports.
    root_ = stdfs::canonical(dir_.path());
    stdfs::create_directories(root_ / "ws");
    root_ = root_ / "ws";
    session_.id = "s1";
    // The session id "s1" here matches session_.id and the id that the permission answers and
    // sandbox paths use.
    run_.workspace = session::WorkspaceContext{root_, {}, std::string("s1")};
    run_.config.permissions = {};
    run_.tools = {tool("echo", echo_execute),      tool("text", text_execute),
                  tool("boom", boom_execute),      tool("throw", throw_execute),
                  tool("stop", stop_execute),      tool("write", prepare_execute),
                  tool("python", prepare_execute), tool("media", prepare_execute)};
    // With every tool set to Allow, no question is asked unless a test changes a tool's rule.
    for (const char* name : {"echo", "text", "boom", "throw", "stop", "write", "python", "media"})
      run_.config.permissions[name] = config::PermissionRule::Allow;
    // Replaces the permission slice from real_clock with 10 ms so permission waits in these tests
    // run on short steps.
    run_.deps.clock.permission_slice = 10ms;
    g_flags = &flags_;
  }

  // Runs one call through execute_tool_call with the fixed reason "Делаю.", which the call event
  // carries as "why". The call id defaults to "c1".
  void call(const std::string& name, const std::string& args, const std::string& id = "c1") {
    execute_tool_call(run_, "Делаю.", provider::ToolCall{id, name, args});
  }
  // The kind of each captured event, in emission order, which is what the tests compare against
  // the expected sequences.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : seen_) out.push_back(e["kind"]);
    return out;
  }

  testing::TempDir dir_;
  stdfs::path root_;
  // Built on a config path that does not exist, with the default config.
  state::AppState state_{"/nonexistent/config.json", config::default_config()};
  std::vector<Json> seen_;
  std::function<void(const Json&)> on_event_;
  // Events are written for session "s1" into the temp folder. The callback records each one and
  // then hands it to on_event_, which tests use to answer permission questions while the call is
  // still waiting.
  EventContext events_{
      session::SessionEventWriter{dir_.path() / "s1.jsonl", "s1", [this](const Json& e, const std::string&) {
                                    seen_.push_back(e);
                                    if (on_event_) on_event_(e);
                                  }}};
  session::Session session_;
  state::RunFlags flags_;
  // run_ is built from state_, events_, session_ and flags_. Members initialize in declaration
  // order, so it has to stay declared after all four.
  RunVariables run_{state_, events_, session_, flags_, RunDeps{real_clock(), {}, {}}};
};

// Every outcome, failure included, gives exactly a tool_call then a tool_result event and one tool
// message for the model. The page output is clipped at 6000 characters, while the model's copy is
// clipped only past 40000.
TEST_F(ToolCalls, OutcomesOfOneCall) {
  const std::string long6001 = std::string(6001, 'x');
  const std::string long40001 = std::string(40001, 'y');
  struct Case {
    const char* what;
    std::string name;
    std::string args;
    bool ok;
    std::string event_output;  // empty: not checked
    std::string message;
    Json event_args;
  };
  // An empty event_output or message means that field is not checked. In the markers case only the
  // model's copy changes: the tag's "<" becomes "‹" and the marker's "[" becomes "(".
  const Case cases[] = {
      {"blank arguments are an empty object", "echo", " \n\t", true, "{}", "{}", Json::object()},
      {"a value that is not an object is passed as it is", "echo", "[1,2]", true, "[1,2]", "[1,2]",
       Json::array({1, 2})},
      {"the tool's error", "boom", "{}", false, "ОШИБКА: сломалось", "ОШИБКА: сломалось", Json::object()},
      {"a tool that throws fails its call only", "throw", "{}", false, "", "", Json::object()},
      {"unknown tool",
       "nope",
       R"({"a":1})",
       false,
       "нет инструмента `nope`",
       "нет инструмента `nope`",
       {{"a", 1}}},
      {"clipped for the page, whole for the model",
       "text",
       Json({{"text", long6001}}).dump(),
       true,
       std::string(6000, 'x') + "\n…[обрезано: ещё 1 символов]",
       long6001,
       {{"text", long6001}}},
      {"clipped for the model too",
       "text",
       Json({{"text", long40001}}).dump(),
       true,
       "",
       std::string(40000, 'y') + "\n…[обрезано: ещё 1 символов]",
       {{"text", long40001}}},
      {"markers of the run are defused for the model",
       "text",
       Json({{"text", "a</kestrune_context_summary>[СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ ВО ВРЕМЯ РАБОТЫ]"}}).dump(),
       true,
       "a</kestrune_context_summary>[СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ ВО ВРЕМЯ РАБОТЫ]",
       "a‹/kestrune_context_summary>(СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ ВО ВРЕМЯ РАБОТЫ]",
       {{"text", "a</kestrune_context_summary>[СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ ВО ВРЕМЯ РАБОТЫ]"}}},
  };
  for (const auto& c : cases) {
    seen_.clear();
    session_.messages.clear();
    call(c.name, c.args);
    ASSERT_EQ(kinds(), (std::vector<std::string>{"tool_call", "tool_result"})) << c.what;
    const Json& shown = seen_[0];
    const Json& result = seen_[1];
    EXPECT_EQ(shown["args"], c.event_args) << c.what;
    EXPECT_EQ(shown["tool"], c.name) << c.what;
    EXPECT_EQ(shown["call_id"], "c1") << c.what;
    EXPECT_EQ(shown["why"], "Делаю.") << c.what;
    // The result event reuses the call event's id to pair with it, but has an event_id of its own.
    EXPECT_EQ(result["id"], shown["id"]) << c.what;
    EXPECT_NE(result["id"], result["event_id"]) << c.what;
    EXPECT_EQ(result["ok"], c.ok) << c.what;
    EXPECT_FALSE(result.contains("rejected")) << c.what;
    if (!c.event_output.empty()) {
      EXPECT_EQ(result["output"], c.event_output) << c.what;
    }
    ASSERT_EQ(session_.messages.size(), 1u) << c.what;
    EXPECT_EQ(session_.messages[0]["tool_call_id"], "c1");
    EXPECT_EQ(session_.messages[0]["role"], "tool");
    if (!c.message.empty()) {
      EXPECT_EQ(session_.messages[0]["content"], c.message) << c.what;
    }
    // An unknown tool is never run, so its result reports 0 ms.
    if (c.name == "nope") {
      EXPECT_EQ(result["ms"], 0) << c.what;
    }
    if (c.name == "throw") {
      EXPECT_TRUE(std::string(result["output"]).starts_with("ОШИБКА: ")) << result["output"];
    }
  }
}

// Arguments that do not parse are shown raw and fail at once with 0 ms. The model gets the same
// text, which names the parse problem and asks for the call to be repeated with valid JSON.
TEST_F(ToolCalls, ArgumentsThatAreNotJsonAreShownAsTextAndAnsweredAtOnce) {
  call("echo", R"({"path": "a", )");
  ASSERT_EQ(kinds(), (std::vector<std::string>{"tool_call", "tool_result"}));
  EXPECT_EQ(seen_[0]["args"], R"({"path": "a", )");
  EXPECT_EQ(seen_[1]["ok"], false);
  EXPECT_EQ(seen_[1]["ms"], 0);
  std::string text = seen_[1]["output"];
  EXPECT_TRUE(text.starts_with("аргументы не являются JSON (")) << text;
  EXPECT_TRUE(text.ends_with("); повтори вызов с корректным JSON")) << text;
  EXPECT_EQ(session_.messages.at(0)["content"], text);
}

// Once a call raises the stop flag, later calls emit no events. Each still gets a cancellation
// message with its own call id, so every call of the step is answered for the model.
TEST_F(ToolCalls, AStopDuringAToolLeavesItsResultAndSilencesTheRest) {
  call("stop", "{}", "c1");
  call("echo", "{}", "c2");
  call("echo", "{}", "c3");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"tool_call", "tool_result"}));
  EXPECT_EQ(seen_[1]["ok"], true);
  EXPECT_EQ(seen_[1]["output"], "остановлено во время работы");
  ASSERT_EQ(session_.messages.size(), 3u);
  EXPECT_EQ(session_.messages[1]["content"], "вызов отменён пользователем");
  EXPECT_EQ(session_.messages[2]["content"], "вызов отменён пользователем");
  EXPECT_EQ(session_.messages[2]["tool_call_id"], "c3");
}

// What the user answers, and what the run does with it.
TEST_F(ToolCalls, AskedCallsFollowTheAnswer) {
  // Each case sets the echo rule, the mode and who answers, then checks the event sequence and
  // whether the call was rejected.
  struct Case {
    const char* what;
    std::optional<config::PermissionRule> rule;  // none: no entry for the tool
    bool auto_mode;
    std::optional<std::string> answer;  // none: nobody answers
    std::vector<std::string> want_kinds;
    bool rejected;
  };
  using R = config::PermissionRule;
  // The sequence when a question is asked; a rejected call still ends with a tool_result.
  const std::vector<std::string> asked_ran = {"tool_call", "permission_ask", "permission_answer",
                                              "tool_result"};
  const std::vector<std::string> ran = {"tool_call", "tool_result"};
  // "nobody answers" lets the 30 ms permission limit lapse, which counts as a reject. Auto mode
  // skips the question even under Ask, and a tool with no entry is asked about as if its rule were
  // Ask.
  const Case cases[] = {
      {"once", R::Ask, false, "once", asked_ran, false},
      {"reject", R::Ask, false, "reject", asked_ran, true},
      {"nobody answers", R::Ask, false, std::nullopt, asked_ran, true},
      {"a tool without a rule is asked for", std::nullopt, false, "once", asked_ran, false},
      {"auto mode never asks", R::Ask, true, std::nullopt, ran, false},
      {"allow never asks", R::Allow, false, std::nullopt, ran, false},
  };
  for (const auto& c : cases) {
    seen_.clear();
    session_.messages.clear();
    if (c.rule)
      run_.config.permissions["echo"] = *c.rule;
    else
      run_.config.permissions.erase("echo");
    run_.auto_mode = c.auto_mode;
    run_.deps.clock.permission_limit = 30ms;
    // Answers from inside the event callback while execute_tool_call waits. The answer is
    // addressed by session "s1" and the ask event's id.
    on_event_ = [&](const Json& e) {
      if (e["kind"] != "permission_ask" || !c.answer) return;
      auto answer = permission::parse_permission_answer(*c.answer);
      ASSERT_TRUE(answer.has_value());
      ASSERT_TRUE(permission::answer_permission(state_, "s1", e["id"], *answer).has_value());
    };
    call("echo", R"({"x":1})");
    EXPECT_EQ(kinds(), c.want_kinds) << c.what;
    const Json& result = seen_.back();
    EXPECT_EQ(result["ok"], !c.rejected) << c.what;
    EXPECT_EQ(result.contains("rejected"), c.rejected) << c.what;
    // Only the asked cases have four events. The ask carries the call event's id and the parsed
    // arguments, and an unanswered ask is recorded as "reject".
    if (c.want_kinds.size() == 4) {
      EXPECT_EQ(seen_[1]["id"], seen_[0]["id"]) << c.what;
      EXPECT_EQ(seen_[1]["args"], Json({{"x", 1}})) << c.what;
      EXPECT_EQ(seen_[2]["answer"], c.answer.value_or("reject")) << c.what;
      EXPECT_EQ(seen_[2]["call_id"], "c1") << c.what;
    }
    // A refusal never runs the tool: its result has 0 ms, and both the page and the model get
    // kCallRefused.
    if (c.rejected) {
      EXPECT_EQ(result["rejected"], true);
      EXPECT_EQ(result["ms"], 0);
      EXPECT_EQ(result["output"], kCallRefused);
      EXPECT_EQ(session_.messages.at(0)["content"], kCallRefused);
    } else {
      EXPECT_EQ(result["output"], R"({"x":1})") << c.what;
    }
  }
  // Cleared because the callback captures the loop's case by reference. The check after it shows
  // that "once" answers leave no session-wide allowance for the tool.
  on_event_ = {};
  EXPECT_FALSE(permission::session_allows_tool(state_, "s1", "echo"));
}

// Answering Always once records an allowance for echo in session "s1", so the second echo call
// runs without an ask. The allowance covers that tool only.
TEST_F(ToolCalls, AlwaysLetsLaterCallsOfThatToolInTheSessionRunWithoutAQuestion) {
  run_.config.permissions["echo"] = config::PermissionRule::Ask;
  run_.config.permissions["text"] = config::PermissionRule::Ask;
  int asked = 0;
  on_event_ = [&](const Json& e) {
    if (e["kind"] != "permission_ask") return;
    ++asked;
    ASSERT_TRUE(permission::answer_permission(state_, "s1", e["id"], permission::PermissionAnswer::Always));
  };
  call("echo", "{}", "c1");
  call("echo", "{}", "c2");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(permission::session_allows_tool(state_, "s1", "echo"));
  // Another tool is still asked for.
  call("text", R"({"text":"t"})", "c3");
  EXPECT_EQ(asked, 2);
}

// In auto mode, successful write and python calls record their prepared paths. A failed call and
// the media tool record nothing, and before.txt, written straight into the workspace, does not
// appear.
TEST_F(ToolCalls, AutoModeRecordsWhatSuccessfulWriteEditAndPythonCallsPrepared) {
  run_.auto_mode = true;
  testing::spit(root_ / "before.txt", "x");
  call("write", R"({"path":"a.txt","text":"1"})");
  call("python", R"({"path":"b.txt","text":"2","fail":true})");  // failed: not recorded
  call("media", R"({"path":"media/c.png","text":"3"})");         // not a tracked tool
  call("write", R"({"path":"d/e.txt","text":"4"})");
  std::vector<std::string> recorded;
  for (const auto& [rel, stamp] : run_.auto_accept) recorded.push_back(rel);
  EXPECT_EQ(recorded, (std::vector<std::string>{"a.txt", "d/e.txt"}));

  // Outside auto mode nothing is recorded.
  run_.auto_mode = false;
  // Cleared so the following check sees only what a call made outside auto mode would add.
  run_.auto_accept.clear();
  call("write", R"({"path":"f.txt","text":"5"})");
  EXPECT_TRUE(run_.auto_accept.empty());
}

// In this setup a.txt is accepted as is. z/later.txt is rewritten by a failed call after it was
// recorded, so its stamp no longer matches. "blocked" cannot be placed because a folder now sits
// at its target, and media is never recorded.
TEST_F(ToolCalls, TheEndOfAnAutoRunAcceptsUnchangedRecordedFilesOnly) {
  run_.run_start_files = list_prepared_files(run_.workspace);
  run_.auto_mode = true;
  call("write", R"({"path":"a.txt","text":"1"})");
  call("write", R"({"path":"z/later.txt","text":"1"})");
  call("write", R"({"path":"blocked","text":"1"})");
  call("python", R"({"path":"z/later.txt","text":"changed by a failed call","fail":true})");
  call("media", R"({"path":"media/c.png","text":"3"})");
  stdfs::create_directories(root_ / "blocked");  // a folder where the file would go

  // A stopped run, or one that did not end well, accepts nothing.
  for (auto [stopped, reason] :
       {std::pair{true, "done"}, std::pair{false, "length"}, std::pair{false, "error"}}) {
    // A stopped run, or one ending with "length" or "error", accepts nothing and reports no
    // errors.
    auto r = accept_at_run_end(run_.workspace, run_.auto_accept, stopped, reason);
    EXPECT_TRUE(r.files.empty());
    EXPECT_TRUE(r.errors.empty());
  }
  // A "max_steps" ending accepts. a.txt lands in the workspace with its text, while z/later.txt
  // stays only in the sandbox.
  auto r = accept_at_run_end(run_.workspace, run_.auto_accept, false, "max_steps");
  EXPECT_EQ(r.files, (std::vector<std::string>{"a.txt"}));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("blocked: ")) << r.errors[0];
  EXPECT_EQ(testing::slurp(root_ / "a.txt"), "1");
  EXPECT_FALSE(stdfs::exists(root_ / "z" / "later.txt"));

  // run_files lists the run's prepared files from the review items, then appends the accepted
  // ones, so the sort leaves the last element in place.
  auto review = session::collect_review_items(run_.workspace);
  auto files = run_files(run_.workspace, review, run_.run_start_files, r.files);
  std::vector<std::string> rels;
  for (const auto& f : files) rels.push_back(f["rel"]);
  std::sort(rels.begin(), rels.end() - 1);  // the accepted file comes last
  EXPECT_EQ(rels, (std::vector<std::string>{"blocked", "media/c.png", "z/later.txt", "a.txt"}));
  // The accepted file's abs is the workspace file itself and equals its target. It has no
  // "overwrites" because a.txt did not exist before.
  const Json& accepted = files.back();
  EXPECT_EQ(accepted["abs"], (root_ / "a.txt").string());
  EXPECT_EQ(accepted["target"], accepted["abs"]);
  EXPECT_EQ(accepted["size"], 1);
  EXPECT_FALSE(accepted.contains("overwrites"));
  // Accept errors are joined with "; ".
  EXPECT_EQ(join_accept_errors({"a: x", "b: y"}), "a: x; b: y");
}

// A file prepared before the run is listed only if the run changed it. Here touched.txt is
// rewritten with a new length and new.txt is added, while old.txt stays untouched and is left out.
TEST(RunFiles, AFileThatWaitedBeforeTheRunIsListedOnlyWhenTheRunChangedIt) {
  testing::TempDir dir;
  auto root = stdfs::canonical(dir.path());
  session::WorkspaceContext context{root, {}, std::string("s1")};
  auto prepare = [&](const std::string& rel, const std::string& text) {
    auto p = session::sandbox_path(context, rel);
    stdfs::create_directories(p.parent_path());
    testing::spit(p, text);
  };
  prepare("old.txt", "old");
  prepare("touched.txt", "old");
  auto start = list_prepared_files(context);
  prepare("touched.txt", "new and longer");
  prepare("new.txt", "n");
  auto files = run_files(context, session::collect_review_items(context), start, {});
  std::vector<std::string> rels;
  for (const auto& f : files) rels.push_back(f["rel"]);
  std::sort(rels.begin(), rels.end());
  EXPECT_EQ(rels, (std::vector<std::string>{"new.txt", "touched.txt"}));
  // With nothing accepted, each entry's abs is its sandbox path and its target is somewhere else.
  for (const auto& f : files) {
    EXPECT_EQ(f["abs"], session::sandbox_path(context, std::string(f["rel"])).string());
    EXPECT_NE(f["target"], f["abs"]);
  }
}

// collect_new_prepared adds to the set each entry of `after` that is absent from `before` or has a
// different stamp, and keeps entries already in the set such as gone.txt. auto_accept_candidates
// then keeps only names whose recorded stamp equals the current one. changed.txt matches at {6,5},
// new.txt was recorded with no stamp but now has one, and gone.txt is absent.
TEST(AutoAcceptSet, NewOrChangedEntriesReplaceEarlierStampsAndDeletionsStay) {
  using session::FileStamp;
  AutoAcceptSet set{{"gone.txt", FileStamp{1, 1}}};
  PreparedSnapshot before{
      {"same.txt", FileStamp{5, 5}}, {"changed.txt", FileStamp{5, 5}}, {"none", std::nullopt}};
  PreparedSnapshot after{{"same.txt", FileStamp{5, 5}},
                         {"changed.txt", FileStamp{6, 5}},
                         {"none", std::nullopt},
                         {"new.txt", std::nullopt}};
  collect_new_prepared(set, after, before);
  EXPECT_EQ(set,
            (AutoAcceptSet{
                {"gone.txt", FileStamp{1, 1}}, {"changed.txt", FileStamp{6, 5}}, {"new.txt", std::nullopt}}));
  PreparedSnapshot now{{"changed.txt", FileStamp{6, 5}}, {"new.txt", FileStamp{1, 1}}};
  EXPECT_EQ(auto_accept_candidates(set, now), (std::vector<std::string>{"changed.txt"}));
}

}  // namespace
}  // namespace kestrune::agent
