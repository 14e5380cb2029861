// The workspace renamed away while the program runs (as when its disk is unplugged): a run that ends
// meanwhile, a new session, a rename and a pin say that it is gone and make nothing at its path, where
// an ordinary user could make it again; renamed back, the same session works as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/planting.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

constexpr unsigned kNobody = 65534;

TEST(WorkspaceAway, NothingIsMadeAtItsPathAndItCanBePutBack) {
  fakes::ChatServer server;
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  // The workspace's parent is the user's own: a door that made the workspace again could.
  const stdfs::path home = tmp.path() / "home";
  const stdfs::path ws = home / "work";
  const stdfs::path away = home / "work-away";
  stdfs::create_directories(ws);
  give(home, kNobody);
  server.set_chat_default(fakes::text_reply("Готово."));
  LaunchOptions o;
  o.config_text = model_config(server.base_url(), ws, {{"onboarding_complete", true}}).dump();
  o.run_as = kNobody;
  Kestrune app(std::move(o));
  EventStream events(app);
  ASSERT_TRUE(events.wait_ready());
  const auto start_run = [&] {
    return app.invoke("agent_run", {{"task", "дело"}, {"attachments", Json::array()}, {"mode", "agent"}});
  };
  auto started = start_run();
  ASSERT_TRUE(started.ok) << started.error;
  events.wait_run_ends(1);
  const std::string id = app.invoke("get_status").value["session"];
  ASSERT_TRUE(stdfs::is_regular_file(ws / ".kestrune/sessions" / (id + ".json")));

  // Renamed away while the model answers: the run's end cannot save, and says why.
  auto hold = std::make_shared<fakes::Hold>();
  server.push_chat(fakes::text_reply("Ответ").held(hold, 1));
  started = start_run();
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(hold->wait_reached());
  stdfs::rename(ws, away);
  hold->release();
  const std::string gone = "Рабочая папка «" + ws.string() + "» недоступна: её нет на месте";
  bool said = false;
  for (const auto& e : events.wait_run_ends(2))
    if (e["kind"] == "error" && e["message"].get<std::string>().find(gone) != std::string::npos) said = true;
  EXPECT_TRUE(said) << "the run's end did not say the workspace is gone";

  // Every door that writes says the same and writes nothing.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"agent_run", {{"task", "ещё"}, {"attachments", Json::array()}, {"mode", "agent"}}},
           {"session_new", Json::object()},
           {"session_rename", {{"id", id}, {"title", "Отчёт"}}},
           {"session_pin", {{"id", id}, {"pinned", true}}},
           {"import_bytes", {{"name", "a.txt"}, {"data", {65}}}},
       }) {
    auto r = app.invoke(name, args);
    EXPECT_FALSE(r.ok) << name;
    // The doors that take the workspace from the settings answer the text the page knows and shows
    // its screen for a gone folder by; a writer below the workspace names it.
    EXPECT_TRUE(r.error == "Рабочая папка Kestrune не выбрана или недоступна" || r.error.starts_with(gone))
        << name << ": " << r.error;
  }
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(ws))) << "made again at its path";

  // Put back: the same session is renamed, runs and keeps its history.
  std::error_code ec;
  stdfs::rename(away, ws, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto renamed = app.invoke("session_rename", {{"id", id}, {"title", "Отчёт"}});
  EXPECT_TRUE(renamed.ok) << renamed.error;
  EXPECT_EQ(read_text(ws / ".kestrune/sessions" / (id + ".title")), "Отчёт");
  started = start_run();
  ASSERT_TRUE(started.ok) << started.error;
  events.wait_run_ends(3);
  Json listed;
  for (const auto& s : app.invoke("session_list").value)
    if (s["id"] == id) listed = s;
  EXPECT_EQ(listed["title"], "Отчёт") << listed;
  EXPECT_FALSE(listed.contains("problem")) << listed;
  EXPECT_NE(read_text(ws / ".kestrune/sessions" / (id + ".json")).find("Готово."), std::string::npos);
}

}  // namespace
}  // namespace kestrune::e2e
