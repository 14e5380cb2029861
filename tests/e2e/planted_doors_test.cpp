// Every place the program keeps, in a bad state, through every door that reaches it: one table of
// place × kind, each row planted by root while the program runs as an ordinary user (nobody, and a
// uid that has no name). Each row is judged the same by every door (the list, the status, a run,
// review, the memory tool and dialog, the skill tool and list, the configuration's save), its way out
// (the page's clearing, the dialog's setting aside, or the command its text gives, run here for real
// as root on the user's behalf) then works, and what the place held is still there after. One program
// serves every row of a place.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/planting.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

constexpr unsigned kNobody = 65534;
constexpr unsigned kNameless = 54321;  // no passwd entry: "$USER" names nobody
const std::string kNotes = "# Память Kestrune — общая\n\n- пишу отчёты по пятницам\n";
const std::string kSkill = "---\nname: rep\ndescription: Отчёты\n---\nПиши отчёты.\n";

// Runs a command a text gave, as the user would in a terminal: its sudo part as root (the test is
// root), the rest as the user, with USER set as a login sets it. Its exit status.
int run_given(const std::string& command, unsigned uid) {
  std::string cmd = command;
  for (std::size_t at; (at = cmd.find("sudo ")) != std::string::npos;) cmd.erase(at, 5);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("USER", uid == kNobody ? "nobody" : "", 1);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether `text` names `place` in the «…» form and holds no bare system text.
::testing::AssertionResult names(const std::string& text, const stdfs::path& place) {
  if (text.find("«" + place.string()) == std::string::npos)
    return ::testing::AssertionFailure() << "«" << place.string() << "» not in: " << text;
  if (text.starts_with("Нет такого файла") || text.find(": Нет такого файла") != std::string::npos ||
      text.find("Доступ запрещён (os error") == 0)
    return ::testing::AssertionFailure() << "bare: " << text;
  return ::testing::AssertionSuccess();
}

enum class Place { Session, GlobalMemory, WorkspaceMemory, Skill, Config };

// How the row's way out is taken.
enum class WayOut {
  Clear,     // hidden_entry_clear with the place the door gave
  SetAside,  // memory_set_aside
  Command,   // the command the text gives, run in a terminal
  Mend,      // only the user can (the configuration's folder on a drive not mounted): put back, restart
};

struct Row {
  Place place;
  std::string kind;
  // The entry planted, relative to the place's root (the session's folder in the sessions folder, the
  // memory folder, the workspace's hidden folder, the skill's folder, the configuration folder's parent).
  std::string at;
  std::function<void(const stdfs::path& at, unsigned user)> plant;
  WayOut way_out;
  // What must still be there after the way out, given the place it was planted at.
  std::function<void(const stdfs::path& at)> kept = {};
};

const auto kFifo = [](const stdfs::path& at, unsigned) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
const auto kSocket = [](const stdfs::path& at, unsigned) { make_socket(at); };
const auto kLoop = [](const stdfs::path& at, unsigned) { stdfs::create_symlink(at.filename(), at); };

// A file of root's with `mode`, holding `text`.
std::function<void(const stdfs::path&, unsigned)> roots_file(const std::string& text, mode_t mode) {
  return [=](const stdfs::path& at, unsigned) {
    stdfs::remove_all(at);
    write_text(at, text);
    give(at, 0);
    ::chmod(at.c_str(), mode);
  };
}

std::vector<Row> rows() {
  const auto keeps_link = [](const stdfs::path& at) {
    // The way out moved the link itself; where it led is untouched.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(at))) << at;
  };
  return {
      // A session's entries: what one run with sudo leaves, and what a prepared workspace may hold.
      {Place::Session, "root's 0755 out", "out",
       [](const stdfs::path& at, unsigned) {
         give(at, 0);
         ::chmod(at.c_str(), 0755);
       },
       WayOut::Command, [](const stdfs::path& at) { EXPECT_EQ(read_text(at / "report.md"), "отчёт"); }},
      {Place::Session, "root's 0644 session folder", "",
       [](const stdfs::path& at, unsigned) {
         give(at, 0);
         ::chmod(at.c_str(), 0644);
       },
       WayOut::Command, [](const stdfs::path& at) { EXPECT_EQ(read_text(at / "out/report.md"), "отчёт"); }},
      {Place::Session, "root's 0700 session folder", "",
       [](const stdfs::path& at, unsigned) {
         give(at, 0);
         ::chmod(at.c_str(), 0700);
       },
       WayOut::Command, [](const stdfs::path& at) { EXPECT_EQ(read_text(at / "out/report.md"), "отчёт"); }},
      {Place::Session, "a link out at the log", ".jsonl",
       [](const stdfs::path& at, unsigned) {
         stdfs::rename(at, at.string() + ".real");
         stdfs::create_symlink(at.filename().string() + ".real", at);
       },
       WayOut::Clear, keeps_link},
      {Place::Session, "a FIFO at the log", ".jsonl",
       [](const stdfs::path& at, unsigned u) {
         stdfs::remove(at);
         kFifo(at, u);
       },
       WayOut::Clear},
      {Place::Session, "a socket at the log", ".jsonl",
       [](const stdfs::path& at, unsigned u) {
         stdfs::remove(at);
         kSocket(at, u);
       },
       WayOut::Clear},

      // The global memory's file and folder.
      {Place::GlobalMemory, "a FIFO", "MEMORY.md", kFifo, WayOut::SetAside},
      {Place::GlobalMemory, "a socket", "MEMORY.md", kSocket, WayOut::SetAside},
      {Place::GlobalMemory, "a folder for the file", "MEMORY.md",
       [](const stdfs::path& at, unsigned) { stdfs::create_directories(at / "inner"); }, WayOut::SetAside},
      {Place::GlobalMemory, "a link in a circle", "MEMORY.md", kLoop, WayOut::SetAside},
      {Place::GlobalMemory, "a dangling link", "MEMORY.md",
       [](const stdfs::path& at, unsigned) { stdfs::create_symlink("/nonexistent-drive/MEMORY.md", at); },
       WayOut::SetAside},
      {Place::GlobalMemory, "mode 000", "MEMORY.md",
       [](const stdfs::path& at, unsigned u) {
         write_text(at, kNotes);
         give(at, u);
         ::chmod(at.c_str(), 0);
       },
       WayOut::SetAside, [](const stdfs::path& at) { EXPECT_EQ(read_text(at), kNotes); }},
      {Place::GlobalMemory, "root's 0600", "MEMORY.md", roots_file(kNotes, 0600), WayOut::Command,
       [](const stdfs::path& at) { EXPECT_EQ(read_text(at), kNotes); }},
      {Place::GlobalMemory, "not UTF-8", "MEMORY.md",
       [](const stdfs::path& at, unsigned u) {
         write_text(at, "- \xFF\xFE\n");
         give(at, u);
       },
       WayOut::SetAside},

      // The workspace's memory and the user's profile beside it.
      {Place::WorkspaceMemory, "a FIFO", "memory.md", kFifo, WayOut::Clear},
      {Place::WorkspaceMemory, "a link out", "memory.md",
       [](const stdfs::path& at, unsigned) { stdfs::create_symlink("/etc/hostname", at); }, WayOut::Clear},
      {Place::WorkspaceMemory, "root's 0600", "memory.md", roots_file("- заметка\n", 0600), WayOut::Clear},
      {Place::WorkspaceMemory, "a folder for the file", "memory.md",
       [](const stdfs::path& at, unsigned) { stdfs::create_directories(at / "inner"); }, WayOut::Clear},
      {Place::WorkspaceMemory, "not UTF-8", "memory.md",
       [](const stdfs::path& at, unsigned u) {
         write_text(at, "- \xFF\n");
         give(at, u);
       },
       WayOut::Clear},
      {Place::WorkspaceMemory, "USER.md not UTF-8", "USER.md",
       [](const stdfs::path& at, unsigned u) {
         write_text(at, "Аня \xFF\n");
         give(at, u);
       },
       WayOut::Clear},

      // A skill's own file in the workspace's skills folder.
      {Place::Skill, "a link", "SKILL.md",
       [](const stdfs::path& at, unsigned) {
         stdfs::remove(at);
         stdfs::create_symlink("/etc/hostname", at);
       },
       WayOut::Clear},
      {Place::Skill, "a FIFO", "SKILL.md",
       [](const stdfs::path& at, unsigned u) {
         stdfs::remove(at);
         kFifo(at, u);
       },
       WayOut::Clear},
      {Place::Skill, "closed", "SKILL.md", [](const stdfs::path& at, unsigned) { ::chmod(at.c_str(), 0); },
       WayOut::Clear},
      {Place::Skill, "root's 0600", "SKILL.md", roots_file(kSkill, 0600), WayOut::Command},
      {Place::Skill, "a folder", "SKILL.md",
       [](const stdfs::path& at, unsigned) {
         stdfs::remove(at);
         stdfs::create_directories(at);
       },
       WayOut::Clear},

      // The configuration folder on a drive that is not mounted.
      {Place::Config, "a dangling folder link", "ru.kestrune.desktop",
       [](const stdfs::path& at, unsigned) {
         stdfs::rename(at, at.string() + ".away");
         stdfs::create_symlink("drive/kestrune", at);
       },
       WayOut::Mend},
  };
}

struct Group {
  Place place;
  unsigned user;
  std::string name;
};

class PlantedDoors : public ::testing::TestWithParam<Group> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can plant another user's entries";
    user_ = GetParam().user;
    ::chmod(tmp_.path().c_str(), 0755);
    ws_ = tmp_.path() / "ws";
    stdfs::create_directories(ws_ / ".kestrune/skills/rep");
    write_text(ws_ / ".kestrune/skills/rep/SKILL.md", kSkill);
    give(ws_, user_);
    start();
  }

  void start(const std::function<void(const Kestrune&)>& before = {}) {
    LaunchOptions o;
    o.config_text = model_config(server_.base_url(), ws_,
                                 {{"onboarding_complete", true},
                                  {"enabled_skills", {"rep"}},
                                  {"permissions", {{"memory", "allow"}, {"skill", "allow"}}}})
                        .dump();
    o.run_as = user_;
    o.before_start = before;
    server_.set_chat_default(fakes::text_reply("Готово."));
    app_ = std::make_unique<Kestrune>(std::move(o));
    events_ = std::make_unique<EventStream>(*app_);
    runs_ = 0;
    ASSERT_TRUE(events_->wait_ready());
  }

  Json status() {
    auto s = app_->invoke("get_status");
    EXPECT_TRUE(s.ok) << s.error;
    return s.value;
  }

  // Runs the agent once with these tool calls; the tool outputs, or the run's refusal as the one item.
  // The model answers "Готово." by default; a run with calls is one the doors let through.
  std::vector<std::string> run(const std::vector<fakes::ScriptedCall>& calls) {
    if (!calls.empty()) server_.push_chat(fakes::tool_call_reply(calls));
    auto started = app_->invoke("agent_run", {{"task", "дело"}, {"attachments", Json::array()}, {"mode", "agent"}});
    if (!started.ok) return {"refused: " + started.error};
    return outputs_of_run();
  }

  std::vector<std::string> outputs_of_run() {
    std::vector<std::string> outputs;
    std::size_t ends = 0;
    for (const auto& e : events_->wait_run_ends(++runs_, 120000)) {
      if (e["kind"] == "run_end") ++ends;
      if (ends + 1 == runs_ && e["kind"] == "tool_result") outputs.push_back(e["output"]);
    }
    return outputs;
  }

  // The command the text gives (after "командой в терминале: "), up to its end.
  static std::string command_in(const std::string& text) {
    const std::string lead = "командой в терминале: ";
    const std::size_t at = text.find(lead);
    if (at == std::string::npos) return {};
    std::string cmd = text.substr(at + lead.size());
    // It ends where the sentence goes on (" — или …") or ends (a stop after its last quote).
    if (const std::size_t cut = cmd.find(" — "); cut != std::string::npos) cmd.resize(cut);
    if (const std::size_t cut = cmd.find("'. "); cut != std::string::npos) cmd.resize(cut + 1);
    // A give-back command ends in the closing of its find expression, "\)".
    if (const std::size_t cut = cmd.find("\\). "); cut != std::string::npos) cmd.resize(cut + 2);
    if (cmd.ends_with("'.") || cmd.ends_with("\\).")) cmd.pop_back();
    return cmd;
  }

  void take(WayOut way, const std::string& problem, const std::string& clear, const std::string& scope = {}) {
    if (way == WayOut::Clear) {
      ASSERT_FALSE(clear.empty()) << problem;
      auto cleared = app_->invoke("hidden_entry_clear", {{"path", clear}});
      ASSERT_TRUE(cleared.ok) << cleared.error;
      EXPECT_EQ(cleared.value.get<std::string>().find("убирать нечего"), std::string::npos) << cleared.value;
    } else if (way == WayOut::SetAside) {
      auto aside = app_->invoke("memory_set_aside", {{"scope", scope}});
      ASSERT_TRUE(aside.ok) << aside.error;
    } else if (way == WayOut::Command) {
      const std::string cmd = command_in(problem);
      ASSERT_FALSE(cmd.empty()) << problem;
      // A user without a name is named by number; "$USER" is given only where it names the user.
      if (user_ == kNameless) {
        EXPECT_EQ(cmd.find("$USER"), std::string::npos) << cmd;
      }
      EXPECT_EQ(run_given(cmd, user_), 0) << cmd;
    }
  }

  // The status hands the problem to the page as fields too: its kind, its place, its way out and the
  // command (problem_places).
  void expect_place(const std::string& kind, const std::string& problem, const Json& clear = nullptr) {
    const Json places = status()["problem_places"];
    for (const auto& p : places) {
      if (p["kind"] != kind || p["problem"] != problem) continue;
      EXPECT_NE(problem.find("«" + p["place"].get<std::string>() + "»"), std::string::npos) << p;
      const std::string command = command_in(problem);
      EXPECT_EQ(p["command"], command.empty() ? Json(nullptr) : Json(command)) << p;
      if (!clear.is_null()) EXPECT_EQ(p["clear"], clear) << p;
      return;
    }
    ADD_FAILURE() << kind << " not in problem_places: " << places.dump();
  }

  void sessions_rows(const std::vector<Row>& table);
  void global_memory_rows(const std::vector<Row>& table);
  void workspace_memory_rows(const std::vector<Row>& table);
  void skill_rows(const std::vector<Row>& table);
  void config_rows(const std::vector<Row>& table);

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_;
  unsigned user_ = kNobody;
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::size_t runs_ = 0;
};

