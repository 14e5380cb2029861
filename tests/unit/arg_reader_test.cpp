// The one reader of the tools' arguments and what reads through it: every path, name and pattern a
// tool takes is held to the system's lengths and read back from the one name form before any body
// runs; a trimmed end never reaches a twin; glob finds a shown name with glob signs in it; grep and
// glob say a connected folder gone away; the skill tool's names and base dir lead to their own skill.
#include "tools/mod/arg_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "session/review.hpp"
#include "test_support.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/fs/support.hpp"
#include "tools/skill/skill_tool.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools {
namespace {

using json::Json;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;
namespace stdfs = std::filesystem;

std::string answer(const Result<std::string>& r) {
  return r ? *r : "ОШИБКА: " + r.error();
}

// A path of `bytes` bytes made of names of at most 100 bytes.
std::string path_of(std::size_t bytes, const std::string& unit = "a") {
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out += '/';
    const std::size_t room = std::min<std::size_t>(100, bytes - out.size());
    for (std::size_t i = 0; i < room; ++i) out += unit;
  }
  return out;
}

std::string too_long_path(std::size_t n) {
  return "Слишком длинный путь: в нём " + std::to_string(n) +
         " байт, а система принимает пути не длиннее 4095 байт. Выбери путь короче.";
}
std::string too_long_pattern(std::size_t n) {
  return "Слишком длинный шаблон: в нём " + std::to_string(n) +
         " байт, а принимаются шаблоны не длиннее 4096 байт. Сократи шаблон.";
}

TEST(ToolArgReader, HoldsEveryDeclaredArgumentToItsLimitsWithoutRepeatingIt) {
  struct Case {
    std::string tool;
    Json args;
    std::string refusal;  // "" when the reader takes it
  };
  // path_of(4095) with every letter written as its escape: four times as long as the path it reads as.
  const std::string escaped_4095 = [] {
    std::string s;
    for (char c : path_of(4095)) s += c == '/' ? std::string("/") : std::string("\\x61");
    return s;
  }();
  const std::vector<Case> cases = {
      {"read", {{"path", "a.txt"}}, ""},
      {"read", {{"path", path_of(4095)}}, ""},
      {"read", {{"path", "  " + path_of(4095) + " \t"}}, ""},  // the ends trimmed as the path rules trim
      {"read", {{"path", escaped_4095}}, ""},                  // read back first: 4,095 bytes
      {"read", {{"path", escaped_4095 + "\\x61"}}, too_long_path(4096)},
      {"read", {{"path", path_of(4096)}}, too_long_path(4096)},
      {"list", {{"path", path_of(65536)}}, too_long_path(65536)},
      {"write", {{"path", path_of(32000)}, {"content", std::string(65536, 'x')}}, too_long_path(32000)},
      {"edit", {{"path", "/" + path_of(65535)}}, too_long_path(65536)},
      {"delete",
       {{"path", std::string(256, 'n')}},
       "Слишком длинное имя файла «" + std::string(256, 'n') +
           "»: в нём 256 байт, а файловая система принимает имена не "
           "длиннее 255 байт. Выбери имя короче."},
      {"read", {{"path", "a\\x00b"}}, "недопустимый путь: a\\x00b — "},
      {"media", {{"image", path_of(5000)}}, too_long_path(5000)},
      {"glob", {{"pattern", std::string(4096, '?')}}, ""},
      {"glob", {{"pattern", std::string(65536, '?')}}, too_long_pattern(65536)},
      {"grep", {{"pattern", std::string(4096, 'a')}}, ""},
      {"grep", {{"pattern", std::string(16384, 'a')}}, too_long_pattern(16384)},
      {"grep", {{"pattern", "x"}, {"include", std::string(65536, '*')}}, too_long_pattern(65536)},
      {"skill", {{"name", std::string(255, 's')}}, ""},
      {"skill",
       {{"name", std::string(256, 's')}},
       "Слишком длинное имя: в нём 256 байт, а имя не может быть длиннее 255 байт. Выбери имя короче."},
      {"skill", {{"name", std::string("a\0b", 3)}}, "недопустимое имя навыка: a\\x00b — "},
      {"skill", {{"name", " pdf" + std::string(254, ' ')}}, ""},
      {"memory",
       {{"scope", "global" + std::string(65536, ' ')}},
       "Слишком длинное имя: в нём 65542 байт, а имя не может быть длиннее 255 байт. Выбери имя короче."},
      {"skill", {{"query", std::string(65536, 'q')}}, ""},  // words to search for, no name
      {"read", {{"path", 5}}, ""},                          // another type: the body words it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump().substr(0, 80));
    auto read = read_declared_args(c.tool, c.args);
    if (c.refusal.empty()) {
      EXPECT_TRUE(read) << read.error().substr(0, 300);
      continue;
    }
    ASSERT_FALSE(read);
    if (c.refusal.ends_with(" — "))
      EXPECT_TRUE(read.error().starts_with(c.refusal)) << read.error();
    else
      EXPECT_EQ(read.error(), c.refusal);
    EXPECT_LT(read.error().size(), 1000u);  // never the argument whole
  }
}

