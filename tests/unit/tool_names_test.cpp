// The names the file tools show lead back to exactly the entry they were shown for (a name that is not
// UTF-8 beside its U+FFFD look-alike, a backslash, a line end in a name); grep past a byte-order mark;
// a connected folder in the hidden folder refused and left out; the system's failures of write and edit
// said with their place; a walk and a search where no thread can be started.
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "session/review.hpp"
#include "test_support.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/fs/grep.hpp"
#include "tools/fs/support.hpp"
#include "tools/fs/walk.hpp"
#include "tools/fs/walk_parallel.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools::fs {
namespace {

using json::Json;
using kestrune::testing::names_in;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;

using Tool = Result<std::string> (*)(const session::WorkspaceContext&, const Json&);

std::string answer(const Result<std::string>& r) {
  return r ? *r : "ОШИБКА: " + r.error();
}

Result<std::string> read_in_workspace(const session::WorkspaceContext& workspace, const Json& args) {
  return read_in(workspace, {}, args);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

class ToolNames : public ::testing::Test {
 protected:
  void SetUp() override {
    base = stdfs::canonical(tmp.path());
    ws = base / "ws";
    stdfs::create_directories(ws);
    context.root = ws;
    context.session = "S1";
    out = session::sandbox_out_dir(context);
    stdfs::create_directories(out);
  }

  std::string call(Tool tool, const Json& args) { return answer(tool(context, args)); }

  TempDir tmp;
  stdfs::path base, ws, out;
  session::WorkspaceContext context;
};

// Names that read alike: each is a file of its own with a body of its own, in the workspace and in a
// folder below it.
struct Named {
  std::string raw;    // the name on disk
  std::string shown;  // as the tools show it
};
const std::vector<Named> kAlike = {
    {"a\xFF.txt", "a\\xFF.txt"},
    {"a\xEF\xBF\xBD.txt", "a\xEF\xBF\xBD.txt"},  // a name of its own with U+FFFD in it
    {"a\\xFF.txt", "a\\\\xFF.txt"},              // a valid name that reads like an escape
    {"a\xFE.txt", "a\\xFE.txt"},
    {"a\\b.txt", "a\\\\b.txt"},  // a backslash within a name, beside a folder "a" with "b.txt"
    {"a/b.txt", "a/b.txt"},
    {"l\nf.txt", "l\\x0Af.txt"},      // a line end in a name breaks no line of an answer
    {"d\xC3/e.txt", "d\\xC3/e.txt"},  // a character cut short, in a folder's name
    {"d\xEF\xBF\xBD/e.txt", "d\xEF\xBF\xBD/e.txt"},
    // White space at a name's ends, which the path rules trim off a tool's path, beside the name without it.
    {" lead.txt", "\\x20lead.txt"},
    {"lead.txt", "lead.txt"},
    {"trail.txt\xC2\xA0", "trail.txt\\xC2\\xA0"},
    {"trail.txt", "trail.txt"},
    {"t\tab.txt", "t\\x09ab.txt"},
    {"\xC2\xA0nb.txt", "\\xC2\\xA0nb.txt"},  // a no-break space at the start
    {"nb.txt", "nb.txt"},
    {"ideo\xE3\x80\x80.txt", "ideo\xE3\x80\x80.txt"},  // U+3000 within a name is itself
    {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},            // NFC
    {"cafe\xCC\x81.txt", "cafe\\xCC\\x81.txt"},        // its NFD twin
    {"dir /f.txt", "dir\\x20/f.txt"},                  // white space at a folder's end
    {"dir/f.txt", "dir/f.txt"},
};

std::string body_of(std::size_t k) {
  return fmt::format("тело {} FF body", k);
}

TEST_F(ToolNames, EveryNameShownLeadsBackToItsOwnEntry) {
  std::map<std::string, std::size_t> by_shown;
  for (std::size_t k = 0; k < kAlike.size(); ++k) {
    const stdfs::path at = ws / kAlike[k].raw;
    stdfs::create_directories(at.parent_path());
    spit(at, body_of(k) + "\n");
    by_shown[kAlike[k].shown] = k;
    EXPECT_EQ(shown_name(kAlike[k].raw), kAlike[k].shown);
  }
  ASSERT_EQ(by_shown.size(), kAlike.size());

  // What each listing tool shows, by name.
  std::map<std::string, std::set<std::string>> shown;
  for (const auto& line : lines_of(call(glob_in, {{"pattern", "**/*.txt*"}}))) shown["glob"].insert(line);
  for (const auto& line : lines_of(call(grep_in, {{"pattern", "FF body"}}))) {
    const std::size_t at = line.find(":1: ");
    ASSERT_NE(at, std::string::npos) << line;
    shown["grep"].insert(line.substr(0, at));
    EXPECT_EQ(line.substr(at + 4), body_of(by_shown.at(line.substr(0, at)))) << line;
  }
  for (const auto& folder : {"", "a", "d\\xC3", "d\xEF\xBF\xBD", "dir\\x20", "dir"}) {
    for (const auto& line : lines_of(call(list_in, {{"path", folder}}))) {
      const std::size_t size = line.find("  (");
      if (size == std::string::npos) continue;  // a folder
      shown["list"].insert((std::string(folder).empty() ? "" : std::string(folder) + "/") +
                           line.substr(0, size));
    }
  }
  for (const auto& [tool, names] : shown) {
    EXPECT_EQ(names.size(), kAlike.size()) << tool;
    for (const auto& name : names) EXPECT_TRUE(by_shown.contains(name)) << tool << ": " << name;
  }

  // Each name shown reads, edits, writes and deletes exactly its entry.
  for (const auto& [name, k] : by_shown) {
    SCOPED_TRACE(name);
    // As a pattern, the name finds its file and no other, in glob and in grep's include.
    EXPECT_EQ(call(glob_in, {{"pattern", name}}), name);
    EXPECT_EQ(call(grep_in, {{"pattern", "FF body"}, {"include", name}}), name + ":1: " + body_of(k));
    const std::string read = call(read_in_workspace, {{"path", name}});
    EXPECT_EQ(read, fmt::format("{:>5}| {}\n", 1, body_of(k)));
    EXPECT_EQ(call(edit_in, {{"path", name}, {"old_string", "тело"}, {"new_string", "правка"}}),
              "заменено вхождений: 1 в " + name + " (копия в песочнице, уже доступна для чтения)");
    EXPECT_EQ(slurp(out / kAlike[k].raw), "правка" + body_of(k).substr(std::string("тело").size()) + "\n");
    EXPECT_EQ(call(write_in, {{"path", name}, {"content", "новое"}})
                  .rfind("записано 10 байт в песочницу: " + name, 0),
              0u);
    EXPECT_EQ(slurp(out / kAlike[k].raw), "новое");
  }
  std::set<std::size_t> deleted;
  for (const auto& [name, k] : by_shown) {
    SCOPED_TRACE(name);
    // The prepared copy first, then the user's own file; nothing else moves.
    EXPECT_EQ(call(delete_in, {{"path", name}}).rfind(name + " перемещён в корзину (из песочницы): ", 0), 0u);
    EXPECT_EQ(call(delete_in, {{"path", name}}).rfind(name + " перемещён в корзину: ", 0), 0u);
    deleted.insert(k);
    for (std::size_t other = 0; other < kAlike.size(); ++other) {
      const bool there = stdfs::exists(stdfs::symlink_status(ws / kAlike[other].raw));
      EXPECT_EQ(there, !deleted.contains(other)) << kAlike[other].shown;
    }
  }
}

// A folder named "@projects" at the top of the workspace (from an unpacked archive, say) shares no name
// with the connected folders: the tools leave it out, "@projects/..." only ever means a connected
// folder, and its absolute path is refused with the place and what to do.
TEST_F(ToolNames, TheWorkspacesOwnProjectsFolderSharesNoNameWithAConnectedFolder) {
  const stdfs::path proj = base / "proj";
  stdfs::create_directories(proj);
  spit(proj / "README.md", "project's readme\n");
  stdfs::create_directories(ws / "@projects/P");
  spit(ws / "@projects/P/README.md", "workspace's readme\n");
  spit(ws / "@projects/P/only-here.txt", "workspace's only\n");
  spit(ws / "plain.txt", "plain readme\n");
  EXPECT_FALSE(workspace::workspace_projects_folder(proj));
  const auto said = workspace::workspace_projects_folder(ws);
  ASSERT_TRUE(said);
  EXPECT_EQ(*said,
            "В рабочей папке есть своя папка «" + (ws / "@projects").string() +
                "», а «@projects/…» в путях означает подключённые папки: инструменты агента её не видят. "
                "Переименуйте её, чтобы агент видел её файлы.");
  context.projects = {{"P", proj.string()}};

  EXPECT_EQ(call(grep_in, {{"pattern", "readme|only"}}),
            "plain.txt:1: plain readme\n@projects/P/README.md:1: project's readme");
  EXPECT_EQ(call(glob_in, {{"pattern", "**"}}), "plain.txt\n@projects/P/README.md");
  EXPECT_EQ(call(list_in, {{"path", ""}}), "@projects/ — подключённые папки документов\nplain.txt  (13 B)");
  EXPECT_EQ(call(read_in_workspace, {{"path", "@projects/P/README.md"}}), "    1| project's readme\n");
  EXPECT_EQ(call(read_in_workspace, {{"path", "@projects/P/only-here.txt"}}).rfind("ОШИБКА: ", 0), 0u);
  for (const auto& abs : {ws / "@projects/P/only-here.txt", ws / "@projects"}) {
    EXPECT_EQ(call(read_in_workspace, {{"path", abs.string()}}), "ОШИБКА: " + *said) << abs;
    EXPECT_EQ(call(delete_in, {{"path", abs.string()}}), "ОШИБКА: " + *said) << abs;
  }
  // Without a connected folder the names lead nowhere, never into the workspace's own folder.
  context.projects.clear();
  EXPECT_EQ(call(grep_in, {{"pattern", "readme|only"}}), "plain.txt:1: plain readme");
  EXPECT_EQ(call(read_in_workspace, {{"path", "@projects/P/README.md"}}).rfind("ОШИБКА: ", 0), 0u);
  EXPECT_EQ(call(delete_in, {{"path", "@projects/P/README.md"}}).rfind("ОШИБКА: ", 0), 0u);
  EXPECT_EQ(slurp(ws / "@projects/P/README.md"), "workspace's readme\n");
  EXPECT_EQ(slurp(ws / "@projects/P/only-here.txt"), "workspace's only\n");
  EXPECT_EQ(slurp(proj / "README.md"), "project's readme\n");
}

// Patterns match the names' own bytes: an escape of the shown form stands for its byte, "\\" for a
// backslash, and any other "\" is a "/" as the reader of shown names takes it (a wildcard meant as
// itself goes in a class); "?" and a class take one character or one byte that is no part of UTF-8.
TEST_F(ToolNames, APatternMatchesTheNamesOwnBytes) {
  for (const char* raw : {"q\xFF.txt", "a ", "mid /f.txt", "tail\\", "sp\\x20", "star*", "starX",
                          "caf\xC3\xA9.txt", "e\xE3\x80\x80", "e"}) {
    stdfs::create_directories((ws / raw).parent_path());
    spit(ws / raw, "FF body\n");
  }
  struct Case {
    std::string pattern, found;
  };
  const std::vector<Case> cases = {
      {"q\\xFF.txt", "q\\xFF.txt"},
      {"q\\xff.txt", "q\\xFF.txt"},
      {"q?.txt", "q\\xFF.txt"},
      {"q[\\xFF].txt", "q\\xFF.txt"},
      {"q[\\x80-\\xFF].txt", "q\\xFF.txt"},
      {"q[!a].txt", "q\\xFF.txt"},
      {"q[a].txt", "ничего не найдено"},
      {"a\\x20", "a\\x20"},
      {"*\\x20", "a\\x20"},  // not the name that holds the text "\x20"
      {"sp\\\\x20", "sp\\\\x20"},
      {"sp\\x20", "ничего не найдено"},
      {"mid\\x20/*", "mid\\x20/f.txt"},
      {"tail\\\\", "tail\\\\"},
      {"star[*]", "star*"},
      {"star\\*", "star*"},  // a backslash before a glob sign makes it the sign itself
      {"caf?.txt", "caf\xC3\xA9.txt"},
      {"caf??.txt", "ничего не найдено"},
      {"caf[\xC3\xA0-\xC3\xBF].txt", "caf\xC3\xA9.txt"},
      {"caf[!e].txt", "caf\xC3\xA9.txt"},
      {"e\\xE3\\x80\\x80", "e\\xE3\\x80\\x80"},
      {"e?", "e\\xE3\\x80\\x80"},
      {"e[\\xE3\\x80\\x80]", "e\\xE3\\x80\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(glob_in, {{"pattern", c.pattern}}), c.found) << c.pattern;
    const std::string grep = call(grep_in, {{"pattern", "FF body"}, {"include", c.pattern}});
    EXPECT_EQ(grep, c.found == "ничего не найдено" ? "совпадений нет" : c.found + ":1: FF body") << c.pattern;
  }
  // No name holds a NUL, written out or as an escape.
  EXPECT_EQ(call(glob_in, {{"pattern", "a\\x00"}}).rfind("ОШИБКА: недопустимый шаблон: a\\x00 — ", 0), 0u);
}

// "@projects" itself is the connected folders' root, whatever the workspace holds under that name (a
// file, a folder, a link): no tool that takes a file reaches that entry, each says what the name means
// and that the workspace's own entry is left out, and the status says the entry by what it is. Nothing
// moves, the entry least of all.
TEST_F(ToolNames, TheNameProjectsItselfNeverReachesTheWorkspacesEntryOfThatName) {
  const stdfs::path proj = base / "proj";
  stdfs::create_directories(proj);
  spit(proj / "README.md", "project's readme\n");
  spit(base / "target.txt", "link's target\n");
  context.projects = {{"P", proj.string()}};
  const std::string meaning =
      "«@projects» — это подключённые папки, а не файл: читать, менять и удалять можно только файлы внутри "
      "них (@projects/ID/…).";
  const std::string place = (ws / "@projects").string();
  struct Kind {
    std::string name;
    std::function<void()> plant;
    std::string status;  // "" when the workspace holds no such entry
  };
  const std::vector<Kind> kinds = {
      {"none", [] {}, ""},
      {"file", [&] { spit(ws / "@projects", "user's file\n"); },
       "В рабочей папке есть свой файл «" + place +
           "», а «@projects» в путях означает подключённые папки: инструменты агента его не видят. "
           "Переименуйте "
           "его, чтобы агент его видел."},
      {"folder",
       [&] {
         stdfs::create_directories(ws / "@projects");
         spit(ws / "@projects/x.txt", "user's x\n");
       },
       "В рабочей папке есть своя папка «" + place +
           "», а «@projects/…» в путях означает подключённые папки: инструменты агента её не видят. "
           "Переименуйте её, чтобы агент видел её файлы."},
      {"link", [&] { stdfs::create_symlink(base / "target.txt", ws / "@projects"); },
       "В рабочей папке есть своя ссылка «" + place +
           "», а «@projects» в путях означает подключённые папки: инструменты агента её не видят. "
           "Переименуйте "
           "её, чтобы агент её видел."},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    stdfs::remove_all(ws / "@projects");
    kind.plant();
    const auto said = workspace::workspace_projects_folder(ws);
    EXPECT_EQ(said.value_or(""), kind.status);
    const std::string refusal = meaning + (kind.status.empty() ? "" : " " + kind.status);
    const auto before = names_in(ws);
    for (const std::string& path : {"@projects", "@projects/", " @projects ", "./@projects"}) {
      SCOPED_TRACE(path);
      // Each tool's own words first.
      EXPECT_EQ(call(read_in_workspace, {{"path", path}}), "ОШИБКА: файла нет: @projects: " + refusal);
      EXPECT_EQ(call(write_in, {{"path", path}, {"content", "x"}}),
                "ОШИБКА: это папка, а не файл: @projects: " + refusal);
      EXPECT_EQ(call(edit_in, {{"path", path}, {"old_string", "user"}, {"new_string", "agent"}}),
                "ОШИБКА: файла нет: @projects: " + refusal);
      EXPECT_EQ(call(delete_in, {{"path", path}}), "ОШИБКА: файла нет: @projects: " + refusal);
      EXPECT_EQ(answer(workspace::check_path_inside(context, workspace::kProjectsRoot)),
                "ОШИБКА: " + meaning + (kind.status.empty() ? "" : " " + kind.status));
    }
    // Its absolute path names the entry itself: refused with the status's text.
    if (kind.name == "file" || kind.name == "folder") {
      EXPECT_EQ(call(read_in_workspace, {{"path", place}}), "ОШИБКА: " + kind.status);
      EXPECT_EQ(call(delete_in, {{"path", place}}), "ОШИБКА: " + kind.status);
    }
    EXPECT_EQ(call(list_in, {{"path", "@projects"}}), "P/ — " + proj.string());
    EXPECT_EQ(call(list_in, {{"path", ""}}), "@projects/ — подключённые папки документов");
    EXPECT_EQ(names_in(ws), before);
    if (kind.name == "file") EXPECT_EQ(slurp(ws / "@projects"), "user's file\n");
    if (kind.name == "folder") EXPECT_EQ(slurp(ws / "@projects/x.txt"), "user's x\n");
    if (kind.name == "link") EXPECT_EQ(stdfs::read_symlink(ws / "@projects"), base / "target.txt");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(out / "@projects")));
  }
  EXPECT_EQ(slurp(base / "target.txt"), "link's target\n");
  EXPECT_EQ(slurp(proj / "README.md"), "project's readme\n");
  // A file of that name in the sandbox is not listed beside the connected folders' line.
  spit(out / "@projects", "sandbox's\n");
  EXPECT_EQ(call(list_in, {{"path", ""}}), "@projects/ — подключённые папки документов");
  EXPECT_EQ(slurp(out / "@projects"), "sandbox's\n");
}

// A text that is no escape of the name form keeps its old reading: a backslash separates. An escape
// reads as its byte whatever the case of its digits.
TEST_F(ToolNames, ABackslashThatBeginsNoEscapeSeparates) {
  stdfs::create_directories(ws / "docs");
  spit(ws / "docs/a.txt", "a\n");
  spit(ws / "docs/xyz.txt", "xyz\n");
  spit(ws / "docsA.txt", "A\n");
  spit(ws / "b\xFF.txt", "ff\n");
  for (const auto& [text, body] : std::vector<std::pair<std::string, std::string>>{{"docs\\a.txt", "a"},
                                                                                   {"docs\\xyz.txt", "xyz"},
                                                                                   {"\\docs\\a.txt", "a"},
                                                                                   {"docs\\x41.txt", "A"},
                                                                                   {"b\\xff.txt", "ff"},
                                                                                   {"b\\xFf.txt", "ff"}}) {
    EXPECT_EQ(call(read_in_workspace, {{"path", text}}), "    1| " + body + "\n") << text;
  }
}

// The one name form, written and read back: each hard name has one text, the text reads back to its
// bytes, and no two of them share one.
TEST(NameForm, EachNameHasOneTextThatReadsBackToIt) {
  const std::vector<Named> cases = {
      {"plain.txt", "plain.txt"},
      {"docs/a b.txt", "docs/a b.txt"},
      {" report.txt", "\\x20report.txt"},
      {"report.txt ", "report.txt\\x20"},
      {"d /x", "d\\x20/x"},                         // each name's ends, not only the whole path's
      {"a\tb", "a\\x09b"},                          // a control character within a name
      {"\xC2\xA0nb", "\\xC2\\xA0nb"},               // no-break space at the start
      {"ideo\xE3\x80\x80", "ideo\\xE3\\x80\\x80"},  // U+3000 at the end
      {"mid\xC2\xA0"
       "dle",
       "mid\xC2\xA0"
       "dle"},                         // white space within a name is itself
      {"c1\xC2\x85", "c1\\xC2\\x85"},  // a C1 control
      {"del\x7F", "del\\x7F"},
      {"a\\b.txt", "a\\\\b.txt"},
      {"a\xFF.txt", "a\\xFF.txt"},
      {"a\\xFF.txt", "a\\\\xFF.txt"},
      {"fffd\xEF\xBF\xBD.txt", "fffd\xEF\xBF\xBD.txt"},  // a literal U+FFFD is itself
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},            // NFC
      {"cafe\xCC\x81.txt", "cafe\\xCC\\x81.txt"},        // its NFD twin
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB",
       "\\xE1\\x84\\x92\\xE1\\x85\\xA1\\xE1\\x86\\xAB"},  // conjoining jamo
      {"\xED\x95\x9C", "\xED\x95\x9C"},                   // the same syllable precomposed
      {"@projects/P/x", "@projects/P/x"},
      {"100%.txt", "100%.txt"},
      {"/abs/ ws/f", "/abs/\\x20ws/f"},
      {"cut\xE2\x82", "cut\\xE2\\x82"},
      // Twins in the composed normal form: the form's own spelling is itself, the other is escaped.
      {"K.txt", "K.txt"},
      {"\xE2\x84\xAA.txt", "\\xE2\\x84\\xAA.txt"},                    // the Kelvin sign
      {"\xE3\x81\x8C.txt", "\xE3\x81\x8C.txt"},                          // が
      {"\xE3\x81\x8B\xE3\x82\x99.txt", "\xE3\x81\x8B\\xE3\\x82\\x99.txt"},  // か and U+3099
      {"\xE0\xA4\x95\xE0\xA4\xBC", "\xE0\xA4\x95\xE0\xA4\xBC"},          // क and nukta: the composed form
      {"\xE0\xA5\x98", "\\xE0\\xA5\\x98"},                                // U+0958, which that form takes apart
      // Characters that hide or turn the text around.
      {"\xE2\x80\x8B" "ab.txt", "\\xE2\\x80\\x8B" "ab.txt"},              // zero-width space
      {"a\xC2\xAD" "b.txt", "a\\xC2\\xAD" "b.txt"},                        // soft hyphen
      {"a\xE2\x80\xAE" "txt.exe", "a\\xE2\\x80\\xAE" "txt.exe"},          // right-to-left override
      {"x\xE2\x80\xA8y", "x\\xE2\\x80\\xA8y"},                            // a line separator
      {"ab\xEF\xB8\x8F.txt", "ab\\xEF\\xB8\\x8F.txt"},                    // a variation selector
      // Ordinary letters of other scripts stay themselves.
      {"\xD1\x91\xD0\xBB\xD0\xBA\xD0\xB0 \xD0\xB9.txt", "\xD1\x91\xD0\xBB\xD0\xBA\xD0\xB0 \xD0\xB9.txt"},  // ёлка й
      {"\xE0\xA4\x95\xE0\xA4\xBF\xE0\xA4\xA4\xE0\xA4\xBE\xE0\xA4\xAC", "\xE0\xA4\x95\xE0\xA4\xBF\xE0\xA4\xA4\xE0\xA4\xBE\xE0\xA4\xAC"},  // किताब
      {"\xED\x95\x9C\xEA\xB8\x80", "\xED\x95\x9C\xEA\xB8\x80"},          // 한글
  };
  std::set<std::string> texts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(kestrune::fs::shown_name(c.raw), c.shown);
    auto back = kestrune::fs::raw_of_shown(c.shown);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.raw);
    EXPECT_TRUE(texts.insert(c.shown).second);
  }
  // Every byte value in every position of a name comes back.
  for (int b = 1; b < 256; ++b) {
    if (b == '/') continue;
    const std::string raw = std::string(1, static_cast<char>(b)) + "m" + std::string(1, static_cast<char>(b));
    auto back = kestrune::fs::raw_of_shown(kestrune::fs::shown_name(raw));
    ASSERT_TRUE(back) << b;
    EXPECT_EQ(*back, raw) << b;
  }
}

