// The skill scan: the front matter, the folders searched, the walk, duplicates, order and the
// enabled filter, on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "platform/fs.hpp"
#include "skills/scan.hpp"
#include "test_support.hpp"

namespace kestrune::skills {
namespace {

using testing::finishes_within;
using testing::ScopedEnv;
using testing::slurp;
using testing::TempDir;
namespace stdfs = std::filesystem;

void write(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  testing::spit(p, bytes);
}

std::string skill_md(const std::string& name, const std::string& description = "d") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n# " + name + "\n";
}

std::vector<std::string> names(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

TEST(SkillHeader, FrontMatterCases) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> name;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"plain", "---\nname: pdf\ndescription: Read PDFs\n---\nbody", "pdf", "Read PDFs"},
      {"no front matter", "# pdf\nname: x\n", std::nullopt, ""},
      {"byte-order mark is not white space", "\xEF\xBB\xBF---\nname: x\n---\n", std::nullopt, ""},
      {"fence with blanks, CRLF", "  ---  \r\nname: x\r\ndescription: y\r\n---\r\n", "x", "y"},
      {"never closed", "---\nname: x\ndescription: y", "x", "y"},
      {"quoted name", "---\nname: \"My skill\"\n---\n", "My skill", ""},
      {"single quotes inside double", "---\nname: \"'a'\"\n---\n", "a", ""},
      {"two quotes alone", "---\nname: \"\"\n---\n", std::nullopt, ""},
      {"last name wins", "---\nname: a\nname: b\n---\n", "b", ""},
      {"keys only in the first column and lower case", "---\n name: a\nName: b\n---\n", std::nullopt, ""},
      {"folded block", "---\ndescription: >\n  one\n  two\nname: n\n---\n", "n", "one two"},
      {"literal block ends at an empty line", "---\ndescription: |-\n  one\n\n  two\nname: n\n---\n", "n",
       "one"},
      {"blank line inside a block adds one blank", "---\ndescription: >\n  one\n   \n  two\n---\n",
       std::nullopt, "one  two"},
      {"empty value then indented text", "---\ndescription:\n  more\n---\n", std::nullopt, ""},
      {"plain value then indented text", "---\ndescription: a\n  more\n---\n", std::nullopt, "a"},
      {"last description wins over a block", "---\ndescription: >\n  one\ndescription: two\n---\n",
       std::nullopt, "two"},
      {"tab continues a block", "---\ndescription: >\n\tone\n---\n", std::nullopt, "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SkillHeader h = parse_skill_header(c.text);
    EXPECT_EQ(h.name, c.name);
    EXPECT_EQ(h.description, c.description);
  }
}

TEST(SkillHeader, OnlyTheFirst8KiBAreRead) {
  TempDir dir;
  // "ж" is two bytes: the limit cuts the second one off, which reads as U+FFFD.
  std::string head = "---\ndescription: ";
  std::string text = head + std::string(kHeaderBytes - head.size() - 1, 'a') + "ж" + "tail\n---\n";
  write(dir / "SKILL.md", text);
  SkillHeader h = read_skill_header(dir / "SKILL.md");
  EXPECT_EQ(h.description.size(), kHeaderBytes - head.size() - 1 + 3);
  EXPECT_TRUE(h.description.ends_with("a\xEF\xBF\xBD"));
}

TEST(SkillSearchDirs, HomeFoldersWorkspaceAndListedFoldersThatExist) {
  TempDir root;
  const auto home = root / "home";
  for (const char* rel : {".agents/skills", ".config/opencode/skill", ".config/opencode/skills"}) {
    stdfs::create_directories(home / rel);
  }
  const auto ws = root / "ws";
  stdfs::create_directories(ws / ".kestrune" / "skills");
  stdfs::create_directories(root / "extra");
  stdfs::create_directories(root / "blank ");
  ScopedEnv env("HOME", home.string());

  auto dirs = skill_search_dirs(ws, {(root / "extra").string(), "  ", "", (root / "blank").string() + " ",
                                     (root / "missing").string(), (root / "extra").string()});
  std::vector<stdfs::path> want = {home / ".agents/skills",
                                   home / ".config/opencode/skill",
                                   home / ".config/opencode/skills",
                                   ws / ".kestrune" / "skills",
                                   root / "extra",
                                   root / "blank ",
                                   root / "extra"};
  EXPECT_EQ(dirs, want);

  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(skill_search_dirs(std::nullopt, {(root / "extra").string()}),
            std::vector<stdfs::path>{root / "extra"});
}

