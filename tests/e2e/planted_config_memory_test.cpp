// What an ordinary user meets at the program's own places outside the sessions: the configuration folder
// and file, the global and the workspace memory, the workspace's skills folder and its inbox, each in a
// bad state (another user's, closed, a FIFO, a socket or a folder where a file belongs, a link in a
// circle). The program runs as nobody and the test, as root, plants the state. Each row checks the text
// (the place and what to do, never a bare system text), the way out, and what must still be there after
// it: the user's key and provider, the memory notes, the skills, the files.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/planting.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

using namespace std::string_literals;

constexpr unsigned kNobody = 65534;
const std::string kBareAccess = "Доступ запрещён (os error 13)";
const std::string kBareInvalid = "Недопустимый аргумент (os error 22)";
const std::string kNotes = "# Память Kestrune — общая\n\n- пишу отчёты по пятницам\n";

std::string give_back(const stdfs::path& place) {
  return give_back_command(place);
}

// Whether `text` is said with its place and holds no bare system text.
::testing::AssertionResult names(const std::string& text, const stdfs::path& place) {
  if (text.find(place.string()) == std::string::npos)
    return ::testing::AssertionFailure() << "«" << place.string() << "» not in: " << text;
  for (const auto& bare : {kBareAccess, kBareInvalid}) {
    if (text == bare || text.ends_with(": " + bare)) return ::testing::AssertionFailure() << "bare: " << text;
  }
  // A capital letter (Latin, or Cyrillic А-Я and Ё), or a quoted place.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  const bool capital = (byte(0) >= 'A' && byte(0) <= 'Z') ||
                       (byte(0) == 0xD0 && ((byte(1) >= 0x90 && byte(1) <= 0xAF) || byte(1) == 0x81)) ||
                       text.starts_with("«");
  if (!capital) return ::testing::AssertionFailure() << "does not begin with a capital: " << text;
  return ::testing::AssertionSuccess();
}

// A row's name as gtest takes it: letters and digits, the rest as underscores.
std::string label(const std::string& name) {
  std::string out;
  for (unsigned char c : name) out += std::isalnum(c) ? static_cast<char>(c) : '_';
  return out;
}

// The entries of `dir` whose names begin with `prefix`.
std::vector<stdfs::path> entries_beginning(const stdfs::path& dir, const std::string& prefix) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

class PlantedConfigMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can leave root's entries to another user";
    ::chmod(tmp_.path().c_str(), 0755);
    ws_ = tmp_.path() / "ws";
    stdfs::create_directories(ws_ / ".kestrune/skills/rep");
    write_text(ws_ / ".kestrune/skills/rep/SKILL.md",
               "---\nname: rep\ndescription: Отчёты\n---\nПиши отчёты.\n");
    give(ws_, kNobody);
  }

  Json config() const {
    return model_config(server_.base_url(), ws_,
                        {{"onboarding_complete", true}, {"enabled_skills", {"rep"}}});
  }

  void start(const std::function<void(const Kestrune&)>& before = {}) {
    LaunchOptions o;
    o.config_text = config().dump();
    o.run_as = kNobody;
    o.before_start = before;
    app_ = std::make_unique<Kestrune>(std::move(o));
    // The program really is the ordinary user: root would pass every folder these rows close.
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(app_->pid())).c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kNobody);
  }

  Json status() {
    auto s = app_->invoke("get_status");
    EXPECT_TRUE(s.ok) << s.error;
    return s.value;
  }
  stdfs::path memory_dir() const { return app_->config_dir() / "memory"; }
  stdfs::path memory_file() const { return memory_dir() / "MEMORY.md"; }

  // The user's settings are the ones the file holds: the key and the provider.
  void expect_users_settings(const Json& config) {
    EXPECT_EQ(config["active"], "openai") << config.dump();
    EXPECT_EQ(config["providers"]["openai"]["api_key"], "key") << config.dump();
    EXPECT_EQ(config["workspace"], ws_.string()) << config.dump();
  }
  void expect_users_file() {
    const Json stored = Json::parse(read_text(app_->config_file()));
    expect_users_settings(stored);
    EXPECT_TRUE(entries_beginning(app_->config_dir(), "config.json.broken-").empty());
  }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_;
  std::unique_ptr<Kestrune> app_;
};

