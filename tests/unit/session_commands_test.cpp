// The session commands called the way the dispatcher calls them, on a shell that is built but not
// serving: for the cases that the page cannot bring about (a session with a run).
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "app/command_registry.hpp"
#include "config/config.hpp"
#include "session/store.hpp"
#include "shell/app.hpp"
#include "state/app_state.hpp"
#include "test_support.hpp"

namespace kestrune::app {
namespace {

using json::Json;
using kestrune::testing::names_in;
using kestrune::testing::spit;
using kestrune::testing::TempDir;
namespace stdfs = std::filesystem;

class SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(ws_ / ".kestrune" / "sessions");
    stdfs::create_directories(tmp_ / "p1");
    config::Config c = config::default_config();
    c.workspace = ws_.string();
    c.project_folders = {{"p1", (tmp_ / "p1").string()}};
    state_ = std::make_shared<state::AppState>(tmp_ / "config" / "config.json", c);
    app_.manage(state_);
  }
  // Status broadcasts run on the runtime; they must end before the state they read goes away.
  void TearDown() override { app_.runtime().shutdown(); }

  shell::Answer call(const std::string& name, const Json& args) {
    shell::CommandCall c;
    c.name = name;
    c.args.value = args;
    auto answer = c.reply.future();
    Body body = registered_body(name);
    EXPECT_NE(body, nullptr) << name;
    if (body) body(app_, c);
    return answer.get();
  }

  void put_session(const std::string& id) {
    session::Session s;
    s.id = id;
    ASSERT_TRUE(session::save_session(s, ws_));
  }

  TempDir tmp_;
  stdfs::path ws_ = tmp_ / "ws";
  stdfs::path sessions_ = ws_ / ".kestrune" / "sessions";
  shell::App app_{shell::Options{.headless = true}};
  std::shared_ptr<state::AppState> state_;
};

TEST_F(SessionCommands, DeleteRefusesASessionWithARunAndTouchesNothing) {
  put_session("busy");
  spit(sessions_ / "busy.jsonl", "{}\n");
  state_->runs.with([](state::RunTable& t) { t.runs["busy"] = std::make_shared<state::RunFlags>(); });

  auto a = call("session_delete", {{"id", "busy"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "в этой сессии работает агент — сначала остановите его");
  EXPECT_EQ(names_in(sessions_), (std::set<std::string>{"busy.json", "busy.jsonl"}));

  state_->runs.with([](state::RunTable& t) { t.runs.clear(); });
  a = call("session_delete", {{"id", "busy"}});
  EXPECT_TRUE(a.ok) << a.body;
  EXPECT_TRUE(names_in(sessions_).empty());
}

TEST_F(SessionCommands, DeleteDropsTheSessionsQueue) {
  put_session("q");
  state_->runs.with([](state::RunTable& t) {
    t.queues["q"] = {state::QueueItem{"1", "text", {}, "agent", false}};
  });
  auto a = call("session_delete", {{"id", "q"}});
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_TRUE(state::session_queue(*state_, "q").empty());
}

TEST_F(SessionCommands, ProjectSelectThatCannotWriteKeepsTheConfigurationInMemory) {
  spit(tmp_ / "config", "a file where the configuration folder should be");
  auto a = call("project_select", {{"project", "p1"}});
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(std::regex_match(a.body, std::regex(R"(.+ \(os error \d+\))"))) << a.body;
  EXPECT_FALSE(state_->config.copy().active_project);
}

TEST_F(SessionCommands, RenameOfTheCurrentSessionWritesItsFileFirst) {
  session::Session current;
  current.id = "20250101-000000-000";
  current.project = "p1";
  state_->session.set(current);
  auto a = call("session_rename", {{"id", current.id}, {"title", "  Итоги\tгода  "}});
  ASSERT_TRUE(a.ok) << a.body;
  auto stored = session::load_session(sessions_, current.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "Итоги года");
  EXPECT_EQ(stored->project, "p1");
  EXPECT_EQ(state_->session.copy().title, "");  // the title in memory stays as it was
}

}  // namespace
}  // namespace kestrune::app
