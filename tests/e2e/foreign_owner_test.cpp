// What another user left where the program keeps its files (one run with sudo leaves root's folders),
// met by an ordinary user: the program runs as nobody, the test leaves root's folders in its way. Each
// answer names the place and what to do, never the bare system text, and the way out the page offers
// works from the page's own commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/planting.hpp"
#include "fakes/chat_server.hpp"
#include "fakes/store.hpp"

namespace kestrune::e2e {
namespace {

// The user id the program is started as, and the owner given to the folders that should be the
// program's own.
constexpr unsigned kNobody = 65534;
// Texts about entries inside a workspace's .kestrune folder begin with this prefix, and several
// cases check that they start with it or contain it.
const std::string kHidden = "Служебная папка .kestrune: ";
// The system's permission-denied text on its own. `names` rejects any answer that is exactly this
// or ends with ": " followed by it.
const std::string kBare = "Доступ запрещён (os error 13)";

// The command the texts give for an entry of another user's.
std::string give_back(const stdfs::path& place) {
  return give_back_command(place);
}

// The folder holding the built program; nodeenv and the pyenv files are taken from beside it.
stdfs::path built_dir() {
  return stdfs::path(KESTRUNE_BINARY).parent_path();
}

// Whether `text` is said with its place: it names `place` and is no bare system text.
::testing::AssertionResult names(const std::string& text, const stdfs::path& place) {
  // Returns an AssertionResult so a failure prints the text it looked at. A text that starts with
  // the bare system text but continues with a message naming the place still passes, which the
  // settings-save check depends on.
  if (text.find(place.string()) == std::string::npos)
    return ::testing::AssertionFailure() << "«" << place.string() << "» not in: " << text;
  if (text == kBare || text.ends_with(": " + kBare)) return ::testing::AssertionFailure() << "bare: " << text;
  return ::testing::AssertionSuccess();
}

// A new program is started for each test by `start`, in a fresh temporary folder.
class ForeignOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only root can hand folders to another owner, so every test in this suite is skipped for
    // other users.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can leave root's folders to another user";
    ::chmod(tmp_.path().c_str(), 0755);
    // The workspace and the project folder are given to the program's user so they are its own.
    // The next line opened the temporary folder (0755) so that user can reach into it.
    ws_ = tmp_.path() / "ws";
    stdfs::create_directories(ws_);
    give(ws_, kNobody);
    stdfs::create_directories(acme_);
    give(acme_, kNobody);
    // The browser's server is found beside the program's resources.
    stdfs::create_directories(resources_);
    // The browser tool's server is looked up under the resource folder, so the built one is linked
    // in here.
    stdfs::create_directory_symlink(built_dir() / "nodeenv", resources_ / "nodeenv");
    // One skill "rep" in the fake store, installed by the skills case. Publishing must come before
    // the program starts asking the store for its catalog.
    store_.add("rep", "Отчёты",
               {{"rep/SKILL.md", "---\nname: rep\ndescription: Отчёты\n---\nПиши отчёты.\n",
                 fakes::TarEntry::Kind::File, ""}});
    store_.publish();
  }

  // Every tool is allowed, so tool calls run without waiting for the page's approval. The single
  // project "acme" gives the AGENTS.md case its folder. "onboarding_complete" true means a
  // readable config is visible in the status.
  LaunchOptions options() {
    LaunchOptions options;
    options.config_text =
        model_config(server_.base_url(), ws_,
                     {{"permissions",
                       {{"delete", "allow"}, {"python", "allow"}, {"memory", "allow"}, {"browser", "allow"}}},
                      {"python_path", "/usr/bin/python3"},
                      {"project_folders", {{{"id", "acme"}, {"path", acme_.string()}}}},
                      {"onboarding_complete", true}})
            .dump();
    // Starts the program as nobody; the rest of the suite only means something when the program is
    // not root.
    options.run_as = kNobody;
    options.env["KESTRUNE_RESOURCE_DIR"] = resources_.string();
    options.env["KESTRUNE_STORE_URL"] = store_.base();
    options.env["KESTRUNE_BROWSER"] = "playwright";
    return options;
  }