// The configuration folder of root's at start, given back with the command its text gives while the
// program runs: the settings are read again at the next look, and neither finishing the set-up nor a
// save sets the user's file aside or writes the defaults over it.
struct ConfigRow {
  std::string name;
  std::function<void(const stdfs::path&folder, const stdfs::path&file)> plant, mend;
  std::function<std::string(const stdfs::path& folder, const stdfs::path& file)> said;  // what the text holds
  std::string first;     // the first command after mending: get_status, onboarding_finish or save_config
  bool at_file = false;  // the text names the file, else the folder
};

std::vector<ConfigRow> config_rows() {
  return {
      {"root's folder, then a status",
       [](const auto& folder, const auto&) {
         give(folder, 0);
         ::chmod(folder.c_str(), 0700);
       },
       [](const auto& folder, const auto&) { give(folder, kNobody); },
       [](const auto& folder, const auto&) { return give_back(folder); }, "get_status"},
      {"root's folder, then finishing the set-up",
       [](const auto& folder, const auto&) {
         give(folder, 0);
         ::chmod(folder.c_str(), 0700);
       },
       [](const auto& folder, const auto&) { give(folder, kNobody); },
       [](const auto& folder, const auto&) { return give_back(folder); }, "onboarding_finish"},
      {"our own file closed, then a save", [](const auto&, const auto& file) { ::chmod(file.c_str(), 0); },
       [](const auto&, const auto& file) { ::chmod(file.c_str(), 0600); },
       [](const auto&, const auto& file) { return "chmod u+rw '" + file.string() + "'"; }, "save_config",
       true},
      {"root's file, then finishing the set-up",
       [](const auto&, const auto& file) {
         give(file, 0);
         ::chmod(file.c_str(), 0600);
       },
       [](const auto&, const auto& file) { give(file, kNobody); },
       [](const auto&, const auto& file) { return give_back(file); }, "onboarding_finish", true},
  };
}

class ConfigGivenBack : public PlantedConfigMemory, public ::testing::WithParamInterface<ConfigRow> {};

