// The command a text gives to have an entry back works as typed: for root's entry it gives root's
// entries below to the user (by number where the user has no name), with their owner's bits where the
// top's are missing, and nothing else: a colleague's entries, what a link leads to and a file with a
// name outside stay as they are. For another ordinary user's, no command at all, only that it is
// theirs. Asked as an ordinary user (a child that drops root), and each command run for real, after
// which that user can use the entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "e2e/planting.hpp"
#include "platform/fs.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr unsigned kNobody = 65534;
constexpr unsigned kNameless = 54321;  // no passwd entry
constexpr unsigned kColleague = 12345;

// What `ask` answers when asked as `uid` in a child process.
std::string asked_as(unsigned uid, const std::function<std::string()>& ask) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const std::string answer = ask();
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// Runs the command as the user types it in a terminal (the sudo part as root, which the test is); what
// it prints goes to `printed`.
int run_given(std::string command, unsigned uid, std::string* printed = nullptr) {
  for (std::size_t at; (at = command.find("sudo ")) != std::string::npos;) command.erase(at, 5);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::setenv("USER", uid == kNobody ? "nobody" : "", 1);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (printed != nullptr) *printed = out;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct stat lstat_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class GiveBack : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can leave root's entries to another user";
    dir_ = stdfs::temp_directory_path() / ("give-back-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  stdfs::path dir_;
};

TEST_P(GiveBack, TheCommandWorksAsGivenAndNoOrdinaryUsersDataIsTakenOver) {
  const unsigned user = GetParam();
  const std::string who = user == kNobody ? "\"$USER\"" : std::to_string(user);
  struct Row {
    std::string name;
    bool folder;
    mode_t mode;
    bool chmod;  // whether the command gives the owner's bits back too
  };
  for (const Row& row :
       {Row{"root's 0755 folder", true, 0755, false}, Row{"root's 0700 folder", true, 0700, false},
        Row{"root's 0644 folder", true, 0644, true}, Row{"root's 0600 folder", true, 0600, true},
        Row{"root's 0600 file", false, 0600, false}, Row{"root's 0444 file", false, 0444, true}}) {
    SCOPED_TRACE(row.name);
    const stdfs::path at = dir_ / (row.folder ? "folder" : "file.md");
    stdfs::remove_all(at);
    if (row.folder) {
      stdfs::create_directories(at / "inner");
      std::ofstream(at / "inner/notes.md") << "заметки";
    } else {
      std::ofstream(at) << "заметки";
    }
    ::chmod(at.c_str(), row.mode);
    const std::string command = asked_as(user, [&] { return kestrune::fs::give_back_command(at); });
    EXPECT_EQ(command, kestrune::e2e::give_back_command(at, who, row.chmod));
    const std::string words = asked_as(user, [&] { return kestrune::fs::give_back_words(at, row.folder); });
    EXPECT_EQ(words, std::string(row.folder ? "Верните её" : "Верните его") + " себе командой в терминале: " + command);
    EXPECT_NE(asked_as(user, [] { return kestrune::fs::foreign_owner_words(0); }).find("через sudo"), std::string::npos);

    ASSERT_EQ(run_given(command, user), 0) << command;
    // The user can now read and write it, and enter the folder.
    const std::string inside = row.folder ? (at / "inner/notes.md").string() : at.string();
    EXPECT_EQ(asked_as(user, [&] { return std::to_string(::access(inside.c_str(), R_OK | W_OK)); }), "0") << inside;
  }

  // A colleague's folder: theirs, not taken over, and not explained as a run with sudo.
  const stdfs::path theirs = dir_ / "colleague";
  stdfs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kColleague, kColleague), 0);
  ::chmod(theirs.c_str(), 0700);
  EXPECT_EQ(asked_as(user, [&] { return kestrune::fs::give_back_command(theirs); }), "");
  const std::string words = asked_as(user, [&] { return kestrune::fs::give_back_words(theirs, true); });
  EXPECT_EQ(words, "Это данные пользователя uid 12345: попросите её владельца открыть вам доступ или скопировать "
                   "нужное вам к себе");
  const std::string owner = asked_as(user, [] { return kestrune::fs::foreign_owner_words(kColleague); });
  EXPECT_EQ(owner, "принадлежит другому пользователю (uid 12345)");
}

