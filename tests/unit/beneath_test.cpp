// Reaching a folder below one the program owns (the workspace's hidden folder): links planted anywhere
// on the way are refused, by the kernel's resolver and by the walk it falls back on alike, and
// nothing is made where they lead.
#include "platform/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

#include "session/hidden_folder.hpp"
// The judge's own openers by path, tested here as its module uses them.
#define KESTRUNE_JUDGE_MODULE
#include "session/judge_detail.hpp"
#include "test_support.hpp"

namespace kestrune {
namespace {

namespace stdfs = std::filesystem;
using testing::spit;
using testing::TempDir;

using Opener = fs::Fd (*)(int, const stdfs::path&, bool, int);

class Beneath : public ::testing::TestWithParam<Opener> {
 protected:
  void SetUp() override {
    root = tmp.path() / "root";
    elsewhere = tmp.path() / "elsewhere";
    stdfs::create_directories(root / "a" / "b");
    stdfs::create_directories(elsewhere / "inner");
    stdfs::create_directory_symlink(elsewhere, root / "link");
    stdfs::create_directory_symlink(elsewhere, root / "a" / "link");
    stdfs::create_directory_symlink("b", root / "a" / "near");  // stays inside, still a link
    spit(root / "a" / "file", "x");
    root_fd = fs::Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd);
  }
  fs::Fd open(const stdfs::path& below, bool create) {
    return GetParam()(root_fd.get(), below, create, 0755);
  }

  TempDir tmp;
  stdfs::path root, elsewhere;
  fs::Fd root_fd;
};

// The inode of what an open folder is, to compare with a path (its final link followed).
ino_t inode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}
ino_t inode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST_P(Beneath, OpensRealFoldersAndRefusesEveryLinkAndEveryWayOut) {
  struct Case {
    const char* below;
    bool create;
    int err;  // 0: opens
  };
  const Case cases[] = {
      {"", false, 0},
      {".", false, 0},
      {"a", false, 0},
      {"a/b", false, 0},
      {"a//b/", false, 0},
      {"missing", false, ENOENT},
      {"link", false, ELOOP},
      {"link", true, ELOOP},
      {"link/inner", false, ELOOP},
      {"link/new/deeper", true, ELOOP},
      {"a/link/new", true, ELOOP},
      {"a/near", false, ELOOP},
      {"a/file", false, ENOTDIR},
      {"a/file", true, EEXIST},
      {"a/file/x", true, EEXIST},
      {"..", false, EXDEV},
      {"a/../a", false, EXDEV},
      {"/etc", false, EXDEV},
  };
  for (const auto& c : cases) {
    errno = 0;
    fs::Fd fd = open(c.below, c.create);
    if (c.err == 0) {
      ASSERT_TRUE(fd) << c.below << ": " << errno;
      EXPECT_EQ(inode_of(fd.get()), inode_of(root / c.below)) << c.below;
    } else {
      EXPECT_FALSE(fd) << c.below;
      EXPECT_EQ(errno, c.err) << c.below;
    }
  }
  // Nothing was made where a link leads.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(elsewhere), stdfs::directory_iterator()), 1);
  EXPECT_FALSE(stdfs::exists(root / "a" / "b" / "new"));
}

TEST_P(Beneath, MakesMissingFoldersOnlyWhenAsked) {
  EXPECT_FALSE(open("a/b/c/d", false));
  EXPECT_FALSE(stdfs::exists(root / "a/b/c"));
  fs::Fd fd = open("a/b/c/d", true);
  ASSERT_TRUE(fd);
  EXPECT_EQ(inode_of(fd.get()), inode_of(root / "a/b/c/d"));
  // The folder opened can be listed and worked in relative to it.
  ASSERT_EQ(::mkdirat(fd.get(), "e", 0700), 0);
  EXPECT_TRUE(stdfs::is_directory(root / "a/b/c/d/e"));
}

