// A session's entries in a bad state (a folder where its file belongs, its event log closed or a folder,
// another user's sessions folder, a closed folder at a title or the memory, the inbox taken) and the way
// out the page offers for each. The program runs as nobody, the test plants as root; after one click of
// the way out, what the user had is still there (the history, the title, the files waiting for review)
// and the problem is over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

constexpr unsigned kNobody = 65534;
const std::string kHidden = "Служебная папка .kestrune: ";

std::string give_back(const stdfs::path& place) {
  return "sudo chown -R \"$USER\" '" + place.string() + "'";
}

void give(const stdfs::path& path, unsigned uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  if (!stdfs::is_directory(stdfs::symlink_status(path))) return;
  for (auto it = stdfs::recursive_directory_iterator(path); it != stdfs::recursive_directory_iterator(); ++it)
    ASSERT_EQ(::lchown(it->path().c_str(), uid, uid), 0) << it->path();
}

// Whether `text` names `place` and is no bare system text.
::testing::AssertionResult names(const std::string& text, const stdfs::path& place) {
  if (text.find(place.string()) == std::string::npos)
    return ::testing::AssertionFailure() << "«" << place.string() << "» not in: " << text;
  if (text.find("(os error") != std::string::npos && text.find(place.string()) > text.find("(os error"))
    return ::testing::AssertionFailure() << "bare: " << text;
  return ::testing::AssertionSuccess();
}

class PlantedSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can plant another user's entries";
    ::chmod(tmp_.path().c_str(), 0755);
    ws_ = tmp_.path() / "ws";
    stdfs::create_directories(ws_);
    give(ws_, kNobody);
    LaunchOptions o;
    o.config_text = model_config(server_.base_url(), ws_, {{"onboarding_complete", true}}).dump();
    o.run_as = kNobody;
    app_ = std::make_unique<Kestrune>(std::move(o));
    events_ = std::make_unique<EventStream>(*app_);
    ASSERT_TRUE(events_->wait_ready());
  }

  stdfs::path hidden() const { return ws_ / ".kestrune"; }
  stdfs::path sessions() const { return hidden() / "sessions"; }
  stdfs::path at(const std::string& id, const std::string& suffix) const { return sessions() / (id + suffix); }

  // A session with one message and its answer, the title `title`, and a file waiting for review.
  std::string session_with_history(const std::string& title) {
    auto made = app_->invoke("session_new");
    EXPECT_TRUE(made.ok) << made.error;
    const std::string id = made.value.get<std::string>();
    EXPECT_TRUE(run("привет").empty());
    auto renamed = app_->invoke("session_rename", {{"id", id}, {"title", title}});
    EXPECT_TRUE(renamed.ok) << renamed.error;
    const stdfs::path out = sessions() / id / "out";
    stdfs::create_directories(out);
    std::ofstream(out / "report.md") << "отчёт";
    give(sessions() / id, kNobody);
    return id;
  }

  // Sends a message in the current session; "" when it ran, else the refusal's text.
  std::string run(const std::string& text) {
    server_.push_chat(fakes::text_reply("Готово."));
    auto started =
        app_->invoke("agent_run", {{"task", text}, {"attachments", Json::array()}, {"mode", "agent"}});
    if (!started.ok) return started.error;
    events_->wait_run_ends(++runs_, 120000);
    return "";
  }

  Json row(const std::string& id) {
    auto list = app_->invoke("session_list");
    EXPECT_TRUE(list.ok) << list.error;
    for (const auto& s : list.value)
      if (s["id"] == id) return s;
    return Json();
  }

  std::vector<std::string> texts_of_log(const std::string& id) {
    std::vector<std::string> out;
    auto log = app_->invoke("session_log", {{"id", id}});
    EXPECT_TRUE(log.ok) << log.error;
    for (const auto& e : log.value)
      if (e.value("kind", "") == "user" || e.value("kind", "") == "assistant") out.push_back(e.value("text", ""));
    return out;
  }

  std::set<std::string> waiting(const std::string& id) {
    std::set<std::string> rels;
    auto r = app_->invoke("review_list", {{"scope", id}});
    EXPECT_TRUE(r.ok) << r.error;
    for (const auto& item : r.value) rels.insert(item["rel"]);
    return rels;
  }

  // What must still be there after a way out: the history, the title, the file waiting for review.
  void kept(const std::string& id, const std::vector<std::string>& history, const std::string& title) {
    const Json r = row(id);
    ASSERT_TRUE(r.is_object()) << "the session is no longer listed";
    EXPECT_FALSE(r.contains("problem")) << r;
    EXPECT_EQ(r["title"], title);
    EXPECT_EQ(texts_of_log(id), history);
    EXPECT_EQ(waiting(id), std::set<std::string>{"report.md"});
    auto opened = app_->invoke("session_open", {{"id", id}});
    EXPECT_TRUE(opened.ok) << opened.error;
  }

  Envelope clear(const std::string& place) { return app_->invoke("hidden_entry_clear", {{"path", place}}); }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_;
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::size_t runs_ = 0;
};

