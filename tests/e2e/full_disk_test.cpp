// What the user meets when a disk fills up, on real small file systems: the workspace, a connected
// project folder and the configuration folder each lie on a tmpfs of their own, which a case fills
// before it acts as the page would. Every refusal says that the disk is full, which folder the program
// was writing into and what to do; nothing that was there is lost or left half written, no temporary
// file stays behind, and once there is room the same action goes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"
#include "fakes/small_disk.hpp"
#include "platform/fs.hpp"

namespace kestrune::e2e {
namespace {

using fakes::SmallDisk;

// "На диске нет места (os error 28): не удалось записать в рабочую папку «…». Освободите …".
// For the workspace, whose trash lies on the same disk, the text then says where the rejected and
// replaced files are kept, once the trash holds any.
std::string no_room(const std::string& into, const stdfs::path& folder) {
  std::string text = "На диске нет места (os error 28): не удалось записать " + into + " «" +
                     folder.string() + "». Освободите место на этом диске и повторите.";
  const stdfs::path trash = folder / ".kestrune/trash";
  if (into == "в рабочую папку" && stdfs::exists(trash) && !stdfs::is_empty(trash))
    text += " Отклонённые и заменённые файлы не удалены: они лежат в корзине «" + trash.string() +
            "» на этом же диске. Удалите из неё ненужное, чтобы освободить место.";
  return text;
}

// The program's temporary files anywhere below `folder`: a refused write leaves none.
std::vector<std::string> temporary_files(const stdfs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (fs::is_temp_file_name(name) || fs::is_memory_temp_name(name)) found.push_back(it->path().string());
  }
  return found;
}

class FullDisk : public ::testing::Test {
 protected:
  enum Which { kWorkspaceDisk, kProjectDisk, kConfigDisk };

  void SetUp() override {
    const stdfs::path base = stdfs::canonical(tmp_.path());
    std::string why;
    for (auto [disk, name] : {std::pair{&ws_disk_, "ws-disk"}, {&project_disk_, "project-disk"},
                              {&config_disk_, "config-disk"}}) {
      *disk = SmallDisk::mount(base / name, 8 << 20, &why);
      if (!*disk) GTEST_SKIP() << why;
    }
    ws_ = ws_disk_->folder() / "work";
    project_ = project_disk_->folder() / "Repo";
    config_dir_ = config_disk_->folder() / "ru.kestrune.desktop";
    stdfs::create_directories(ws_);
    stdfs::create_directories(project_);
    Json config = model_config(server_.base_url(), ws_,
                               {{"project_folders", Json::array({{{"id", "Repo"}, {"path", project_.string()}}})},
                                {"permissions", {{"python", "allow"}}},
                                {"python_path", "/usr/bin/python3"},
                                {"onboarding_complete", true}});
    write_text(config_dir_ / "config.json", config.dump());
    start();
    session_ = app_->invoke("get_status").value["session"];
  }

  // Starts the program (again) on the same disks and configuration.
  void start() {
    events_.reset();
    app_.reset();
    LaunchOptions options;
    options.env["XDG_CONFIG_HOME"] = config_disk_->folder().string();
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    ASSERT_TRUE(events_->wait_ready());
  }

