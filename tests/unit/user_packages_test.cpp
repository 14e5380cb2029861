// The user's part of an old environment's freeze, and the pip install hand-over with its time limit.
#include "app/user_packages.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/pyenv_setup.hpp"
#include "test_support.hpp"

namespace kestrune::app {
namespace {

// Each case pairs a freeze line with the key that parse_freeze_line gives it. In a pinned line,
// the blanks around "==" go and only the ASCII letters of the name are lowered, so "1.0RC1" and
// "Ä" keep their case. Editable and "@" lines are lowered whole, their URL included.
TEST(UserPackages, FreezeKeysFoldOnlyTheNamesAsciiCase) {
  struct Case {
    const char* line;
    const char* key;
  };
  const Case cases[] = {
      {"Alpha==1.0", "alpha==1.0"},
      {"beta == 3.1", "beta==3.1"},
      {"Foo_Bar==1.0", "foo_bar==1.0"},
      {"pkg==1.0RC1", "pkg==1.0RC1"},
      {"-e git+https://Example.org/Repo.git#egg=Proj", "-e git+https://example.org/repo.git#egg=proj"},
      {"Name @ file:///Tmp/Name.whl", "name @ file:///tmp/name.whl"},
      {"ÄBC==1", "Äbc==1"},
      {"a==b==c", "a==b==c"},
  };
  // The input line is streamed into the failure message, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(parse_freeze_line(c.line), c.key) << c.line;
}

// Keys are compared after folding, but dash and underscore are not joined: "foo-bar" and "Foo_Bar"
// stay different packages. A user line comes back as written, trimmed only at its ends. Comments,
// blank lines and CR before LF are not counted, and the old freeze's order is kept.
TEST(UserPackages, OnlyLinesTheShippedListLacksAreTheUsers) {
  struct Case {
    const char* name;
    const char* shipped;
    const char* old_freeze;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"same package in another case", "alpha==1.0\n", "Alpha==1.0\n", {}},
      {"another version", "alpha==1.0\n", "alpha==2.0\n", {"alpha==2.0"}},
      {"dash against underscore", "foo-bar==1.0\n", "Foo_Bar==1.0\n", {"Foo_Bar==1.0"}},
      {"blanks around kept off, inner blanks kept", "", "  beta == 3.1  \n", {"beta == 3.1"}},
      {"direct reference in its own case", "", "Name @ file:///x/Name.whl\n", {"Name @ file:///x/Name.whl"}},
      {"direct reference shipped in another case",
       "name @ file:///x/name.whl\n",
       "Name @ file:///X/Name.whl\n",
       {}},
      {"editable line", "", "-e git+https://h/r.git#egg=r\n", {"-e git+https://h/r.git#egg=r"}},
      {"comments and blank lines in both",
       "# shipped\n\n  # indented\nalpha==1.0\n",
       "# old\n\n   \n  # indented comment\nalpha==1.0\ngamma==2\n",
       {"gamma==2"}},
      {"CR LF lines", "alpha==1.0\r\nbeta==2\r\n", "alpha==1.0\r\nbeta==2\r\ndelta==4\r\n", {"delta==4"}},
      {"empty shipped list: every counted line", "", "a==1\n# c\nb==2", {"a==1", "b==2"}},
      {"only comments", "a==1\n", "# nothing\n#\n", {}},
      {"order of the old freeze kept", "m==1\n", "z==1\nm==1\na==1\n", {"z==1", "a==1"}},
  };
  for (const auto& c : cases) {
    // A fresh key set for each case, so one shipped list's keys never hide lines in the next case.
    FreezeKeys keys;
    FreezeLines shipped(c.shipped);
    // The shipped text is walked through FreezeLines and every counted line's key is added, before
    // the old freeze is filtered against it.
    collect_freeze_keys(shipped, keys);
    EXPECT_EQ(user_packages_from_freeze(c.old_freeze, keys), c.expected) << c.name;
  }
}

// Each call consumes lines until one has a key outside the set. "Known==1" folds onto "known==1"
// and the blank and comment lines are passed over. Once the text is used up, every later call
// keeps giving nullopt.
TEST(UserPackages, NextLineAdvancesPastKnownAndSkippedLines) {
  FreezeKeys keys{"known==1"};
  FreezeLines lines("Known==1\n\n x==1 \n# c\ny==2");
  EXPECT_EQ(next_user_package_line(lines, keys), "x==1");
  EXPECT_EQ(next_user_package_line(lines, keys), "y==2");
  EXPECT_EQ(next_user_package_line(lines, keys), std::nullopt);
  EXPECT_EQ(next_user_package_line(lines, keys), std::nullopt);
}

// The first list is kept whole, in its own spelling. From the second, a line is added only if its
// key is new: "alpha==1.0" folds onto "Alpha==1.0" and the repeated "gamma==3" is added once.
// "beta==2.1" differs in version and is added.
TEST(UserPackages, MergedListsKeepTheFirstAndAddOnlyNewKeys) {
  EXPECT_EQ(
      merge_user_packages({"Alpha==1.0", "beta==2"}, {"alpha==1.0", "gamma==3", "beta==2.1", "gamma==3"}),
      (std::vector<std::string>{"Alpha==1.0", "beta==2", "gamma==3", "beta==2.1"}));
  EXPECT_EQ(merge_user_packages({}, {"x==1"}), (std::vector<std::string>{"x==1"}));
}

// The list is a file named kCarriedListName inside the environment folder, so renaming the folder
// to py.old carries it along. A missing file reads as nullopt, and writing an empty list deletes
// the file, which also reads as nullopt.
TEST(UserPackages, CarriedListTravelsInTheFolderAndAnEmptyOneIsRemoved) {
  testing::TempDir dir;
  auto env = dir / "py";
  std::filesystem::create_directories(env);
  EXPECT_EQ(read_carried_packages(env), std::nullopt);
  ASSERT_TRUE(write_carried_packages(env, {"a==1", "-e git+https://h/r.git#egg=r"}));
  EXPECT_EQ(testing::slurp(env / kCarriedListName), "a==1\n-e git+https://h/r.git#egg=r\n");
  std::filesystem::rename(env, dir / "py.old");
  EXPECT_EQ(read_carried_packages(dir / "py.old"),
            (std::vector<std::string>{"a==1", "-e git+https://h/r.git#egg=r"}));
  ASSERT_TRUE(write_carried_packages(dir / "py.old", {}));
  EXPECT_EQ(read_carried_packages(dir / "py.old"), std::nullopt);
  // Only the list itself is written there: no temporary file stays behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "py.old"));
}

// A stand-in for an interpreter: a shell script that behaves as pip would.
std::filesystem::path fake_python(const testing::TempDir& dir, const std::string& body) {
  // The script is made executable (0755) so migrate_user_packages can run it in place of an
  // interpreter.
  auto path = dir / "python";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(UserPackages, MigrationGivesPipsOutcomeWithItsArguments) {
  testing::TempDir dir;
  // Each argument is printed followed by "|", so out shows the exact argument list. The nonzero
  // exit and the stderr text come back as a value, not as an error.
  auto python = fake_python(dir, "printf '%s|' \"$@\"; echo oops >&2; exit 3");
  auto result = migrate_user_packages(python, dir / "user packages.txt");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 3);
  // The path with a blank arrives as one argument, after "-r".
  EXPECT_EQ(result->out, "-m|pip|install|--disable-pip-version-check|--no-input|--retries|1|-r|" +
                             (dir / "user packages.txt").string() + "|");
  EXPECT_EQ(result->err, "oops\n");
}

// Only a pip that cannot be started is an error, and its text begins with "pip install: ".
TEST(UserPackages, MigrationThatCannotStartPipSaysSo) {
  testing::TempDir dir;
  auto result = migrate_user_packages(dir / "missing-python", dir / "req.txt");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("pip install: ", 0), 0u) << result.error();
}

