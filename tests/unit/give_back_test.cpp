// The command a text gives to have an entry back works as typed: for root's entry a chown to the user
// (by number where the user has no name) and a chmod where the owner's bits themselves are missing;
// for another ordinary user's, no command at all, only that it is theirs. Asked as an ordinary user (a
// child that drops root), and each command run for real, after which that user can use the entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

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

// Runs the command as the user types it in a terminal (the sudo part as root, which the test is).
int run_given(std::string command, unsigned uid) {
  for (std::size_t at; (at = command.find("sudo ")) != std::string::npos;) command.erase(at, 5);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("USER", uid == kNobody ? "nobody" : "", 1);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    std::string chmod;  // what the command adds after the chown
  };
  for (const Row& row : {Row{"root's 0755 folder", true, 0755, ""}, Row{"root's 0700 folder", true, 0700, ""},
                         Row{"root's 0644 folder", true, 0644, " && chmod -R u+rwX "},
                         Row{"root's 0600 folder", true, 0600, " && chmod -R u+rwX "},
                         Row{"root's 0600 file", false, 0600, ""}, Row{"root's 0444 file", false, 0444, " && chmod u+rw "}}) {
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
    const std::string quoted = "'" + at.string() + "'";
    const std::string command = asked_as(user, [&] { return kestrune::fs::give_back_command(at); });
    EXPECT_EQ(command, "sudo chown -R " + who + " " + quoted + (row.chmod.empty() ? "" : row.chmod + quoted));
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

INSTANTIATE_TEST_SUITE_P(Users, GiveBack, ::testing::Values(kNobody, kNameless),
                         [](const auto& info) { return info.param == kNobody ? "nobody" : "nameless"; });

}  // namespace
