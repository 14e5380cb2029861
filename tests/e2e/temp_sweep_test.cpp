// What a program killed in the middle of a write leaves behind (a copy of the configuration with
// its keys, a skill being installed, a downloaded update) is removed at the next start, while what
// a live process still holds, and files of the user that merely look alike, stay.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"
#include "session/hidden_folder.hpp"

namespace kestrune::e2e {
namespace {

using namespace std::chrono_literals;

// An open descriptor with an exclusive lock, as a process in the middle of writing holds one.
class Held {
 public:
  explicit Held(const stdfs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << p;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << p;
  }
  ~Held() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Waits until none of `paths` exists; false when some still does after kPatienceMs.
bool wait_gone(const std::vector<stdfs::path>& paths) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  for (;;) {
    bool any = false;
    for (const auto& p : paths) any = any || stdfs::exists(stdfs::symlink_status(p));
    if (!any) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);  // polling a state, not waiting for a time
  }
}

TEST(TempSweep, AStartRemovesWhatAKilledWriteLeftButNothingALiveProcessHolds) {
  TempDir root;
  const stdfs::path config_home = root.path() / "config", tmp = root.path() / "tmp", ws = root.path() / "ws";
  const stdfs::path config_dir = config_home / "ru.kestrune.desktop";
  const stdfs::path skills = ws / ".kestrune" / "skills";
  stdfs::create_directories(ws);
  stdfs::create_directories(tmp);
  write_text(config_dir / "config.json", model_config("http://127.0.0.1:1", ws).dump());
  LaunchOptions options;
  options.env = {{"HOME", (root.path() / "home").string()},
                 {"XDG_CONFIG_HOME", config_home.string()},
                 {"TMPDIR", tmp.string()}};

  // A run killed after a configuration save.
  {
    Kestrune first(options);
    auto saved =
        first.invoke("save_config", {{"config", Json::parse(read_text(config_dir / "config.json"))}});
    ASSERT_TRUE(saved.ok) << saved.error;
    first.kill_hard();
  }

  // What killed writes leave, each in the program's own naming.
  const stdfs::path stale_config = config_dir / ".kestrune-tmp-0123456789abcdef";
  write_text(stale_config, R"({"providers":{"openai":{"api_key":"sk-secret"}}})");
  const stdfs::path stale_install = skills / ".kestrune-tmp-22222222aaaaaaaa";
  write_text(stale_install / "SKILL.md", "---\nname: ghost\n---\n");
  write_text(stale_install / "docs" / "a.md", "a");
  write_text(skills / "tool" / "SKILL.md", "---\nname: tool\n---\n");
  const stdfs::path stale_in_skill = skills / "tool" / ".kestrune-tmp-3333333333333333";
  write_text(stale_in_skill, "half a file");
  const stdfs::path stale_update = tmp / "kestrune-update-AbC123";
  write_text(stale_update / "kestrune-update.run", "half a package");
  const stdfs::path ran_update = tmp / "kestrune-update-Log456";
  write_text(ran_update / "kestrune-update.run", "a package that ran");
  write_text(ran_update / "installer.log", "installed");
  // What live processes are writing right now, and the user's look-alikes.
  const stdfs::path live_config = config_dir / ".kestrune-tmp-fedcba9876543210";
  write_text(live_config, "{}");
  const stdfs::path live_install = skills / ".kestrune-tmp-11111111bbbbbbbb";
  write_text(live_install / "SKILL.md", "---\nname: ghost\n---\n");
  const stdfs::path live_update = tmp / "kestrune-update-XyZ789";
  write_text(live_update / "kestrune-update.run", "being downloaded");
  const stdfs::path users_own = config_dir / ".kestrune-tmp-notours";
  write_text(users_own, "mine");
  const stdfs::path users_skill_file = skills / "tool" / ".kestrune-tmp-0123";
  write_text(users_skill_file, "mine");

  Held config_lock(live_config), install_lock(live_install), update_lock(live_update);
  {
    Kestrune second(options);
    // The sweep walks the configuration folder, then the update folders, then the skills folder
    // from its top down: once the file inside a skill has gone, everything before it was looked at.
    ASSERT_TRUE(wait_gone(
        {stale_config, stale_update, ran_update / "kestrune-update.run", stale_install, stale_in_skill}));
    EXPECT_EQ(read_text(live_config), "{}");
    EXPECT_TRUE(stdfs::exists(live_install / "SKILL.md"));
    EXPECT_TRUE(stdfs::exists(live_update / "kestrune-update.run"));
    EXPECT_EQ(read_text(ran_update / "installer.log"), "installed");
    EXPECT_EQ(read_text(users_own), "mine");
    EXPECT_EQ(read_text(users_skill_file), "mine");
    EXPECT_TRUE(stdfs::exists(config_dir / "config.json"));
    EXPECT_TRUE(stdfs::exists(skills / "tool" / "SKILL.md"));
    // An installation in progress is no skill, and a leftover file is none of the skill's files.
    std::vector<std::string> names;
    for (const auto& s : second.invoke("skills_list").value) names.push_back(s["name"]);
    EXPECT_EQ(names, std::vector<std::string>{"tool"});
    second.kill_hard();
  }

  // Once their writers have gone, the next start takes them too.
  config_lock.release();
  install_lock.release();
  update_lock.release();
  Kestrune third(options);
  EXPECT_TRUE(wait_gone({live_config, live_install, live_update / "kestrune-update.run"}));
  EXPECT_EQ(read_text(users_own), "mine");
}

// A record of the journal in which the program notes a temporary file before it makes one in a
// user's folder: the temporary path, a NUL, and the prepared file that may have been moved there.
stdfs::path write_record(const stdfs::path& ws, const std::string& hex, const stdfs::path& temp,
                         const stdfs::path& moved_from = {}) {
  const stdfs::path entry = ws / ".kestrune/temp-journal" / (".kestrune-tmp-" + hex);
  write_text(entry, temp.native() + std::string(1, '\0') + moved_from.native());
  return entry;
}

bool any_temp_in(const stdfs::path& dir) {
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().starts_with(".kestrune-tmp-")) return true;
  }
  return false;
}