TEST_P(ConfigGivenBack, IsReadAgainAndNeverWrittenOver) {
  const ConfigRow& row = GetParam();
  {
    start([&](const Kestrune& app) { row.plant(app.config_dir(), app.config_file()); });
    const stdfs::path folder = app_->config_dir(), file = app_->config_file();
    Json s = status();
    const std::string problem = s["config_problem"].is_string() ? s["config_problem"].get<std::string>() : "";
    const stdfs::path place = row.at_file ? file : folder;
    EXPECT_TRUE(names(problem, place));
    EXPECT_NE(problem.find(row.said(folder, file)), std::string::npos) << problem;
    EXPECT_EQ(s["config"]["onboarding_complete"], false);
    // A save while it cannot be read is refused with the place, and nothing is made over the file.
    Json edited = s["config"];
    edited["workspace"] = ws_.string();
    auto refused = app_->invoke("save_config", {{"config", edited}});
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(names(refused.error, place));
    EXPECT_NE(refused.error.find(row.said(folder, file)), std::string::npos) << refused.error;

    row.mend(folder, file);
    if (row.first == "get_status") {
      s = status();
      EXPECT_TRUE(s["config_problem"].is_null()) << s["config_problem"];
      expect_users_settings(s["config"]);
      EXPECT_EQ(s["config"]["onboarding_complete"], true);
      // The skills of the workspace the settings name are there again.
      ASSERT_TRUE(eventually([&] { return status()["skills"].value("count", 0) >= 1; }))
          << status()["skills"].dump();
    } else if (row.first == "onboarding_finish") {
      auto finished = app_->invoke("onboarding_finish",
                                   {{"profile", {{"name", "Аня"}, {"domain", "Финансы"}, {"about", ""}}},
                                    {"selected", Json::array()}});
      ASSERT_TRUE(finished.ok) << finished.error;
      expect_users_settings(finished.value["config"]);
      EXPECT_EQ(finished.value["config"]["profile"]["name"], "Аня");
    } else {
      // The page's draft was made from the defaults: refused once, and the settings shown are the file's.
      auto again = app_->invoke("save_config", {{"config", edited}});
      ASSERT_FALSE(again.ok);
      EXPECT_TRUE(names(again.error, file));
      EXPECT_NE(again.error.find("снова читается"), std::string::npos) << again.error;
      s = status();
      expect_users_settings(s["config"]);
      Json mine = s["config"];
      mine["theme"] = "dark";
      auto saved = app_->invoke("save_config", {{"config", mine}});
      ASSERT_TRUE(saved.ok) << saved.error;
      EXPECT_EQ(Json::parse(read_text(file))["theme"], "dark");
    }
    expect_users_file();
    EXPECT_TRUE(status()["config_problem"].is_null());
    app_->terminate();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ConfigGivenBack, ::testing::ValuesIn(config_rows()),
                         [](const auto& info) { return label(info.param.name); });

// The global memory's file or folder in a bad state: the dialog and the memory pill say it with the
// place and what to do, and the way out works once: it keeps what it moved, the next read is clean,
// the next save goes through, and nothing is offered again.
struct MemoryRow {
  std::string name;
  bool folder;  // planted at the memory folder's place, not the file's
  std::function<void(const stdfs::path& at)> plant;
  std::function<void(const stdfs::path& kept)> kept;  // what must be there after the way out
  bool rights = false;  // the way out gives the rights back and the notes stay in place
};

std::vector<MemoryRow> memory_rows() {
  const auto fifo = [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  const auto loop = [](const stdfs::path& at) { stdfs::create_symlink(at.filename(), at); };
  return {
      {"a FIFO at the file", false, fifo, [](const auto& kept) { EXPECT_TRUE(stdfs::is_fifo(kept)); }},
      {"a socket at the file", false, make_socket,
       [](const auto& kept) { EXPECT_TRUE(stdfs::is_socket(kept)); }},
      {"a folder at the file", false,
       [](const auto& at) {
         stdfs::create_directories(at);
         write_text(at / "inside.md", "- в папке\n");
       },
       [](const auto& kept) { EXPECT_EQ(read_text(kept / "inside.md"), "- в папке\n"); }},
      {"a link in a circle at the file", false, loop,
       [](const auto& kept) { EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(kept))); }},
      {"our own file closed", false,
       [](const auto& at) {
         write_text(at, kNotes);
         ::chmod(at.c_str(), 0);
       },
       [](const auto& kept) { EXPECT_EQ(read_text(kept), kNotes); }, true},
      {"a FIFO at the folder", true, fifo, [](const auto& kept) { EXPECT_TRUE(stdfs::is_fifo(kept)); }},
      {"a file at the folder", true, [](const auto& at) { write_text(at, "не папка"); },
       [](const auto& kept) { EXPECT_EQ(read_text(kept), "не папка"); }},
      {"a link in a circle at the folder", true, loop,
       [](const auto& kept) { EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(kept))); }},
      {"our own folder closed", true,
       [](const auto& at) {
         stdfs::create_directories(at);
         write_text(at / "MEMORY.md", kNotes);
         ::chmod(at.c_str(), 0);
       },
       [](const auto& kept) { EXPECT_EQ(read_text(kept / "MEMORY.md"), kNotes); }, true},
      {"root's folder", true,
       [](const auto& at) {
         stdfs::create_directories(at);
         write_text(at / "MEMORY.md", kNotes);
         give(at, 0);
         ::chmod(at.c_str(), 0700);
       },
       [](const auto& kept) { EXPECT_EQ(read_text(kept / "MEMORY.md"), kNotes); }},
  };
}

class GlobalMemory : public PlantedConfigMemory, public ::testing::WithParamInterface<MemoryRow> {};