TEST_F(PlantedSessions, AFolderAtASessionFileIsSetAsideAloneAndTheSessionKeepsItsHistory) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> plant;
    bool foreign;
  };
  const std::vector<Case> cases = {
      {"a folder of ours", [](const stdfs::path& f) { stdfs::create_directories(f / "inner"); give(f, kNobody); },
       false},
      {"a folder of ours closed to us",
       [](const stdfs::path& f) {
         stdfs::create_directories(f / "inner");
         give(f, kNobody);
         ::chmod(f.c_str(), 0);
       },
       false},
      {"root's folder, open to reading",
       [](const stdfs::path& f) {
         stdfs::create_directories(f / "inner");
         give(f, 0);
         ::chmod(f.c_str(), 0755);
       },
       true},
      {"root's folder, closed",
       [](const stdfs::path& f) {
         stdfs::create_directories(f / "inner");
         give(f, 0);
         ::chmod(f.c_str(), 0700);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = session_with_history("Квартальный отчёт");
    const auto history = texts_of_log(id);
    ASSERT_EQ(history.size(), 2u);
    app_->invoke("session_new");
    const stdfs::path file = at(id, ".json");
    stdfs::remove(file);
    c.plant(file);
    const Json bad = row(id);
    const std::string problem = bad.value("problem", "");
    EXPECT_TRUE(names(problem, ".kestrune/sessions/" + id + ".json"));
    // The delete says that it erases the history; the way out that keeps it is offered.
    EXPECT_NE(problem.find("история сообщений будет стёрта"), std::string::npos) << problem;
    EXPECT_NE(problem.find("история сообщений и название сессии сохранятся"), std::string::npos) << problem;
    if (c.foreign) EXPECT_NE(problem.find(give_back(file)), std::string::npos) << problem;
    ASSERT_EQ(bad.value("clear", ""), file.string());
    EXPECT_EQ(bad["title"], "Квартальный отчёт");
    // One click.
    auto cleared = clear(bad["clear"]);
    ASSERT_TRUE(cleared.ok) << cleared.error;
    EXPECT_NE(cleared.value.get<std::string>().find("восстановлена из журнала"), std::string::npos) << cleared.value;
    kept(id, history, "Квартальный отчёт");
    // The set-aside entry is never listed again with the same button.
    for (const auto& s : app_->invoke("session_list").value) EXPECT_FALSE(s.contains("clear")) << s;
    // The session goes on.
    EXPECT_EQ(run("ещё"), "");
    EXPECT_EQ(texts_of_log(id).size(), 4u);
  }
}

TEST_F(PlantedSessions, ASessionFileRemovedByHandLeavesAnOrdinaryRowAtOnce) {
  const std::string id = session_with_history("Сверка");
  const auto history = texts_of_log(id);
  app_->invoke("session_new");
  stdfs::remove(at(id, ".json"));
  kept(id, history, "Сверка");
  EXPECT_TRUE(stdfs::is_regular_file(at(id, ".json")));
}

TEST_F(PlantedSessions, AnEventLogThatCannotBeWrittenIsSaidAndRefusesTheRunUntilItsWayOut) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> plant;
    bool history_kept;  // the way out keeps the lines (a closed file), or the folder goes whole to the trash
  };
  const std::vector<Case> cases = {
      {"closed to us (mode 000)", [](const stdfs::path& f) { ::chmod(f.c_str(), 0); }, true},
      {"a folder in its place",
       [](const stdfs::path& f) {
         stdfs::remove(f);
         stdfs::create_directories(f / "inner");
         give(f, kNobody);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = session_with_history("Журнал");
    const auto history = texts_of_log(id);
    const stdfs::path log = at(id, ".jsonl");
    c.plant(log);
    // The feed's reading says it, with the place and the way out.
    auto read = app_->invoke("session_log", {{"id", id}});
    ASSERT_FALSE(read.ok);
    EXPECT_TRUE(names(read.error, log));
    EXPECT_TRUE(read.error.starts_with(kHidden)) << read.error;
    // A run is refused before it starts: nothing of it is lost.
    const std::size_t requests = server_.requests_to(fakes::kChatPath).size();
    const std::string refused = run("потеряется?");
    EXPECT_EQ(refused, read.error);
    EXPECT_EQ(server_.requests_to(fakes::kChatPath).size(), requests);
    auto cleared = clear(log.string());
    ASSERT_TRUE(cleared.ok) << cleared.error;
    EXPECT_EQ(run("теперь"), "");
    const auto after = texts_of_log(id);
    std::vector<std::string> expected = c.history_kept ? history : std::vector<std::string>{};
    expected.insert(expected.end(), {"теперь", "Готово."});
    EXPECT_EQ(after, expected);
    EXPECT_EQ(row(id)["title"], "Журнал");
  }
}

TEST_F(PlantedSessions, RootsSessionsFolderIsSaidWithItsCommandOnceAndItsWayOutSaysWhereTheSessionsWent) {
  const std::string id = session_with_history("Старая");
  give(sessions(), 0);
  ::chmod(sessions().c_str(), 0755);
  const std::string problem = app_->invoke("get_status").value.value("sessions_problem", "");
  EXPECT_TRUE(names(problem, sessions()));
  EXPECT_NE(problem.find(give_back(sessions())), std::string::npos) << problem;
  // A send is refused with the same text before it starts: no error event joins the feed.
  const std::string refused = run("привет");
  EXPECT_EQ(refused, problem);
  // Rename, pin and archive name the folder, never "Нет такой сессии".
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"session_rename", {{"id", id}, {"title", "Новая"}}},
           {"session_pin", {{"id", id}, {"pinned", true}}},
           {"session_archive", {{"id", id}, {"archived", true}}}}) {
    SCOPED_TRACE(command);
    auto answer = app_->invoke(command, args);
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(names(answer.error, sessions()));
  }
  auto cleared = clear(sessions().string());
  ASSERT_TRUE(cleared.ok) << cleared.error;
  const std::string said = cleared.value.get<std::string>();
  stdfs::path old;
  for (const auto& e : stdfs::directory_iterator(hidden()))
    if (e.path().filename().string().starts_with("sessions-")) old = e.path();
  ASSERT_FALSE(old.empty());
  EXPECT_NE(said.find(old.string()), std::string::npos) << said;
  EXPECT_NE(said.find(give_back(old)), std::string::npos) << said;
  EXPECT_TRUE(stdfs::exists(old / (id + ".jsonl")));
  EXPECT_TRUE(app_->invoke("get_status").value["sessions_problem"].is_null());
  EXPECT_TRUE(app_->invoke("session_new").ok);
  // The command the answer gives brings the sessions back.
  const std::string command = said.substr(said.find("sudo chown"), said.find(" — и они") - said.find("sudo chown"));
  // Run as the test's root, which needs no sudo; the user it gives the folder to is the program's.
  std::string as_root = command;
  for (auto at = as_root.find("sudo "); at != std::string::npos; at = as_root.find("sudo ")) as_root.erase(at, 5);
  ASSERT_EQ(std::system(("USER=nobody; " + as_root).c_str()), 0) << command;
  give(sessions(), kNobody);
  EXPECT_EQ(row(id)["title"], "Старая");
}

