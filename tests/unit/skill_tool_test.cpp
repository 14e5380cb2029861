// The `skill` tool against skills written into a scratch folder and put straight into the skill
// list: loading by name, searching, the file list of a skill's folder, and the error texts.
#include "tools/skill/skill_tool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "session/hidden_folder.hpp"
#include "skills/scan.hpp"
#include "test_support.hpp"
#include "tools/mod/tool.hpp"
#include "tools/skill/skill_lookup.hpp"

namespace kestrune::tools::skill {
namespace {

using json::Json;
using kestrune::testing::finishes_within;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;
namespace stdfs = std::filesystem;

std::string answer(const Result<std::string>& r) {
  return r ? *r : "ОШИБКА: " + r.error();
}

std::set<std::string> split_names(const std::string& joined) {
  std::set<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = joined.find(", ", start);
    out.insert(joined.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 2;
  }
}

class SkillTool : public ::testing::Test {
 protected:
  void SetUp() override { root = stdfs::canonical(tmp.path()); }

  // A skill folder NAME holding SKILL.md with `text`, added at the end of the list.
  stdfs::path add(const std::string& name, const std::string& description,
                  const std::string& text = "body\n") {
    stdfs::path dir = root / "skills" / name;
    stdfs::create_directories(dir);
    spit(dir / "SKILL.md", text);
    skills.list.write([&](auto& list) { list.push_back({name, description, dir, dir / "SKILL.md"}); });
    return dir;
  }

  void file(const stdfs::path& p, const std::string& bytes = "x") {
    stdfs::create_directories(p.parent_path());
    spit(p, bytes);
  }

  std::string call(const Json& args) {
    ToolContext context{workspace, skills,       "s",          memory,      "system",
                        stop,      std::nullopt, std::nullopt, std::nullopt};
    auto read = read_tool_args("skill", args);
    if (!read) return answer(fail(read.error()));
    return answer(skill_execute(context, *read));
  }

  // The "files: " line of a loaded skill.
  std::string files_line(const std::string& name) {
    std::string out = call({{"name", name}});
    std::size_t at = out.find("\nfiles: ");
    if (at == std::string::npos) return "no files line in: " + out;
    at += 8;
    return out.substr(at, out.find('\n', at) - at);
  }

