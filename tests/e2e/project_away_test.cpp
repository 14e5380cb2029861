// A connected project folder that goes away while the program runs (moved, renamed, its disk
// unplugged) and comes back: the status names it with its place and what to do, a task of its project
// is refused before it starts, accepting a file into it says so (never a bare system text), and once it
// is back every page hears the status at once and the waiting file says again that it replaces one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/planting.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

constexpr const char* kRel = "@projects/Repo/table.csv";
constexpr unsigned kNobody = 65534;

// What the texts say to do about a folder gone from its place, as a clause and as a sentence.
constexpr const char* kPutBack =
    "верните папку на место (например, подключите диск) или, если её переместили, укажите её новое место в "
    "настройках («Управлять папками» → «Указать новое место…»)";
constexpr const char* kPutBackSentence =
    "Верните папку на место (например, подключите диск) или, если её переместили, укажите её новое место в "
    "настройках («Управлять папками» → «Указать новое место…»).";
constexpr const char* kGoneCause =
    "её нет на месте: папку переместили, переименовали или удалили, или отключён диск, на котором она лежит";

// The texts of the status, of a refused task and of a refused accept, for a folder at `path` with the
// cause `why` and the way out `fix` (a clause).
std::string shown_text(const stdfs::path& path, const std::string& why, const std::string& sentence) {
  return "Папка проекта недоступна: " + path.string() + " — " + why + ". " + sentence;
}
std::string run_text(const stdfs::path& path, const std::string& why, const std::string& fix) {
  return "Папка проекта недоступна: " + path.string() + " — " + why + ". Задача не начата: " + fix +
         ", или выберите другой проект.";
}
std::string accept_text(const stdfs::path& path, const std::string& why, const std::string& fix) {
  return "Папка проекта недоступна: " + path.string() + " — " + why + ". Файл ждёт на проверке: " + fix +
         " и примите его снова, или отклоните его.";
}

class ProjectAway : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = stdfs::canonical(tmp_.path());
    ws_ = base_ / "work";
    repo_ = base_ / "clients" / "Repo";
    stdfs::create_directories(ws_);
    write_text(repo_ / "table.csv", "the user's own");
    Json config =
        model_config(server_.base_url(), ws_,
                     {{"project_folders", Json::array({{{"id", "Repo"}, {"path", repo_.string()}}})},
                      {"active_project", "Repo"},
                      {"onboarding_complete", true}});
    LaunchOptions options;
    options.config_text = config.dump();
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    ASSERT_TRUE(events_->wait_ready());
    const Json status = ok("get_status");
    ASSERT_EQ(status["session_project"], "Repo");
    session_ = status["session"];
    write_text(ws_ / ".kestrune/sessions" / session_ / "out" / kRel, "prepared");
  }

  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = app_->invoke(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }

  Json listed() {
    for (const auto& item : ok("review_list"))
      if (item["rel"] == kRel) return item;
    return nullptr;
  }

  // Whether a "status" event says Repo is gone (`gone`) or there.
  static std::function<bool(const Json&)> says(bool gone) {
    return [gone](const Json& s) {
      return s.contains("projects_unavailable") && s["projects_unavailable"].contains("Repo") == gone;
    };
  }

  // Does `act`, then waits for the first "status" event after it that says Repo is `gone` or there.
  bool heard_after(const std::function<void()>& act, bool gone) {
    const std::size_t before = events_->count("status", says(gone));
    act();
    return events_->wait_event("status", says(gone), before).has_value();
  }

  TempDir tmp_;
  fakes::ChatServer server_;
  stdfs::path base_, ws_, repo_;
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::string session_;
};

