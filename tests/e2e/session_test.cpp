// Sessions through the bridge: which session start-up makes current, the session commands and the
// files they leave in the workspace, the session list and a session's event log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"
#include "session/hidden_folder.hpp"
#include "session/store.hpp"

namespace kestrune::e2e {
namespace {

const std::regex kSessionId(R"(\d{8}-\d{6}-\d{3})");

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

void set_mtime(const stdfs::path& p, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Every name below `dir` that looks like a temporary file of an atomic write.
std::vector<std::string> temporary_files(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp") != std::string::npos || name.starts_with(".kestrune-tmp-")) out.push_back(e.path());
  }
  return out;
}

// A workspace with two connected project folders, and the configuration that names them.
struct Workspace {
  TempDir dir;
  stdfs::path ws = dir.path() / "ws";
  stdfs::path sessions = ws / ".kestrune" / "sessions";

  Workspace() {
    stdfs::create_directories(ws);
    stdfs::create_directories(dir.path() / "p1");
    stdfs::create_directories(dir.path() / "p2");
  }

  std::string config(const Json& active_project = "p1") const {
    return Json{
        {"workspace", ws.string()},
        {"project_folders", Json::array({Json{{"id", "p1"}, {"path", (dir.path() / "p1").string()}},
                                         Json{{"id", "p2"}, {"path", (dir.path() / "p2").string()}}})},
        {"active_project", active_project}}
        .dump();
  }

  // A session file as the program writes it, with a chosen modification time.
  void put(const std::string& id, const Json& project, std::int64_t mtime,
           const Json& messages = Json::array(), const std::string& title = "") const {
    spit(sessions / (id + ".json"), Json{{"id", id},
                                         {"title", title},
                                         {"project", project},
                                         {"messages", messages},
                                         {"checkpoint", nullptr}}
                                        .dump());
    set_mtime(sessions / (id + ".json"), mtime);
  }

