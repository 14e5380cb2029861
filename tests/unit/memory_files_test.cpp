// Memory files as whole documents: scope words, headers, revisions, the "no notes yet" rule, the
// atomic replacement and the lock that a failed holder breaks for good.
#include "tools/memory/memory_files.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "session/hidden_folder.hpp"
#include "test_support.hpp"
#include "tools/memory/memory_entries.hpp"

namespace kestrune::tools::memory {
namespace {

using testing::finishes_within;
using testing::names_in;
using testing::slurp;
using testing::spit;
using testing::TempDir;

const std::string kGlobalHeader =
    "# Память Kestrune — общая\n\nЗаписи добавляет агент; править и удалять можно руками.\n\n";
const std::string kWorkspaceHeader =
    "# Память Kestrune — эта папка\n\nФакты о файлах и данных этой рабочей папки.\n\n";

TEST(MemoryScope, WordsNameTheirFiles) {
  state::MemoryPaths with_ws{"/c/memory/MEMORY.md", stdfs::path("/w/.kestrune/memory.md"), stdfs::path("/w")};
  state::MemoryPaths without_ws{"/c/memory/MEMORY.md", std::nullopt};
  struct Case {
    const state::MemoryPaths* paths;
    std::string scope;
    std::string want;  // a path, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {&with_ws, "", "/c/memory/MEMORY.md", true},
      {&with_ws, "global", "/c/memory/MEMORY.md", true},
      {&with_ws, "workspace", "/w/.kestrune/memory.md", true},
      {&without_ws, "workspace", "Рабочая папка не выбрана", false},
      {&with_ws, "project", "Неизвестная память `project` (global | workspace)", false},
      {&with_ws, "Global", "Неизвестная память `Global` (global | workspace)", false},
      {&with_ws, " global", "Неизвестная память ` global` (global | workspace)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("scope '" + c.scope + "'");
    auto r = memory_scope_from_str(*c.paths, c.scope);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? r->path.string() : r.error(), c.want);
  }
  // Only the workspace's own file names the workspace whose hidden folder holds it.
  EXPECT_EQ(memory_scope_from_str(with_ws, "workspace")->workspace, stdfs::path("/w"));
  EXPECT_EQ(memory_scope_from_str(with_ws, "global")->workspace, std::nullopt);
}

TEST(MemoryHeader, ChosenByExactFileName) {
  EXPECT_EQ(memory_file_header("/a/MEMORY.md"), kGlobalHeader);
  EXPECT_EQ(memory_file_header("/a/.kestrune/memory.md"), kWorkspaceHeader);
  EXPECT_EQ(memory_file_header("/a/Memory.MD"), kWorkspaceHeader);
  EXPECT_EQ(
      memory_file_header("/p/AGENTS.md"),
      "# Память проекта\n\nФакты о документах и ссылки на действительно использованные скрипты из рабочей "
      "папки Кеструна. Временные файлы хранятся вне этого проекта.\n\n");
  EXPECT_EQ(memory_file_header("/p/agents.md"), kWorkspaceHeader);
}

TEST(ReadMemoryFile, MissingFileIsAnEmptyDocumentWithItsOwnRevision) {
  auto doc = read_memory_file(stdfs::path("/x/MEMORY.md"));
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->path, "/x/MEMORY.md");
  EXPECT_EQ(doc->text, "");
  EXPECT_TRUE(doc->empty);
  // SHA-256 of "/x/MEMORY.md", a zero byte and the existence byte 0.
  EXPECT_EQ(doc->revision, "7f85c63f61ced8270e100b8d0cf92a56c6e3aba7baedde153de1343252affafe");
}

TEST(ReadMemoryFile, RevisionTellsPathExistenceAndContentApart) {
  TempDir dir;
  auto a = dir / "a.md", b = dir / "b.md";
  auto missing = read_memory_file(a)->revision;
  spit(a, "");
  auto empty_file = read_memory_file(a)->revision;
  EXPECT_NE(missing, empty_file);

  spit(a, "- одна запись\n");
  spit(b, "- одна запись\n");
  auto first = read_memory_file(a)->revision;
  EXPECT_EQ(first, read_memory_file(a)->revision);
  EXPECT_NE(first, read_memory_file(b)->revision);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}")));
  spit(a, "- одна запись!\n");
  EXPECT_NE(first, read_memory_file(a)->revision);
}