  // The old event stream is dropped before the old program is replaced, because it was built on
  // that program and must not outlive it.
  void start(LaunchOptions o) {
    events_.reset();
    app_ = std::make_unique<Kestrune>(std::move(o));
    events_ = std::make_unique<EventStream>(*app_);
    // ASSERT inside this helper only leaves the helper, so callers continue even when the start
    // failed; the checks that follow then fail on their own.
    ASSERT_TRUE(events_->wait_ready());
    // The program really is the ordinary user: root would pass every folder these tests close.
    struct stat st {};
    // On Linux, /proc/<pid> belongs to the process's user, so its owner shows which user the
    // program really runs as.
    ASSERT_EQ(::stat(("/proc/" + std::to_string(app_->pid())).c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kNobody);
  }

  // A new current session; its id.
  std::string new_session() {
    // A new session also becomes the current one, which the commands without an id act on.
    auto made = app_->invoke("session_new");
    EXPECT_TRUE(made.ok) << made.error;
    return made.value.get<std::string>();
  }
  stdfs::path sessions() const { return ws_ / ".kestrune/sessions"; }
  stdfs::path out(const std::string& id) const { return sessions() / id / "out"; }

  // A folder of root's with the files `names` (each holding its name), made as a run with sudo would.
  void roots_folder(const stdfs::path& folder, const std::vector<std::string>& files, int mode) {
    // The folders around it are the program's own.
    if (!stdfs::exists(folder.parent_path())) {
      // The parent is made, and given to the program's user, only when missing, so a parent that
      // is already there keeps its owner.
      stdfs::create_directories(folder.parent_path());
      give(folder.parent_path(), kNobody);
    }
    // create_directory does nothing on an existing folder, so callers that want a fresh root
    // folder remove the old one first.
    stdfs::create_directory(folder);
    // Each file holds its own name, for example "a.txt" holds "a.txt", so the set-aside check can
    // tell that the file survived unchanged.
    for (const auto& f : files) std::ofstream(folder / f) << f;
    // The owner changes to root after the files are written; the next line then sets the mode
    // passed in.
    give(folder, 0);
    ::chmod(folder.c_str(), static_cast<mode_t>(mode));
  }

  // The tool calls, answered in one run; each call's output by its id.
  std::map<std::string, std::string> tools(const std::vector<fakes::ScriptedCall>& calls) {
    // The order matters: the first reply makes the calls, and the second ends the run with text.
    // Without the second, the run would wait on the fake server.
    server_.push_chat(fakes::tool_call_reply(calls));
    server_.push_chat(fakes::text_reply("Готово."));
    auto started =
        app_->invoke("agent_run", {{"task", "сделай"}, {"attachments", Json::array()}, {"mode", "agent"}});
    EXPECT_TRUE(started.ok) << started.error;
    std::map<std::string, std::string> out;
    // `runs_` counts every run this program has had, so the wait is for the end of this run and
    // not an earlier one.
    for (const auto& e : events_->wait_run_ends(++runs_, 120000)) {
      // Only tool results are kept, keyed by the call id given in `calls`.
      if (e["kind"] == "tool_result") out[e["call_id"]] = e["output"];
    }
    return out;
  }

  // The names listed for review. When `problems` is given, it also records each entry's problem
  // text, or an empty string when the entry has none.
  std::set<std::string> listed(std::map<std::string, std::string>* problems = nullptr) {
    std::set<std::string> rels;
    auto r = app_->invoke("review_list");
    EXPECT_TRUE(r.ok) << r.error;
    for (const auto& item : r.value) {
      rels.insert(item["rel"]);
      if (problems != nullptr) (*problems)[item["rel"]] = item.value("problem", "");
    }
    return rels;
  }

  // Rejects `items` in that order, as "Отклонить все" sends them: every listed entry leaves.
  void reject_all(const std::vector<std::string>& items) {
    // Accepted only if every item comes back as rejected, whatever the order, and the review list
    // is empty afterwards.
    auto rejected = app_->invoke("review_reject", {{"items", items}});
    ASSERT_TRUE(rejected.ok) << rejected.error;
    EXPECT_EQ(std::set<std::string>(rejected.value.begin(), rejected.value.end()),
              std::set<std::string>(items.begin(), items.end()));
    EXPECT_TRUE(listed().empty());
  }

  fakes::ChatServer server_;
  fakes::FakeStore store_;
  TempDir tmp_;
  stdfs::path ws_;
  // Initialised from `tmp_`, so `tmp_` has to stay declared above these paths or it would be used
  // before it is built.
  stdfs::path acme_ = tmp_.path() / "acme";
  stdfs::path resources_ = tmp_.path() / "resources";
  std::unique_ptr<Kestrune> app_;
  // Declared after `app_`, so it is destroyed first when the fixture ends, before the program it
  // reads from.
  std::unique_ptr<EventStream> events_;
  // How many runs have been started since the program started; `tools` and the log case raise it
  // before each wait.
  std::size_t runs_ = 0;
};

// The settings folder is handed to root, either closed (0700) or readable (0755). The file inside
// is 0644 when readable and 0600 otherwise.
TEST_F(ForeignOwner, RootsConfigurationFolderIsSaidWithTheCommandThatGivesItBack) {
  // Closed, or left open to reading with the settings in it readable: the text says which.
  for (int mode : {0700, 0755}) {
    SCOPED_TRACE(mode);
    // Only the 0755 case lets nobody read the settings, so only there are the saved settings in
    // effect.
    const bool reads = mode == 0755;
    stdfs::path folder;
    LaunchOptions o = options();
    // Runs before the program starts, so the program finds the folder already root's. `folder` is
    // captured by reference and filled in here for the checks below.
    o.before_start = [&](const Kestrune& app) {
      folder = app.config_dir();
      give(folder, 0);
      ::chmod(folder.c_str(), static_cast<mode_t>(mode));
      ::chmod(app.config_file().c_str(), reads ? 0644 : 0600);
    };
    start(o);
    auto status = app_->invoke("get_status").value;
    // Unread settings fall back to defaults, where onboarding is not complete; read settings carry
    // the true written by `options`.
    EXPECT_EQ(status["config"]["onboarding_complete"], reads);
    const std::string problem =
        status["config_problem"].is_string() ? status["config_problem"].get<std::string>() : "";
    EXPECT_TRUE(names(problem, folder));
    EXPECT_NE(problem.find(give_back(folder)), std::string::npos) << problem;
    // The "reads the settings but cannot save them" sentence belongs to the readable case only.
    EXPECT_EQ(problem.find("читает настройки, но не может сохранить их") != std::string::npos, reads)
        << problem;
    // Every save says the same, not the bare system text.
    Json config = status["config"];
    config["workspace"] = ws_.string();
    auto saved = app_->invoke("save_config", {{"config", config}});
    ASSERT_FALSE(saved.ok);
    // A save answers the bare system text followed by the same problem text the status shows.
    EXPECT_EQ(saved.error, "Доступ запрещён (os error 13): " + problem);

    // Given back as the text says, the next start reads the settings that were there.
    app_->terminate();
    give(folder, kNobody);
    LaunchOptions again = options();
    // No fresh settings are written for the new start. Instead the old file is copied into the new
    // start's settings folder, so the check is that the earlier settings are read back.
    again.config_text.reset();
    again.before_start = [&](const Kestrune& app) {
      stdfs::create_directories(app.config_dir());
      stdfs::copy_file(folder / "config.json", app.config_file());
      give(app.config_dir(), kNobody);
    };
    start(again);
    status = app_->invoke("get_status").value;
    // The copied settings are read, and no settings problem remains.
    EXPECT_EQ(status["config"]["onboarding_complete"], true);
    EXPECT_TRUE(status["config_problem"].is_null()) << status["config_problem"];
    app_->terminate();
  }
}

// One program runs every case in turn, so a case sees what earlier cases left. The last case
// starts the program again.
TEST_F(ForeignOwner, EveryPlaceOfRootsIsSaidAndHasAWayOut) {
  start(options());
  struct Case {
    std::string name;
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"the sessions folder, closed or left open to reading",
       [&] {
         // The folder with the session's files already exists. roots_folder hands it, as it is, to
         // root with each mode.
         for (int mode : {0700, 0755}) {
           SCOPED_TRACE(mode);
           const std::string id = new_session();
           roots_folder(sessions(), {}, mode);
           auto status = app_->invoke("get_status").value;
           const std::string problem =
               status["sessions_problem"].is_string() ? status["sessions_problem"].get<std::string>() : "";
           EXPECT_TRUE(names(problem, sessions()));
           // The problem is about the .kestrune folder, so it carries that prefix as well as the
           // place.
           EXPECT_TRUE(problem.starts_with(kHidden)) << problem;
           auto made = app_->invoke("session_new");
           ASSERT_FALSE(made.ok);
           EXPECT_TRUE(names(made.error, sessions()));
           // A send is refused with it before it starts: the message stays with the page.
           auto started = app_->invoke(
               "agent_run", {{"task", "привет"}, {"attachments", Json::array()}, {"mode", "agent"}});
           ASSERT_FALSE(started.ok);
           // The run is refused with the same text as the status, so the page can keep the message
           // unsent.
           EXPECT_EQ(started.error, problem);
           EXPECT_FALSE(id.empty());
           // The page's way out: the folder is set aside, and a new one is made.
           auto cleared = app_->invoke("hidden_entry_clear", {{"path", sessions().string()}});
           ASSERT_TRUE(cleared.ok) << cleared.error;
           EXPECT_TRUE(app_->invoke("get_status").value["sessions_problem"].is_null());
           new_session();
           EXPECT_TRUE(app_->invoke("session_list").ok);
         }
       }},
      {"a session's folder or its out, closed to us",
       [&] {
         // An empty `at` means the session's own folder; "out" means the folder of files waiting
         // for review. `*at != '\0'` tells the two apart.
         for (const char* at : {"", "out"}) {
           SCOPED_TRACE(at);
           const std::string id = new_session();
           const stdfs::path place = *at != '\0' ? out(id).parent_path() / at : out(id).parent_path();
           // The folder is removed first, because create_directory would otherwise keep the
           // existing one with its owner.
           stdfs::remove_all(place);
           roots_folder(place, {"a.txt"}, 0700);
           // The prepared files are out of reach: the row, review, a run and the delete say it alike,
           // with the place and the command, and the run is refused before it starts.
           std::string problem;
           for (const auto& s : app_->invoke("session_list").value)
             if (s["id"] == id) problem = s.value("problem", "");
           EXPECT_TRUE(names(problem, place));
           EXPECT_TRUE(problem.starts_with(kHidden)) << problem;
           EXPECT_NE(problem.find(give_back(place)), std::string::npos) << problem;
           // The review list and the status say exactly what the session's row says.
           EXPECT_EQ(app_->invoke("review_list").error, problem);
           EXPECT_EQ(app_->invoke("get_status").value.value("session_problem", ""), problem);
           auto started = app_->invoke(
               "agent_run", {{"task", "привет"}, {"attachments", Json::array()}, {"mode", "agent"}});
           ASSERT_FALSE(started.ok);
           EXPECT_EQ(started.error, problem);
           // Another session becomes current before the delete, and the delete is refused with the
           // same problem text.
           new_session();
           auto refused = app_->invoke("session_delete", {{"id", id}});
           ASSERT_FALSE(refused.ok);
           EXPECT_EQ(refused.error, problem);
           // Its way out sets the folder aside and says where the files went and how to have them.
           auto cleared = app_->invoke("hidden_entry_clear", {{"path", place.string()}});
           ASSERT_TRUE(cleared.ok) << cleared.error;
           stdfs::path old;
           // The set-aside folder is found beside the original by its name plus "-" as a prefix.
           // Its path must appear in the clear's message together with the command that gives it
           // back.
           for (const auto& e : stdfs::directory_iterator(place.parent_path()))
             if (e.path().filename().string().starts_with(place.filename().string() + "-")) old = e.path();
           ASSERT_FALSE(old.empty());
           EXPECT_NE(cleared.value.get<std::string>().find(give_back(old)), std::string::npos)
               << cleared.value;
           // The file kept its content through being set aside.
           EXPECT_EQ(read_text(old / "a.txt"), "a.txt");
           // Once the folder is set aside, the session can be deleted.
           auto removed = app_->invoke("session_delete", {{"id", id}});
           EXPECT_TRUE(removed.ok) << removed.error;
         }
       }},
      {"a session's run folder, closed to us",
       [&] {
         // A loop over one place, written in the same form as the cases above.
         for (const char* at : {"run"}) {
           SCOPED_TRACE(at);
           const std::string id = new_session();
           const stdfs::path place = out(id).parent_path() / at;
           stdfs::remove_all(place);
           roots_folder(place, {"a.txt"}, 0700);
           // One python call with id "p"; its result must name the closed run folder instead of
           // running.
           const auto said = tools({{"p", "python", Json({{"code", "print(1)\n"}}).dump()}});
           ASSERT_TRUE(said.contains("p"));
           EXPECT_TRUE(names(said.at("p"), place));
           EXPECT_NE(said.at("p").find(kHidden), std::string::npos) << said.at("p");
           // Nothing of it can be listed; the session can still be deleted.
           EXPECT_TRUE(listed().empty());
           new_session();
           auto removed = app_->invoke("session_delete", {{"id", id}});
           EXPECT_TRUE(removed.ok) << removed.error;
         }
       }},
      {"a session's out folder",
       [&] {
         // Root's out folder is readable but not writable, so its files can be listed and read but
         // not moved out of it.
         const std::string id = new_session();
         roots_folder(out(id), {"a.txt", "b.txt"}, 0755);
         // A run would write its files there and fail inside: it is refused up front, naming the folder.
         auto started =
             app_->invoke("agent_run", {{"task", "сделай"}, {"attachments", Json::array()}, {"mode", "agent"}});
         ASSERT_FALSE(started.ok);
         EXPECT_TRUE(names(started.error, out(id)));
         std::map<std::string, std::string> problems;
         // Both files are listed, each with a problem that names the folder.
         EXPECT_EQ(listed(&problems), (std::set<std::string>{"a.txt", "b.txt"}));
         for (const auto& [rel, problem] : problems) EXPECT_TRUE(names(problem, out(id))) << rel;
         auto accepted = app_->invoke("review_accept", {{"items", {"a.txt"}}});
         ASSERT_FALSE(accepted.ok);
         EXPECT_TRUE(names(accepted.error, out(id)));
         // Rejecting carries the whole folder into the trash; the session can then be deleted.
         reject_all({"b.txt", "a.txt"});
         EXPECT_FALSE(stdfs::exists(out(id)));
         // The carrying left neither its gathering folder nor its record behind.
         for (const auto& e : stdfs::recursive_directory_iterator(sessions())) {
           const std::string name = e.path().filename().string();
           EXPECT_FALSE(name.ends_with(".carry") || name.starts_with(".kestrune-tmp-")) << e.path();
         }
         new_session();
         auto removed = app_->invoke("session_delete", {{"id", id}});
         EXPECT_TRUE(removed.ok) << removed.error;
       }},
      {"a session's whole folder, made by root",
       [&] {
         // The session whose folder becomes root's is not the current one. A second session is
         // made so that the first is reached through its scope.
         const std::string id = new_session();
         new_session();
         roots_folder(out(id).parent_path(), {}, 0755);
         roots_folder(out(id), {"a.txt"}, 0755);
         roots_folder(out(id).parent_path() / "run", {}, 0755);
         // With a scope, review works on that session instead of the current one.
         auto scoped = app_->invoke("review_list", {{"scope", id}});
         ASSERT_TRUE(scoped.ok) << scoped.error;
         ASSERT_EQ(scoped.value.size(), 1u);
         auto rejected = app_->invoke("review_reject", {{"items", {"a.txt"}}, {"scope", id}});
         ASSERT_TRUE(rejected.ok) << rejected.error;
         EXPECT_EQ(rejected.value, Json::array({"a.txt"}));
         // After its only file is rejected, the whole root-owned session folder is gone, not just
         // the file.
         EXPECT_FALSE(stdfs::exists(out(id).parent_path()));
         auto removed = app_->invoke("session_delete", {{"id", id}});
         EXPECT_TRUE(removed.ok) << removed.error;
       }},
      {"a session's run folder",
       [&] {
         // A readable but unwritable run folder: the script cannot run there, and the answer names
         // it with the hidden-folder prefix.
         const std::string id = new_session();
         const stdfs::path run = out(id).parent_path() / "run";
         roots_folder(run, {}, 0755);
         const auto said = tools({{"p", "python", Json({{"code", "print(1)\n"}}).dump()}});
         ASSERT_TRUE(said.contains("p"));
         EXPECT_TRUE(names(said.at("p"), run));
         EXPECT_NE(said.at("p").find(kHidden), std::string::npos) << said.at("p");
         // The page's way out sets it aside; the next script runs.
         auto cleared = app_->invoke("hidden_entry_clear", {{"path", run.string()}});
         ASSERT_TRUE(cleared.ok) << cleared.error;
         const auto again = tools({{"p", "python", Json({{"code", "print(1)\n"}}).dump()}});
         // The exact result text shows that the set-aside run folder was replaced and the script
         // ran there.
         EXPECT_EQ(again.at("p"), "exit 0\n--- stdout ---\n1\n");
       }},
      {"a folder of root's, closed or open to reading, beside a closed folder of ours, in either order",
       [&] {
         // Every mix of a closed or readable root folder beside our own closed one, rejected in
         // both orders, so one entry's trouble never blocks the other's rejection.
         for (const auto& [mode, order] :
              std::vector<std::pair<int, std::vector<std::string>>>{{0700, {"rootdir", "mine"}},
                                                                    {0700, {"mine", "rootdir"}},
                                                                    {0755, {"rootdir", "mine"}},
                                                                    {0755, {"mine", "rootdir"}}}) {
           SCOPED_TRACE(mode);
           const std::string id = new_session();
           stdfs::create_directories(out(id) / "mine");
           std::ofstream(out(id) / "mine/m.txt") << "m";
           // The session folder was made by the test as root, so it is given to the program's user
           // before "mine" is closed to everyone.
           give(out(id).parent_path(), kNobody);
           ::chmod((out(id) / "mine").c_str(), 0);
           roots_folder(out(id) / "rootdir", {"r.txt"}, mode);
           EXPECT_EQ(listed(), (std::set<std::string>{"rootdir", "mine"}));
           reject_all(order);
         }
       }},
      {"a folder of ours that shows its names but nothing about them",
       [&] {
         // Mode 0400 allows reading the folder's names but not looking up the entries, since that
         // needs the execute bit. The folder is listed, yet nothing about "s.txt" can be learned.
         const std::string id = new_session();
         stdfs::create_directories(out(id) / "shut");
         std::ofstream(out(id) / "shut/s.txt") << "s";
         give(out(id).parent_path(), kNobody);
         ::chmod((out(id) / "shut").c_str(), 0400);
         std::map<std::string, std::string> problems;
         EXPECT_EQ(listed(&problems), std::set<std::string>{"shut"});
         // Accepting it is refused as the listing says, never answered as done.
         auto accepted = app_->invoke("review_accept", {{"items", {"shut"}}});
         ASSERT_FALSE(accepted.ok);
         // The refusal quotes the entry name followed by the listing's own problem text.
         EXPECT_EQ(accepted.error, "«shut»: " + problems["shut"]);
         reject_all({"shut"});
       }},
      {"the trash, open to reading or closed, when accepting over a file",
       [&] {
         // Accepting over an existing file first needs the trash. Each mode of root's trash
         // refuses the accept and leaves the old content in place.
         for (int mode : {0755, 0700}) {
           SCOPED_TRACE(mode);
           new_session();
           std::ofstream(ws_ / "report.md") << "old";
           give(ws_ / "report.md", kNobody);
           stdfs::remove_all(ws_ / ".kestrune/trash");
           roots_folder(ws_ / ".kestrune/trash", {}, mode);
           // The write tool prepares "new" for report.md, which waits for review.
           tools({{"w", "write", Json({{"path", "report.md"}, {"content", "new"}}).dump()}});
           auto accepted = app_->invoke("review_accept", {{"items", {"report.md"}}});
           ASSERT_FALSE(accepted.ok);
           EXPECT_TRUE(names(accepted.error, ws_ / ".kestrune/trash"));
           EXPECT_NE(accepted.error.find(kHidden), std::string::npos) << accepted.error;
           EXPECT_EQ(read_text(ws_ / "report.md"), "old");
           // Once the trash is set aside, the same accept succeeds and the file holds "new".
           auto cleared = app_->invoke("hidden_entry_clear", {{"path", (ws_ / ".kestrune/trash").string()}});
           ASSERT_TRUE(cleared.ok) << cleared.error;
           auto again = app_->invoke("review_accept", {{"items", {"report.md"}}});
           ASSERT_TRUE(again.ok) << again.error;
           EXPECT_EQ(read_text(ws_ / "report.md"), "new");
         }
       }},
      {"a closed folder of ours, or a file of root's, at a session's file",
       [&] {
         // `folder` true puts a closed folder of ours where the session's .json file is; false
         // hands the existing file to root with 0600.
         for (bool folder : {true, false}) {
           SCOPED_TRACE(folder);
           const std::string id = new_session();
           new_session();
           const stdfs::path file = sessions() / (id + ".json");
           if (folder) {
             stdfs::remove(file);
             stdfs::create_directories(file / "inner");
             give(file, kNobody);
             ::chmod(file.c_str(), 0);
           } else {
             give(file, 0);
             ::chmod(file.c_str(), 0600);
           }
           std::string problem;
           for (const auto& s : app_->invoke("session_list").value)
             if (s["id"] == id) problem = s.value("problem", "");
           // A relative path works here because `names` looks for it as a substring of the
           // absolute path in the text.
           EXPECT_TRUE(names(problem, ".kestrune/sessions/" + id + ".json"));
           // Every command on the session answers what its row says, not that there is no such session.
           const std::vector<std::pair<std::string, Json>> commands = {
               {"session_open", {{"id", id}}},
               {"session_rename", {{"id", id}, {"title", "Отчёт"}}},
               {"session_pin", {{"id", id}, {"pinned", true}}},
               {"session_pin", {{"id", id}, {"pinned", false}}},
               {"session_archive", {{"id", id}, {"archived", true}}},
               {"session_archive", {{"id", id}, {"archived", false}}}};
           // Every command that takes this session's id is refused with the row's own problem
           // text.
           for (const auto& [command, args] : commands) {
             SCOPED_TRACE(command + " " + args.dump());
             auto refused = app_->invoke(command, args);
             ASSERT_FALSE(refused.ok);
             EXPECT_EQ(refused.error, problem);
           }
           // The delete still works and removes whatever stands at the .json path, file or folder.
           auto removed = app_->invoke("session_delete", {{"id", id}});
           EXPECT_TRUE(removed.ok) << removed.error;
           EXPECT_FALSE(stdfs::exists(file));
         }
       }},
      {"root's files beside a session's: its log, its title and its markers",
       [&] {
         // Four root-owned 0600 files beside the session's own; the log's problem is what the row
         // shows first.
         const std::string id = new_session();
         for (const char* suffix : {".jsonl", ".title", ".pin", ".archive"}) {
           std::ofstream(sessions() / (id + suffix)) << "";
           give(sessions() / (id + suffix), 0);
           ::chmod((sessions() / (id + suffix)).c_str(), 0600);
         }
         // A log that cannot be read is never replaced unseen: its row, its feed and a run say it alike;
         // its way out moves it into the trash, saying where, and the run then goes on.
         std::string problem;
         for (const auto& s : app_->invoke("session_list").value)
           if (s["id"] == id) problem = s.value("problem", "");
         EXPECT_TRUE(names(problem, sessions() / (id + ".jsonl")));
         EXPECT_NE(problem.find(give_back(sessions() / (id + ".jsonl"))), std::string::npos) << problem;
         EXPECT_EQ(app_->invoke("session_log", {{"id", id}}).error, problem);
         auto refused = app_->invoke("agent_run",
                                     {{"task", "привет"}, {"attachments", Json::array()}, {"mode", "agent"}});
         ASSERT_FALSE(refused.ok);
         EXPECT_EQ(refused.error, problem);
         auto cleared =
             app_->invoke("hidden_entry_clear", {{"path", (sessions() / (id + ".jsonl")).string()}});
         ASSERT_TRUE(cleared.ok) << cleared.error;
         // The clear's message points into the workspace trash, where the log was moved.
         EXPECT_NE(cleared.value.get<std::string>().find(".kestrune/trash/"), std::string::npos)
             << cleared.value;
         // The run needs one reply from the fake server to finish.
         server_.push_chat(fakes::text_reply("Готово."));
         auto started = app_->invoke("agent_run",
                                     {{"task", "привет"}, {"attachments", Json::array()}, {"mode", "agent"}});
         ASSERT_TRUE(started.ok) << started.error;
         for (const auto& e : events_->wait_run_ends(++runs_, 120000)) {
           // Only this session's events are checked; none may be an error.
           if (e["session"] != id) continue;
           EXPECT_NE(e["kind"], "error") << e.dump();
         }
         struct stat st {};
         // The new log was written by the program, so it is the program's user's.
         ASSERT_EQ(::stat((sessions() / (id + ".jsonl")).c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, kNobody);
         auto log = app_->invoke("session_log", {{"id", id}});
         ASSERT_TRUE(log.ok) << log.error;
         EXPECT_FALSE(log.value.empty());
         // Removing a file needs write permission on the folder, not ownership of the file, so
         // root's .pin and .archive can be removed by an unpin and a restore.
         auto unpinned = app_->invoke("session_pin", {{"id", id}, {"pinned", false}});
         EXPECT_TRUE(unpinned.ok) << unpinned.error;
         EXPECT_FALSE(stdfs::exists(sessions() / (id + ".pin")));
         auto restored = app_->invoke("session_archive", {{"id", id}, {"archived", false}});
         EXPECT_TRUE(restored.ok) << restored.error;
         EXPECT_FALSE(stdfs::exists(sessions() / (id + ".archive")));
         // Root's closed title is the list's next problem: a rename answers it, with its command and
         // way out, and writes nothing over it; once it is in the trash the rename is written.
         const stdfs::path title = sessions() / (id + ".title");
         for (const auto& s : app_->invoke("session_list").value)
           if (s["id"] == id) problem = s.value("problem", "");
         EXPECT_TRUE(names(problem, title));
         EXPECT_NE(problem.find(give_back(title)), std::string::npos) << problem;
         auto refused_rename = app_->invoke("session_rename", {{"id", id}, {"title", "Отчёт"}});
         ASSERT_FALSE(refused_rename.ok);
         EXPECT_EQ(refused_rename.error, problem);
         struct stat kept {};
         // lstat checks the entry itself: the refused rename left root's title in place and did
         // not replace it.
         ASSERT_EQ(::lstat(title.c_str(), &kept), 0);
         EXPECT_EQ(kept.st_uid, 0u);
         // After the title is moved away, the rename writes a new title file.
         ASSERT_TRUE(app_->invoke("hidden_entry_clear", {{"path", title.string()}}).ok);
         auto renamed = app_->invoke("session_rename", {{"id", id}, {"title", "Отчёт"}});
         EXPECT_TRUE(renamed.ok) << renamed.error;
         EXPECT_EQ(read_text(title), "Отчёт");
       }},
      {"a folder at a session's title or one of its markers",
       [&] {
         const std::string id = new_session();
         // Each entry pairs a suffix with [command name, arguments], read below as command[0] and
         // command[1].
         const std::vector<std::pair<std::string, Json>> commands = {
             {".title", {"session_rename", {{"id", id}, {"title", "Отчёт"}}}},
             {".pin", {"session_pin", {{"id", id}, {"pinned", true}}}},
             {".archive", {"session_archive", {{"id", id}, {"archived", true}}}}};
         for (const auto& [suffix, command] : commands) {
           SCOPED_TRACE(suffix);
           const stdfs::path at = sessions() / (id + suffix);
           stdfs::create_directories(at);
           give(at, kNobody);
           // The folder standing at the file's name makes the command fail with the hidden-folder
           // prefix. After clearing, the command writes a regular file there.
           auto refused = app_->invoke(command[0], command[1]);
           ASSERT_FALSE(refused.ok);
           EXPECT_TRUE(names(refused.error, at));
           EXPECT_TRUE(refused.error.starts_with(kHidden)) << refused.error;
           auto cleared = app_->invoke("hidden_entry_clear", {{"path", at.string()}});
           ASSERT_TRUE(cleared.ok) << cleared.error;
           auto again = app_->invoke(command[0], command[1]);
           ASSERT_TRUE(again.ok) << again.error;
           EXPECT_TRUE(stdfs::is_regular_file(at));
         }
         // Only the rename writes text, so the title file ends up holding the new title.
         EXPECT_EQ(read_text(sessions() / (id + ".title")), "Отчёт");
       }},
      {"the workspace's memory file or the user's profile, of root's or a folder",
       [&] {
         // For both files, a root-owned 0600 file and a folder of ours are each put in the file's
         // place.
         const stdfs::path hidden = ws_ / ".kestrune";
         const Json profile = {{"name", "Аня"}, {"domain", "Финансы"}, {"about", ""}};
         for (const char* name : {"memory.md", "USER.md"}) {
           for (bool folder : {false, true}) {
             const stdfs::path at = hidden / name;
             SCOPED_TRACE(at.string() + (folder ? " folder" : " file"));
             stdfs::remove_all(at);
             if (folder) {
               stdfs::create_directories(at / "inner");
               give(at, kNobody);
             } else {
               std::ofstream(at) << "- заметка\n";
               give(at, 0);
               ::chmod(at.c_str(), 0600);
             }
             // Said on the memory pill at once: the agent would go on without it, without a word.
             const Json memory = app_->invoke("get_status").value["memory"];
             EXPECT_TRUE(names(memory.value("problem", ""), at)) << memory;
             EXPECT_TRUE(memory.value("problem", "").starts_with(kHidden)) << memory;
             std::string said;
             // "memory.md" is checked through the memory dialog's read. "USER.md" is checked
             // through finishing onboarding, which needs the catalog opened first.
             if (std::string(name) == "memory.md") {
               // And in the memory dialog's own tab.
               said = app_->invoke("memory_read", {{"scope", "workspace"}}).error;
             } else {
               ASSERT_TRUE(app_->invoke("onboarding_catalog").ok);
               said = app_->invoke("onboarding_finish", {{"profile", profile}, {"selected", Json::array()}})
                          .error;
             }
             EXPECT_TRUE(names(said, at));
             EXPECT_NE(said.find(kHidden), std::string::npos) << said;
             auto cleared = app_->invoke("hidden_entry_clear", {{"path", at.string()}});
             ASSERT_TRUE(cleared.ok) << cleared.error;
             // Clearing the entry removes the status problem, and the same command then succeeds.
             EXPECT_FALSE(app_->invoke("get_status").value["memory"].contains("problem"));
             if (std::string(name) == "memory.md") {
               EXPECT_TRUE(app_->invoke("memory_read", {{"scope", "workspace"}}).ok);
             } else {
               ASSERT_TRUE(app_->invoke("onboarding_catalog").ok);
               auto finished =
                   app_->invoke("onboarding_finish", {{"profile", profile}, {"selected", Json::array()}});
               EXPECT_TRUE(finished.ok) << finished.error;
             }
           }
         }
       }},
      {"the global memory's folder, or its file",
       [&] {
         // The global memory lives under the settings folder, not the workspace.
         const stdfs::path folder = app_->config_dir() / "memory", file = folder / "MEMORY.md";
         // Three cases: the folder closed, the folder readable, and the folder ours with the file
         // root's and closed.
         for (const auto& [at, mode] :
              std::vector<std::pair<stdfs::path, int>>{{folder, 0700}, {folder, 0755}, {file, 0600}}) {
           SCOPED_TRACE(at.string() + " " + std::to_string(mode));
           stdfs::remove_all(folder);
           if (at == folder) {
             roots_folder(folder, {"MEMORY.md"}, mode);
           } else {
             // The folder is made root's with the file inside, then given back to the program's
             // user, and the file handed to root.
             roots_folder(folder, {"MEMORY.md"}, 0755);
             give(folder, kNobody);
             give(file, 0);
             ::chmod(file.c_str(), static_cast<mode_t>(mode));
           }
           // The memory dialog: its read, or its save when the file reads.
           auto read = app_->invoke("memory_read", {{"scope", "global"}});
           // Where the read works (the readable folder), the save is what must fail; otherwise the
           // read's own error is checked.
           const std::string said = read.ok
                                        ? app_->invoke("memory_save", {{"scope", "global"},
                                                                       {"text", "- b\n"},
                                                                       {"revision", read.value["revision"]}})
                                              .error
                                        : read.error;
           EXPECT_TRUE(names(said, at));
           EXPECT_NE(said.find(give_back(at)), std::string::npos) << said;
           // Said on the memory pill before the dialog is opened.
           const Json memory = app_->invoke("get_status").value["memory"];
           EXPECT_TRUE(names(memory.value("problem", ""), at)) << memory;
           // A folder left open to reading still reads: only saving is said to fail.
           EXPECT_EQ(memory.value("problem", "").starts_with("Не удалось сохранить память: "),
                     at == folder && mode == 0755)
               << memory;
           // The agent's memory tool gives the same place in its answer.
           const auto tool =
               tools({{"m", "memory",
                       Json({{"scope", "global"}, {"action", "save"}, {"text", "заметка"}}).dump()}});
           ASSERT_TRUE(tool.contains("m"));
           EXPECT_TRUE(names(tool.at("m"), at));
           // The dialog's way out sets it aside in its own folder; the memory begins anew.
           auto aside = app_->invoke("memory_set_aside", {{"scope", "global"}});
           ASSERT_TRUE(aside.ok) << aside.error;
           EXPECT_FALSE(app_->invoke("get_status").value["memory"].contains("problem"));
           auto fresh = app_->invoke("memory_read", {{"scope", "global"}});
           ASSERT_TRUE(fresh.ok) << fresh.error;
           auto saved =
               app_->invoke("memory_save",
                            {{"scope", "global"}, {"text", "- b\n"}, {"revision", fresh.value["revision"]}});
           ASSERT_TRUE(saved.ok) << saved.error;
           EXPECT_EQ(read_text(file), "- b\n");
         }
       }},
      {"the skills folder, a skill's folder and the store's cache, when installing",
       [&] {
         const stdfs::path hidden = ws_ / ".kestrune";
         const Json profile = {{"name", "Аня"}, {"domain", "Финансы"}, {"about", ""}};
         // Each of the three places is made root's in turn, and installing "rep" must name the
         // place that is in the way.
         for (const stdfs::path& at : {hidden / "skills", hidden / "skill-cache", hidden / "skills/rep"}) {
           SCOPED_TRACE(at.string());
           // The skill's folder is removed between cases, so each case starts with the skill not
           // installed.
           stdfs::remove_all(hidden / "skills/rep");
           roots_folder(at, {}, 0755);
           ASSERT_TRUE(app_->invoke("onboarding_catalog").ok);
           auto finished = app_->invoke("onboarding_finish", {{"profile", profile}, {"selected", {"rep"}}});
           ASSERT_FALSE(finished.ok);
           EXPECT_TRUE(names(finished.error, at));
           EXPECT_TRUE(finished.error.starts_with(kHidden)) << finished.error;
           // The page's way out sets it aside; the catalog is opened again, and the skill installs.
           auto cleared = app_->invoke("hidden_entry_clear", {{"path", at.string()}});
           ASSERT_TRUE(cleared.ok) << cleared.error;
           ASSERT_TRUE(app_->invoke("onboarding_catalog").ok);
           auto again = app_->invoke("onboarding_finish", {{"profile", profile}, {"selected", {"rep"}}});
           ASSERT_TRUE(again.ok) << again.error;
           // After the clear, the installed SKILL.md matches what the fake store published.
           EXPECT_EQ(read_text(hidden / "skills/rep/SKILL.md"),
                     "---\nname: rep\ndescription: Отчёты\n---\nПиши отчёты.\n");
         }
       }},
      {"the skills folder closed to us",
       [&] {
         const stdfs::path skills = ws_ / ".kestrune/skills";
         stdfs::remove_all(skills);
         roots_folder(skills, {}, 0700);
         // The set-up's rescan: the skills in it are said to be out of reach, not simply none.
         ASSERT_TRUE(app_->invoke("skills_passed_over", {{"rescan", true}}).ok);
         const Json status = app_->invoke("get_status").value["skills"];
         const std::string problem = status.value("problem", "");
         EXPECT_TRUE(names(problem, skills)) << status;
         EXPECT_TRUE(problem.starts_with(kHidden)) << problem;
         auto cleared = app_->invoke("hidden_entry_clear", {{"path", skills.string()}});
         ASSERT_TRUE(cleared.ok) << cleared.error;
         ASSERT_TRUE(app_->invoke("skills_passed_over", {{"rescan", true}}).ok);
         EXPECT_FALSE(app_->invoke("get_status").value["skills"].contains("problem"));
       }},
      {"a project's AGENTS.md",
       [&] {
         // Root's closed AGENTS.md in the project "acme". The status lists it under the project
         // id, with the command that gives it back.
         const stdfs::path file = acme_ / "AGENTS.md";
         std::ofstream(file) << "# Проект\n";
         give(file, 0);
         ::chmod(file.c_str(), 0600);
         const Json left_out = app_->invoke("get_status").value["agents_left_out"];
         const std::string panel = left_out.value("acme", "");
         EXPECT_TRUE(names(panel, file));
         EXPECT_NE(panel.find(give_back(file)), std::string::npos) << panel;
         const Json save = {
             {"scope", "project"}, {"project", "acme"}, {"action", "save"}, {"text", "заметка"}};
         auto tool = tools({{"m", "memory", save.dump()}});
         EXPECT_TRUE(names(tool.at("m"), file));
         EXPECT_NE(tool.at("m").find(give_back(file)), std::string::npos) << tool.at("m");
         // Given back as the text says, the agent reads and writes it again.
         give(file, kNobody);
         tool = tools({{"m", "memory", save.dump()}});
         EXPECT_EQ(tool.at("m"), "запомнил");
         EXPECT_TRUE(app_->invoke("get_status").value["agents_left_out"].empty());
       }},
      {"the workspace's hidden folder itself, closed or open to reading",
       [&] {
         // The workspace's own hidden folder: both modes make the workspace count as missing.
         // Handing the folder back makes it usable again at once.
         const stdfs::path hidden = ws_ / ".kestrune";
         for (int mode : {0700, 0755}) {
           SCOPED_TRACE(mode);
           give(hidden, 0);
           ::chmod(hidden.c_str(), static_cast<mode_t>(mode));
           const Json status = app_->invoke("get_status").value;
           EXPECT_EQ(status["workspace_missing"], true);
           const std::string problem =
               status["workspace_problem"].is_string() ? status["workspace_problem"].get<std::string>() : "";
           EXPECT_TRUE(names(problem, hidden));
           EXPECT_NE(problem.find(give_back(hidden)), std::string::npos) << problem;
           auto made = app_->invoke("session_new");
           ASSERT_FALSE(made.ok);
           EXPECT_TRUE(names(made.error, hidden));
           // Given back as the text says, the workspace is used again.
           give(hidden, kNobody);
           EXPECT_TRUE(app_->invoke("get_status").value["workspace_problem"].is_null());
           new_session();
         }
       }},
      {"the hidden folder of a workspace being chosen",
       [&] {
         // Checking another folder as a workspace succeeds. The problem with its hidden folder
         // comes back as the value, not as an error.
         const stdfs::path other = tmp_.path() / "other";
         stdfs::create_directories(other);
         give(other, kNobody);
         roots_folder(other / ".kestrune", {}, 0755);
         auto checked = app_->invoke("workspace_check", {{"path", other.string()}});
         ASSERT_TRUE(checked.ok) << checked.error;
         const std::string problem = checked.value.is_string() ? checked.value.get<std::string>() : "";
         EXPECT_TRUE(names(problem, other / ".kestrune"));
         EXPECT_NE(problem.find(give_back(other / ".kestrune")), std::string::npos) << problem;
       }},
      {"the browser's profile folder",
       [&] {
         // The browser profile is looked for under "data" beside the home folder. Both the
         // program's data folder and the profile inside it are tried.
         const stdfs::path data = app_->home().parent_path() / "data";
         for (const stdfs::path& at : {data / "kestrune", data / "kestrune/playwright-profile"}) {
           SCOPED_TRACE(at.string());
           stdfs::remove_all(data / "kestrune");
           roots_folder(at, {}, 0700);
           const auto said = tools(
               {{"b", "browser", Json({{"action", "navigate"}, {"url", "http://127.0.0.1:1/"}}).dump()}});
           ASSERT_TRUE(said.contains("b"));
           EXPECT_TRUE(names(said.at("b"), at));
           EXPECT_NE(said.at("b").find(give_back(at)), std::string::npos) << said.at("b");
         }
         // Removed so the root-owned folder does not stay in the data folder.
         stdfs::remove_all(data / "kestrune");
       }},
      // Last: it starts the program again, with the environment's archive beside it.
      {"the folder the Python environment is unpacked into",
       [&] {
         // Links to the environment's archive and its id files, so this start finds them in its
         // resource folder.
         const stdfs::path with_archive = tmp_.path() / "with-archive";
         stdfs::create_directories(with_archive);
         for (const char* name : {"pyenv.tar.gz", "pyenv.id", "pyenv.freeze"})
           stdfs::create_symlink(built_dir() / name, with_archive / name);
         stdfs::path base;
         LaunchOptions o = options();
         o.env["KESTRUNE_RESOURCE_DIR"] = with_archive.string();
         // The folder the environment would be unpacked into is root's before the program starts.
         o.before_start = [&](const Kestrune& app) {
           base = app.home().parent_path() / "data" / "kestrune";
           roots_folder(base, {}, 0755);
         };
         app_->terminate();
         start(o);
         const Json setup = app_->invoke("get_status").value["py_setup"];
         const std::string message = setup.is_object() ? setup.value("message", "") : "";
         // The setup status names that folder and the command that gives it back.
         EXPECT_TRUE(names(message, base));
         EXPECT_NE(message.find(give_back(base)), std::string::npos) << message;
         // An environment already there and current is used as it is, whoever owns its folder.
         app_->terminate();
         // The environment is already in place, marked with the built id and with python linked
         // in, and only then is its folder handed to root.
         o.before_start = [&](const Kestrune& app) {
           base = app.home().parent_path() / "data" / "kestrune";
           stdfs::remove_all(base);
           stdfs::create_directories(base / "py/bin");
           stdfs::copy_file(built_dir() / "pyenv.id", base / "py/.pyenv-id");
           stdfs::create_symlink("/usr/bin/python3", base / "py/bin/python3");
           give(base, 0);
         };
         start(o);
         const Json again = app_->invoke("get_status").value;
         // An environment whose id matches is used without unpacking, so no setup status is
         // reported.
         EXPECT_TRUE(again["py_setup"].is_null()) << again["py_setup"];
       }},
  };
  // The cases run in the listed order, and each failure is tagged with the case's name. An ASSERT
  // failing inside a case leaves only that lambda, so later cases still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
  }
}

}  // namespace
}  // namespace kestrune::e2e
