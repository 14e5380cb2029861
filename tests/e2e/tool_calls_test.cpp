// Tool calls of a run against the real program and a fake model: which tools the model is offered,
// the permission questions the page answers with agent_answer, and what an unanswered question does.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

using namespace std::chrono_literals;

// The exact refusal text that a rejected call's tool_result carries as its output, and that the
// next request hands to the model as the tool message for that call.
const char* const kRefused =
    "пользователь отклонил этот вызов. Не повторяй его; спроси или предложи другой путь.";

// Each case starts a fresh program and event stream with start() and tears them down at its end,
// while the fake server, the temporary directory and the workspace stay for the whole test. That
// is why looping tests clear the server's requests, and why leftover files can carry over between
// cases.
class ToolCallsE2e : public ::testing::Test {
 protected:
  // The caller's env is taken as given, but KESTRUNE_TEST_RETRY_UNIT_MS is always set to 20
  // afterwards, replacing any value the caller passed. extra is merged into the model config,
  // which is how tests set per-tool permissions.
  void start(Json extra = Json::object(), std::map<std::string, std::string> env = {}) {
    stdfs::create_directories(ws_);
    Json config = model_config(server_.base_url(), ws_, extra);
    LaunchOptions options;
    options.config_text = config.dump();
    options.env = std::move(env);
    options.env["KESTRUNE_TEST_RETRY_UNIT_MS"] = "20";
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    // A fatal assertion here returns only from start(), not from the calling test, so after a
    // failure session_ and the rest may keep values from an earlier case.
    ASSERT_TRUE(events_->wait_ready());
    // The session id is read once here and is what agent_answer must name.
    session_ = app_->invoke("get_status").value["session"];
  }

  // Only starts the run; ok means the run was accepted, and everything the run does arrives later
  // as events read by drive().
  Envelope run(const std::string& task, const std::string& mode = "agent") {
    return app_->invoke("agent_run", {{"task", task}, {"attachments", Json::array()}, {"mode", mode}});
  }

  std::vector<Json> agent_events(std::size_t frames_at_least = 0, int wait_ms = 0) {
    std::vector<Json> out;
    for (const auto& f : events_->wait_frames(frames_at_least, wait_ms)) {
      if (f.event == "agent") out.push_back(Json::parse(f.data));
    }
    return out;
  }

  static std::size_t count_kind(const std::vector<Json>& events, const std::string& kind) {
    std::size_t n = 0;
    // The comparison gives a bool, so each matching event adds exactly 1.
    for (const auto& e : events) n += e["kind"] == kind;
    return n;
  }
  static std::vector<Json> of_kind(const std::vector<Json>& events, const std::string& kind) {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }

  // Runs until `ends` run_end events have arrived, answering every permission question with `answer`
  // (none: leaving them unanswered). Gives every agent event.
  std::vector<Json> drive(std::size_t ends, std::optional<std::string> answer, int timeout_ms = kPatienceMs) {
    // Each pass waits up to 50 ms for at least one frame beyond those already seen, then reparses
    // every frame from the start. Because of that, agent always holds all events so far, and the
    // same question shows up on every pass.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Question ids already answered; without this set a pending permission_ask seen on later
    // passes would be answered again.
    std::set<std::string> answered;
    std::size_t frames = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = events_->wait_frames(frames + 1, 50);
      frames = all.size();
      std::vector<Json> agent;
      for (const auto& f : all)
        if (f.event == "agent") agent.push_back(Json::parse(f.data));
      for (const auto& e : agent) {
        // With no answer given, questions are skipped and stay pending, so the program itself
        // decides what happens to them.
        if (e["kind"] != "permission_ask" || !answer || answered.contains(e["id"])) continue;
        answered.insert(e["id"]);
        // Every answer must succeed and return null; a failure is recorded but the loop goes on.
        auto r = app_->invoke("agent_answer", {{"session", session_}, {"id", e["id"]}, {"answer", *answer}});
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.value.is_null());
      }
      // The run_end events are counted over the whole stream, not just the newest run. A second
      // run on the same stream therefore needs ends = 2.
      if (count_kind(agent, "run_end") >= ends) return agent;
    }
    // On timeout the test fails, but the caller still gets whatever events arrived, so the later
    // checks report what was seen.
    ADD_FAILURE() << "no run_end in time";
    return agent_events();
  }

  // Lists, in request order, the function names offered to the model in the request-th chat
  // request. An index past the end gives an empty list, so a comparison fails instead of reading
  // out of range.
  std::vector<std::string> offered_tools(std::size_t request) {
    auto reqs = server_.requests_to(fakes::kChatPath);
    std::vector<std::string> out;
    if (request >= reqs.size()) return out;
    Json body = reqs[request].json();
    for (const auto& t : body.value("tools", Json::array())) out.push_back(t["function"]["name"]);
    return out;
  }

  fakes::ChatServer server_;
  TempDir tmp_;
  // Declared after tmp_ so that tmp_ already exists when this path is built from it.
  stdfs::path ws_ = tmp_.path() / "ws";
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::string session_;
};