void PlantedDoors::sessions_rows(const std::vector<Row>& table) {
  const stdfs::path sessions = ws_ / ".kestrune/sessions";
  for (const Row& row : table) {
    SCOPED_TRACE(row.kind);
    // A session of its own per row: one message, and a file waiting for review.
    auto made = app_->invoke("session_new");
    ASSERT_TRUE(made.ok) << made.error;
    const std::string id = made.value.get<std::string>();
    ASSERT_EQ(run({}), std::vector<std::string>{});
    stdfs::create_directories(sessions / id / "out");
    write_text(sessions / id / "out/report.md", "отчёт");
    give(sessions / id, user_);
    const stdfs::path at = row.at.starts_with(".") ? sessions / (id + row.at)
                           : row.at.empty()         ? sessions / id
                                                    : sessions / id / row.at;
    row.plant(at, user_);

    // The list, the status, a run and review say the same, with the place.
    Json listed;
    for (const auto& s : app_->invoke("session_list").value)
      if (s["id"] == id) listed = s;
    ASSERT_TRUE(listed.is_object()) << "the session is not listed";
    const std::string problem = listed.value("problem", "");
    EXPECT_TRUE(names(problem, at)) << listed;
    EXPECT_EQ(status()["session_problem"], problem);
    expect_place("session", problem, listed.contains("clear") ? listed["clear"] : Json(nullptr));
    EXPECT_EQ(run({}), std::vector<std::string>{"refused: " + problem});
    auto accepted = app_->invoke("review_accept", {{"scope", id}, {"items", {"report.md"}}});
    EXPECT_FALSE(accepted.ok);
    if (row.at == ".jsonl") {
      // Review writes its outcome into the log: refused as the list refuses it, and nothing moved.
      EXPECT_EQ(accepted.error, problem);
      auto rejected = app_->invoke("review_reject", {{"scope", id}, {"items", {"report.md"}}});
      EXPECT_EQ(rejected.error, problem);
      EXPECT_EQ(read_text(sessions / id / "out/report.md"), "отчёт");
    }
    // A link at the log is still the link: review wrote nothing through it nor over it.
    if (row.kind.starts_with("a link")) {
      EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(at)));
    }
    // The feed says the log's own trouble instead of an empty history.
    if (row.at == ".jsonl") {
      EXPECT_EQ(app_->invoke("session_log", {{"id", id}}).error, problem);
    }

    take(row.way_out, problem, listed.value("clear", ""));
    if (row.kept) row.kept(at);
    // The doors work again.
    for (const auto& s : app_->invoke("session_list").value)
      if (s["id"] == id) {
        EXPECT_FALSE(s.contains("problem")) << s;
      }
    EXPECT_TRUE(status()["session_problem"].is_null()) << status()["session_problem"];
    EXPECT_EQ(run({}), std::vector<std::string>{});
    EXPECT_TRUE(app_->invoke("session_log", {{"id", id}}).ok);
  }
}

