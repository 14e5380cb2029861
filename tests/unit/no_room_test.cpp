// A write refused for want of room: the text says the disk is full, where the program was writing and
// what to do; the memory file the agent appends to is never left ending in half an entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fakes/small_disk.hpp"
#include "platform/fs.hpp"
#include "skills/seed.hpp"
#include "test_support.hpp"
#include "tools/memory/memory_entries.hpp"
#include "tools/memory/memory_files.hpp"

namespace kestrune {
namespace {

using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;

TEST(NoRoom, TheTextNamesThePlaceAndWhatToDo) {
  struct Case {
    int err;
    fs::Place place;
    const char* folder;
    const char* text;
  };
  const Case cases[] = {
      {ENOSPC, fs::Place::kWorkspace, "/home/ira/work",
       "На диске нет места (os error 28): не удалось записать в рабочую папку «/home/ira/work». Освободите место "
       "на этом диске и повторите."},
      {ENOSPC, fs::Place::kProject, "/mnt/repo",
       "На диске нет места (os error 28): не удалось записать в папку проекта «/mnt/repo». Освободите место на "
       "этом диске и повторите."},
      {ENOSPC, fs::Place::kConfig, "/home/ira/.config/ru.kestrune.desktop",
       "На диске нет места (os error 28): не удалось записать в папку настроек "
       "«/home/ira/.config/ru.kestrune.desktop». Освободите место на этом диске и повторите."},
      {ENOSPC, fs::Place::kMemory, "/home/ira/notes",
       "На диске нет места (os error 28): не удалось записать в папку памяти «/home/ira/notes». Освободите "
       "место на этом диске и повторите."},
      {ENOSPC, fs::Place::kData, "/home/ira/.local/share/ru.kestrune.desktop",
       "На диске нет места (os error 28): не удалось записать в папку данных программы "
       "«/home/ira/.local/share/ru.kestrune.desktop». Освободите место на этом диске и повторите."},
      {EDQUOT, fs::Place::kWorkspace, "/home/ira/work",
       "Превышена дисковая квота (os error 122): не удалось записать в рабочую папку «/home/ira/work». Удалите "
       "ненужные файлы на этом диске или попросите администратора увеличить квоту и повторите."},
      // A folder whose name is not UTF-8 is shown as every path is.
      {ENOSPC, fs::Place::kWorkspace, "/home/ira/w\xff",
       "На диске нет места (os error 28): не удалось записать в рабочую папку «/home/ira/w\xEF\xBF\xBD». "
       "Освободите место на этом диске и повторите."},
      // Anything else keeps the system's text.
      {EACCES, fs::Place::kWorkspace, "/home/ira/work", "Доступ запрещён (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fs::write_error_text(c.err, {c.place, c.folder}), c.text);
    EXPECT_EQ(fs::is_no_room(c.err), c.err != EACCES);
  }
}

TEST(NoRoom, APlaceIsGivenToTheSystemsTextOnlyOnce) {
  const fs::WritePlace ws{fs::Place::kWorkspace, "/w"};
  const fs::WritePlace project{fs::Place::kProject, "/p"};
  const std::string placed = fs::write_error_text(ENOSPC, project);
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {fs::os_error_text(ENOSPC), fs::write_error_text(ENOSPC, ws)},
      // What stands before it (the entry, "сессия не сохранена: ") stays.
      {"«a.txt»: " + fs::os_error_text(ENOSPC), "«a.txt»: " + fs::write_error_text(ENOSPC, ws)},
      {fs::os_error_text(EDQUOT), fs::write_error_text(EDQUOT, ws)},
      // A deeper caller that knew the place better keeps its words.
      {placed, placed},
      {"«a.txt»: " + placed, "«a.txt»: " + placed},
      {fs::os_error_text(EACCES), fs::os_error_text(EACCES)},
      {"Служебная папка .kestrune: «x» — символическая ссылка.", "Служебная папка .kestrune: «x» — символическая ссылка."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fs::with_place(c.in, ws), c.out);
  }
  EXPECT_EQ(fs::with_place(Result<int>(7), ws), Result<int>(7));
  EXPECT_EQ(fs::with_place(Status(fail(fs::os_error_text(ENOSPC))), ws).error(), fs::write_error_text(ENOSPC, ws));
}

// The global memory is the user's own file and is appended to in place: an entry that does not fit is
// taken back whole, whatever part of it the disk took, and the answer names the memory's folder.
TEST(NoRoom, AnEntryThatDoesNotFitLeavesTheGlobalMemoryAsItWas) {
  TempDir tmp;
  std::string why;
  auto disk = fakes::SmallDisk::mount(tmp / "disk", 1 << 20, &why);
  if (!disk) GTEST_SKIP() << why;
  const std::filesystem::path folder = disk->folder() / "memory";
  const std::filesystem::path file = folder / "MEMORY.md";
  const long page = ::sysconf(_SC_PAGESIZE);
  // The file ends a few bytes short of a page: the entry's first bytes fit there, the rest needs a page
  // the full disk does not have.
  struct Case {
    std::string name;
    std::size_t short_of_page;
  };
  const Case cases[] = {{"a few bytes left in the last page", 10}, {"no byte left in it", 0}, {"a part of the entry fits", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string old = "# Память\n\n- первая\n";
    old += std::string(static_cast<std::size_t>(page) * 2 - old.size() - c.short_of_page - 1, '.') + "\n";
    std::filesystem::create_directories(folder);
    spit(file, old);
    disk->fill();
    auto saved = tools::memory::memory_save_entry(tools::memory::MemoryFile(file),
                                                  std::string(490, 'z') + " " + std::string(600, 'q').substr(0, 9));
    disk->free();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), fs::write_error_text(ENOSPC, {fs::Place::kMemory, folder}));
    EXPECT_EQ(slurp(file), old);
    // With room again the same entry goes in.
    ASSERT_TRUE(tools::memory::memory_save_entry(tools::memory::MemoryFile(file), std::string(490, 'z')).has_value());
    EXPECT_TRUE(slurp(file).starts_with(old));
    EXPECT_NE(slurp(file).find(std::string(490, 'z')), std::string::npos);
  }
}

// A built-in skill whose first copy the disk cut short is no installed copy: once there is room, the
// next seeding copies it as new (and so enables it), rather than taking a half folder for the user's.
TEST(NoRoom, ASkillSeededOntoAFullDiskIsSeededAsNewOnceThereIsRoom) {
  TempDir tmp;
  std::string why;
  auto disk = fakes::SmallDisk::mount(tmp / "disk", 1 << 20, &why);
  if (!disk) GTEST_SKIP() << why;
  const std::filesystem::path res = tmp / "skills", ws = disk->folder() / "work";
  std::filesystem::create_directories(res / "report");
  spit(res / "report" / "SKILL.md", "---\nname: report\ndescription: отчёты\n---\n" + std::string(64 << 10, 'r'));
  spit(res / "report" / "VERSION", "1.0");
  std::filesystem::create_directories(ws / ".kestrune" / "skills");
  disk->fill();
  auto failed = skills::seed_skill_folders(res, ws);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(fs::with_place(failed.error(), {fs::Place::kWorkspace, ws}).find(fs::write_error_text(ENOSPC, {fs::Place::kWorkspace, ws})),
            std::string::npos)
      << failed.error();
  EXPECT_FALSE(std::filesystem::exists(ws / ".kestrune" / "skills" / "report"));
  disk->free();
  auto seeded = skills::seed_skill_folders(res, ws);
  ASSERT_TRUE(seeded.has_value()) << seeded.error();
  EXPECT_EQ(*seeded, std::vector<std::string>{"report"});
  EXPECT_EQ(slurp(ws / ".kestrune" / "skills" / "report" / "VERSION"), "1.0");
}

}  // namespace
}  // namespace kestrune
