/*
 * Checks the platform file helpers by their results on a real temporary folder. It covers atomic
 * writes that replace a file with the requested mode and leave no temporary file even on failure,
 * plain reads and folder creation. It also covers the Russian error texts with their "(os error
 * N)" suffix, UTF-8 checking and lossy decoding, and the naming and sweeping of the program's
 * temporary files. The full-disk switch is process-wide state, so its test sets a folder and
 * clears it again before it ends. A temporary file escapes the sweep only while a descriptor
 * marked by hold_temp stays open, and the sweep tests rely on that.
 */
#include "platform/fs.hpp"
#include "platform/full_disk.hpp"
#include "platform/temp_lock.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "test_support.hpp"

namespace kestrune::fs {
namespace {

using kestrune::testing::mode_of;
using kestrune::testing::names_in;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;
using namespace std::string_literals;

TEST(WriteFileAtomic, CreatesAndReplacesLeavingNoTemporaryFile) {
  TempDir tmp;
  auto path = tmp / "state.json";

  // The first content is longer than the second, so a replacement that overwrote in place without
  // truncating would leave a tail that the next check catches.
  ASSERT_TRUE(write_file_atomic(path, "first version, longer than the second").has_value());
  EXPECT_EQ(slurp(path), "first version, longer than the second");
  // With no mode argument the new file is expected to get 0600.
  EXPECT_EQ(mode_of(path), 0600u);

  ASSERT_TRUE(write_file_atomic(path, "second").has_value());
  EXPECT_EQ(slurp(path), "second");

  // The s suffix makes a std::string of all five bytes; built from a plain char pointer it would
  // stop at the embedded zero byte.
  const std::string binary = "a\0b\xFF\n"s;
  ASSERT_TRUE(write_file_atomic(path, binary).has_value());
  EXPECT_EQ(slurp(path), binary);

  // An empty content still gives an empty file, not an error and not a missing file.
  ASSERT_TRUE(write_file_atomic(path, "").has_value());
  EXPECT_EQ(slurp(path), "");
  // Only the target name remains, so none of the four writes left a temporary file in the folder.
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"state.json"});
}

TEST(WriteFileAtomic, GivesTheRequestedModeEvenOverAnOlderFile) {
  TempDir tmp;
  auto path = tmp / "f";
  spit(path, "old");
  // The old file is made 0666 first, so the checks below show that the mode comes from the
  // argument and not from the file being replaced.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(write_file_atomic(path, "new", 0600).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(write_file_atomic(path, "newer", 0644).has_value());
  EXPECT_EQ(mode_of(path), 0644u);
}

TEST(WriteFileAtomic, ReplacesALinkRatherThanWritingThroughIt) {
  TempDir tmp;
  spit(tmp / "target", "target bytes");
  std::filesystem::create_symlink(tmp / "target", tmp / "link");
  // Writing to the link's path replaces the link itself with a regular file, and the target keeps
  // its bytes.
  ASSERT_TRUE(write_file_atomic(tmp / "link", "new").has_value());
  EXPECT_EQ(slurp(tmp / "target"), "target bytes");
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "link"));
  EXPECT_EQ(slurp(tmp / "link"), "new");
}

TEST(WriteFileAtomic, FailuresCarryTheSystemErrorAndLeaveNothingBehind) {
  TempDir tmp;
  const std::regex os_error(R"(.+ \(os error \d+\))");

  // A missing parent folder fails at once with errno 2, given as the Russian text plus the number.
  auto missing = write_file_atomic(tmp / "no-such-folder" / "f", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Нет такого файла или папки (os error 2)");

  // The temporary file is made, but the rename over a non-empty folder fails: it must be removed.
  std::filesystem::create_directories(tmp / "occupied" / "inside");
  // The temporary file can be created in tmp, but renaming it over a non-empty folder fails, so
  // the helper must remove it before reporting.
  auto over_dir = write_file_atomic(tmp / "occupied", "x");
  ASSERT_FALSE(over_dir.has_value());
  EXPECT_TRUE(std::regex_match(over_dir.error(), os_error)) << over_dir.error();
  // Only "occupied" is left in tmp, which proves the temporary file was removed, and the folder's
  // content survives.
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"occupied"});
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "occupied" / "inside"));
}

