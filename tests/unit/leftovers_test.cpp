// What a crash or an overgrown file leaves in the workspace's hidden folder is settled without loss:
// a carrying cut short is finished or undone at the next start, a title file is read only up to the
// longest title, and a full disk names the trash that still holds what was rejected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/fs.hpp"
#include "platform/temp_lock.hpp"
#include "session/review.hpp"
#include "session/store.hpp"
#include "test_support.hpp"

namespace kestrune::session {
namespace {

using kestrune::testing::slurp;
using kestrune::testing::TempDir;

// A file with its folders.
void spit(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  kestrune::testing::spit(p, bytes);
}

// Every file below `folder` with its content, "/" between names; a folder as "name/".
std::map<std::string, std::string> tree(const stdfs::path& folder) {
  std::map<std::string, std::string> out;
  if (!stdfs::exists(folder)) return out;
  for (auto it = stdfs::recursive_directory_iterator(folder); it != stdfs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(folder).string();
    if (it->is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = slurp(it->path());
  }
  return out;
}

TEST(CarryRecovery, ACarryingCutShortIsFinishedOrUndoneAndNothingIsLost) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    std::string holder;                           // the gathering folder's name in the session's folder
    bool record = true;                           // it holds its record
    bool out_there = true;                        // the carried folder is still at its name
    std::map<std::string, std::string> gathered;  // what had been gathered
    std::map<std::string, std::string> out_after;
    std::map<std::string, std::string> trash_after;  // by the trash entry's own name without its prefix
    bool holder_stays = false;
    std::string where;  // the folder below the session's folder that holds it, "" for that folder
    bool held = false;  // a live process holds it (carrying with it now)
  };
  const std::vector<Case> cases = {
      {"cut while the entries were gathered: they go back",
       ".1000-1.carry",
       true,
       true,
       {{"z.txt", "z"}, {"run/", ""}},
       {{"x.txt", "x"}, {"z.txt", "z"}, {"run/", ""}},
       {},
       false,
       "",
       false},
      {"cut after the carried folder went into the trash: the gathered entries take its place",
       ".1000-2.carry",
       true,
       false,
       {{"z.txt", "z"}},
       {{"z.txt", "z"}},
       {},
       false,
       "",
       false},
      {"made but never recorded: removed",
       ".1000-3.carry",
       false,
       true,
       {},
       {{"x.txt", "x"}},
       {},
       false,
       "",
       false},
      {"left before records were kept, in a session's folder: its entries go back into out",
       ".1000-4.carry",
       false,
       true,
       {{"z.txt", "z"}},
       {{"x.txt", "x"}, {"z.txt", "z"}},
       {},
       false,
       "",
       false},
      {"without a record deeper in out: kept in the trash",
       ".1000-6.carry",
       false,
       true,
       {{"z.txt", "z"}},
       {{"x.txt", "x"}, {"d/", ""}},
       {{".1000-6.carry/", ""}, {".1000-6.carry/z.txt", "z"}},
       false,
       "out/d",
       false},
      {"made by a live instance after the start: left alone",
       "." +
           std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() +
               60000) +
           "-5.carry",
       true,
       true,
       {{"z.txt", "z"}},
       {{"x.txt", "x"}},
       {},
       true,
       "",
       false},
      {"made before the start but held by a live carrying: left alone",
       ".1000-7.carry",
       true,
       true,
       {{"z.txt", "z"}},
       {{"x.txt", "x"}},
       {},
       true,
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const stdfs::path ws = tmp.path();
    const stdfs::path sandbox = ws / ".kestrune/sessions/20260101-000000-000";
    stdfs::create_directories(sandbox);
    if (c.out_there) spit(sandbox / "out/x.txt", "x");
    const stdfs::path holder = sandbox / c.where / c.holder;
    stdfs::create_directories(holder);
    for (const auto& [rel, content] : c.gathered) {
      if (rel.ends_with('/'))
        stdfs::create_directories(holder / rel);
      else
        spit(holder / rel, content);
    }
    if (c.record) spit(holder / fs::temp_file_name(), std::string(kCarryRecordHead) + "out");
    fs::Fd hold(::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (c.held) {
      ASSERT_TRUE(fs::hold_temp(hold.get()));
    }

    EXPECT_EQ(recover_carries(ws, now), c.held || c.holder_stays ? 0u : 1u);

    EXPECT_EQ(stdfs::exists(holder), c.holder_stays);
    EXPECT_EQ(tree(sandbox / "out"), c.out_after);
    std::map<std::string, std::string> trash;
    for (const auto& [rel, content] : tree(trash_dir(ws))) trash[rel.substr(rel.find('_') + 1)] = content;
    EXPECT_EQ(trash, c.trash_after);
  }
}

TEST(CarryRecovery, OnlyTheProgramsOwnFoldersAreLookedAt) {
  TempDir tmp;
  const stdfs::path ws = tmp.path();
  // A gathering folder's name in the user's own folders, or of a shape the program never makes.
  for (const auto& p : {ws / ".1000-1.carry", ws / ".kestrune/trash/.1000-1.carry",
                        ws / ".kestrune/sessions/x/.1000.carry", ws / ".kestrune/sessions/x/.a-1.carry"})
    spit(p / "f.txt", "f");
  EXPECT_EQ(recover_carries(ws, std::chrono::system_clock::now()), 0u);
  for (const auto& p : {ws / ".1000-1.carry", ws / ".kestrune/trash/.1000-1.carry",
                        ws / ".kestrune/sessions/x/.1000.carry", ws / ".kestrune/sessions/x/.a-1.carry"})
    EXPECT_EQ(slurp(p / "f.txt"), "f") << p;
}

TEST(SessionTitle, IsReadOnlyUpToTheLongestTitle) {
  const std::string emoji = "\xF0\x9F\x93\x88";  // four bytes
  struct Case {
    std::string name;
    std::string file;
    std::string listed;
  };
  auto times = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<Case> cases = {
      {"a short title", "Отчёт", "Отчёт"},
      {"exactly the longest", times("я", 120), times("я", 120)},
      {"a long one of two-byte letters", times("я", 100000), times("я", 120)},
      {"four-byte scalars filling the limit", times(emoji, 1000), times(emoji, 120)},
      {"a scalar cut by the limit", "a" + times(emoji, 1000), "a" + times(emoji, 119)},
      {"50 MB", std::string(50 << 20, 't'), std::string(120, 't')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Session s;
    s.id = "20260101-000000-000";
    ASSERT_TRUE(save_session(s, tmp.path()));
    spit(tmp.path() / ".kestrune/sessions" / (s.id + ".title"), c.file);
    auto list = list_sessions(tmp.path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, c.listed);
    auto read = read_session(tmp.path(), s.id);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->title, c.listed);
  }
}

TEST(FullDisk, TheWorkspacesTextNamesTheTrashThatHoldsWhatWasRejected) {
  TempDir tmp;
  const fs::WritePlace place{fs::Place::kWorkspace, tmp.path()};
  const std::string bare = fs::write_error_text(ENOSPC, place);
  EXPECT_EQ(bare.find("корзин"), std::string::npos) << bare;
  // Something rejected is kept there, on the same disk.
  spit(trash_dir(tmp.path()) / "1-1_a.txt", "a");
  const std::string text = fs::write_error_text(ENOSPC, place);
  EXPECT_TRUE(text.starts_with(bare)) << text;
  EXPECT_EQ(text.substr(bare.size()),
            " Отклонённые и заменённые файлы не удалены: они лежат в корзине «" +
                trash_dir(tmp.path()).string() +
                "» на этом же диске. Удалите из неё ненужное, чтобы освободить место.");
  // Other places have no trash of the workspace's.
  EXPECT_EQ(fs::write_error_text(ENOSPC, {fs::Place::kProject, tmp.path()}).find("корзин"),
            std::string::npos);
  // A link planted in the trash's place is not followed: what lies where it leads is no trash of ours.
  TempDir other;
  spit(other.path() / "outside.txt", "a");
  stdfs::remove_all(trash_dir(tmp.path()));
  stdfs::create_directory_symlink(other.path(), trash_dir(tmp.path()));
  EXPECT_EQ(fs::write_error_text(ENOSPC, place), bare);
}

}  // namespace
}  // namespace kestrune::session
