// Saving the configuration and run control, through the bridge.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

struct Folders {
  TempDir root;
  stdfs::path ws = root.path() / "ws";
  stdfs::path p1 = root.path() / "p1";
  stdfs::path p2 = root.path() / "p2";
  Folders() {
    for (auto& d : {ws, p1, p2}) stdfs::create_directories(d);
  }
  Json config() const {
    return {
        {"workspace", ws.string()},
        {"project_folders", {{{"id", "p1"}, {"path", p1.string()}}, {{"id", "p1x"}, {"path", p2.string()}}}}};
  }
};

TEST(SaveConfig, RefusalsComeInOrderAndChangeNothing) {
  Folders f;
  Kestrune app({.config_text = f.config().dump()});
  const std::string before = read_text(app.config_file());
  // A prepared file of project p1 waits in a session's sandbox.
  write_text(f.ws / ".kestrune/sessions/20240101-000000-000/out/@projects/p1/a.txt", "x");

  Json no_ws = f.config();
  no_ws["workspace"] = (f.root.path() / "missing").string();
  Json removed = f.config();
  removed["project_folders"].erase(0);
  Json bad_window = f.config();
  bad_window["providers"] = {{"openai", {{"context_windows", {{"m", 4095}}}}}};
  Json bad_id = f.config();
  bad_id["project_folders"][0]["id"] = "п1";
  Json gone = f.config();
  gone["active_project"] = "nope";

  struct Case {
    const char* name;
    Json config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no workspace comes first",
       [&] {
         Json c = removed;
         c["workspace"] = nullptr;
         return c;
       }(),
       "Выберите существующую рабочую папку Kestrune"},
      {"missing workspace folder", no_ws, "Выберите существующую рабочую папку Kestrune"},
      {"bad project id", bad_id, "Неверный или повторяющийся id папки проекта"},
      {"active project not connected", gone, "Выбранный проект больше не подключён"},
      {"removed project with a prepared file", removed,
       "Сначала примите или отклоните подготовленные файлы удаляемого проекта. Они ждут в панели «Файлы на проверке»: "
       "«Сессия 20240101-000000-000»"},
      {"context window out of range",
       [&] {
         Json c = bad_window;
         return c;
       }(),
       "Укажите размер окна от 4096 до 4000000 токенов или оставьте поле пустым."},
  };
  const Json status_before = app.invoke("get_status").value;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app.invoke("save_config", {{"config", c.config}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(read_text(app.config_file()), before);
    EXPECT_EQ(app.invoke("get_status").value["config"], status_before["config"]);
  }
}

// The refusal to remove a project whose files still wait names where they wait: each session by the
// title the list shows it with (an untitled one by its id, an archived one as such), the shared files
// of old runs, and no more than five by name.
TEST(SaveConfig, RemovingAProjectWithWaitingFilesNamesWhereTheyWait) {
  Folders f;
  const stdfs::path sessions = f.ws / ".kestrune/sessions";
  auto session = [&](const std::string& id, const std::string& title) {
    write_text(sessions / (id + ".json"),
               Json{{"id", id}, {"title", title}, {"project", nullptr}, {"messages", Json::array()}}.dump());
    write_text(sessions / id / "out/@projects/p1/a.txt", "x");
  };
  session("20240101-000000-001", "Отчёт за март");
  session("20240101-000000-002", "");
  session("20240101-000000-003", "Старое");
  write_text(sessions / "20240101-000000-003.archive", "");
  write_text(sessions / "20240101-000000-004" / "out/@projects/p1/b.txt", "x");   // its file is gone
  write_text(sessions / "20240101-000000-005" / "out/@projects/p1x/c.txt", "x");  // another project's
  write_text(f.ws / ".kestrune/out/@projects/p1/d.txt", "x");
  Kestrune app({.config_text = f.config().dump()});
  Json removed = f.config();
  removed["project_folders"].erase(0);
  auto r = app.invoke("save_config", {{"config", removed}});
  ASSERT_FALSE(r.ok);
  const std::string lead =
      "Сначала примите или отклоните подготовленные файлы удаляемого проекта. Они ждут в панели «Файлы на проверке»: ";
  ASSERT_TRUE(r.error.starts_with(lead)) << r.error;
  const std::string where = r.error.substr(lead.size());
  for (const char* part : {"файлы старых запусков (панель «Файлы из старой песочницы»)", "«Отчёт за март»", "«Новая сессия» (20240101-000000-002)",
                           "«Старое» в архиве", "«Сессия 20240101-000000-004»"}) {
    EXPECT_NE(where.find(part), std::string::npos) << part << " in " << where;
  }
  EXPECT_EQ(where.find("005"), std::string::npos) << where;

  // Past five places the rest are counted.
  for (int i = 6; i <= 8; ++i) session(fmt::format("20240101-000000-00{}", i), fmt::format("Ещё {}", i));
  r = app.invoke("save_config", {{"config", removed}});
  EXPECT_TRUE(r.error.ends_with(" и ещё 3")) << r.error;
}