TEST_P(GlobalMemory, IsSaidAndItsWayOutKeepsWhatItMoved) {
  const MemoryRow& row = GetParam();
  {
    start([&](const Kestrune& app) {
      const stdfs::path folder = app.config_dir() / "memory";
      if (!row.folder) {
        stdfs::create_directories(folder);
        give(folder, kNobody);
      }
      const stdfs::path at = row.folder ? folder : folder / "MEMORY.md";
      row.plant(at);
      if (row.name != "root's folder") give(at, kNobody);
    });
    const stdfs::path at = row.folder ? memory_dir() : memory_file();
    const Json memory = status()["memory"];
    EXPECT_TRUE(names(memory.value("problem", ""), at)) << memory.dump();
    auto read = app_->invoke("memory_read", {{"scope", "global"}});
    ASSERT_FALSE(read.ok) << read.value.dump();
    EXPECT_TRUE(names(read.error, at));
    EXPECT_EQ(read.error.find("(os error"), std::string::npos) << read.error;
    EXPECT_NE(read.error.find(row.rights ? "кнопкой «Вернуть права» в окне памяти"
                                         : "кнопкой «Отложить» в окне памяти"),
              std::string::npos)
        << read.error;

    // The way out, once.
    auto out = app_->invoke("memory_set_aside", {{"scope", "global"}});
    ASSERT_TRUE(out.ok) << out.error;
    const std::string said = out.value.get<std::string>();
    EXPECT_TRUE(names(said, at));
    if (row.rights) {
      row.kept(at);
      auto again = app_->invoke("memory_read", {{"scope", "global"}});
      ASSERT_TRUE(again.ok) << again.error;
      EXPECT_EQ(again.value["text"], kNotes);
    } else {
      const auto moved = entries_beginning(at.parent_path(), at.filename().string() + "-");
      ASSERT_EQ(moved.size(), 1u) << said;
      EXPECT_TRUE(moved[0].string().ends_with(".old")) << moved[0];
      EXPECT_NE(said.find(moved[0].string()), std::string::npos) << said;
      row.kept(moved[0]);
    }
    EXPECT_FALSE(status()["memory"].contains("problem")) << status()["memory"].dump();
    auto fresh = app_->invoke("memory_read", {{"scope", "global"}});
    ASSERT_TRUE(fresh.ok) << fresh.error;
    auto saved = app_->invoke("memory_save", {{"scope", "global"},
                                              {"text", fresh.value["text"].get<std::string>() + "- ещё\n"},
                                              {"revision", fresh.value["revision"]}});
    ASSERT_TRUE(saved.ok) << saved.error;
    // Nothing is offered again: a second way out has nothing to take.
    EXPECT_FALSE(app_->invoke("memory_set_aside", {{"scope", "global"}}).ok);
    EXPECT_EQ(entries_beginning(at.parent_path(), at.filename().string() + "-").size(), row.rights ? 0u : 1u);
    app_->terminate();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, GlobalMemory, ::testing::ValuesIn(memory_rows()),
                         [](const auto& info) { return label(info.param.name); });

// The configuration folder replaced by a FIFO: the memory dialog, whose global memory lies in it, names
// the folder and what stands there, as the status does, never the bare "Это не папка".
TEST_F(PlantedConfigMemory, AFifoAtTheConfigurationFolderIsNamedByTheMemoryDialog) {
  start([](const Kestrune& app) {
    stdfs::remove_all(app.config_dir());
    ASSERT_EQ(::mkfifo(app.config_dir().c_str(), 0600), 0);
    give(app.config_dir(), kNobody);
  });
  const stdfs::path folder = app_->config_dir();
  EXPECT_TRUE(names(status().value("config_problem", ""), folder));
  auto read = app_->invoke("memory_read", {{"scope", "global"}});
  ASSERT_FALSE(read.ok) << read.value.dump();
  EXPECT_TRUE(names(read.error, folder));
  EXPECT_EQ(read.error.find("(os error"), std::string::npos) << read.error;
  auto saved = app_->invoke("memory_save", {{"scope", "global"}, {"text", "- урок\n"}, {"revision", ""}});
  ASSERT_FALSE(saved.ok);
  EXPECT_TRUE(names(saved.error, folder));
  EXPECT_EQ(saved.error.find("(os error"), std::string::npos) << saved.error;
  EXPECT_TRUE(stdfs::is_fifo(folder));
  app_->terminate();
}

// The configuration folder a link to itself: said at start as the configuration folder's problem (the
// global memory in it is not blamed), nothing is saved over it and the set-up is not finished on the
// defaults; the way out its text gives (removing the link) works, and the next save makes the folder.
TEST_F(PlantedConfigMemory, AConfigurationFolderInACircleIsSaidAndNeverSavedOver) {
  start([](const Kestrune& app) {
    stdfs::remove_all(app.config_dir());
    stdfs::create_symlink(app.config_dir().filename(), app.config_dir());
    give(app.config_dir(), kNobody);
  });
  const stdfs::path folder = app_->config_dir();
  Json s = status();
  const std::string problem = s.value("config_problem", "");
  EXPECT_TRUE(names(problem, folder));
  EXPECT_NE(problem.find("ведёт по кругу"), std::string::npos) << problem;
  EXPECT_NE(problem.find("rm '" + folder.string() + "'"), std::string::npos) << problem;
  for (const auto& place : s["problem_places"]) EXPECT_NE(place["kind"], "global_memory") << place.dump();
  if (s["memory"].contains("problem")) EXPECT_TRUE(names(s["memory"]["problem"], folder));

  Json edited = s["config"];
  edited["workspace"] = ws_.string();
  auto saved = app_->invoke("save_config", {{"config", edited}});
  ASSERT_FALSE(saved.ok);
  EXPECT_TRUE(names(saved.error, folder)) << saved.error;
  auto finished = app_->invoke(
      "onboarding_finish",
      {{"profile", {{"name", "Аня"}, {"domain", ""}, {"about", ""}}}, {"selected", Json::array()}});
  ASSERT_FALSE(finished.ok);
  EXPECT_TRUE(names(finished.error, folder)) << finished.error;
  EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(folder)));

  // The way out, as the text gives it.
  stdfs::remove(folder);
  s = status();
  EXPECT_TRUE(s["config_problem"].is_null()) << s["config_problem"];
  saved = app_->invoke("save_config", {{"config", edited}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(folder)));
  EXPECT_EQ(Json::parse(read_text(app_->config_file()))["workspace"], ws_.string());
  app_->terminate();
}