TEST_F(ToolCallsE2e, AskedToolsFollowTheUsersAnswer) {
  struct Case {
    std::string answer;
    std::size_t asks;      // questions for two calls of the same tool in one answer
    std::size_t rejected;  // results marked rejected
  };
  // "once" asks for both calls. "always" asks for c1 only, and c2 then runs without a question,
  // giving 1 ask, 1 answer and no rejections. "reject" asks twice and both results are rejected.
  const Case cases[] = {{"once", 2, 0}, {"always", 1, 0}, {"reject", 2, 2}};
  for (const auto& c : cases) {
    start({{"permissions", {{"glob", "ask"}}}});
    server_.push_chat(fakes::tool_call_reply(
        {{"c1", "glob", R"({"pattern":"*.txt"})"}, {"c2", "glob", R"({"pattern":"*.md"})"}}, "Ищу."));
    server_.push_chat(fakes::text_reply("Готово."));
    ASSERT_TRUE(run("найди файлы").ok);
    auto events = drive(1, c.answer);
    EXPECT_EQ(count_kind(events, "permission_ask"), c.asks) << c.answer;
    auto answers = of_kind(events, "permission_answer");
    ASSERT_EQ(answers.size(), c.asks) << c.answer;
    for (const auto& a : answers) EXPECT_EQ(a["answer"], c.answer);
    auto asks = of_kind(events, "permission_ask");
    // The first question belongs to c1, and its args arrive parsed into an object rather than as
    // the raw JSON string.
    EXPECT_EQ(asks[0]["tool"], "glob");
    EXPECT_EQ(asks[0]["call_id"], "c1");
    EXPECT_EQ(asks[0]["args"], Json({{"pattern", "*.txt"}}));
    auto results = of_kind(events, "tool_result");
    ASSERT_EQ(results.size(), 2u) << c.answer;
    std::size_t rejected = 0;
    for (const auto& r : results) {
      if (!r.contains("rejected")) continue;
      ++rejected;
      EXPECT_EQ(r["rejected"], true);
      EXPECT_EQ(r["output"], kRefused);
      // A rejected call never runs, so it reports 0 ms.
      EXPECT_EQ(r["ms"], 0);
    }
    EXPECT_EQ(rejected, c.rejected) << c.answer;
    // Even with every call rejected the run still ends as done, because the second queued reply is
    // plain text.
    EXPECT_EQ(events.back()["reason"], "done") << c.answer;

    if (c.answer == "always") {
      // Later runs of the same session do not ask for that tool again.
      server_.push_chat(fakes::tool_call_reply({{"c3", "glob", R"({"pattern":"*"})"}}));
      server_.push_chat(fakes::text_reply("Ещё раз готово."));
      ASSERT_TRUE(run("ещё раз").ok);
      // The stream still holds the first run, so two run_end events are needed. The single ask and
      // three tool results (two before, one now) show that c3 ran without asking.
      auto again = drive(2, std::nullopt);
      EXPECT_EQ(count_kind(again, "permission_ask"), 1u);
      EXPECT_EQ(count_kind(again, "tool_result"), 3u);
    }
    // The stream is dropped before the program it was opened on, and the request log is cleared so
    // the next case's offered_tools(0) reads its own first request.
    events_.reset();
    app_.reset();
    server_.clear_requests();
  }
}