// Addresses that older session logs keep, written in the earlier form (only bytes that are no UTF-8
// and backslashes escaped; control characters, combining marks and white space as they are), read back
// to the same names.
TEST(NameForm, TheEarlierFormKeptInOldLogsReadsToTheSameNames) {
  const std::vector<std::pair<std::string, std::string>> old = {
      {"l\nf.txt", "l\nf.txt"},
      {"tab\t.txt", "tab\t.txt"},
      {"a\\xFF.txt", "a\xFF.txt"},
      {"a\\\\b.txt", "a\\b.txt"},
      {"cafe\xCC\x81.txt", "cafe\xCC\x81.txt"},
      {"d\\xE2\\x82/x.txt", "d\xE2\x82/x.txt"},
      {"mid dle/x\x7F", "mid dle/x\x7F"},
  };
  for (const auto& [text, raw] : old) {
    auto got = kestrune::fs::raw_of_shown(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, raw) << text;
  }
}

TEST(NameForm, TheReaderTakesEitherCaseRefusesANulAndSeparatesAtAnyOtherBackslash) {
  const std::vector<std::pair<std::string, std::string>> read = {
      {"a\\xff.txt", "a\xFF.txt"},
      {"a\\xFF.txt", "a\xFF.txt"},
      {"a\\x41", "aA"},
      {"a\\\\b", "a\\b"},
      {"a\\b", "a/b"},
      {"a\\xZZ", "a/xZZ"},
      {"end\\", "end/"},
      {"a\\x4", "a/x4"},
      {"\\x20lead", " lead"},
  };
  for (const auto& [text, raw] : read) {
    auto got = kestrune::fs::raw_of_shown(text);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(*got, raw) << text;
  }
  using namespace std::string_literals;
  for (const std::string text : {"w\\x00.txt"s, "w\0.txt"s, "..\\x00/x"s}) {
    auto got = kestrune::fs::raw_of_shown(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().starts_with("недопустимый путь: ")) << got.error();
    EXPECT_NE(got.error().find("нулевой байт"), std::string::npos) << got.error();
  }
}