// A call's context with nothing behind it: the reader's tests never reach a workspace.
struct Bare {
  session::WorkspaceContext workspace;
  state::Skills skills;
  state::MemoryPaths memory;
  std::atomic<bool> stop{false};
  ToolContext context{workspace, skills,       "s",          memory,      "system",
                      stop,      std::nullopt, std::nullopt, std::nullopt};
};

TEST(ToolArgReader, NoBodyRunsOnWhatTheReaderRefuses) {
  static int runs = 0;
  ToolDef def{"glob", "", nullptr, [](const ToolContext&, const ToolArgs&) -> Result<std::string> {
                ++runs;
                return std::string("ran");
              }};
  Bare bare;
  const ToolContext& context = bare.context;
  EXPECT_EQ(answer(call_tool(def, context, {{"pattern", std::string(65536, '?')}})),
            "ОШИБКА: " + too_long_pattern(65536));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(answer(call_tool(def, context, {{"pattern", "*.md"}})), "ran");
  EXPECT_EQ(runs, 1);
}

// Every declared argument of every tool, walked from the table, reaches its body as the reader read it:
// a path as its bytes with its end white space apart, a name or a pattern as given; the plain arguments
// the body sees hold no declared key (so its text cannot be read there), and a key the table does not
// declare for the tool cannot be asked for as a read value.
TEST(ToolArgReader, EveryDeclaredValueReachesItsBodyReadAndNeverAsText) {
  struct Seen {
    std::string key;
    Result<ToolValue> value = fail("not run");
    Json plain;
    Result<ToolValue> undeclared = fail("not run");
  };
  static Seen seen;
  Bare bare;
  const ToolContext& context = bare.context;
  for (const auto& d : declared_args()) {
    SCOPED_TRACE(std::string(d.tool) + "." + std::string(d.key));
    const bool path = d.kind == ArgKind::Path;
    const std::string text = path ? "d\\xFF/n.txt " : "n\\x41me";
    ToolDef def{std::string(d.tool), "", nullptr,
                [](const ToolContext&, const ToolArgs& args) -> Result<std::string> {
                  seen.value = args.one(seen.key);
                  seen.plain = args.plain();
                  seen.undeclared = args.one("extra");
                  return std::string("ran");
                }};
    seen = Seen{};
    seen.key = std::string(d.key);
    ASSERT_EQ(answer(call_tool(def, context, {{std::string(d.key), text}, {"extra", "x"}})), "ran");
    ASSERT_TRUE(seen.value) << seen.value.error();
    EXPECT_EQ(seen.value->raw, path ? "d\xFF/n.txt" : text);
    EXPECT_EQ(seen.value->back, path ? " " : "");
    if (path) {
      EXPECT_EQ(seen.value->form(), text);
    }
    EXPECT_EQ(seen.plain, (Json{{"extra", "x"}}));
    EXPECT_EQ(answer(fs::arg_str(seen.plain, d.key)), "ОШИБКА: нет параметра `" + std::string(d.key) + "`");
    ASSERT_FALSE(seen.undeclared);
    EXPECT_NE(seen.undeclared.error().find("не объявлен"), std::string::npos) << seen.undeclared.error();
    // Of another type, the key leaves the plain arguments all the same, and reads as missing.
    seen = Seen{};
    seen.key = std::string(d.key);
    ASSERT_EQ(answer(call_tool(def, context, {{std::string(d.key), 7}})), "ran");
    EXPECT_EQ(seen.plain, Json::object());
    ASSERT_FALSE(seen.value);
    EXPECT_EQ(seen.value.error(), "нет параметра `" + std::string(d.key) + "`");
  }
}