TEST(ReadMemoryFile, EmptyMeansNoNotes) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    bool empty;
  };
  const std::vector<Case> cases = {
      {"MEMORY.md", "", true},
      {"MEMORY.md", " \n\t\n", true},
      {"MEMORY.md", kGlobalHeader, true},
      {"MEMORY.md", "\n\n" + kGlobalHeader + "   ", true},
      {"MEMORY.md", "\xEF\xBB\xBF\xEF\xBB\xBF\n# Память Kestrune — общая\n\n", true},
      // Either bare title counts, whatever the file.
      {"MEMORY.md", "# Память Kestrune — эта папка", true},
      {"memory.md", kWorkspaceHeader, true},
      {"memory.md", kGlobalHeader, false},
      {"AGENTS.md", "# Память проекта\n", false},
      {"MEMORY.md", kGlobalHeader + "- заметка _(2024-01-01 · u@h)_\n", false},
      {"MEMORY.md", "просто текст", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    auto path = dir / c.name;
    spit(path, c.text);
    auto doc = read_memory_file(path);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->text, c.text);
    EXPECT_EQ(doc->empty, c.empty);
  }
}

TEST(ReadMemoryFile, PathThatIsNotUtf8IsShownWithReplacementCharacters) {
  TempDir dir;
  auto folder = dir.path() / std::string("bad\xFFname");
  stdfs::create_directory(folder);
  spit(folder / "MEMORY.md", "- x\n");
  auto doc = read_memory_file(folder / "MEMORY.md");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->path, dir.path().string() + "/bad\xEF\xBF\xBDname/MEMORY.md");
  EXPECT_EQ(doc->text, "- x\n");
}

TEST(ReadMemoryFile, UnreadableOrNotUtf8Fails) {
  TempDir dir;
  spit(dir / "MEMORY.md", "caf\xE9\n");
  auto r = read_memory_file(dir / "MEMORY.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Не удалось прочитать память: файл «" + (dir / "MEMORY.md").string() +
                "» не в кодировке UTF-8. Откройте его в текстовом редакторе, сохраните в кодировке "
                "UTF-8 и загрузите память заново.");

  stdfs::create_directory(dir / "dir.md");
  r = read_memory_file(dir / "dir.md");
  ASSERT_FALSE(r);
  // Said with its place and the way out, not the bare system text.
  EXPECT_EQ(r.error(), "Не удалось прочитать память: на месте файла памяти «" + (dir / "dir.md").string() +
                           "» лежит папка, а программе там нужен файл с записями. Отложите её кнопкой «Отложить» "
                           "в окне памяти — она останется рядом под другим именем, а память начнётся с чистого "
                           "листа, — или уберите её сами.");

  ASSERT_EQ(::mkfifo((dir / "fifo.md").c_str(), 0600), 0);
  r = read_memory_file(dir / "fifo.md");  // must not wait for a writer
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Не удалось прочитать память: ")) << r.error();
}

