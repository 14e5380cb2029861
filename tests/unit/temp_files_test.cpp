// Temporary files that a crash left behind: never offered for review, never shown by the file
// tools, and cleared from the sandboxes when the program next starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "planted.hpp"
#include "platform/fs.hpp"
#include "platform/temp_lock.hpp"
#include "session/review.hpp"
#include "session/temp_journal.hpp"
#include "session/temp_sweep.hpp"
#include "test_support.hpp"
#include "tools/fs/fs_tools.hpp"

namespace kestrune {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using testing::finishes;
using testing::kind_at;
using testing::Plant;
using testing::spit;
using testing::state_of;
using testing::TempDir;

constexpr const char* kLeftover = ".kestrune-tmp-0123456789abcdef";
// A name a user or another program may well use: it must stay visible and untouched.
constexpr const char* kLookalike = ".f3.txt.tmp-0123456789abcdef";

void file(const stdfs::path& p, const std::string& bytes, std::chrono::hours age = std::chrono::hours(0)) {
  stdfs::create_directories(p.parent_path());
  spit(p, bytes);
  stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - age);
}

class LeftoverTempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = stdfs::canonical(tmp.path());
    context.root = ws;
    context.session = "S1";
    out = session::sandbox_out_dir(context);
  }

  TempDir tmp;
  stdfs::path ws, out;
  session::WorkspaceContext context;
};

TEST_F(LeftoverTempFiles, AreNeitherOfferedForReviewNorShownByTheFileTools) {
  file(out / "f3.txt", "prepared");
  file(out / kLeftover, "cut short");
  file(out / "docs" / kLeftover, "cut short");
  file(out / kLookalike, "the agent's own file");
  file(ws / "notes.txt", "needle");
  file(ws / kLeftover, "needle");  // an accept staged beside its destination, then a crash
  file(ws / kLookalike, "needle");

  std::set<std::string> offered;
  for (const auto& item : session::collect_review_items(context)) offered.insert(item.rel);
  EXPECT_EQ(offered, (std::set<std::string>{"f3.txt", kLookalike}));

  auto listed = tools::fs::list_in(context, Json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->find(".kestrune-tmp-"), std::string::npos) << *listed;
  EXPECT_NE(listed->find(std::string(kLookalike) + "  ("), std::string::npos) << *listed;
  EXPECT_NE(listed->find(std::string(kLookalike) + "  (20 B) [sandbox]"), std::string::npos) << *listed;

  auto globbed = tools::fs::glob_in(context, {{"pattern", "*"}});
  ASSERT_TRUE(globbed) << globbed.error();
  EXPECT_EQ(globbed->find(".kestrune-tmp-"), std::string::npos) << *globbed;
  EXPECT_NE(globbed->find(kLookalike), std::string::npos) << *globbed;

  auto grepped = tools::fs::grep_in(context, {{"pattern", "needle"}});
  ASSERT_TRUE(grepped) << grepped.error();
  EXPECT_EQ(grepped->find(".kestrune-tmp-"), std::string::npos) << *grepped;
  EXPECT_NE(grepped->find("notes.txt"), std::string::npos) << *grepped;
  EXPECT_NE(grepped->find(kLookalike), std::string::npos) << *grepped;
}

TEST_F(LeftoverTempFiles, StaleOnesLeaveTheSandboxesAndNothingElseIsTouched) {
  const auto old = std::chrono::hours(2);
  const stdfs::path sessions = session::sessions_dir(ws);
  const stdfs::path legacy_out = session::hidden_dir(ws) / "out";
  const stdfs::path swept[] = {
      out / "docs" / kLeftover,         // the write tool, in a session's sandbox
      legacy_out / kLeftover,           // the same without a session
      sessions / "S1" / "run" / kLeftover,  // a python script being written
      sessions / kLeftover,             // a session file being saved
  };
  for (const auto& p : swept) file(p, "cut short", old);
  const stdfs::path kept[] = {
      ws / kLeftover,                                   // the user's folder
      session::trash_dir(ws) / "1-0_folder" / kLeftover,  // whatever the trash holds
      out / kLookalike,
  };
  for (const auto& p : kept) file(p, "keep", old);
  file(out / ".kestrune-tmp-00000000000000ff", "being written now");

  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(session::sweep_stale_temp_files(ws, now - session::kStaleTempAge), std::size(swept));
  for (const auto& p : swept) EXPECT_FALSE(stdfs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(stdfs::exists(p)) << p;
  EXPECT_TRUE(stdfs::exists(out / ".kestrune-tmp-00000000000000ff"));
}

// A journal record planted as a link to a file elsewhere, a FIFO nobody writes to, or a second hard
// link of a file elsewhere, the file elsewhere holding a record of a staged file in the workspace. The
// sweep never waits, never writes elsewhere, and never acts on what a link or a FIFO would say: such
// an entry and the staged file it names stay. A hard link is a plain file in the journal: a record like
// any other, whose claim is checked as any other's.
TEST_F(LeftoverTempFiles, PlantedJournalRecordsAreNeitherFollowedNorWaitedOn) {
  struct Case {
    Plant shape;
    bool staged_stays;
  };
  const Case cases[] = {{Plant::Link, true}, {Plant::Fifo, true}, {Plant::HardLink, false}};
  const stdfs::path staged = ws / ".kestrune-tmp-00000000000000aa", outside = tmp / "elsewhere";
  const stdfs::path entry = session::temp_journal_dir(ws) / kLeftover;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::plant_name(c.shape));
    file(staged, "a copy being staged", std::chrono::hours(2));
    file(outside, staged.string() + std::string(1, '\0'), std::chrono::hours(2));
    testing::plant(c.shape, entry, outside);
    const auto before = state_of(outside);
    const char kind = kind_at(entry);

    const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
    EXPECT_EQ(finishes([&] { return session::sweep_temp_journal(context, later); }),
              c.staged_stays ? 0u : 1u);
    EXPECT_EQ(stdfs::exists(staged), c.staged_stays);
    EXPECT_EQ(kind_at(entry), c.staged_stays ? kind : '-');
    EXPECT_EQ(state_of(outside), before);
    std::error_code ec;
    stdfs::remove(entry, ec);
  }
}