TEST_F(ProjectAway, AFolderGoneIsSaidEverywhereAndItsReturnIsHeardAtOnce) {
  const stdfs::path moved = base_ / "clients" / "Repo.moved";
  struct Way {
    std::string name;
    std::function<void()> away, back;
    std::string cause;  // what the text says of the place
  };
  const std::vector<Way> ways = {
      {"moved away", [&] { stdfs::rename(repo_, moved); }, [&] { stdfs::rename(moved, repo_); },
       "её нет на месте: папку переместили, переименовали или удалили, или отключён диск, на котором она "
       "лежит"},
      {"a file in its place",
       [&] {
         stdfs::rename(repo_, moved);
         write_text(repo_, "not a folder");
       },
       [&] {
         stdfs::remove(repo_);
         stdfs::rename(moved, repo_);
       },
       "на её месте теперь не папка"},
  };
  // Before: the file would replace the user's.
  ASSERT_EQ(listed()["overwrites"], true);
  EXPECT_EQ(ok("get_status")["projects_unavailable"], Json::object());
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // Every page hears it without asking.
    ASSERT_TRUE(heard_after(way.away, true)) << "no status event said the folder is gone";
    const Json status = ok("get_status");
    EXPECT_EQ(status["projects_unavailable"]["Repo"], shown_text(repo_, way.cause, kPutBackSentence));

    // A task of the project is refused before it starts: the model is never asked.
    server_.clear_requests();
    auto run = app_->invoke("agent_run",
                            {{"task", "Обнови таблицу"}, {"attachments", Json::array()}, {"mode", "agent"}});
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, run_text(repo_, way.cause, kPutBack));
    EXPECT_TRUE(server_.requests_to(fakes::kChatPath).empty());
    EXPECT_FALSE(ok("get_status")["running"].get<bool>());

    // The waiting file says where it would go and why it cannot, and accepting it says the same.
    const Json item = listed();
    EXPECT_EQ(item["problem"], accept_text(repo_, way.cause, kPutBack));
    EXPECT_EQ(item["destination_problem"], true);
    EXPECT_EQ(item["overwrites"], false);
    auto accepted = app_->invoke("review_accept", {{"items", {kRel}}});
    EXPECT_FALSE(accepted.ok);
    EXPECT_EQ(accepted.error, std::string("«") + kRel + "»: " + accept_text(repo_, way.cause, kPutBack));
    EXPECT_EQ(accepted.error.find("os error"), std::string::npos) << accepted.error;

    ASSERT_TRUE(heard_after(way.back, false)) << "no status event said the folder is back";
    EXPECT_EQ(ok("get_status")["projects_unavailable"], Json::object());
    // Read again before any accept: the file replaces the user's, and says so.
    const Json again = listed();
    EXPECT_FALSE(again.contains("problem")) << again.dump();
    EXPECT_EQ(again["overwrites"], true);
    EXPECT_EQ(read_text(repo_ / "table.csv"), "the user's own");
  }
  // And all works as before: a task runs, the file is accepted.
  server_.push_chat(fakes::text_reply("готово"));
  const std::size_t ends = events_->count("agent", [](const Json& e) { return e["kind"] == "run_end"; });
  ok("agent_run", {{"task", "Обнови таблицу"}, {"attachments", Json::array()}, {"mode", "agent"}});
  EXPECT_EQ(events_->wait_run_ends(ends + 1).back()["reason"], "done");
  EXPECT_EQ(ok("review_accept", {{"items", {kRel}}}), Json::array({kRel}));
  EXPECT_EQ(read_text(repo_ / "table.csv"), "prepared");
}