  // A run of the current session whose log lines the disk has no room for from its answer on: the
  // disk fills while the model is asked, and stays full.
  void run_with_lines_held() {
    auto asked = std::make_shared<fakes::Hold>();
    // Longer than any room the last page of the log has left.
    server_.push_chat(fakes::text_reply(std::string(24 << 10, 'w')).held(asked));
    const std::size_t before = events_->count("agent", [](const Json& e) { return e["kind"] == "run_end"; });
    auto r =
        app_->invoke("agent_run", {{"task", "сделай"}, {"attachments", Json::array()}, {"mode", "agent"}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(asked->wait_reached()) << "the model was never asked";
    disk(kWorkspaceDisk).fill();
    asked->release();
    events_->wait_run_ends(before + 1);
  }

  // The names in the sessions folder.
  std::vector<std::string> session_entries() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(ws_ / ".kestrune/sessions"))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  SmallDisk& disk(Which which) {
    return which == kWorkspaceDisk ? *ws_disk_ : which == kProjectDisk ? *project_disk_ : *config_disk_;
  }

  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = app_->invoke(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }

  // Sends `task` and waits for its end; gives every agent event of that run.
  std::vector<Json> send(const std::string& task) {
    const std::size_t before = events_->count("agent", [](const Json& e) { return e["kind"] == "run_end"; });
    auto r = app_->invoke("agent_run", {{"task", task}, {"attachments", Json::array()}, {"mode", "agent"}});
    EXPECT_TRUE(r.ok) << r.error;
    std::vector<Json> all = events_->wait_run_ends(before + 1);
    std::vector<Json> run;
    std::size_t ends = 0;
    for (auto& e : all) {
      if (ends >= before) run.push_back(e);
      if (e["kind"] == "run_end") ++ends;
    }
    return run;
  }

  // The output of the one tool call the model makes in a run started by `task`.
  std::string tool_output(const std::string& tool, const Json& args) {
    server_.push_chat(fakes::tool_call_reply({{"c1", tool, args.dump()}}));
    server_.push_chat(fakes::text_reply("готово"));
    for (const auto& e : send("сделай")) {
      if (e["kind"] == "tool_result") return e["output"];
    }
    std::string seen;
    for (const auto& e : events_->wait_run_ends(0, 0)) seen += e.dump() + "\n";
    return "no tool_result: " + seen;
  }

  stdfs::path out() const { return ws_ / ".kestrune/sessions" / session_ / "out"; }
  stdfs::path session_file() const { return ws_ / ".kestrune/sessions" / (session_ + ".json"); }

  // Declared in this order so that the program ends before its disks are unmounted, and the disks go
  // before the folder that holds them.
  TempDir tmp_;
  std::unique_ptr<SmallDisk> ws_disk_, project_disk_, config_disk_;
  fakes::ChatServer server_;
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  stdfs::path ws_, project_, config_dir_;
  std::string session_;
};

TEST_F(FullDisk, EveryRefusalSaysWhichFolderToFreeAndLosesNothing) {
  struct Case {
    std::string name;
    Which full;
    std::size_t leave = 0;                     // bytes left free on the full disk
    std::function<void()> prepare;             // before the disk fills
    std::function<std::string()> act;          // the refused action: the text the user meets
    std::function<std::string()> expected;     // that text, or the part of it that says the place
    bool within = false;                       // `expected` is a part of a longer text
    std::function<void()> kept;                // what must have stayed as it was
    std::function<void()> again;               // with room made, the same action goes through
    bool inodes = false;                       // no new entry can be made on the full disk either
  };
  std::string before;  // what a case keeps to compare with
  std::string revision;
  std::string other;  // a second session
  const stdfs::path sessions = ws_ / ".kestrune/sessions";
  const stdfs::path title = sessions / (session_ + ".title");
  const std::vector<Case> cases = {
      // The trash is made by the move: a disk that has no room for it refuses it (the first cases,
      // before any other makes the trash).
      {"clearing a folder from the hidden folder while the workspace's disk is full",
       kWorkspaceDisk,
       0,
       [&] {
         EXPECT_FALSE(stdfs::exists(ws_ / ".kestrune/trash"));
         stdfs::create_directories(title / "x");
       },
       [&] { return app_->invoke("hidden_entry_clear", {{"path", title.string()}}).error; },
       [&] { return "«" + title.string() + "»: " + no_room("в рабочую папку", ws_); },
       false,
       [&] { EXPECT_TRUE(stdfs::is_directory(title / "x")); },
       [&] {
         ok("hidden_entry_clear", {{"path", title.string()}});
         EXPECT_FALSE(stdfs::exists(title));
         // Back as it was, for the next case.
         stdfs::remove_all(ws_ / ".kestrune/trash");
       },
       true},
      {"deleting a session whose title's place holds a folder while the workspace's disk is full",
       kWorkspaceDisk,
       0,
       [&] {
         other = ok("session_new");
         ok("session_open", {{"id", session_}});
         stdfs::create_directories(sessions / (other + ".title"));
       },
       [&] { return app_->invoke("session_delete", {{"id", other}}).error; },
       [&] { return no_room("в рабочую папку", ws_); },
       false,
       [&] { EXPECT_TRUE(stdfs::exists(sessions / (other + ".json"))); },
       [&] {
         ok("session_delete", {{"id", other}});
         EXPECT_FALSE(stdfs::exists(sessions / (other + ".json")));
         stdfs::remove_all(ws_ / ".kestrune/trash");
       },
       true},
      {"a message sent while the workspace's disk is full",
       kWorkspaceDisk,
       0,
       [&] {
         server_.push_chat(fakes::text_reply("здравствуйте"));
         EXPECT_EQ(send("Привет").back()["reason"], "done");
         before = read_text(session_file());
       },
       [&] {
         auto run = send("Посчитай итоги");
         EXPECT_EQ(run.back()["reason"], "error");
         // The page puts the message back into the composer.
         EXPECT_EQ(run.back()["unsaved_message"]["text"], "Посчитай итоги");
         for (const auto& e : run) {
           if (e["kind"] == "error") return e["message"].get<std::string>();
         }
         return std::string("no error event");
       },
       [&] { return no_room("в рабочую папку", ws_); },
       false,
       [&] { EXPECT_EQ(read_text(session_file()), before); },
       [&] {
         server_.push_chat(fakes::text_reply("итоги готовы"));
         EXPECT_EQ(send("Посчитай итоги").back()["reason"], "done");
       }},
      {"a python script that fills the disk",
       kWorkspaceDisk,
       256 << 10,
       {},
       [&] { return tool_output("python", {{"code", "open('big.bin', 'wb').write(b'z' * (1 << 20))"}}); },
       [&] { return "файлы скрипта могут быть неполными: " + no_room("в рабочую папку", ws_); },
       true,
       {},
       [&] {
         EXPECT_EQ(tool_output("python", {{"code", "open('big.bin', 'wb').write(b'z' * 1000)"}}).rfind("exit 0", 0), 0u);
       }},
      {"the write tool when its file does not fit",
       kWorkspaceDisk,
       64 << 10,
       [&] { write_text(out() / "report.txt", "старый отчёт"); },
       [&] { return tool_output("write", {{"path", "report.txt"}, {"content", std::string(256 << 10, 'x')}}); },
       [&] { return "ОШИБКА: " + no_room("в рабочую папку", ws_); },
       false,
       // The copy prepared earlier stays whole.
       [&] { EXPECT_EQ(read_text(out() / "report.txt"), "старый отчёт"); },
       [&] {
         EXPECT_EQ(tool_output("write", {{"path", "report.txt"}, {"content", "новый отчёт"}}).rfind("записано", 0), 0u);
       }},
      {"accepting a prepared file into a full project folder",
       kProjectDisk,
       0,
       [&] {
         write_text(project_ / "table.csv", "old");
         write_text(out() / "@projects/Repo/table.csv", std::string(256 << 10, 'n'));
       },
       [&] { return app_->invoke("review_accept", {{"items", {"@projects/Repo/table.csv"}}}).error; },
       [&] { return "«@projects/Repo/table.csv»: " + no_room("в папку проекта", project_); },
       false,
       [&] {
         EXPECT_EQ(read_text(project_ / "table.csv"), "old");
         // It waits in the review to be accepted again.
         std::vector<std::string> listed;
         for (const auto& item : ok("review_list", Json::object())) listed.push_back(item["rel"]);
         EXPECT_NE(std::find(listed.begin(), listed.end(), "@projects/Repo/table.csv"), listed.end());
       },
       [&] {
         EXPECT_EQ(ok("review_accept", {{"items", {"@projects/Repo/table.csv"}}}),
                   Json::array({"@projects/Repo/table.csv"}));
         EXPECT_EQ(read_text(project_ / "table.csv").size(), 256u << 10);
       }},
      {"saving the workspace's memory",
       kWorkspaceDisk,
       0,
       [&] {
         write_text(ws_ / ".kestrune/memory.md", "- отчёты по пятницам\n");
         revision = ok("memory_read", {{"scope", "workspace"}})["revision"];
       },
       [&] {
         return app_->invoke("memory_save", {{"scope", "workspace"}, {"text", "- новая запись\n"}, {"revision", revision}})
             .error;
       },
       [&] { return no_room("в рабочую папку", ws_); },
       false,
       [&] { EXPECT_EQ(read_text(ws_ / ".kestrune/memory.md"), "- отчёты по пятницам\n"); },
       [&] { ok("memory_save", {{"scope", "workspace"}, {"text", "- и по средам\n"}, {"revision", revision}}); }},
      {"saving the global memory while the configuration's disk is full",
       kConfigDisk,
       0,
       [&] {
         write_text(config_dir_ / "memory/MEMORY.md", "- общая\n");
         revision = ok("memory_read", {{"scope", "global"}})["revision"];
       },
       [&] {
         return app_->invoke("memory_save", {{"scope", "global"}, {"text", "- новая общая запись\n"}, {"revision", revision}})
             .error;
       },
       [&] { return no_room("в папку памяти", config_dir_ / "memory"); },
       false,
       [&] { EXPECT_EQ(read_text(config_dir_ / "memory/MEMORY.md"), "- общая\n"); },
       [&] { ok("memory_save", {{"scope", "global"}, {"text", "- общая, новая\n"}, {"revision", revision}}); }},
      {"renaming a session",
       kWorkspaceDisk,
       0,
       [&] { ok("session_rename", {{"id", session_}, {"title", "Итоги"}}); },
       [&] { return app_->invoke("session_rename", {{"id", session_}, {"title", "Итоги квартала"}}).error; },
       [&] { return no_room("в рабочую папку", ws_); },
       false,
       [&] {
         for (const auto& s : ok("session_list")) {
           if (s["id"] == session_) {
             EXPECT_EQ(s["title"], "Итоги");
           }
         }
       },
       [&] { ok("session_rename", {{"id", session_}, {"title", "Итоги квартала"}}); }},
      {"a new session",
       kWorkspaceDisk,
       0,
       {},
       [&] { return app_->invoke("session_new").error; },
       [&] { return no_room("в рабочую папку", ws_); },
       false,
       [&] { EXPECT_EQ(ok("get_status")["session"], session_); },
       [&] {
         EXPECT_NE(ok("session_new"), session_);
         ok("session_open", {{"id", session_}});
       }},
      {"saving the settings while the configuration's disk is full",
       kConfigDisk,
       0,
       [&] { before = read_text(config_dir_ / "config.json"); },
       [&] {
         Json config = ok("get_status")["config"];
         config["theme"] = "dark";
         return app_->invoke("save_config", {{"config", config}}).error;
       },
       [&] { return no_room("в папку настроек", config_dir_); },
       false,
       [&] {
         EXPECT_EQ(read_text(config_dir_ / "config.json"), before);
         EXPECT_EQ(ok("get_status")["config"]["theme"], "system");
       },
       [&] {
         Json config = ok("get_status")["config"];
         config["theme"] = "dark";
         ok("save_config", {{"config", config}});
       }},
      {"finishing onboarding while the workspace's disk is full",
       kWorkspaceDisk,
       0,
       [&] { write_text(ws_ / ".kestrune/USER.md", "мои заметки\n"); },
       [&] {
         return app_
             ->invoke("onboarding_finish", {{"profile", {{"name", "Ира"}, {"domain", "финансы"}, {"about", "отчёты"}}},
                                            {"selected", Json::array()}})
             .error;
       },
       [&] { return no_room("в рабочую папку", ws_); },
       false,
       [&] { EXPECT_EQ(read_text(ws_ / ".kestrune/USER.md"), "мои заметки\n"); },
       {}},
      {"finishing onboarding while the configuration's disk is full",
       kConfigDisk,
       0,
       [&] { before = read_text(config_dir_ / "config.json"); },
       [&] {
         return app_
             ->invoke("onboarding_finish", {{"profile", {{"name", "Ира"}, {"domain", "финансы"}, {"about", "отчёты"}}},
                                            {"selected", Json::array()}})
             .error;
       },
       [&] { return no_room("в папку настроек", config_dir_); },
       false,
       [&] { EXPECT_EQ(read_text(config_dir_ / "config.json"), before); },
       [&] {
         ok("onboarding_finish",
            {{"profile", {{"name", "Ира"}, {"domain", "финансы"}, {"about", "отчёты"}}}, {"selected", Json::array()}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare();
    disk(c.full).fill(c.leave, c.inodes);
    const std::string text = c.act();
    const std::string expected = c.expected();
    if (c.within) {
      EXPECT_NE(text.find(expected), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, expected);
    }
    if (c.kept) c.kept();
    EXPECT_EQ(temporary_files(disk(c.full).folder()), std::vector<std::string>{});
    disk(c.full).free();
    if (c.again) c.again();
  }
}

// The disk fills while a run writes its log: the event the disk took only part of is not left as a
// cut line with the later events after it. Nothing of the log is cut, and once there is room again
// every event of the run stands on a line of its own, in the order the page got them.
TEST_F(FullDisk, TheSessionLogStaysWholeAndKeepsEveryEventWhenTheDiskFillsDuringARun) {
  // An answer longer than any room a page of the log has left: its line is cut by the full disk.
  const std::string long_text(24 << 10, 'w');
  auto first = std::make_shared<fakes::Hold>();
  auto second = std::make_shared<fakes::Hold>();
  server_.push_chat(fakes::tool_call_reply({{"c1", "list", R"({"path":"."})"}}, long_text).held(first));
  server_.push_chat(fakes::text_reply("готово").held(second));
  const std::size_t before = events_->count("agent", [](const Json& e) { return e["kind"] == "run_end"; });
  auto r = app_->invoke("agent_run",
                        {{"task", "Что в папке?"}, {"attachments", Json::array()}, {"mode", "agent"}});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(first->wait_reached()) << "the model's first answer was never asked for: "
                                      << Json(events_->wait_run_ends(0, 0)).dump().substr(0, 3000);
  disk(kWorkspaceDisk).fill();
  first->release();
  // The model is asked again after the tool's result: the disk refused that much of the log.
  ASSERT_TRUE(second->wait_reached()) << "the model's second answer was never asked for";
  disk(kWorkspaceDisk).free();
  second->release();
  std::vector<Json> run;
  std::size_t ends = 0;
  for (auto& e : events_->wait_run_ends(before + 1)) {
    if (ends >= before) run.push_back(e);
    if (e["kind"] == "run_end") ++ends;
  }
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(run.back()["reason"], "done");

  const std::string log = read_text(ws_ / ".kestrune/sessions" / (session_ + ".jsonl"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n') << "the log ends in a cut line";
  std::vector<std::string> logged;  // event ids, in file order
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end - start);
    start = end == std::string::npos ? log.size() : end + 1;
    const Json value = Json::parse(line, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << "a line of the log does not parse: " << line.substr(0, 200);
    logged.push_back(value.value("event_id", ""));
  }
  // Every event of the run that goes into a log (a piece of a streamed answer does not) is there.
  std::vector<std::string> sent;
  bool long_answer = false;
  for (const auto& e : run) {
    const std::string kind = e.value("kind", "");
    if (!e.contains("ts") || kind.ends_with("_delta")) continue;
    sent.push_back(e["event_id"]);
    if (kind == "assistant" && e.value("text", "") == long_text) long_answer = true;
  }
  EXPECT_TRUE(long_answer) << "the run sent no answer with the long text";
  ASSERT_GE(logged.size(), sent.size());
  EXPECT_EQ(std::vector<std::string>(logged.end() - static_cast<std::ptrdiff_t>(sent.size()), logged.end()),
            sent);
  // And the feed reads them back as the page got them.
  std::size_t read_back = 0;
  for (const auto& e : ok("session_log", {{"id", session_}}))
    if (std::find(sent.begin(), sent.end(), e.value("event_id", "")) != sent.end()) ++read_back;
  EXPECT_EQ(read_back, sent.size());
}

// The disk is full and a run's last lines wait for room. The user deletes that session: it stays
// deleted (the delete says the waiting events are gone with it), and once there is room, at the end
// of the program and after a new start, no log of it appears and the list does not show it. A
// program killed while lines wait says so in that session's feed at the next start.
TEST_F(FullDisk, ADeletedSessionStaysDeletedAndAKillWhileLinesWaitIsSaid) {
  const std::string doomed = session_;
  const std::string kept = ok("session_new");
  ok("session_open", {{"id", doomed}});
  run_with_lines_held();
  ok("session_open", {{"id", kept}});
  const Json deleted = ok("session_delete", {{"id", doomed}});
  ASSERT_TRUE(deleted.contains("notice")) << deleted.dump().substr(0, 2000);
  static const std::regex notice(
      R"(События сессии \([1-9][0-9]*\) не записаны в журнал: сессия удалена, пока они ждали места на диске\.)");
  EXPECT_TRUE(std::regex_match(deleted["notice"].get<std::string>(), notice)) << deleted["notice"];
  disk(kWorkspaceDisk).free();
  // The program's end tries every waiting line once more: none of the deleted session's is left to try.
  EXPECT_EQ(app_->terminate(), 0);
  for (const auto& name : session_entries()) EXPECT_FALSE(name.starts_with(doomed)) << name;
  start();
  for (const auto& s : ok("session_list")) EXPECT_NE(s["id"], doomed) << s.dump();
  for (const auto& name : session_entries()) EXPECT_FALSE(name.starts_with(doomed)) << name;

  // Killed while the kept session's lines wait: the wait is noted beside its log.
  ok("session_open", {{"id", kept}});
  run_with_lines_held();
  app_->kill_hard();
  std::size_t notes = 0;
  for (const auto& name : session_entries()) notes += name.starts_with(kept + ".jsonl.held-");
  EXPECT_EQ(notes, 1u);
  disk(kWorkspaceDisk).free();
  start();
  std::size_t said = 0;
  for (const auto& e : ok("session_log", {{"id", kept}}))
    said += e["kind"] == "error" && e["message"] ==
                                        "События сессии не записаны в журнал: программа была прервана, пока "
                                        "на диске не было для них места.";
  EXPECT_EQ(said, 1u);
  for (const auto& name : session_entries()) EXPECT_EQ(name.find(".held-"), std::string::npos) << name;
}

}  // namespace
}  // namespace kestrune::e2e
