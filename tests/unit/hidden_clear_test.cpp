#include "session/hidden_clear.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "session/hidden_folder.hpp"
// The judge's own openers by path, tested here as its module uses them.
#define KESTRUNE_JUDGE_MODULE
#include "session/judge_detail.hpp"
#include "test_support.hpp"

namespace kestrune {
namespace {

namespace stdfs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// What is in the trash, by the last part of each trash name.
std::vector<std::string> trashed(const stdfs::path& trash) {
  std::vector<std::string> names;
  if (!stdfs::is_directory(trash)) return names;
  for (const auto& e : stdfs::directory_iterator(trash)) {
    const std::string name = e.path().filename().string();
    names.push_back(name.substr(name.find('_') + 1));
  }
  return names;
}

// The entry a refusal named is moved into the trash itself, never followed: what it leads to stays as
// it was, and the program's next use of the place works. A folder is never moved; nothing outside the
// hidden folder is reached.
TEST(HiddenClear, MovesTheEntryARefusalNamedIntoTheTrashNeverWhatItLeadsTo) {
  struct Case {
    const char* what;
    stdfs::path rel;  // below .kestrune
    std::function<void(const stdfs::path& at, const stdfs::path& outside)> plant;
  };
  const Case cases[] = {
      {"a link to a file elsewhere", "sessions/s1.json",
       [](const stdfs::path& at, const stdfs::path& outside) {
         stdfs::create_symlink(outside / "secret", at);
       }},
      {"a link to a folder elsewhere", "sessions",
       [](const stdfs::path& at, const stdfs::path& outside) {
         stdfs::create_directory_symlink(outside, at);
       }},
      {"a FIFO", "memory.md",
       [](const stdfs::path& at, const stdfs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a file with a second name", "USER.md",
       [](const stdfs::path& at, const stdfs::path& outside) {
         ASSERT_EQ(::link((outside / "secret").c_str(), at.c_str()), 0);
       }},
      {"a file where a folder belongs", "skills",
       [](const stdfs::path& at, const stdfs::path&) { spit(at, "not a folder"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const stdfs::path ws = tmp.path() / "ws", hidden = ws / ".kestrune", outside = tmp.path() / "outside";
    stdfs::create_directories(outside);
    spit(outside / "secret", "secret");
    stdfs::create_directories((hidden / c.rel).parent_path());
    c.plant(hidden / c.rel, outside);
    // The program itself refuses the entry, naming it.
    const std::string refused = session::hidden_folder_error(hidden / c.rel / "x", ELOOP);
    ASSERT_NE(refused.find("«" + (hidden / c.rel).string() + "»"), std::string::npos) << refused;

    auto cleared = session::clear_hidden_entry(ws, hidden / c.rel);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_NE(cleared->find("перемещено в корзину"), std::string::npos) << *cleared;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(hidden / c.rel)));
    EXPECT_EQ(trashed(hidden / "trash"), std::vector<std::string>{(hidden / c.rel).filename().string()});
    EXPECT_EQ(slurp(outside / "secret"), "secret");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
    // The place is the program's again.
    EXPECT_TRUE(session::detail::open_hidden_folder(ws, hidden / c.rel, true));
  }
}

// Two entries whose names differ only in a byte that is not UTF-8: each answer names its own entry in
// the lossless form, so the two never read the same, and only that entry moves.
TEST(HiddenClear, NamesAnEntryWhoseNameIsNotUtf8Losslessly) {
  TempDir tmp;
  const stdfs::path ws = tmp.path() / "ws", skills = ws / ".kestrune" / "skills";
  stdfs::create_directories(skills);
  stdfs::create_symlink(tmp.path(), skills / "l\xffnk");
  stdfs::create_symlink(tmp.path(), skills / "l\xfenk");
  const std::string shown = skills.string() + "/l\\xFFnk";
  auto cleared = session::clear_hidden_entry(ws, skills / "l\xffnk");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(cleared->starts_with("«" + shown + "» перемещено в корзину: ")) << *cleared;
  EXPECT_TRUE(stdfs::is_symlink(skills / "l\xfenk"));
  auto again = session::clear_hidden_entry(ws, skills / "l\xffnk");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "«" + shown + "» уже нет, убирать нечего.");
}

// A folder standing where the program keeps a file of its own is named by the reads of that file, and
// the way out moves it into the trash whole; the program's file can then be made there again.
TEST(HiddenClear, AFolderWhereTheProgramKeepsAFileIsNamedAndMovedIntoTheTrash) {
  for (const char* name : {"memory.md", "USER.md", "sessions/s1.json", "sessions/s1.title", "sessions/s1.pin",
                           "sessions/s1.jsonl", "sessions/s1/.kestrune-call-0123456789abcdef"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const stdfs::path ws = tmp.path() / "ws", hidden = ws / ".kestrune", at = hidden / name;
    stdfs::create_directories(at / "inner");
    spit(at / "inner" / "note", "kept");
    int err = 0;
    auto read = session::detail::read_hidden_file(ws, at, &err);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(),
              "Служебная папка .kestrune: «" + at.string() +
                  "» — папка, а программе здесь нужен файл. Переименуйте её или уберите в корзину и "
                  "повторите.");
    auto cleared = session::clear_hidden_entry(ws, at);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_TRUE(cleared->starts_with("Папка «" + at.string() + "» перемещена в корзину: ")) << *cleared;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(at)));
    EXPECT_EQ(trashed(hidden / "trash"), std::vector<std::string>{at.filename().string()});
    const stdfs::path moved = *stdfs::directory_iterator(hidden / "trash");
    EXPECT_EQ(slurp(moved / "inner" / "note"), "kept");
    ASSERT_TRUE(session::detail::open_hidden_file(ws, at, O_WRONLY | O_CREAT | O_EXCL));
  }
  // A folder the program keeps as a folder is no entry in the way: it stays, and the way out says so.
  for (const char* name : {"sessions/s1", "sessions/s1/out", "skills/pdf", "sessions/s1.json2"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const stdfs::path ws = tmp.path() / "ws", at = ws / ".kestrune" / name;
    stdfs::create_directories(at);
    auto cleared = session::clear_hidden_entry(ws, at);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), "«" + at.string() + "» — обычная папка, убирать нечего.");
    EXPECT_TRUE(stdfs::is_directory(at));
  }
}