  TempDir tmp;
  stdfs::path root;
  session::WorkspaceContext workspace{"/nonexistent", {}, std::nullopt};
  state::Skills skills;
  state::MemoryPaths memory{"/nonexistent/MEMORY.md", std::nullopt};
  std::atomic<bool> stop{false};
};

TEST_F(SkillTool, LoadsByNameAndSearchesByKeywords) {
  // In the order a scan leaves them: by the lower-cased names.
  add("empty", "");
  stdfs::path pdf =
      add("pdf", "Work with PDF files: merge, split", "---\nname: pdf\n---\n# PDF\nUse pypdf.\n");
  add("Research", "Deep research with sources");
  add("xlsx", "Spreadsheets и Таблицы");

  const std::string pdf_loaded = "# skill: pdf\nbase dir: " + pdf.string() +
                                 "\nfiles: \u2014\n\n---\nname: pdf\n---\n# PDF\nUse pypdf.\n";
  struct Case {
    Json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Json::object(), "ОШИБКА: укажи name или query"},
      {{{"name", " \t "}}, "ОШИБКА: укажи name или query"},
      {{{"name", 5}, {"query", Json::array({"pdf"})}}, "ОШИБКА: укажи name или query"},
      {Json::array({"pdf"}), "ОШИБКА: укажи name или query"},
      {{{"name", "pdf"}}, pdf_loaded},
      {{{"name", " PDF\n"}}, pdf_loaded},
      {{{"name", "pdf"}, {"query", "sources"}}, pdf_loaded},
      {{{"name", "RESEARCH"}},
       "# skill: Research\nbase dir: " + (root / "skills" / "Research").string() +
           "\nfiles: \u2014\n\nbody\n"},
      // Blank names fall to the query.
      {{{"name", ""}, {"query", "sources"}}, "- Research: Deep research with sources"},
      {{{"name", "nope zzz"}}, "ОШИБКА: скила `nope zzz` нет. Похожие: \u2014"},
      // The query is ignored once a name is given, found or not.
      {{{"name", "nope"}, {"query", "pdf"}}, "ОШИБКА: скила `nope` нет. Похожие: \u2014"},
      {{{"name", " split таблицы "}}, "ОШИБКА: скила ` split таблицы ` нет. Похожие: pdf, xlsx"},
      // Matches inside longer words and across Cyrillic case; an empty description leaves a blank.
      {{{"query", "ТАБЛИЦ"}}, "- xlsx: Spreadsheets и Таблицы"},
      {{{"query", "mpt"}}, "- empty: "},
      // A word given twice counts twice; more words found beat the list order.
      {{{"query", "pdf research  research"}},
       "- Research: Deep research with sources\n- pdf: Work with PDF files: merge, split"},
      // Equal scores keep the list order.
      {{{"query", "s"}},
       "- pdf: Work with PDF files: merge, split\n- Research: Deep research with sources\n"
       "- xlsx: Spreadsheets и Таблицы"},
      {{{"query", "zzz"}}, "ничего не найдено"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args), c.expected) << c.args.dump();
}

// Skills named by their folders, whose names differ only where it cannot be seen: each shown name, in
// any spelling of its bytes, loads exactly its own skill.
TEST_F(SkillTool, EachShownFolderNameLoadsItsOwnSkill) {
  const std::vector<std::string> folders = {"pdf", "pdf ", "a\xFF", "a\xEF\xBF\xBD", "tail\\", "caf\xC3\xA9"};
  for (std::size_t k = 0; k < folders.size(); ++k) {
    stdfs::create_directories(root / "found" / folders[k]);
    spit(root / "found" / folders[k] / "SKILL.md", fmt::format("# Plain\nbody {}\n", k));
  }
  for (auto& s : kestrune::skills::find_skills({root / "found"}, std::nullopt)) {
    skills.list.write([&](auto& list) { list.push_back({s.name, s.description, s.dir, s.file}); });
  }
  struct Case {
    std::string asked;
    std::size_t folder;
  };
  const std::vector<Case> cases = {
      {"pdf", 0},    {" pdf ", 0},         {"pdf\\x20", 1}, {"PDF\\x20", 1},    {"a\\xFF", 2},
      {"a\\xff", 2}, {"a\xEF\xBF\xBD", 3}, {"tail\\\\", 4}, {"caf\xC3\xA9", 5}, {"caf\\xC3\\xA9", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const std::string loaded = call({{"name", c.asked}});
    EXPECT_EQ(loaded.rfind("# skill: " + kestrune::fs::shown_name(folders[c.folder]) + "\nbase dir: ", 0), 0u)
        << loaded;
    EXPECT_NE(loaded.find(fmt::format("body {}\n", c.folder)), std::string::npos) << loaded;
  }
  EXPECT_EQ(call({{"name", "tail\\"}}).rfind("ОШИБКА: ", 0), 0u);
  // A search lists each by the name that loads that very skill, never its twin.
  const std::string listed = call({{"query", "pdf"}});
  std::set<std::string> names;
  for (std::size_t at = 0; at < listed.size();) {
    const std::size_t end = std::min(listed.find('\n', at), listed.size());
    const std::string line = listed.substr(at, end - at);
    at = end + 1;
    ASSERT_EQ(line.rfind("- ", 0), 0u) << listed;
    const std::string name = line.substr(2, line.find(": ") - 2);
    names.insert(name);
    EXPECT_EQ(call({{"name", name}}).rfind("# skill: " + name + "\nbase dir: ", 0), 0u) << name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"pdf", kestrune::fs::shown_name("pdf ")})) << listed;
}