// A memory file whose bytes are not UTF-8 (a single-byte Cyrillic text, a UTF-16 file, a cut character),
// whichever memory it is: reading, saving and forgetting all answer the text that names the file and
// says to save it in UTF-8, and nothing is written; searching finds nothing, as for an unreadable file.
TEST(ReadMemoryFile, AFileThatIsNotUtf8IsNamedWithWhatToDo) {
  TempDir dir;
  const stdfs::path ws = stdfs::canonical(dir.path()) / "ws";
  struct Case {
    const char* what;
    MemoryFile file;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"the global file in cp1251", MemoryFile(dir / "memory" / "MEMORY.md"), "- \xcf\xf0\xe8\xe2\xe5\xf2\n"},
      {"the workspace's file in UTF-16", MemoryFile(ws / ".kestrune" / "memory.md", ws),
       std::string("\xff\xfe-\0 \0x\0", 8)},
      {"a project's AGENTS.md with a cut character", project_memory_file(dir / "proj" / "AGENTS.md"),
       "- запись \xd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::create_directories(c.file.path.parent_path());
    spit(c.file.path, c.bytes);
    const std::string expected = "Не удалось прочитать память: файл «" + c.file.path.string() +
                                 "» не в кодировке UTF-8. Откройте его в текстовом редакторе, сохраните в "
                                 "кодировке UTF-8 и загрузите память заново.";
    EXPECT_EQ(not_utf8_memory(c.file.path), expected);
    auto read = read_memory_file(c.file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), expected);
    MemoryWriteLock lock;
    auto saved = memory_save_entry(c.file, "новое", lock);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), expected);
    auto forgot = memory_forget_entries(c.file, "запись", lock);
    ASSERT_FALSE(forgot);
    EXPECT_EQ(forgot.error(), expected);
    // A search says the same, never that nothing was found.
    auto found = memory_search_entries(c.file, "");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), expected);
    EXPECT_EQ(slurp(c.file.path), c.bytes);
  }
}

// The memory dialog's way out of a file that is not UTF-8: the file is kept whole beside under
// "<name>.broken-<ms>", the text says where, and the memory then reads as a new, empty document. A file
// that reads, or is missing, is never set aside.
TEST(SetAsideNotUtf8, KeepsTheFileBesideAndTheMemoryBeginsAnew) {
  TempDir dir;
  const stdfs::path ws = stdfs::canonical(dir.path()) / "ws";
  struct Case {
    const char* what;
    MemoryFile file;
  };
  const std::vector<Case> cases = {
      {"the global file", MemoryFile(dir / "memory" / "MEMORY.md")},
      {"the workspace's file", MemoryFile(ws / ".kestrune" / "memory.md", ws)},
  };
  const std::string cp1251 = "- \xcf\xf0\xe8\xe2\xe5\xf2\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path folder = c.file.path.parent_path();
    stdfs::create_directories(folder);
    MemoryWriteLock lock;
    auto missing = set_aside_not_utf8(c.file, lock);
    ASSERT_FALSE(missing);
    spit(c.file.path, "- запись\n");
    auto readable = set_aside_not_utf8(c.file, lock);
    ASSERT_FALSE(readable);
    EXPECT_EQ(readable.error(), "Память «" + c.file.path.string() + "» читается как текст, откладывать её незачем.");
    EXPECT_EQ(slurp(c.file.path), "- запись\n");

    spit(c.file.path, cp1251);
    auto said = set_aside_not_utf8(c.file, lock);
    ASSERT_TRUE(said) << said.error();
    auto names = names_in(folder);
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
    const std::string aside = *names.begin();
    EXPECT_TRUE(aside.starts_with(c.file.path.filename().string() + ".broken-")) << aside;
    EXPECT_EQ(slurp(folder / aside), cp1251);
    EXPECT_EQ(*said, "Прежний файл памяти сохранён как «" + (folder / aside).string() + "»; память начата заново.");
    auto doc = read_memory_file(c.file);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_TRUE(doc->empty);
  }
}

TEST(WriteMemoryFile, CreatesFoldersAndReplacesWholeText) {
  TempDir dir;
  auto path = dir / "deep" / "er" / "MEMORY.md";
  ASSERT_TRUE(write_memory_file(path, "первый\n"));
  EXPECT_EQ(slurp(path), "первый\n");
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(write_memory_file(path, "второй"));
  EXPECT_EQ(slurp(path), "второй");
  EXPECT_EQ(testing::mode_of(path), 0640u);  // a replaced file keeps its permissions
  EXPECT_EQ(names_in(dir / "deep" / "er"), (std::set<std::string>{"MEMORY.md"}));
}