// Only what is in the way goes: a plain file of the user's own with one name, where the program keeps
// a file or nothing at all, is one the program reads and writes, and stays; the same file where the
// program keeps a folder is in the way. A file prepared in a sandbox's out folder (any name the model
// chose there) or a skill's own file is used whatever its bytes.
TEST(HiddenClear, AFileTheProgramCanUseIsRefusedAndOnlyAFileInTheWayIsMoved) {
  const std::string picture = "\x89PNG\r\n\x1A\n\xFF\xFE";
  const std::pair<const char*, std::string> usable[] = {
      {"memory.md", "good"},
      {"USER.md", "good"},
      {"sessions/s1.json", R"({"id":"s1","title":"good","project":null,"messages":[],"checkpoint":null})"},
      {"sessions/s1.title", "good"},
      {"sessions/s1.jsonl", "good"},
      {"skills/pdf/SKILL.md", "good"},
      {"notes.txt", "good"},
      {"sessions/s1/out/report.txt", "good"},
      {"sessions/s1/out/chart.png", picture},
      {"sessions/s1/out/charts/deep.png", picture},
      {"out/report.txt", "good"},
      {"skills/pdf/assets/logo.png", picture},
  };
  for (const auto& [name, bytes] : usable) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const stdfs::path ws = tmp.path() / "ws", at = ws / ".kestrune" / name;
    stdfs::create_directories(at.parent_path());
    spit(at, bytes);
    auto cleared = session::clear_hidden_entry(ws, at);
    ASSERT_FALSE(cleared);
    EXPECT_TRUE(
        cleared.error().starts_with("«" + at.string() + "» — обычный файл, программа может им пользоваться"))
        << cleared.error();
    EXPECT_EQ(slurp(at), bytes);
    EXPECT_FALSE(stdfs::exists(ws / ".kestrune/trash"));
  }
  for (const char* name : {"sessions/s1", "sessions/s1/out", "trash2", "skill-cache", "skills/pdf",
                           "sessions/s1/out/@projects"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const stdfs::path ws = tmp.path() / "ws", at = ws / ".kestrune" / name;
    stdfs::create_directories(at.parent_path());
    spit(at, "in the way");
    auto cleared = session::clear_hidden_entry(ws, at);
    if (std::string(name) == "trash2") {
      EXPECT_FALSE(cleared);  // no place of the program's: nothing in its way
      continue;
    }
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_FALSE(stdfs::exists(at));
  }
}

