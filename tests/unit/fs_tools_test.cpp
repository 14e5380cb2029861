/*
 * Exercises the file tools the model calls (list, read, glob, grep, write, edit and delete) on a
 * temporary workspace "ws", with one connected folder "acme" beside it and the session's sandbox
 * out folder. Every answer is compared as the exact text the model would read, errors included.
 * The FsTools fixture builds the layout in SetUp, and call and read turn each Result into that
 * text through answer. Write and edit only place prepared copies in the out folder; read, list,
 * edit and delete look at that copy before the user's file, while glob and grep find only real
 * files. Several tests plant links, FIFOs and second hard links to show that the tools refuse them
 * and change nothing outside.
 */
#include "tools/fs/fs_tools.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "planted.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "test_support.hpp"
#include "tools/fs/support.hpp"

namespace kestrune::tools::fs {
namespace {

using kestrune::testing::names_in;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;
using json::Json;

using Tool = Result<std::string> (*)(const session::WorkspaceContext&, const Json&);

// A value as it is, an error text behind "ОШИБКА: " as the model would see it.
std::string answer(const Result<std::string>& r) { return r ? *r : "ОШИБКА: " + r.error(); }

// Splits at every newline and keeps what follows the last one: "a\nb" gives two pieces, "a\n"
// gives "a" and an empty piece, and "" gives one empty piece.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// Drops order and duplicates, for answers whose line order the test does not fix.
std::set<std::string> set_of(const std::string& text) {
  auto lines = lines_of(text);
  return {lines.begin(), lines.end()};
}

// A workspace "ws" with one connected folder "acme" beside it and a session sandbox.
class FsTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base is made canonical so that paths built here compare equal to the resolved paths the
    // tools print, even when the temporary folder is reached through a link.
    base = stdfs::canonical(tmp.path());
    ws = base / "ws";
    proj = base / "proj";
    stdfs::create_directories(ws);
    stdfs::create_directories(proj);
    // The context names the workspace root, the one connected folder "acme" and the session, and
    // the sandbox folder is derived from it.
    context.root = ws;
    context.projects = {{"acme", proj.string()}};
    context.session = "S1";
    // write and edit place prepared copies in this out folder; its parent is the session's
    // sandbox.
    out = session::sandbox_out_dir(context);
    stdfs::create_directories(out);
  }

  // Creates any missing parent folders first, so a test can name a file at any depth.
  void file(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    spit(p, bytes);
  }

  // Modification time in whole seconds since the epoch.
  static void set_mtime(const stdfs::path& p, long seconds) {
    // utimes sets access and modification time, both to the same whole second here.
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(p.c_str(), times), 0);
  }

  std::string call(Tool tool, const Json& args) { return answer(tool(context, args)); }
  std::string read(const Json& args, std::vector<stdfs::path> skills = {}) {
    // The skill folders whose files read accepts by absolute path; there are none unless a test
    // passes them.
    return answer(read_in(context, skills, args));
  }

  TempDir tmp;
  stdfs::path base, ws, proj, out;
  session::WorkspaceContext context;
};

// ---------------------------------------------------------------- list

TEST_F(FsTools, ListShowsRealAndPreparedEntriesSortedByBytes) {
  // The entries include a sandbox copy beside a real file of the same name, a name with a byte
  // that is not UTF-8, a link to a folder and an empty folder.
  file(ws / "a.txt", std::string(10, 'x'));
  file(ws / "Big.bin", std::string(1536, 'x'));
  file(ws / "1num.txt", "");
  stdfs::create_directories(ws / "docs");
  file(out / "a.txt", std::string(12, 'y'));
  file(ws / "bad\xff.txt", "");
  ASSERT_EQ(::symlink("docs", (ws / "linkdir").c_str()), 0);
  file(out / "drafts" / "x.md", "abc");
  stdfs::create_directories(ws / "empty");

  std::string root = call(list_in, Json::object());
  // Entries sort by bytes, so a digit comes before "@" and upper case before lower case ("Big.bin"
  // before "a.txt"). A sandbox entry follows the real one of the same name and is marked
  // [sandbox]. The link is listed unfollowed, with the 4-byte length of its target text "docs",
  // and 1536 bytes show as 1.5 KB.
  EXPECT_EQ(root,
            "1num.txt  (0 B)\n"
            "@projects/ — подключённые папки документов\n"
            "Big.bin  (1.5 KB)\n"
            "a.txt  (10 B)\n"
            "a.txt  (12 B) [sandbox]\n"
            "bad\\xFF.txt  (0 B)\n"
            "docs/\n"
            "drafts/ [sandbox]\n"
            "empty/\n"
            "linkdir  (4 B)");

  struct Case {
    Json path;
    std::string expected;
  };
  // Blank and "." list the root, and naming a file lists nothing. "@projects" lists each connected
  // folder with its real path. ".." paths, absolute paths outside and unknown projects are
  // refused.
  const std::vector<Case> cases = {
      {"", root},
      {"  ", root},
      {".", root},
      {"@projects", "acme/ — " + proj.string()},
      {"@projects/", "acme/ — " + proj.string()},
      {"empty", "(пусто)"},
      {"a.txt", "(пусто)"},
      {"docs/old", "ОШИБКА: папки нет: docs/old"},
      {"drafts", "x.md  (3 B) [sandbox]"},
      {"../x", "ОШИБКА: `..` запрещён: ../x"},
      {"/etc", "ОШИБКА: путь вне подключённых папок: /etc"},
      {"@projects/nope/a", "ОШИБКА: проект не подключён: nope"},
  };
  // dump() shows the failing path in the message.
  for (const auto& c : cases) EXPECT_EQ(call(list_in, {{"path", c.path}}), c.expected) << c.path.dump();
}

TEST_F(FsTools, ListWithoutProjectsAndMissingRoot) {
  // With no connected folder the "@projects" line disappears from the root, and listing
  // "@projects" answers with empty text.
  context.projects.clear();
  EXPECT_EQ(call(list_in, {{"path", "@projects"}}), "");
  EXPECT_EQ(call(list_in, Json::object()), "(пусто)");  // ".kestrune" is never listed at the root
  stdfs::remove_all(ws);
  // The path rules refuse a workspace folder that vanished before the listing looks.
  EXPECT_TRUE(call(list_in, Json::object()).starts_with("ОШИБКА: папка недоступна: " + ws.string()));
}

TEST_F(FsTools, ListCapsAtThreeHundredLines) {
  // 300 entries fill the cap exactly, so no summary line is added.
  for (int i = 0; i < 300; ++i) file(ws / "many" / fmt::format("f{:03}", i), "");
  EXPECT_EQ(lines_of(call(list_in, {{"path", "many"}})).size(), 300u);
  file(ws / "many" / "g", "");
  auto lines = lines_of(call(list_in, {{"path", "many"}}));
  // One more entry makes 301 lines: the first 300 entries in byte order, where "g" sorts after
  // "f299", then one line counting the entry left out.
  ASSERT_EQ(lines.size(), 301u);
  EXPECT_EQ(lines[299], "f299  (0 B)");
  EXPECT_EQ(lines.back(), "…и ещё 1");
}

TEST(FsSizeText, RoundsHalfToEven) {
  // 1280 bytes is 1.25 KB, and rounding half to even gives 1.2. 1048575 bytes is one short of 1 MB
  // and stays in KB as 1024.0. 3 GiB shows as 3072.0 MB, with no larger unit.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},       {1280, "1.2 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},    {3ull << 30, "3072.0 MB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(size_text(n), text) << n;
}