TEST(UserPackages, MigrationStopsWaitingAtTheLimitAndLeavesPipRunning) {
  testing::TempDir dir;
  auto marker = dir / "finished";
  // The script needs about a second and leaves a marker file only when it finishes.
  auto python = fake_python(dir, "sleep 1; touch '" + marker.string() + "'");
  auto result = migrate_user_packages(python, dir / "req.txt", std::chrono::milliseconds(100));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), pip_timeout_text(std::chrono::milliseconds(100)));
  EXPECT_EQ(pip_timeout_text(kPipInstallLimit), "pip install: таймаут 300 с");
  // The marker is still absent, so the call returned at the 100 ms limit without waiting for the
  // script.
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The worker goes on: pip is not stopped at the deadline, however long a busy machine takes it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// XDG_DATA_HOME moves app_local_dir into the temp folder. The old environment's python is replaced
// by a script whose exec makes sleep itself the process. Unlike install, the freeze is killed at
// the 200 ms limit, as the log's code -9 shows, and nothing is recorded or written.
TEST(UserPackages, OldEnvironmentWhosePipHangsIsGivenUpAtTheLimit) {
  testing::TempDir dir;
  testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  const auto base = *app_local_dir();
  const auto python = env_python(base / "py");
  std::filesystem::create_directories(python.parent_path());
  std::ofstream(python) << "#!/bin/sh\nexec sleep 100\n";
  ::chmod(python.c_str(), 0755);

  auto packages = record_user_packages(dir / "resources", base, std::chrono::milliseconds(200));
  EXPECT_TRUE(packages.empty());
  EXPECT_FALSE(std::filesystem::exists(base / "user-packages.txt"));
  EXPECT_NE(testing::slurp(base / "py-install.log").find("pip freeze старого окружения: код -9"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrune::app