// Root's folder (left by a run with sudo) holds a colleague's folder with a file of root's inside, a
// hard link to the colleague's file elsewhere, a hard link to a file of root's elsewhere, and a link to
// a file of root's outside. After the given command, root's entries of the folder are the user's and
// usable; the colleague's stay the colleague's, and nothing outside changes owner or mode. The file
// of root's with a second name is left as it is, and the command names it.
TEST_P(GiveBack, TheCommandTakesBackRootsEntriesAndNothingElse) {
  const unsigned user = GetParam();
  const std::string who = user == kNobody ? "\"$USER\"" : std::to_string(user);
  for (const mode_t top_mode : {mode_t{0755}, mode_t{0600}}) {
    SCOPED_TRACE(top_mode);
    const stdfs::path outside = dir_ / "outside", trash = dir_ / "trash";
    stdfs::remove_all(outside);
    stdfs::remove_all(trash);
    stdfs::create_directories(outside);
    stdfs::create_directories(trash / "colleague/inner");
    stdfs::create_directories(trash / "old");
    std::ofstream(outside / "theirs.txt") << "их";
    std::ofstream(outside / "roots.txt") << "root";
    std::ofstream(outside / "linked.txt") << "root";
    std::ofstream(trash / "colleague/inner/report.txt") << "отчёт";
    std::ofstream(trash / "colleague/inner/roots-there.txt") << "root";
    std::ofstream(trash / "old/notes.md") << "заметки";
    ::chmod((outside / "linked.txt").c_str(), 0600);
    ::chmod((outside / "theirs.txt").c_str(), 0644);
    ::chmod((trash / "colleague").c_str(), 0755);
    ::chmod((trash / "old").c_str(), 0700);
    for (const char* p : {"colleague", "colleague/inner", "colleague/inner/report.txt"})
      ASSERT_EQ(::chown((trash / p).c_str(), kColleague, kColleague), 0);
    ASSERT_EQ(::chown((outside / "theirs.txt").c_str(), kColleague, kColleague), 0);
    stdfs::create_hard_link(outside / "theirs.txt", trash / "old/theirs-hardlink.txt");
    stdfs::create_hard_link(outside / "roots.txt", trash / "old/roots-hardlink.txt");
    stdfs::create_symlink(outside / "linked.txt", trash / "old/link");
    ::chmod(trash.c_str(), top_mode);

    const std::string command = asked_as(user, [&] { return kestrune::fs::give_back_command(trash); });
    EXPECT_EQ(command, kestrune::e2e::give_back_command(trash, who, top_mode != 0755));
    std::string printed;
    ASSERT_EQ(run_given(command, user, &printed), 0) << command;
    EXPECT_EQ(printed, (trash / "old/roots-hardlink.txt").string() +
                           ": у файла есть и другие имена, он оставлен как есть\n");

    for (const char* p : {"", "old", "old/notes.md", "old/link"})
      EXPECT_EQ(lstat_of(trash / p).st_uid, user) << p;
    for (const char* p :
         {"colleague", "colleague/inner", "colleague/inner/report.txt", "old/theirs-hardlink.txt"})
      EXPECT_EQ(lstat_of(trash / p).st_uid, kColleague) << p;
    // What lies in a colleague's folder is theirs to sort out, root's or not.
    EXPECT_EQ(lstat_of(trash / "colleague/inner/roots-there.txt").st_uid, 0u);
    EXPECT_EQ(lstat_of(trash / "old/roots-hardlink.txt").st_uid, 0u);
    EXPECT_EQ(lstat_of(outside / "theirs.txt").st_uid, kColleague);
    EXPECT_EQ(lstat_of(outside / "roots.txt").st_uid, 0u);
    EXPECT_EQ(lstat_of(outside / "linked.txt").st_uid, 0u);
    EXPECT_EQ(lstat_of(outside / "linked.txt").st_mode & 07777, 0600u);
    EXPECT_EQ(lstat_of(outside / "theirs.txt").st_mode & 07777, 0644u);
    EXPECT_EQ(lstat_of(trash / "colleague").st_mode & 07777, 0755u);
    const std::string notes = (trash / "old/notes.md").string();
    EXPECT_EQ(asked_as(user, [&] { return std::to_string(::access(notes.c_str(), R_OK | W_OK)); }), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(Users, GiveBack, ::testing::Values(kNobody, kNameless),
                         [](const auto& info) { return info.param == kNobody ? "nobody" : "nameless"; });

}  // namespace