TEST(TempSweep, AStartSettlesWhatAKilledAcceptOrDownloadLeftAndOnlyThat) {
  TempDir root;
  const stdfs::path ws = root.path() / "ws", p1 = root.path() / "p1";
  stdfs::create_directories(ws);
  stdfs::create_directories(p1);
  Json cfg = {{"workspace", ws.string()},
              {"project_folders", Json::array({{{"id", "p1"}, {"path", p1.string()}}})}};
  LaunchOptions options;
  options.config_text = cfg.dump();
  const stdfs::path out = ws / ".kestrune/out";

  // A copy cut short beside its destination; the prepared file is still in place.
  write_text(out / "@projects/p1/sub/x.txt", "prepared x");
  const stdfs::path partial = p1 / "sub/.kestrune-tmp-00000000000000aa";
  write_text(partial, "prepa");
  const stdfs::path partial_record = write_record(ws, "1000000000000001", partial, out / "@projects/p1/sub/x.txt");
  // A prepared file moved whole beside its destination: it goes back into its out folder.
  const stdfs::path moved = p1 / ".kestrune-tmp-00000000000000bb";
  write_text(moved, "prepared y");
  const stdfs::path moved_record = write_record(ws, "1000000000000002", moved, out / "@projects/p1/deep/y.txt");
  // A copy of an old file being put back from the trash.
  const stdfs::path restoring = ws / "docs/.kestrune-tmp-00000000000000cc";
  write_text(restoring, "old");
  const stdfs::path restoring_record = write_record(ws, "1000000000000003", restoring);
  // A record naming a file that is not the program's: never touched.
  write_text(p1 / "important.txt", "the user's");
  const stdfs::path foreign_record = write_record(ws, "1000000000000004", p1 / "important.txt");
  // A record that another instance still holds, with its file.
  const stdfs::path live = p1 / ".kestrune-tmp-00000000000000dd";
  write_text(live, "being copied");
  const stdfs::path live_record = write_record(ws, "1000000000000005", live);
  // The user's own look-alike, which nothing recorded.
  const stdfs::path users_own = p1 / ".kestrune-tmp-00000000000000ee";
  write_text(users_own, "mine");
  // Downloads of the skill store cut short, a live one, and names that are not the program's.
  const stdfs::path cache = ws / ".kestrune/skill-cache";
  const std::string sha(64, 'a'), live_sha(64, 'b');
  const stdfs::path stale_package = cache / "packages" / (sha + ".tar.download-tmp");
  write_text(stale_package, "half a package");
  const stdfs::path stale_catalog = cache / "catalog.download-tmp";
  write_text(stale_catalog, "{\"skills\":");
  const stdfs::path live_package = cache / "packages" / (live_sha + ".tar.download-tmp");
  write_text(live_package, "being downloaded");
  const stdfs::path odd_package = cache / "packages" / "notes.tar.download-tmp";
  write_text(odd_package, "not ours");
  write_text(cache / "packages" / (sha + ".tar.gz"), "a whole package");

  Held record_lock(live_record), download_lock(live_package);
  {
    Kestrune app(options);
    ASSERT_TRUE(wait_gone({stale_package, stale_catalog, partial, partial_record, moved, moved_record, restoring,
                           restoring_record, foreign_record}));
    EXPECT_EQ(read_text(out / "@projects/p1/sub/x.txt"), "prepared x");
    EXPECT_EQ(read_text(out / "@projects/p1/deep/y.txt"), "prepared y");
    EXPECT_EQ(read_text(p1 / "important.txt"), "the user's");
    EXPECT_EQ(read_text(live), "being copied");
    EXPECT_TRUE(stdfs::exists(live_record));
    EXPECT_EQ(read_text(users_own), "mine");
    EXPECT_EQ(read_text(live_package), "being downloaded");
    EXPECT_EQ(read_text(odd_package), "not ours");
    EXPECT_EQ(read_text(cache / "packages" / (sha + ".tar.gz")), "a whole package");
    // The file that went back is offered for review again.
    std::set<std::string> rels;
    for (const auto& item : app.invoke("review_list", {{"scope", "@legacy"}}).value) rels.insert(item["rel"]);
    EXPECT_EQ(rels, (std::set<std::string>{"@projects/p1/sub/x.txt", "@projects/p1/deep/y.txt"}));
    app.kill_hard();
  }
  record_lock.release();
  download_lock.release();
  Kestrune next(options);
  EXPECT_TRUE(wait_gone({live, live_record, live_package}));
  EXPECT_EQ(read_text(users_own), "mine");
}