// A tree deeper than one path the system takes (PATH_MAX) is reached a name at a time, and a link at
// its bottom is still refused.
TEST_P(Beneath, ReachesFoldersNestedDeeperThanOnePathTakes) {
  stdfs::path deep;
  for (int i = 0; i < 25; ++i) deep /= std::string(200, 'd');
  ASSERT_GT(deep.native().size(), static_cast<std::size_t>(PATH_MAX));
  fs::Fd made = fs::open_dir_beneath_by_walk(root_fd.get(), deep, true);
  ASSERT_TRUE(made) << errno;
  ASSERT_EQ(::symlinkat(elsewhere.c_str(), made.get(), "link"), 0);
  fs::Fd fd = open(deep, false);
  ASSERT_TRUE(fd) << errno;
  EXPECT_EQ(inode_of(fd.get()), inode_of(made.get()));
  errno = 0;
  EXPECT_FALSE(open(deep / "link", false));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(open(deep / "missing", false));
  EXPECT_EQ(errno, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, Beneath,
                         ::testing::Values(&fs::open_dir_beneath, &fs::open_dir_beneath_by_walk));

// Folders in a workspace's hidden folder are reached from the workspace the caller names, without
// following a link: the workspace itself is the user's choice and may be reached through one, its
// hidden folder and everything below it may not. A path that merely names a ".kestrune" further
// down (below a planted link, or another workspace's) is no hidden folder of that workspace.
TEST(HiddenFolder, OpensOnlyBelowTheNamedWorkspaceAndNeverThroughALink) {
  TempDir tmp;
  const stdfs::path real = tmp.path() / "real", elsewhere = tmp.path() / "elsewhere",
                    other = tmp.path() / "other", link = tmp.path() / "ws-link";
  stdfs::create_directories(real / ".kestrune" / "sessions");
  stdfs::create_directories(elsewhere / "out");
  stdfs::create_directories(other / ".kestrune" / "skills");
  stdfs::create_directory_symlink(real, link);
  stdfs::create_directory_symlink(elsewhere, real / ".kestrune" / "trash");
  stdfs::create_directory_symlink(elsewhere, real / ".kestrune" / "link-out");
  stdfs::create_directory_symlink(other, real / ".kestrune" / "to-other");
  // A workspace that itself lies in a folder named like the hidden one.
  const stdfs::path nested = tmp.path() / ".kestrune" / "inner";
  stdfs::create_directories(nested);

  struct Case {
    stdfs::path root, folder;
    bool create;
    bool opens;
  };
  const Case cases[] = {
      {link, link / ".kestrune" / "sessions", false, true},
      {real, real / ".kestrune", false, true},
      {real, real / ".kestrune" / "sessions" / "S1" / "out", true, true},
      {real, real / ".kestrune" / "sessions" / "", false, true},
      {nested, nested / ".kestrune" / "temp-journal", true, true},
      {real, real / ".kestrune" / "trash", true, false},
      {real, real / ".kestrune" / "trash" / "new", true, false},
      {real, real / ".kestrune" / "link-out" / "sub" / ".kestrune" / "deeper", true, false},
      {real, real / ".kestrune" / "link-out" / "a" / ".kestrune" / "b" / ".kestrune", true, false},
      {real, real / ".kestrune" / "to-other" / ".kestrune" / "skills" / "planted", true, false},
      {real, other / ".kestrune" / "skills", false, false},
      {real, real / ".kestrune" / "sessions" / ".." / ".." / ".." / "elsewhere", true, false},
      {real, real / ".kestrune" / "." / "sessions", false, false},
      {real, real / "sessions", true, false},
      {real, tmp.path() / "plain" / "folder", true, false},
      {link, real / ".kestrune" / "sessions", false, false},
  };
  for (const auto& c : cases) {
    auto dir = session::detail::open_hidden_folder(c.root, c.folder, c.create);
    EXPECT_EQ(dir.has_value(), c.opens) << c.folder;
    if (dir) {
      EXPECT_EQ(inode_of(dir->get()), inode_of(c.folder)) << c.folder;
    } else {
      EXPECT_EQ(dir.error(), session::hidden_folder_error(c.folder, ELOOP));
    }
  }
  // Nothing was made where a link leads, nor anywhere a refused path named.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(elsewhere), stdfs::directory_iterator()), 1);
  EXPECT_EQ(
      std::distance(stdfs::directory_iterator(other / ".kestrune" / "skills"), stdfs::directory_iterator()),
      0);
  EXPECT_FALSE(stdfs::exists(real / "sessions"));
  EXPECT_FALSE(stdfs::exists(tmp.path() / "plain"));

  // The hidden folder itself a link: nothing below it is reached, nothing is made where it leads.
  const stdfs::path ws = tmp.path() / "ws";
  stdfs::create_directories(ws);
  stdfs::create_directory_symlink(elsewhere, ws / ".kestrune");
  EXPECT_FALSE(session::detail::open_hidden_folder(ws, ws / ".kestrune" / "out", false));
  EXPECT_FALSE(session::detail::open_hidden_folder(ws, ws / ".kestrune" / "sessions", true));
  EXPECT_FALSE(stdfs::exists(elsewhere / "sessions"));
  // A workspace that is not there (renamed away, its disk unplugged) is never made: said as gone, and
  // its folder can be put back.
  auto gone = session::detail::open_hidden_folder(tmp.path() / "new-ws",
                                                  tmp.path() / "new-ws" / ".kestrune" / "out", true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), session::workspace_gone_text(tmp.path() / "new-ws"));
  EXPECT_FALSE(stdfs::exists(tmp.path() / "new-ws"));
}

