// A skills folder the settings name, in a bad state, as an ordinary user meets it: the program runs as
// nobody and the test, as root, plants the state (root's folder of 0600, 0644 or 0700, the user's own
// closed, a FIFO, a socket or a file in its place, a link to nothing or in a circle). Each row is said
// alike by the status's problem places (with the place and the command that mends it), the skills
// set-up and the skill tool, and after its way out (the command run as given, or the folder put back)
// the skill loads. Then the places the status hands on as fields under a configuration folder whose
// path holds " — " and «»: each command runs as given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/planting.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

constexpr unsigned kNobody = 65534;
const std::string kExtSkill = "---\nname: ext-skill\ndescription: Внешний навык\n---\nДелай по шагам.\n";

// Runs a command a text gave, as the user would in a terminal: its sudo part as root (the test is
// root), with USER set as a login sets it. Its exit status.
int run_given(const std::string& command) {
  std::string cmd = command;
  for (std::size_t at; (at = cmd.find("sudo ")) != std::string::npos;) cmd.erase(at, 5);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("USER", "nobody", 1);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const stdfs::path& p) {
  return "'" + p.string() + "'";
}

struct Row {
  std::string name;
  std::function<void(const stdfs::path& folder)> plant;
  // The command the status gives: the one that gives root's folder back (a "sudo" one naming the
  // folder), a chmod of the user's own, or none (the way out is then putting the folder back).
  enum { GiveBack, Chmod, None } command;
};

// The folder with its skill, made by root.
void skill_folder(const stdfs::path& folder) {
  stdfs::create_directories(folder / "ext-skill");
  write_text(folder / "ext-skill/SKILL.md", kExtSkill);
}

std::function<void(const stdfs::path&)> roots(mode_t mode) {
  return [mode](const stdfs::path& folder) {
    skill_folder(folder);
    give(folder, 0);
    ::chmod(folder.c_str(), mode);
  };
}

// Whether `command` gives root's `place` back: run with sudo, naming the place.
::testing::AssertionResult gives_back(const Json& command, const stdfs::path& place) {
  if (!command.is_string()) return ::testing::AssertionFailure() << "no command: " << command;
  const std::string text = command;
  if (!text.starts_with("sudo ") || text.find(quoted(place)) == std::string::npos)
    return ::testing::AssertionFailure() << text;
  return ::testing::AssertionSuccess();
}

std::vector<Row> rows() {
  return {
      {"roots_0600", roots(0600), Row::GiveBack},
      {"roots_0644", roots(0644), Row::GiveBack},
      {"roots_0700", roots(0700), Row::GiveBack},
      {"own_closed",
       [](const stdfs::path& folder) {
         skill_folder(folder);
         give(folder, kNobody);
         ::chmod(folder.c_str(), 0);
       },
       Row::Chmod},
      {"fifo", [](const stdfs::path& folder) { ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0); }, Row::None},
      {"socket", [](const stdfs::path& folder) { make_socket(folder); }, Row::None},
      {"file", [](const stdfs::path& folder) { write_text(folder, "не папка"); }, Row::None},
      {"dangling_link",
       [](const stdfs::path& folder) {
         stdfs::create_symlink(folder.parent_path() / "drive/skills", folder);
       },
       Row::None},
      {"loop", [](const stdfs::path& folder) { stdfs::create_symlink(folder.filename(), folder); },
       Row::None},
  };
}

class PlantedSkillsFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can plant another user's entries";
    ::chmod(tmp_.path().c_str(), 0755);
    ws_ = tmp_.path() / "ws";
    stdfs::create_directories(ws_);
    give(ws_, kNobody);
    // The settings' skills folder lies where the user keeps their own things; its path holds the signs
    // a text could be cut at.
    mine_ = tmp_.path() / "Дом — «мой»";
    stdfs::create_directories(mine_);
    give(mine_, kNobody);
    ext_ = mine_ / "skills";
  }

  void start(const std::map<std::string, std::string>& env = {},
             const std::function<void(const Kestrune&)>& before = {}) {
    LaunchOptions o;
    o.config_text = model_config(server_.base_url(), ws_,
                                 {{"onboarding_complete", true},
                                  {"skills_dirs", {ext_.string()}},
                                  {"enabled_skills", {"ext-skill"}},
                                  {"permissions", {{"skill", "allow"}}}})
                        .dump();
    o.run_as = kNobody;
    o.env = env;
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

  // The status's problem place of `kind`, null when it has none.
  Json place_of(const std::string& kind) {
    const Json places = status()["problem_places"];
    for (const auto& p : places)
      if (p["kind"] == kind) return p;
    return nullptr;
  }

  // The skill tool's answer to loading ext-skill in one run.
  std::string load_skill() {
    server_.push_chat(fakes::tool_call_reply({{"s1", "skill", Json{{"name", "ext-skill"}}.dump()}}));
    auto started =
        app_->invoke("agent_run", {{"task", "дело"}, {"attachments", Json::array()}, {"mode", "agent"}});
    if (!started.ok) return "refused: " + started.error;
    std::string output;
    std::size_t ends = 0;
    for (const auto& e : events_->wait_run_ends(++runs_, 120000)) {
      if (e["kind"] == "run_end") ++ends;
      if (ends + 1 == runs_ && e["kind"] == "tool_result") output = e["output"];
    }
    return output;
  }

  Json passed_over() {
    auto answer = app_->invoke("skills_passed_over", {{"rescan", true}});
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.value["entries"];
  }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_, mine_, ext_;
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::size_t runs_ = 0;
};

