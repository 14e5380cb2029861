// How a run thread ends a run that meets an internal fault: the run leaves the table, its session
// copy goes back, and the page and (when it has one) the log hear that the run is over.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/events.hpp"
#include "agent/run_thread.hpp"
#include "config/config.hpp"
#include "fakes/chat_server.hpp"
#include "platform/fs.hpp"
#include "session/event_log.hpp"
#include "session/store.hpp"
#include "session/workspace_context.hpp"
#include "shell/app.hpp"
#include "state/app_state.hpp"
#include "test_support.hpp"

namespace kestrune::agent {
namespace {

using json::Json;
using kestrune::testing::TempDir;
namespace stdfs = std::filesystem;

class RunThread : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(ws_);
    config::Config c = config::default_config();
    c.workspace = ws_.string();
    c.active = "openai";  // no address: nothing is asked of any server
    state_ = std::make_shared<state::AppState>(tmp_ / "config" / "config.json", c);
    app_.manage(state_);
    subscription_ = app_.events().subscribe();
    session_.id = "20250101-000000-000";
    state_->session.set(session_);
    flags_ = std::make_shared<state::RunFlags>();
    state_->runs.with([&](state::RunTable& t) { t.runs[session_.id] = flags_; });
  }
  void TearDown() override { app_.runtime().shutdown(); }

  // The "agent" events the page got.
  std::vector<Json> page_events() {
    std::vector<Json> out;
    while (auto frame = subscription_->next(std::chrono::milliseconds(100))) {
      if (!frame->starts_with("event: agent\n")) continue;
      auto data = frame->substr(frame->find("data: ") + 6);
      out.push_back(Json::parse(data.substr(0, data.size() - 2)));
    }
    return out;
  }

  void run() { run_agent_task(app_, RunStart{session_, "привет", {}, "agent", flags_}); }

  TempDir tmp_;
  stdfs::path ws_ = tmp_ / "ws";
  shell::App app_{shell::Options{.headless = true}};
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<shell::EventHub::Subscription> subscription_;
  session::Session session_;
  std::shared_ptr<state::RunFlags> flags_;
};

TEST_F(RunThread, AFaultAfterTheRunLoggedEndsItsLogToo) {
  // The skill list's lock is poisoned: the first step's prompt meets it after user and run_start.
  EXPECT_ANY_THROW(state_->skills.list.write(
      [](std::vector<state::SkillEntry>&) -> int { throw std::runtime_error("x"); }));
  run();

  auto events = page_events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0]["kind"], "user");
  EXPECT_EQ(events[events.size() - 2]["kind"], "error");
  EXPECT_EQ(events[events.size() - 2]["message"], "Внутренняя ошибка задачи. Можно отправить новый запрос.");
  EXPECT_EQ(events.back()["kind"], "run_end");
  EXPECT_EQ(events.back()["reason"], "error");

  auto log = session::read_session_log(session::session_log_path(session::sessions_dir(ws_), session_.id));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), events.back());
  EXPECT_TRUE(log.back().contains("ts"));

  EXPECT_TRUE(state::running_session_ids(*state_).empty());
  // The session copy, with the message that was saved, is the current session again.
  EXPECT_EQ(state_->session.copy().messages.size(), 1u);
  EXPECT_EQ(state_->session.copy().title, "привет");
}

// A long answer (past the size at which buffers get their own mappings, with escapes and Cyrillic)
// goes through a whole run: the page gets it in its delta and in `assistant` as the log has it, the
// session file holds it, and the current session becomes the same session again.
TEST_F(RunThread, ALongAnswerReachesThePageTheLogTheFileAndTheCurrentSession) {
  fakes::ChatServer server;
  std::string answer;
  while (answer.size() < 300000) answer += "строка \"в кавычках\"\tи \\ обратная черта\n";
  server.push_chat(fakes::stream({fakes::frame(fakes::delta_chunk({{"content", answer}}, "stop")),
                                  fakes::frame(fakes::usage_chunk(10, 20)), fakes::done_frame()}));
  state_->config.with([&](config::Config& c) {
    c.providers["openai"] = config::Provider{server.base_url(), "key", "model", {}};
  });
  run();

  auto events = page_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "run_end");
  EXPECT_EQ(events.back()["reason"], "done");
  std::vector<Json> deltas, answers;
  for (const auto& e : events) {
    if (e["kind"] == "text_delta") deltas.push_back(e);
    if (e["kind"] == "assistant") answers.push_back(e);
  }
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0]["text"], answer);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["text"], answer);
  auto log = session::read_session_log(session::session_log_path(session::sessions_dir(ws_), session_.id));
  auto logged = std::find_if(log.begin(), log.end(), [](const Json& e) { return e["kind"] == "assistant"; });
  ASSERT_NE(logged, log.end());
  EXPECT_EQ(*logged, answers[0]);

  session::Session current = state_->session.copy();
  ASSERT_EQ(current.messages.size(), 2u);
  EXPECT_EQ(current.messages[1], (Json{{"content", answer}, {"role", "assistant"}}));
  EXPECT_EQ(current.title, "привет");
  auto file = fs::read_file(session::session_file_path(session::sessions_dir(ws_), session_.id));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, session::render_session(current));
}

TEST_F(RunThread, AFaultBeforeAnythingWasLoggedStaysUnlogged) {
  EXPECT_ANY_THROW(state_->config.with([](config::Config&) -> int { throw std::runtime_error("x"); }));
  run();

  auto events = page_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "error");
  EXPECT_EQ(events[0]["message"], "Внутренняя ошибка задачи. Можно отправить новый запрос.");
  EXPECT_FALSE(events[0].contains("ts"));
  EXPECT_EQ(events[1], Json({{"event_id", events[1]["event_id"]},
                             {"kind", "run_end"},
                             {"reason", "error"},
                             {"review", Json::array()},
                             {"session", session_.id},
                             // Nothing was stored: the page gets the message back to send again.
                             {"unsaved_message", {{"attachments", Json::array()}, {"text", "привет"}}}}));
  EXPECT_FALSE(stdfs::exists(session::sessions_dir(ws_)));
  EXPECT_TRUE(state::running_session_ids(*state_).empty());
}

TEST_F(RunThread, ANewerRunsEntryIsLeftAlone) {
  auto newer = std::make_shared<state::RunFlags>();
  state_->runs.with([&](state::RunTable& t) { t.runs[session_.id] = newer; });
  state_->config.with([](config::Config& c) { c.workspace.reset(); });  // the run fails at once
  run();
  EXPECT_EQ(state::running_session_ids(*state_), std::vector<std::string>{session_.id});
  auto events = page_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["message"], "Рабочая папка Kestrune не выбрана или недоступна");
}

}  // namespace
}  // namespace kestrune::agent