void PlantedDoors::global_memory_rows(const std::vector<Row>& table) {
  const stdfs::path folder = app_->config_dir() / "memory";
  for (const Row& row : table) {
    SCOPED_TRACE(row.kind);
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    give(folder, user_);
    const stdfs::path at = folder / row.at;
    row.plant(at, user_);
    // The status, the dialog and the memory tool say the same problem with its place.
    const std::string problem = status()["memory"].value("problem", "");
    EXPECT_TRUE(names(problem, at)) << problem;
    expect_place("global_memory", problem);
    auto read = app_->invoke("memory_read", {{"scope", "global"}});
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, problem);
    const auto said = run({{"m1", "memory", Json{{"action", "search"}, {"scope", "global"}, {"query", "отчёты"}}.dump()}});
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "ОШИБКА: " + problem);
    take(row.way_out, problem, "", "global");
    if (row.kept) row.kept(at.parent_path() / at.filename());
    EXPECT_FALSE(status()["memory"].contains("problem")) << status()["memory"];
    const auto saved =
        run({{"m2", "memory", Json{{"action", "save"}, {"scope", "global"}, {"text", "таблицы в xlsx"}}.dump()}});
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], "запомнил") << saved[0];
  }
}

void PlantedDoors::workspace_memory_rows(const std::vector<Row>& table) {
  const stdfs::path hidden = ws_ / ".kestrune";
  for (const Row& row : table) {
    SCOPED_TRACE(row.kind);
    const stdfs::path at = hidden / row.at;
    stdfs::remove_all(at);
    row.plant(at, user_);
    const Json memory = status()["memory"];
    const std::string problem = memory.value("problem", "");
    EXPECT_TRUE(names(problem, at)) << memory;
    // Said in the «PLACE» — form the page finds the place in, and as fields with its way out.
    EXPECT_NE(problem.find("«" + at.string() + "» — "), std::string::npos) << problem;
    expect_place(row.at == "USER.md" ? "user_file" : "memory", problem, Json(at.string()));
    if (row.at == "memory.md") {
      EXPECT_NE(app_->invoke("memory_read", {{"scope", "workspace"}}).error.find(at.string()), std::string::npos);
      const auto said =
          run({{"m1", "memory", Json{{"action", "search"}, {"scope", "workspace"}, {"query", "x"}}.dump()}});
      ASSERT_EQ(said.size(), 1u);
      EXPECT_TRUE(said[0].starts_with("ОШИБКА: ")) << said[0];
      EXPECT_NE(said[0].find(at.string()), std::string::npos) << said[0];
    }
    take(row.way_out, problem, at.string());
    EXPECT_FALSE(status()["memory"].contains("problem")) << status()["memory"];
    const auto said = run({{"m2", "memory", Json{{"action", "search"}, {"scope", "workspace"}, {"query", "x"}}.dump()}});
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "ничего не найдено");
  }
}

