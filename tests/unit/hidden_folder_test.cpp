// Folders in a workspace's hidden folder are reached from the workspace without following a link:
// the workspace itself is the user's choice and may be reached through one, the hidden folder and
// everything below it may not.
#include "session/hidden_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace kestrune {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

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

TEST(HiddenFolder, OnlyTheWorkspaceItselfMayBeALink) {
  TempDir tmp;
  const stdfs::path real = tmp.path() / "real", elsewhere = tmp.path() / "elsewhere";
  stdfs::create_directories(real / ".kestrune" / "sessions");
  stdfs::create_directories(elsewhere / "out");
  stdfs::create_directory_symlink(real, tmp.path() / "ws-link");
  stdfs::create_directory_symlink(elsewhere, real / ".kestrune" / "trash");
  // A workspace that itself lies in a folder named like the hidden one: the last such part counts.
  stdfs::create_directories(tmp.path() / ".kestrune" / "inner" / ".kestrune");

  struct Case {
    stdfs::path folder;
    bool create;
    bool opens;
  };
  const Case cases[] = {
      {tmp.path() / "ws-link" / ".kestrune" / "sessions", false, true},
      {real / ".kestrune" / "sessions" / "S1" / "out", true, true},
      {real / ".kestrune" / "trash", true, false},
      {real / ".kestrune" / "trash" / "new", true, false},
      {tmp.path() / ".kestrune" / "inner" / ".kestrune" / "temp-journal", true, true},
      {tmp.path() / "plain" / "folder", true, true},  // no hidden folder: made as it is
  };
  for (const auto& c : cases) {
    auto dir = session::open_hidden_folder(c.folder, c.create);
    EXPECT_EQ(dir.has_value(), c.opens) << c.folder;
    if (dir) {
      EXPECT_EQ(inode_of(dir->get()), inode_of(c.folder)) << c.folder;
    } else {
      EXPECT_EQ(dir.error(), session::kHiddenLink + c.folder.string());
    }
  }
  EXPECT_FALSE(stdfs::exists(elsewhere / "new"));

  // The hidden folder itself a link: nothing below it is reached, nothing is made where it leads.
  const stdfs::path ws = tmp.path() / "ws";
  stdfs::create_directories(ws);
  stdfs::create_directory_symlink(elsewhere, ws / ".kestrune");
  EXPECT_FALSE(session::open_hidden_folder(ws / ".kestrune" / "out", false));
  EXPECT_FALSE(session::open_hidden_folder(ws / ".kestrune" / "sessions", true));
  EXPECT_FALSE(stdfs::exists(elsewhere / "sessions"));
  EXPECT_TRUE(session::in_hidden_folder(ws / ".kestrune" / "memory.md"));
  EXPECT_FALSE(session::in_hidden_folder(ws / ".kestrune-notes" / "memory.md"));
}

}  // namespace
}  // namespace kestrune
