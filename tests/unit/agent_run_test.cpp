// Starting a run and the run table: the refusals before anything changes, how a finishing run leaves
// the table (only its own entry), the hand-over to a follow-up, and which events notify the user.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "agent/notify_sink.hpp"
#include "agent/run.hpp"
#include "config/config.hpp"
#include "shell/app.hpp"
#include "state/app_state.hpp"
#include "test_support.hpp"

namespace kestrune::agent {
namespace {

using json::Json;
using kestrune::testing::TempDir;
namespace stdfs = std::filesystem;

// Only the exact strings "plan" and "auto" are kept. Case, surrounding spaces, an empty string or
// any other text all become "agent".
TEST(NormalizeMode, OnlyExactPlanAndAutoStay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plan", "plan"},  {"auto", "auto"}, {"agent", "agent"}, {"Plan", "agent"},
      {"AUTO", "agent"}, {"", "agent"},    {" plan", "agent"}, {"что-то", "agent"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_mode(in), out) << in;
}

TEST(QueueItemIds, QuickCallsGetDifferentIds) {
  std::set<std::string> ids;
  // One hundred ids taken in a tight loop must all differ and start with 'q'.
  for (int i = 0; i < 100; ++i) ids.insert(next_queue_item_id());
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.begin()->front(), 'q');
}

// Builds a headless app that manages an AppState whose config file path lies under tmp_ and is not
// yet written. TearDown shuts the runtime down before the members, and with them the temporary
// directory, are destroyed.
class RunStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(ws_);
    config::Config c = config::default_config();
    c.workspace = ws_.string();
    state_ = std::make_shared<state::AppState>(tmp_ / "config" / "config.json", c);
    app_.manage(state_);
  }
  void TearDown() override { app_.runtime().shutdown(); }

  TempDir tmp_;
  stdfs::path ws_ = tmp_ / "ws";
  shell::App app_{shell::Options{.headless = true}};
  std::shared_ptr<state::AppState> state_;
};

TEST_F(RunStartTest, RefusedWhilePythonIsUnpackingAndNothingChanges) {
  // A setup status in the "running" state is what makes starts refuse.
  state_->py_setup.set(Json{{"state", "running"}, {"pct", 40}});
  auto before = next_queue_item_id();
  auto r = start_agent_run(app_, *state_, "привет", {}, "auto");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Kestrune ещё не готов: распаковывается Python");
  EXPECT_TRUE(state::running_session_ids(*state_).empty());
  // Nothing changed: no run was added, the requested "auto" mode was not stored, and no config
  // file was written.
  EXPECT_EQ(state_->config.copy().mode, "agent");
  EXPECT_FALSE(stdfs::exists(state_->config_path));
  // No counter value was spent: the next id follows the one taken before the refusal.
  auto after = next_queue_item_id();
  // Ids hold a decimal counter after their '-', and the refusal must not have advanced it.
  EXPECT_EQ(std::stoull(after.substr(after.find('-') + 1)),
            std::stoull(before.substr(before.find('-') + 1)) + 1);
}

TEST_F(RunStartTest, AFailedSetUpDoesNotRefuseAndOtherStatesDoNot) {
  // A null status or an "error" status does not refuse. A run entry for the current session is
  // planted first, so the message is queued instead of starting a real run.
  for (Json status : {Json(nullptr), Json{{"state", "error"}, {"message", "x"}}}) {
    state_->py_setup.set(status);
    state_->runs.with(
        [&](state::RunTable& t) { t.runs[state_->session.copy().id] = std::make_shared<state::RunFlags>(); });
    auto r = start_agent_run(app_, *state_, "ещё", {}, "agent");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["queued"], true);
    // The table is emptied so that the next status starts from the same state.
    state_->runs.with([](state::RunTable& t) {
      t.runs.clear();
      t.queues.clear();
    });
  }
}

TEST_F(RunStartTest, AMessageForARunningSessionIsQueuedWithoutTouchingTheMode) {
  std::string id = state_->session.copy().id;
  state_->runs.with([&](state::RunTable& t) { t.runs[id] = std::make_shared<state::RunFlags>(); });
  // "PLAN" is not an exact mode, so the queued item carries "agent". The configured mode and the
  // config file stay untouched.
  auto r = start_agent_run(app_, *state_, "потом", {"inbox/a.txt"}, "PLAN");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["queued"], true);
  ASSERT_EQ((*r)["queue"].size(), 1u);
  const Json& item = (*r)["queue"][0];
  EXPECT_EQ(item["text"], "потом");
  EXPECT_EQ(item["mode"], "agent");
  EXPECT_EQ(item["steer"], false);
  EXPECT_EQ(item["attachments"], Json::array({"inbox/a.txt"}));
  EXPECT_EQ(state_->config.copy().mode, "agent");
  EXPECT_FALSE(stdfs::exists(state_->config_path));
}