TEST(SkillScan, WalkFindsSkillFilesDownToThreeFoldersBelow) {
  TempDir root;
  const auto d = root / "skills";
  write(d / "SKILL.md", skill_md("top"));
  write(d / "a" / "skill.MD", skill_md("lower-case file name"));
  write(d / "b" / "c" / "d" / "SKILL.md", skill_md("level four"));
  write(d / "b" / "c" / "d" / "e" / "SKILL.md", skill_md("level five"));
  write(d / "a" / "nested" / "SKILL.md", skill_md("nested"));
  write(d / "no-front" / "SKILL.md", "just text\n");
  write(d / "other" / "README.md", skill_md("not a skill"));

  SkillList list;
  EXPECT_FALSE(list.loaded.load());
  scan_skills(list, {d}, std::nullopt);
  EXPECT_TRUE(list.loaded.load());
  auto found = state::list_skills(list);
  EXPECT_EQ(names(found),
            (std::vector<std::string>{"level four", "lower-case file name", "nested", "no-front", "top"}));
  for (const auto& s : found) {
    if (s.name == "top") {
      EXPECT_EQ(s.dir, d);
      EXPECT_EQ(s.file, d / "SKILL.md");
    }
    if (s.name == "lower-case file name") EXPECT_EQ(s.file, d / "a" / "skill.MD");
    if (s.name == "no-front") EXPECT_EQ(s.description, "");
  }
}

TEST(SkillScan, DuplicatesAndOrder) {
  TempDir root;
  const auto home = root / "home-skills", ws = root / "ws-skills";
  write(home / "pdf" / "SKILL.md", skill_md("pdf", "mine"));
  write(ws / "pdf" / "SKILL.md", skill_md("PDF", "built-in"));
  write(ws / "x1" / "SKILL.md", skill_md("Ёлка"));
  write(ws / "x2" / "SKILL.md", skill_md("ёлка"));
  write(ws / "b" / "SKILL.md", skill_md("Beta"));
  write(ws / "a" / "SKILL.md", skill_md("alpha"));
  write(ws / "ab" / "SKILL.md", skill_md("alphabet"));

  auto found = find_skills({home, ws}, std::nullopt);
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0].name, "alpha");
  EXPECT_EQ(found[1].name, "alphabet");
  EXPECT_EQ(found[2].name, "Beta");
  EXPECT_EQ(found[3].name, "pdf");
  EXPECT_EQ(found[3].description, "mine");  // the earlier folder wins
  // Differ only in the case of Cyrillic letters: both stay, side by side.
  std::set<std::string> cyr = {found[4].name, found[5].name};
  EXPECT_EQ(cyr, (std::set<std::string>{"Ёлка", "ёлка"}));

  // The same folder listed twice gives its skills once.
  EXPECT_EQ(find_skills({home, home}, std::nullopt).size(), 1u);
}

// The duplicate rule on pairs of names: the first comes from an earlier search folder, the second
// from a later one. Only ASCII letters fold; names of other lengths in bytes never match.
TEST(SkillScan, DuplicateRuleOnPairsOfNames) {
  struct Case {
    std::string first, second;
    bool second_dropped;
  };
  const Case cases[] = {
      {"pdf", "PDF", true},
      {"Find-Skills", "fIND-sKILLS", true},
      {"report_2024", "REPORT_2024", true},
      {"Ёлка", "ёлка", false},                // Cyrillic case differs: two skills
      {"Ёлка", "Ёлка", true},                 // the same bytes
      {"Äpfel", "äpfel", false},              // Latin-1 letters do not fold
      {"Xäpfel", "xäpfel", true},             // ASCII letters fold around them
      {"straße", "STRASSE", false},           // full case folding is not used
      {"kelvin", "\u212aelvin", false},       // KELVIN SIGN is not the letter K
      {"İstanbul", "i\u0307stanbul", false},  // nor is the dotted capital I
      {"a b", "A B", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.second);
    TempDir root;
    write(root / "one" / "s" / "SKILL.md", skill_md(c.first, "first"));
    write(root / "two" / "s" / "SKILL.md", skill_md(c.second, "second"));
    auto found = find_skills({root / "one", root / "two"}, std::nullopt);
    ASSERT_EQ(found.size(), c.second_dropped ? 1u : 2u);
    if (c.second_dropped) EXPECT_EQ(found[0].description, "first");
  }
}