// Root's entries in the way of a memory command, and a scope that is no scope: said with the place and
// the command, and the scope never echoed with its raw bytes.
TEST_F(PlantedConfigMemory, RootsFoldersAroundTheMemoryAreSaidWithTheCommand) {
  // The configuration folder of root's: the global tab names it and the command that gives it back.
  start([](const Kestrune& app) {
    give(app.config_dir(), 0);
    ::chmod(app.config_dir().c_str(), 0700);
  });
  auto read = app_->invoke("memory_read", {{"scope", "global"}});
  ASSERT_FALSE(read.ok);
  EXPECT_TRUE(names(read.error, app_->config_dir()));
  EXPECT_NE(read.error.find(give_back(app_->config_dir())), std::string::npos) << read.error;
  EXPECT_EQ(read.error.find("кнопкой «Отложить»"), std::string::npos) << read.error;
  EXPECT_TRUE(names(status()["memory"].value("problem", ""), app_->config_dir()));

  // A scope with a NUL and a byte that is not UTF-8 in it.
  for (const char* command : {"memory_read", "memory_set_aside"}) {
    auto odd = app_->invoke(command, {{"scope", "glo\0bal"s}});
    ASSERT_FALSE(odd.ok);
    EXPECT_EQ(odd.error.find('\0'), std::string::npos) << command;
    EXPECT_NE(odd.error.find("glo\\x00bal"), std::string::npos) << odd.error;
    EXPECT_TRUE(odd.error.starts_with("Неизвестная память")) << odd.error;
  }
  app_->terminate();

  // The workspace's hidden folder of root's, left open to reading: saving its memory names it.
  start([&](const Kestrune&) {
    write_text(ws_ / ".kestrune/memory.md", "- заметка\n");
    give(ws_ / ".kestrune", 0);
    ::chmod((ws_ / ".kestrune").c_str(), 0755);
  });
  auto doc = app_->invoke("memory_read", {{"scope", "workspace"}});
  ASSERT_TRUE(doc.ok) << doc.error;
  auto saved = app_->invoke(
      "memory_save",
      {{"scope", "workspace"}, {"text", "- заметка\n- ещё\n"}, {"revision", doc.value["revision"]}});
  ASSERT_FALSE(saved.ok);
  EXPECT_TRUE(names(saved.error, ws_ / ".kestrune"));
  EXPECT_NE(saved.error.find(give_back(ws_ / ".kestrune")), std::string::npos) << saved.error;
  EXPECT_EQ(read_text(ws_ / ".kestrune/memory.md"), "- заметка\n");
  app_->terminate();
}

