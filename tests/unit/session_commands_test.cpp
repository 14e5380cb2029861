// The session commands called the way the dispatcher calls them, on a shell that is built but not
// serving: for the cases that the page cannot bring about (a session with a run).
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "app/command_registry.hpp"
#include "app/dispatcher.hpp"
#include "config/config.hpp"
#include "planted.hpp"
#include "session/hidden_folder.hpp"
#include "session/store.hpp"
#include "shell/app.hpp"
#include "state/app_state.hpp"
#include "test_support.hpp"

namespace kestrune::app {
namespace {

using json::Json;
using kestrune::testing::finishes;
using kestrune::testing::kind_at;
using kestrune::testing::links_of;
using kestrune::testing::names_in;
using kestrune::testing::Plant;
using kestrune::testing::plant_name;
using kestrune::testing::slurp;
using kestrune::testing::snapshot;
using kestrune::testing::spit;
using kestrune::testing::state_of;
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
    // Through the dispatcher's reader, as the page's call goes: the body takes the read arguments.
    EXPECT_TRUE(run_here(app_, c)) << name;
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
  EXPECT_EQ(a.body, "В этой сессии работает агент — сначала остановите его");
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
  // The system's text, then the folder and what to do about it.
  EXPECT_TRUE(std::regex_match(
      a.body, std::regex(R"(.+ \(os error \d+\): На месте папки настроек «.+/config» лежит файл.+)")))
      << a.body;
  EXPECT_FALSE(state_->config.copy().active_project);
}

// The hidden folder, or the sessions folder in it, a link to a folder elsewhere that holds a session of
// that id: the session is not this workspace's, and every command that names it says why instead of
// "Нет такой сессии", and leaves the folder elsewhere as it was.
TEST_F(SessionCommands, ASessionReachedThroughALinkedFolderIsRefusedWithTheHiddenFolderText) {
  const std::vector<std::pair<std::string, Json>> commands = {
      {"session_open", {{"id", "s1"}}},
      {"session_rename", {{"id", "s1"}, {"title", "Новое"}}},
      {"session_pin", {{"id", "s1"}, {"pinned", true}}},
      {"session_pin", {{"id", "s1"}, {"pinned", false}}},
      {"session_archive", {{"id", "s1"}, {"archived", true}}},
      {"session_archive", {{"id", "s1"}, {"archived", false}}},
      {"session_delete", {{"id", "s1"}}},
  };
  for (const std::string link : {".kestrune", ".kestrune/sessions"}) {
    SCOPED_TRACE(link + " a link");
    const stdfs::path elsewhere = tmp_ / ("elsewhere-" + std::to_string(link.size()));
    const stdfs::path held = link == ".kestrune" ? elsewhere / "sessions" : elsewhere;
    stdfs::create_directories(held);
    spit(held / "s1.json", R"({"id": "s1", "title": "чужая", "project": null, "messages": []})");
    spit(held / "s1.pin", "");
    spit(held / "s1.jsonl", "{}\n");
    stdfs::remove_all(ws_ / ".kestrune");
    stdfs::create_directories((ws_ / link).parent_path());
    stdfs::create_directory_symlink(elsewhere, ws_ / link);
    const auto before = snapshot(elsewhere);
    const std::string current = state_->session.copy().id;
    // The text names the link itself.
    const std::string refused = session::hidden_folder_error(sessions_ / "s1.json", ELOOP);
    EXPECT_NE(refused.find("«" + (ws_ / link).string() + "»"), std::string::npos) << refused;

    for (const auto& [name, args] : commands) {
      SCOPED_TRACE(name + " " + args.dump());
      auto a = finishes([&] { return call(name, args); });
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.body, refused);
    }
    EXPECT_EQ(snapshot(elsewhere), before);
    EXPECT_EQ(state_->session.copy().id, current);
  }
}