// A snapshot of what lies below `dir`, links not followed: any change there shows.
std::map<std::string, std::string> tree_of(const stdfs::path& dir) {
  // The recursive iterator does not enter linked folders by default, and symlink_status describes
  // the link itself. A link is therefore recorded as "link", and what it leads to stays out of the
  // snapshot.
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator();
       ++it) {
    auto st = it->symlink_status();
    std::string rel = it->path().lexically_relative(dir).string();
    if (stdfs::is_symlink(st))
      out[rel] = "link";
    else if (stdfs::is_directory(st))
      out[rel] = "folder";
    else if (stdfs::is_regular_file(st))
      out[rel] = slurp(it->path());
    else
      out[rel] = "other";
  }
  return out;
}

// Something planted in the session's sandbox where a prepared copy would lie: a link at the sandbox,
// at its out folder, at a folder deeper in it or at the copy itself (leading out of the sandbox or
// staying in it), or a FIFO at the copy. None of the file tools shows or touches what lies outside,
// nor falls back to the user's file of that name: where a tool names the planted place it answers
// with the hidden-folder text, and a listing shows nothing planted as a prepared copy. Only delete
// takes a planted entry at the copy's place, moving that entry alone into the trash.
TEST_F(FsTools, PlantedLinksAndFifosInTheSandboxAreRefusedNeverFollowed) {
  // The expected refusal for a place: the hidden-folder text built from its path and ELOOP.
  auto hidden = [](const stdfs::path& path) { return "ОШИБКА: " + session::hidden_folder_error(path, ELOOP); };
  struct Case {
    std::string what;
    std::string rel;     // the path the model names
    std::string folder;  // the folder it lists
    stdfs::path named;   // what read, edit and delete name
    std::function<std::string()> listed;  // what the listing of `folder` answers, once planted
    std::function<void()> plant;
  };
  // The sandbox is the out folder's parent, and "outside" holds what any planted link leads to.
  const stdfs::path sandbox = out.parent_path(), outside = base / "outside";
  const std::string projects = "@projects/ — подключённые папки документов\n";
  auto link = [](const stdfs::path& target, const stdfs::path& at) {
    // Whatever stands at the place is removed first so that the link can be created there.
    stdfs::remove_all(at);
    stdfs::create_directories(at.parent_path());
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  };
  // In the first three cases the refusal names the linked folder, so listing that folder gives the
  // same refusal. In the last three the copy's own place is planted, and the listing shows only
  // the user's real secret.txt, whose 14 bytes are "workspace text".
  const std::vector<Case> cases = {
      {"a link at the session's sandbox", "secret.txt", "", out, [&] { return hidden(out); },
       [&] { link(outside, sandbox); }},
      {"a link at the out folder", "secret.txt", "", out, [&] { return hidden(out); },
       [&] { link(outside / "out", out); }},
      {"a link at a folder deeper in the out folder", "sub/deeper/secret.txt", "sub/deeper",
       out / "sub" / "deeper", [&] { return hidden(out / "sub" / "deeper"); },
       [&] { link(outside / "out", out / "sub" / "deeper"); }},
      {"a link at the prepared copy", "secret.txt", "", out / "secret.txt", [&] { return projects + "secret.txt  (14 B)"; },
       [&] { link(outside / "out" / "secret.txt", out / "secret.txt"); }},
      {"a link at the prepared copy that stays in the sandbox", "secret.txt", "", out / "secret.txt",
       [&] { return projects + "kept.txt  (6 B) [sandbox]\nsecret.txt  (14 B)"; },
       [&] {
         // The link's target stays inside the out folder, yet the link is still not taken as a
         // prepared copy; kept.txt is a real copy and is listed.
         file(out / "kept.txt", "inside");
         link("kept.txt", out / "secret.txt");
       }},
      {"a FIFO at the prepared copy", "secret.txt", "", out / "secret.txt", [&] { return projects + "secret.txt  (14 B)"; },
       [&] {
         stdfs::create_directories(out);
         ASSERT_EQ(::mkfifo((out / "secret.txt").c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing: sandbox, outside and workspace are removed and rebuilt, so
    // one case's plant cannot reach the next.
    stdfs::remove_all(sandbox);
    stdfs::remove_all(outside);
    stdfs::remove_all(ws);
    // An outside file waits at every place a planted link could lead to, so a tool that followed a
    // link would show or change it.
    file(outside / "out" / "secret.txt", "outside text\n");
    file(outside / "out" / "deeper" / "secret.txt", "outside text\n");
    file(outside / "out" / "sub" / "deeper" / "secret.txt", "outside text\n");
    // The user's own file of that name, which must not be shown in the copy's place either.
    file(ws / c.rel, "workspace text");
    // In the deeper case the listed folder also holds the user's secret.txt, so a listing that
    // fell back to the workspace would show it.
    file(ws / c.folder / "secret.txt", "workspace text");
    c.plant();
    // Outside is recorded before any tool runs and compared again after all of them.
    const auto outside_before = tree_of(outside);

    // read, edit and delete on a link along the way must all give this one refusal.
    const std::string refused = hidden(c.named);
    EXPECT_EQ(read({{"path", c.rel}}), refused);
    EXPECT_EQ(call(edit_in, {{"path", c.rel}, {"old_string", "text"}, {"new_string", "x"}}), refused);
    EXPECT_EQ(call(list_in, {{"path", c.folder}}), c.listed());
    // delete takes away what stands at the copy's place itself, link or FIFO, and nothing it leads
    // to; a link on the way is refused as the others refuse it.
    const bool at_place = c.named == out / c.rel;
    std::string deleted = call(delete_in, {{"path", c.rel}});
    if (at_place) {
      EXPECT_TRUE(deleted.starts_with(c.rel + " перемещён в корзину (из песочницы): ")) << deleted;
      struct stat st;
      // Nothing is left at the copy's place.
      EXPECT_NE(::lstat((out / c.rel).c_str(), &st), 0);
      // Exactly one entry reached the trash.
      ASSERT_EQ(names_in(session::trash_dir(ws)).size(), 1u);
      const stdfs::path trashed = session::trash_dir(ws) / *names_in(session::trash_dir(ws)).begin();
      ASSERT_EQ(::lstat(trashed.c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode));  // the link or FIFO itself
    } else {
      // A link on the way is refused, and no trash folder is created.
      EXPECT_EQ(deleted, refused);
      EXPECT_FALSE(stdfs::exists(session::trash_dir(ws)));
    }

    // Nothing outside changed, and the user's file kept its text through all four calls.
    EXPECT_EQ(tree_of(outside), outside_before);
    EXPECT_EQ(slurp(ws / c.rel), "workspace text");
  }
}

// A prepared copy in the session's sandbox that a second hard link reaches (a prepared workspace
// linked a file of the user's there): read and edit refuse it with the hidden-folder text and never
// show or change the file elsewhere, nor fall back to the user's file of that name. In the user's own
// folders a file with two names is read as any other.
TEST_F(FsTools, APreparedCopyWithASecondNameIsRefusedByEveryReader) {
  // The outside file that a second hard link in the out folder will reach.
  const stdfs::path outside = base / "outside" / "secret.txt";
  const std::string refused = "ОШИБКА: " + session::hidden_folder_error(out / "secret.txt", EMLINK);
  struct Case {
    const char* what;
    std::string rel;
    stdfs::path copy;
  };
  const Case cases[] = {
      {"at the top of the out folder", "secret.txt", out / "secret.txt"},
      {"deeper in the out folder", "sub/deeper/secret.txt", out / "sub" / "deeper" / "secret.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(out);
    file(outside, "outside text\n");
    file(ws / c.rel, "workspace text");
    stdfs::create_directories(c.copy.parent_path());
    // The hard link gives the outside file a second name inside the out folder, so the copy has a
    // link count of two.
    ASSERT_EQ(::link(outside.c_str(), c.copy.c_str()), 0);
    // state_of from the test support records the outside file before the tools run, so any change
    // they make shows.
    const auto before = kestrune::testing::state_of(outside);
    // EMLINK selects the second-name form of the hidden-folder text for the copy's path.
    const std::string expected = "ОШИБКА: " + session::hidden_folder_error(c.copy, EMLINK);
    EXPECT_EQ(read({{"path", c.rel}}), expected);
    EXPECT_EQ(call(edit_in, {{"path", c.rel}, {"old_string", "text"}, {"new_string", "x"}}), expected);
    EXPECT_EQ(kestrune::testing::state_of(outside), before);
    EXPECT_EQ(slurp(ws / c.rel), "workspace text");
  }
  // The EMLINK text is expected to speak of a second name.
  EXPECT_NE(refused.find("второе имя"), std::string::npos) << refused;

  // The user's own file with a second name: no rule of the hidden folder applies there.
  stdfs::remove_all(out);
  file(ws / "mine.txt", "my text\n");
  // The second name of the user's file lies outside the workspace, yet the read succeeds, because
  // the hidden-folder rules do not apply in the user's own folders.
  ASSERT_EQ(::link((ws / "mine.txt").c_str(), (base / "mine-too.txt").c_str()), 0);
  EXPECT_EQ(read({{"path", "mine.txt"}}), "    1| my text\n");
}

// ---------------------------------------------------------------- read

TEST_F(FsTools, ReadWindowsAndFooter) {
  std::string thousand;
  for (int i = 1; i <= 1000; ++i) thousand += "line " + std::to_string(i) + "\n";
  file(ws / "big.txt", thousand);
  file(ws / "abc.txt", "a\nb\nc\n");
  file(ws / "crlf.txt", "one\r\ntwo\r\n");
  file(ws / "empty.txt", "");
  file(ws / "long.txt", std::string(2500, 'x'));

  // Each line is numbered right-aligned in five columns, followed by "| ". A CR before the LF is
  // dropped and an empty file gives empty text. A line over 2000 characters is cut with a note of
  // what remains: 2500 − 2000 = 500.
  EXPECT_EQ(read({{"path", "abc.txt"}}), "    1| a\n    2| b\n    3| c\n");
  EXPECT_EQ(read({{"path", "crlf.txt"}}), "    1| one\n    2| two\n");
  EXPECT_EQ(read({{"path", "empty.txt"}}), "");
  EXPECT_EQ(read({{"path", "long.txt"}}), "    1| " + std::string(2000, 'x') + "\n…[обрезано: ещё 500 символов]\n");

  struct Case {
    Json args;
    std::size_t first, shown;
    std::string footer;
  };
  // By default 400 lines are shown, and a footer gives the next offset only while lines remain.
  // Offset 801 shows the last 200 lines with no footer, and a string offset "10" is taken as a
  // number. Limit 0 shows one line, a negative or non-numeric limit falls back to 400 and offset 0
  // counts as 1. An offset past the end shows nothing and no footer.
  const std::vector<Case> cases = {
      {Json::object(), 1, 400, "…показаны строки 1–400 из 1000; продолжи с offset=401"},
      {{{"offset", 401}}, 401, 400, "…показаны строки 401–800 из 1000; продолжи с offset=801"},
      {{{"offset", 801}}, 801, 200, ""},
      {{{"offset", "10"}, {"limit", 2}}, 10, 2, "…показаны строки 10–11 из 1000; продолжи с offset=12"},
      {{{"limit", 0}}, 1, 1, "…показаны строки 1–1 из 1000; продолжи с offset=2"},
      {{{"limit", -3}}, 1, 400, "…показаны строки 1–400 из 1000; продолжи с offset=401"},
      {{{"limit", "abc"}, {"offset", 0}}, 1, 400, "…показаны строки 1–400 из 1000; продолжи с offset=401"},
      {{{"limit", 5000}}, 1, 1000, ""},
      {{{"offset", 1001}}, 0, 0, ""},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["path"] = "big.txt";
    std::string expected;
    // Builds the expected lines with the same five-column right alignment.
    for (std::size_t n = c.first; n < c.first + c.shown; ++n) expected += fmt::format("{:>5}| line {}\n", n, n);
    if (!c.footer.empty()) expected += c.footer + "\n";
    EXPECT_EQ(read(args), expected) << c.args.dump();
  }
}

TEST_F(FsTools, ReadWideLineNumbers) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "x\n";
  file(ws / "wide.txt", text);
  // A number wider than five columns is not cut: 100000 takes six columns and pushes its bar one
  // place right.
  EXPECT_EQ(read({{"path", "wide.txt"}, {"offset", 99999}}), "99999| x\n100000| x\n");
}

TEST_F(FsTools, ReadDecodesAndRefuses) {
  // A file that is not UTF-8 is decoded and shown, not refused; as the expected line shows, its
  // last bytes come out as "?".
  file(ws / "cp1251.txt", "\xcf\xf0\xe8\xe2\xe5\xf2, \xa8\xb8\xff \x93\xab\xb9\x96\n");
  // The extension alone, in any letter case, decides this refusal; the two content bytes are never
  // judged.
  file(ws / "report.XLSX", "PK");
  // The zero byte sits at position 9000, past the part probed for binary content, so the file
  // still reads as text. early.txt has its zero within its first bytes.
  std::string zero_late = std::string(9000, 'a') + '\0' + "b";
  file(ws / "late.txt", zero_late);
  file(ws / "early.txt", std::string(10, 'a') + '\0');
  // A UTF-16 text with its byte-order mark contains zero bytes and is refused as binary.
  file(ws / "utf16.txt", std::string("\xff\xfe" "a\0b\0", 6));
  stdfs::create_directories(ws / "docs");
  file(ws / "a.md", "real\n");
  // a.md exists in the workspace and as a prepared copy. Every way of naming it (relative, through
  // the workspace or through the out folder) reads the copy under a note that it is not yet
  // accepted.
  file(out / "a.md", "prepared\n");

  struct Case {
    std::string path, expected;
  };
  const std::vector<Case> cases = {
      {"cp1251.txt", "    1| Привет, Ёёя ????\n"},
      {"report.XLSX", "ОШИБКА: report.XLSX — двоичный формат .xlsx; прочитай его через python"},
      {"early.txt", "ОШИБКА: файл двоичный — используй python"},
      {"utf16.txt", "ОШИБКА: файл двоичный — используй python"},
      {"docs", "ОШИБКА: это папка — используй list"},
      {"", "ОШИБКА: это папка — используй list"},
      {"nope.txt", "ОШИБКА: файла нет: nope.txt"},
      {"a.md", "(версия из песочницы — ещё не принята)\n    1| prepared\n"},
      {ws.string() + "/a.md", "(версия из песочницы — ещё не принята)\n    1| prepared\n"},
      {out.string() + "/a.md", "(версия из песочницы — ещё не принята)\n    1| prepared\n"},
      {".kestrune/x", "ОШИБКА: служебная папка .kestrune недоступна"},
  };
  for (const auto& c : cases) EXPECT_EQ(read({{"path", c.path}}), c.expected) << c.path;
  EXPECT_TRUE(read({{"path", "late.txt"}}).starts_with("    1| aaaa")) << "a zero byte after the probe";
  // A request without path is refused, naming the missing parameter.
  EXPECT_EQ(read(Json::object()), "ОШИБКА: нет параметра `path`");
}

TEST_F(FsTools, ReadChecksTheSizeBeforeReading) {
  int fd = ::open((ws / "huge.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // This sparse file of 65 MiB uses no disk, yet read refuses it from its size alone, shown as
  // 65.0 MB, without reading its bytes.
  ASSERT_EQ(::ftruncate(fd, 65 << 20), 0);  // sparse: no disk used
  ::close(fd);
  EXPECT_EQ(read({{"path", "huge.txt"}}), "ОШИБКА: файл слишком большой (65.0 MB) — прочитай его через python");
}

TEST_F(FsTools, ReadsSkillFilesByAbsolutePathOnly) {
  stdfs::path skill = ws / ".kestrune" / "skills" / "demo";
  file(skill / "SKILL.md", "skill text\n");
  std::vector<stdfs::path> skills = {skill};
  // A listed skill's file can be read by its absolute path even though it lies in the hidden
  // folder.
  EXPECT_EQ(read({{"path", (skill / "SKILL.md").string()}}, skills), "    1| skill text\n");
  // The same file named relative to the workspace, or with no skills passed, meets the
  // hidden-folder refusal.
  EXPECT_EQ(read({{"path", ".kestrune/skills/demo/SKILL.md"}}, skills),
            "ОШИБКА: служебная папка .kestrune недоступна");
  EXPECT_EQ(read({{"path", (skill / "SKILL.md").string()}}), "ОШИБКА: служебная папка .kestrune недоступна");
}

// A skill in the workspace's hidden folder is read as every file there is: no link at any part (not
// even one that stays in the skill), and no file that a second hard link reaches; the workspace may be
// named through a link of the user's, and the path written in its canonical form.
TEST_F(FsTools, ASkillFileInTheHiddenFolderWithASecondNameOrALinkIsRefused) {
  const stdfs::path skill = ws / ".kestrune" / "skills" / "demo", outside = base / "outside" / "notes.md";
  file(skill / "SKILL.md", "skill text\n");
  file(skill / "ref" / "own.md", "own\n");
  file(outside, "secret\n");
  // notes.md in the skill is a second hard link to a file outside, and in-link.md below is a link
  // that stays inside the skill; both are refused.
  ASSERT_EQ(::link(outside.c_str(), (skill / "ref" / "notes.md").c_str()), 0);
  ASSERT_EQ(::symlink("own.md", (skill / "ref" / "in-link.md").c_str()), 0);
  // ws-link lets the context's root be named through a link.
  ASSERT_EQ(::symlink(ws.c_str(), (base / "ws-link").c_str()), 0);
  struct Case {
    stdfs::path path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {skill / "SKILL.md", "    1| skill text\n"},
      {skill / "ref" / "own.md", "    1| own\n"},
      {skill / "ref" / "notes.md",
       "ОШИБКА: " + session::hidden_folder_error(skill / "ref" / "notes.md", EMLINK)},
      {skill / "ref" / "in-link.md",
       "ОШИБКА: " + session::hidden_folder_error(skill / "ref" / "in-link.md", ELOOP)},
      {skill / "ref", "ОШИБКА: это папка — используй list"},
  };
  // Each case must answer the same whether the root is the workspace itself or the link to it.
  for (const stdfs::path& root : {ws, base / "ws-link"}) {
    context.root = root;
    for (const auto& c : cases)
      EXPECT_EQ(read({{"path", c.path.string()}}, {skill}), c.expected) << c.path << root;
  }
  // The outside file that the hard link reaches keeps its text.
  EXPECT_EQ(slurp(outside), "secret\n");
}

TEST_F(FsTools, ReadsOnlyInsideTheSkillsFolderByItsCanonicalPath) {
  // Here the skill lies outside the workspace, in its own skills folder.
  stdfs::path skills_root = base / "skills";
  stdfs::path skill = skills_root / "demo";
  file(skill / "SKILL.md", "skill text\n");
  file(skill / "ref" / "notes.md", "notes\n");
  // demo-extra begins with the skill's name but is a sibling, and it is expected to be refused as
  // outside.
  file(skills_root / "demo-extra" / "secret.md", "sibling\n");
  file(skills_root / "other.md", "beside\n");
  file(base / "outside" / "secret.txt", "secret\n");
  // out-link leads outside the skill, while in-link below stays inside it.
  ASSERT_EQ(::symlink((base / "outside" / "secret.txt").c_str(), (skill / "out-link.md").c_str()), 0);
  ASSERT_EQ(::symlink("notes.md", (skill / "ref" / "in-link.md").c_str()), 0);
  // The skill as the scan may have found it: through a link to its folder.
  ASSERT_EQ(::symlink(skill.c_str(), (base / "linked-skill").c_str()), 0);
  // The skill is listed through linked-skill, so both a path through the link and one through the
  // real folder must be accepted.
  const std::vector<stdfs::path> listed = {base / "linked-skill"};

  struct Case {
    stdfs::path path;
    std::string expected;
  };
  const std::string outside = "ОШИБКА: путь вне подключённых папок: ";
  // A ".." that resolves back inside the skill is accepted. A sibling, a file reached through
  // out-link and a missing file all get the outside text, with the path as given.
  const std::vector<Case> cases = {
      {skill / "SKILL.md", "    1| skill text\n"},
      {base / "linked-skill" / "ref" / "notes.md", "    1| notes\n"},
      {skill / "ref" / "in-link.md", "    1| notes\n"},
      {skill / "ref" / ".." / "SKILL.md", "    1| skill text\n"},
      {skill, "ОШИБКА: это папка — используй list"},
      {skills_root / "demo-extra" / "secret.md", outside + (skills_root / "demo-extra" / "secret.md").string()},
      {skill / ".." / "other.md", outside + (skill / ".." / "other.md").string()},
      {skill / "out-link.md", outside + (skill / "out-link.md").string()},
      {skill / "missing.md", outside + (skill / "missing.md").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(read({{"path", c.path.string()}}, listed), c.expected) << c.path;
  // A skill folder that is gone opens nothing.
  EXPECT_EQ(read({{"path", (skill / "SKILL.md").string()}}, {base / "gone"}),
            outside + (skill / "SKILL.md").string());
}

TEST_F(FsTools, ALinkOfTheUsersStaysReadableWhileItStaysInside) {
  file(base / "outside" / "secret.txt", "secret\n");
  file(ws / "mine.txt", "mine\n");
  ASSERT_EQ(::symlink("mine.txt", (ws / "inner.txt").c_str()), 0);
  ASSERT_EQ(::symlink((base / "outside" / "secret.txt").c_str(), (ws / "link.txt").c_str()), 0);
  // inner.txt links to mine.txt in the same folder and reads as that file; link.txt leads outside
  // and gets the link-specific refusal.
  EXPECT_EQ(read({{"path", "inner.txt"}}), "    1| mine\n");
  EXPECT_EQ(read({{"path", "link.txt"}}), "ОШИБКА: путь через ссылку выходит за подключённую папку");
}

// ---------------------------------------------------------------- glob

TEST_F(FsTools, GlobMatchesDisplayPathsAndPrunes) {
  // Besides ordinary files, the list fills folders the search must skip: node_modules in either
  // case, .git, a nested venv, TARGET, __pycache__ and .venv. It also includes a plain file named
  // target, which is not skipped.
  const std::vector<stdfs::path> files = {
      ws / "a.xlsx",           ws / "reports" / "a.md",     ws / "reports" / "2024" / "b.md",
      ws / "README.md",        ws / "docs" / "README.md",   ws / "target",
      proj / "reports" / "c.md", proj / "t.xlsx",           ws / "node_modules" / "x.md",
      ws / "Node_Modules" / "y.md", ws / ".git" / "z.md",   ws / "sub" / "venv" / "v.md",
      ws / "TARGET" / "t.md",  ws / "__pycache__" / "p.md", ws / ".venv" / "q.md"};
  for (const auto& f : files) file(f, "x");
  file(out / "prepared.md", "x");
  // A chain d1 to d12 with a deep.md at each level reaches the search's depth limit.
  stdfs::path deep = ws;
  for (int i = 1; i <= 12; ++i) {
    deep /= "d" + std::to_string(i);
    file(deep / "deep.md", "x");
  }

  struct Case {
    std::string pattern;
    std::set<std::string> expected;
  };
  std::set<std::string> all_deep;
  std::string dir;
  // The expected deep files are those in d1 through d11, because the twelfth folder is never
  // opened.
  for (int i = 1; i <= 11; ++i) {
    dir += "d" + std::to_string(i) + "/";
    all_deep.insert(dir + "deep.md");
  }
  const std::vector<Case> cases = {
      {"**/*.xlsx", {"a.xlsx", "@projects/acme/t.xlsx"}},
      {"*.XLSX", {"ничего не найдено"}},
      {"reports/*.md", {"reports/a.md", "reports/2024/b.md"}},
      {"**/reports/*.md", {"reports/a.md", "reports/2024/b.md", "@projects/acme/reports/c.md"}},
      {"README.md", {"README.md", "docs/README.md"}},
      {"target", {"target"}},
      {"{a,t}.xlsx", {"a.xlsx", "@projects/acme/t.xlsx"}},
      {"[!a].xlsx", {"@projects/acme/t.xlsx"}},
      {"[^a].xlsx", {"@projects/acme/t.xlsx"}},
      {"rep**md", {"reports/a.md", "reports/2024/b.md"}},
      {"@projects/acme/**", {"@projects/acme/reports/c.md", "@projects/acme/t.xlsx"}},
      {"?.xlsx", {"a.xlsx", "@projects/acme/t.xlsx"}},
      {"reports/**", {"reports/a.md", "reports/2024/b.md"}},
      {"d1/**/deep.md", all_deep},
      {"d1/d2/**", [&] {
         auto s = all_deep;
         s.erase("d1/deep.md");
         return s;
       }()},
      {"prepared.md", {"ничего не найдено"}},
      // "**" makes any folders at the start of an alternative and after another "**/".
      {"{**/README.md,x}", {"README.md", "docs/README.md"}},
      {"docs/{**/README.md,x}", {"docs/README.md"}},
      {"**/**/README.md", {"README.md", "docs/README.md"}},
      {"**/**/reports/**/b.md", {"reports/2024/b.md"}},
      {"reports/**/**", {"reports/a.md", "reports/2024/b.md"}},
  };
  // The folder at the depth limit is not opened, and every answer says so in its last line.
  const std::string deep_line =
      "…папка на 12-м уровне вложенности не открыта (глубже поиск не идёт): "
      "«d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12»";
  for (const auto& c : cases) {
    const std::string got = call(glob_in, {{"pattern", c.pattern}});
    // Every answer, even the nothing-found one, ends with the line naming the unopened twelfth
    // folder.
    EXPECT_TRUE(got.ends_with("\n" + deep_line)) << c.pattern << "\n" << got;
    auto expected = c.expected;
    expected.insert(deep_line);
    // Only the set of lines is compared here, that last line included.
    EXPECT_EQ(set_of(got), expected) << c.pattern;
  }

  std::set<std::string> md = set_of(call(glob_in, {{"pattern", "*.md"}}));
  // "*.md" reaches deep.md in d11 but not in d12, and nothing from a skipped folder appears.
  EXPECT_TRUE(md.contains("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/deep.md"));
  EXPECT_FALSE(md.contains("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/deep.md"));
  for (const auto& name : md) {
    EXPECT_EQ(name.find("odule"), std::string::npos) << name;
    EXPECT_EQ(name.find("venv"), std::string::npos) << name;
    EXPECT_EQ(name.find("TARGET"), std::string::npos) << name;
  }
}

TEST_F(FsTools, GlobAnswersNewestFirstAndCaps) {
  for (int i = 0; i < 250; ++i) {
    stdfs::path p = ws / "n" / fmt::format("f{:03}.log", i);
    file(p, "");
    // Modification times rise with the index, so f249 is the newest.
    set_mtime(p, 1'000'000 + i);
  }
  auto lines = lines_of(call(glob_in, {{"pattern", "*.log"}}));
  // Newest first: 200 names, then one line counting the 50 left out.
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[0], "n/f249.log");
  EXPECT_EQ(lines[199], "n/f050.log");
  EXPECT_EQ(lines[200], "…и ещё 50");

  // A connected folder inside the workspace: its files twice, equal times in walk order.
  context.projects = {{"in", (ws / "n").string()}};
  // f000.log gets the newest time. It is found once in the workspace and once through the
  // connected folder, and the workspace path comes first.
  set_mtime(ws / "n" / "f000.log", 5'000'000);
  lines = lines_of(call(glob_in, {{"pattern", "f000.log"}}));
  EXPECT_EQ(lines, (std::vector<std::string>{"n/f000.log", "@projects/in/f000.log"}));
}

TEST_F(FsTools, GlobErrors) {
  // A missing pattern is refused before any search.
  EXPECT_EQ(call(glob_in, Json::object()), "ОШИБКА: нет параметра `pattern`");
  // Pattern errors come back as the glob parser's own English texts, behind the error prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[a", "error parsing glob '[a': unclosed character class; missing ']'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
      {"{a,{b}}", "error parsing glob '{a,{b}}': nested alternate groups are not allowed"},
      {"{a", "error parsing glob '{a': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"a\\", "error parsing glob 'a\\': dangling '\\'"},
  };
  for (const auto& [pattern, error] : cases) EXPECT_EQ(call(glob_in, {{"pattern", pattern}}), "ОШИБКА: " + error);
}

// ---------------------------------------------------------------- grep

TEST_F(FsTools, GrepMatchesLinesCaseInsensitively) {
  // Matched lines are shown without their surrounding blanks and tabs, and the CR before a newline
  // is dropped.
  file(ws / "notes.txt", "  Ошибка раз\nfine\n\tОШИБКА два  \n");
  file(ws / "data" / "report.csv", "id,ошибка\n");
  file(proj / "t.csv", "ошибка в проекте\r\n");
  // This file mixes non-UTF-8 bytes with UTF-8 text and is not searched. Neither are node_modules
  // nor the sandbox copy, so none of them appears below.
  file(ws / "cp1251.txt", "\xce\xd8\xc8\xc1\xca\xc0 ошибка?\n");
  file(ws / "ascii1251.txt", "plain ascii\n");
  file(ws / "node_modules" / "m.txt", "ошибка\n");
  file(out / "prepared.txt", "ошибка\n");
  // Arabic-Indic digits and "ё" check that \d and \w follow Unicode.
  file(ws / "digits.txt", "числа ٣٤ и ok\nword: ёжик\n");
  file(ws / "end.txt", "abc\n");
  // The line is 401 characters long, so a match is shown cut to 300 characters, with 101 noted as
  // left.
  file(ws / "long.txt", "x" + std::string(400, 'y') + "\n");
  // Only the file that is UTF-8 throughout is searched: no overlong form, no surrogate.
  file(ws / "emoji.txt", "needle 😀\n");
  file(ws / "overlong.txt", "needle \xc0\xaf\n");
  file(ws / "surrogate.txt", "needle \xed\xa0\x80\n");
  file(ws / "cut.txt", "needle \xe2\x82");
  file(ws / "quoted.txt", "a\\d+b\n");

  struct Case {
    Json args;
    std::set<std::string> expected;
  };
  // include limits the search by file name, and a blank include sets no limit. ^ and $ anchor at
  // the line's ends, still case-insensitively. "^$" finds no empty line in end.txt, whose final
  // newline starts no further line. (?P<w>...) named groups are accepted.
  const std::vector<Case> cases = {
      {{{"pattern", "ошибка"}},
       {"notes.txt:1: Ошибка раз", "notes.txt:3: ОШИБКА два", "data/report.csv:1: id,ошибка",
        "@projects/acme/t.csv:1: ошибка в проекте"}},
      {{{"pattern", "ошибка"}, {"include", "*.csv"}}, {"data/report.csv:1: id,ошибка", "@projects/acme/t.csv:1: ошибка в проекте"}},
      {{{"pattern", "^ошибка В проекте$"}}, {"@projects/acme/t.csv:1: ошибка в проекте"}},
      {{{"pattern", "ascii"}, {"include", "  "}}, {"ascii1251.txt:1: plain ascii"}},
      {{{"pattern", "\\d\\d"}}, {"digits.txt:1: числа ٣٤ и ok"}},
      {{{"pattern", "^\\w+: \\w+$"}}, {"digits.txt:2: word: ёжик"}},
      {{{"pattern", "(?P<w>ёжик)"}}, {"digits.txt:2: word: ёжик"}},
      {{{"pattern", "^$"}, {"include", "end.txt"}}, {"совпадений нет"}},
      {{{"pattern", "\\Aabc"}}, {"end.txt:1: abc"}},
      {{{"pattern", "a\\nb"}}, {"совпадений нет"}},
      {{{"pattern", "xy{300}"}}, {"long.txt:1: x" + std::string(299, 'y'), "…[обрезано: ещё 101 символов]"}},
      {{{"pattern", "needle"}}, {"emoji.txt:1: needle 😀"}},
      {{{"pattern", "a\\\\d\\+b"}}, {"quoted.txt:1: a\\d+b"}},
  };
  // Compared as sets, since the order of files in the answer is not fixed here.
  for (const auto& c : cases) EXPECT_EQ(set_of(call(grep_in, c.args)), c.expected) << c.args.dump();
}

TEST_F(FsTools, GrepStopsAtTheLimitAndSkipsLargeFiles) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += i % 2 ? "hit\n" : "\n";
  file(ws / "a" / "many.txt", many);
  file(ws / "b.txt", "hit\n");
  auto lines = lines_of(call(grep_in, {{"pattern", "HIT"}, {"include", "many.txt"}}));
  // All 100 hits are shown with no footer, so the match limit lies above 100.
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines[0], "a/many.txt:2: hit");
  EXPECT_EQ(lines[99], "a/many.txt:200: hit");

  // An empty pattern matches every line, empty ones included; the search ends at 150.
  context.projects.clear();
  stdfs::remove(ws / "b.txt");
  lines = lines_of(call(grep_in, {{"pattern", ""}}));
  ASSERT_EQ(lines.size(), 151u);
  EXPECT_EQ(lines[0], "a/many.txt:1: ");
  EXPECT_EQ(lines[149], "a/many.txt:150: hit");
  EXPECT_EQ(lines[150], "…остановился на 150 совпадениях");

  // exact.txt is exactly 4 MiB and is searched; over.txt is one byte longer and is skipped, so
  // only one file matches.
  std::string exact(4'194'304, 'a');
  exact[0] = 'Z';
  file(ws / "exact.txt", exact);
  file(ws / "over.txt", "Z" + std::string(4'194'304, 'a'));
  // The matching line is cut to 300 characters, "Za" and 298 "a", which leaves 4194304 − 300 =
  // 4194004 noted.
  EXPECT_EQ(set_of(call(grep_in, {{"pattern", "^za"}})), (std::set<std::string>{"exact.txt:1: Za" + std::string(298, 'a'), "…[обрезано: ещё 4194004 символов]"}));
}

TEST_F(FsTools, GrepErrors) {
  // A non-string pattern counts as missing. Regex errors are the engine's texts word for word.
  // When both the pattern and include are bad, the pattern's error is the one reported. Unicode \w
  // repeated 5000 times exceeds the engine's compiled-size limit.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "нет параметра `pattern`"},
      {{{"pattern", 5}}, "нет параметра `pattern`"},
      {{{"pattern", "("}}, "regex parse error:\n    (\n    ^\nerror: unclosed group"},
      {{{"pattern", "a"}, {"include", "[a"}}, "error parsing glob '[a': unclosed character class; missing ']'"},
      {{{"pattern", "("}, {"include", "[a"}}, "regex parse error:\n    (\n    ^\nerror: unclosed group"},
      // Every pattern is read by the engine alone, in its own dialect, with its own texts.
      {{{"pattern", "\\b("}}, "regex parse error:\n    \\b(\n      ^\nerror: unclosed group"},
      {{{"pattern", "(?=x)\\b"}},
       "regex parse error:\n    (?=x)\\b\n    ^^^\n"
       "error: look-around, including look-ahead and look-behind, is not supported"},
      {{{"pattern", "[^\\Wz-a]"}},
       "regex parse error:\n    [^\\Wz-a]\n        ^^^\n"
       "error: invalid character class range, the start must be <= the end"},
      {{{"pattern", "\\w{5000}"}}, "Compiled regex exceeds size limit of 104857600 bytes."},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(call(grep_in, args), "ОШИБКА: " + error) << args.dump();
}

// Word characters, digits, white space and the word boundaries are Unicode ones, in every form a
// pattern can name them, with and without the whole-file search (a CRLF file is searched line by line).
TEST_F(FsTools, GrepClassesAndWordBoundariesAreUnicode) {
  // Each line tests one Unicode rule and is numbered in its trailing comment as the cases below
  // number it.
  const std::vector<std::string> lines = {
      "Ошибка: ошибка в строке",   // 1
      "ошибками",                  // 2
      "мы",                        // 3
      "были",                      // 4
      "_42 ٣٤",                    // 5: "_" is a word character; Arabic-Indic digits
      "ёлка\u00A0ель",             // 6: no-break space
      "x\u2003y",                  // 7: em space
      "и\u0306од",                 // 8: "й" as "и" and a combining mark
      "Straße",                    // 9
  };
  // The same lines are written with LF and with CRLF endings, and each case must give the same
  // line numbers in both files.
  std::string lf, crlf;
  for (const auto& l : lines) {
    lf += l + "\n";
    crlf += l + "\r\n";
  }
  file(ws / "lf.txt", lf);
  file(ws / "crlf.txt", crlf);

  struct Case {
    std::string pattern;
    std::vector<int> lines;
  };
  const std::vector<Case> cases = {
      {"\\bошибка\\b", {1}},
      {"\\bОШИБКА\\b", {1}},
      {"(?-i)\\bОшибка\\b", {1}},
      {"(?-i)\\bошибка:", {}},
      {"^ошибка\\b", {1}},
      {"ошибка\\B", {2}},
      {"ы\\B", {4}},
      {"ы\\b", {3}},
      {"\\Bы", {3, 4}},
      {"\\bод", {}},
      {"\\bи\\x{306}од\\b", {8}},
      {"\\b42\\b", {}},
      {"\\b٣٤\\b", {5}},
      {"\\b\\d+$", {5}},
      {"^\\w+$", {2, 3, 4, 8, 9}},
      {"^[^\\W\\d_]+$", {2, 3, 4, 8, 9}},
      {"^[^\\W\\d_]", {1, 2, 3, 4, 6, 7, 8, 9}},
      {"^[^\\Wа-я]+$", {9}},
      {"^[а-я\\W]+$", {1, 2, 3, 4}},
      {"^\\S+\\s\\S+$", {5, 6, 7}},
      {"ёлка[\\s]ель", {6}},
      {"ёлка[\\W]ель", {6}},
      {"ёлка[^\\S]ель", {6}},
      {"^_\\d+\\s[^\\D]+$", {5}},
      {"^[[:alpha:]]+", {7, 9}},
      {"^[[:alpha:]]+\\b", {7}},
  };
  for (const auto& c : cases) {
    for (const std::string name : {"lf.txt", "crlf.txt"}) {
      std::set<std::string> expected;
      // The expected line is the source line itself, numbered from 1.
      for (int n : c.lines) expected.insert(fmt::format("{}:{}: {}", name, n, lines[n - 1]));
      // A case that lists no lines expects the no-matches text instead.
      if (expected.empty()) expected.insert("совпадений нет");
      EXPECT_EQ(set_of(call(grep_in, {{"pattern", c.pattern}, {"include", name}})), expected)
          << c.pattern << " in " << name;
    }
  }
}

TEST_F(FsTools, GrepDecidesALineOnWhichABoundaryPatternWouldBacktrackWithoutEnd) {
  // A backtracking matcher would try every split of the run of letters from each starting point, 2^40
  // ways: the line is decided all the same, and so are the next line and the other files.
  file(ws / "run.txt", std::string(40, 'a') + "x\nfoo bar\n");
  file(ws / "other.txt", "foo baz\n");
  // In run.txt the letters run straight into "x", with no boundary before it, so only the "foo"
  // lines match.
  EXPECT_EQ(set_of(call(grep_in, {{"pattern", "foo\\b|(a+)+\\bx"}})),
            (std::set<std::string>{"run.txt:2: foo bar", "other.txt:1: foo baz"}));
  file(ws / "run.txt", "ok\n" + std::string(40, 'a') + "!\n");
  EXPECT_EQ(call(grep_in, {{"pattern", "(\\w+)+\\B!|ok"}}), "run.txt:1: ok");
  EXPECT_EQ(call(grep_in, {{"pattern", "(\\w+)+\\b!"}}), "run.txt:2: " + std::string(40, 'a') + "!");
}

// ---------------------------------------------------------------- write and edit

TEST_F(FsTools, WritePutsFilesIntoTheSandboxOnly) {
  file(ws / "exists.md", "old");
  stdfs::create_directories(ws / "docs");
  const std::string tail = ". Файл уже доступен: read видит его, python читает относительным путём";
  struct Case {
    std::string path, content, expected;
    stdfs::path placed;
  };
  // Each copy lands at the same relative path under out, and project paths go under
  // out/@projects/acme. Counts are UTF-8 bytes, so "тест" is 8. Replacing an existing file is
  // noted, and folders, "..", outside paths and the hidden folder are refused.
  const std::vector<Case> cases = {
      {"report.md", "hello", "записано 5 байт в песочницу: report.md" + tail, out / "report.md"},
      {"report.md", "", "записано 0 байт в песочницу: report.md" + tail, out / "report.md"},
      {"charts/notes.md", "тест", "записано 8 байт в песочницу: charts/notes.md" + tail,
       out / "charts" / "notes.md"},
      {"exists.md", "new",
       "записано 3 байт в песочницу: exists.md (при приёмке заменит существующий файл)" + tail,
       out / "exists.md"},
      {"@projects/acme/a.txt", "p", "записано 1 байт в песочницу: @projects/acme/a.txt" + tail,
       out / "@projects" / "acme" / "a.txt"},
      {"", "x", "ОШИБКА: пустой путь", {}},
      {".", "x", "ОШИБКА: пустой путь", {}},
      {"./", "x", "ОШИБКА: пустой путь", {}},
      {"docs", "x", "ОШИБКА: это папка, а не файл: docs", {}},
      {"@projects",
       "x",
       "ОШИБКА: это папка, а не файл: @projects: «@projects» — это подключённые папки, а не файл: читать, "
       "менять и удалять можно только файлы внутри них (@projects/ID/…).",
       {}},
      {"@projects/acme", "x", "ОШИБКА: это папка, а не файл: @projects/acme", {}},
      {"../x", "x", "ОШИБКА: `..` запрещён: ../x", {}},
      {"/etc/passwd", "x", "ОШИБКА: путь вне подключённых папок: /etc/passwd", {}},
      {".kestrune/x", "x", "ОШИБКА: служебная папка .kestrune недоступна", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(write_in, {{"path", c.path}, {"content", c.content}}), c.expected) << c.path;
    // Failing cases place no file, so only successes are checked on disk.
    if (!c.placed.empty()) {
      EXPECT_EQ(slurp(c.placed), c.content) << c.path;
    }
  }
  // write never touches the workspace or project originals.
  EXPECT_EQ(slurp(ws / "exists.md"), "old");
  EXPECT_FALSE(stdfs::exists(proj / "a.txt"));
  // content is required, even though an empty string is accepted, as shown above.
  EXPECT_EQ(call(write_in, {{"path", "x.md"}}), "ОШИБКА: нет параметра `content`");
}

TEST_F(FsTools, WriteDoesNotFollowASandboxLinkOut) {
  stdfs::create_directories(base / "outside");
  // A link in the out folder that leads outside: a write through it must fail and leave outside
  // empty.
  ASSERT_EQ(::symlink((base / "outside").c_str(), (out / "evil").c_str()), 0);
  std::string r = call(write_in, {{"path", "evil/x.txt"}, {"content", "x"}});
  EXPECT_TRUE(r.starts_with("ОШИБКА: ")) << r;
  EXPECT_TRUE(stdfs::is_empty(base / "outside"));
}

TEST_F(FsTools, EditCountsAndReplaces) {
  struct Case {
    std::string text;
    Json args;
    std::string expected, result;
  };
  // Occurrences do not overlap: "aaa" holds "aa" once, which gives "Xa". An empty old_string
  // matches at each place between characters, not bytes, so the four bytes of "аб" give three
  // places. replace_all must be a real boolean; the string "true" counts as unset. Line endings
  // are not translated. Replacing text with itself still counts.
  const std::vector<Case> cases = {
      {"aaa",
       {{"old_string", "aa"}, {"new_string", "X"}},
       "заменено вхождений: 1 в f.txt (копия в песочнице, уже доступна для чтения)",
       "Xa"},
      {"",
       {{"old_string", ""}, {"new_string", "N"}},
       "заменено вхождений: 1 в f.txt (копия в песочнице, уже доступна для чтения)",
       "N"},
      {"аб",
       {{"old_string", ""}, {"new_string", "N"}, {"replace_all", true}},
       "заменено вхождений: 3 в f.txt (копия в песочнице, уже доступна для чтения)",
       "NаNбN"},
      {"аб",
       {{"old_string", ""}, {"new_string", "N"}},
       "ОШИБКА: old_string встречается 3 раз — уточни фрагмент или replace_all",
       ""},
      {"x x",
       {{"old_string", "x"}, {"new_string", "y"}, {"replace_all", "true"}},
       "ОШИБКА: old_string встречается 2 раз — уточни фрагмент или replace_all",
       ""},
      {"x x",
       {{"old_string", "x"}, {"new_string", "y"}, {"replace_all", true}},
       "заменено вхождений: 2 в f.txt (копия в песочнице, уже доступна для чтения)",
       "y y"},
      {"a\r\nb",
       {{"old_string", "a\nb"}, {"new_string", "c"}},
       "ОШИБКА: old_string не найден — перечитай файл и скопируй фрагмент точно",
       ""},
      {"same",
       {{"old_string", "same"}, {"new_string", "same"}},
       "заменено вхождений: 1 в f.txt (копия в песочнице, уже доступна для чтения)",
       "same"},
      {"x", {{"new_string", "y"}}, "ОШИБКА: нет параметра `old_string`", ""},
      {"\xff\xfe",
       {{"old_string", "a"}, {"new_string", "b"}},
       "ОШИБКА: файл «f.txt» не в кодировке UTF-8 — edit меняет только текст в UTF-8: перепиши файл целиком "
       "через "
       "write или измени его через python",
       ""},
      {"\xcf\xf0\xe8\xe2\xe5\xf2",
       {{"old_string", "a"}, {"new_string", "b"}},
       "ОШИБКА: файл «f.txt» не в кодировке UTF-8 — edit меняет только текст в UTF-8: перепиши файл целиком "
       "через "
       "write или измени его через python",
       ""},
  };
  for (const auto& c : cases) {
    // Each case starts with no prepared copy, so the edit builds on the workspace file.
    stdfs::remove(out / "f.txt");
    file(ws / "f.txt", c.text);
    Json args = c.args;
    args["path"] = "f.txt";
    EXPECT_EQ(call(edit_in, args), c.expected) << c.args.dump();
    if (!c.result.empty()) {
      EXPECT_EQ(slurp(out / "f.txt"), c.result) << c.args.dump();
    }
    // edit never changes the user's file.
    EXPECT_EQ(slurp(ws / "f.txt"), c.text);
  }
}

TEST_F(FsTools, EditBuildsOnThePreparedCopy) {
  file(ws / "doc.md", "one two");
  file(out / "doc.md", "three four");
  // With a prepared copy present, edit works on that copy, so text found only in the user's file
  // is not found.
  EXPECT_EQ(call(edit_in, {{"path", "doc.md"}, {"old_string", "one"}, {"new_string", "1"}}),
            "ОШИБКА: old_string не найден — перечитай файл и скопируй фрагмент точно");
  EXPECT_EQ(call(edit_in, {{"path", "doc.md"}, {"old_string", "four"}, {"new_string", "4"}}),
            "заменено вхождений: 1 в doc.md (копия в песочнице, уже доступна для чтения)");
  EXPECT_EQ(slurp(out / "doc.md"), "three 4");
  EXPECT_EQ(slurp(ws / "doc.md"), "one two");
  // Editing a file that exists nowhere is refused.
  EXPECT_EQ(call(edit_in, {{"path", "none.md"}, {"old_string", "a"}, {"new_string", "b"}}), "ОШИБКА: файла нет: none.md");
}

// ---------------------------------------------------------------- delete

TEST_F(FsTools, DeleteMovesThePreparedCopyFirstThenTheFile) {
  file(ws / "notes" / "a.md", "mine");
  file(out / "notes" / "a.md", "prepared");
  file(out / "only.md", "prepared");
  // Trash names are two digit runs joined by "-", then "_" and the file's name.
  const std::regex first(R"(notes/a\.md перемещён в корзину \(из песочницы\): \d+-\d+_a\.md)");
  const std::regex second(R"(notes/a\.md перемещён в корзину: \d+-\d+_a\.md)");
  // The first delete takes the prepared copy and leaves the user's file.
  std::string r = call(delete_in, {{"path", "notes/a.md"}});
  EXPECT_TRUE(std::regex_match(r, first)) << r;
  EXPECT_EQ(slurp(ws / "notes" / "a.md"), "mine");
  // The second delete finds no copy and moves the user's file itself.
  r = call(delete_in, {{"path", "notes/a.md"}});
  EXPECT_TRUE(std::regex_match(r, second)) << r;
  EXPECT_FALSE(stdfs::exists(ws / "notes" / "a.md"));
  EXPECT_EQ(call(delete_in, {{"path", "notes/a.md"}}), "ОШИБКА: файла нет: notes/a.md");
  r = call(delete_in, {{"path", "only.md"}});
  EXPECT_TRUE(r.starts_with("only.md перемещён в корзину (из песочницы): ")) << r;
  // Three entries reached the trash: two copies and one user file.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(session::trash_dir(ws)), stdfs::directory_iterator()), 3);
}

TEST_F(FsTools, DeleteRefusals) {
  file(ws / "node_modules" / "a.js", "x");
  file(ws / "src" / "node_modules" / "a.js", "x");
  file(ws / ".GIT" / "config", "x");
  file(proj / ".git" / "config", "x");
  // Service names block deletion as the first part of a workspace path, in that exact case.
  // target/out.bin does not exist, yet the service refusal comes before the existence check.
  // Folders, a connected one included, are refused as non-files.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "ОШИБКА: нельзя удалить корень"},
      {"node_modules/a.js", "ОШИБКА: служебная папка"},
      {".git/config", "ОШИБКА: служебная папка"},
      {"target/out.bin", "ОШИБКА: служебная папка"},
      {"@projects/acme", "ОШИБКА: удаляются только файлы"},
      {"src", "ОШИБКА: удаляются только файлы"},
      {"../x", "ОШИБКА: `..` запрещён: ../x"},
      {"missing.txt", "ОШИБКА: файла нет: missing.txt"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(call(delete_in, {{"path", path}}), expected) << path;
  // A service name deeper down, in another letter case or inside a connected folder does not block
  // deletion.
  for (std::string path : {"src/node_modules/a.js", ".GIT/config", "@projects/acme/.git/config"}) {
    std::string r = call(delete_in, {{"path", path}});
    EXPECT_TRUE(r.starts_with(path + " перемещён в корзину: ")) << r;
  }
  // A request without path is refused before any lookup.
  EXPECT_EQ(call(delete_in, Json::object()), "ОШИБКА: нет параметра `path`");
}

}  // namespace
}  // namespace kestrune::tools::fs