// Root's folder among the workspace's skills: its way out sets it aside once, and the next scan neither
// lists what was set aside nor loses the skills beside it.
TEST_F(PlantedConfigMemory, ASkillFolderSetAsideIsNeverOfferedAgain) {
  const stdfs::path mine = ws_ / ".kestrune/skills/mine";
  start([&](const Kestrune&) {
    stdfs::create_directories(mine);
    write_text(mine / "SKILL.md", "---\nname: mine\ndescription: Моё\n---\nМоё.\n");
    give(mine, 0);
    ::chmod(mine.c_str(), 0700);
  });
  const auto passed_over = [&] {
    auto answer = app_->invoke("skills_passed_over", {{"rescan", true}});
    EXPECT_TRUE(answer.ok) << answer.error;
    std::vector<std::string> paths;
    for (const auto& e : answer.value["entries"]) paths.push_back(e["path"]);
    return paths;
  };
  const auto before = passed_over();
  ASSERT_NE(std::find(before.begin(), before.end(), mine.string()), before.end())
      << ::testing::PrintToString(before);
  EXPECT_EQ(status()["skills"]["count"], 1);
  auto cleared = app_->invoke("hidden_entry_clear", {{"path", mine.string()}});
  ASSERT_TRUE(cleared.ok) << cleared.error;
  // Rescanned twice: what was set aside is never listed (and offered) again, and the skill beside it stays.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(passed_over().empty()) << ::testing::PrintToString(passed_over());
    EXPECT_EQ(status()["skills"]["count"], 1);
  }
  // Whatever the way out did with it, root's folder and its skill are kept (set aside or in the trash).
  std::set<std::string> kept;
  for (const auto& e : stdfs::recursive_directory_iterator(ws_ / ".kestrune"))
    if (e.path().filename() == "SKILL.md") kept.insert(read_text(e.path()));
  EXPECT_TRUE(kept.contains("---\nname: mine\ndescription: Моё\n---\nМоё.\n"));
  app_->terminate();
}

// The workspace's inbox in a bad state: paste and attach name it, with the command for root's folder and
// the hidden folder's way out for the rest; the user's own closed inbox is simply opened again.
struct InboxRow {
  std::string name;
  std::function<void(const stdfs::path& inbox, const stdfs::path& elsewhere)> plant;
  std::function<std::string(const stdfs::path& inbox)> holds;  // what the text holds besides the place
  bool works = false;                                          // the program mends it itself
};