  Json stored(const std::string& id) const { return Json::parse(slurp(sessions / (id + ".json"))); }
};

LaunchOptions launch(std::string config_text) {
  LaunchOptions options;
  options.config_text = std::move(config_text);
  return options;
}

Json status_of(Kestrune& app) {
  auto r = app.invoke("get_status");
  EXPECT_TRUE(r.ok) << r.error;
  return r.value;
}

Json ok_value(const Envelope& r) {
  EXPECT_TRUE(r.ok) << r.error;
  return r.value;
}

TEST(SessionStartup, TakesTheNewestNonArchivedSessionOfTheActiveProject) {
  Workspace w;
  w.put("older-p1", "p1", 1'600'000'000);
  w.put("newer-p1", "p1", 1'700'000'000);
  w.put("newest-p1-archived", "p1", 1'900'000'000);
  spit(w.sessions / "newest-p1-archived.archive", "");
  w.put("newest-p2", "p2", 1'950'000'000);
  w.put("newest-none", nullptr, 1'960'000'000);
  auto before = names_in(w.sessions);

  Kestrune app(launch(w.config("p1")));
  Json s = status_of(app);
  EXPECT_EQ(s["session"], "newer-p1");
  EXPECT_EQ(s["session_project"], "p1");
  EXPECT_EQ(names_in(w.sessions), before);  // a chosen session is only read
}

TEST(SessionStartup, WithoutAMatchingSessionWritesANewOneAtOnce) {
  Workspace w;
  w.put("other", "p2", 1'700'000'000);
  Kestrune app(launch(w.config("p1")));
  // Start-up has finished when the program prints its address; the file is there already.
  auto names = names_in(w.sessions);
  ASSERT_EQ(names.size(), 2u);
  names.erase("other.json");
  std::string file = *names.begin();
  ASSERT_TRUE(file.ends_with(".json"));
  std::string id = file.substr(0, file.size() - 5);
  EXPECT_TRUE(std::regex_match(id, kSessionId)) << id;
  EXPECT_EQ(w.stored(id), (Json{{"id", id},
                                {"title", ""},
                                {"project", "p1"},
                                {"messages", Json::array()},
                                {"checkpoint", nullptr}}));

  Json s = status_of(app);
  EXPECT_EQ(s["session"], id);
  EXPECT_EQ(s["session_project"], "p1");
}

TEST(SessionStartup, WithoutAWorkspaceNothingIsWrittenAndTheListIsEmpty) {
  TempDir missing;
  Kestrune app(launch(Json{{"workspace", (missing.path() / "gone").string()}}.dump()));
  EXPECT_TRUE(std::regex_match(status_of(app)["session"].get<std::string>(), kSessionId));
  EXPECT_EQ(ok_value(app.invoke("session_list")), Json::array());
  EXPECT_EQ(ok_value(app.invoke("session_log", {{"id", "x"}})), Json::array());
  for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
           {"session_new", Json::object()},
           {"session_open", {{"id", "a"}}},
           {"session_rename", {{"id", "a"}, {"title", "t"}}},
           {"session_pin", {{"id", "a"}, {"pinned", true}}},
           {"session_archive", {{"id", "a"}, {"archived", true}}},
           {"session_delete", {{"id", "a"}}},
           {"project_select", {{"project", nullptr}}},
       }) {
    auto r = app.invoke(name, args);
    EXPECT_FALSE(r.ok) << name;
    // A workspace chosen and gone from its place: the doors that take the workspace from the settings
    // answer the text the page shows its screen for a gone folder by; a writer below it names it.
    EXPECT_TRUE(r.error == "Рабочая папка Kestrune не выбрана или недоступна" ||
                r.error.starts_with("Рабочая папка «" + (missing.path() / "gone").string() +
                                    "» недоступна: её нет на месте"))
        << name << ": " << r.error;
  }
  EXPECT_FALSE(stdfs::exists(missing.path() / "gone"));
}

class SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.put("s-p1", "p1", 1'700'000'000, Json::array({Json{{"role", "user"}, {"content", "Первый  вопрос"}}}));
    w_.put("s-p2", "p2", 1'800'000'000);
    app_ = std::make_unique<Kestrune>(launch(w_.config("p1")));
  }

  Workspace w_;
  std::unique_ptr<Kestrune> app_;
};

TEST_F(SessionCommands, NewSessionIsWrittenAndBecomesCurrent) {
  std::string id = ok_value(app_->invoke("session_new")).get<std::string>();
  EXPECT_TRUE(std::regex_match(id, kSessionId));
  EXPECT_EQ(w_.stored(id)["project"], "p1");
  EXPECT_EQ(status_of(*app_)["session"], id);

  std::string second = ok_value(app_->invoke("session_new")).get<std::string>();
  EXPECT_NE(second, id);
  EXPECT_EQ(w_.stored(second)["id"], second);
  EXPECT_TRUE(temporary_files(w_.ws).empty());
}

TEST_F(SessionCommands, RenameWritesOnlyTheTitleFile) {
  auto r = app_->invoke("session_rename", {{"id", "s-p2"}, {"title", "  Отчёт \t за   май \n"}});
  EXPECT_TRUE(ok_value(r).is_null());
  EXPECT_EQ(slurp(w_.sessions / "s-p2.title"), "Отчёт за май");
  EXPECT_EQ(w_.stored("s-p2")["title"], "");

  std::string max(120, 'x');
  EXPECT_TRUE(
      ok_value(app_->invoke("session_rename", {{"id", "s-p2"}, {"title", "  " + max + "  "}})).is_null());
  EXPECT_EQ(slurp(w_.sessions / "s-p2.title"), max);

  const std::string length = "Название должно содержать от 1 до 120 символов";
  struct Case {
    Json id;
    std::string title;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"s-p2", " \t\u3000 ", length},
      {"s-p2", std::string(121, 'x'), length},
      {"s-p2", "", length},
      {"../s-p2", "t", "неверный id сессии"},
      {"", "t", "неверный id сессии"},
      {"nope", "t", "Нет такой сессии"},
  };
  for (const auto& c : cases) {
    auto e = app_->invoke("session_rename", {{"id", c.id}, {"title", c.title}});
    EXPECT_FALSE(e.ok) << c.id << " " << c.title;
    EXPECT_EQ(e.error, c.error) << c.id << " " << c.title;
  }
  EXPECT_EQ(slurp(w_.sessions / "s-p2.title"), max);  // failures leave the title alone
  EXPECT_TRUE(temporary_files(w_.ws).empty());
}

TEST_F(SessionCommands, MarkersAreEmptyFilesThatComeAndGo) {
  struct Step {
    const char* command;
    const char* flag;
    bool on;
    const char* marker;
  };
  for (const Step& s : {Step{"session_pin", "pinned", true, "s-p2.pin"},
                        Step{"session_archive", "archived", true, "s-p2.archive"}}) {
    SCOPED_TRACE(s.command);
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_TRUE(ok_value(app_->invoke(s.command, {{"id", "s-p2"}, {s.flag, true}})).is_null());
      ASSERT_TRUE(stdfs::is_regular_file(w_.sessions / s.marker));
      EXPECT_EQ(stdfs::file_size(w_.sessions / s.marker), 0u);
    }
    Json list = ok_value(app_->invoke("session_list"));
    for (const auto& e : list) EXPECT_EQ(e[s.flag], e["id"] == "s-p2") << e;
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_TRUE(ok_value(app_->invoke(s.command, {{"id", "s-p2"}, {s.flag, false}})).is_null());
      EXPECT_FALSE(stdfs::exists(w_.sessions / s.marker));
    }
    EXPECT_EQ(app_->invoke(s.command, {{"id", "nope"}, {s.flag, true}}).error, "Нет такой сессии");
    EXPECT_EQ(app_->invoke(s.command, {{"id", "a/b"}, {s.flag, true}}).error, "неверный id сессии");
    EXPECT_FALSE(stdfs::exists(w_.sessions / "nope.pin"));
  }
  // A folder in the marker's place is no marker: setting it names the folder and its way out, which
  // takes the folder into the trash whole; then the pin works.
  const stdfs::path in_place = w_.sessions / "s-p2.pin";
  stdfs::create_directories(in_place / "inside");
  auto r = app_->invoke("session_pin", {{"id", "s-p2"}, {"pinned", true}});
  EXPECT_EQ(
      r.error,
      "Служебная папка .kestrune: «" + in_place.string() +
          "» — папка, а программе здесь нужен файл. Переименуйте её или уберите в корзину и повторите.");
  auto cleared = app_->invoke("hidden_entry_clear", {{"path", in_place.string()}});
  ASSERT_TRUE(cleared.ok) << cleared.error;
  EXPECT_TRUE(ok_value(app_->invoke("session_pin", {{"id", "s-p2"}, {"pinned", true}})).is_null());
  EXPECT_TRUE(stdfs::is_regular_file(in_place));
}

TEST_F(SessionCommands, OpenMakesTheSessionCurrentWithItsProject) {
  EXPECT_EQ(ok_value(app_->invoke("session_open", {{"id", "s-p2"}})), "s-p2");
  Json s = status_of(*app_);
  EXPECT_EQ(s["session"], "s-p2");
  EXPECT_EQ(s["config"]["active_project"], "p2");
  EXPECT_EQ(Json::parse(slurp(app_->config_file()))["active_project"], "p2");

  EXPECT_EQ(app_->invoke("session_open", {{"id", "nope"}}).error, "Нет такой сессии");
  EXPECT_EQ(app_->invoke("session_open", {{"id", "bad id"}}).error, "Нет такой сессии");
  EXPECT_EQ(status_of(*app_)["session"], "s-p2");
}

TEST_F(SessionCommands, ProjectSelectPicksTheProjectsSession) {
  Json s = ok_value(app_->invoke("project_select", {{"project", "p2"}}));
  EXPECT_EQ(s["config"]["active_project"], "p2");
  EXPECT_EQ(s["session"], "s-p2");
  EXPECT_EQ(Json::parse(slurp(app_->config_file()))["active_project"], "p2");

  EXPECT_EQ(app_->invoke("project_select", {{"project", "nope"}}).error, "проект не подключён: nope");
  EXPECT_EQ(status_of(*app_)["config"]["active_project"], "p2");

  // No session without a project exists yet: one is made and written.
  s = ok_value(app_->invoke("project_select", {{"project", nullptr}}));
  EXPECT_TRUE(s["config"]["active_project"].is_null());
  EXPECT_TRUE(s["session_project"].is_null());
  std::string id = s["session"];
  EXPECT_TRUE(std::regex_match(id, kSessionId));
  EXPECT_TRUE(w_.stored(id)["project"].is_null());
  EXPECT_TRUE(temporary_files(w_.ws).empty());
  EXPECT_TRUE(temporary_files(app_->config_dir()).empty());
}

TEST_F(SessionCommands, FailedConfigurationWriteChangesNothing) {
  // Something the program cannot replace stands where config.json was.
  stdfs::remove(app_->config_file());
  stdfs::create_directories(app_->config_file() / "occupied");
  auto os_error = std::regex(R"(.+ \(os error \d+\))");

  auto r = app_->invoke("session_open", {{"id", "s-p2"}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(std::regex_match(r.error, os_error)) << r.error;
  r = app_->invoke("project_select", {{"project", "p2"}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(std::regex_match(r.error, os_error)) << r.error;

  Json s = status_of(*app_);
  EXPECT_EQ(s["config"]["active_project"], "p1");
  EXPECT_EQ(s["session"], "s-p1");
  EXPECT_TRUE(temporary_files(app_->config_dir()).empty());
}

TEST_F(SessionCommands, DeleteRemovesTheFilesButNotTheSandbox) {
  for (const char* suffix : {".jsonl", ".title", ".pin", ".archive"})
    spit(w_.sessions / ("s-p2" + std::string(suffix)), "");
  stdfs::create_directories(w_.sessions / "s-p2" / "run");
  spit(w_.sessions / "s-p2" / "out" / "report.txt", "prepared");

  auto r = app_->invoke("session_delete", {{"id", "s-p2"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Сначала примите или отклоните файлы этой сессии");
  EXPECT_TRUE(stdfs::exists(w_.sessions / "s-p2.json"));

  stdfs::remove(w_.sessions / "s-p2" / "out" / "report.txt");
  Json s = ok_value(app_->invoke("session_delete", {{"id", "s-p2"}}));
  EXPECT_EQ(s["session"], "s-p1");  // another session's deletion leaves the current one
  EXPECT_EQ(names_in(w_.sessions), (std::set<std::string>{"s-p1.json", "s-p2"}));
  EXPECT_TRUE(stdfs::is_directory(w_.sessions / "s-p2" / "run"));
  EXPECT_FALSE(stdfs::exists(w_.sessions / "s-p2" / "out"));  // no empty folder of prepared files stays

  EXPECT_EQ(app_->invoke("session_delete", {{"id", "s-p2"}}).error, "Нет такой сессии");
  EXPECT_EQ(app_->invoke("session_delete", {{"id", "s p2"}}).error, "неверный id сессии");
}

TEST_F(SessionCommands, DeletingTheCurrentSessionChoosesAnother) {
  w_.put("s-p1-old", "p1", 1'600'000'000);
  w_.put("s-p1-archived", "p1", 1'650'000'000);
  spit(w_.sessions / "s-p1-archived.archive", "");
  Json s = ok_value(app_->invoke("session_delete", {{"id", "s-p1"}}));
  EXPECT_EQ(s["session"], "s-p1-old");

  s = ok_value(app_->invoke("session_delete", {{"id", "s-p1-old"}}));
  std::string id = s["session"];
  EXPECT_TRUE(std::regex_match(id, kSessionId));
  EXPECT_EQ(w_.stored(id)["project"], "p1");
  EXPECT_EQ(status_of(*app_)["session"], id);
}

TEST(SessionList, TitlesAndNewestFirst) {
  Workspace w;
  auto user = [](const std::string& text) {
    return Json::array({Json{{"role", "user"}, {"content", text}}});
  };
  w.put("a", "p1", 1'700'000'000, user("  Собери\tотчёт\n\nПриложенные файлы:\n- inbox/a.csv"));
  w.put("b", "p2", 1'800'000'000, user(std::string(200, 'y')), "Свой заголовок");
  w.put("c", nullptr, 1'750'000'000, user("ignored"), "stored");
  spit(w.sessions / "c.title", "Из файла");
  spit(w.sessions / "c.pin", "");
  spit(w.sessions / "c.jsonl", "{}\n");
  spit(w.sessions / "junk.json", "{not json");
  set_mtime(w.sessions / "junk.json", 1'600'000'000);
  Kestrune app(launch(w.config("p1")));

  // "a" is the active project's newest session and becomes current, so start-up adds no session.
  Json list = ok_value(app.invoke("session_list"));
  auto entry = [](const char* id, Json project, const char* title, bool pinned, std::uint64_t updated) {
    return Json{{"id", id},           {"title", title},   {"updated", updated},
                {"project", project}, {"pinned", pinned}, {"archived", false}};
  };
  // A file that does not parse is listed too, with what was found and what to do.
  ASSERT_EQ(list.size(), 4u) << list;
  ASSERT_TRUE(list[3].contains("problem")) << list[3];
  const std::string problem = list[3]["problem"];
  EXPECT_NE(problem.find("«.kestrune/sessions/junk.json» повреждён"), std::string::npos) << problem;
  list[3].erase("problem");
  EXPECT_EQ(list, Json::array({entry("b", "p2", "Свой заголовок", false, 1'800'000'000'000),
                               entry("c", nullptr, "Из файла", true, 1'750'000'000'000),
                               entry("a", "p1", "Собери отчёт", false, 1'700'000'000'000),
                               entry("junk", nullptr, "", false, 1'600'000'000'000)}));
  // Each entry's keys come in the record's own order.
  auto raw = app.client().Post("/ipc/session_list", app.auth(), "{}", "application/json");
  ASSERT_TRUE(raw);
  EXPECT_NE(
      raw->body.find(
          R"({"id":"b","title":"Свой заголовок","updated":1800000000000,"project":"p2","pinned":false,"archived":false})"),
      std::string::npos)
      << raw->body;
}

TEST(SessionLog, GivesTheLoggedEventsInOrder) {
  Workspace w;
  w.put("s", "p1", 1'700'000'000);
  spit(w.sessions / "s.jsonl",
       "{\"event_id\":\"1-2:1\",\"kind\":\"user\",\"session\":\"s\",\"text\":\"привет\",\"ts\":1}\n"
       "\n"
       "not json\n"
       "{\"event_id\":\"1-2:2\",\"kind\":\"run_end\",\"reason\":\"done\",\"session\":\"s\",\"ts\":2}\r\n"
       "{\"event_id\":\"1-2:3\",\"kind\":\"assistant\",\"text\":\"обо");
  Kestrune app(launch(w.config("p1")));

  Json log = ok_value(app.invoke("session_log", {{"id", "s"}}));
  ASSERT_EQ(log.size(), 2u) << log;
  EXPECT_EQ(log[0]["kind"], "user");
  EXPECT_EQ(log[0]["text"], "привет");
  EXPECT_EQ(log[1]["kind"], "run_end");

  // A session of a valid id that has no log has no history; an id that could not name a session is
  // refused as every command on a session refuses it, however long.
  EXPECT_EQ(ok_value(app.invoke("session_log", {{"id", "missing"}})), Json::array());
  for (const std::string id : {std::string("../sessions/s"), std::string(""), std::string("s.jsonl"),
                               std::string("../../etc"), std::string(64 * 1024, 'a')}) {
    EXPECT_EQ(app.invoke("session_log", {{"id", id}}).error, session::kBadSessionId) << id.substr(0, 40);
  }
}

TEST(SessionStore, PipesInTheSessionsFolderHoldNoCommand) {
  Workspace w;
  w.put("good", "p1", 1'700'000'000, Json::array(), "stored title");
  stdfs::create_directories(w.sessions);
  // Nobody ever writes into these pipes: opening one to read it would wait for ever.
  for (const char* name : {"pipe.json", "good.title", "good.jsonl", "good.pin"}) {
    ASSERT_EQ(::mkfifo((w.sessions / name).c_str(), 0600), 0) << name;
  }
  // Start-up lists the folder to choose the current session: it must come up at all.
  Kestrune app(launch(w.config("p1")));
  EXPECT_EQ(status_of(app)["session"], "good");

  Json list = ok_value(app.invoke("session_list"));
  ASSERT_EQ(list.size(), 2u) << list;
  if (list[0]["id"] != "good") std::swap(list[0], list[1]);
  EXPECT_EQ(list[0]["id"], "good");
  EXPECT_EQ(list[0]["title"], "stored title");
  EXPECT_EQ(list[0]["pinned"], false);
  // Its session file reads; the pipes beside it are said on its row, the log's first, with its place.
  const std::string beside = list[0].value("problem", "");
  EXPECT_NE(beside.find("«" + (w.sessions / "good.jsonl").string() + "» — не обычный файл"), std::string::npos)
      << beside;
  // A pipe where a session file belongs is no session: it is listed with what it is, and opening it
  // says the same, without waiting.
  EXPECT_EQ(list[1]["id"], "pipe");
  const std::string problem = list[1].value("problem", "");
  EXPECT_NE(problem.find("«.kestrune/sessions/pipe.json» — канал"), std::string::npos) << problem;
  EXPECT_EQ(app.invoke("session_open", {{"id", "pipe"}}).error, problem);
  EXPECT_TRUE(app.invoke("session_open", {{"id", "good"}}).ok);
  // The feed of either answers what its row says, never an empty history.
  EXPECT_EQ(app.invoke("session_log", {{"id", "good"}}).error, beside);
  EXPECT_EQ(app.invoke("session_log", {{"id", "pipe"}}).error, problem);
}

// Every shape of a session file that lies at its name but cannot be used (a crash mid-write by an
// older build, a hand edit, bytes that are not UTF-8, no right to read it, a link, a FIFO, a second
// name), and of its companions (title, marks, event log): the session stays in the list, with what
// was found, where and what to do for its file; opening it answers that text; what it prepared can
// leave (the delete of a session that cannot be opened moves it to the trash, as its text says; the
// review of one that can be opened rejects it); the delete then works and the session is gone after
// a restart. Nothing is followed or waited on, and the files outside stay as they were.
// Every shape lies side by side in one workspace, a session each: one start and one restart see them
// all, and none of them hides or spoils another.
TEST(SessionStore, ASessionWhoseFilesCannotBeUsedCanAlwaysBeDeletedFromThePage) {
  struct Case {
    std::string name;
    std::string file;  // the planted file's suffix
    std::function<void(const stdfs::path& at, const stdfs::path& outside)> make;
    // Part of the listing's problem, `ID` standing for the session's id; "" for a session that can
    // still be opened.
    std::string found;
    bool needs_rights = false;  // root reads every file: the row means nothing then
  };
  auto text = [](std::string bytes) { return [bytes](auto& at, auto&) { spit(at, bytes); }; };
  auto link = [](auto& at, auto& outside) { stdfs::create_symlink(outside, at); };
  auto fifo = [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  auto second_name = [](auto& at, auto& outside) { ASSERT_EQ(::link(outside.c_str(), at.c_str()), 0); };
  const std::vector<Case> cases = {
      {"does not parse", ".json", text(R"({"id": "s1", "title": "", "messages": [{"role": "user", "con)"),
       "«.kestrune/sessions/ID.json» повреждён"},
      {"an empty file", ".json", text(""), "«.kestrune/sessions/ID.json» пуст"},
      {"bytes that are not UTF-8", ".json", text("{\"id\": \"s1\", \"title\": \"\xFF\", \"messages\": []}"),
       "есть байты не в кодировке UTF-8"},
      {"a link to a file outside", ".json", link, "«.kestrune/sessions/ID.json» — символическая ссылка"},
      {"a FIFO", ".json", fifo, "«.kestrune/sessions/ID.json» — канал, сокет или устройство"},
      {"a second hard name", ".json", second_name, "«.kestrune/sessions/ID.json» есть второе имя"},
      {"no right to read it", ".json",
       [](auto& at, auto&) {
         spit(at, R"({"id": "s1", "title": "", "project": null, "messages": []})");
         stdfs::permissions(at, stdfs::perms::owner_write);
       },
       "нет прав на чтение файла «.kestrune/sessions/ID.json»", true},
      {"title a link", ".title", link, ""},
      {"title a FIFO", ".title", fifo, ""},
      {"title not UTF-8", ".title", text("\xFF\xFE"), ""},
      {"pin a link", ".pin", link, ""},
      {"archive mark a FIFO", ".archive", fifo, ""},
      {"event log a link", ".jsonl", link, ""},
      {"event log a FIFO", ".jsonl", fifo, ""},
      {"event log a second name", ".jsonl", second_name, ""},
      // A folder cannot be unlinked as a file is: the delete moves it to the trash.
      {"title a folder", ".title", [](auto& at, auto&) { stdfs::create_directories(at / "inside"); }, ""},
      {"pin a folder", ".pin", [](auto& at, auto&) { stdfs::create_directory(at); }, ""},
  };
  struct Planted {
    const Case* c;
    std::string id;
    stdfs::path outside;
    std::string outside_before;
    stdfs::path prepared;
    std::string found;
  };
  Workspace w;
  w.put("good", nullptr, 1'600'000'000);
  std::vector<Planted> planted;
  std::set<std::string> usable_ids, unusable_ids;
  for (const auto& c : cases) {
    if (c.needs_rights && ::geteuid() == 0) continue;
    Planted p{&c, "s" + std::to_string(planted.size() + 1)};
    // A whole session of its own: followed or read, it would show.
    p.outside = w.dir.path() / ("outside-" + p.id + ".json");
    spit(p.outside,
         Json{{"id", p.id}, {"title", "чужая"}, {"project", "p1"}, {"messages", Json::array()}}.dump());
    set_mtime(p.outside, 1'500'000'000);
    p.outside_before = slurp(p.outside);
    // Those that can be opened are newer than "good", older than the planted files of the others.
    if (c.file != ".json") w.put(p.id, nullptr, 1'700'000'000 + static_cast<std::int64_t>(planted.size()));
    c.make(w.sessions / (p.id + c.file), p.outside);
    p.prepared = w.sessions / p.id / "out" / ("notes-" + p.id + ".txt");
    spit(p.prepared, "черновик " + p.id);
    p.found = std::regex_replace(c.found, std::regex("ID"), p.id);
    (c.found.empty() ? usable_ids : unusable_ids).insert(p.id);
    planted.push_back(std::move(p));
  }

  auto app = std::make_unique<Kestrune>(launch(w.config(nullptr)));
  // Start-up never takes a session it cannot open: the newest it takes is one of those it can.
  std::string current = status_of(*app)["session"];
  EXPECT_TRUE(usable_ids.contains(current)) << current;
  std::set<std::string> left_unusable = unusable_ids;
  // Those that cannot be opened come first in the table: the current session stays while they are tried.
  for (const auto& p : planted) {
    SCOPED_TRACE(p.c->name + " (" + p.id + ")");
    Json list = ok_value(app->invoke("session_list"));
    Json entry;
    for (const auto& e : list)
      if (e["id"] == p.id) entry = e;
    ASSERT_TRUE(entry.is_object()) << list;
    if (unusable_ids.contains(p.id)) {
      const std::string problem = entry.value("problem", "");
      EXPECT_TRUE(problem.starts_with("Сессию нельзя открыть: ")) << problem;
      EXPECT_NE(problem.find(p.found), std::string::npos) << problem;
      EXPECT_NE(problem.find(". Удалите сессию — "), std::string::npos) << problem;
      EXPECT_TRUE(problem.ends_with(" Подготовленные файлы сессии (1) тоже уйдут в корзину.")) << problem;
      EXPECT_EQ(entry["project"], nullptr);
      EXPECT_EQ(app->invoke("session_open", {{"id", p.id}}).error, problem);
      EXPECT_EQ(status_of(*app)["session"], current);
    } else {
      // Its file reads; an entry beside it that the program will not open (a log, title, pin or archive
      // mark that is a link, a FIFO, a folder or a second name, a title that is not UTF-8) is said on its
      // row with its place, and the feed of a session whose log it is answers the same text.
      const bool said_beside = p.c->file != ".json";
      const std::string beside = entry.value("problem", "");
      if (said_beside)
        EXPECT_NE(beside.find("«" + (w.sessions / (p.id + p.c->file)).string() + "»"), std::string::npos) << entry;
      else
        EXPECT_FALSE(entry.contains("problem")) << entry;
      EXPECT_TRUE(ok_value(app->invoke("session_open", {{"id", p.id}})).is_string());
      EXPECT_EQ(status_of(*app)["session"], p.id);
      if (p.c->file == ".jsonl")
        EXPECT_EQ(app->invoke("session_log", {{"id", p.id}}).error, beside);
      else
        ok_value(app->invoke("session_log", {{"id", p.id}}));
      // Its review is the way out of what it prepared; then the delete works.
      EXPECT_EQ(app->invoke("session_delete", {{"id", p.id}}).error,
                "Сначала примите или отклоните файлы этой сессии");
      const std::string item = p.prepared.filename().string();
      if (p.c->file == ".jsonl") {
        // Review writes its outcome into the log: it refuses as the list does, and the row's way out
        // (which moves exactly the entry in trouble) comes first.
        EXPECT_EQ(app->invoke("review_reject", {{"items", Json::array({item})}, {"scope", p.id}}).error, beside);
        ASSERT_TRUE(entry.contains("clear")) << entry;
        ok_value(app->invoke("hidden_entry_clear", {{"path", entry["clear"]}}));
      }
      EXPECT_EQ(ok_value(app->invoke("review_reject", {{"items", Json::array({item})}, {"scope", p.id}})),
                Json::array({item}));
    }
    Json status = ok_value(app->invoke("session_delete", {{"id", p.id}}));
    left_unusable.erase(p.id);
    // The session that takes a deleted current one's place is never one that cannot be opened.
    const std::string after = status["session"];
    EXPECT_NE(after, p.id);
    EXPECT_FALSE(left_unusable.contains(after)) << after;
    for (const char* suffix : {".json", ".title", ".pin", ".archive", ".jsonl"}) {
      struct stat st;
      EXPECT_NE(::lstat((w.sessions / (p.id + suffix)).c_str(), &st), 0) << suffix;
    }
    EXPECT_FALSE(stdfs::exists(p.prepared));
    // What was prepared is in the trash, whole.
    bool kept = false;
    for (const auto& name : names_in(w.ws / ".kestrune" / "trash"))
      if (name.ends_with("_" + p.prepared.filename().string()))
        kept = slurp(w.ws / ".kestrune" / "trash" / name) == "черновик " + p.id;
    EXPECT_TRUE(kept);
    for (const auto& e : ok_value(app->invoke("session_list"))) EXPECT_NE(e["id"], p.id);
  }
  EXPECT_EQ(status_of(*app)["session"], "good");

  app.reset();
  app = std::make_unique<Kestrune>(launch(w.config(nullptr)));
  EXPECT_EQ(status_of(*app)["session"], "good");
  Json list = ok_value(app->invoke("session_list"));
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["id"], "good");
  for (const auto& p : planted) {
    SCOPED_TRACE(p.c->name + " (" + p.id + ")");
    EXPECT_EQ(slurp(p.outside), p.outside_before);
    struct stat st;
    ASSERT_EQ(::stat(p.outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
  }
}

// A sandbox whose session file is gone (removed by hand, or never written on a full disk) is no dead
// end: when it still holds prepared files the list shows it with what was found and the delete clears
// it; one holding nothing of the user's stays out of the list.
// A sessions folder the program does not enter (moved to another disk and linked back, a file in its
// place) lists nothing; the status says why with the hidden-folder text, whose way out clears it.
TEST(SessionStore, ASessionsFolderThatIsNotEnteredIsSaidInTheStatus) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& at, const stdfs::path& elsewhere)> make;
    std::string found;
  };
  const std::vector<Case> cases = {
      {"a link to another disk",
       [](auto& at, auto& elsewhere) { stdfs::create_directory_symlink(elsewhere, at); },
       "» — символическая ссылка"},
      {"a file in its place", [](auto& at, auto&) { spit(at, "x"); },
       "» — файл, а программе здесь нужна папка"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    const stdfs::path elsewhere = w.dir.path() / "elsewhere";
    stdfs::create_directories(elsewhere);
    spit(elsewhere / "s1.json",
         Json{{"id", "s1"}, {"title", "там"}, {"project", nullptr}, {"messages", Json::array()}}.dump());
    stdfs::create_directories(w.sessions.parent_path());
    c.make(w.sessions, elsewhere);
    Kestrune app(launch(w.config(nullptr)));
    Json status = status_of(app);
    const std::string problem = status.value("sessions_problem", "");
    EXPECT_TRUE(problem.starts_with("Служебная папка .kestrune: «" + w.sessions.string() + c.found))
        << problem;
    EXPECT_EQ(ok_value(app.invoke("session_list")), Json::array());
    ASSERT_TRUE(app.invoke("hidden_entry_clear", {{"path", w.sessions.string()}}).ok);
    EXPECT_TRUE(status_of(app)["sessions_problem"].is_null());
    EXPECT_TRUE(stdfs::exists(elsewhere / "s1.json"));
  }
}

TEST(SessionStore, ASandboxLeftWithoutItsSessionFileIsListedAndCanBeDeleted) {
  Workspace w;
  w.put("good", nullptr, 1'600'000'000);
  const stdfs::path prepared = w.sessions / "s1" / "out" / "notes.txt";
  spit(prepared, "черновик");
  spit(w.sessions / "s1.title", "Отчёт");
  spit(w.sessions / "s2" / "run" / "script.py", "print(1)");  // nothing prepared: not listed

  auto app = std::make_unique<Kestrune>(launch(w.config(nullptr)));
  const std::string text =
      "Файла сессии «.kestrune/sessions/s1.json» нет, а подготовленные ею файлы (1) остались в "
      "«.kestrune/sessions/s1». Удалите сессию — они уйдут в корзину .kestrune/trash.";
  Json entry;
  for (const auto& e : ok_value(app->invoke("session_list"))) {
    EXPECT_NE(e["id"], "s2");
    if (e["id"] == "s1") entry = e;
  }
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["problem"], text);
  EXPECT_EQ(entry["title"], "Отчёт");
  EXPECT_EQ(app->invoke("session_open", {{"id", "s1"}}).error, text);
  EXPECT_EQ(status_of(*app)["session"], "good");

  EXPECT_EQ(ok_value(app->invoke("session_delete", {{"id", "s1"}}))["session"], "good");
  EXPECT_FALSE(stdfs::exists(prepared));
  EXPECT_FALSE(stdfs::exists(w.sessions / "s1.title"));
  bool kept = false;
  for (const auto& name : names_in(w.ws / ".kestrune" / "trash"))
    if (name.ends_with("_notes.txt")) kept = slurp(w.ws / ".kestrune" / "trash" / name) == "черновик";
  EXPECT_TRUE(kept);
  app.reset();
  app = std::make_unique<Kestrune>(launch(w.config(nullptr)));
  for (const auto& e : ok_value(app->invoke("session_list"))) EXPECT_NE(e["id"], "s1");
}

TEST(SessionStore, StartUpClearsStaleTemporaryFilesFromTheSandboxes) {
  Workspace w;
  w.put("S", "p1", 1'700'000'000);
  const stdfs::path out = w.sessions / "S" / "out";
  spit(out / "docs" / "f3.txt", "prepared");
  const stdfs::path stale = out / "docs" / ".kestrune-tmp-00000000000000aa";
  spit(stale, "cut short by a crash");
  set_mtime(stale, 1'700'000'000);
  // Too recent to be sure nobody is writing it: it stays, and is still never offered.
  const stdfs::path recent = out / ".kestrune-tmp-00000000000000bb";
  spit(recent, "maybe being written");
  const stdfs::path users = w.ws / ".kestrune-tmp-00000000000000cc";
  spit(users, "in the user's own folder");
  set_mtime(users, 1'700'000'000);

  Kestrune app(launch(w.config("p1")));
  Json items = ok_value(app.invoke("review_list", {{"scope", "S"}}));
  ASSERT_EQ(items.size(), 1u) << items;
  EXPECT_EQ(items[0]["rel"], "docs/f3.txt");
  // The sweep runs in the background after start-up; wait for its effect.
  EXPECT_TRUE(eventually([&] { return !stdfs::exists(stale); }));
  EXPECT_TRUE(stdfs::exists(recent));
  EXPECT_TRUE(stdfs::exists(users));
}

}  // namespace
}  // namespace kestrune::e2e