// Skill names follow the path rules' trimmed-end rule: where the name as given and the name trimmed each
// name a skill, neither is guessed and the refusal gives the shown name that reaches each; where only
// one of them names a skill, that skill loads.
TEST_F(SkillTool, AnEndSpaceTwinBesideItsTrimmedNameIsRefused) {
  struct Case {
    std::vector<std::string> folders;
    std::string asked;
    std::optional<std::string> loads;  // none: refused as ambiguous
  };
  const std::vector<Case> cases = {
      {{"pdf", "pdf "}, "pdf ", std::nullopt},
      {{"pdf", "pdf "}, "PDF ", std::nullopt},
      {{"pdf", "pdf "}, "pdf", "pdf"},
      {{"pdf", "pdf "}, "pdf\\x20", "pdf "},
      {{"pdf", "pdf "}, " pdf", "pdf"},  // no skill has the white space in front
      {{"pdf "}, "pdf ", "pdf "},
      {{"pdf"}, "pdf ", "pdf"},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.asked + " among " + std::to_string(c.folders.size()));
    const stdfs::path found = root / ("twins" + std::to_string(k));
    for (const auto& folder : c.folders) {
      stdfs::create_directories(found / folder);
      spit(found / folder / "SKILL.md", "# Plain\nbody of " + kestrune::fs::shown_name(folder) + "\n");
    }
    skills.list.write([&](auto& list) {
      list.clear();
      for (auto& s : kestrune::skills::find_skills({found}, std::nullopt))
        list.push_back({s.name, s.description, s.dir, s.file});
    });
    const std::string loaded = call({{"name", c.asked}});
    if (!c.loads) {
      EXPECT_EQ(loaded,
                "ОШИБКА: имя навыка «" + c.asked +
                    "» неоднозначно: пробельные символы по краям имени отбрасываются, и оно вело бы к "
                    "«pdf», но есть и отдельный навык с ними — «pdf\\x20». Чтобы указать его, пиши имя "
                    "так: pdf\\x20; чтобы указать «pdf» — без пробельных символов по краям.");
      continue;
    }
    const std::string shown = kestrune::fs::shown_name(*c.loads);
    EXPECT_TRUE(loaded.starts_with("# skill: " + shown + "\nbase dir: ")) << loaded;
    EXPECT_NE(loaded.find("body of " + shown + "\n"), std::string::npos) << loaded;
  }
}

TEST_F(SkillTool, TheFirstOfTwoNamesEqualUpToCaseWinsTheLookup) {
  add("Docs", "first");
  stdfs::path second = root / "other" / "docs";
  file(second / "SKILL.md", "second\n");
  skills.list.write([&](auto& list) { list.push_back({"docs", "second", second, second / "SKILL.md"}); });
  EXPECT_TRUE(call({{"name", "docs"}}).starts_with("# skill: Docs\n"));
  auto found = find_skill(skills, "  dOCS ").value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->description, "first");
  EXPECT_FALSE(find_skill(skills, "doc").value().has_value());
}

TEST_F(SkillTool, ListsTheFilesOfTheSkillsFolderThreeLevelsDeepWithoutLinks) {
  stdfs::path dir = add("tool", "");
  file(dir / "scripts" / "run.py");
  file(dir / "ref" / "SKILL.md");            // another folder's skill file is just a file here
  file(dir / "a" / "b" / "c.txt");           // three levels down: listed
  file(dir / "a" / "b" / "c" / "deep.txt");  // four: not
  // Shown in the one name form, which leads back to each file: a backslash is part of its name.
  file(dir / "back\\slash.txt");
  file(dir / "bad\xff.txt");
  file(root / "outside" / "secret.txt");
  ASSERT_EQ(::symlink((root / "outside").c_str(), (dir / "linked-dir").c_str()), 0);
  ASSERT_EQ(::symlink((root / "outside" / "secret.txt").c_str(), (dir / "linked.txt").c_str()), 0);
  EXPECT_EQ(split_names(files_line("tool")),
            (std::set<std::string>{"scripts/run.py", "ref/SKILL.md", "a/b/c.txt", "back\\\\slash.txt",
                                   "bad\\xFF.txt"}));
}

TEST_F(SkillTool, ASkillFileInOtherLetterCaseIsListedAmongTheFiles) {
  stdfs::path dir = root / "skills" / "lower";
  file(dir / "skill.md", "lower case\n");
  skills.list.write([&](auto& list) { list.push_back({"lower", "", dir, dir / "skill.md"}); });
  EXPECT_EQ(call({{"name", "lower"}}),
            "# skill: lower\nbase dir: " + dir.string() + "\nfiles: skill.md\n\nlower case\n");
}