// Settings saved while a project's folder is away: a save that leaves the folder as it was keeps it (said
// unavailable) and stores the rest; the folder moved is given its new place and keeps its id and its
// waiting file; a project removed while away says which files wait and where, and drops none of them.
TEST_F(ProjectAway, SettingsSaveWhileAFolderIsAway) {
  const stdfs::path moved = base_ / "clients" / "Repo.moved";
  const auto save = [&](const std::function<void(Json&)>& change) {
    Json config = ok("get_status")["config"];
    change(config);
    return app_->invoke("save_config", {{"config", config}});
  };
  const auto stored = [&] { return Json::parse(read_text(app_->config_file())); };
  ASSERT_TRUE(heard_after([&] { stdfs::rename(repo_, moved); }, true));

  // Only the theme changes: saved, and the folder stays, said unavailable.
  auto themed = save([](Json& c) { c["theme"] = "dark"; });
  ASSERT_TRUE(themed.ok) << themed.error;
  EXPECT_EQ(themed.value["projects_unavailable"]["Repo"], shown_text(repo_, kGoneCause, kPutBackSentence));
  EXPECT_EQ(stored()["theme"], "dark");
  EXPECT_EQ(stored()["project_folders"], Json::array({{{"id", "Repo"}, {"path", repo_.string()}}}));

  // Given its new place: the same id, and the waiting file now goes there.
  auto placed = save([&](Json& c) { c["project_folders"][0]["path"] = moved.string(); });
  ASSERT_TRUE(placed.ok) << placed.error;
  EXPECT_EQ(placed.value["projects_unavailable"], Json::object());
  EXPECT_EQ(stored()["project_folders"], Json::array({{{"id", "Repo"}, {"path", moved.string()}}}));
  Json item = listed();
  EXPECT_FALSE(item.contains("problem")) << item.dump();
  EXPECT_EQ(item["overwrites"], true);

  // Away again (renamed back to where it was first): removing the project is saved, and the answer names
  // the waiting file's review and the folder that keeps it; the file is still there and still listed.
  ASSERT_TRUE(heard_after([&] { stdfs::rename(moved, repo_); }, true));
  auto removed = save([](Json& c) {
    c["project_folders"] = Json::array();
    c["active_project"] = nullptr;
  });
  ASSERT_TRUE(removed.ok) << removed.error;
  const stdfs::path kept = ws_ / ".kestrune/sessions" / session_ / "out/@projects/Repo";
  const std::string notice = removed.value.value("saved_notice", "");
  EXPECT_NE(notice.find("«" + kept.string() + "»"), std::string::npos) << notice;
  EXPECT_NE(notice.find("«Файлы на проверке»"), std::string::npos) << notice;
  EXPECT_EQ(stored()["project_folders"], Json::array());
  EXPECT_EQ(read_text(kept / "table.csv"), "prepared");
  EXPECT_FALSE(listed().is_null());
  EXPECT_EQ(read_text(repo_ / "table.csv"), "the user's own");
}

// A message queued behind a running task is not started into a folder that went away meanwhile: it is
// refused with the same text, and waits in the queue.
TEST_F(ProjectAway, AQueuedMessageIsNotStartedIntoAFolderThatWentAwayMeanwhile) {
  auto hold = std::make_shared<fakes::Hold>();
  server_.push_chat(fakes::text_reply("первая готова").held(hold));
  const std::size_t ends = events_->count("agent", [](const Json& e) { return e["kind"] == "run_end"; });
  auto task = [](const std::string& text) {
    return Json{{"task", text}, {"attachments", Json::array()}, {"mode", "agent"}};
  };
  ok("agent_run", task("Первая"));
  ASSERT_TRUE(hold->wait_reached()) << "the model was never asked";
  EXPECT_EQ(ok("agent_run", task("Вторая"))["queued"], true);
  stdfs::rename(repo_, base_ / "clients" / "Repo.moved");
  hold->release();
  const std::vector<Json> events = events_->wait_run_ends(ends + 2);
  std::vector<std::string> errors;
  for (const auto& e : events)
    if (e["kind"] == "error") errors.push_back(e["message"]);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), run_text(repo_, kGoneCause, kPutBack));
  EXPECT_EQ(server_.requests_to(fakes::kChatPath).size(), 1u);
  const Json status = ok("get_status");
  EXPECT_FALSE(status["running"].get<bool>());
  ASSERT_EQ(status["queue"].size(), 1u);
  EXPECT_EQ(status["queue"][0]["text"], "Вторая");
}