void PlantedDoors::skill_rows(const std::vector<Row>& table) {
  const stdfs::path skill = ws_ / ".kestrune/skills/rep";
  for (const Row& row : table) {
    SCOPED_TRACE(row.kind);
    stdfs::create_directories(skill);
    write_text(skill / "SKILL.md", kSkill);
    give(skill, user_);
    const stdfs::path at = skill / row.at;
    row.plant(at, user_);
    auto passed = app_->invoke("skills_passed_over", {{"rescan", true}});
    ASSERT_TRUE(passed.ok) << passed.error;
    // skills_list shows the skill with its problem, and the skill tool answers that problem.
    Json listed;
    for (const auto& s : app_->invoke("skills_list").value)
      if (s["name"] == "rep") listed = s;
    ASSERT_TRUE(listed.is_object()) << "the skill is left out of skills_list";
    const std::string problem = listed.value("problem", "");
    EXPECT_TRUE(names(problem, at)) << listed;
    const auto said = run({{"s1", "skill", Json{{"name", "rep"}}.dump()}});
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "ОШИБКА: навык `rep` не загружен: " + problem);
    std::string clear;
    for (const auto& e : passed.value["entries"])
      if (e["path"] == at.string() && e["clear"].is_string()) clear = e["clear"];
    take(row.way_out, problem, clear);
    ASSERT_TRUE(app_->invoke("skills_passed_over", {{"rescan", true}}).ok);
    for (const auto& s : app_->invoke("skills_list").value)
      if (s["name"] == "rep") {
        EXPECT_FALSE(s.contains("problem")) << s;
      }
  }
}