TEST(HiddenFolder, APathIsBelowTheHiddenFolderOnlyPartByPart) {
  const stdfs::path ws = "/home/u/ws";
  EXPECT_EQ(session::below_hidden_folder(ws, "/home/u/ws/.kestrune"), stdfs::path());
  EXPECT_EQ(session::below_hidden_folder("/home/u/ws/", "/home/u/ws/.kestrune/out/"), stdfs::path("out"));
  EXPECT_EQ(session::below_hidden_folder(ws, "/home/u/ws/.kestrune/a/.kestrune/b"),
            stdfs::path("a/.kestrune/b"));
  for (const char* path : {"/home/u/ws", "/home/u/ws/.kestrune-notes/x", "/home/u/wsx/.kestrune/x",
                           "/home/u/.kestrune/x", "/home/u/ws/sub/.kestrune/x", "/home/u/ws/.kestrune/../x",
                           "/home/u/ws/.kestrune/a/./b", "home/u/ws/.kestrune/x"}) {
    EXPECT_EQ(session::below_hidden_folder(ws, path), std::nullopt) << path;
  }
  EXPECT_EQ(session::below_hidden_folder("", ".kestrune/x"), std::nullopt);
}

// Files under the hidden folder: only a regular file reached without a link is opened, a FIFO is
// never opened (so nothing blocks), and a file written in place must not have a second name.
// A refusal says what was found and names the entry at fault, not the path that was asked for: the
// link on the way, the FIFO, the file with a second name, the file standing where a folder is needed.
// Each text starts with the same prefix and ends with what the user can do.
TEST(HiddenFolder, ARefusalNamesTheEntryAtFaultAndWhatToDo) {
  TempDir tmp;
  const stdfs::path ws = tmp.path() / "ws", hidden = ws / ".kestrune", outside = tmp.path() / "outside";
  stdfs::create_directories(hidden / "sessions");
  stdfs::create_directories(outside);
  spit(outside / "file", "secret");
  stdfs::create_directory_symlink(outside, hidden / "linked");
  ASSERT_EQ(::mkfifo((hidden / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::link((outside / "file").c_str(), (hidden / "hard").c_str()), 0);
  spit(hidden / "trash", "a file where a folder belongs");
  struct Case {
    stdfs::path asked;  // what a caller tried to reach
    int err;            // what it met
    stdfs::path named;  // what the text names
    const char* says;   // what it says was found
  };
  const Case cases[] = {
      {hidden / "linked" / "a" / "b.json", ELOOP, hidden / "linked", "символическая ссылка"},
      {hidden / "linked" / "a", EXDEV, hidden / "linked", "символическая ссылка"},
      {hidden / "fifo", fs::kNotPlainFile, hidden / "fifo", "не обычный файл и не папка"},
      {hidden / "hard", EMLINK, hidden / "hard", "есть второе имя"},
      {hidden / "trash" / "x.txt", ENOTDIR, hidden / "trash", "файл, а программе здесь нужна папка"},
      {hidden / "trash", EEXIST, hidden / "trash", "файл, а программе здесь нужна папка"},
      // Nothing at fault any more (the entry went meanwhile): the asked path, by what was met.
      {hidden / "sessions" / "gone.json", ELOOP, hidden / "sessions" / "gone.json", "символическая ссылка"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.string());
    const std::string text = session::hidden_folder_error(c.asked, c.err);
    EXPECT_TRUE(text.starts_with(session::kHiddenPrefix)) << text;
    EXPECT_NE(text.find("«" + c.named.string() + "»"), std::string::npos) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("и повторите.")) << text;
  }
  // Other failures keep the system's text.
  EXPECT_EQ(session::hidden_folder_error(hidden / "sessions" / "gone.json", ENOENT), fs::os_error_text(ENOENT));
  EXPECT_EQ(session::hidden_folder_error(hidden / "sessions" / "x", EEXIST), fs::os_error_text(EEXIST));
}

// A script may close the program's own folders to their owner (chmod 000 on its session folder, 0555
// on out, 0500 on sessions): opening them gives the owner's rights back, so nothing stays locked. A
// folder of another user's cannot be given back: its refusal names it and says what to do, and the
// page's way out sets it aside.
TEST(HiddenFolder, OurFoldersClosedToUsAreOpenedAgainAndAnotherUsersIsNamed) {
  TempDir tmp;
  const stdfs::path ws = tmp.path() / "ws", hidden = ws / ".kestrune";
  const stdfs::path session = hidden / "sessions" / "S1", out = session / "out";
  stdfs::create_directories(out);
  stdfs::create_directories(session / "run");
  spit(out / "f.txt", "x");
  stdfs::permissions(out, stdfs::perms(0555));
  stdfs::permissions(session / "run", stdfs::perms(0));
  stdfs::permissions(session, stdfs::perms(0));
  stdfs::permissions(hidden / "sessions", stdfs::perms(0500));
  auto mode = [](const stdfs::path& p) { return static_cast<unsigned>(stdfs::status(p).permissions()) & 0777u; };
  {
    testing::PermissionsBind bits;
    ASSERT_TRUE(bits.binding()) << "permission bits do not bind here";
    auto dir = session::detail::open_hidden_folder(ws, out, false);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_TRUE(session::detail::open_hidden_folder(ws, session / "run", false));
    EXPECT_TRUE(session::detail::open_hidden_folder(ws, hidden / "sessions", false));
  }
  EXPECT_EQ(mode(out), 0755u);
  EXPECT_EQ(mode(session / "run"), 0700u);
  EXPECT_EQ(mode(session), 0700u);
  EXPECT_EQ(mode(hidden / "sessions"), 0700u);
  EXPECT_EQ(testing::slurp(out / "f.txt"), "x");

  // A refusal for want of rights names the entry and says what to do.
  const std::string text = session::hidden_folder_error(hidden / "trash", EACCES);
  EXPECT_TRUE(text.starts_with(session::kHiddenPrefix)) << text;
  EXPECT_NE(text.find("«" + (hidden / "trash").string() + "» — нет прав на чтение или запись"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("и повторите.")) << text;
}

TEST(HiddenFolder, OpensOnlyPlainFilesWithOneNameAndNeverBlocks) {
  TempDir tmp;
  const stdfs::path ws = tmp.path() / "ws", hidden = ws / ".kestrune", outside = tmp.path() / "outside";
  stdfs::create_directories(hidden / "sub");
  spit(outside, "secret");
  spit(hidden / "plain", "ours");
  stdfs::create_symlink(outside, hidden / "link");
  stdfs::create_symlink("plain", hidden / "near");  // stays inside, still a link
  ASSERT_EQ(::mkfifo((hidden / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::link(outside.c_str(), (hidden / "hard").c_str()), 0);

  struct Case {
    const char* name;
    int read_err;   // what reading gives
    int write_err;  // what opening for an append gives
  };
  for (const Case& c : {Case{"plain", 0, 0}, Case{"link", ELOOP, ELOOP}, Case{"near", ELOOP, ELOOP},
                        Case{"fifo", fs::kNotPlainFile, fs::kNotPlainFile}, Case{"hard", EMLINK, EMLINK},
                        Case{"sub", EISDIR, EISDIR}, Case{"missing", ENOENT, 0}}) {
    SCOPED_TRACE(c.name);
    int err = -1;
    auto bytes = session::detail::read_hidden_file(ws, hidden / c.name, &err);
    EXPECT_EQ(err, c.read_err);
    EXPECT_EQ(bytes.has_value(), c.read_err == 0);
    if (!bytes && session::is_hidden_refusal(err))
      EXPECT_EQ(bytes.error(), session::hidden_folder_error(hidden / c.name, ELOOP));
    auto fd = session::detail::open_hidden_file(ws, hidden / c.name, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, 0600, &err);
    EXPECT_EQ(err, c.write_err);
    if (fd) EXPECT_TRUE(fs::write_all(fd->get(), "x"));
  }
  EXPECT_EQ(testing::slurp(outside), "secret");
  // A file below a link is refused as the link itself is.
  stdfs::create_directory_symlink(tmp.path(), hidden / "up");
  int err = 0;
  EXPECT_FALSE(session::detail::read_hidden_file(ws, hidden / "up" / "outside", &err));
  EXPECT_EQ(err, ELOOP);
  EXPECT_FALSE(session::detail::read_hidden_file(ws, ws / "elsewhere.txt", &err));
  EXPECT_EQ(err, EXDEV);
}

}  // namespace
}  // namespace kestrune