TEST(WriteMemoryFile, GoesThroughANamedTemporaryFileBesideTheTarget) {
  TempDir dir;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, dir.path().c_str(), IN_CREATE | IN_MOVED_FROM), 0);
  ASSERT_TRUE(write_memory_file(dir / "memory.md", "x"));
  std::vector<std::string> created, moved;
  alignas(inotify_event) char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  for (char* p = buf; n > 0 && p < buf + n;) {
    auto* e = reinterpret_cast<inotify_event*>(p);
    if (e->len) (e->mask & IN_CREATE ? created : moved).push_back(e->name);
    p += sizeof(inotify_event) + e->len;
  }
  ::close(fd);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(std::regex_match(created[0], std::regex(R"(\.kestrune-memory-[0-9a-f]{16}\.tmp)")))
      << created[0];
  EXPECT_EQ(moved, created);
}

TEST(WriteMemoryFile, FailureLeavesOldStateAndNoTemporaryFile) {
  TempDir dir;
  // A non-empty folder where the file should be: the final rename fails.
  stdfs::create_directories(dir / "MEMORY.md" / "inside");
  auto r = write_memory_file(dir / "MEMORY.md", "text");
  ASSERT_FALSE(r);
  // Said with its place and the way out.
  EXPECT_TRUE(r.error().starts_with("Не удалось сохранить память: на месте файла памяти «" +
                                    (dir / "MEMORY.md").string() + "» лежит папка"))
      << r.error();
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"MEMORY.md"}));
  EXPECT_TRUE(stdfs::is_directory(dir / "MEMORY.md" / "inside"));

  EXPECT_EQ(write_memory_file(stdfs::path("MEMORY.md"), "x").error(), "Неверный путь к памяти");
}