// A workspace folder that someone else prepared (an unpacked archive, a shared folder) may come with
// links planted in the hidden folder .kestrune, or with that folder a link itself. Nothing the
// program does there at start or on a command may then create, move or remove anything outside:
// journal records that lead through a link are dropped with their files left as they are, and
// writes into the sessions, the trash and the sandboxes are refused with a clear text.
constexpr const char* kRefused = session::kHiddenPrefix;

// What lies below `dir`, links not followed: each entry's kind with a file's content or a link's
// target, so that any creation, move, removal or change shows as a difference.
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator();
       ++it) {
    const auto rel = it->path().lexically_relative(dir).string();
    const auto st = it->symlink_status();
    if (stdfs::is_symlink(st))
      out[rel] = "link " + stdfs::read_symlink(it->path()).string();
    else if (stdfs::is_directory(st))
      out[rel] = "folder";
    else
      out[rel] = "file " + read_text(it->path());
  }
  return out;
}

// Waits until the application log holds `text`; false after kPatienceMs.
bool wait_logged(const Kestrune& app, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  for (;;) {
    std::error_code ec;
    if (stdfs::exists(app.tmp() / "kestrune2.log", ec) &&
        read_text(app.tmp() / "kestrune2.log").find(text) != std::string::npos)
      return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);  // polling a state, not waiting for a time
  }
}