TEST_F(ToolCallsE2e, AnUnansweredQuestionIsRefusedAfterTheWaitAndCannotBeAnsweredLater) {
  // The wait for an answer is cut to 300 ms so that the unanswered question runs out during
  // drive().
  start({{"permissions", {{"glob", "ask"}}}}, {{"KESTRUNE_TEST_PERMISSION_WAIT_MS", "300"}});
  server_.push_chat(fakes::tool_call_reply({{"c1", "glob", R"({"pattern":"*"})"}}));
  server_.push_chat(fakes::text_reply("Понял."));
  ASSERT_TRUE(run("найди").ok);
  auto events = drive(1, std::nullopt);
  auto asks = of_kind(events, "permission_ask");
  ASSERT_EQ(asks.size(), 1u);
  auto answers = of_kind(events, "permission_answer");
  ASSERT_EQ(answers.size(), 1u);
  // The program records its own rejection once the wait is over.
  EXPECT_EQ(answers[0]["answer"], "reject");
  auto results = of_kind(events, "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["rejected"], true);
  auto late =
      app_->invoke("agent_answer", {{"session", session_}, {"id", asks[0]["id"]}, {"answer", "once"}});
  // The question was closed by the timeout, so a late answer finds no request to answer.
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error, "нет такого запроса");
  // The model read the refusal in the next request.
  auto reqs = server_.requests_to(fakes::kChatPath);
  // One request for the reply that made the call, and a second one carrying the refusal back to
  // the model.
  ASSERT_EQ(reqs.size(), 2u);
  Json messages = reqs[1].json()["messages"];
  EXPECT_EQ(messages.back(), Json({{"content", kRefused}, {"role", "tool"}, {"tool_call_id", "c1"}}));
}

TEST_F(ToolCallsE2e, DeniedAndPlanModeToolsAreNotOfferedAndTheirCallsAreUnknown) {
  struct Case {
    std::string mode;
    std::string called;
    // Expected tool names in the order they are offered.
    std::vector<std::string> want;  // offered, "python" left out (it depends on the machine)
  };
  // In agent mode only the denied tools, delete and memory, disappear, while write stays because
  // ask is not deny. In plan mode write, edit and both browser tools are also gone. Calling the
  // removed tool yields an unknown-tool result without any question, even though write is set to
  // ask.
  const Case cases[] = {
      {"agent",
       "delete",
       {"list", "read", "glob", "grep", "write", "edit", "skill", "browser", "browser_js"}},
      {"plan", "write", {"list", "read", "glob", "grep", "skill"}},
  };
  for (const auto& c : cases) {
    start({{"permissions", {{"delete", "deny"}, {"memory", "deny"}, {"write", "ask"}}}});
    server_.push_chat(fakes::tool_call_reply({{"c1", c.called, R"({"path":"a.txt"})"}}));
    server_.push_chat(fakes::text_reply("Ладно."));
    ASSERT_TRUE(run("сделай", c.mode).ok);
    auto events = drive(1, std::nullopt);
    std::vector<std::string> offered;
    for (const auto& name : offered_tools(0))
      if (name != "python") offered.push_back(name);
    EXPECT_EQ(offered, c.want) << c.mode;
    // run_start must report the same tool list, in the same order, as the request sent to the
    // model.
    auto start_event = of_kind(events, "run_start");
    ASSERT_EQ(start_event.size(), 1u);
    std::vector<std::string> reported;
    for (const auto& t : start_event[0]["tools"])
      if (t != "python") reported.push_back(t);
    EXPECT_EQ(reported, c.want) << c.mode;
    EXPECT_EQ(count_kind(events, "permission_ask"), 0u) << c.mode;
    auto results = of_kind(events, "tool_result");
    ASSERT_EQ(results.size(), 1u);
    // The call fails before running: ok is false, it takes 0 ms, and the output names the called
    // tool.
    EXPECT_EQ(results[0]["output"], "нет инструмента `" + c.called + "`");
    EXPECT_EQ(results[0]["ok"], false);
    EXPECT_EQ(results[0]["ms"], 0);
    events_.reset();
    app_.reset();
    server_.clear_requests();
  }
}