TEST(MemoryWriteLock, HolderThatThrowsBreaksItForGood) {
  MemoryWriteLock lock;
  EXPECT_THROW(lock.run([]() -> Status { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(lock.broken());
  bool ran = false;
  auto r = lock.run([&]() -> Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.error(), "Запись памяти недоступна");

  TempDir dir;
  spit(dir / "MEMORY.md", "old");
  auto rev = read_memory_file(dir / "MEMORY.md")->revision;
  EXPECT_EQ(write_memory_checked(dir / "MEMORY.md", "new", rev, lock).error(), "Запись памяти недоступна");
  EXPECT_EQ(slurp(dir / "MEMORY.md"), "old");
}

TEST(WriteMemoryChecked, RefusesAStaleRevisionAndAcceptsAFreshOne) {
  TempDir dir;
  MemoryWriteLock lock;
  auto path = dir / "memory" / "MEMORY.md";
  auto missing = read_memory_file(path);
  auto created = write_memory_checked(path, "- первая\n", missing->revision, lock);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->text, "- первая\n");
  EXPECT_FALSE(created->empty);
  EXPECT_NE(created->revision, missing->revision);

  spit(path, "- первая\n- от агента\n");  // a note added after the page read the file
  auto stale = write_memory_checked(path, "- правка\n", created->revision, lock);
  EXPECT_EQ(stale.error(),
            "Память изменилась после открытия. Скопируйте свои правки, загрузите свежую версию и повторите "
            "сохранение.");
  EXPECT_EQ(slurp(path), "- первая\n- от агента\n");

  auto fresh = read_memory_file(path);
  auto saved = write_memory_checked(path, "- правка\n", fresh->revision, lock);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(slurp(path), "- правка\n");
  EXPECT_EQ(saved->revision, read_memory_file(path)->revision);
  EXPECT_FALSE(lock.broken());
}

// The workspace's own memory file, as a prepared workspace may have planted it: reading it, counting
// its entries and saving over it answer the hidden-folder text, never the text of a file elsewhere,
// never wait on a FIFO, and leave the file elsewhere as it was.
TEST(WorkspaceMemoryFile, APlantedLinkOrFifoAnswersTheHiddenFolderText) {
  const std::string kSecret = "- СЕКРЕТ-ИЗВНЕ\n";
  struct Case {
    const char* label;
    void (*plant)(const stdfs::path& ws, const stdfs::path& outside);
  };
  const Case cases[] = {
      {"a link to a file elsewhere",
       [](const stdfs::path& ws, const stdfs::path& outside) {
         stdfs::create_symlink(outside, ws / ".kestrune" / "memory.md");
       }},
      {"a link that leads nowhere",
       [](const stdfs::path& ws, const stdfs::path& outside) {
         stdfs::create_symlink(outside.parent_path() / "nothing", ws / ".kestrune" / "memory.md");
       }},
      {"a FIFO",
       [](const stdfs::path& ws, const stdfs::path&) {
         ASSERT_EQ(::mkfifo((ws / ".kestrune" / "memory.md").c_str(), 0600), 0);
       }},
      {"the hidden folder a link",
       [](const stdfs::path& ws, const stdfs::path& outside) {
         stdfs::remove(ws / ".kestrune");
         stdfs::create_directory_symlink(outside.parent_path(), ws / ".kestrune");
         stdfs::copy_file(outside, outside.parent_path() / "memory.md");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const stdfs::path ws = dir / "ws", outside = dir / "outside" / "notes.md";
    stdfs::create_directories(ws / ".kestrune");
    stdfs::create_directories(outside.parent_path());
    spit(outside, kSecret);
    c.plant(ws, outside);
    const MemoryFile file(ws / ".kestrune" / "memory.md", ws);
    const std::string refused = session::hidden_folder_error(file.path, ELOOP);
    MemoryWriteLock lock;

    auto read = finishes_within([&] { return read_memory_file(file); });
    ASSERT_TRUE(read) << "reading waited";
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error(), refused);
    auto entries = finishes_within([&] { return memory_file_entries(file); });
    ASSERT_TRUE(entries) << "counting waited";
    ASSERT_FALSE(*entries);
    EXPECT_EQ(entries->error(), refused);
    auto saved = finishes_within([&] { return write_memory_checked(file, "- правка\n", "", lock); });
    ASSERT_TRUE(saved) << "saving waited";
    ASSERT_FALSE(*saved);
    EXPECT_EQ(saved->error(), refused);
    EXPECT_EQ(slurp(outside), kSecret);
    // The user's own files elsewhere are read as before: only the workspace's file is judged so.
    EXPECT_EQ(read_memory_file(MemoryFile(outside))->text, kSecret);
  }
}

// A second hard link to the workspace's memory file may be a file of the user's elsewhere: the program
// neither reads it into a prompt or a dialog nor writes through it, and the other name keeps its text.
TEST(WorkspaceMemoryFile, AFileWithASecondHardLinkIsNeitherReadNorWritten) {
  TempDir dir;
  const stdfs::path ws = dir / "ws", outside = dir / "outside.md";
  stdfs::create_directories(ws / ".kestrune");
  spit(outside, "- чужое\n");
  const MemoryFile file(ws / ".kestrune" / "memory.md", ws);
  ASSERT_EQ(::link(outside.c_str(), file.path.c_str()), 0);
  const std::string refused = session::hidden_folder_error(file.path, ELOOP);
  auto doc = read_memory_file(file);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), refused);
  MemoryWriteLock lock;
  auto saved = write_memory_checked(file, "- правка\n", "", lock);
  EXPECT_FALSE(saved);
  EXPECT_EQ(slurp(outside), "- чужое\n");
  EXPECT_EQ(stdfs::hard_link_count(outside), 2u);
}

}  // namespace
}  // namespace kestrune::tools::memory