// A byte-order mark opens a file and is no part of its first line.
TEST_F(ToolNames, AByteOrderMarkDoesNotHideTheFirstLine) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string what, bytes, pattern;
    std::string expected;  // the whole answer
  };
  const std::vector<Case> cases = {
      {"a CSV saved with a mark", bom + "Имя;Возраст\nИра;30\n", "^Имя", "t.csv:1: Имя;Возраст"},
      {"CRLF line ends", bom + "Имя;Возраст\r\nИра;30\r\n", "^имя;возраст$", "t.csv:1: Имя;Возраст"},
      {"found without ^: shown without the mark", bom + "Имя;Возраст\n", "Возраст", "t.csv:1: Имя;Возраст"},
      {"an expression with no literal", bom + "Имя\n", "^\\w+$", "t.csv:1: Имя"},
      {"every line", bom + "x\ny\n", "", "t.csv:1: x\nt.csv:2: y"},
      {"the mark alone", bom, "", "совпадений нет"},
      {"a mark inside a line is text", "x\n" + bom + "Имя\n", "^Имя", "совпадений нет"},
      {"a file that is no UTF-8 after the mark", bom + "Имя\n\xFF\n", "^Имя", "совпадений нет"},
  };
  const std::vector<std::pair<std::string, GrepTuning>> tunings = {
      {"plain", {.literal_prefilter = false, .whole_buffer = false, .threads = 1}},
      {"by the literal", {.literal_prefilter = true, .whole_buffer = false, .threads = 1}},
      {"the whole file", {.literal_prefilter = false, .whole_buffer = true, .threads = 1}},
      {"the defaults", GrepTuning{}},
  };
  for (const auto& c : cases) {
    spit(ws / "t.csv", c.bytes);
    for (const auto& [name, tuning] : tunings)
      EXPECT_EQ(answer(grep_in_tuned(context, {{"pattern", c.pattern}}, tuning)), c.expected)
          << c.what << ", " << name;
  }
}

