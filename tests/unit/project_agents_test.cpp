// A connected folder's AGENTS.md as the system prompt takes it, and the reason the projects panel shows
// when it is left out: each shape a folder from elsewhere may bring, on real files.
#include "workspace/project_agents.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace kestrune::workspace {
namespace {

namespace stdfs = std::filesystem;
using kestrune::testing::finishes_within;
using kestrune::testing::spit;
using kestrune::testing::TempDir;

// Every reason that read_project_agents and agents_left_out give starts with this text, and the
// cases below add only the part that differs.
const std::string kPrefix = "Агент не читает AGENTS.md этого проекта: ";

class ProjectAgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The paths are built on the resolved temporary folder, so proj and outside take the same form
    // a resolved link target takes when checked against the project folder.
    base = stdfs::canonical(tmp.path());
    ws = base / "ws";
    proj = base / "proj";
    stdfs::create_directories(ws);
    stdfs::create_directories(proj);
    context.root = ws;
    // There is one connected project, keyed "p1", and every case reads it through this context.
    context.projects = {{"p1", proj.string()}};
  }

  // Writes bytes at p after creating any missing parent folders, so a case can place a file
  // anywhere under the project.
  void file(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    spit(p, bytes);
  }

  TempDir tmp;
  stdfs::path base, ws, proj;
  session::WorkspaceContext context;
};

TEST_F(ProjectAgentsTest, TakesWhatItCanAndSaysWhyItLeavesTheRestOut) {
  const stdfs::path agents = proj / "AGENTS.md", outside = base / "outside" / "AGENTS.md";
  // make builds the shape under test. text is what the prompt should take, or nullopt when nothing
  // is taken. left_out is the expected reason, empty when none.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::optional<std::string> text;
    std::string left_out;
  };
  const std::vector<Case> cases = {
      {"no AGENTS.md yet", [] {}, std::nullopt, ""},
      {"a plain file", [&] { file(agents, "# Память проекта\n- факт\n"); }, "# Память проекта\n- факт\n", ""},
      {"a link that stays in the folder",
       [&] {
         file(proj / "docs" / "AGENTS.md", "- из docs\n");
         // The relative target resolves from the link's own folder, so it points at
         // proj/docs/AGENTS.md, which is still inside the project.
         stdfs::create_symlink("docs/AGENTS.md", agents);
       },
       "- из docs\n", ""},
      {"a link leading out of the folder", [&] { stdfs::create_symlink(outside, agents); }, std::nullopt,
       kPrefix +
           "это ссылка, которая ведёт за пределы папки проекта или никуда не ведёт. Замените её обычным "
           "файлом."},
      {"a link leading nowhere", [&] { stdfs::create_symlink("missing.md", agents); }, std::nullopt,
       kPrefix +
           "это ссылка, которая ведёт за пределы папки проекта или никуда не ведёт. Замените её обычным "
           "файлом."},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(agents.c_str(), 0600), 0); }, std::nullopt,
       kPrefix +
           "это не обычный файл (канал, сокет или устройство). Удалите его или замените обычным файлом."},
      {"a folder", [&] { stdfs::create_directories(agents); }, std::nullopt,
       kPrefix + "это папка, а не файл. Переименуйте её или перенесите записи в файл AGENTS.md."},
      {"a single-byte Cyrillic text", [&] { file(agents, "- \xcf\xf0\xe8\xe2\xe5\xf2\n"); }, std::nullopt,
       kPrefix +
           "файл не в кодировке UTF-8. Откройте его в текстовом редакторе и сохраните в кодировке UTF-8."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty project folder and a fresh outside file, whose text would
    // show up in got->text if a link leading out were followed.
    stdfs::remove_all(proj);
    stdfs::remove_all(base / "outside");
    stdfs::create_directories(proj);
    file(outside, "- СЕКРЕТ\n");
    c.make();
    // A FIFO is never waited on.
    auto got = finishes_within([&] { return read_project_agents(context, "p1", proj); });
    // finishes_within gives an empty result when the call did not return in time, so a read that
    // blocks fails here instead of hanging the test.
    ASSERT_TRUE(got) << "the read waited";
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->left_out, c.left_out);
    std::map<std::string, std::string> expected;
    // agents_left_out lists only projects that have a reason, so a case whose file is taken
    // expects an empty map.
    if (!c.left_out.empty()) expected["p1"] = c.left_out;
    EXPECT_EQ(agents_left_out(context), expected);
  }
}

// A connected folder that goes away (its disk unplugged, moved, replaced by a file) is said with the
// way on, and the panel's word follows the folder when it comes back.
TEST_F(ProjectAgentsTest, AFolderThatGoesAwayIsSaidAndForgottenWhenItReturns) {
  // Both unavailability reasons end with this shared advice.
  const std::string why =
      ". Верните папку на место (например, подключите диск) или отключите этот проект в настройках.";
  file(proj / "AGENTS.md", "- факт\n");
  EXPECT_TRUE(agents_left_out(context).empty());
  // After the rename nothing is left at the project path, which gives the "её нет на месте"
  // reason.
  stdfs::rename(proj, base / "moved");
  EXPECT_EQ(agents_left_out(context).at("p1"), kPrefix + "папка проекта недоступна — её нет на месте" + why);
  // A regular file at the path gives a different reason, which shows that each agents_left_out
  // call looks at the folder afresh.
  spit(proj, "a file now");
  EXPECT_EQ(agents_left_out(context).at("p1"), kPrefix + "папка проекта недоступна — это не папка" + why);
  stdfs::remove(proj);
  // Once the folder is back at its path, the reason disappears and reading works again, with
  // nothing else reset.
  stdfs::rename(base / "moved", proj);
  EXPECT_TRUE(agents_left_out(context).empty());
  EXPECT_EQ(read_project_agents(context, "p1", proj).text, "- факт\n");
}

TEST_F(ProjectAgentsTest, AFileThatCannotBeOpenedSaysSoAndEachFolderAnswersForItself) {
  const stdfs::path second = base / "second";
  file(second / "AGENTS.md", "- второй\n");
  // There are three projects: p1 stays readable, p2's file is closed below, and "gone" never
  // exists on disk.
  context.projects.push_back({"p2", second.string()});
  context.projects.push_back({"gone", (base / "gone").string()});
  file(proj / "AGENTS.md", "- первый\n");
  const std::string gone = kPrefix +
                           "папка проекта недоступна — её нет на месте. Верните папку на место (например, "
                           "подключите диск) или отключите этот проект в настройках.";
  // Before any permissions change, only the folder that is not there has a reason.
  EXPECT_EQ(agents_left_out(context), (std::map<std::string, std::string>{{"gone", gone}}));
  ::chmod((second / "AGENTS.md").c_str(), 0);
  std::map<std::string, std::string> left_out;
  {
    // As root the closed file would open all the same: the bits bind while this lives.
    testing::PermissionsBind bits;
    ASSERT_TRUE(bits.binding());
    // The map is collected inside the block because the permission bits apply only while bits
    // lives.
    left_out = agents_left_out(context);
  }
  ASSERT_EQ(left_out.size(), 2u);
  // The reason carries the system's error text for the failed open.
  EXPECT_EQ(left_out.at("p2"),
            kPrefix + "файл не открывается (Доступ запрещён (os error 13)). Проверьте права доступа к нему.");
  // One project's unreadable file does not affect another project's read.
  EXPECT_EQ(read_project_agents(context, "p1", proj).text, "- первый\n");
}

}  // namespace
}  // namespace kestrune::workspace