TEST(FullDiskForTests, FailsWritesBelowItsFolderOnlyAndEndsWhenCleared) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "full" / "deep");
  std::filesystem::create_directories(tmp / "fullness");
  // From here on, writes below tmp/full fail as if the disk were full (errno 28), and the setting
  // lasts until it is cleared.
  set_full_disk_folder(tmp / "full");
  auto below = write_file_atomic(tmp / "full" / "deep" / "f", "x");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error(), "На диске нет места (os error 28)");
  // Even the failed write leaves no temporary file in the folder.
  EXPECT_TRUE(names_in(tmp / "full" / "deep").empty());
  // A sibling whose name only begins the same lies on another disk.
  EXPECT_TRUE(write_file_atomic(tmp / "fullness" / "f", "x").has_value());
  // tmp is the parent of the full folder, not below it, so a write there still succeeds.
  EXPECT_TRUE(write_file_atomic(tmp / "f", "x").has_value());
  // Clearing the setting restores normal writes to the same path.
  set_full_disk_folder(std::nullopt);
  EXPECT_TRUE(write_file_atomic(tmp / "full" / "deep" / "f", "x").has_value());
}

TEST(OsErrorText, SaysInRussianWhatHappened) {
  TempDir tmp;
  // A full disk and a name too long, as the system reports them.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // errno is cleared first so that the value read afterwards comes from write_all, and it is saved
  // before close can change it.
  errno = 0;
  EXPECT_FALSE(write_all(full, "x"));
  int err = errno;
  ::close(full);
  EXPECT_EQ(os_error_text(err), "На диске нет места (os error 28)");
  // A 256-byte name is one over the usual 255-byte limit for a single name, so the system refuses
  // it with errno 36.
  auto long_name = write_file_atomic(tmp / std::string(256, 'n'), "x");
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error(), "Слишком длинное имя файла (os error 36)");
  // A std::error_code gives the same text as the raw errno.
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::read_only_file_system)),
            "Диск доступен только для чтения (os error 30)");
  EXPECT_EQ(os_error_text(EDQUOT), "Превышена дисковая квота (os error 122)");
  // An error without a Russian description keeps the system's own.
  EXPECT_EQ(os_error_text(EHWPOISON), std::string(strerror(EHWPOISON)) + " (os error 133)");
}

TEST(ReadFile, GivesBytesOrTheSystemError) {
  TempDir tmp;
  // The 200000 bytes have a zero in the middle, and the read must return all of them rather than
  // stop at the zero byte.
  std::string big(200000, 'z');
  big[100000] = '\0';
  spit(tmp / "big", big);
  auto r = read_file(tmp / "big");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, big);

  // A missing file gives the errno-2 text, not an empty string.
  auto missing = read_file(tmp / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Нет такого файла или папки (os error 2)");
}

TEST(CreateDirs, MakesMissingParentsAndGivesTheLastOneItsMode) {
  TempDir tmp;
  auto leaf = tmp / "a" / "b" / "c";
  // The missing parents a and b are created too; only the last folder is checked for the requested
  // 0700.
  ASSERT_TRUE(create_dirs(leaf, 0700).has_value());
  EXPECT_EQ(mode_of(leaf), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a" / "b"));
  // An existing folder is fine and keeps its mode.
  ASSERT_TRUE(create_dirs(leaf, 0755).has_value());
  EXPECT_EQ(mode_of(leaf), 0700u);

  spit(tmp / "file", "");
  // A path through a regular file cannot become a folder. Only the ")" ending of the os-error
  // suffix is checked, not which errno is reported.
  auto over_file = create_dirs(tmp / "file" / "sub");
  ASSERT_FALSE(over_file.has_value());
  EXPECT_TRUE(over_file.error().ends_with(")")) << over_file.error();
}

TEST(Utf8, ValidityFollowsTheStandard) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"ascii", true},
      {"Кеструн", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong slash
      {"\xED\xA0\x80", false},      // surrogate
      {"\x80", false},              // lone continuation
      {"\xE2\x82", false},          // cut short
      {"\xFF", false},
  };
  // PrintToString puts the failing case's bytes, escaped, into the message.
  for (const auto& [bytes, ok] : cases) EXPECT_EQ(valid_utf8(bytes), ok) << ::testing::PrintToString(bytes);
}

TEST(Utf8, LossyTextReplacesEachBadSequenceOnce) {
  // r holds the three-byte sequence that each bad run of bytes becomes.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"отчёт", "отчёт"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xFF\xFE", r + r},
      // A character cut short is one replacement, and the byte after it is kept.
      {"\xE2\x82", r},
      {"x\xE2\x82y", "x" + r + "y"},
      {"\xF0\x9F\x98", r},
      {"\xD0", r},
      {"\xD0\xD0\x9A", r + "\xD0\x9A"},
      // Bytes that can never start a sequence of that shape each count on their own.
      {"\xC0\x80", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80\x80", r + r},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(lossy_utf8(bytes), text) << ::testing::PrintToString(bytes);
  }
  // display applies the same lossy decoding to a path: valid Cyrillic stays as it is and the
  // single bad byte is replaced once.
  EXPECT_EQ(display(std::filesystem::path("/tmp/\xFF"
                                          "dir/файл")),
            "/tmp/" + r + "dir/файл");
}