// Every declared argument of every tool, walked from the table: a text far over any limit, the same
// with a NUL after it (the NUL's refusal used to quote it whole), and a short one with a NUL. Each is
// refused, or taken, in a short answer, and a refused call's arguments are kept cut, as valid JSON.
TEST(ToolArgReader, EveryDeclaredArgumentIsAnsweredShortlyAndKeptCut) {
  const std::string long_text = path_of(2u << 20);
  for (const auto& d : declared_args()) {
    for (const std::string& value : {long_text, long_text + std::string(1, '\0'), std::string("a\0b", 3)}) {
      SCOPED_TRACE(std::string(d.tool) + "." + std::string(d.key) + " of " + std::to_string(value.size()));
      const Json args = {{std::string(d.key), value}};
      auto read = read_declared_args(d.tool, args);
      if (value.size() > 1000) {
        ASSERT_FALSE(read);
        const std::string text = Json{{std::string(d.key), value}}.dump();
        auto kept = cut_refused_arguments(d.tool, text);
        ASSERT_TRUE(kept.has_value());
        EXPECT_LT(kept->size(), 1000u);
        auto back = Json::parse(*kept);
        EXPECT_NE(back[std::string(d.key)].get<std::string>().find("[обрезано: всего "), std::string::npos);
      }
      if (!read) {
        EXPECT_LT(read.error().size(), 1000u) << read.error().substr(0, 300);
      }
    }
  }
  // A call the reader takes is kept whole, however long its plain text.
  const std::string written = Json{{"path", "a.txt"}, {"content", std::string(65536, 'x')}}.dump();
  EXPECT_EQ(cut_refused_arguments("write", written), std::nullopt);
}

// A new string argument must be sorted: read as a path, name or pattern, or listed as plain text.
TEST(ToolArgReader, EveryStringArgumentOfEverySchemaIsDeclaredOrPlain) {
  std::set<std::pair<std::string, std::string>> known;
  for (const auto& d : declared_args()) known.emplace(d.tool, d.key);
  for (const auto& [tool, key] : plain_text_args()) known.emplace(tool, key);
  for (const auto& def : all_tools()) {
    const Json schema = def.schema ? def.schema() : Json::object();
    if (!schema.contains("properties")) continue;
    for (const auto& [key, property] : schema["properties"].items()) {
      if (property.value("type", "") != "string") continue;
      EXPECT_TRUE(known.contains({def.name, key}))
          << def.name << "." << key << " is neither declared nor plain";
    }
  }
}

class ReadThrough : public ::testing::Test {
 protected:
  void SetUp() override {
    base = stdfs::canonical(tmp.path());
    ws = base / "ws";
    proj = base / "proj";
    stdfs::create_directories(ws);
    stdfs::create_directories(proj);
    context.root = ws;
    context.session = "S1";
    context.projects = {{"p", proj.string()}};
    out = session::sandbox_out_dir(context);
    stdfs::create_directories(out);
  }

  TempDir tmp;
  stdfs::path base, ws, proj, out;
  session::WorkspaceContext context;
};