TEST_F(PlantedSkillsFolders, EachKindIsSaidWithItsPlaceAndItsWayOutWorks) {
  start();
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    row.plant(ext_);
    // The skills set-up, the status and the skill tool say the same problem, with the place and command.
    Json entry;
    const Json entries = passed_over();
    for (const auto& e : entries)
      if (e["path"] == ext_.string()) entry = e;
    ASSERT_TRUE(entry.is_object()) << "the folder is not among the passed over";
    const std::string problem = entry["reason"];
    EXPECT_NE(problem.find("«" + ext_.string() + "»"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("(os error"), std::string::npos) << problem;
    const Json place = place_of("skills_dir");
    ASSERT_TRUE(place.is_object()) << status()["problem_places"].dump();
    EXPECT_EQ(place["problem"], problem);
    EXPECT_EQ(place["place"], ext_.string());
    EXPECT_TRUE(place["clear"].is_null()) << place;
    switch (row.command) {
      case Row::GiveBack:
        EXPECT_TRUE(gives_back(place["command"], ext_));
        break;
      case Row::Chmod:
        EXPECT_EQ(place["command"], "chmod u+rwx " + quoted(ext_));
        break;
      case Row::None:
        EXPECT_TRUE(place["command"].is_null()) << place;
        break;
    }
    const std::string command = place["command"].is_string() ? place["command"].get<std::string>() : "";
    EXPECT_TRUE(command.empty() || problem.find(command) != std::string::npos) << problem;
    EXPECT_EQ(
        load_skill(),
        "ОШИБКА: скила `ext-skill` нет. Похожие: —. Навык может лежать в папке, которую программа не смогла "
        "просмотреть: " +
            problem);

    // The way out: the command run as given, else the folder put back in place of what stood there.
    if (!command.empty()) {
      ASSERT_EQ(run_given(command), 0) << command;
    } else {
      stdfs::remove(ext_);
      skill_folder(ext_);
      give(ext_, kNobody);
    }
    passed_over();
    EXPECT_TRUE(place_of("skills_dir").is_null()) << status()["problem_places"].dump();
    EXPECT_TRUE(load_skill().starts_with("# skill: ext-skill\n")) << row.name;
    stdfs::remove_all(ext_);
  }

  // A skill file of the folder closed to the user: the scan names the file and its command, and the tool
  // says the file, its place and its way out, never a bare system text.
  skill_folder(ext_);
  give(ext_, kNobody);
  const stdfs::path file = ext_ / "ext-skill/SKILL.md";
  ::chmod(file.c_str(), 0);
  passed_over();
  const std::string said = load_skill();
  EXPECT_EQ(said, "ОШИБКА: навык `ext-skill` не загружен: файл «" + file.string() +
                      "» закрыт для чтения. Верните себе права на него командой в терминале: chmod u+r " +
                      quoted(file) + ".");
  ASSERT_EQ(run_given("chmod u+r " + quoted(file)), 0);
  EXPECT_TRUE(load_skill().starts_with("# skill: ext-skill\n"));
  app_->terminate();
}

// The configuration folder and the global memory under a path that holds " — " and «»: the status hands
// on the place and the command as their texts' makers gave them, and each command runs as given.
TEST_F(PlantedSkillsFolders, PlacesAndCommandsAreHandedOnWholeUnderAnyPath) {
  const stdfs::path config_home = mine_ / "config";
  const stdfs::path folder = config_home / "ru.kestrune.desktop";
  start({{"XDG_CONFIG_HOME", config_home.string()}}, [&](const Kestrune& app) {
    stdfs::create_directories(folder);
    stdfs::copy_file(app.config_file(), folder / "config.json");
    give(config_home, kNobody);
    ::chmod(folder.c_str(), 0);
  });
  Json place = place_of("config");
  ASSERT_TRUE(place.is_object()) << status()["problem_places"].dump();
  EXPECT_EQ(place["place"], folder.string());
  EXPECT_EQ(place["command"], "chmod u+rwx " + quoted(folder));
  EXPECT_NE(place["problem"].get<std::string>().find(place["command"].get<std::string>()), std::string::npos);
  ASSERT_EQ(run_given(place["command"]), 0);
  EXPECT_TRUE(place_of("config").is_null()) << status()["problem_places"].dump();
  EXPECT_TRUE(status()["config_problem"].is_null());

  // The global memory's folder of root's in it.
  const stdfs::path memory = folder / "memory";
  stdfs::create_directories(memory);
  write_text(memory / "MEMORY.md", "- заметка\n");
  give(memory, 0);
  ::chmod(memory.c_str(), 0700);
  place = place_of("global_memory");
  ASSERT_TRUE(place.is_object()) << status()["problem_places"].dump();
  EXPECT_EQ(place["place"], memory.string());
  EXPECT_TRUE(gives_back(place["command"], memory));
  ASSERT_EQ(run_given(place["command"]), 0);
  EXPECT_TRUE(place_of("global_memory").is_null()) << status()["problem_places"].dump();

  // The inbox of root's is a problem place too, with its command.
  const stdfs::path inbox = ws_ / "inbox";
  stdfs::create_directories(inbox);
  give(inbox, 0);
  ::chmod(inbox.c_str(), 0755);
  place = place_of("inbox");
  ASSERT_TRUE(place.is_object()) << status()["problem_places"].dump();
  EXPECT_EQ(place["place"], inbox.string());
  EXPECT_TRUE(gives_back(place["command"], inbox));
  ASSERT_EQ(run_given(place["command"]), 0);
  EXPECT_TRUE(place_of("inbox").is_null()) << status()["problem_places"].dump();
  app_->terminate();
}

}  // namespace
}  // namespace kestrune::e2e