void PlantedDoors::config_rows(const std::vector<Row>& table) {
  for (const Row& row : table) {
    SCOPED_TRACE(row.kind);
    // Started on a configuration folder that is a link to nothing (the drive it lies on not mounted):
    // said at start, and a save neither writes through it nor over it.
    events_.reset();
    app_->terminate();
    start([&](const Kestrune& app) { row.plant(app.config_dir(), user_); });
    const stdfs::path folder = app_->config_dir();
    Json s = status();
    const std::string problem = s["config_problem"].is_string() ? s["config_problem"].get<std::string>() : "";
    EXPECT_TRUE(names(problem, folder)) << problem;
    expect_place("config", problem);
    Json edited = s["config"];
    edited["workspace"] = ws_.string();
    edited["theme"] = "dark";
    auto saved = app_->invoke("save_config", {{"config", edited}});
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.error, problem);
    EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(folder)));
    EXPECT_FALSE(stdfs::exists(folder)) << "something was made where the link leads";
    // The drive back: the restarted program reads the settings kept there.
    events_.reset();
    app_->terminate();
    LaunchOptions o;
    o.run_as = user_;
    o.before_start = [&](const Kestrune& app) {
      // The same layout in the new program's folders: the link, and the drive it leads to.
      stdfs::create_directories(app.config_home() / "drive");
      stdfs::rename(app.config_dir(), app.config_home() / "drive/kestrune");
      stdfs::create_symlink("drive/kestrune", app.config_dir());
      give(app.config_home(), user_);
    };
    o.config_text = model_config(server_.base_url(), ws_, {{"onboarding_complete", true}}).dump();
    app_ = std::make_unique<Kestrune>(std::move(o));
    s = status();
    EXPECT_TRUE(s["config_problem"].is_null()) << s["config_problem"];
    EXPECT_EQ(s["config"]["onboarding_complete"], true);
    edited = s["config"];
    edited["theme"] = "dark";
    saved = app_->invoke("save_config", {{"config", edited}});
    EXPECT_TRUE(saved.ok) << saved.error;
  }
}

TEST_P(PlantedDoors, EveryDoorSaysItAndTheWayOutWorks) {
  std::vector<Row> table;
  for (auto& row : rows())
    if (row.place == GetParam().place) table.push_back(std::move(row));
  switch (GetParam().place) {
    case Place::Session:
      sessions_rows(table);
      break;
    case Place::GlobalMemory:
      global_memory_rows(table);
      break;
    case Place::WorkspaceMemory:
      workspace_memory_rows(table);
      break;
    case Place::Skill:
      skill_rows(table);
      break;
    case Place::Config:
      config_rows(table);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, PlantedDoors,
    ::testing::Values(Group{Place::Session, kNobody, "sessions"}, Group{Place::Session, kNameless, "sessions_nameless"},
                      Group{Place::GlobalMemory, kNobody, "global_memory"},
                      Group{Place::GlobalMemory, kNameless, "global_memory_nameless"},
                      Group{Place::WorkspaceMemory, kNobody, "workspace_memory"},
                      Group{Place::Skill, kNobody, "skill"}, Group{Place::Config, kNobody, "config"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::e2e