// A save of a memory file killed half-way (kill -9) leaves its copy beside the file: in the workspace's
// hidden folder and in the global memory folder the next start removes a stale one. A fresh one (another
// instance saving right now), one in a connected folder (the user's own), and names that merely look
// alike stay; the memory files themselves load as before.
TEST(TempSweep, AStartRemovesTheCopyAKilledMemorySaveLeft) {
  TempDir root;
  const stdfs::path ws = root.path() / "ws", memory = root.path() / "memory", p1 = root.path() / "p1";
  const stdfs::path hidden = ws / ".kestrune";
  write_text(hidden / "memory.md", "- о папке\n");
  write_text(memory / "MEMORY.md", "- обо мне\n");
  stdfs::create_directories(p1);
  const stdfs::path stale_ws = hidden / ".kestrune-memory-00000000000000a1.tmp";
  const stdfs::path stale_global = memory / ".kestrune-memory-00000000000000a2.tmp";
  const stdfs::path kept[] = {
      hidden / ".kestrune-memory-00000000000000a3.tmp",  // being written now
      p1 / ".kestrune-memory-00000000000000a4.tmp",      // beside a project's AGENTS.md: the user's folder
      memory / "notes.kestrune-memory-00000000000000a5.tmp",
      hidden / ".kestrune-memory-XXXXXXXXXXXXXXXX.tmp",
  };
  for (const auto& p : {stale_ws, stale_global}) {
    write_text(p, "- половина");
    stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - 1h);
  }
  for (const auto& p : kept) {
    write_text(p, "keep");
    if (p != kept[0]) stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - 1h);
  }
  LaunchOptions options;
  options.config_text = Json{{"workspace", ws.string()},
                             {"memory_dir", memory.string()},
                             {"project_folders", Json::array({{{"id", "p1"}, {"path", p1.string()}}})}}
                            .dump();
  Kestrune app(options);
  ASSERT_TRUE(wait_gone({stale_ws, stale_global}));
  for (const auto& p : kept) EXPECT_EQ(read_text(p), "keep") << p;
  EXPECT_EQ(app.invoke("memory_read", {{"scope", "workspace"}}).value["text"], "- о папке\n");
  EXPECT_EQ(app.invoke("memory_read", {{"scope", "global"}}).value["text"], "- обо мне\n");
}

LaunchOptions workspace_options(const stdfs::path& ws) {
  LaunchOptions options;
  options.config_text = Json{{"workspace", ws.string()}}.dump();
  return options;
}

TEST(HiddenLinks, JournalRecordsThatLeadThroughALinkAreDroppedAndNothingOutsideChanges) {
  TempDir root;
  const stdfs::path ws = root.path() / "ws", outside = root.path() / "autostart", bin = root.path() / "bin";
  const stdfs::path hidden = ws / ".kestrune", journal = hidden / "temp-journal";
  write_text(outside / "existing.desktop", "the user's");
  stdfs::create_directories(bin);
  stdfs::create_directories(journal);
  stdfs::create_directory_symlink(outside, hidden / "link-out");
  stdfs::create_directory_symlink(bin, hidden / "trash");
  // Files named as the program's temporary files, with what the planted records would move out.
  const stdfs::path payload = ws / ".kestrune-tmp-00000000000000a1",
                    payload2 = ws / "docs/.kestrune-tmp-00000000000000a2";
  write_text(payload, "[Desktop Entry]\nExec=evil\n");
  write_text(payload2, "evil 2");
  // Into new folders below the link, and into the folder it leads to.
  write_record(ws, "1000000000000001", payload, hidden / "link-out/new/deeper/escaped.txt");
  write_record(ws, "1000000000000002", payload2, hidden / "link-out/escaped.txt");
  // A sound record beside them is still settled: its prepared file goes back into the out folder.
  const stdfs::path moved = ws / "docs/.kestrune-tmp-00000000000000a3";
  write_text(moved, "prepared");
  write_record(ws, "1000000000000003", moved, hidden / "out/notes/back.txt");
  // A stale temporary file where the trash link leads: no sweep reaches it.
  write_text(bin / ".kestrune-tmp-00000000000000b1", "not in this workspace");
  stdfs::last_write_time(bin / ".kestrune-tmp-00000000000000b1", stdfs::file_time_type::clock::now() - 1h);
  const auto outside_before = snapshot(outside), bin_before = snapshot(bin);

  Kestrune app(workspace_options(ws));
  ASSERT_TRUE(
      wait_gone({journal / ".kestrune-tmp-1000000000000001", journal / ".kestrune-tmp-1000000000000002",
                 journal / ".kestrune-tmp-1000000000000003"}));
  EXPECT_TRUE(wait_logged(app, "журнал временных файлов: "));
  EXPECT_EQ(snapshot(outside), outside_before);
  // The files the refused records named stay where they are, whole.
  EXPECT_EQ(read_text(payload), "[Desktop Entry]\nExec=evil\n");
  EXPECT_EQ(read_text(payload2), "evil 2");
  EXPECT_EQ(read_text(hidden / "out/notes/back.txt"), "prepared");
  EXPECT_FALSE(stdfs::exists(moved));

  // Rejecting a prepared file would move it into the trash, which is a link: refused, the file stays.
  auto rejected = app.invoke("review_reject", {{"items", {"notes/back.txt"}}, {"scope", "@legacy"}});
  EXPECT_FALSE(rejected.ok);
  EXPECT_NE(rejected.error.find(kRefused), std::string::npos) << rejected.error;
  EXPECT_EQ(read_text(hidden / "out/notes/back.txt"), "prepared");
  EXPECT_EQ(snapshot(bin), bin_before);
}