// A workspace whose hidden folder the program cannot use is refused when chosen, whatever else the
// record holds: the answer names .kestrune where it is and says what to do, and nothing is stored.
// A folder with a plain hidden folder is then taken.
TEST(SaveConfig, AWorkspaceWhoseHiddenFolderCannotServeIsRefused) {
  Folders f;
  const stdfs::path elsewhere = f.root.path() / "elsewhere";
  stdfs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& hidden)> make;
    std::string found;  // the words that say what stands there
    bool locked = false;
  };
  const std::vector<Case> cases = {
      {"a link to a folder elsewhere",
       [&](const stdfs::path& hidden) { stdfs::create_directory_symlink(elsewhere, hidden); },
       "— символическая ссылка"},
      {"a plain file", [](const stdfs::path& hidden) { write_text(hidden, "x"); }, "лежит файл"},
      {"a FIFO", [](const stdfs::path& hidden) { ASSERT_EQ(::mkfifo(hidden.c_str(), 0600), 0); },
       "лежит именованный канал (FIFO)"},
      {"a folder it may not open",
       [](const stdfs::path& hidden) {
         stdfs::create_directories(hidden / "sessions");
         stdfs::permissions(hidden, stdfs::perms::none);
       },
       "недоступна программе: нет прав на чтение и запись", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions options{.config_text = f.config().dump()};
    // Root opens any folder; without the two capabilities that let it, the permission bits bind the
    // program as they bind a user.
    if (c.locked && ::geteuid() == 0) {
      options.wrapper = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                         "--bounding-set=-dac_override,-dac_read_search", "--"};
    }
    Kestrune app(options);
    const std::string before = read_text(app.config_file());
    const Json status_before = app.invoke("get_status").value;
    TempDir chosen;
    c.make(chosen.path() / ".kestrune");
    Json next = f.config();
    next["workspace"] = chosen.path().string();
    next["onboarding_complete"] = true;
    auto r = app.invoke("save_config", {{"config", next}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("«" + (chosen.path() / ".kestrune").string() + "»"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(c.found), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("другую рабочую папку"), std::string::npos) << r.error;
    EXPECT_EQ(read_text(app.config_file()), before);
    EXPECT_EQ(app.invoke("get_status").value["config"], status_before["config"]);
    EXPECT_TRUE(stdfs::is_empty(elsewhere));

    // The way out the text names: another folder, whose hidden folder is a plain one.
    TempDir good;
    stdfs::create_directories(good.path() / ".kestrune");
    next["workspace"] = good.path().string();
    r = app.invoke("save_config", {{"config", next}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["config"]["workspace"], good.path().string());
    EXPECT_EQ(r.value["workspace_missing"], false);
    std::error_code ec;
    stdfs::permissions(chosen.path() / ".kestrune", stdfs::perms::owner_all, ec);
  }
}

TEST(SaveConfig, RemovingAProjectWhosePreparedFilesBelongToALongerIdIsAllowed) {
  Folders f;
  Kestrune app({.config_text = f.config().dump()});
  // "@projects/p1x/..." does not belong to p1.
  write_text(f.ws / ".kestrune/out/@projects/p1x/a.txt", "x");
  Json removed = f.config();
  removed["project_folders"].erase(0);
  auto r = app.invoke("save_config", {{"config", removed}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["config"]["project_folders"].size(), 1u);
}

TEST(SaveConfig, WritesTheFileAndReloadsTheSessionWhenTheWorkspaceChanges) {
  Folders f;
  TempDir other;
  // The other workspace already has a session, which becomes current.
  write_text(other.path() / ".kestrune/sessions/20240101-000000-000.json",
             R"({"id":"20240101-000000-000","title":"old","project":null,"messages":[],"checkpoint":null})");
  Kestrune app({.config_text = f.config().dump()});
  Json next = f.config();
  next["workspace"] = other.path().string();
  next["project_folders"] = Json::array();
  next["theme"] = "dark";
  auto r = app.invoke("save_config", {{"config", next}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["session"], "20240101-000000-000");
  EXPECT_EQ(r.value["config"]["theme"], "dark");
  Json file = Json::parse(read_text(app.config_file()));
  EXPECT_EQ(file["workspace"], other.path().string());
  EXPECT_EQ(file["theme"], "dark");
  EXPECT_EQ(stdfs::status(app.config_file()).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  // Saving the same record again keeps the current session.
  r = app.invoke("save_config", {{"config", next}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["session"], "20240101-000000-000");
}

TEST(SaveConfig, AFailedWriteKeepsTheOldRecordInMemory) {
  Folders f;
  Kestrune app({.config_text = f.config().dump()});
  // A folder where the file should be: the rename over it fails.
  stdfs::remove(app.config_file());
  stdfs::create_directories(app.config_file() / "blocker");
  Json next = f.config();
  next["theme"] = "light";
  auto r = app.invoke("save_config", {{"config", next}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("(os error"), std::string::npos) << r.error;
  EXPECT_EQ(app.invoke("get_status").value["config"]["theme"], "system");
}

TEST(RunControl, StopAndAnswerWithoutARun) {
  Kestrune app;
  EventStream events(app);
  ASSERT_TRUE(events.wait_ready());
  for (Json args : {Json::object(), Json{{"session", nullptr}}, Json{{"session", "no-such"}}}) {
    auto r = app.invoke("agent_stop", args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
  }
  // Each stop sends a status snapshot, whether or not a run was found.
  auto frames = events.wait_frames(3);
  ASSERT_GE(frames.size(), 3u);
  for (auto& fr : frames) EXPECT_EQ(fr.event, "status");

  auto r = app.invoke("agent_answer", {{"session", "s"}, {"id", "r1"}, {"answer", "once"}});
  EXPECT_EQ(r.error, "нет такого запроса");
}

// --- A grep on which a backtracking matcher would run away -----------------------------------------

// A pattern that RE2 cannot decide alone (it has no Unicode word boundary), and a line on which a
// backtracking matcher would try every split of the run of "a" before "x": 2^35 ways. The exact
// matcher decides such a line in time linear in its length.
constexpr const char* kRunawayPattern = "foo\\b|(a+)+\\bx";

std::string repeat_text(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) out += text;
  return out;
}

std::string runaway_lines(std::size_t count, std::size_t run = 35) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) out += std::string(run, 'a') + "x\n";
  return out;
}

class RunawayGrep : public ::testing::Test {
 protected:
  void start() {
    LaunchOptions options;
    options.config_text =
        model_config(server_.base_url(), ws_, {{"permissions", {{"grep", "allow"}}}}).dump();
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    ASSERT_TRUE(events_->wait_ready());
  }

  // Starts a run whose model calls grep with the pattern, then (if the run goes on) answers.
  void run_grep() {
    server_.push_chat(fakes::tool_call_reply({{"c1", "grep", Json({{"pattern", kRunawayPattern}}).dump()}}));
    server_.push_chat(fakes::text_reply("Готово."));
    auto r =
        app_->invoke("agent_run", {{"task", "найди foo"}, {"attachments", Json::array()}, {"mode", "agent"}});
    ASSERT_TRUE(r.ok) << r.error;
  }

  static const Json* result_of(const std::vector<Json>& events) {
    for (const auto& e : events) {
      if (e["kind"] == "tool_result") return &e;
    }
    return nullptr;
  }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_ = [this] {
    stdfs::create_directories(tmp_.path() / "ws");
    return stdfs::canonical(tmp_.path() / "ws");
  }();
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
};

TEST_F(RunawayGrep, FilesFullOfRunawayLinesGiveEveryMatch) {
  // 1,200 such lines between two matches, and a tree of 60 files of 40 such lines after a match:
  // every match is found, the last line of the long file too.
  write_text(ws_ / "runaway.txt", "foo at the start\n" + runaway_lines(1200) + "foo at the end\n");
  std::set<std::string> expected = {"runaway.txt:1: foo at the start", "runaway.txt:1202: foo at the end",
                                    "notes.txt:2: foo bar", "sub/more.txt:1: a foo"};
  for (int k = 0; k < 60; ++k) {
    write_text(ws_ / fmt::format("many/d{}/r{}.txt", k % 6, k),
               fmt::format("foo {}\n", k) + runaway_lines(40) + fmt::format("last foo {}\n", k));
    expected.insert(fmt::format("many/d{}/r{}.txt:1: foo {}", k % 6, k, k));
    expected.insert(fmt::format("many/d{}/r{}.txt:42: last foo {}", k % 6, k, k));
  }
  write_text(ws_ / "notes.txt", "first\nfoo bar\n");
  write_text(ws_ / "sub" / "more.txt", "a foo\n");
  start();
  run_grep();
  auto events = events_->wait_run_ends(1, 110000);
  const Json* result = result_of(events);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ((*result)["ok"], true);
  const std::string output = (*result)["output"];
  std::set<std::string> lines;
  for (std::size_t start = 0, nl; start <= output.size(); start = nl + 1) {
    nl = output.find('\n', start);
    if (nl == std::string::npos) nl = output.size();
    lines.insert(output.substr(start, nl - start));
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(events.back()["reason"], "done");
}

TEST_F(RunawayGrep, ALogWithAFewRunawayLinesGivesEveryMatch) {
  // 10,000 lines with 96 matches and 8 runaway lines among them.
  std::string log;
  std::vector<std::string> expected;
  for (int n = 1; n <= 10'000; ++n) {
    if (n % 1250 == 600) {
      log += runaway_lines(1, 34);
    } else if (n % 104 == 50) {
      log += fmt::format("12:{:02}:{:02} request {} foo done\n", n / 60 % 60, n % 60, n);
      expected.push_back(
          fmt::format("app.log:{}: 12:{:02}:{:02} request {} foo done", n, n / 60 % 60, n % 60, n));
    } else {
      log += fmt::format("12:{:02}:{:02} request {} food served\n", n / 60 % 60, n % 60, n);
    }
  }
  ASSERT_EQ(expected.size(), 96u);
  write_text(ws_ / "app.log", log);
  start();
  run_grep();
  auto events = events_->wait_run_ends(1, 110000);
  const Json* result = result_of(events);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ((*result)["ok"], true);
  std::string want;
  for (const auto& line : expected) want += (want.empty() ? "" : "\n") + line;
  EXPECT_EQ((*result)["output"], want);
  EXPECT_EQ(events.back()["reason"], "done");
}

TEST_F(RunawayGrep, StopDuringALongGrepEndsTheRunWithinASecond) {
  // Every line goes to the exact matcher, which reads lines that start with a Cyrillic letter at some
  // tens of megabytes a second: a 4 MB file of them costs about a tenth of a second, and a thousand
  // links to it minutes of processor time, long on every core.
  std::string line = "ж" + repeat_text("жa", 1000) + "x\n";
  write_text(ws_ / "d0" / "f0.txt", repeat_text(line, 4'000'000 / line.size()));
  for (int k = 1; k < 1000; ++k) {
    stdfs::create_directories(ws_ / fmt::format("d{}", k % 20));
    stdfs::create_hard_link(ws_ / "d0" / "f0.txt", ws_ / fmt::format("d{}/f{}.txt", k % 20, k));
  }
  start();
  run_grep();
  // The call has begun: it is shown before the tool runs.
  ASSERT_TRUE(events_->wait_event("agent", [](const Json& p) { return p["kind"] == "tool_call"; }));
  auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_->invoke("agent_stop", {{"session", nullptr}}).ok);
  auto events = events_->wait_run_ends(1, 120000);
  auto took = std::chrono::steady_clock::now() - stopped_at;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "run_end");
  EXPECT_EQ(events.back()["reason"], "stopped");
  // The stop is looked at before each line, a tenth of a millisecond of the matcher's work here; the
  // bound leaves room for a machine busy with other tests, and the whole search without the stop takes
  // many seconds longer.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  // The search itself was cut short.
  const Json* result = result_of(events);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ((*result)["ok"], false);
  // The search ended with the cancelled text; the engine's own text for a call it did not start is
  // allowed too, for a stop that overtook the start of the tool.
  const std::string output = (*result)["output"];
  EXPECT_TRUE(output == "ОШИБКА: вызов отменён пользователем" || output == "вызов отменён пользователем")
      << output;
  EXPECT_EQ(server_.requests_to(fakes::kChatPath).size(), 1u);
}

}  // namespace
}  // namespace kestrune::e2e