std::vector<InboxRow> inbox_rows() {
  const auto fault = [](std::string what) {
    return [what](const stdfs::path& inbox) {
      return "Папка вложений inbox: «" + inbox.string() + "» — " + what;
    };
  };
  return {
      {"root's folder",
       [](const auto& inbox, const auto&) {
         stdfs::create_directories(inbox);
         write_text(inbox / "old.txt", "старое");
         give(inbox, 0);
         ::chmod(inbox.c_str(), 0755);
       },
       [](const auto& inbox) { return give_back(inbox); }},
      {"a file", [](const auto& inbox, const auto&) { write_text(inbox, "не папка"); }, fault("файл")},
      {"a FIFO", [](const auto& inbox, const auto&) { ASSERT_EQ(::mkfifo(inbox.c_str(), 0600), 0); },
       fault("именованный канал (FIFO)")},
      {"a link to nothing",
       [](const auto& inbox, const auto& elsewhere) { stdfs::create_symlink(elsewhere / "nowhere", inbox); },
       fault("ссылка, которая никуда не ведёт")},
      {"a link leading out of the workspace",
       [](const auto& inbox, const auto& elsewhere) { stdfs::create_symlink(elsewhere, inbox); },
       fault("ссылка, которая ведёт за рабочую папку")},
      {"our own folder closed",
       [](const auto& inbox, const auto&) {
         stdfs::create_directories(inbox);
         write_text(inbox / "old.txt", "старое");
         ::chmod(inbox.c_str(), 0);
       },
       [](const auto&) { return std::string(); }, true},
  };
}

class InboxPlanted : public PlantedConfigMemory, public ::testing::WithParamInterface<InboxRow> {};

