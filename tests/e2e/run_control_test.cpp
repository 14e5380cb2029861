// Saving the configuration and run control, through the bridge.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/harness.hpp"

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
    return {{"workspace", ws.string()},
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
      {"no workspace comes first", [&] { Json c = removed; c["workspace"] = nullptr; return c; }(),
       "выберите существующую рабочую папку Кеструна"},
      {"missing workspace folder", no_ws, "выберите существующую рабочую папку Кеструна"},
      {"bad project id", bad_id, "неверный или повторяющийся id папки проекта"},
      {"active project not connected", gone, "выбранный проект больше не подключён"},
      {"removed project with a prepared file", removed,
       "сначала примите или отклоните подготовленные файлы удаляемого проекта"},
      {"context window out of range",
       [&] { Json c = bad_window; return c; }(),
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

}  // namespace
}  // namespace kestrune::e2e