TEST_F(PlantedSessions, AFileOrFolderThatIsNotAFolderOfSessionsIsNamedByRenamePinAndArchive) {
  const std::string id = session_with_history("Файл");
  stdfs::remove_all(sessions());
  std::ofstream(sessions()) << "x";
  give(sessions(), kNobody);
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"session_rename", {{"id", id}, {"title", "Новая"}}},
           {"session_pin", {{"id", id}, {"pinned", true}}},
           {"session_archive", {{"id", id}, {"archived", true}}}}) {
    SCOPED_TRACE(command);
    auto answer = app_->invoke(command, args);
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(names(answer.error, sessions()));
    EXPECT_TRUE(answer.error.starts_with(kHidden)) << answer.error;
  }
}

TEST_F(PlantedSessions, AClosedFolderAtAFileOfTheProgramEndsWithOneClick) {
  const std::string id = session_with_history("Закрытые");
  struct Case {
    stdfs::path place;
    std::function<Envelope()> use;
  };
  const std::vector<Case> cases = {
      {at(id, ".title"), [&] { return app_->invoke("session_rename", {{"id", id}, {"title", "Снова"}}); }},
      {at(id, ".pin"), [&] { return app_->invoke("session_pin", {{"id", id}, {"pinned", true}}); }},
      {hidden() / "memory.md", [&] { return app_->invoke("memory_read", {{"scope", "workspace"}}); }},
      {hidden() / "USER.md", [&] { return app_->invoke("get_status"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place.string());
    stdfs::remove_all(c.place);
    stdfs::create_directories(c.place / "inner");
    give(c.place, kNobody);
    ::chmod(c.place.c_str(), 0);
    auto cleared = clear(c.place.string());
    ASSERT_TRUE(cleared.ok) << cleared.error;
    EXPECT_FALSE(stdfs::is_directory(c.place)) << cleared.value;
    auto used = c.use();
    EXPECT_TRUE(used.ok) << used.error;
    if (c.place.filename() == "USER.md") EXPECT_FALSE(used.value["memory"].contains("problem")) << used.value;
  }
  EXPECT_EQ(row(id)["title"], "Снова");
}

TEST_F(PlantedSessions, AFileOpenOnlyToReadingStaysWhereItIs) {
  const std::string id = session_with_history("Только чтение");
  const stdfs::path prepared = sessions() / id / "out" / "report.md";
  ::chmod(prepared.c_str(), 0444);
  auto cleared = clear(prepared.string());
  EXPECT_FALSE(cleared.ok) << cleared.value;
  EXPECT_TRUE(names(cleared.error, prepared));
  EXPECT_EQ(read_text(prepared), "отчёт");
  EXPECT_EQ(waiting(id), std::set<std::string>{"report.md"});
  // The memory, read-only: its content stays where it is, whatever the answer.
  const stdfs::path memory = hidden() / "memory.md";
  write_text(memory, "# Память\n\n- урок\n");
  give(memory, kNobody);
  ::chmod(memory.c_str(), 0444);
  (void)clear(memory.string());
  EXPECT_EQ(read_text(memory), "# Память\n\n- урок\n");
  auto read = app_->invoke("memory_read", {{"scope", "workspace"}});
  EXPECT_TRUE(read.ok) << read.error;
}

TEST_F(PlantedSessions, TheInboxTakenByAnythingElseHasAWayOutThatKeepsWhatStoodThere) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> plant;
    bool kept_in_trash;
  };
  const std::vector<Case> cases = {
      {"root's folder",
       [](const stdfs::path& p) {
         stdfs::create_directories(p);
         std::ofstream(p / "a.txt") << "a";
         give(p, 0);
         ::chmod(p.c_str(), 0755);
       },
       false},
      {"a file",
       [](const stdfs::path& p) {
         std::ofstream(p) << "заметки";
         give(p, kNobody);
       },
       true},
      {"a FIFO",
       [](const stdfs::path& p) {
         ::mkfifo(p.c_str(), 0600);
         give(p, kNobody);
       },
       true},
      {"a link leading nowhere",
       [](const stdfs::path& p) {
         stdfs::create_symlink("/nonexistent/inbox", p);
         give(p, kNobody);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path inbox = ws_ / "inbox";
    c.plant(inbox);
    auto cleared = clear(inbox.string());
    ASSERT_TRUE(cleared.ok) << cleared.error;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(inbox))) << cleared.value;
    std::size_t in_trash = 0;
    if (stdfs::exists(hidden() / "trash"))
      for (const auto& e : stdfs::directory_iterator(hidden() / "trash"))
        in_trash += e.path().filename().string().ends_with("inbox");
    EXPECT_EQ(in_trash > 0, c.kept_in_trash);
    if (c.name == "a file") {
      for (const auto& e : stdfs::directory_iterator(hidden() / "trash"))
        if (e.path().filename().string().ends_with("inbox")) EXPECT_EQ(read_text(e.path()), "заметки");
    }
    stdfs::remove_all(hidden() / "trash");
    // The next paste makes the folder again.
    auto pasted = app_->invoke_bytes("import_bytes", {{"name", "a.txt"}}, "a");
    EXPECT_TRUE(pasted.ok) << pasted.error;
    EXPECT_TRUE(stdfs::is_directory(inbox));
    for (const auto& e : stdfs::directory_iterator(ws_))
      if (e.path().filename().string().starts_with("inbox-")) stdfs::remove_all(e.path());
    stdfs::remove_all(inbox);
  }
}

TEST_F(PlantedSessions, DeletingASessionLeavesNoEmptyOutFolder) {
  const std::string id = session_with_history("Удаляемая");
  auto rejected = app_->invoke("review_reject", {{"items", {"report.md"}}, {"scope", id}});
  ASSERT_TRUE(rejected.ok) << rejected.error;
  app_->invoke("session_new");
  auto removed = app_->invoke("session_delete", {{"id", id}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_FALSE(stdfs::exists(sessions() / id / "out"));
  EXPECT_FALSE(stdfs::exists(at(id, ".jsonl")));
}

}  // namespace
}  // namespace kestrune::e2e