// Many skills, with names that repeat in other cases across and within folders: the list keeps the
// first of each name in walk order, sorted by the lower-cased name with ties in scan order.
TEST(SkillScan, ManyNamesKeepTheFirstOfEachAndSortStably) {
  TempDir root;
  const auto a = root / "a", b = root / "b";
  // One skill per folder, so that the walk's order inside a search folder does not matter here.
  write(a / "s" / "SKILL.md", skill_md("Tool-7", "a"));
  write(b / "s1" / "SKILL.md", skill_md("tool-7", "b"));  // dropped: a's wins
  write(b / "s2" / "SKILL.md", skill_md("ТАБЛИЦА", "b"));
  write(root / "c" / "s" / "SKILL.md", skill_md("таблица", "c"));  // kept: Cyrillic
  write(root / "d" / "s" / "SKILL.md", skill_md("Таблица", "d"));  // kept too
  write(root / "e" / "s" / "SKILL.md", skill_md("TOOL-7", "e"));   // dropped
  write(root / "f" / "s" / "SKILL.md", skill_md("tool-70", "f"));  // kept: longer
  auto found = find_skills({a, b, root / "c", root / "d", root / "e", root / "f"}, std::nullopt);
  std::vector<std::string> got;
  for (const auto& s : found) got.push_back(s.name + "/" + s.description);
  // "ТАБЛИЦА", "таблица" and "Таблица" lower-case alike and keep their scan order.
  EXPECT_EQ(got, (std::vector<std::string>{"Tool-7/a", "tool-70/f", "ТАБЛИЦА/b", "таблица/c", "Таблица/d"}));
}

TEST(SkillScan, LinksAreFollowedLoopsAndBrokenLinksSkipped) {
  TempDir root;
  const auto d = root / "skills";
  write(root / "elsewhere" / "linked" / "SKILL.md", skill_md("linked"));
  stdfs::create_directories(d);
  stdfs::create_directory_symlink(root / "elsewhere", d / "via-link");
  stdfs::create_directory_symlink(d, d / "loop");
  stdfs::create_symlink(root / "nothing", d / "broken");
  write(root / "real.md", skill_md("file link"));
  stdfs::create_directories(d / "f");
  stdfs::create_symlink(root / "real.md", d / "f" / "SKILL.md");

  auto found = find_skills({d}, std::nullopt);
  EXPECT_EQ(names(found), (std::vector<std::string>{"file link", "linked"}));
}

TEST(SkillScan, AHugeFolderOrABadSkillFileCostsOnlyItself) {
  TempDir root;
  const auto d = root / "skills";
  write(d / "good" / "SKILL.md", skill_md("good"));
  write(d / "huge" / "SKILL.md", skill_md("huge"));
  for (int i = 0; i < 10000; ++i) testing::spit(d / "huge" / ("f" + std::to_string(i)), "");
  // A file that opens but cannot be read: named after its folder, empty description.
  stdfs::create_directories(d / "unreadable");
  stdfs::create_symlink("/proc/self/mem", d / "unreadable" / "SKILL.md");
  // A pipe is not a regular file, and looking at it must not hang the scan.
  stdfs::create_directories(d / "pipe");
  ASSERT_EQ(::mkfifo((d / "pipe" / "SKILL.md").c_str(), 0600), 0);

  auto found = find_skills({d}, std::nullopt);
  ASSERT_EQ(names(found), (std::vector<std::string>{"good", "huge", "unreadable"}));
  EXPECT_EQ(found[2].description, "");
}

