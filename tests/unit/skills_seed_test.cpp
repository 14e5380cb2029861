// Seeding the built-in skills: versions, the copy and its refusals, which skills are new, and the
// job as a whole against a real configuration file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <set>

#include "config/config.hpp"
#include "platform/fs.hpp"
#include "session/hidden_clear.hpp"
#include "session/hidden_folder.hpp"
#include "skills/scan.hpp"
#include "skills/seed.hpp"
#include "test_support.hpp"

namespace kestrune::skills {
namespace {

using testing::ScopedEnv;
using testing::slurp;
using testing::TempDir;
namespace stdfs = std::filesystem;

void write(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  testing::spit(p, bytes);
}

void builtin(const stdfs::path& root, const std::string& name, const std::optional<std::string>& version,
             const std::string& body = "built-in") {
  write(root / name / "SKILL.md", "---\nname: " + name + "\ndescription: " + body + "\n---\n");
  if (version) write(root / name / "VERSION", *version);
}

TEST(SkillVersion, OlderByBytesExceptBetweenDottedNumbers) {
  struct Case {
    std::string a, b;
    bool older;
  };
  const std::vector<Case> cases = {
      {"", "1", true},       {"1", "", false},        {"1.0", "1.0", false},  {"1.8", "1.9", true},
      {"1.9", "1.10", true}, {"1.10", "1.9", false},  {"2", "10", true},      {"1.2", "1.2.1", true},
      {"1", "1.0", true},    {"1.0", "1", false},     {"01", "1", true},      {"1.0-beta", "1.0", false},
      {"abc", "abd", true},  {"1.9b", "1.10", false}, {"1..2", "1.10", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(version_older(c.a, c.b), c.older);
  }
}

TEST(SkillVersion, ReadTrimmedMissingOrBadIsEmpty) {
  TempDir dir;
  EXPECT_EQ(read_skill_version(dir.path()), "");
  testing::spit(dir / "VERSION", " \n1.2\u00a0\n");
  EXPECT_EQ(read_skill_version(dir.path()), "1.2");
  testing::spit(dir / "VERSION", "1.\xff");
  EXPECT_EQ(read_skill_version(dir.path()), "");
}

TEST(SkillCopy, CopiesTheTreeAndKeepsFilesOnlyTheDestinationHas) {
  TempDir root;
  const auto src = root / "src", ws = root / "ws";
  write(src / "SKILL.md", "new");
  write(src / "scripts" / "run.py", "print(1)");
  ::chmod((src / "scripts" / "run.py").c_str(), 0755);
  write(ws / ".kestrune" / "skills" / "s" / "SKILL.md", "old");
  write(ws / ".kestrune" / "skills" / "s" / "notes.txt", "mine");

  ASSERT_TRUE(copy_dir_recursive(src, ws, ".kestrune/skills/s"));
  const auto dst = ws / ".kestrune" / "skills" / "s";
  EXPECT_EQ(slurp(dst / "SKILL.md"), "new");
  EXPECT_EQ(slurp(dst / "scripts" / "run.py"), "print(1)");
  EXPECT_EQ(testing::mode_of(dst / "scripts" / "run.py"), 0755u);
  EXPECT_EQ(slurp(dst / "notes.txt"), "mine");
  EXPECT_EQ(testing::names_in(dst), (std::set<std::string>{"SKILL.md", "notes.txt", "scripts"}));
}

TEST(SkillCopy, RefusesALinkAtEveryPartOfTheDestination) {
  struct Case {
    const char* label;
    std::function<void(const stdfs::path& ws, const stdfs::path& outside)> plant;
  };
  const std::vector<Case> cases = {
      {"hidden folder", [](auto& ws, auto& out) { stdfs::create_directory_symlink(out, ws / ".kestrune"); }},
      {"skills folder",
       [](auto& ws, auto& out) {
         stdfs::create_directories(ws / ".kestrune");
         stdfs::create_directory_symlink(out, ws / ".kestrune" / "skills");
       }},
      {"skill folder",
       [](auto& ws, auto& out) {
         stdfs::create_directories(ws / ".kestrune" / "skills");
         stdfs::create_directory_symlink(out, ws / ".kestrune" / "skills" / "s");
       }},
      {"sub-folder",
       [](auto& ws, auto& out) {
         stdfs::create_directories(ws / ".kestrune" / "skills" / "s");
         stdfs::create_directory_symlink(out, ws / ".kestrune" / "skills" / "s" / "scripts");
       }},
      {"file",
       [](auto& ws, auto& out) {
         stdfs::create_directories(ws / ".kestrune" / "skills" / "s" / "scripts");
         stdfs::create_symlink(out / "run.py", ws / ".kestrune" / "skills" / "s" / "scripts" / "run.py");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    const auto src = root / "src", ws = root / "ws", outside = root / "outside";
    write(src / "SKILL.md", "new");
    write(src / "scripts" / "run.py", "print(1)");
    write(outside / "run.py", "victim");
    stdfs::create_directories(ws);
    c.plant(ws, outside);

    auto r = copy_dir_recursive(src, ws, ".kestrune/skills/s");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with(kLinkInSkill)) << r.error();
    EXPECT_EQ(testing::names_in(outside), std::set<std::string>{"run.py"});
    EXPECT_EQ(slurp(outside / "run.py"), "victim");
  }
}

TEST(SkillCopy, AFailedFileLeavesTheOldFileWholeAndNoTemporaryFile) {
  TempDir root;
  const auto src = root / "src", ws = root / "ws";
  const auto dst = ws / ".kestrune" / "skills" / "s";
  write(dst / "SKILL.md", "the old text, whole");
  stdfs::create_directories(src);
  // Opens, then fails to read: the copy stops in the middle of the file.
  stdfs::create_symlink("/proc/self/mem", src / "SKILL.md");

  auto r = copy_dir_recursive(src, ws, ".kestrune/skills/s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (src / "SKILL.md").string() + ": Ошибка ввода-вывода (os error 5)");
  EXPECT_EQ(slurp(dst / "SKILL.md"), "the old text, whole");
  EXPECT_EQ(testing::names_in(dst), std::set<std::string>{"SKILL.md"});
}

TEST(SkillSeed, NewMissingOlderAndNewerSkills) {
  TempDir root;
  const auto res = root / "skills", ws = root / "ws";
  const auto installed = ws / ".kestrune" / "skills";
  builtin(res, "fresh", "1.0");
  builtin(res, "older", "1.2");
  builtin(res, "same", "1.0");
  builtin(res, "newer", "1.9");
  builtin(res, "unversioned", std::nullopt);
  builtin(res, "user-has-none", "1");
  write(res / "plain.txt", "ignored");
  write(res / "no-skill" / "README.md", "ignored");
  builtin(installed, "older", "1.1", "installed");
  builtin(installed, "same", "1.0", "installed");
  builtin(installed, "newer", "1.10", "edited by the user");
  builtin(installed, "unversioned", std::nullopt, "installed");
  builtin(installed, "user-has-none", std::nullopt, "installed");

  auto r = seed_skill_folders(res, ws);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::vector<std::string>{"fresh"});
  auto text = [&](const std::string& name) { return slurp(installed / name / "SKILL.md"); };
  EXPECT_NE(text("fresh").find("built-in"), std::string::npos);
  EXPECT_NE(text("older").find("built-in"), std::string::npos);
  EXPECT_EQ(read_skill_version(installed / "older"), "1.2");
  EXPECT_NE(text("same").find("installed"), std::string::npos);
  EXPECT_NE(text("newer").find("edited by the user"), std::string::npos);
  EXPECT_NE(text("unversioned").find("installed"), std::string::npos);
  EXPECT_NE(text("user-has-none").find("built-in"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(installed / "plain.txt"));
  EXPECT_FALSE(stdfs::exists(installed / "no-skill"));
}

TEST(SkillSeed, AnUpdateCutShortIsTriedAgainNextTime) {
  TempDir root;
  const auto res = root / "skills", ws = root / "ws";
  const auto installed = ws / ".kestrune" / "skills" / "s";
  builtin(res, "s", "2");
  stdfs::create_symlink("/proc/self/mem", res / "s" / "broken.bin");
  builtin(ws / ".kestrune" / "skills", "s", "1", "installed");

  ASSERT_FALSE(seed_skill_folders(res, ws));
  EXPECT_EQ(read_skill_version(installed), "1");
  stdfs::remove(res / "s" / "broken.bin");
  ASSERT_TRUE(seed_skill_folders(res, ws));
  EXPECT_EQ(read_skill_version(installed), "2");
  EXPECT_NE(slurp(installed / "SKILL.md").find("built-in"), std::string::npos);
}

TEST(SkillSeed, ADestinationThatIsAFileStopsTheWalk) {
  TempDir root;
  const auto res = root / "skills", ws = root / "ws";
  builtin(res, "s", "1");
  write(ws / ".kestrune" / "skills" / "s", "a file");
  auto r = seed_skill_folders(res, ws);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Это не папка (os error 20)");
}

class SeedJob : public ::testing::Test {
 protected:
  SeedJob() {
    stdfs::create_directories(ws_);
    builtin(resources_ / "skills", "alpha", "1");
    builtin(resources_ / "skills", "beta", "1");
  }

  state::AppState& start(config::Config cfg) {
    cfg.workspace = ws_.string();
    state_ = std::make_unique<state::AppState>(root_ / "config" / "config.json", cfg);
    return *state_;
  }

  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& s : state::list_skills(state_->skills)) out.push_back(s.name);
    return out;
  }

  TempDir root_;
  stdfs::path ws_ = root_ / "ws";
  stdfs::path resources_ = root_ / "resources";
  ScopedEnv home_{"HOME", (root_ / "home").string()};
  std::unique_ptr<state::AppState> state_;
};

TEST_F(SeedJob, AfterOnboardingNewSkillsAreEnabledOnceAndTheFileWritten) {
  config::Config cfg = config::default_config();
  cfg.onboarding_complete = true;
  cfg.enabled_skills = {"beta", "mine"};
  write(root_ / "home" / ".claude" / "skills" / "mine" / "SKILL.md", "---\nname: mine\n---\n");
  write(root_ / "home" / ".claude" / "skills" / "off" / "SKILL.md", "---\nname: off\n---\n");
  auto& st = start(cfg);

  seed_and_rescan(st, resources_);
  auto saved = config::parse_config_text(slurp(st.config_path));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->enabled_skills, (std::vector<std::string>{"beta", "mine", "alpha"}));
  EXPECT_EQ(st.config.copy().enabled_skills, saved->enabled_skills);
  EXPECT_EQ(listed(), (std::vector<std::string>{"alpha", "beta", "mine"}));
  EXPECT_TRUE(st.skills.loaded.load());

  // Nothing new the second time: the file is not written again.
  stdfs::remove(st.config_path);
  seed_and_rescan(st, resources_);
  EXPECT_FALSE(stdfs::exists(st.config_path));
}

TEST_F(SeedJob, BeforeOnboardingEverySkillIsOfferedAndNothingIsEnabled) {
  auto& st = start(config::default_config());
  seed_and_rescan(st, resources_);
  EXPECT_FALSE(stdfs::exists(st.config_path));
  EXPECT_TRUE(st.config.copy().enabled_skills.empty());
  EXPECT_EQ(listed(), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(SeedJob, AFailedSeedingEnablesNothingButStillRescans) {
  config::Config cfg = config::default_config();
  cfg.onboarding_complete = true;
  cfg.enabled_skills = {"alpha", "beta", "zeta"};
  builtin(resources_ / "skills", "zeta", "1");
  // Whichever skill the listing reaches first, the link stops the walk at "zeta".
  stdfs::create_directories(ws_ / ".kestrune" / "skills");
  stdfs::create_directory_symlink(root_ / "nowhere", ws_ / ".kestrune" / "skills" / "zeta");
  auto& st = start(cfg);
  seed_and_rescan(st, resources_);
  EXPECT_FALSE(stdfs::exists(st.config_path));
  EXPECT_EQ(st.config.copy().enabled_skills, cfg.enabled_skills);
  EXPECT_TRUE(st.skills.loaded.load());
}

TEST_F(SeedJob, WithoutAWorkspaceOnlyTheScanRuns) {
  config::Config cfg = config::default_config();
  write(root_ / "home" / ".agents" / "skills" / "h" / "SKILL.md", "---\nname: h\n---\n");
  state_ = std::make_unique<state::AppState>(root_ / "config" / "config.json", cfg);
  seed_and_rescan(*state_, resources_);
  EXPECT_FALSE(stdfs::exists(ws_ / ".kestrune"));
  EXPECT_EQ(listed(), std::vector<std::string>{"h"});
}

// The workspace's skills folder made a link is named in the form the page's way out sends back (a
// backslash doubled, a byte that is not UTF-8 as \xHH), so that way out reaches it in a workspace whose
// own name holds such a character too.
TEST(SkillsFolderProblem, ALinkIsNamedSoTheWayOutReachesIt) {
  for (const std::string name : {"back\\slash", "ws\xff"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const stdfs::path ws = dir / name, own = ws / ".kestrune" / "skills";
    stdfs::create_directories(own.parent_path());
    stdfs::create_directory_symlink(dir.path(), own);
    const auto problem = own_folder_problem(ws);
    ASSERT_TRUE(problem);
    const std::string head = std::string(session::kHiddenPrefix) + "«";
    ASSERT_TRUE(problem->starts_with(head)) << *problem;
    const std::size_t end = problem->find("» — ", head.size());
    ASSERT_NE(end, std::string::npos) << *problem;
    const auto named = fs::raw_of_shown(std::string_view(*problem).substr(head.size(), end - head.size()));
    ASSERT_TRUE(named) << *problem;
    auto cleared = session::clear_hidden_entry(ws, *named);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(own)));
    EXPECT_FALSE(own_folder_problem(ws));
  }
}

TEST(SkillSeed, ElapsedTimeInTheLargestWholeUnit) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(format_elapsed(nanoseconds(12'500'000)), "12.5ms");
  EXPECT_EQ(format_elapsed(nanoseconds(3'000'000'000)), "3s");
  EXPECT_EQ(format_elapsed(nanoseconds(850'000)), "850µs");
  EXPECT_EQ(format_elapsed(nanoseconds(1'000'000'001)), "1.000000001s");
  EXPECT_EQ(format_elapsed(nanoseconds(999)), "999ns");
  EXPECT_EQ(format_elapsed(nanoseconds(0)), "0ns");
}

}  // namespace
}  // namespace kestrune::skills
