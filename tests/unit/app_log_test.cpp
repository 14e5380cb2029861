#include "tray/app_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "test_support.hpp"

namespace kestrune::tray {
namespace {

using kestrune::testing::finishes_within;
using kestrune::testing::mode_of;
using kestrune::testing::ScopedEnv;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;

TEST(AppLog, RecordIsLocalTimeWithMillisecondsThenTheText) {
  const std::regex form(R"(^\d\d:\d\d:\d\d\.\d{3} x\n$)");
  for (int i = 0; i < 5; ++i) {
    std::string record = app_log_record("x");
    EXPECT_TRUE(std::regex_match(record, form)) << record;
  }
  EXPECT_TRUE(app_log_record("запуск: ok").ends_with(" запуск: ok\n"));
}

TEST(AppLog, AppendsRecordsInOrderToAPrivateFileInTheTemporaryFolder) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  auto log = tmp / "kestrune2.log";
  EXPECT_EQ(app_log_path(), log);

  app_log("first");
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(mode_of(log), 0600u);
  app_log("second line");
  app_log("третья");

  const std::regex three(
      R"(\d\d:\d\d:\d\d\.\d{3} first\n\d\d:\d\d:\d\d\.\d{3} second line\n\d\d:\d\d:\d\d\.\d{3} третья\n)");
  std::string text = slurp(log);
  EXPECT_TRUE(std::regex_match(text, three)) << text;
}

TEST(AppLog, KeepsWhatTheFileAlreadyHeld) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  spit(tmp / "kestrune2.log", "earlier\n");
  app_log("later");
  std::string text = slurp(tmp / "kestrune2.log");
  EXPECT_TRUE(text.starts_with("earlier\n")) << text;
  EXPECT_TRUE(text.ends_with(" later\n")) << text;
}

TEST(AppLog, NeverWritesThroughALink) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  auto log = tmp / "kestrune2.log";

  // A link to an existing file: the file keeps its content.
  spit(tmp / "victim", "keep me");
  std::filesystem::create_symlink(tmp / "victim", log);
  app_log("through a link");
  EXPECT_EQ(slurp(tmp / "victim"), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(log));

  // A dangling link: its target is not created.
  std::filesystem::remove(log);
  std::filesystem::create_symlink(tmp / "planted", log);
  app_log("through a dangling link");
  EXPECT_FALSE(std::filesystem::exists(tmp / "planted"));
  EXPECT_TRUE(std::filesystem::is_symlink(log));
}

// What may lie at the log's name in a shared temporary folder besides a file of ours: a second hard
// link to a file elsewhere is not written through (the log starts a file of its own), and a FIFO is
// neither opened for long nor written to; no call waits.
TEST(AppLog, NeverWritesThroughASecondHardLinkNorWaitsOnAFifo) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  const auto log = tmp / "kestrune2.log";

  spit(tmp / "victim", "keep me");
  ASSERT_EQ(::link((tmp / "victim").c_str(), log.c_str()), 0);
  ASSERT_TRUE(finishes_within([] {
    app_log("after the hard link");
    return true;
  }));
  EXPECT_EQ(slurp(tmp / "victim"), "keep me");
  EXPECT_TRUE(slurp(log).ends_with(" after the hard link\n")) << slurp(log);
  EXPECT_EQ(std::filesystem::hard_link_count(log), 1u);
  EXPECT_EQ(mode_of(log), 0600u);

  std::filesystem::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // A reader on the FIFO: were the log written to it, the line would arrive there.
  int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(finishes_within([] {
    app_log("into a fifo");
    return true;
  }));
  char buf[64];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);
  ::close(reader);
  // Without a reader, opening it for writing would wait for one.
  ASSERT_TRUE(finishes_within([] {
    app_log("into a fifo again");
    return true;
  }));
  struct stat st;
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(AppLog, ASkippedSourceIsLoggedOnceForEachChangeWithItsPathClipped) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  const std::filesystem::path deep = tmp / std::string(100, 'd') / ".kestrune" / "USER.md";
  log_skipped_source("источник", deep, ELOOP);
  log_skipped_source("источник", deep, ELOOP);  // the same again: not repeated
  log_skipped_source("источник", deep, EMEDIUMTYPE);
  forget_skipped_source(deep);
  log_skipped_source("источник", deep, EMEDIUMTYPE);  // read in between: logged anew
  const std::string text = slurp(tmp / "kestrune2.log");
  const std::string clipped = "…" + std::string(42, 'd') + "/.kestrune/USER.md";
  EXPECT_EQ(short_path(deep), clipped);
  const std::regex lines("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} не прочитано \\(ссылка\\): источник " + clipped +
                         "\n(\\d\\d:\\d\\d:\\d\\d\\.\\d{3} не прочитано \\(не обычный файл\\): источник " +
                         clipped + "\n){2}");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
  EXPECT_EQ(short_path("/short/path"), "/short/path");
}

TEST(AppLog, FollowsTmpdirOnEveryCall) {
  TempDir a;
  TempDir b;
  {
    ScopedEnv env("TMPDIR", a.path().string());
    app_log("to a");
  }
  {
    ScopedEnv env("TMPDIR", b.path().string());
    app_log("to b");
  }
  EXPECT_TRUE(slurp(a / "kestrune2.log").ends_with(" to a\n"));
  EXPECT_TRUE(slurp(b / "kestrune2.log").ends_with(" to b\n"));
}

TEST(AppLog, MissingTemporaryFolderIsSilent) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", (tmp / "gone").string());
  EXPECT_NO_THROW(app_log("nowhere"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "gone"));
}

// A path read from disk may be kilobytes long (a planted record of the temporary-file journal): the
// log line keeps its start and its name, in valid UTF-8 whatever bytes the path held. A usual path
// is shown whole.
TEST(AppLog, LongPathsAreClippedInTheMiddle) {
  std::string deep = "/home/user/work";
  while (deep.size() < 15000) deep += "/вложенная папка";
  deep += "/\xff\xfe итог.csv";
  const std::string shown = log_path(deep);
  EXPECT_EQ(text::scalar_count(shown), kLogPathChars);
  EXPECT_TRUE(fs::valid_utf8(shown));
  EXPECT_TRUE(shown.starts_with("/home/user/work/вложенная папка"));
  EXPECT_TRUE(shown.ends_with("\uFFFD итог.csv")) << shown;
  EXPECT_NE(shown.find("\u2026"), std::string::npos);

  EXPECT_EQ(log_path("/home/user/work/отчёт.csv"), "/home/user/work/отчёт.csv");
  EXPECT_EQ(log_clip("путь к нему проходит через ссылку: /a"), "путь к нему проходит через ссылку: /a");
}

}  // namespace
}  // namespace kestrune::tray