TEST_P(InboxPlanted, InABadStateIsNamedWithItsWayOut) {
  const InboxRow& row = GetParam();
  const stdfs::path inbox = ws_ / "inbox";
  const stdfs::path outside = tmp_.path() / "report.txt";
  write_text(outside, "отчёт");
  give(outside, kNobody);
  {
    start([&](const Kestrune&) {
      row.plant(inbox, tmp_.path());
      if (row.name != "root's folder") give(inbox, kNobody);
    });
    auto pasted = app_->invoke_bytes("import_bytes", {{"name", "a.txt"}}, "вставка");
    auto attached = app_->invoke("import_files", {{"paths", {outside.string(), outside.string() + "2"}}});
    ASSERT_TRUE(attached.ok) << attached.error;
    if (row.works) {
      ASSERT_TRUE(pasted.ok) << pasted.error;
      EXPECT_EQ(read_text(ws_ / pasted.value.get<std::string>()), "вставка");
      EXPECT_EQ(attached.value["files"].size(), 1u) << attached.value.dump();
      EXPECT_EQ(read_text(inbox / "old.txt"), "старое");
    } else {
      ASSERT_FALSE(pasted.ok);
      EXPECT_TRUE(names(pasted.error, inbox));
      EXPECT_NE(pasted.error.find(row.holds(inbox)), std::string::npos) << pasted.error;
      ASSERT_EQ(attached.value["errors"].size(), 2u) << attached.value.dump();
      const std::string error = attached.value["errors"][0];
      EXPECT_TRUE(error.starts_with("report.txt — ")) << error;
      EXPECT_NE(error.find(row.holds(inbox)), std::string::npos) << error;
      EXPECT_EQ(error.find(kBareAccess), std::string::npos) << error;
    }
    app_->terminate();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, InboxPlanted, ::testing::ValuesIn(inbox_rows()),
                         [](const auto& info) { return label(info.param.name); });

// The workspace's memory file whose bytes are not UTF-8 text: the memory pill says it as the dialog
// does, with the place and what to do, instead of counting nothing without a word.
TEST_F(PlantedConfigMemory, AWorkspaceMemoryThatIsNotUtf8IsSaidByTheStatus) {
  const stdfs::path file = ws_ / ".kestrune/memory.md";
  start([&](const Kestrune&) {
    write_text(file, "- \xFF\xFE заметка\n");
    give(file, kNobody);
  });
  auto read = app_->invoke("memory_read", {{"scope", "workspace"}});
  ASSERT_FALSE(read.ok);
  EXPECT_TRUE(read.error.starts_with("Не удалось прочитать память: ")) << read.error;
  const Json memory = status()["memory"];
  EXPECT_EQ(memory["workspace"], 0) << memory.dump();
  // Both name the file and its cause; the status's text is the judge's, with the way out it offers.
  const std::string problem = memory.value("problem", "");
  EXPECT_NE(problem.find("UTF-8"), std::string::npos) << memory.dump();
  EXPECT_TRUE(names(problem, file)) << problem;
  EXPECT_TRUE(names(read.error, file)) << read.error;
  // Nothing in the status moved or rewrote it.
  EXPECT_EQ(read_text(file), "- \xFF\xFE заметка\n");
  app_->terminate();
}

// The trash and the workspace's skills folder in a bad state: the status says each up front in
// kept_problems (the skills folder in the skills' own line too, and skills_list answers it rather than
// an empty list), with its place, the command for another user's, and a way out that works and is
// then gone, keeping what it moved.
struct KeptRow {
  std::string name;
  std::string entry;  // below .kestrune
  std::function<void(const stdfs::path& at)> plant;
  bool roots = false;
};

std::vector<KeptRow> kept_rows() {
  const auto file = [](const stdfs::path& at) {
    stdfs::remove_all(at);
    write_text(at, "не папка");
  };
  return {
      {"root's trash", "trash",
       [](const stdfs::path& at) {
         stdfs::create_directories(at);
         write_text(at / "old.txt", "удалённое");
         give(at, 0);
         ::chmod(at.c_str(), 0700);
       },
       true},
      {"a FIFO at the trash", "trash",
       [](const stdfs::path& at) {
         stdfs::remove_all(at);
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
       }},
      {"a file at the trash", "trash", file},
      {"a file at the skills folder", "skills", file},
  };
}

class KeptPlanted : public PlantedConfigMemory, public ::testing::WithParamInterface<KeptRow> {};

TEST_P(KeptPlanted, IsSaidUpFrontAndItsWayOutWorksOnce) {
  const KeptRow& row = GetParam();
  const stdfs::path at = ws_ / ".kestrune" / row.entry;
  start([&](const Kestrune&) {
    row.plant(at);
    if (!row.roots) give(at, kNobody);
  });
  const Json said = status()["kept_problems"];
  ASSERT_EQ(said.size(), 1u) << said.dump();
  const std::string problem = said[0].value("problem", "");
  EXPECT_TRUE(problem.starts_with("Служебная папка .kestrune: «" + at.string() + "»")) << problem;
  EXPECT_TRUE(names(problem, at));
  EXPECT_EQ(said[0]["place"], at.string()) << said.dump();
  if (row.roots) {
    EXPECT_NE(problem.find(give_back(at)), std::string::npos) << problem;
    EXPECT_EQ(said[0]["command"], give_back(at)) << said.dump();
  }
  if (row.entry == "skills") {
    EXPECT_EQ(status()["skills"].value("problem", ""), problem) << status()["skills"].dump();
    auto listed = app_->invoke("skills_list");
    ASSERT_FALSE(listed.ok) << listed.value.dump();
    EXPECT_EQ(listed.error, problem);
  }
  ASSERT_TRUE(said[0]["clear"].is_string()) << said.dump();
  auto cleared = app_->invoke("hidden_entry_clear", {{"path", said[0]["clear"]}});
  ASSERT_TRUE(cleared.ok) << cleared.error;
  EXPECT_TRUE(status()["kept_problems"].empty()) << status()["kept_problems"].dump();
  if (row.entry == "skills") {
    EXPECT_FALSE(status()["skills"].contains("problem")) << status()["skills"].dump();
    auto listed = app_->invoke("skills_list");
    EXPECT_TRUE(listed.ok) << listed.error;
  }
  // What the way out moved is kept under the hidden folder.
  bool kept = false;
  for (const auto& e : stdfs::recursive_directory_iterator(ws_ / ".kestrune")) {
    if (row.roots && e.path().filename() == "old.txt") kept = read_text(e.path()) == "удалённое";
    if (row.name == "a FIFO at the trash" && e.is_fifo()) kept = true;
    if (!row.roots && e.is_regular_file() && read_text(e.path()) == "не папка") kept = true;
  }
  EXPECT_TRUE(kept);
  app_->terminate();
}

INSTANTIATE_TEST_SUITE_P(Rows, KeptPlanted, ::testing::ValuesIn(kept_rows()),
                         [](const auto& info) { return label(info.param.name); });

}  // namespace
}  // namespace kestrune::e2e