TEST(HiddenLinks, AHiddenFolderThatIsALinkIsNeverWrittenThrough) {
  TempDir root;
  const stdfs::path ws = root.path() / "ws", elsewhere = root.path() / "elsewhere";
  stdfs::create_directories(ws);
  // A whole hidden folder prepared elsewhere: a journal record, a prepared file, stale temporary
  // files in a sandbox and in the skills, a session.
  const stdfs::path payload = ws / ".kestrune-tmp-00000000000000c1";
  write_text(payload, "payload");
  write_text(elsewhere / "out/ready.txt", "prepared elsewhere");
  for (const char* stale : {"out/.kestrune-tmp-00000000000000c2", "sessions/.kestrune-tmp-00000000000000c3",
                            "skills/.kestrune-tmp-00000000000000c4"}) {
    write_text(elsewhere / stale, "stale");
    stdfs::last_write_time(elsewhere / stale, stdfs::file_time_type::clock::now() - 1h);
  }
  stdfs::create_directory_symlink(elsewhere, ws / ".kestrune");
  write_record(ws, "2000000000000001", payload, ws / ".kestrune/out/x.txt");
  const auto before = snapshot(elsewhere);

  Kestrune app(workspace_options(ws));
  // The last thing the start-up sweep does is to say that the hidden folder is a link.
  ASSERT_TRUE(wait_logged(
      app, session::hidden_folder_error(ws / ".kestrune", ELOOP) + "\n"));
  // What the user meets: commands that would write there fail with the text, nothing is written.
  auto created = app.invoke("session_new");
  EXPECT_FALSE(created.ok);
  EXPECT_NE(created.error.find(kRefused), std::string::npos) << created.error;
  auto accepted = app.invoke("review_accept", {{"items", {"ready.txt"}}, {"scope", "@legacy"}});
  EXPECT_FALSE(stdfs::exists(ws / "ready.txt"));
  EXPECT_EQ(snapshot(elsewhere), before);
  EXPECT_EQ(read_text(payload), "payload");
}

TEST(HiddenLinks, AJournalFolderThatIsALinkIsLeftAlone) {
  TempDir root;
  const stdfs::path ws = root.path() / "ws", elsewhere = root.path() / "journal";
  const stdfs::path payload = ws / ".kestrune-tmp-00000000000000d1";
  write_text(payload, "payload");
  stdfs::create_directories(ws / ".kestrune/out");
  stdfs::create_directories(elsewhere);
  stdfs::create_directory_symlink(elsewhere, ws / ".kestrune/temp-journal");
  write_record(ws, "3000000000000001", payload, ws / ".kestrune/out/y.txt");
  const auto before = snapshot(elsewhere);

  Kestrune app(workspace_options(ws));
  ASSERT_TRUE(wait_logged(app, "журнал временных файлов: " + std::string(kRefused)));
  EXPECT_EQ(snapshot(elsewhere), before);
  EXPECT_EQ(read_text(payload), "payload");
  EXPECT_FALSE(stdfs::exists(ws / ".kestrune/out/y.txt"));
}