// The workspace's skills folder lies in its hidden folder, which a prepared workspace may have filled:
// there no link is followed or looked through, at any depth, and only a plain SKILL.md is read; what
// is passed over gets a line in the log, and nothing planted makes the scan wait. The user's own
// folders keep following links (above).
TEST(SkillScan, TheWorkspacesSkillsFolderIsWalkedWithoutLinks) {
  using Plant = std::function<void(const stdfs::path& skills, const stdfs::path& outside)>;
  struct Case {
    const char* what;
    Plant plant;
    std::vector<std::string> found;
    std::string logged;  // a piece of the log line, or nothing
  };
  const std::vector<Case> cases = {
      {"a skill folder a link out",
       [](auto& skills, auto& outside) {
         stdfs::create_directory_symlink(outside / "secret", skills / "evil");
       },
       {"good"},
       "(ссылка): файл навыка"},
      {"a skill file a link out",
       [](auto& skills, auto& outside) {
         stdfs::create_directories(skills / "evil");
         stdfs::create_symlink(outside / "secret" / "SKILL.md", skills / "evil" / "SKILL.md");
       },
       {"good"},
       "(ссылка): файл навыка"},
      {"a folder deeper down a link out",
       [](auto& skills, auto& outside) {
         stdfs::create_directories(skills / "evil");
         stdfs::create_directory_symlink(outside / "secret", skills / "evil" / "deeper");
       },
       {"good"},
       "(ссылка): файл навыка"},
      {"a link to a skill inside the same folder",
       [](auto& skills, auto&) { stdfs::create_directory_symlink(skills / "good", skills / "alias"); },
       {"good"},
       "(ссылка): файл навыка"},
      {"a skill file a FIFO",
       [](auto& skills, auto&) {
         stdfs::create_directories(skills / "evil");
         ASSERT_EQ(::mkfifo((skills / "evil" / "SKILL.md").c_str(), 0600), 0);
       },
       {"good"},
       "(не обычный файл): файл навыка"},
      {"a skill file with a second name elsewhere",
       [](auto& skills, auto& outside) {
         stdfs::create_directories(skills / "evil");
         ASSERT_EQ(::link((outside / "secret" / "SKILL.md").c_str(), (skills / "evil" / "SKILL.md").c_str()),
                   0);
       },
       {"good"},
       "(у файла есть вторая жёсткая ссылка): файл навыка"},
      {"the skills folder a link",
       [](auto& skills, auto& outside) {
         stdfs::remove_all(skills);
         stdfs::create_directory_symlink(outside, skills);
       },
       {},
       "(ссылка): папка навыков"},
      {"the hidden folder a link",
       [](auto& skills, auto& outside) {
         stdfs::remove_all(skills.parent_path());
         stdfs::create_directories(outside / "hidden");
         stdfs::create_directory_symlink(outside / "secret", outside / "hidden" / "skills");
         stdfs::create_directory_symlink(outside / "hidden", skills.parent_path());
       },
       {},
       "(ссылка): папка навыков"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    ScopedEnv log_dir("TMPDIR", root.path().string());
    ScopedEnv home("HOME", (root / "home").string());
    const auto ws = root / "ws", skills = ws / ".kestrune" / "skills", outside = root / "outside";
    write(skills / "good" / "SKILL.md", skill_md("good"));
    write(outside / "secret" / "SKILL.md", skill_md("secret", "СЕКРЕТ"));
    c.plant(skills, outside);

    auto found = finishes_within([&] { return find_skills(skill_search_dirs(ws, {}), ws); });
    ASSERT_TRUE(found) << "the scan waited";
    EXPECT_EQ(names(*found), c.found);
    const std::string log = slurp(root / "kestrune2.log");
    EXPECT_NE(log.find("не прочитано " + c.logged), std::string::npos) << log;
  }
}

// A skill folder of the user's own, in the home folder, is theirs: a SKILL.md there with a second name
// (kept in sync with another copy by a hard link) is read as it is, while the same in the workspace's
// hidden folder is left out.
TEST(SkillScan, ASecondNameCountsOnlyInTheWorkspacesSkillsFolder) {
  TempDir root;
  ScopedEnv log_dir("TMPDIR", root.path().string());
  ScopedEnv home("HOME", (root / "home").string());
  const auto ws = root / "ws", shared = root / "shared";
  write(shared / "mine" / "SKILL.md", skill_md("mine"));
  write(shared / "theirs" / "SKILL.md", skill_md("theirs"));
  stdfs::create_directories(root / "home" / ".agents" / "skills" / "mine");
  stdfs::create_directories(ws / ".kestrune" / "skills" / "theirs");
  ASSERT_EQ(::link((shared / "mine" / "SKILL.md").c_str(),
                   (root / "home" / ".agents" / "skills" / "mine" / "SKILL.md").c_str()),
            0);
  ASSERT_EQ(::link((shared / "theirs" / "SKILL.md").c_str(),
                   (ws / ".kestrune" / "skills" / "theirs" / "SKILL.md").c_str()),
            0);
  EXPECT_EQ(names(find_skills(skill_search_dirs(ws, {}), ws)), std::vector<std::string>{"mine"});
}

// What the scan passes over in the folders the user keeps skills in is said, each entry with the
// path of what was found and a reason naming it and what to do; a skill only shadowed by design (a
// same-named one of an earlier folder wins) is a quiet note, and inside a skill's own folder only its
// skill file is looked at. What the scan takes stays exactly as before.
TEST(SkillScan, WhatIsPassedOverIsSaidWithItsReason) {
  struct Want {
    std::set<std::string> paths;  // below the case's root: one of these (walk order decides some)
    bool note;
    std::string piece;  // a piece of the reason
  };
  struct Case {
    const char* what;
    // `mine` is a configured skills folder holding a skill "good", `home` the home folder, `own` the
    // workspace's skills folder holding a skill "own-good".
    std::function<void(const stdfs::path& root)> plant;
    std::vector<std::string> found;  // besides "good" and "own-good"
    std::vector<Want> said;
    bool needs_rights = false;                 // root reads and enters everything
    std::vector<std::string> configured = {};  // more configured folders, below the root
  };
  const std::string bad_utf8 = "---\nname: latin1\ndescription: caf\xE9\n---\n";
  // A valid file whose "ж" the 8 KiB read cuts in two.
  const std::string head = "---\nname: long\ndescription: ";
  const std::string cut = head + std::string(kHeaderBytes - head.size() - 1, 'a') + "ж\n---\n";
  const std::vector<Case> cases = {
      {"nothing wrong", [](auto&) {}, {}, {}},
      {"two skills of one name in one folder",
       [](auto& r) {
         write(r / "mine" / "a" / "SKILL.md", skill_md("twin"));
         write(r / "mine" / "b" / "SKILL.md", skill_md("twin"));
       },
       {"twin"},
       {{{"mine/a/SKILL.md", "mine/b/SKILL.md"},
         false,
         "в этой же папке навыков уже есть навык с таким именем"}}},
      {"a skill shadowed by one of an earlier folder",
       [](auto& r) {
         write(r / "home" / ".agents" / "skills" / "pdf" / "SKILL.md", skill_md("pdf"));
         write(r / "mine" / "pdf" / "SKILL.md", skill_md("pdf"));
       },
       {"pdf"},
       {{{"mine/pdf/SKILL.md"}, true, "не используется: навык с тем же именем из «"}}},
      {"the same folder listed twice", [](auto&) {}, {}, {}, false, {"mine"}},
      // Named by their folders, names that differ only where it cannot be seen stay apart, in the
      // shown form that the skill tool reads back.
      {"folders named alike but for white space at the end",
       [](auto& r) {
         write(r / "mine" / "pdf" / "SKILL.md", "# Plain\n");
         write(r / "mine" / "pdf " / "SKILL.md", "# Plain\n");
       },
       {"pdf", "pdf\\x20"},
       {{{"mine/pdf/SKILL.md", "mine/pdf /SKILL.md"}, true, "нет заголовка"},
        {{"mine/pdf/SKILL.md", "mine/pdf /SKILL.md"}, true, "нет заголовка"}}},
      {"a folder name that is not UTF-8 beside its look-alike",
       [](auto& r) {
         write(r / "mine" / "a\xFF" / "SKILL.md", "# Plain\n");
         write(r / "mine" / "a\xEF\xBF\xBD" / "SKILL.md", "# Plain\n");
       },
       {"a\\xFF", "a\xEF\xBF\xBD"},
       {{{"mine/a\xFF/SKILL.md", "mine/a\xEF\xBF\xBD/SKILL.md"}, true, "под именем папки «a"},
        {{"mine/a\xFF/SKILL.md", "mine/a\xEF\xBF\xBD/SKILL.md"}, true, "под именем папки «a"}}},
      {"a skill shadowed from a folder whose name is not UTF-8",
       [](auto& r) {
         write(r / "home" / ".agents" / "skills" / "x\xFF" / "SKILL.md", skill_md("dup"));
         write(r / "mine" / "x\xFF" / "SKILL.md", skill_md("dup"));
       },
       {"dup"},
       {{{"mine/x\xFF/SKILL.md"}, true, "skills/x\\xFF» найден раньше"}}},
      {"not UTF-8",
       [&](auto& r) { write(r / "mine" / "l1" / "SKILL.md", bad_utf8); },
       {"latin1"},
       {{{"mine/l1/SKILL.md"}, false, "не в кодировке UTF-8: навык «latin1» виден в списке"}}},
      {"a character cut by the 8 KiB read",
       [&](auto& r) { write(r / "mine" / "long" / "SKILL.md", cut); },
       {"long"},
       {}},
      {"a byte-order mark",
       [](auto& r) { write(r / "mine" / "bom" / "SKILL.md", "\xEF\xBB\xBF" + skill_md("x")); },
       {"bom"},
       {{{"mine/bom/SKILL.md"}, true, "метки порядка байтов (BOM)"}}},
      {"no front matter",
       [](auto& r) { write(r / "mine" / "plain" / "SKILL.md", "# Plain\nname: x\n"); },
       {"plain"},
       {{{"mine/plain/SKILL.md"}, true, "нет заголовка"}}},
      {"a skill file that opens but cannot be read",
       [](auto& r) {
         stdfs::create_directories(r / "mine" / "mem");
         stdfs::create_symlink("/proc/self/mem", r / "mine" / "mem" / "SKILL.md");
       },
       {"mem"},
       {{{"mine/mem/SKILL.md"}, false, "не читается ("}}},
      {"a skill file closed to its owner",
       [](auto& r) {
         write(r / "mine" / "closed" / "SKILL.md", skill_md("closed"));
         ::chmod((r / "mine" / "closed" / "SKILL.md").c_str(), 0);
       },
       {"closed"},
       {{{"mine/closed/SKILL.md"}, false, "не читается ("}},
       true},
      {"a pipe for a skill file",
       [](auto& r) {
         stdfs::create_directories(r / "mine" / "pipe");
         ASSERT_EQ(::mkfifo((r / "mine" / "pipe" / "SKILL.md").c_str(), 0600), 0);
       },
       {},
       {{{"mine/pipe/SKILL.md"}, false, "не обычный файл (канал, сокет или устройство)"}}},
      {"a link that leads nowhere",
       [](auto& r) { stdfs::create_directory_symlink(r / "gone", r / "mine" / "moved"); },
       {},
       {{{"mine/moved"}, false, "ссылка, которая никуда не ведёт (она указывает на «"}}},
      {"a circle of links",
       [](auto& r) {
         stdfs::create_symlink(r / "mine" / "b", r / "mine" / "a");
         stdfs::create_symlink(r / "mine" / "a", r / "mine" / "b");
       },
       {},
       {{{"mine/a", "mine/b"}, false, "ведёт по кругу"}, {{"mine/a", "mine/b"}, false, "ведёт по кругу"}}},
      {"a link up to its own folder",
       [](auto& r) { stdfs::create_directory_symlink(r / "mine", r / "mine" / "up"); },
       {},
       {{{"mine/up"}, false, "ссылка на папку выше неё самой"}}},
      {"a folder closed to its owner",
       [](auto& r) {
         write(r / "mine" / "shut" / "inner" / "SKILL.md", skill_md("inner"));
         ::chmod((r / "mine" / "shut").c_str(), 0);
       },
       {},
       {{{"mine/shut"}, false, "не открывается ("}},
       true},
      {"inside a skill's own folder only its skill file counts",
       [](auto& r) {
         stdfs::create_directories(r / "mine" / "good" / "assets");
         stdfs::create_symlink(r / "gone", r / "mine" / "good" / "dangling");
         stdfs::create_directory_symlink(r / "mine", r / "mine" / "good" / "assets" / "up");
         stdfs::create_symlink(r / "gone", r / "own" / "good" / "planted");
       },
       {},
       {}},
      {"configured folders that are not there or are a file",
       [](auto& r) { write(r / "a-file", "x"); },
       {},
       {{{"missing"}, false, "Папки навыков «"}, {{"a-file"}, false, "— не папка, а файл"}},
       false,
       {"missing", "a-file"}},
      {"in the workspace's folder: a link for a skill",
       [](auto& r) { stdfs::create_directory_symlink(r / "own" / "good", r / "own" / "alias"); },
       {},
       {{{"own/alias"}, false, "Служебная папка .kestrune: «"}}},
      {"in the workspace's folder: a link for a skill file",
       [](auto& r) {
         write(r / "outside" / "SKILL.md", skill_md("secret"));
         stdfs::create_directories(r / "own" / "evil");
         stdfs::create_symlink(r / "outside" / "SKILL.md", r / "own" / "evil" / "SKILL.md");
       },
       {},
       {{{"own/evil/SKILL.md"}, false, "— символическая ссылка"}}},
      {"in the workspace's folder: a pipe",
       [](auto& r) {
         stdfs::create_directories(r / "own" / "pipe");
         ASSERT_EQ(::mkfifo((r / "own" / "pipe" / "SKILL.md").c_str(), 0600), 0);
       },
       {},
       {{{"own/pipe/SKILL.md"}, false, "— не обычный файл и не папка"}}},
      {"in the workspace's folder: a second name",
       [](auto& r) {
         write(r / "outside" / "SKILL.md", skill_md("secret"));
         stdfs::create_directories(r / "own" / "evil");
         ASSERT_EQ(::link((r / "outside" / "SKILL.md").c_str(), (r / "own" / "evil" / "SKILL.md").c_str()),
                   0);
       },
       {},
       {{{"own/evil/SKILL.md"}, false, "есть второе имя (жёсткая ссылка)"}}},
      {"in the workspace's folder: a skill file closed to its owner",
       [](auto& r) {
         write(r / "own" / "closed" / "SKILL.md", skill_md("closed"));
         ::chmod((r / "own" / "closed" / "SKILL.md").c_str(), 0);
       },
       {},
       {{{"own/closed/SKILL.md"}, false, "— нет прав на чтение или запись"}},
       true},
      {"in the workspace's folder: a name taken by a skill of the home folder",
       [](auto& r) {
         write(r / "home" / ".agents" / "skills" / "pdf" / "SKILL.md", skill_md("pdf"));
         write(r / "own" / "pdf" / "SKILL.md", skill_md("pdf"));
       },
       {"pdf"},
       {{{"own/pdf/SKILL.md"}, true, "найден раньше и заменяет его"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_rights && ::geteuid() == 0) continue;
    TempDir root;
    ScopedEnv log_dir("TMPDIR", root.path().string());
    ScopedEnv home("HOME", (root / "home").string());
    const auto ws = root / "ws", own = ws / ".kestrune" / "skills";
    write(root / "mine" / "good" / "SKILL.md", skill_md("good"));
    write(own / "good" / "SKILL.md", skill_md("own-good"));
    stdfs::create_directories(root / "home" / ".agents" / "skills");
    stdfs::create_directory_symlink(own, root / "own");  // only to plant; the scan goes by `ws`
    c.plant(root.path());

    std::vector<std::string> configured = {(root / "mine").string()};
    for (const auto& more : c.configured) configured.push_back((root / more).string());
    PassedOver passed;
    auto found =
        finishes_within([&] { return find_skills(skill_search_dirs(ws, configured, &passed), ws, &passed); });
    // What a case closed is opened again, so that the folder can be removed.
    for (const char* closed : {"mine/shut", "mine/closed/SKILL.md", "ws/.kestrune/skills/closed/SKILL.md"})
      ::chmod((root / closed).c_str(), 0700);
    ASSERT_TRUE(found) << "the scan waited";
    std::vector<std::string> want_found = c.found;
    want_found.push_back("good");
    want_found.push_back("own-good");
    std::sort(want_found.begin(), want_found.end());
    EXPECT_EQ(names(*found), want_found);

    // Planted through `own`, found through the workspace: either spelling names the same place.
    auto rel = [&](const stdfs::path& p) {
      std::string text = p.lexically_relative(root.path()).string();
      if (text.starts_with("ws/.kestrune/skills/")) text = "own/" + text.substr(20);
      return text;
    };
    ASSERT_EQ(passed.entries.size(), c.said.size());
    std::size_t notes = 0;
    for (std::size_t i = 0; i < c.said.size(); ++i) {
      const auto& e = passed.entries[i];
      const auto& w = c.said[i];
      SCOPED_TRACE(e.reason);
      EXPECT_TRUE(w.paths.contains(rel(e.path))) << rel(e.path);
      EXPECT_EQ(e.note, w.note);
      EXPECT_NE(e.reason.find(w.piece), std::string::npos);
      // Every reason names what it speaks of.
      EXPECT_NE(e.reason.find(fs::shown_name(e.path.native())), std::string::npos);
      notes += w.note ? 1 : 0;
    }
    EXPECT_EQ(passed.notes, notes);
    EXPECT_EQ(passed.faults, c.said.size() - notes);
  }
}

// A tree full of faults costs no more than its count: only the first ones are worded and kept, and
// scan_skills stores them with the list.
TEST(SkillScan, PassedOverKeepsTheFirstAndCountsTheRest) {
  TempDir root;
  const auto d = root / "skills";
  write(d / "good" / "SKILL.md", skill_md("good"));
  const std::size_t links = kPassedOverKept + 25;
  for (std::size_t i = 0; i < links; ++i) stdfs::create_symlink(root / "gone", d / ("l" + std::to_string(i)));
  SkillList list;
  scan_skills(list, {d}, std::nullopt);
  EXPECT_EQ(names(state::list_skills(list)), std::vector<std::string>{"good"});
  const PassedOver passed = list.passed_over.copy();
  EXPECT_EQ(passed.entries.size(), kPassedOverKept);
  EXPECT_EQ(passed.faults, links);
  EXPECT_EQ(passed.notes, 0u);

  // Fixed, the next scan says nothing.
  for (std::size_t i = 0; i < links; ++i) stdfs::remove(d / ("l" + std::to_string(i)));
  scan_skills(list, {d}, std::nullopt);
  EXPECT_TRUE(list.passed_over.copy().entries.empty());
}

TEST(SkillScan, EnabledFilterAndStore) {
  SkillList list;
  replace_skills(list, {{"pdf", "", {}, {}}, {"Docx", "", {}, {}}, {"xlsx", "", {}, {}}});
  EXPECT_TRUE(list.loaded.load());
  refresh_enabled_skills(list, {"docx", "PDF", "pdfx"});
  EXPECT_EQ(names(state::list_skills(list)), (std::vector<std::string>{"pdf", "Docx"}));
  refresh_enabled_skills(list, {});
  EXPECT_TRUE(state::list_skills(list).empty());
  EXPECT_TRUE(list.loaded.load());

  SkillList empty;
  scan_skills(empty, {}, std::nullopt);
  EXPECT_TRUE(empty.loaded.load());
  EXPECT_TRUE(state::list_skills(empty).empty());
}

TEST(SkillNames, SameNameComparesOnlyAsciiWithoutCase) {
  EXPECT_TRUE(same_skill_name("Find-Skills", "find-skills"));
  EXPECT_FALSE(same_skill_name("Ёлка", "ёлка"));
  EXPECT_FALSE(same_skill_name("pdf", "pdf "));
}

}  // namespace
}  // namespace kestrune::skills