TEST_F(SkillTool, ResultsAreBounded) {
  stdfs::path big = add("big", "", std::string(30005, 'a'));
  for (int i = 0; i < 45; ++i) file(big / ("f" + std::to_string(i) + ".txt"));
  const std::string out = call({{"name", "big"}});
  std::set<std::string> names = split_names(files_line("big"));
  EXPECT_EQ(names.size(), 40u);
  for (const auto& n : names) EXPECT_TRUE(n.starts_with("f") && n.ends_with(".txt")) << n;
  EXPECT_TRUE(out.ends_with("\n\n" + std::string(30000, 'a') + "\n…[обрезано: ещё 5 символов]"))
      << out.substr(0, 200);

  for (int i = 0; i < 20; ++i) add(fmt::format("match{:02}", i), "common word");
  const std::string found = call({{"query", "common"}});
  EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 14) << "15 results";
  EXPECT_TRUE(found.starts_with("- match00: common word\n- match01: common word\n"));
  EXPECT_EQ(
      call({{"name", "common"}}),
      "ОШИБКА: скила `common` нет. Похожие: match00, match01, match02, match03, match04, match05, match06, "
      "match07");
}

TEST_F(SkillTool, AnUnreadableSkillFileFailsWithTheReadError) {
  // Bytes that are not UTF-8: the answer names the skill and its file, and says what to do.
  stdfs::path bad = add("bad", "", "name: \xff\xfe\n");
  EXPECT_EQ(call({{"name", "bad"}}),
            "ОШИБКА: навык `bad` не загружен: файл «" + (bad / "SKILL.md").string() +
                "» не в кодировке UTF-8. Пересохраните этот файл в кодировке UTF-8 и "
                "повторите");
  // A single-byte Cyrillic text (as older editors save it) is no UTF-8 either; a file with a name that is
  // not UTF-8 is named with U+FFFD in place of its bad bytes.
  stdfs::path cp1251 = add("cp1251", "", "---\nname: cp1251\n---\n\xcf\xf0\xe8\xe2\xe5\xf2\n");
  EXPECT_EQ(call({{"name", "cp1251"}}),
            "ОШИБКА: навык `cp1251` не загружен: файл «" + (cp1251 / "SKILL.md").string() +
                "» не в кодировке UTF-8. Пересохраните этот файл в кодировке UTF-8 и "
                "повторите");
  stdfs::path odd = root / "skills" / "odd\xff";
  file(odd / "SKILL.md", "\xff");
  skills.list.write([&](auto& list) { list.push_back({"odd", "", odd, odd / "SKILL.md"}); });
  EXPECT_EQ(call({{"name", "odd"}}),
            "ОШИБКА: навык `odd` не загружен: файл «" + (root / "skills").string() +
                "/odd\uFFFD/SKILL.md» не в кодировке UTF-8. Пересохраните этот файл в "
                "кодировке UTF-8 и повторите");
  stdfs::path gone = add("gone", "");
  stdfs::remove(gone / "SKILL.md");
  // Gone since the scan: said with its place and what to do, never the bare system text.
  EXPECT_EQ(call({{"name", "gone"}}),
            "ОШИБКА: навык `gone` не загружен: файл «" + (gone / "SKILL.md").string() +
                "» не читается (Нет такого файла или папки (os error 2)). Проверьте, "
                "на месте ли он, или замените его исправной копией.");
}

// A skill of the workspace's hidden folder whose files were swapped after the scan listed it: the tool
// reads beneath the configured workspace and answers the hidden-folder text, never the file elsewhere,
// and never waits on a FIFO.
// The workspace's skills folder in trouble leaves its skills out: a skill asked for is answered as
// missing, then the folder's problem with its place, so the model does not take it for one that never was.
TEST_F(SkillTool, ASkillAskedForWhileTheSkillsFolderIsInTroubleSaysTheFolder) {
  const stdfs::path ws = root / "ws", own = ws / ".kestrune" / "skills";
  workspace.root = ws;
  stdfs::create_directories(own.parent_path());
  file(own, "не папка");
  const std::string said = call({{"name", "mine"}});
  EXPECT_TRUE(said.starts_with("ОШИБКА: скила `mine` нет. Похожие: —. Служебная папка .kestrune: «" +
                               own.string() + "» — файл"))
      << said;
  stdfs::remove(own);
  stdfs::create_directories(own);
  EXPECT_EQ(call({{"name", "mine"}}), "ОШИБКА: скила `mine` нет. Похожие: —");
}

