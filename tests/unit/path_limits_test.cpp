// The path rules' limits on length: a path longer than the system takes, or a name longer than it
// takes, is refused at every door before anything on disk is looked at; a deep path the system does
// take resolves, written relative or absolute, also through a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "workspace/paths.hpp"

namespace kestrune::workspace {
namespace {

using kestrune::testing::TempDir;

std::string path_refusal(std::size_t bytes) {
  return "Слишком длинный путь: в нём " + std::to_string(bytes) +
         " байт, а система принимает пути не длиннее 4095 байт. Выбери путь короче.";
}

// `path`: the path the name is in, when it is not the name alone.
std::string name_refusal(const std::string& name, const std::string& path = "") {
  return "Слишком длинное имя файла «" + name + "»" + (path.empty() ? "" : " в пути «" + path + "»") +
         ": в нём " + std::to_string(name.size()) +
         " байт, а файловая система принимает имена не длиннее 255 байт. Выбери имя короче.";
}

// `n` names "d" joined by "/".
std::string deep(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? "/d" : "d";
  return out;
}

TEST(PathLimits, OverTheLimitsIsRefusedBeforeTheDiskAtEveryDoor) {
  TempDir tmp;
  // Nothing of this workspace exists: a door that looked at the disk first would answer that the
  // folder is missing, or that the path lies outside it.
  session::WorkspaceContext context;
  context.root = tmp.path() / "missing-workspace";
  context.projects = {{"p1", (tmp.path() / "missing-project").string()}};
  context.session = "S";
  BaseFolders bases(context);

  const std::string long_name(256, 'n');
  const std::string ok_name(255, 'n');
  const std::string long_path = deep(2048);  // 4095 bytes: the longest the system takes
  const std::string over_path = long_path + "d";
  const std::string abs_over = context.root.native() + "/" + deep(40000);

  struct Case {
    std::string what;
    std::function<std::string()> call;  // the refusal, or "" when it passed
    std::string want;
  };
  auto err = [](auto r) { return r ? std::string() : r.error(); };
  const std::vector<Case> cases = {
      {"resolve, a long name", [&] { return err(resolve_tool_path(context, "a/" + long_name + "/b")); },
       name_refusal(long_name, "a/" + long_name + "/b")},
      {"resolve, a long relative path", [&] { return err(resolve_tool_path(context, over_path)); },
       path_refusal(over_path.size())},
      {"resolve, 80 KB absolute", [&] { return err(resolve_tool_path(context, abs_over)); },
       path_refusal(abs_over.size())},
      {"resolve, a long name with spaces inside",
       [&] {
         return err(resolve_tool_path(context, "a/" + std::string(128, 'n') + std::string(128, ' ') + "x"));
       },
       name_refusal(std::string(128, 'n') + std::string(128, ' ') + "x",
                    "a/" + std::string(128, 'n') + std::string(128, ' ') + "x")},
      {"normalize", [&] { return err(normalize_tool_path(context, abs_over)); },
       path_refusal(abs_over.size())},
      {"normalize, a project's long name",
       [&] { return err(normalize_tool_path(context, "@projects/p1/" + long_name)); },
       name_refusal(long_name, "@projects/p1/" + long_name)},
      {"sandbox entry", [&] { return err(normalize_sandbox_path(bases, "@projects/q/" + over_path)); },
       path_refusal(std::string("@projects/q/").size() + over_path.size())},
      {"check_path_inside", [&] { return err(check_path_inside(context, over_path)); },
       path_refusal(over_path.size())},
      {"check_path_inside, a long name", [&] { return err(check_path_inside(context, "x/" + long_name)); },
       name_refusal(long_name, "x/" + long_name)},
      {"raw names, a long name",
       [&] {
         return err(split_raw_names(context, {"a", long_name}, "a/…"));
       },
       name_refusal(long_name)},
      {"a long name alone", [&] { return err(resolve_tool_path(context, long_name)); },
       name_refusal(long_name)},
      // Short enough as names (raw ones too), too long once below the base: refused by the whole
      // path's length.
      {"below the base",
       [&] {
         return err(check_below_base(bases, BelowBase{context.root, std::vector<std::string>(2040, "d")}));
       },
       path_refusal(context.root.native().size() + 2040 * 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.want);
  }
  // At the limits themselves the rules go on to the disk, which has no such workspace.
  EXPECT_NE(err(check_path_inside(context, "x/" + ok_name)), "");
  EXPECT_EQ(err(check_path_inside(context, "x/" + ok_name)).find("Слишком"), std::string::npos);
  EXPECT_TRUE(check_path_limits(long_path));
  EXPECT_TRUE(check_path_limits(ok_name));
  EXPECT_FALSE(std::filesystem::exists(context.root));
}

// A workspace whose deepest file lies almost 4,000 bytes down (absolute), in about 2,000 folders.
class DeepPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = std::filesystem::canonical(tmp.path()) / "ws";
    std::filesystem::create_directories(ws);
    depth = (3990 - ws.native().size() - std::string("/leaf.txt").size()) / 2;
    // One name at a time: the system takes no more than a path's limit in one call either.
    int dir = ::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; i < depth; ++i) {
      ASSERT_EQ(::mkdirat(dir, "d", 0755), 0);
      if (i == 5) ASSERT_EQ(::symlinkat("d", dir, "link"), 0);  // "link" is the folder beside it
      const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      ASSERT_GE(next, 0);
      dir = next;
    }
    const int fd = ::openat(dir, "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::close(dir);
    context.root = ws;
    context.session = "S";
  }

  TempDir tmp;
  std::filesystem::path ws;
  std::size_t depth = 0;
  session::WorkspaceContext context;
};

TEST_F(DeepPath, ALegalDeepPathResolvesRelativeAbsoluteAndThroughALink) {
  const std::string rel = deep(depth) + "/leaf.txt";
  ASSERT_GT(ws.native().size() + 1 + rel.size(), 3900u);
  ASSERT_LE(ws.native().size() + 1 + rel.size(), kPathBytesMax);
  const std::string through_link = deep(5) + "/link/" + deep(depth - 6) + "/leaf.txt";
  const std::string beyond = deep(depth) + "/new/later.txt";

  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {rel, rel},
      {ws.native() + "/" + rel, rel},
      {through_link, through_link},
      // Absolute, the link is resolved: the tool path names where the file lies.
      {ws.native() + "/" + through_link, rel},
      {beyond, beyond},
      {ws.native() + "/" + beyond, beyond},
      {ws.native() + "/" + deep(depth) + "/../d/leaf.txt", rel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(c.text.size() - 30));
    auto r = resolve_tool_path(context, c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
    auto place = check_path_inside(context, *r);
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(place->native(), ws.native() + "/" + *r);
  }
}

}  // namespace
}  // namespace kestrune::workspace