// A save of the workspace's memory killed half-way leaves its copy beside memory.md in the hidden folder:
// the next start's sweep takes a stale one there, and nothing else: not a fresh one or one a live writer
// holds, not look-alike names, not such a name in the user's own folder or deeper in the hidden folder,
// and no link or FIFO of that name (nor what a link leads to).
TEST_F(LeftoverTempFiles, AMemoryCopyAKilledSaveLeftInTheHiddenFolderGoes) {
  const auto old = std::chrono::hours(2);
  const stdfs::path hidden = session::hidden_dir(ws), outside = tmp / "elsewhere";
  const stdfs::path swept[] = {
      hidden / ".kestrune-memory-0123456789abcdef.tmp", hidden / ".kestrune-memory-00000000000000aa.tmp",
      hidden / kLeftover,  // USER.md being replaced
  };
  for (const auto& p : swept) file(p, "- половина записи", old);
  file(hidden / "memory.md", "- запись\n", old);
  file(outside, "kept", old);
  const stdfs::path kept[] = {
      hidden / ".kestrune-memory-0123456789ABCDEF.tmp",
      hidden / ".kestrune-memory-0123456789abcdef.tmp.bak",
      hidden / "skills" / ".kestrune-memory-0123456789abcdef.tmp",
      session::sessions_dir(ws) / ".kestrune-memory-0123456789abcdef.tmp",
      ws / ".kestrune-memory-0123456789abcdef.tmp",
      hidden / "memory.md",
  };
  for (const auto& p : kept) {
    if (!stdfs::exists(p)) file(p, "keep", old);
  }
  file(hidden / ".kestrune-memory-00000000000000ff.tmp", "being written now");
  file(hidden / ".kestrune-memory-00000000000000ee.tmp", "held by a live save", old);
  int held = ::open((hidden / ".kestrune-memory-00000000000000ee.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(fs::hold_temp(held));
  testing::plant(Plant::Link, hidden / ".kestrune-memory-00000000000000bb.tmp", outside);
  testing::plant(Plant::Fifo, hidden / ".kestrune-memory-00000000000000cc.tmp", outside);

  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(finishes([&] { return session::sweep_stale_temp_files(ws, now - session::kStaleTempAge); }),
            std::size(swept));
  for (const auto& p : swept) EXPECT_FALSE(stdfs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(stdfs::exists(p)) << p;
  EXPECT_TRUE(stdfs::exists(hidden / ".kestrune-memory-00000000000000ff.tmp"));
  EXPECT_TRUE(stdfs::exists(hidden / ".kestrune-memory-00000000000000ee.tmp"));
  EXPECT_EQ(kind_at(hidden / ".kestrune-memory-00000000000000bb.tmp"), 'l');
  EXPECT_EQ(kind_at(hidden / ".kestrune-memory-00000000000000cc.tmp"), 'p');
  EXPECT_EQ(testing::slurp(outside), "kept");
  ::close(held);

  // A hidden folder that is itself a link is not swept through.
  stdfs::remove_all(hidden);
  const stdfs::path planted = tmp / "planted";
  file(planted / ".kestrune-memory-0123456789abcdef.tmp", "not the program's", old);
  stdfs::create_directory_symlink(planted, hidden);
  EXPECT_EQ(session::sweep_stale_temp_files(ws, now), 0u);
  EXPECT_TRUE(stdfs::exists(planted / ".kestrune-memory-0123456789abcdef.tmp"));
}

// Links and FIFOs bearing a temporary file's name where the sweep of stale temporary files looks: it
// waits on none, removes none, and follows no link.
TEST_F(LeftoverTempFiles, PlantedEntriesWithATemporaryNameAreLeftAlone) {
  const stdfs::path outside = tmp / "elsewhere";
  file(outside, "kept", std::chrono::hours(2));
  const stdfs::path places[] = {out, session::sessions_dir(ws), session::sandbox_run_dir(context)};
  for (const auto& dir : places) {
    testing::plant(Plant::Fifo, dir / kLeftover, outside);
    testing::plant(Plant::Link, dir / ".kestrune-tmp-00000000000000bb", outside);
  }
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(finishes([&] { return session::sweep_stale_temp_files(ws, later); }), 0u);
  for (const auto& dir : places) {
    EXPECT_EQ(kind_at(dir / kLeftover), 'p') << dir;
    EXPECT_EQ(kind_at(dir / ".kestrune-tmp-00000000000000bb"), 'l') << dir;
  }
  EXPECT_EQ(testing::slurp(outside), "kept");
}

}  // namespace
}  // namespace kestrune