// Sets a file's modification time to `age` before now.
void age_file(const std::filesystem::path& p, std::chrono::seconds age) {
  // The time comes from the file clock itself, so the age holds however that clock relates to
  // system_clock.
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

TEST(TempFiles, OnlyTheProgramsOwnNameCountsAsATemporaryFile) {
  // Each generated name must pass its own recogniser, and two calls give different names.
  EXPECT_TRUE(is_temp_file_name(temp_file_name()));
  EXPECT_NE(temp_file_name(), temp_file_name());
  // A name counts only with the leading dot, the fixed prefix and exactly 16 lower-case
  // hexadecimal digits. Each rejected case below differs in one of these.
  const std::pair<std::string, bool> cases[] = {
      {".kestrune-tmp-0123456789abcdef", true},
      {".kestrune-tmp-0123456789ABCDEF", false},     // upper case: not ours
      {".kestrune-tmp-0123456789abcde", false},      // 15 digits
      {".kestrune-tmp-0123456789abcdef0", false},    // 17 digits
      {".kestrune-tmp-0123456789abcdeg", false},     // not hexadecimal
      {"kestrune-tmp-0123456789abcdef", false},      // no leading dot
      {".kestrune-tmp-0123456789abcdef.txt", false},
      {".f3.txt.tmp-0123456789abcdef", false},       // what a user's editor might leave
      {"report.tmp", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_temp_file_name(name), expected) << name;
}

TEST(TempFiles, OnlyTheMemorysOwnNameCountsAsAMemoryCopy) {
  // The value is printed as 16 lower-case hex digits with leading zeros, so 0x1234abcd becomes
  // 000000001234abcd.
  EXPECT_EQ(memory_temp_name(0x1234abcdULL), ".kestrune-memory-000000001234abcd.tmp");
  EXPECT_EQ(memory_temp_name(~0ULL), ".kestrune-memory-ffffffffffffffff.tmp");
  const std::pair<std::string, bool> cases[] = {
      {".kestrune-memory-0123456789abcdef.tmp", true},
      {".kestrune-memory-0123456789ABCDEF.tmp", false},   // upper case: not ours
      {".kestrune-memory-0123456789abcde.tmp", false},    // 15 digits
      {".kestrune-memory-0123456789abcdef0.tmp", false},  // 17 digits
      {".kestrune-memory-0123456789abcdeg.tmp", false},   // not hexadecimal
      {".kestrune-memory-0123456789abcdef", false},       // no ".tmp"
      {".kestrune-memory-0123456789abcdef.tmp~", false},
      {"kestrune-memory-0123456789abcdef.tmp", false},  // no leading dot
      {".kestrune-tmp-0123456789abcdef", false},        // the other temporary name
      {"memory.md", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_memory_temp_name(name), expected) << name;
  // A memory copy's name is not taken for an ordinary temporary file.
  EXPECT_FALSE(is_temp_file_name(memory_temp_name(1)));
}

TEST(TempFiles, TheSweepRemovesOnlyStaleTemporaryFilesAndFollowsNoLink) {
  TempDir tmp;
  const auto root = tmp / "out";
  std::filesystem::create_directories(root / "a" / "b");
  std::filesystem::create_directories(tmp / "elsewhere");
  // Both names have the right shape; only the age set below tells them apart.
  const std::string stale = ".kestrune-tmp-00000000000000aa";
  const std::string fresh = ".kestrune-tmp-00000000000000bb";
  for (const auto& p : {root / stale, root / "a" / "b" / stale, tmp / "elsewhere" / stale}) {
    spit(p, "cut short");
    // Aged one hour, these files are older than the cutoff passed below, which is one minute ago.
    age_file(p, std::chrono::hours(1));
  }
  // This file keeps its fresh time, so it is newer than the cutoff and must survive.
  spit(root / fresh, "being written");
  spit(root / ".f3.txt.tmp-0123456789abcdef", "a user's file");
  age_file(root / ".f3.txt.tmp-0123456789abcdef", std::chrono::hours(1));
  std::filesystem::create_directory(root / "a" / ".kestrune-tmp-00000000000000cc");  // a folder: not ours
  // The link leads to elsewhere, whose stale file can be reached from root only through it.
  std::filesystem::create_directory_symlink(tmp / "elsewhere", root / "link");

  // Two files go, the stale ones at root and in a/b. The copy in elsewhere is reachable only
  // through the link, which the sweep does not follow.
  EXPECT_EQ(remove_stale_temp_files(root, std::chrono::system_clock::now() - std::chrono::minutes(1)), 2u);
  EXPECT_EQ(names_in(root), (std::set<std::string>{"a", fresh, ".f3.txt.tmp-0123456789abcdef", "link"}));
  EXPECT_TRUE(names_in(root / "a" / "b").empty());
  EXPECT_TRUE(std::filesystem::is_directory(root / "a" / ".kestrune-tmp-00000000000000cc"));
  EXPECT_EQ(names_in(tmp / "elsewhere"), std::set<std::string>{stale});
  // A root that does not exist counts as nothing removed, not as an error.
  EXPECT_EQ(remove_stale_temp_files(tmp / "missing", std::chrono::system_clock::now()), 0u);
}

TEST(RemoveStaleTempFiles, TakesNothingALiveProcessHoldsAndAWriterThatLostTheRaceMakesAnother) {
  TempDir tmp;
  const auto root = tmp.path();
  // The cutoff lies one second in the future, so every file made in this test counts as stale by
  // age; only a hold keeps one.
  const auto now = std::chrono::system_clock::now() + std::chrono::seconds(1);
  std::filesystem::create_directories(root / "skill");
  spit(root / ".kestrune-tmp-00000000000000a1", "held");
  spit(root / ".kestrune-tmp-00000000000000a2", "left by a crash");
  spit(root / "skill" / ".kestrune-tmp-00000000000000a3", "left inside a folder");
  std::filesystem::create_directories(root / ".kestrune-tmp-00000000000000f1" / "docs");
  spit(root / ".kestrune-tmp-00000000000000f1" / "docs" / "a.md", "an install left by a crash");
  std::filesystem::create_directories(root / ".kestrune-tmp-00000000000000f2");
  int held = ::open((root / ".kestrune-tmp-00000000000000a1").c_str(), O_RDONLY | O_CLOEXEC);
  // hold_temp returns true while the descriptor keeps the file held, and the sweeps below must
  // pass over it.
  ASSERT_TRUE(kestrune::fs::hold_temp(held));
  int held_folder = ::open((root / ".kestrune-tmp-00000000000000f2").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(kestrune::fs::hold_temp(held_folder));

  // The configuration's folder: this folder only, files only.
  EXPECT_EQ(remove_stale_temp_files(root, now, {.below = false}), 1u);
  // a1 is held and f1 and f2 are folders, which this sweep leaves alone, so only a2 was removed.
  EXPECT_EQ(names_in(root), (std::set<std::string>{".kestrune-tmp-00000000000000a1", ".kestrune-tmp-00000000000000f1",
                                                   ".kestrune-tmp-00000000000000f2", "skill"}));
  // The skills folder: below it too, and whole folders being installed.
  EXPECT_EQ(remove_stale_temp_files(root, now, {.folders = true}), 2u);
  // skill/a3 and the unheld folder f1 with its contents are gone; f2 survives because it is held
  // through its directory descriptor.
  EXPECT_EQ(names_in(root),
            (std::set<std::string>{".kestrune-tmp-00000000000000a1", ".kestrune-tmp-00000000000000f2", "skill"}));
  EXPECT_TRUE(names_in(root / "skill").empty());
  ::close(held);
  ::close(held_folder);
  // With both descriptors closed, a1 and f2 are no longer held, and this sweep takes both.
  EXPECT_EQ(remove_stale_temp_files(root, now, {.folders = true}), 2u);
  EXPECT_EQ(names_in(root), std::set<std::string>{"skill"});

  // A sweep that comes between a writer's creating its file and locking it takes the file; the
  // writer then sees it gone and makes another instead of writing into nothing.
  const auto racing = root / ".kestrune-tmp-00000000000000b1";
  int fd = ::open(racing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A default sweep takes the newly created file because nothing holds it.
  EXPECT_EQ(remove_stale_temp_files(root, now), 1u);
  // hold_temp fails on a descriptor whose file the sweep has removed, which tells the writer to
  // make a new file.
  EXPECT_FALSE(kestrune::fs::hold_temp(fd));
  ::close(fd);
}

TEST(ReadFile, ASpecialFileFailsAtOnceInsteadOfBlocking) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  // Nobody ever writes to the pipe: a blocking open would never return.
  auto pipe = read_file(tmp / "pipe");
  ASSERT_FALSE(pipe.has_value());
  // The FIFO is refused with errno 22 and the folder below with errno 21, while a regular file
  // still reads normally.
  EXPECT_EQ(pipe.error(), "Недопустимый аргумент (os error 22)");
  std::filesystem::create_directory(tmp / "dir");
  EXPECT_EQ(read_file(tmp / "dir").error(), "Это папка (os error 21)");
  spit(tmp / "f", "bytes");
  EXPECT_EQ(read_file(tmp / "f").value(), "bytes");
}

}  // namespace
}  // namespace kestrune::fs