// One of a stored session's own files planted as a link to a file elsewhere, a FIFO nobody writes to,
// or a second hard link of a file elsewhere. Nothing waits on the FIFO, nothing is written through a
// link of either kind, and where a command cannot do its work it answers with the hidden-folder text
// naming the place: a FIFO where the pin goes says so, not "Файл уже существует", and is never removed;
// a title planted so is refused by a rename as the list says it. Opening, renaming,
// pinning or archiving a session whose file is planted so answers what the listing says of it
// (unusable_session), and deleting it moves the planted entry itself into the trash.
TEST_F(SessionCommands, PlantedFilesOfASessionAreNeverWrittenThroughNorWaitedOn) {
  struct Case {
    std::string suffix;
    Plant shape;
    std::string command;
    Json args;
    std::string refused;  // the place named by the refusal, "" when the command does its work,
                          // kUnusable for the listing's text of the session
    char after;           // what then lies at the planted place
  };
  const std::string kUnusable = "unusable";
  const Json pin = {{"id", "s1"}, {"pinned", true}}, unpin = {{"id", "s1"}, {"pinned", false}};
  const Json archive = {{"id", "s1"}, {"archived", true}}, id = {{"id", "s1"}};
  const Json rename = {{"id", "s1"}, {"title", "Новое"}};
  const std::vector<Case> cases = {
      {".json", Plant::Link, "session_open", id, kUnusable, 'l'},
      {".json", Plant::Fifo, "session_open", id, kUnusable, 'p'},
      {".json", Plant::HardLink, "session_open", id, kUnusable, 'f'},
      {".json", Plant::Link, "session_rename", rename, kUnusable, 'l'},
      {".json", Plant::Fifo, "session_rename", rename, kUnusable, 'p'},
      {".json", Plant::Fifo, "session_pin", pin, kUnusable, 'p'},
      {".json", Plant::Link, "session_pin", unpin, kUnusable, 'l'},
      {".json", Plant::Fifo, "session_archive", archive, kUnusable, 'p'},
      {".json", Plant::Fifo, "session_delete", id, "", '-'},
      {".json", Plant::Link, "session_delete", id, "", '-'},
      {".json", Plant::HardLink, "session_delete", id, "", '-'},
      {".pin", Plant::Fifo, "session_pin", pin, ".pin", 'p'},
      {".pin", Plant::Link, "session_pin", pin, ".pin", 'l'},
      {".pin", Plant::Fifo, "session_pin", unpin, ".pin", 'p'},
      {".pin", Plant::HardLink, "session_pin", pin, "", 'f'},
      {".archive", Plant::Fifo, "session_archive", archive, ".archive", 'p'},
      {".archive", Plant::Link, "session_archive", archive, ".archive", 'l'},
      {".title", Plant::Link, "session_rename", rename, ".title", 'l'},
      {".title", Plant::Fifo, "session_rename", rename, ".title", 'p'},
      {".title", Plant::HardLink, "session_rename", rename, ".title", 'f'},
      {".jsonl", Plant::Fifo, "session_delete", id, "", '-'},
      {".jsonl", Plant::Link, "session_delete", id, "", '-'},
      {".jsonl", Plant::HardLink, "session_delete", id, "", '-'},
  };
  const stdfs::path outside = tmp_ / "elsewhere.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump() + " with s1" + c.suffix + " " + plant_name(c.shape));
    stdfs::remove_all(sessions_);
    put_session("s1");
    spit(outside, R"({"id": "s1", "title": "чужая", "project": null, "messages": []})");
    const stdfs::path planted = sessions_ / ("s1" + c.suffix);
    kestrune::testing::plant(c.shape, planted, outside);
    const auto before = state_of(outside);
    const auto trash_before = stdfs::exists(ws_ / ".kestrune" / "trash")
                                  ? names_in(ws_ / ".kestrune" / "trash")
                                  : std::set<std::string>{};
    const auto unusable = session::unusable_session(ws_, "s1");
    EXPECT_EQ(unusable.has_value(), c.suffix == ".json");

    auto a = finishes([&] { return call(c.command, c.args); });
    if (c.refused.empty()) {
      EXPECT_TRUE(a.ok) << a.body;
    } else if (c.refused == kUnusable) {
      EXPECT_FALSE(a.ok);
      ASSERT_TRUE(unusable);
      EXPECT_EQ(a.body, *unusable);
    } else {
      EXPECT_FALSE(a.ok);
      // The list's text of the entry (a title's says what the list shows instead).
      EXPECT_TRUE(a.body.starts_with(session::hidden_folder_error(sessions_ / ("s1" + c.refused), ELOOP))) << a.body;
    }
    EXPECT_EQ(kind_at(planted), c.after);
    if (c.suffix == ".json" && c.command == "session_delete") {
      // The planted entry itself, as it was, is in the trash; the session is gone with all its files.
      std::set<std::string> added;
      for (const auto& name : names_in(ws_ / ".kestrune" / "trash"))
        if (!trash_before.contains(name)) added.insert(name);
      ASSERT_EQ(added.size(), 1u);
      EXPECT_TRUE(added.begin()->ends_with("_s1.json")) << *added.begin();
      EXPECT_EQ(kind_at(ws_ / ".kestrune" / "trash" / *added.begin()), c.shape == Plant::Link   ? 'l'
                                                                       : c.shape == Plant::Fifo ? 'p'
                                                                                                : 'f');
      EXPECT_TRUE(session::list_sessions(ws_).empty());
    }
    EXPECT_EQ(state_of(outside), before);
  }
}

TEST_F(SessionCommands, RenameOfTheCurrentSessionWritesItsFileFirst) {
  session::Session current;
  current.id = "20250101-000000-000";
  current.project = "p1";
  state_->session.set(current);
  auto a = call("session_rename", {{"id", current.id}, {"title", "  Итоги\tгода  "}});
  ASSERT_TRUE(a.ok) << a.body;
  auto stored = session::load_session(ws_, current.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "Итоги года");
  EXPECT_EQ(stored->project, "p1");
  EXPECT_EQ(state_->session.copy().title, "");  // the title in memory stays as it was
}

}  // namespace
}  // namespace kestrune::app