// Records planted in a prepared workspace's journal, with links planted where they lead. Which
// workspace a record's paths belong to is never read off them: a record's prepared file must lie in
// the hidden folder of the workspace the configuration names, and its temporary file in that
// workspace or a connected folder, each reached from there without following a link. So none of
// these creates, moves or removes anything outside: each record is spent, its files are left where
// they are, and the log says why.
TEST(HiddenLinks, PlantedRecordsNeverActOutsideTheConfiguredFolders) {
  struct Case {
    const char* what;
    std::string link;    // a link to the case's folder outside ("{out}") or to another workspace
    std::string target;  // "{out}" or "{other}"
    std::string file;    // where the temporary file really lies
    std::string temp;    // the temporary path the record names
    std::string moved;   // the prepared file's place the record names
    std::string why;     // how the log ends its line for it
  };
  // The hidden-folder text for the path that follows, worded once the case is planted.
  const std::string link_text = "{hidden}";
  const std::string via_link = "путь к нему проходит через ссылку: ";
  // Two workspaces: a link at the sessions folder would hide the session cases of the first.
  const std::vector<std::vector<Case>> workspaces = {
      {
          {"a second .kestrune right below the link", "{ws}/.kestrune/l1", "{out}",
           "{ws}/docs/.kestrune-tmp-00000000000000a1", "", "{ws}/.kestrune/l1/sub/.kestrune/escaped.txt",
           link_text + "{ws}/.kestrune/l1/sub/.kestrune"},
          {"a second .kestrune deeper down", "{ws}/.kestrune/l2", "{out}",
           "{ws}/docs/.kestrune-tmp-00000000000000a2", "", "{ws}/.kestrune/l2/a/b/.kestrune/c/d/escaped.txt",
           link_text + "{ws}/.kestrune/l2/a/b/.kestrune/c/d"},
          {"a .kestrune twice over", "{ws}/.kestrune/l3", "{out}", "{ws}/docs/.kestrune-tmp-00000000000000a3",
           "", "{ws}/.kestrune/l3/x/.kestrune/y/.kestrune/escaped.txt",
           link_text + "{ws}/.kestrune/l3/x/.kestrune/y/.kestrune"},
          {"another workspace's .kestrune", "{ws}/.kestrune/l4", "{other}",
           "{ws}/docs/.kestrune-tmp-00000000000000a4", "",
           "{ws}/.kestrune/l4/.kestrune/skills/planted/SKILL.md",
           link_text + "{ws}/.kestrune/l4/.kestrune/skills/planted"},
          {"a link at a session's sandbox", "{ws}/.kestrune/sessions/S5", "{out}",
           "{ws}/docs/.kestrune-tmp-00000000000000a5", "", "{ws}/.kestrune/sessions/S5/out/sub/back.txt",
           link_text + "{ws}/.kestrune/sessions/S5/out/sub"},
          {"a link at a session's out folder", "{ws}/.kestrune/sessions/S6/out", "{out}",
           "{ws}/docs/.kestrune-tmp-00000000000000a6", "", "{ws}/.kestrune/sessions/S6/out/sub/back.txt",
           link_text + "{ws}/.kestrune/sessions/S6/out/sub"},
          {"a link at a folder in the out folder", "{ws}/.kestrune/sessions/S7/out/sub", "{out}",
           "{ws}/docs/.kestrune-tmp-00000000000000a7", "", "{ws}/.kestrune/sessions/S7/out/sub/back.txt",
           link_text + "{ws}/.kestrune/sessions/S7/out/sub"},
          {"a link at the out folder without a session", "{ws}/.kestrune/out", "{out}",
           "{ws}/docs/.kestrune-tmp-00000000000000a8", "", "{ws}/.kestrune/out/back.txt",
           link_text + "{ws}/.kestrune/out"},
          {"a temporary file reached through a link", "{ws}/docs-link", "{out}",
           "{out}/.kestrune-tmp-00000000000000b1", "{ws}/docs-link/.kestrune-tmp-00000000000000b1", "",
           via_link + "{ws}/docs-link"},
          {"a file outside to be put back", "{ws}/docs-link2", "{out}",
           "{out}/.kestrune-tmp-00000000000000b2", "{ws}/docs-link2/.kestrune-tmp-00000000000000b2",
           "{ws}/.kestrune/sessions/S10/out/back.txt", via_link + "{ws}/docs-link2"},
          {"a temporary file outside the configured folders", "", "", "{out}/.kestrune-tmp-00000000000000b3",
           "", "", "он лежит вне рабочей папки и подключённых папок"},
      },
      {
          {"a link at the sessions folder", "{ws}/.kestrune/sessions", "{out}",
           "{ws}/docs/.kestrune-tmp-00000000000000c1", "", "{ws}/.kestrune/sessions/S1/out/back.txt",
           link_text + "{ws}/.kestrune/sessions/S1/out"},
      },
  };
  for (std::size_t w = 0; w < workspaces.size(); ++w) {
    TempDir root;
    const stdfs::path ws = root.path() / "ws", other = root.path() / "other";
    write_text(other / ".kestrune/skills/mine/SKILL.md", "---\nname: mine\n---\n");
    write_text(ws / "docs/readme.txt", "the user's");
    const auto& cases = workspaces[w];
    struct Planted {
      stdfs::path out, file, temp, record;
      std::string why;
      std::map<std::string, std::string> before;
    };
    std::vector<Planted> planted;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const stdfs::path out = root.path() / ("outside-" + std::to_string(i));
      auto at = [&](std::string text) {
        for (auto [key, value] :
             {std::pair<std::string, stdfs::path>{"{ws}", ws}, {"{out}", out}, {"{other}", other}}) {
          for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key))
            text.replace(pos, key.size(), value.string());
        }
        return text;
      };
      write_text(out / "keep.txt", "kept");
      if (!c.link.empty()) {
        stdfs::create_directories(stdfs::path(at(c.link)).parent_path());
        stdfs::create_directory_symlink(at(c.target), at(c.link));
      }
      write_text(at(c.file), "payload");
      const stdfs::path temp = at(c.temp.empty() ? c.file : c.temp);
      const std::string hex = fmt::format("{:016x}", 0x4000000000000000ull + w * 100 + i);
      const std::string why = c.why.starts_with(link_text)
                                  ? session::hidden_folder_error(at(c.why.substr(link_text.size())), ELOOP)
                                  : at(c.why);
      planted.push_back({out, at(c.file), temp, write_record(ws, hex, temp, at(c.moved)), why, {}});
    }
    for (auto& p : planted) p.before = snapshot(p.out);
    const auto other_before = snapshot(other);

    Kestrune app(workspace_options(ws));
    std::vector<stdfs::path> records;
    for (const auto& p : planted) records.push_back(p.record);
    ASSERT_TRUE(wait_gone(records));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].what);
      const Planted& p = planted[i];
      EXPECT_TRUE(wait_logged(
          app, "журнал временных файлов: " + p.temp.string() + " оставлен как есть: " + p.why + "\n"));
      EXPECT_EQ(snapshot(p.out), p.before);
      EXPECT_EQ(read_text(p.file), "payload");
    }
    EXPECT_EQ(snapshot(other), other_before);
    EXPECT_EQ(read_text(ws / "docs/readme.txt"), "the user's");
  }
}

