// What may be handed to the desktop: the folders open_path accepts, which files count as runnable, and
// the file: addresses of paths.
#include "platform/open.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/commands_files.hpp"
#include "workspace/paths.hpp"
#include "test_support.hpp"

namespace kestrune {
namespace {

namespace stdfs = std::filesystem;
using testing::spit;
using testing::TempDir;

// Fixture that builds, under a canonical temporary root, a workspace "ws" and one connected folder
// "p1", plus links that cross between them, into the hidden folder, out of every folder and to
// nothing, so each case below can be judged by where its path really leads.
class OpenPathTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is made canonical so the expected strings in the cases match the resolved targets
    // returned, even when the temporary folder itself lies behind a link.
    root_ = stdfs::canonical(tmp_.path());
    ws_ = root_ / "ws";
    p1_ = root_ / "p1";
    // One sandbox under a session folder and the hidden folder's own "out" folder: these are the
    // only places inside .kestrune that the cases expect to open.
    for (auto d : {ws_ / "docs", ws_ / ".kestrune/sessions/20240101-000000-000/out/docs",
                   ws_ / ".kestrune/out", p1_ / "sub", root_ / "outside"}) {
      stdfs::create_directories(d);
    }
    spit(ws_ / "docs/a.txt", "a");
    spit(ws_ / ".kestrune/memory.md", "m");
    spit(root_ / "outside/secret.txt", "s");
    // Four links: out-link leaves every connected folder, hidden-link points into the hidden
    // folder, dangling points to nothing, and to-ws-docs leads from p1 into the workspace.
    stdfs::create_directory_symlink(root_ / "outside", ws_ / "docs/out-link");
    stdfs::create_symlink(ws_ / ".kestrune/memory.md", ws_ / "docs/hidden-link");
    stdfs::create_symlink(ws_ / "docs/nothing-here", ws_ / "docs/dangling");
    stdfs::create_directory_symlink(ws_ / "docs", p1_ / "to-ws-docs");
    // open_path_target sees only these two settings, the workspace root and the one connected
    // project p1.
    config_.workspace = ws_.string();
    config_.project_folders = {{"p1", p1_.string()}};
  }

  TempDir tmp_;
  stdfs::path root_, ws_, p1_;
  config::Config config_;
};