// A connected folder may not be the workspace's hidden folder or lie in it: a save refuses it with the
// folder's name, and a stored configuration that has one keeps it away from the tools.
TEST_F(ToolNames, AFolderInTheHiddenFolderIsNoConnectedFolder) {
  const stdfs::path hidden = ws / ".kestrune";
  stdfs::create_directories(hidden / "sessions");
  spit(hidden / "sessions/S2.json", "{\"secret\": \"чужая сессия\"}\n");
  spit(hidden / "memory.md", "чужая память\n");
  stdfs::create_directories(base / "elsewhere");
  stdfs::create_directory_symlink(hidden / "sessions", base / "link-to-sessions");
  stdfs::create_directories(ws / ".KESTRUNE");
  stdfs::create_directories(ws / "docs/.kestrune");
  struct Case {
    std::string what;
    stdfs::path folder;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"the hidden folder itself", hidden, true},
      {"a folder in it", hidden / "sessions", true},
      {"a link that leads there", base / "link-to-sessions", true},
      {"the hidden folder's name in another letter case", ws / ".KESTRUNE", true},
      {"a folder of that name deeper in the workspace", ws / "docs/.kestrune", false},
      {"a folder beside the workspace", base / "elsewhere", false},
      {"a folder of the workspace", ws / "docs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::Config cfg;
    cfg.workspace = ws.string();
    cfg.project_folders = {{"K", c.folder.string()}};
    auto saved = config::validate_folders(cfg);
    auto left_out = session::workspace_from_config(cfg);
    ASSERT_TRUE(left_out) << left_out.error();
    if (!c.refused) {
      EXPECT_TRUE(saved) << saved.error();
      EXPECT_EQ(left_out->projects.size(), 1u);
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "Папку «" + c.folder.string() +
                  "» нельзя подключить: это служебная папка .kestrune рабочей папки «" + ws.string() +
                  "» или папка в ней, а там программа хранит историю всех сессий, память и песочницы. "
                  "Выберите другую папку.");
    EXPECT_TRUE(left_out->projects.empty());
    // A context that holds one all the same walks nothing of it.
    context.projects = cfg.project_folders;
    EXPECT_EQ(call(grep_in, {{"pattern", "чуж"}}), "совпадений нет");
    EXPECT_EQ(call(glob_in, {{"pattern", "**"}}), "ничего не найдено");
    context.projects.clear();
  }
}