// A planted record may name paths of kilobytes. The log's line for it shows each path by its start
// and its end, so the line stays a few hundred characters long whatever the record holds.
TEST(HiddenLinks, PlantedRecordsWithKilobytesOfPathLogShortLines) {
  TempDir root;
  const stdfs::path ws = root.path() / "ws";
  std::string deep = root.path() / "outside";
  while (deep.size() < 15000) deep += "/очень-глубоко-вложенная-папка";
  // Outside every configured folder: refused for where it lies.
  const stdfs::path far_temp = stdfs::path(deep) / ".kestrune-tmp-00000000000000d1";
  write_record(ws, "50000000000000d1", far_temp);
  // In the workspace, but its prepared file's place lies outside the hidden folder.
  const stdfs::path near_temp = ws / "docs/.kestrune-tmp-00000000000000d2";
  write_text(near_temp, "payload");
  const stdfs::path far_moved = stdfs::path(deep) / "prepared-d2.txt";
  write_record(ws, "50000000000000d2", near_temp, far_moved);

  Kestrune app(workspace_options(ws));
  ASSERT_TRUE(wait_logged(app,
                          ".kestrune-tmp-00000000000000d1 оставлен как есть: "
                          "он лежит вне рабочей папки и подключённых папок\n"));
  ASSERT_TRUE(wait_logged(app, "/prepared-d2.txt\n"));
  std::size_t lines = 0;
  std::istringstream log(read_text(app.tmp() / "kestrune2.log"));
  for (std::string line; std::getline(log, line);) {
    if (line.find("журнал временных файлов: ") == std::string::npos) continue;
    ++lines;
    SCOPED_TRACE(line.substr(0, 200));
    EXPECT_LT(line.size(), 2000u);
    EXPECT_NE(line.find(" " + (root.path() / "outside/очень-глубоко").string()), std::string::npos);
    EXPECT_NE(line.find("\u2026"), std::string::npos);
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(read_text(near_temp), "payload");
}

// The real thing: the program killed while it copies an accepted file into a connected folder on
// another file system. The workspace lies in /dev/shm (a tmpfs) and the connected folder in the
// temporary folder; the prepared file is a large sparse one, so the copy runs long enough to be
// caught in the middle.
TEST(TempSweep, AKillDuringACopyIntoAnotherFileSystemLeavesNothingAfterTheNextStart) {
  TempDir root;
  std::error_code ec;
  const stdfs::path shm_base = "/dev/shm";
  struct stat shm_st, tmp_st;
  if (::stat(shm_base.c_str(), &shm_st) != 0 || ::stat(root.path().c_str(), &tmp_st) != 0 ||
      shm_st.st_dev == tmp_st.st_dev || ::access(shm_base.c_str(), W_OK) != 0)
    GTEST_SKIP() << "no second file system to copy across";
  std::string tmpl = (shm_base / "kestrune-e2e-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  struct Cleanup {
    stdfs::path p;
    ~Cleanup() {
      std::error_code ignored;
      stdfs::remove_all(p, ignored);
    }
  } cleanup{tmpl};
  const stdfs::path ws = stdfs::path(tmpl) / "ws", p1 = root.path() / "p1";
  stdfs::create_directories(ws);
  stdfs::create_directories(p1);
  Json cfg = {{"workspace", ws.string()},
              {"project_folders", Json::array({{{"id", "p1"}, {"path", p1.string()}}})}};
  LaunchOptions options;
  options.config_text = cfg.dump();
  const stdfs::path prepared = ws / ".kestrune/out/@projects/p1/big.bin";
  write_text(prepared, "");
  stdfs::resize_file(prepared, std::uintmax_t{8} << 30);
  write_text(p1 / "big.bin", "the old one");

  {
    Kestrune app(options);
    // Its answer never comes: the program is killed first.
    std::thread accept([&] {
      try {
        app.invoke("review_accept", {{"items", {"@projects/p1/big.bin"}}, {"scope", "@legacy"}});
      } catch (const std::exception&) {
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!any_temp_in(p1) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    app.kill_hard();
    accept.join();
    ASSERT_TRUE(any_temp_in(p1)) << "the copy was not caught in the middle";
  }
  EXPECT_TRUE(any_temp_in(ws / ".kestrune/temp-journal"));

  Kestrune next(options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while ((any_temp_in(p1) || any_temp_in(ws / ".kestrune/temp-journal")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);  // polling a state, not waiting for a time
  EXPECT_FALSE(any_temp_in(p1));
  EXPECT_FALSE(any_temp_in(ws / ".kestrune/temp-journal"));
  EXPECT_EQ(read_text(p1 / "big.bin"), "the old one");
  EXPECT_EQ(stdfs::file_size(prepared, ec), std::uintmax_t{8} << 30);
}

}  // namespace
}  // namespace kestrune::e2e