// The workspace holds "twin.txt" and "twin.txt " (and the same below a folder and among the prepared
// files): a path whose end white space the rules trim never reaches the other one.
TEST_F(ReadThrough, ATrimmedEndNeverReachesItsTwin) {
  spit(ws / "twin.txt", "plain");
  spit(ws / "twin.txt ", "with a space");
  stdfs::create_directories(ws / "d");
  spit(ws / "d" / "x", "x");
  spit(ws / "lead.txt", "plain");
  spit(ws / " lead.txt", "leading");
  stdfs::create_directories(ws / "dir");
  stdfs::create_directories(ws / "dir ");
  spit(out / "prep.md", "prepared");
  spit(out / "prep.md\t", "prepared with a tab");
  using Tool = Result<std::string> (*)(const session::WorkspaceContext&, const Json&);
  Tool read = [](const session::WorkspaceContext& c, const Json& a) { return fs::read_in(c, {}, a); };
  struct Case {
    Tool tool;
    Json args;
    std::string twin;  // the shown name the refusal gives
  };
  const std::vector<Case> cases = {
      {read, {{"path", "twin.txt "}}, "twin.txt\\x20"},
      {fs::delete_in, {{"path", "twin.txt "}}, "twin.txt\\x20"},
      {fs::write_in, {{"path", "twin.txt "}, {"content", "new"}}, "twin.txt\\x20"},
      {fs::edit_in, {{"path", "twin.txt "}, {"old_string", "plain"}, {"new_string", "x"}}, "twin.txt\\x20"},
      {read, {{"path", " lead.txt"}}, "\\x20lead.txt"},
      {fs::list_in, {{"path", "dir "}}, "dir\\x20"},
      {read, {{"path", ws.string() + "/twin.txt "}}, "twin.txt\\x20"},
      {read, {{"path", "prep.md\t"}}, "prep.md\\x09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::string got = answer(c.tool(context, c.args));
    EXPECT_TRUE(got.starts_with("ОШИБКА: путь «")) << got;
    EXPECT_NE(got.find("пиши путь так: " + c.twin + ";"), std::string::npos) << got;
  }
  // Nothing moved or changed; the escaped name reaches the twin, the plain one its own file.
  EXPECT_EQ(slurp(ws / "twin.txt"), "plain");
  EXPECT_EQ(slurp(ws / "twin.txt "), "with a space");
  EXPECT_FALSE(stdfs::exists(out / "twin.txt"));
  EXPECT_NE(answer(fs::read_in(context, {}, {{"path", "twin.txt\\x20"}})).find("with a space"),
            std::string::npos);
  EXPECT_NE(answer(fs::read_in(context, {}, {{"path", "twin.txt"}})).find("plain"), std::string::npos);
  // With no twin the trim still helps: a stray space reaches the file.
  EXPECT_NE(answer(fs::read_in(context, {}, {{"path", "d/x "}})).find("1| x"), std::string::npos);
}

TEST_F(ReadThrough, TwoWritesOfANameAndItsTrimmedFormAreNeverOneFileWithoutAWord) {
  const std::string first = answer(fs::write_in(context, {{"path", "report.txt"}, {"content", "one"}}));
  EXPECT_EQ(first.find("отброшены"), std::string::npos) << first;
  const std::string second = answer(fs::write_in(context, {{"path", "report.txt "}, {"content", "two"}}));
  EXPECT_NE(second.find("пробельные символы по краям пути отброшены: записан «report.txt»"),
            std::string::npos)
      << second;
  // Once the name with the space is an entry of its own, the plain name no longer leads there silently.
  spit(out / "other.txt ", "spaced");
  const std::string third = answer(fs::write_in(context, {{"path", "other.txt "}, {"content", "three"}}));
  EXPECT_NE(third.find("other.txt\\x20"), std::string::npos) << third;
  EXPECT_EQ(slurp(out / "other.txt "), "spaced");
}

TEST_F(ReadThrough, GlobFindsAShownNameWithGlobSignsAndReadsBackslashesAsTheReader) {
  spit(ws / "Отчёт [финал].docx", "a");
  spit(ws / "Отчёт ф.docx", "b");
  spit(ws / "star*", "c");
  stdfs::create_directories(ws / "dir");
  spit(ws / "dir" / "f.md", "d");
  spit(ws / "dir\\f.md", "e");
  spit(ws / "a*b.txt", "f");
  stdfs::create_directories(ws / "a");
  spit(ws / "a" / "xb.txt", "g");
  spit(ws / "[1].txt", "h");
  // Names the glob syntax cannot read at all.
  spit(ws / "unbal[.txt", "i");
  spit(ws / "unbal{.txt", "j");
  spit(ws / "rng[2-1].txt", "k");
  struct Case {
    std::string pattern;
    std::set<std::string> found;
  };
  const std::vector<Case> cases = {
      {"Отчёт [финал].docx", {"Отчёт [финал].docx", "Отчёт ф.docx"}},
      {"Отчёт [[]финал].docx", {"Отчёт [финал].docx"}},
      {"star*", {"star*"}},
      {"dir\\f.md", {"dir/f.md"}},       // a lone backslash is a "/", as the reader takes it
      {"dir\\\\f.md", {"dir\\\\f.md"}},  // an escaped one is the name's own
      // A backslash before a glob sign makes it the sign itself; no shown name holds one there.
      {"dir\\*.md", {"ничего не найдено"}},
      {"a\\*b.txt", {"a*b.txt"}},
      {"a*b.txt", {"a*b.txt", "a/xb.txt"}},
      {"\\[1\\].txt", {"[1].txt"}},
      {"[\\[]1].txt", {"[1].txt"}},
      // A shown name that makes no glob finds its file; a pattern that makes none and names nothing is
      // said to be unreadable.
      {"unbal[.txt", {"unbal[.txt"}},
      {"unbal{.txt", {"unbal{.txt"}},
      {"rng[2-1].txt", {"rng[2-1].txt"}},
      {"none[.txt", {"ОШИБКА: error parsing glob 'none[.txt': unclosed character class; missing ']'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::string got = answer(fs::glob_in(context, {{"pattern", c.pattern}}));
    std::set<std::string> lines;
    std::size_t start = 0;
    while (start <= got.size()) {
      std::size_t nl = got.find('\n', start);
      if (nl == std::string::npos) nl = got.size();
      lines.insert(got.substr(start, nl - start));
      start = nl + 1;
    }
    EXPECT_EQ(lines, c.found) << got;
  }
}

// A connected folder gone away: grep and glob say so in the words list and read use, never that
// nothing matched.
TEST_F(ReadThrough, GrepAndGlobInAConnectedFolderGoneAwaySaySo) {
  spit(proj / "data.csv", "needle\n");
  spit(ws / "here.txt", "needle\n");
  stdfs::remove_all(proj);
  const std::string gone = "папка недоступна: " + proj.string() + ": Нет такого файла или папки (os error 2)";
  EXPECT_EQ(answer(fs::list_in(context, {{"path", "@projects/p"}})), "ОШИБКА: " + gone);
  EXPECT_EQ(answer(fs::glob_in(context, {{"pattern", "@projects/p/**"}})), "ОШИБКА: " + gone);
  EXPECT_EQ(answer(fs::grep_in(context, {{"pattern", "nothing-like-it"}})), "ОШИБКА: " + gone);
  // What the other folders hold is still found, with the gone folder said after it.
  EXPECT_EQ(answer(fs::glob_in(context, {{"pattern", "*.txt"}})), "here.txt\n…" + gone);
  EXPECT_EQ(answer(fs::grep_in(context, {{"pattern", "needle"}})), "here.txt:1: needle\n…" + gone);
}

class SkillReadThrough : public ReadThrough {
 protected:
  stdfs::path add(const std::string& folder, const std::string& name) {
    stdfs::path dir = base / "skills" / folder;
    stdfs::create_directories(dir);
    spit(dir / "SKILL.md", "body of " + kestrune::fs::shown_name(folder) + "\n");
    skills.list.write([&](auto& list) { list.push_back({name, "d", dir, dir / "SKILL.md"}); });
    return dir;
  }
  std::string call(const char* tool, const Json& args) {
    ToolContext ctx{context, skills, "S1", memory, "system", stop, std::nullopt, std::nullopt, std::nullopt};
    for (const auto& def : all_tools())
      if (def.name == tool) return answer(call_tool(def, ctx, args));
    return "no tool";
  }
  state::Skills skills;
  state::MemoryPaths memory;
  std::atomic<bool> stop{false};
};

// A listed name leads to its own skill: a header's "pdf" + U+200B is not the folder shown as
// "pdf\xE2\x80\x8B", whichever comes first in the list.
TEST_F(SkillReadThrough, AListedNameLoadsItsOwnSkill) {
  add("pdf\xE2\x80\x8B", "pdf\\xE2\\x80\\x8B");
  add("by-header", "pdf\xE2\x80\x8B");
  EXPECT_NE(call("skill", {{"name", "pdf\xE2\x80\x8B"}}).find("body of by-header"), std::string::npos);
  EXPECT_NE(call("skill", {{"name", "pdf\\xE2\\x80\\x8B"}}).find("body of pdf\\xE2\\x80\\x8B"),
            std::string::npos);
}

// The base dir as the skill tool shows it, with a listed file after it, reads that very file: never a
// folder named as the escaped text, and files listed as one list no comma splits.
TEST_F(SkillReadThrough, TheShownBaseDirLeadsIntoTheSkillsOwnFolder) {
  for (const std::string folder : {"end ", "caf\x65\xCC\x81", "bad\xFFname", "back\\slash"}) {
    SCOPED_TRACE(folder);
    const stdfs::path dir = add(folder, "s-" + std::to_string(folder.size()) + folder.substr(0, 1));
    spit(dir / "ref.md", "the skill's own\n");
    spit(dir / "x, y.md", "comma\n");
    const std::string shown = kestrune::fs::shown_name(dir.native());
    // A folder literally named as the shown text, with a file of the same name in it.
    if (shown != dir.native()) {
      stdfs::create_directories(stdfs::path(shown));
      spit(stdfs::path(shown) / "ref.md", "another folder's\n");
    }
    const std::string loaded =
        call("skill", {{"name", "s-" + std::to_string(folder.size()) + folder.substr(0, 1)}});
    EXPECT_NE(loaded.find("base dir: " + shown + "\n"), std::string::npos) << loaded;
    EXPECT_NE(loaded.find("x\\x2C y.md"), std::string::npos) << loaded;
    EXPECT_EQ(call("read", {{"path", shown + "/ref.md"}}), "    1| the skill's own\n");
    EXPECT_EQ(call("read", {{"path", shown + "/x\\x2C y.md"}}), "    1| comma\n");
  }
}

// Skill names and skill files follow the trimmed-end rule: a name with end white space beside its
// trimmed twin is refused, with the shown name that reaches each ("pdf\x20" for the folder "pdf "), a
// stray space still finds its skill where no twin has it, and a file named with end white space beside
// its twin is refused as the workspace refuses it.
TEST_F(SkillReadThrough, NamesAndFilesNeverTrimOntoATwin) {
  const stdfs::path plain = add("pdf", "pdf");
  add("pdf ", "pdf\\x20");
  add("docx", "docx");
  EXPECT_TRUE(call("skill", {{"name", "pdf "}}).starts_with("ОШИБКА: имя навыка «pdf » неоднозначно"));
  EXPECT_NE(call("skill", {{"name", "pdf\\x20"}}).find("body of pdf\\x20\n"), std::string::npos);
  EXPECT_NE(call("skill", {{"name", "pdf"}}).find("body of pdf\n"), std::string::npos);
  EXPECT_NE(call("skill", {{"name", "docx "}}).find("body of docx\n"), std::string::npos);
  spit(plain / "ok.md", "plain\n");
  spit(plain / "ok.md ", "spaced\n");
  const std::string base = kestrune::fs::shown_name(plain.native());
  call("skill", {{"name", "pdf"}});
  const std::string twin = call("read", {{"path", base + "/ok.md "}});
  EXPECT_TRUE(twin.starts_with("ОШИБКА: путь «")) << twin;
  EXPECT_NE(twin.find("пиши путь так: " + base + "/ok.md\\x20;"), std::string::npos) << twin;
  EXPECT_EQ(call("read", {{"path", base + "/ok.md\\x20"}}), "    1| spaced\n");
  EXPECT_EQ(call("read", {{"path", base + "/ok.md"}}), "    1| plain\n");
}

// One path in the one name form (a byte that is no UTF-8 as \xFF, an end space that belongs to the
// name as \x20, beside its twin without it) reaches the very same entry through every tool that takes
// a path, and its twin through none.
TEST_F(SkillReadThrough, EveryPathToolReachesTheEntryItsShownPathNames) {
  stdfs::create_directories(ws / "d\xFF");
  spit(ws / "d\xFF/n.txt ", "spaced\n");
  spit(ws / "d\xFF/n.txt", "plain\n");
  const std::string shown = "d\\xFF/n.txt\\x20";
  const stdfs::path prepared = out / "d\xFF/n.txt ";
  struct Step {
    const char* tool;
    Json args;
    std::string answer_has;
    std::optional<std::string> prepared;  // the prepared copy's text after the step; none: no copy
  };
  const std::vector<Step> steps = {
      {"read", {{"path", shown}}, "    1| spaced\n", std::nullopt},
      {"list", {{"path", "d\\xFF"}}, "n.txt\\x20  (7 B)", std::nullopt},
      {"glob", {{"pattern", shown}}, shown, std::nullopt},
      {"edit",
       {{"path", shown}, {"old_string", "spaced"}, {"new_string", "edited"}},
       "заменено вхождений: 1",
       "edited\n"},
      {"read", {{"path", " " + shown}}, "    1| edited\n", "edited\n"},
      {"write", {{"path", shown}, {"content", "written\n"}}, "", "written\n"},
      {"delete", {{"path", shown}}, "перемещён в корзину (из песочницы)", std::nullopt},
      {"delete", {{"path", shown}}, "перемещён в корзину", std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.tool) + " " + step.args.dump());
    const std::string got = call(step.tool, step.args);
    EXPECT_FALSE(got.starts_with("ОШИБКА")) << got;
    EXPECT_NE(got.find(step.answer_has), std::string::npos) << got;
    if (step.prepared)
      EXPECT_EQ(slurp(prepared), *step.prepared);
    else
      EXPECT_FALSE(stdfs::exists(prepared));
  }
  EXPECT_FALSE(stdfs::exists(ws / "d\xFF/n.txt "));
  EXPECT_EQ(slurp(ws / "d\xFF/n.txt"), "plain\n");
}

// The skill tool's suggestions are one list of names: "rep, ort" beside "rep" and "ort" reads as
// three names, not four.
TEST_F(SkillReadThrough, SuggestionsAreOneListOfNames) {
  add("a", "rep, ort");
  add("b", "rep");
  add("c", "ort");
  const std::string got = call("skill", {{"name", "rep ort zzz"}});
  const std::string similar = "Похожие: ";
  const std::size_t at = got.find(similar);
  ASSERT_NE(at, std::string::npos) << got;
  std::string list = got.substr(at + similar.size());
  list = list.substr(0, list.find(". "));
  EXPECT_EQ(list, "rep\\x2C ort, rep, ort") << got;
}

}  // namespace
}  // namespace kestrune::tools
