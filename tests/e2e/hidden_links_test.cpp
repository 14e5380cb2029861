// A workspace folder that someone else prepared (an unpacked archive, a shared folder) may come with
// links planted in the program's hidden folder .kestrune, or with that folder a link itself. Nothing
// the program does there at start or on a command may then create, move or remove anything outside:
// records of the temporary-file journal that lead through a link are dropped with their files left
// as they are, and writes into the sessions, the trash and the sandboxes are refused with a clear text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRefused = "служебная папка .kestrune или папка в ней оказалась ссылкой";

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

// A journal record as the program writes one: the temporary path, a NUL, the prepared file it may be.
void write_record(const stdfs::path& journal, const std::string& hex, const stdfs::path& temp,
                  const stdfs::path& moved_from) {
  write_text(journal / (".kestrune-tmp-" + hex), temp.native() + std::string(1, '\0') + moved_from.native());
}

// Waits until the application log holds `text`; false after 20 seconds.
bool wait_logged(const Kestrune& app, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    std::error_code ec;
    if (stdfs::exists(app.tmp() / "kestrune2.log", ec) &&
        read_text(app.tmp() / "kestrune2.log").find(text) != std::string::npos)
      return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);  // polling a state, not waiting for a time
  }
}

bool wait_gone(const std::vector<stdfs::path>& paths) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    bool any = false;
    for (const auto& p : paths) any = any || stdfs::exists(stdfs::symlink_status(p));
    if (!any) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);  // polling a state, not waiting for a time
  }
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
  write_record(journal, "1000000000000001", payload, hidden / "link-out/new/deeper/escaped.txt");
  write_record(journal, "1000000000000002", payload2, hidden / "link-out/escaped.txt");
  // A sound record beside them is still settled: its prepared file goes back into the out folder.
  const stdfs::path moved = ws / "docs/.kestrune-tmp-00000000000000a3";
  write_text(moved, "prepared");
  write_record(journal, "1000000000000003", moved, hidden / "out/notes/back.txt");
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
  write_record(elsewhere / "temp-journal", "2000000000000001", payload, ws / ".kestrune/out/x.txt");
  write_text(elsewhere / "out/ready.txt", "prepared elsewhere");
  for (const char* stale : {"out/.kestrune-tmp-00000000000000c2", "sessions/.kestrune-tmp-00000000000000c3",
                            "skills/.kestrune-tmp-00000000000000c4"}) {
    write_text(elsewhere / stale, "stale");
    stdfs::last_write_time(elsewhere / stale, stdfs::file_time_type::clock::now() - 1h);
  }
  stdfs::create_directory_symlink(elsewhere, ws / ".kestrune");
  const auto before = snapshot(elsewhere);

  Kestrune app(workspace_options(ws));
  // The last thing the start-up sweep does is to say that the hidden folder is a link.
  ASSERT_TRUE(wait_logged(
      app, std::string(kRefused) + ", программа не пишет через неё: " + (ws / ".kestrune").string() + "\n"));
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
  write_record(elsewhere, "3000000000000001", payload, ws / ".kestrune/out/y.txt");
  stdfs::create_directory_symlink(elsewhere, ws / ".kestrune/temp-journal");
  const auto before = snapshot(elsewhere);

  Kestrune app(workspace_options(ws));
  ASSERT_TRUE(wait_logged(app, "журнал временных файлов: " + std::string(kRefused)));
  EXPECT_EQ(snapshot(elsewhere), before);
  EXPECT_EQ(read_text(payload), "payload");
  EXPECT_FALSE(stdfs::exists(ws / ".kestrune/out/y.txt"));
}

}  // namespace
}  // namespace kestrune::e2e