TEST_F(ToolCallsE2e, AutoModeNeverAsks) {
  // The tools are set to ask, yet auto mode runs both calls without a question.
  start({{"permissions", {{"glob", "ask"}, {"list", "ask"}}}});
  server_.push_chat(
      fakes::tool_call_reply({{"c1", "glob", R"({"pattern":"*"})"}, {"c2", "list", R"({"path":""})"}}));
  server_.push_chat(fakes::text_reply("Всё."));
  ASSERT_TRUE(run("посмотри", "auto").ok);
  auto events = drive(1, std::nullopt);
  EXPECT_EQ(count_kind(events, "permission_ask"), 0u);
  EXPECT_EQ(count_kind(events, "tool_result"), 2u);
  EXPECT_EQ(events.back()["reason"], "done");
  // Nothing was written, so the auto-accepted list is empty and there is no error.
  EXPECT_EQ(events.back()["auto_accepted"], Json::array());
  EXPECT_EQ(events.back()["auto_accept_error"], "");
}

TEST_F(ToolCallsE2e, AnAutoRunAcceptsWhatItsWritesPreparedAndListsTheRunsFiles) {
  struct Case {
    std::string mode;
    bool accepted;
  };
  const Case cases[] = {{"auto", true}, {"agent", false}};
  for (const auto& c : cases) {
    // The cases share the workspace: what an earlier case placed must not count for this one.
    stdfs::remove_all(ws_ / "docs");
    // With no permissions given, write runs without a question, since drive answers nothing and
    // still expects ok.
    start();
    server_.push_chat(
        fakes::tool_call_reply({{"c1", "write", R"({"path":"docs/report.txt","content":"итог"})"}}));
    server_.push_chat(fakes::text_reply("Записал."));
    ASSERT_TRUE(run("запиши отчёт", c.mode).ok);
    auto events = drive(1, std::nullopt);
    auto results = of_kind(events, "tool_result");
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0]["ok"], true) << results[0]["output"];
    const Json& end = events.back();
    ASSERT_EQ(end["kind"], "run_end");
    EXPECT_EQ(end["reason"], "done");
    EXPECT_EQ(end["auto_accept_error"], "");
    ASSERT_EQ(end["files"].size(), 1u) << end.dump();
    const Json& file = end["files"][0];
    EXPECT_EQ(file["rel"], "docs/report.txt");
    // The file did not exist before, so it is not marked as overwriting.
    EXPECT_FALSE(file.contains("overwrites"));
    const std::string placed = (ws_ / "docs" / "report.txt").string();
    // When accepted, the file is placed at its target, so abs and target are the same path.
    // Otherwise abs points to a prepared copy elsewhere, and the target does not exist until
    // review_accept.
    if (c.accepted) {
      auto accept = of_kind(events, "auto_accept");
      ASSERT_EQ(accept.size(), 1u) << c.mode;
      EXPECT_EQ(accept[0]["files"], Json::array({"docs/report.txt"}));
      EXPECT_EQ(end["auto_accepted"], Json::array({"docs/report.txt"}));
      EXPECT_EQ(end["review"], Json::array());
      EXPECT_EQ(file["abs"], placed);
      EXPECT_EQ(file["target"], placed);
      // The size is the UTF-8 byte length of the content.
      EXPECT_EQ(file["size"], std::string("итог").size());
      std::ifstream in(placed, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "итог");
    } else {
      EXPECT_EQ(count_kind(events, "auto_accept"), 0u);
      EXPECT_EQ(end["auto_accepted"], Json::array());
      ASSERT_EQ(end["review"].size(), 1u);
      EXPECT_EQ(file["abs"], end["review"][0]["abs"]);
      EXPECT_NE(file["abs"], placed);
      EXPECT_EQ(file["target"], placed);
      EXPECT_FALSE(stdfs::exists(placed));
      // The prepared file waits for review, and accepting it puts it in place.
      auto listed = app_->invoke("review_list");
      ASSERT_TRUE(listed.ok) << listed.error;
      ASSERT_EQ(listed.value.size(), 1u);
      EXPECT_EQ(listed.value[0]["rel"], "docs/report.txt");
      // Items are named by their path relative to the workspace.
      auto accepted = app_->invoke("review_accept", {{"items", {"docs/report.txt"}}});
      ASSERT_TRUE(accepted.ok) << accepted.error;
      std::ifstream in(placed, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "итог");
    }
    events_.reset();
    app_.reset();
    server_.clear_requests();
  }
}

