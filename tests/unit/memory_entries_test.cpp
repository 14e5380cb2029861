// Entries of the memory files: appending a lesson (header, line end, normalisation, length, the
// duplicate rule), searching by words, forgetting by a sample, and who and when an entry names.
#include "tools/memory/memory_entries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "test_support.hpp"

namespace kestrune::tools::memory {
namespace {

using testing::names_in;
using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// The header the tests expect when a save creates MEMORY.md, chosen by that exact name.
const std::string kGlobalHeader =
    "# Память Kestrune — общая\n\nЗаписи добавляет агент; править и удалять можно руками.\n\n";
// The header the tests expect for any other name, such as memory.md or notes.txt, when the file is
// missing or empty.
const std::string kWorkspaceHeader =
    "# Память Kestrune — эта папка\n\nФакты о файлах и данных этой рабочей папки.\n\n";

// The tail every entry written now carries, with USER set to "ivan".
std::string stamp() {
  // Built from the same date and host the save reads, so expectations match without fixing the
  // clock; the "ivan" part relies on the fixture setting USER.
  return " _(" + today_ymd() + " · ivan@" + paths::host_name() + ")_";
}

// Builds texts by character count rather than byte count: repeat("ж", 500) is 500 characters but
// 1000 bytes in UTF-8.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Yields 0 when stat fails. Tests compare inodes to tell a new file renamed into place from an
// in-place edit or from no write at all.
ino_t inode_of(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each test gets a fresh folder, and USER is "ivan" for the test's lifetime, which stamp() depends
// on.
class MemoryEntries : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv user{"USER", "ivan"};
};

TEST_F(MemoryEntries, SavingIntoAMissingFolderWritesTheHeaderAndThenTheEntry) {
  const stdfs::path file = dir / "deep/er/MEMORY.md";
  // Neither deep nor er exists yet, so the save must create both folders. The name MEMORY.md
  // selects the global header.
  auto r = memory_save_entry(file, "пишу отчёты по-русски");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "запомнил");
  EXPECT_EQ(slurp(file), kGlobalHeader + "- пишу отчёты по-русски" + stamp() + "\n");
  // Pins the date format the stamp embeds: four, two and two digits joined by hyphens.
  EXPECT_TRUE(std::regex_match(today_ymd(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
}

TEST_F(MemoryEntries, WhatGoesBeforeTheEntryDependsOnTheTextAlreadyThere) {
  struct Case {
    std::string name, before, between;
  };
  // The third column is what the save must put between the old text and "- урок". There is a
  // header only when the file is empty, a line feed when the text lacks a final one, and nothing
  // otherwise. A lone BOM counts as text without a line end.
  const std::vector<Case> cases = {
      {"memory.md", "", kWorkspaceHeader},           // an empty file gets its header
      {"memory.md", "# моя шапка\n- старая", "\n"},  // no line end at the end: one first
      {"memory.md", "# моя шапка\n- старая\n", ""},  // ends in a line end: nothing
      {"MEMORY.md", "\n", ""},                       // what a forget of everything leaves
      {"notes.txt", "\xEF\xBB\xBF", "\n"},           // a lone byte-order mark is text too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // Each case gets its own folder, so no file carries over between cases.
    TempDir d;
    const stdfs::path file = d / c.name;
    spit(file, c.before);
    ASSERT_EQ(memory_save_entry(file, "урок").value_or("?"), "запомнил");
    EXPECT_EQ(slurp(file), c.before + c.between + "- урок" + stamp() + "\n");
  }
}

TEST_F(MemoryEntries, TextIsNormalisedAndLimitedTo500Characters) {
  const stdfs::path file = dir / "MEMORY.md";
  struct Case {
    std::string text;
    std::string want;  // the stored text, or the error
    bool ok;
  };
  const std::string cyr500 = repeat("ж", 500);
  // Runs of white space, including tabs, line feeds, U+3000 and U+00A0, collapse to one blank and
  // the ends are trimmed. The limit counts characters after that: 250 + blank + 249 = 500 passes,
  // while 250 + blank + 250 = 501 fails.
  const std::vector<Case> cases = {
      {"  первая\tвторая\n\n третья \u3000\u00A0 четвёртая  ", "первая вторая третья четвёртая", true},
      {cyr500, cyr500, true},
      {"  " + repeat("ё", 250) + "\n\n" + repeat("ё", 249) + "  ", repeat("ё", 250) + " " + repeat("ё", 249),
       true},
      {repeat("ы", 501), "запись длиннее 500 символов — сформулируй урок короче", false},
      {repeat("ы", 250) + " " + repeat("ы", 250), "запись длиннее 500 символов — сформулируй урок короче",
       false},
      {" \t\r\n\u2003\u3000", "пустая запись", false},
      {"", "пустая запись", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // Starting without a file lets a success be checked for its header, and a refusal for leaving
    // no file.
    stdfs::remove(file);
    auto r = memory_save_entry(file, c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
    if (c.ok) {
      EXPECT_EQ(slurp(file), kGlobalHeader + "- " + c.want + stamp() + "\n");
    } else {
      EXPECT_EQ(r.error(), c.want);
      // A refused text must not create the file, not even with its header.
      EXPECT_FALSE(stdfs::exists(file));
    }
  }
}

TEST_F(MemoryEntries, ALessonThatAnEntryLineHoldsInAnyCaseIsNotSavedAgain) {
  const stdfs::path file = dir / "MEMORY.md";
  // The last line has no line feed and one line ends in CR LF. Entries are mixed with lines that
  // are not entries, so both sides of the entry rule are exercised.
  const std::string before = kGlobalHeader +
                             "- Пишу Отчёты По-Русски _(2024-01-02 · olga@box)_\n"
                             "   - вложенная ЗАПИСЬ\r\n"
                             "\t- ΟΔΟΣ и \u0130stanbul\n"
                             "-без пробела после дефиса\n"
                             "* звёздочка\n"
                             "– тире\n"
                             "заметка рукой\n"
                             "- последняя без конца строки";
  struct Case {
    std::string text;
    std::string want;
  };
  // A text counts as known when, normalised and lowercased, it lies inside some entry line, its
  // date and author included. Lines starting with "-" without a blank, "*", an en dash or no sign
  // are never compared.
  const std::vector<Case> cases = {
      {"пишу отчёты", "такая запись уже есть"},
      {"ОТЧЁТЫ   ПО-РУССКИ", "такая запись уже есть"},  // normalised first
      {"2024-01-02", "такая запись уже есть"},          // the date part counts
      {"OLGA@BOX", "такая запись уже есть"},            // so does the author
      {"Вложенная запись", "такая запись уже есть"},    // an indented entry is an entry
      {"οδος", "такая запись уже есть"},                // Greek, final sigma
      {"i\u0307stanbul", "такая запись уже есть"},      // the full mapping of U+0130
      {"ПОСЛЕДНЯЯ", "такая запись уже есть"},
      {"без пробела", "запомнил"},  // "-" without a blank is no entry
      {"звёздочка", "запомнил"},    // nor another list sign
      {"тире", "запомнил"},
      {"заметка рукой", "запомнил"},  // a hand-written line is no entry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    spit(file, before);
    auto r = memory_save_entry(file, c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
    if (c.want == "такая запись уже есть") {
      // A duplicate must leave every byte as it was, including the CR and the missing final line
      // feed.
      EXPECT_EQ(slurp(file), before);
    }
  }
  // A text longer than every entry is never a duplicate, though an entry is inside it.
  spit(file, "- коротко\n");
  // Containment runs one way only: "коротко" lies inside the new text, but the new text lies
  // inside no entry, so it is saved.
  EXPECT_EQ(memory_save_entry(file, "коротко и ясно").value_or("?"), "запомнил");
}

TEST_F(MemoryEntries, TheSameLessonSavedTwiceIsStoredOnce) {
  const stdfs::path file = dir / "memory.md";
  EXPECT_EQ(memory_save_entry(file, "кодировка cp1251").value_or("?"), "запомнил");
  EXPECT_EQ(memory_save_entry(file, "Кодировка CP1251").value_or("?"), "такая запись уже есть");
  EXPECT_EQ(slurp(file), kWorkspaceHeader + "- кодировка cp1251" + stamp() + "\n");
}

TEST_F(MemoryEntries, ConcurrentSavesKeepEveryLessonOnceUnderOneHeader) {
  const stdfs::path file = dir / "MEMORY.md";
  std::vector<std::thread> threads;
  std::atomic<int> saved{0}, known{0};
  // Since i / 2 maps threads 0 to 7 onto lessons 0 to 3, each lesson has two threads. The counts 4
  // and 4 hold only if the duplicate check and the append act as one step.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Two threads for each lesson: exactly one of them writes it.
      auto r = memory_save_entry(file, "урок номер " + std::to_string(i / 2) + ";");
      if (r && *r == "запомнил") ++saved;
      if (r && *r == "такая запись уже есть") ++known;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(saved, 4);
  EXPECT_EQ(known, 4);
  const std::string text = slurp(file);
  EXPECT_TRUE(text.starts_with(kGlobalHeader));
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(text.find("- урок номер " + std::to_string(i) + ";" + stamp()), std::string::npos);
  // The header holds four line feeds and each entry adds one, so 8 proves there is a single header
  // and four entries.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4 + 4);
}

TEST_F(MemoryEntries, AuthorIsUserAndHostWhicheverIsKnown) {
  const std::string host = paths::host_name();
  struct Case {
    std::optional<std::string> user;
    std::string want;
  };
  // The result is "user@host" only when USER is set, non-empty and valid UTF-8. An unset, empty or
  // invalid USER gives the bare host.
  const std::vector<Case> cases = {
      {"ivan", "ivan@" + host}, {std::nullopt, host}, {"", host}, {"iv\xFF\xFE", host},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    ScopedEnv env("USER", c.user);
    EXPECT_EQ(memory_author(), c.want) << c.user.value_or("(unset)");
  }
  ScopedEnv env("USER", std::nullopt);
  const stdfs::path file = dir / "MEMORY.md";
  ASSERT_TRUE(memory_save_entry(file, "без имени"));
  // With no user, the stamp holds the host alone after the middle dot.
  EXPECT_EQ(slurp(file), kGlobalHeader + "- без имени _(" + today_ymd() + " · " + host + ")_\n");
}

TEST(MemoryEntryLine, RecognisedByAHyphenAndABlankAfterWhiteSpace) {
  struct Case {
    std::string line;
    bool entry;
  };
  // An entry line is optional white space of any Unicode kind, then "-" and a blank. "- " with
  // nothing after it still counts; "-", " -" and a hyphen after other text do not.
  const std::vector<Case> cases = {
      {"- урок", true},
      {"- ", true},
      {"    - отступ", true},
      {"\t- таб", true},
      {"\u3000\u00A0- широкий пробел", true},
      {"-", false},
      {"-урок", false},
      {"* урок", false},
      {"+ урок", false},
      {"– урок", false},
      {"", false},
      {" -", false},
      {"# - заголовок", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_entry_line(c.line), c.entry) << c.line;
}

TEST(MemoryWords, SplitAtUnicodeWhiteSpace) {
  // U+2028 and U+3000 split words too; repeated and edge separators yield no empty words.
  EXPECT_EQ(collect_words("  а\tб\u2028в\u3000\u3000г  "), (std::vector<std::string>{"а", "б", "в", "г"}));
  EXPECT_TRUE(collect_words(" \n\u00A0").empty());
}

TEST(MemoryLowercase, UnicodeMappingIndependentOfLocale) {
  EXPECT_EQ(text::lowercase("ПРИВЕТ Ёж ÄÖÜ ABC"), "привет ёж äöü abc");
  EXPECT_EQ(text::lowercase("İ"), "i\u0307");
  // Capital sigma maps to the ordinary small sigma even at a word's end, so "ΟΔΟΣ" matches the
  // query "οδος".
  EXPECT_EQ(text::lowercase("ΟΔΟΣ ΣΑ"), "οδος σα");
  EXPECT_EQ(text::lowercase("Σ"), "σ");
}

class MemorySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two stamped entries, one indented entry ending in blanks and CR LF, and one hand-written
    // line sharing their words.
    spit(file, kGlobalHeader +
                   "- Отчёты пишу в Excel _(2024-01-02 · olga@box)_\n"
                   "заметка отчёты excel рукой\n"
                   "  - Кодировка CP1251 у выгрузок  \r\n"
                   "- excel-таблицы без макросов _(2024-03-04 · ivan@pc)_\n");
  }
  TempDir dir;
  // Initialised from dir, so it relies on dir being declared, and therefore constructed, first.
  stdfs::path file = dir / "MEMORY.md";
};

TEST_F(MemorySearch, EveryWordAnywhereInAnyOrderAndCase) {
  const std::string e1 = "- Отчёты пишу в Excel _(2024-01-02 · olga@box)_";
  const std::string e2 = "- Кодировка CP1251 у выгрузок";
  const std::string e3 = "- excel-таблицы без макросов _(2024-03-04 · ivan@pc)_";
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // Every query word must lie inside one entry, in any order or case. Results are the entries in
  // file order, with indentation, trailing blanks and CR removed. A blank query returns all
  // entries. No entry holds excel, макрос and отчёт together.
  const std::vector<Case> cases = {
      {"", {e1, e2, e3}},         {" \t ", {e1, e2, e3}}, {"EXCEL отчёт", {e1}},
      {"пишу   excel", {e1}},     {"xcel", {e1, e3}},  // inside longer words
      {"cp1251", {e2}},                                // an indented entry, trimmed
      {"2024-03-04", {e3}},                            // the date part counts
      {"OLGA@BOX excel", {e1}},   {"рукой", {}},       // hand-written lines are not entries
      {"excel макрос отчёт", {}},
  };
  // value() throws on an error, so a failed search fails the test instead of comparing.
  for (const auto& c : cases) EXPECT_EQ(memory_search_entries(file, c.query).value(), c.want) << c.query;
}

// A missing file has no entries; one that cannot be read is said by a search as by a save, never as an
// empty search.
TEST_F(MemorySearch, AMissingFileHasNoEntriesAndAnUnreadableOneIsSaidBySearchAndSave) {
  EXPECT_TRUE(memory_search_entries(dir / "none.md", "").value().empty());
  const stdfs::path bad = dir / "bad.md";
  // The valid first line is not returned alone: one bad line fails the whole read.
  spit(bad, "- ок\n- \xFF\xFE\n");
  auto searched = memory_search_entries(bad, "");
  ASSERT_FALSE(searched);
  EXPECT_TRUE(searched.error().starts_with("Не удалось прочитать память: ")) << searched.error();
  auto r = memory_save_entry(bad, "новое");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Не удалось прочитать память: ")) << r.error();
  EXPECT_EQ(slurp(bad), "- ок\n- \xFF\xFE\n");

  // A folder in a memory file's place fails search, save and forget, and the search error names
  // the path.
  const stdfs::path folder = dir / "folder.md";
  stdfs::create_directory(folder);
  auto in_folder = memory_search_entries(folder, "");
  ASSERT_FALSE(in_folder);
  EXPECT_NE(in_folder.error().find(folder.string()), std::string::npos) << in_folder.error();
  ASSERT_FALSE(memory_save_entry(folder, "новое"));
  ASSERT_FALSE(memory_forget_entries(folder, "новое"));
}

// Reuses MemoryEntries, so the folder and USER are set the same way.
class MemoryForget : public MemoryEntries {};

TEST_F(MemoryForget, ASampleRemovesEveryEntryHoldingItAndKeepsEveryOtherLine) {
  const stdfs::path file = dir / "MEMORY.md";
  spit(file, kGlobalHeader +
                 "- Excel: даты в ISO _(2024-01-02 · olga@box)_\n"
                 "заметка про excel рукой\n"
                 "\n"
                 "  - вложенная про EXCEL\n"
                 "- Word не трогать _(2024-01-02 · olga@box)_\n"
                 "- отчёт от 2024-01-02 в папке _(2024-05-06 · ivan@pc)_\n"
                 "-excel без пробела\n");
  const ino_t before = inode_of(file);
  // The sample is trimmed and matched regardless of case. Two entries hold it, one of them
  // indented; the hand-written line and "-excel" are kept.
  auto r = memory_forget_entries(file, "  eXcEl ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(slurp(file), kGlobalHeader +
                             "заметка про excel рукой\n"
                             "\n"
                             "- Word не трогать _(2024-01-02 · olga@box)_\n"
                             "- отчёт от 2024-01-02 в папке _(2024-05-06 · ivan@pc)_\n"
                             "-excel без пробела\n");
  // Replaced by a new file moved over the old one, with nothing left beside it.
  EXPECT_NE(inode_of(file), before);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"MEMORY.md"}));

  // A whole date removes that day's entries and any entry whose text holds it.
  EXPECT_EQ(memory_forget_entries(file, "2024-01-02").value_or(99), 2u);
  EXPECT_EQ(slurp(file), kGlobalHeader + "заметка про excel рукой\n\n-excel без пробела\n");
}

TEST_F(MemoryForget, ShortSamplesFailAndASampleThatMatchesNothingLeavesTheFileAlone) {
  const stdfs::path file = dir / "MEMORY.md";
  const std::string before = kGlobalHeader + "- первая\r\n- вторая";
  spit(file, before);
  const ino_t inode = inode_of(file);
  // Three characters after trimming, or none, are refused. The count is in characters, since "абв"
  // is six bytes.
  for (const std::string sample : {"  abc  ", "абв", "\t\u3000эюя\n", ""}) {
    auto r = memory_forget_entries(file, sample);
    ASSERT_FALSE(r) << sample;
    EXPECT_EQ(r.error(), "слишком короткий образец — укажи кусок текста записи");
  }
  auto none = memory_forget_entries(file, "третья");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(slurp(file), before);
  // The inode is unchanged when nothing matched, so the file was not rewritten.
  EXPECT_EQ(inode_of(file), inode);
  // A missing file has nothing to forget and stays missing.
  EXPECT_EQ(memory_forget_entries(dir / "none.md", "что-то").value_or(99), 0u);
  EXPECT_FALSE(stdfs::exists(dir / "none.md"));
}

TEST_F(MemoryForget, ARewriteEndsLinesWithLineFeedsOnly) {
  const stdfs::path file = dir / "memory.md";
  // The input uses CR LF throughout; the rewrite must end every kept line, blank ones too, with a
  // bare line feed.
  spit(file, "# шапка\r\n\r\n- старое\r\n- новое\r\nрукой\r\n");
  EXPECT_EQ(memory_forget_entries(file, "СТАРОЕ").value_or(99), 1u);
  EXPECT_EQ(slurp(file), "# шапка\n\n- новое\nрукой\n");
}

TEST_F(MemoryForget, ForgettingEverythingLeavesOneLineEndAndTheNextSaveWritesNoHeader) {
  const stdfs::path file = dir / "MEMORY.md";
  spit(file, "- урок один\n- урок два\n");
  EXPECT_EQ(memory_forget_entries(file, "урок").value_or(99), 2u);
  // A file of only removed entries is left as "\n", not emptied.
  EXPECT_EQ(slurp(file), "\n");
  EXPECT_EQ(memory_save_entry(file, "урок три").value_or("?"), "запомнил");
  // "\n" is non-empty and ends in a line feed, so the save adds no header and no extra line end.
  EXPECT_EQ(slurp(file), "\n- урок три" + stamp() + "\n");
}

TEST_F(MemoryForget, ABrokenLockRefusesEveryChange) {
  MemoryWriteLock lock;
  // run rethrows the holder's exception to its caller and leaves the lock broken. Save and forget
  // given this lock must fail without touching the file, while search takes no lock and still
  // reads.
  EXPECT_THROW(lock.run([]() -> Status { throw std::runtime_error("boom"); }), std::runtime_error);
  const stdfs::path file = dir / "MEMORY.md";
  spit(file, "- урок\n");
  auto saved = memory_save_entry(file, "новый", lock);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Запись памяти недоступна");
  auto forgot = memory_forget_entries(file, "урок", lock);
  ASSERT_FALSE(forgot);
  EXPECT_EQ(forgot.error(), "Запись памяти недоступна");
  EXPECT_EQ(slurp(file), "- урок\n");
  EXPECT_EQ(memory_search_entries(file, "урок").value(), (std::vector<std::string>{"- урок"}));
}

}  // namespace
}  // namespace kestrune::tools::memory