TEST_F(SkillTool, AWorkspaceSkillSwappedForALinkOrFifoAnswersTheHiddenFolderText) {
  const stdfs::path ws = root / "ws", dir = ws / ".kestrune" / "skills" / "s", outside = root / "outside";
  workspace.root = ws;
  skills.list.write([&](auto& list) { list.push_back({"s", "", dir, dir / "SKILL.md"}); });
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"the skill file a link out", [&] { stdfs::create_symlink(outside / "SKILL.md", dir / "SKILL.md"); }},
      {"the skill file a FIFO", [&] { ASSERT_EQ(::mkfifo((dir / "SKILL.md").c_str(), 0600), 0); }},
      {"the skill's folder a link out",
       [&] {
         stdfs::remove_all(dir);
         stdfs::create_directory_symlink(outside, dir);
       }},
      {"the hidden folder a link",
       [&] {
         stdfs::remove_all(ws / ".kestrune");
         stdfs::create_directories(outside / "skills");
         stdfs::create_directory_symlink(outside, outside / "skills" / "s");
         stdfs::create_directory_symlink(outside, ws / ".kestrune");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(ws);
    stdfs::remove_all(outside);
    file(outside / "SKILL.md", "СЕКРЕТ\n");
    stdfs::create_directories(dir);
    c.plant();
    auto answer = finishes_within([&] { return call({{"name", "s"}}); });
    ASSERT_TRUE(answer) << "the tool waited";
    EXPECT_EQ(*answer, "ОШИБКА: " + session::hidden_folder_error(dir / "SKILL.md", ELOOP));
    EXPECT_EQ(slurp(outside / "SKILL.md"), "СЕКРЕТ\n");
  }

  // A plain skill there loads, its files listed without the links in it.
  stdfs::remove_all(ws);
  file(dir / "SKILL.md", "body\n");
  file(dir / "ref.md");
  stdfs::create_directory_symlink(outside, dir / "linked");
  EXPECT_EQ(call({{"name", "s"}}), "# skill: s\nbase dir: " + dir.string() + "\nfiles: ref.md\n\nbody\n");
}

// A second hard link reaches a file of a skill in the workspace's hidden folder (a prepared workspace
// linked a file of the user's there): the skill file is refused with the hidden-folder text, another
// file of the skill is left out of its file list. A skill folder of the user's own, outside any
// workspace, keeps its hard-linked files as they are.
TEST_F(SkillTool, AWorkspaceSkillFileWithASecondNameIsRefusedAUsersOwnIsNot) {
  const stdfs::path ws = root / "ws", dir = ws / ".kestrune" / "skills" / "s", outside = root / "outside";
  workspace.root = ws;
  skills.list.write([&](auto& list) { list.push_back({"s", "", dir, dir / "SKILL.md"}); });
  file(outside / "SKILL.md", "СЕКРЕТ\n");
  file(outside / "notes.md", "ЗАМЕТКИ\n");
  stdfs::create_directories(dir / "docs");
  ASSERT_EQ(::link((outside / "SKILL.md").c_str(), (dir / "SKILL.md").c_str()), 0);
  EXPECT_EQ(call({{"name", "s"}}), "ОШИБКА: " + session::hidden_folder_error(dir / "SKILL.md", EMLINK));

  stdfs::remove(dir / "SKILL.md");
  file(dir / "SKILL.md", "body\n");
  file(dir / "ref.md");
  ASSERT_EQ(::link((outside / "notes.md").c_str(), (dir / "docs" / "notes.md").c_str()), 0);
  EXPECT_EQ(call({{"name", "s"}}), "# skill: s\nbase dir: " + dir.string() + "\nfiles: ref.md\n\nbody\n");

  stdfs::path own = add("own", "");
  ASSERT_EQ(::link((outside / "notes.md").c_str(), (own / "notes.md").c_str()), 0);
  EXPECT_EQ(files_line("own"), "notes.md");
  EXPECT_EQ(slurp(outside / "SKILL.md"), "СЕКРЕТ\n");
}

TEST_F(SkillTool, IsTheRegisteredSkillTool) {
  for (const auto& t : all_tools()) {
    if (t.name != "skill") continue;
    EXPECT_EQ(t.execute, &skill_execute);
    EXPECT_EQ(t.description,
              "Load a skill \u2014 a packaged procedure (SKILL.md) for a kind of task. Pass `name` exactly "
              "as listed "
              "in the system prompt to get the full instructions; follow them. Pass `query` instead to "
              "search skills "
              "by keyword.");
    return;
  }
  ADD_FAILURE() << "no skill tool";
}

}  // namespace
}  // namespace kestrune::tools::skill
