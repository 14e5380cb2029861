// The trash keeps a name's own bytes, and a start settles the second name an accept cut short left
// there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "session/review.hpp"
#include "test_support.hpp"

namespace kestrune::session {
namespace {

using kestrune::testing::names_in;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;

TEST(TrashNameBytes, KeepsTheNamesOwnBytesAndCutsNoCharacter) {
  // name: how the trash name ends
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xff.txt", "_a\xff.txt"},
      {"\xef\xbf\xbd.txt", "_\xef\xbf\xbd.txt"},  // a name really holding U+FFFD is another one
      {"d\xe2\x82", "_d\xe2\x82"},                // a character cut short in the name itself stays so
  };
  for (const auto& [name, tail] : cases) {
    const std::string got = next_trash_name("/x/" + name);
    EXPECT_TRUE(got.ends_with(tail)) << got;
  }
  // Too long: cut at a byte limit, never inside a whole character, bytes of none cut like any other.
  std::string mixed;
  for (int i = 0; i < 60; ++i) mixed += "\xff\xe2\x82\xac";  // a stray byte, then "€"
  const std::string got = next_trash_name("/x/" + mixed);
  EXPECT_LE(got.size(), 255u);
  const std::string kept = got.substr(got.find('_') + 1);
  EXPECT_EQ(kept, mixed.substr(0, kept.size()));
  const std::size_t in_piece = kept.size() % 4;
  EXPECT_TRUE(in_piece == 0 || in_piece == 1) << "cut inside «€»: " << kept.size();
}

class TrashLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    w = stdfs::canonical(tmp.path()) / "ws";
    stdfs::create_directories(trash_dir(w));
  }
  static nlink_t links(const stdfs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
  }
  static std::string made_at(std::chrono::system_clock::time_point t, const std::string& name) {
    return std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) +
           "-1_" + name;
  }
  TempDir tmp;
  stdfs::path w;
};

// A trash entry that is a second name of a file elsewhere becomes a copy of its own; what a running
// accept made since the start, and what has one name, stays as it is.
TEST_F(TrashLinks, ASecondNameFromBeforeTheStartBecomesACopy) {
  const auto start = std::chrono::system_clock::now();
  spit(w / "a.txt", "old a");
  spit(w / "b.txt", "old b");
  spit(w / "c.txt", "in the trash only");
  const stdfs::path kept_a = trash_dir(w) / made_at(start - std::chrono::seconds(5), "a.txt");
  const stdfs::path kept_b = trash_dir(w) / made_at(start + std::chrono::seconds(5), "b.txt");
  const stdfs::path alone = trash_dir(w) / made_at(start - std::chrono::seconds(5), "c.txt");
  ASSERT_EQ(::link((w / "a.txt").c_str(), kept_a.c_str()), 0);
  ASSERT_EQ(::link((w / "b.txt").c_str(), kept_b.c_str()), 0);
  ASSERT_EQ(::rename((w / "c.txt").c_str(), alone.c_str()), 0);
  struct stat alone_before {};
  ASSERT_EQ(::stat(alone.c_str(), &alone_before), 0);

  EXPECT_EQ(settle_trash_links(w, start), 1u);
  EXPECT_EQ(links(w / "a.txt"), 1u);
  EXPECT_EQ(links(kept_a), 1u);
  EXPECT_EQ(slurp(kept_a), "old a");
  EXPECT_EQ(slurp(w / "a.txt"), "old a");
  EXPECT_EQ(links(kept_b), 2u) << "made since the start: an accept of this instance may be holding it";
  struct stat alone_after {};
  ASSERT_EQ(::stat(alone.c_str(), &alone_after), 0);
  EXPECT_EQ(alone_after.st_ino, alone_before.st_ino);
  EXPECT_EQ(names_in(trash_dir(w)).size(), 3u) << "no copy is left over";
  EXPECT_EQ(settle_trash_links(w, start), 0u);
}

}  // namespace
}  // namespace kestrune::session