// A folder closed to the user who runs the program (another user's, or one of theirs without rights)
// is said with its owner and the command that opens it again, and a task in it is refused so too.
TEST(ProjectClosed, AFolderClosedToTheUserIsSaidWithTheCommandThatOpensIt) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const stdfs::path base = stdfs::canonical(tmp.path());
  const stdfs::path ws = base / "work", roots = base / "roots", own = base / "own";
  stdfs::create_directories(ws);
  stdfs::create_directories(roots);
  stdfs::create_directories(own);
  ASSERT_EQ(::chown(ws.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  // A project inside root's closed folder, and one inside a folder of the user's without rights: the
  // folder above is what stops the way, and it is named with its own command.
  const stdfs::path clients = base / "clients", shelf = base / "shelf";
  stdfs::create_directories(clients / "Repo");
  stdfs::create_directories(shelf / "Repo");
  ASSERT_EQ(::chown((clients / "Repo").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(shelf.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((shelf / "Repo").c_str(), kNobody, kNobody), 0);
  ::chmod(roots.c_str(), 0700);  // as one run with sudo leaves it
  ::chmod(own.c_str(), 0);
  ::chmod(clients.c_str(), 0700);
  ::chmod(shelf.c_str(), 0600);
  struct Case {
    std::string id;
    stdfs::path path;
    std::string why, fix, sentence;
  };
  const std::vector<Case> cases = {
      {"roots", roots,
       "она принадлежит другому пользователю (root) — так бывает, если программу однажды запустили через "
       "sudo, "
       "и войти в неё программе нельзя",
       "верните её себе командой в терминале: " + give_back_command(roots),
       "Верните её себе командой в терминале: " + give_back_command(roots) + "."},
      {"own", own, "нет прав на доступ к ней",
       "верните себе права на неё командой в терминале: chmod u+rwx '" + own.string() + "'",
       "Верните себе права на неё командой в терминале: chmod u+rwx '" + own.string() + "'."},
      {"clients", clients / "Repo",
       "папка " + clients.string() +
           ", в которой она лежит, принадлежит другому пользователю (root) — так бывает, если программу "
           "однажды запустили через sudo, и войти в неё программе нельзя",
       "верните ту папку себе командой в терминале: " + give_back_command(clients),
       "Верните ту папку себе командой в терминале: " + give_back_command(clients) + "."},
      {"shelf", shelf / "Repo",
       "папка " + shelf.string() + ", в которой она лежит, закрыта для вас (права 600)",
       "верните себе права на ту папку командой в терминале: chmod u+rwx '" + shelf.string() + "'",
       "Верните себе права на ту папку командой в терминале: chmod u+rwx '" + shelf.string() + "'."},
  };
  fakes::ChatServer server;
  Json folders = Json::array();
  for (const auto& c : cases) folders.push_back({{"id", c.id}, {"path", c.path.string()}});
  LaunchOptions options;
  options.config_text =
      model_config(server.base_url(), ws, {{"project_folders", folders}, {"onboarding_complete", true}})
          .dump();
  options.run_as = kNobody;
  Kestrune app(options);
  const Json status = app.invoke("get_status").value;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(status["projects_unavailable"][c.id], shown_text(c.path, c.why, c.sentence));
    // A session of that project: its task is refused before it starts.
    ASSERT_TRUE(app.invoke("project_select", {{"project", c.id}}).ok);
    ASSERT_TRUE(app.invoke("session_new").ok);
    auto run =
        app.invoke("agent_run", {{"task", "Сводка"}, {"attachments", Json::array()}, {"mode", "agent"}});
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, run_text(c.path, c.why, c.fix));
  }
  EXPECT_TRUE(server.requests_to(fakes::kChatPath).empty());
}

}  // namespace
}  // namespace kestrune::e2e