// What the system refuses while write and edit work is said with the place and the cause.
TEST_F(ToolNames, WriteAndEditSayWhereAndWhyTheyFail) {
  stdfs::create_directories(ws / "docs");
  spit(ws / "note.txt", "текст\n");
  const std::string long_name(256, 'n');
  EXPECT_EQ(call(write_in, {{"path", long_name + ".txt"}, {"content", "x"}}),
            "ОШИБКА: Слишком длинное имя файла «" + long_name +
                ".txt»: в нём 260 байт, а файловая система принимает имена не длиннее 255 байт. Выбери имя "
                "короче.");
  EXPECT_EQ(
      call(write_in, {{"path", "docs/" + long_name}, {"content", "x"}}),
      "ОШИБКА: Слишком длинное имя файла «" + long_name + "» в пути «docs/" + long_name +
          "»: в нём 256 байт, а файловая система принимает имена не длиннее 255 байт. Выбери имя короче.");
  EXPECT_TRUE(names_in(out).empty());
  const Json edit = {{"old_string", "a"}, {"new_string", "b"}};
  auto edit_of = [&](const std::string& path) {
    Json args = edit;
    args["path"] = path;
    return call(edit_in, args);
  };
  EXPECT_EQ(edit_of(""), "ОШИБКА: это папка, а не файл: корень рабочей папки — edit меняет только файлы");
  EXPECT_EQ(edit_of("."), "ОШИБКА: это папка, а не файл: корень рабочей папки — edit меняет только файлы");
  EXPECT_EQ(edit_of("docs"), "ОШИБКА: это папка, а не файл: docs");

  // A prepared file where the path needs a folder, and the session's own folder a file.
  spit(out / "a", "prepared");
  EXPECT_EQ(call(write_in, {{"path", "a/b.txt"}, {"content", "x"}}),
            "ОШИБКА: Служебная папка .kestrune: «" + (out / "a").string() +
                "» — файл, а программе здесь нужна папка. Переименуйте или удалите его и повторите.");
  const stdfs::path session = out.parent_path();
  stdfs::remove_all(session);
  spit(session, "not a folder");
  const std::string session_text =
      "ОШИБКА: Служебная папка .kestrune: «" + session.string() +
      "» — файл, а программе здесь нужна папка. Переименуйте или удалите его и повторите.";
  EXPECT_EQ(call(write_in, {{"path", "new.txt"}, {"content", "x"}}), session_text);
  EXPECT_EQ(call(edit_in, {{"path", "note.txt"}, {"old_string", "текст"}, {"new_string", "правка"}}),
            session_text);
  EXPECT_EQ(slurp(ws / "note.txt"), "текст\n");
}