TEST(HiddenClear, TheTrashItselfIsRenamedAsideAndWhatCannotBeClearedSaysWhy) {
  TempDir tmp;
  const stdfs::path ws = tmp.path() / "ws", hidden = ws / ".kestrune", outside = tmp.path() / "outside";
  stdfs::create_directories(hidden / "sessions");
  stdfs::create_directories(outside);
  spit(hidden / "trash", "a file where the trash belongs");
  auto cleared = session::clear_hidden_entry(ws, hidden / "trash");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(stdfs::exists(hidden / "trash"));
  int kept = 0;
  for (const auto& e : stdfs::directory_iterator(hidden))
    if (e.path().filename().string().starts_with("trash-"))
      kept += slurp(e.path()) == "a file where the trash belongs";
  EXPECT_EQ(kept, 1);

  // A folder of ours closed to us gets its owner's rights back and stays where it is.
  stdfs::create_directories(hidden / "sessions" / "S1");
  stdfs::permissions(hidden / "sessions" / "S1", stdfs::perms(0));
  {
    testing::PermissionsBind bits;
    if (bits.binding()) {
      auto reopened = session::clear_hidden_entry(ws, hidden / "sessions" / "S1");
      ASSERT_TRUE(reopened) << reopened.error();
      EXPECT_NE(reopened->find("Права на"), std::string::npos) << *reopened;
    }
  }
  if ((static_cast<unsigned>(stdfs::status(hidden / "sessions" / "S1").permissions()) & 0700u) != 0700u)
    stdfs::permissions(hidden / "sessions" / "S1", stdfs::perms(0700));

  // A folder is never moved; a missing entry has nothing to clear.
  auto folder = session::clear_hidden_entry(ws, hidden / "sessions");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("убирать нечего"), std::string::npos) << folder.error();
  EXPECT_TRUE(stdfs::is_directory(hidden / "sessions"));
  EXPECT_TRUE(session::clear_hidden_entry(ws, hidden / "sessions" / "gone.json"));

  // The way to the entry at fault: refused with the text naming the link on the way, which the page then
  // offers to clear first.
  stdfs::create_directory_symlink(outside, hidden / "linked");
  spit(outside / "inner", "kept");
  auto below_link = session::clear_hidden_entry(ws, hidden / "linked" / "inner");
  ASSERT_FALSE(below_link);
  EXPECT_EQ(below_link.error(), session::hidden_folder_error(hidden / "linked" / "inner", ELOOP));
  EXPECT_EQ(slurp(outside / "inner"), "kept");

  // Only below the hidden folder, and never the hidden folder itself.
  for (const stdfs::path& p :
       {ws / "docs.txt", hidden, tmp.path() / "elsewhere" / ".kestrune" / "x", hidden / ".." / "docs.txt"}) {
    SCOPED_TRACE(p.string());
    spit(ws / "docs.txt", "user's");
    EXPECT_FALSE(session::clear_hidden_entry(ws, p));
    EXPECT_EQ(slurp(ws / "docs.txt"), "user's");
  }
}

}  // namespace
}  // namespace kestrune
