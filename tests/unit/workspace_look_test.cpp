#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/store.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"
#include "test_support.hpp"

namespace kestrune {
namespace {

namespace stdfs = std::filesystem;
using session::Kept;
using testing::spit;
using testing::TempDir;

const std::string kId = "20250101-120000-001";
const std::string kSession =
    R"({"id":")" + kId + R"(","title":"Отчёт","project":null,"messages":[],"checkpoint":null})";

// A workspace with one session, its log and a memory of one entry.
void make_workspace(const stdfs::path& ws) {
  const stdfs::path sessions = ws / ".kestrune" / "sessions";
  stdfs::create_directories(sessions);
  spit(sessions / (kId + ".json"), kSession);
  spit(sessions / (kId + ".jsonl"), R"({"kind":"user","text":"привет","session":")" + kId + "\"}\n");
  spit(ws / ".kestrune" / "memory.md", "# Память\n- пишет по-русски\n");
}

// The workspace renamed away and back again and again while snapshots are built: every snapshot is
// whole and says one of the two states, the folder it took or a workspace that is missing, never a
// mix of both, and the program lives through it (built under the address sanitizer, a use after free
// here is a failure).
TEST(WorkspaceLook, AStatusSnapshotOutlivesTheWorkspaceRenamedAwayAndBack) {
  TempDir tmp;
  const stdfs::path ws = tmp / "ws", away = tmp / "ws-away";
  make_workspace(ws);
  config::Config c = config::default_config();
  c.workspace = ws.string();
  state::AppState st(tmp / "config" / "config.json", c);
  st.session.with([](session::Session& s) { s.id = kId; });

  std::atomic<bool> done{false};
  std::atomic<long> renames{0};
  std::thread mover([&] {
    while (!done.load()) {
      if (::rename(ws.c_str(), away.c_str()) == 0) {
        (void)::rename(away.c_str(), ws.c_str());
        renames.fetch_add(1);
      }
    }
  });
  long present = 0, missing = 0;
  // Until both states have been seen a good many times, within a bound that no scheduler reaches.
  for (long i = 0; i < 2'000'000 && (present < 50 || missing < 50 || i < 500); ++i) {
    auto status = state::build_status(st);
    ASSERT_TRUE(status) << status.error();
    const auto& s = *status;
    if (s["workspace_missing"].get<bool>()) {
      ++missing;
      EXPECT_TRUE(s["workspace_problem"].is_null()) << s.dump();
      EXPECT_TRUE(s["sessions_problem"].is_null()) << s.dump();
      EXPECT_EQ(s["memory"]["workspace"], 0) << s.dump();
    } else {
      ++present;
      EXPECT_TRUE(s["workspace_problem"].is_null()) << s.dump();
      EXPECT_TRUE(s["sessions_problem"].is_null()) << s.dump();
      EXPECT_TRUE(s["session_problem"].is_null()) << s.dump();
      EXPECT_TRUE(s["kept_problems"].empty()) << s.dump();
      EXPECT_FALSE(s["memory"].contains("problem")) << s.dump();
      EXPECT_EQ(s["memory"]["workspace"], 1) << s.dump();
    }
    if (::testing::Test::HasFailure()) break;
  }
  done = true;
  mover.join();
  EXPECT_GT(present, 0);
  EXPECT_GT(missing, 0);
  EXPECT_GT(renames.load(), 0);
  // Back in its place, the workspace is said as it is.
  ASSERT_TRUE(stdfs::is_directory(ws));
  auto status = state::build_status(st);
  ASSERT_TRUE(status);
  EXPECT_FALSE((*status)["workspace_missing"].get<bool>());
  EXPECT_EQ((*status)["memory"]["workspace"], 1);
}

// A look judges and lists the folder it took, wherever that went since: a link planted in it after
// it was renamed away is found through the look, and its sessions are still listed, while the path
// now names nothing.
TEST(WorkspaceLook, JudgesAndListsTheFolderItTookNotWhatThePathNamesLater) {
  TempDir tmp;
  const stdfs::path ws = tmp / "ws", away = tmp / "ws-away";
  make_workspace(ws);
  const session::WorkspaceLook look(ws);
  ASSERT_TRUE(look.there());
  ASSERT_EQ(::rename(ws.c_str(), away.c_str()), 0);
  stdfs::create_symlink("/etc/hostname", away / ".kestrune" / "sessions" / (kId + ".title"));

  const session::EntryState title = session::judge_entry(look, Kept::SessionTitle, kId);
  EXPECT_FALSE(title.usable);
  EXPECT_NE(title.problem.find("символическая ссылка"), std::string::npos) << title.problem;
  EXPECT_TRUE(session::judge_entry(ws, Kept::SessionTitle, kId).usable);

  const auto listed = session::list_sessions(look);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, kId);
  EXPECT_EQ(listed[0].title, "Отчёт");
  EXPECT_EQ(listed[0].problem, title.problem);
  EXPECT_TRUE(session::list_sessions(ws).empty());

  // Taken where nothing is, the look says so, and every entry of it is judged as the status says it.
  const session::WorkspaceLook none(ws);
  EXPECT_FALSE(none.there());
  EXPECT_TRUE(none.problem().has_value());
  const session::EntryState sessions = session::judge_entry(none, Kept::SessionsFolder);
  EXPECT_FALSE(sessions.usable);
  EXPECT_EQ(sessions.problem, *none.problem());
}

}  // namespace
}  // namespace kestrune