TEST_F(ToolCallsE2e, StoppingWhileAskedRefusesTheCallAndSilencesTheRest) {
  start({{"permissions", {{"glob", "ask"}}}});
  server_.push_chat(fakes::tool_call_reply(
      {{"c1", "glob", R"({"pattern":"*"})"}, {"c2", "glob", R"({"pattern":"*.md"})"}}));
  ASSERT_TRUE(run("найди").ok);
  // The stop is sent only after the first question is pending, so it lands while the run is
  // waiting for an answer.
  ASSERT_TRUE(events_->wait_event("agent", [](const Json& e) { return e["kind"] == "permission_ask"; }));
  auto stopped_at = std::chrono::steady_clock::now();
  // A null session is sent rather than session_.
  ASSERT_TRUE(app_->invoke("agent_stop", {{"session", nullptr}}).ok);
  auto events = drive(1, std::nullopt);
  // The stop must end the wait promptly rather than leaving the question to run out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
  EXPECT_EQ(count_kind(events, "permission_ask"), 1u);
  auto answers = of_kind(events, "permission_answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["answer"], "reject");
  auto results = of_kind(events, "tool_result");
  ASSERT_EQ(results.size(), 1u);  // the second call is answered without events
  EXPECT_EQ(results[0]["rejected"], true);
  EXPECT_EQ(events.back()["reason"], "stopped");
  // The stopped run does not go back to the model, so only the first request was made.
  EXPECT_EQ(server_.requests_to(fakes::kChatPath).size(), 1u);
}

// A call the reader refuses by its length (a glob pattern of 8 MB) is refused in a few words, and the
// pattern is kept cut, and said to be cut, wherever the call is kept: the page's event, the session's
// files and the history the model is sent again. A later turn and its save stay small.
TEST_F(ToolCallsE2e, ARefusedArgumentIsKeptCut) {
  start();
  // 8u << 20 is 8388608 bytes, the total that the cut notice must report.
  const std::string pattern(8u << 20, '?');
  server_.push_chat(fakes::tool_call_reply({{"c1", "glob", Json{{"pattern", pattern}}.dump()}}, "Ищу."));
  server_.push_chat(fakes::text_reply("Шаблон слишком длинный."));
  // The third reply is queued for the second run, started below.
  server_.push_chat(fakes::text_reply("Ещё раз."));
  ASSERT_TRUE(run("найди").ok);
  auto events = drive(1, std::nullopt);
  auto calls = of_kind(events, "tool_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args_cut"], true);
  const std::string kept = calls[0]["args"]["pattern"];
  EXPECT_LT(kept.size(), 1000u);
  EXPECT_NE(kept.find("обрезано: всего 8388608 байт"), std::string::npos) << kept;
  auto results = of_kind(events, "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["ok"], false);
  EXPECT_LT(results[0]["output"].get<std::string>().size(), 1000u);
  ASSERT_TRUE(run("ещё").ok);
  drive(2, std::nullopt);
  // The model's next requests carry the cut call, not the pattern.
  auto reqs = server_.requests_to(fakes::kChatPath);
  // The first request, the one after the refused call, and the one for the second run.
  ASSERT_EQ(reqs.size(), 3u);
  // From the second request on, the history carries the call, and it must stay far below the 8 MB
  // pattern.
  for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_LT(reqs[i].body.size(), 64u * 1024) << i;
  // Both session files are named by the session id, and neither may hold the full pattern.
  const stdfs::path sessions = ws_ / ".kestrune" / "sessions";
  for (const char* ext : {".json", ".jsonl"}) {
    SCOPED_TRACE(ext);
    const stdfs::path file = sessions / (session_ + ext);
    ASSERT_TRUE(stdfs::exists(file));
    EXPECT_LT(stdfs::file_size(file), 64u * 1024);
  }
}

}  // namespace
}  // namespace kestrune::e2e