// A session tied to a project name that the workspace does not list is refused, and the error
// names that project.
TEST_F(RunStartTest, AProjectThatIsNoLongerConnectedIsRefused) {
  state_->session.with([](session::Session& s) { s.project = "gone"; });
  auto r = start_agent_run(app_, *state_, "x", {}, "agent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "проект не подключён: gone");
  EXPECT_TRUE(state::running_session_ids(*state_).empty());
}

TEST_F(RunStartTest, WithoutAWorkspaceTheWorkspaceTextIsTheAnswer) {
  state_->config.with([](config::Config& c) { c.workspace.reset(); });
  auto r = start_agent_run(app_, *state_, "x", {}, "agent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Рабочая папка Kestrune не выбрана или недоступна");
}

// finish_run_state removes the entry only when the given flags pointer is the one in the table. A
// stale pointer changes nothing, and finishing again after removal is harmless. There is no queue,
// so no follow-up is returned.
TEST(FinishRunState, OnlyTheRunsOwnEntryIsRemoved) {
  state::AppState st("/nonexistent/config.json", config::default_config());
  auto old_flags = std::make_shared<state::RunFlags>();
  auto new_flags = std::make_shared<state::RunFlags>();
  st.runs.with([&](state::RunTable& t) { t.runs["s"] = new_flags; });
  EXPECT_FALSE(finish_run_state(st, "s", old_flags.get(), true));
  EXPECT_TRUE(state::is_session_running(st, "s"));
  EXPECT_FALSE(finish_run_state(st, "s", new_flags.get(), true));
  EXPECT_FALSE(state::is_session_running(st, "s"));
  EXPECT_FALSE(finish_run_state(st, "s", new_flags.get(), true));
}

TEST(FinishRunState, AHandOverTakesTheOldestMessageAndKeepsTheSessionRunning) {
  state::AppState st("/nonexistent/config.json", config::default_config());
  auto flags = std::make_shared<state::RunFlags>();
  st.runs.with([&](state::RunTable& t) {
    t.runs["s"] = flags;
    // Queue items hold id, text, attachments, mode and steer, in that order.
    t.queues["s"] = {{"q1", "first", {}, "plan", false}, {"q2", "second", {}, "agent", true}};
  });
  // The oldest item is handed over with fresh flags that take the table entry, so the session
  // stays running and one item remains.
  auto next = finish_run_state(st, "s", flags.get(), true);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->item.text, "first");
  EXPECT_EQ(next->item.mode, "plan");
  EXPECT_NE(next->flags.get(), flags.get());
  EXPECT_TRUE(state::is_session_running(st, "s"));
  EXPECT_EQ(state::session_queue(st, "s").size(), 1u);
  // The follow-up is the table's run now: the last message goes to the one after it.
  auto last = finish_run_state(st, "s", next->flags.get(), true);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->item.text, "second");
  // Once the last item is taken, the session's queue entry is removed entirely, not left empty.
  EXPECT_TRUE(st.runs.with([](state::RunTable& t) { return t.queues.empty(); }));
}

TEST(FinishRunState, WithoutHandOverTheQueueStays) {
  state::AppState st("/nonexistent/config.json", config::default_config());
  auto flags = std::make_shared<state::RunFlags>();
  st.runs.with([&](state::RunTable& t) {
    t.runs["s"] = flags;
    t.queues["s"] = {{"q1", "first", {}, "agent", false}};
  });
  // Without a hand-over the run entry goes, but queued messages stay for later.
  EXPECT_FALSE(finish_run_state(st, "s", flags.get(), false));
  EXPECT_FALSE(state::is_session_running(st, "s"));
  EXPECT_EQ(state::session_queue(st, "s").size(), 1u);
}

TEST(QueueOperations, TakenQueuesAreEmptyAndPushFrontGoesFirst) {
  state::AppState st("/nonexistent/config.json", config::default_config());
  st.runs.with([&](state::RunTable& t) { t.queues["s"] = {{"q1", "a", {}, "agent", false}}; });
  // queue_push_front places the new item ahead of the existing one.
  queue_push_front(st, "s", {"q0", "z", {}, "agent", false});
  // queue_for_session takes the whole queue, leaving it empty for the next call.
  auto taken = queue_for_session(st, "s");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].id, "q0");
  EXPECT_TRUE(queue_for_session(st, "s").empty());
}

TEST(NotificationText, ByKindAndReason) {
  struct Case {
    Json event;
    std::optional<std::string> text;
  };
  // A "done" run with a non-empty auto_accept_error gets the review wording, while an empty error
  // counts as absent. Stopped runs and the other kinds give no notification.
  const std::vector<Case> cases = {
      {{{"kind", "permission_ask"}}, "Агент ждёт вашего разрешения."},
      {{{"kind", "run_end"}, {"reason", "done"}, {"auto_accept_error", ""}}, "Задача завершена."},
      {{{"kind", "run_end"}, {"reason", "done"}}, "Задача завершена."},
      {{{"kind", "run_end"}, {"reason", "done"}, {"auto_accept_error", "a: нет места"}},
       "Задача завершилась. Часть файлов требует проверки."},
      {{{"kind", "run_end"}, {"reason", "error"}}, "Задача завершилась с ошибкой."},
      {{{"kind", "run_end"}, {"reason", "empty"}}, "Агент остановился до завершения задачи."},
      {{{"kind", "run_end"}, {"reason", "length"}}, "Агент остановился до завершения задачи."},
      {{{"kind", "run_end"}, {"reason", "max_steps"}}, "Агент остановился до завершения задачи."},
      {{{"kind", "run_end"}, {"reason", "stopped"}}, std::nullopt},
      {{{"kind", "assistant"}}, std::nullopt},
      {{{"kind", "error"}, {"message", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_text(c.event), c.text) << c.event.dump();
}

}  // namespace
}  // namespace kestrune::agent