// Where no thread can be started (the user's process limit reached), the walk and the search go on with
// the calling thread and give the same files and lines. Run as nobody: root passes the limit.
TEST_F(ToolNames, NoThreadToStartLeavesTheWalkAndTheSearchWhole) {
  for (int i = 0; i < 120; ++i) spit(ws / fmt::format("p{}.txt", i), "ёлка\n");
  for (int i = 0; i < 60; ++i) {
    stdfs::create_directories(ws / fmt::format("d{}/e", i));
    spit(ws / fmt::format("d{}/e/f.txt", i), fmt::format("ёлка {}\n", i));
  }
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  std::vector<std::string> expected;
  {
    WorkspaceWalk one(context);
    WalkItem item;
    while (one.next(item)) expected.push_back(item.display);
  }
  const std::string expected_grep = answer(grep_in_tuned(context, {{"pattern", "ёлка"}}, {.threads = 1}));
  ASSERT_NE(expected_grep.find("…остановился на 150"), std::string::npos);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit one = {1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0)
      ::_exit(10);
    // The limit bites: a thread cannot be started.
    try {
      std::thread([] {}).join();
      ::_exit(11);
    } catch (const std::system_error&) {
    }
    for (int run = 0; run < 3; ++run) {
      ParallelWalk walk(context,
                        {.threads = 8, .ahead = 4, .chunk = 2, .inline_folders = 0, .files_per_folder = 0});
      std::vector<std::string> got;
      WalkItem item;
      while (walk.next(item)) got.push_back(item.display);
      if (got != expected) ::_exit(12);
      const GrepTuning tuning{.threads = 8,
                              .window = 4,
                              .inline_files = 0,
                              .walk_ahead = 4,
                              .walk_chunk = 2,
                              .inline_folders = 0,
                              .walk_files_per_folder = 0};
      if (answer(grep_in_tuned(context, {{"pattern", "ёлка"}}, tuning)) != expected_grep) ::_exit(13);
      if (answer(glob_in(context, {{"pattern", "**/f.txt"}})).find("d59/e/f.txt") == std::string::npos)
        ::_exit(14);
    }
    ::_exit(0);
  }
  auto status = kestrune::testing::finishes_within([pid] {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return st;
  });
  if (!status) ::kill(pid, SIGKILL);
  ASSERT_TRUE(status) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  // 10: could not become nobody; 11: the limit did not bite; 12: the walk differed; 13: grep; 14: glob.
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace kestrune::tools::fs