// Each case pairs an input with either the resolved target or the exact error text; a file that
// does not exist yet is accepted, but a dangling link fails with the system's "no such file" text,
// and ".KESTRUNE" is refused like ".kestrune".
TEST_F(OpenPathTarget, AcceptsTheUsersFoldersAndTheSandboxesOnly) {
  const std::string sandbox = ".kestrune/sessions/20240101-000000-000/out";
  struct Case {
    std::string path;
    std::string want;  // the canonical target, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {ws_.string(), ws_.string(), true},
      {(ws_ / "docs/a.txt").string(), (ws_ / "docs/a.txt").string(), true},
      {ws_.string() + "//docs/./a.txt", (ws_ / "docs/a.txt").string(), true},
      {(ws_ / "docs/not-yet.txt").string(), (ws_ / "docs/not-yet.txt").string(), true},
      {(p1_ / "sub").string(), (p1_ / "sub").string(), true},
      {(p1_ / "to-ws-docs/a.txt").string(), (ws_ / "docs/a.txt").string(), true},
      {(ws_ / sandbox / "docs").string(), (ws_ / sandbox / "docs").string(), true},
      {(ws_ / ".kestrune/out/x.txt").string(), (ws_ / ".kestrune/out/x.txt").string(), true},
      {(ws_ / ".kestrune/memory.md").string(), "служебная папка .kestrune недоступна", false},
      {(ws_ / ".kestrune").string(), "служебная папка .kestrune недоступна", false},
      {(ws_ / ".kestrune/sessions/bad id/out/x").string(), "служебная папка .kestrune недоступна", false},
      {(ws_ / ".KESTRUNE/x").string(), "служебная папка .kestrune недоступна", false},
      {(ws_ / "docs/hidden-link").string(), "служебная папка .kestrune недоступна", false},
      {(ws_ / "docs/out-link/secret.txt").string(),
       "путь вне подключённых папок: " + (ws_ / "docs/out-link/secret.txt").string(), false},
      {(root_ / "outside").string(), "путь вне подключённых папок: " + (root_ / "outside").string(), false},
      {(ws_ / "docs/../../outside").string(), "`..` запрещён: " + (ws_ / "docs/../../outside").string(),
       false},
      {"docs/a.txt", "путь вне подключённых папок: docs/a.txt", false},
      {"", "путь вне подключённых папок: ", false},
      {"-x", "путь вне подключённых папок: -x", false},
      {(ws_ / "docs/dangling").string(), "Нет такого файла или папки (os error 2)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = app::open_path_target(config_, c.path);
    // ASSERT stops a case whose success or failure is wrong before the next line reads the other
    // side of the result; the streamed text shows what came back instead.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->string() : r.error());
    // The compared text is the resolved path on success and the error message on failure.
    EXPECT_EQ(c.ok ? r->string() : r.error(), c.want);
  }
}

// With the workspace unset, only project_folders count, so the former workspace root becomes an
// outside path.
TEST_F(OpenPathTarget, WithoutAWorkspaceOnlyConnectedFoldersOpen) {
  config_.workspace.reset();
  EXPECT_TRUE(app::open_path_target(config_, (p1_ / "sub").string()));
  EXPECT_EQ(app::open_path_target(config_, ws_.string()).error(),
            "путь вне подключённых папок: " + ws_.string());
}

// open_path reads its path as file_text does: the workspace's own "@projects" entry is not opened (the
// name means the connected folders), and a path over the system's lengths is refused before any part of
// it is looked at.
TEST_F(OpenPathTarget, ReadsItsPathByThePathRules) {
  // A real folder named "@projects" inside the workspace collides with the name used for connected
  // folders, so opening a file below it gives the workspace_projects_folder_text message.
  stdfs::create_directories(ws_ / "@projects/P/docs");
  spit(ws_ / "@projects/P/docs/plan.md", "own");
  EXPECT_EQ(app::open_path_target(config_, (ws_ / "@projects/P/docs/plan.md").string()).error(),
            workspace::workspace_projects_folder_text(ws_));
  // Each 100-byte name stays within the per-name limit, so only the total length, more than 32000
  // bytes against the 4095 allowed, can cause the refusal.
  std::string deep = ws_.string();
  while (deep.size() < 32000) deep += "/" + std::string(100, 'd');
  EXPECT_EQ(app::open_path_target(config_, deep).error(),
            "Слишком длинный путь: в нём " + std::to_string(deep.size()) +
                " байт, а система принимает пути не длиннее 4095 байт. Выбери путь короче.");
  // Within the limits, a path below a folder that does not exist yet is the place it names.
  std::string within = (ws_ / "docs").string();
  while (within.size() < 4000) within += "/" + std::string(50, 'n');
  EXPECT_EQ(app::open_path_target(config_, within)->string(), within);
}

// A file is launchable when any execute bit is set, as with 0610 giving group execute only, or
// when its name ends in ".desktop" in any case; "run.sh" without execute bits and a bare "desktop"
// are not.
TEST(Launchable, ExecutablesAndDesktopEntriesAreNeverOpenedDirectly) {
  TempDir dir;
  struct Case {
    std::string name;
    unsigned mode;
    bool launchable;
  };
  const std::vector<Case> cases = {
      {"script.sh", 0755, true},   {"tool", 0700, true},        {"group-exec.bin", 0610, true},
      {"app.desktop", 0644, true}, {"App.DESKTOP", 0600, true}, {"notes.txt", 0644, false},
      {"run.sh", 0644, false},     {"desktop", 0644, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // chmod after writing sets the exact mode, so the file creation mask cannot change which bits
    // the case tests.
    spit(dir / c.name, "x");
    ::chmod((dir / c.name).c_str(), c.mode);
    EXPECT_EQ(opener::is_launchable(dir / c.name), c.launchable);
  }
  // A link is judged by the file it leads to, here the executable "tool".
  stdfs::create_symlink(dir / "tool", dir / "link-to-tool");
  EXPECT_TRUE(opener::is_launchable(dir / "link-to-tool"));
  EXPECT_FALSE(opener::is_launchable(dir.path()));  // a folder's execute bit means "enter"
}

// Letters, digits, "-", "_", ".", "~", ":" and "/" stay as they are; a space, every byte of
// multi-byte UTF-8 text, "#", "?", "%", "+" and a lone 0xFF byte each become %XX in upper-case
// hex.
TEST(FileUrl, KeepsSafeBytesAndEncodesTheRest) {
  EXPECT_EQ(opener::file_url("/home/u/Мои файлы/a-b_c.~1:x.txt"),
            "file:///home/u/%D0%9C%D0%BE%D0%B8%20%D1%84%D0%B0%D0%B9%D0%BB%D1%8B/a-b_c.~1:x.txt");
  EXPECT_EQ(opener::file_url("/a/b#c?d%e+f"), "file:///a/b%23c%3Fd%25e%2Bf");
  EXPECT_EQ(opener::file_url(std::string("/bad\xFF")), "file:///bad%FF");
}

// Each target is refused with text that begins "нельзя открыть: ": one that starts with "-" could
// be read by the launched program as an option, and the empty string and a string with an embedded
// NUL are refused as well.
TEST(OpenWithDefaultApp, RefusesWhatCouldReadAsAnOption) {
  for (std::string target :
       {std::string("-x"), std::string("--help"), std::string(""), std::string("a\0b", 3)}) {
    auto r = opener::open_with_default_app(target);
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(r.error().starts_with("нельзя открыть: ")) << r.error();
  }
}

}  // namespace
}  // namespace kestrune
