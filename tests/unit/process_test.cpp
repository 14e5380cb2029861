#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_sweep.hpp"
#include "test_support.hpp"

extern char** environ;

namespace kestrune::process {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::ScopedEnv;
using kestrune::testing::slurp;
using kestrune::testing::TempDir;

Command shell(const std::string& script) {
  return Command{"/bin/sh", {"-c", script}, std::nullopt, {}};
}

Outcome must_run(const Command& command, const Limits& limits = {}) {
  auto r = run(command, limits);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : Outcome{};
}

// A killed process may stay a zombie for a moment until its new parent reaps it.
bool gone(const std::string& pid_text) {
  std::string stat_path = "/proc/" + pid_text + "/stat";
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(stat_path);
    if (!in) return true;
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A file that may be read but not executed.
std::filesystem::path not_executable_file(const TempDir& dir) {
  auto plain = dir / "not-executable";
  kestrune::testing::spit(plain, "x");
  std::filesystem::permissions(plain,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return plain;
}

TEST(Process, ExitCodesIncludingSignals) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", -SIGTERM}, {"kill -KILL $$", -9}};
  for (const auto& c : cases) {
    Outcome o = must_run(shell(c.script));
    EXPECT_EQ(o.exit_code, c.code) << c.script;
    EXPECT_FALSE(o.interrupted) << c.script;
    EXPECT_EQ(o.ended_outside, std::nullopt) << c.script;
  }
}

TEST(Process, CapturesBothOutputsSeparatelyAndGivesNoInput) {
  Outcome o = must_run(shell("printf 'to out'; printf 'to err' >&2; cat; echo \"[$?]\""));
  EXPECT_EQ(o.out, "to out[0]\n");
  EXPECT_EQ(o.err, "to err");
}

TEST(Process, ArgumentsReachTheProgramUninterpreted) {
  Outcome o = must_run(Command{"printf", {"<%s>", "a b", "$HOME", "'q'", "*"}, std::nullopt, {}});
  EXPECT_EQ(o.out, "<a b><$HOME><'q'><*>");
}

TEST(Process, EnvironmentChangesAndWorkingFolder) {
  TempDir dir;
  ScopedEnv inherited("KESTRUNE_PROCESS_TEST_INHERITED", "kept");
  ScopedEnv removed("KESTRUNE_PROCESS_TEST_REMOVED", "present");
  Command c =
      shell("echo \"$KESTRUNE_PROCESS_TEST_INHERITED|${KESTRUNE_PROCESS_TEST_REMOVED-unset}|$NEW|$(pwd)\"");
  c.cwd = dir.path();
  c.env = {{"NEW", "first"}, {"KESTRUNE_PROCESS_TEST_REMOVED", std::nullopt}, {"NEW", "second"}};
  Outcome o = must_run(c);
  EXPECT_EQ(trimmed(o.out), "kept|unset|second|" + std::filesystem::canonical(dir.path()).string());
}

TEST(Process, BareNamesAreFoundOnTheChildsPath) {
  TempDir dir;
  auto tool = dir / "kestrune-probe";
  kestrune::testing::spit(tool, "#!/bin/sh\necho found\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  Command c{"kestrune-probe", {}, std::nullopt, {{"PATH", "/nonexistent:" + dir.path().string()}}};
  EXPECT_EQ(must_run(c).out, "found\n");
}

TEST(Process, ProgramsThatCannotStartFailWithTheSystemsText) {
  TempDir dir;
  auto plain = not_executable_file(dir);
  struct Case {
    Command command;
    std::string error;
  } cases[] = {
      {Command{"/nonexistent/python3", {}, std::nullopt, {}}, "Нет такого файла или папки (os error 2)"},
      {Command{"kestrune-no-such-program", {}, std::nullopt, {}}, "Нет такого файла или папки (os error 2)"},
      {Command{plain, {}, std::nullopt, {}}, "Доступ запрещён (os error 13)"},
      {Command{"/bin/sh", {"-c", "true"}, dir / "missing-folder", {}},
       "Нет такого файла или папки (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = run(c.command);
    ASSERT_FALSE(r.has_value()) << c.command.program;
    EXPECT_EQ(r.error(), c.error) << c.command.program;
  }
}

// The keeper answers a program it cannot start with the system's error on its socket and ends with
// 127, as a shell does, having freed what it set up for the start (a leak checker would otherwise make
// its exit code its own).
TEST(Process, TheKeeperAnswersAProgramItCannotStartAndExitsWith127) {
  TempDir dir;
  auto plain = not_executable_file(dir);
  struct Case {
    std::string program;
    std::int32_t error;
  } cases[] = {{(dir / "missing").string(), ENOENT}, {plain.string(), EACCES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    int control[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, control[1], 3);
    const std::string keeper = keeper_path().string();
    std::vector<char*> argv = {
        const_cast<char*>(keeper.c_str()),    const_cast<char*>("0"),    const_cast<char*>("-"),
        const_cast<char*>(c.program.c_str()), const_cast<char*>("arg0"), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, keeper.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(control[1]);
    ASSERT_EQ(rc, 0) << keeper;
    std::int32_t report = -1;
    EXPECT_EQ(::read(control[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
    ::close(control[0]);
    EXPECT_EQ(report, c.error);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 127);
  }
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  TempDir dir;
  auto pid_file = dir / "pid";
  Limits limits;
  // Room for the shell to start and say so on a loaded machine before the limit ends it.
  limits.timeout = 2s;
  limits.poll = 20ms;
  Outcome o =
      must_run(shell("sleep 100 & echo $! > '" + pid_file.string() + "'; echo started; wait"), limits);
  EXPECT_TRUE(o.interrupted);
  EXPECT_EQ(o.exit_code, -SIGKILL);
  EXPECT_EQ(o.out, "started\n");
  std::string grandchild = trimmed(slurp(pid_file));
  ASSERT_FALSE(grandchild.empty());
  EXPECT_TRUE(gone(grandchild)) << grandchild;
}

TEST(Process, StopFlagEndsTheRun) {
  TempDir dir;
  auto begun = dir / "begun";
  std::atomic<bool> stop{false};
  Limits limits;
  limits.stop = &stop;
  limits.poll = 20ms;
  // The stop comes once the child has written its line, however long its start took.
  std::thread stopper([&] {
    for (int i = 0; i < 3000 && !std::filesystem::exists(begun); ++i) std::this_thread::sleep_for(10ms);
    stop = true;
  });
  Outcome o = must_run(shell("echo begun; : > '" + begun.string() + "'; exec sleep 100"), limits);
  stopper.join();
  EXPECT_TRUE(o.interrupted);
  EXPECT_EQ(o.out, "begun\n");
}

TEST(Process, BackgroundChildHoldingThePipesIsEndedAfterTheDrainTime) {
  TempDir dir;
  auto pid_file = dir / "pid";
  Limits limits;
  limits.drain = 200ms;
  limits.poll = 20ms;
  auto started = std::chrono::steady_clock::now();
  Outcome o =
      must_run(shell("sleep 100 & echo $! > '" + pid_file.string() + "'; echo parent done; exit 4"), limits);
  // Far below the background child's 100 seconds: the call did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_FALSE(o.interrupted);
  EXPECT_EQ(o.exit_code, 4);
  EXPECT_EQ(o.out, "parent done\n");
  EXPECT_TRUE(gone(trimmed(slurp(pid_file))));
}

// The call owns everything its child started: what let go of the pipes, left its group for a session
// of its own or was orphaned by a double fork ends with the call, not after it.
TEST(Process, WhatTheChildStartedEndsWithTheCallWhereverItWent) {
  struct Case {
    const char* what;
    const char* script;  // writes the background process's number to the file $1
  };
  const Case cases[] = {
      {"let go of the pipes", "sleep 100 >/dev/null 2>&1 & echo $! > \"$1\""},
      {"a session of its own", "setsid sleep 100 >/dev/null 2>&1 & echo $! > \"$1\""},
      {"orphaned in a session of its own", "(setsid sleep 100 >/dev/null 2>&1 & echo $! > \"$1\"); exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto pid_file = dir / "pid";
    Command cmd = shell(c.script);
    cmd.args.push_back("sh");
    cmd.args.push_back(pid_file.string());
    Outcome o = must_run(cmd);
    EXPECT_EQ(o.exit_code, 0);
    std::string pid = trimmed(slurp(pid_file));
    EXPECT_TRUE(gone(pid)) << pid;
    if (!gone(pid)) ::kill(std::stoi(pid), SIGKILL);
  }
}

// A keeper killed outright leaves its child's tree to init: the run finds the tree by the keeper's mark
// in its environment and by the keeper's record of the processes it inherited, ends it, and says the
// keeper was ended from outside.
TEST(Process, TheTreeOfAKilledKeeperIsEndedByItsMarkAndItsRecord) {
  struct Case {
    const char* what;
    const char* script;  // writes the number of a process to end to the file $1, then kills the keeper
  };
  const Case cases[] = {
      {"marked, in a session of its own",
       "setsid sleep 100 >/dev/null 2>&1 & echo $! > \"$1\"; kill -KILL $PPID"},
      // Orphaned by the subshell's end, the process becomes the keeper's child; the keeper's record
      // (its second argument) names it soon after.
      {"without the mark, orphaned in a session of its own",
       "(setsid env -i sleep 100 >/dev/null 2>&1 & echo $! > \"$1\"); pid=$(cat \"$1\")\n"
       "record=$(tr '\\0' '\\n' < /proc/$PPID/cmdline | sed -n 3p)\n"
       "for i in $(seq 1000); do grep -q \"^$pid \" \"$record\" 2>/dev/null && break; sleep 0.01; done\n"
       "kill -KILL $PPID"},
      // The record file is the script's to change: the program holds its own copy of what the keeper
      // noted.
      {"without the mark, orphaned, its record deleted first",
       "(setsid env -i sleep 100 >/dev/null 2>&1 & echo $! > \"$1\"); pid=$(cat \"$1\")\n"
       "record=$(tr '\\0' '\\n' < /proc/$PPID/cmdline | sed -n 3p)\n"
       "for i in $(seq 1000); do grep -q \"^$pid \" \"$record\" 2>/dev/null && break; sleep 0.01; done\n"
       "rm -f \"$record\"; kill -KILL $PPID"},
      {"without the mark, orphaned, its record rewritten first",
       "(setsid env -i sleep 100 >/dev/null 2>&1 & echo $! > \"$1\"); pid=$(cat \"$1\")\n"
       "record=$(tr '\\0' '\\n' < /proc/$PPID/cmdline | sed -n 3p)\n"
       "for i in $(seq 1000); do grep -q \"^$pid \" \"$record\" 2>/dev/null && break; sleep 0.01; done\n"
       "echo '1 1' > \"$record\"; kill -KILL $PPID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto pid_file = dir / "pid";
    Command cmd = shell(std::string(c.script) + "; sleep 100");
    cmd.args.push_back("sh");
    cmd.args.push_back(pid_file.string());
    Limits limits;
    limits.timeout = 60s;
    auto started = std::chrono::steady_clock::now();
    Outcome o = must_run(cmd, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(o.ended_outside, SIGKILL);
    EXPECT_FALSE(o.interrupted);
    std::string pid = trimmed(slurp(pid_file));
    EXPECT_TRUE(gone(pid)) << pid;
    if (!gone(pid)) ::kill(std::stoi(pid), SIGKILL);
  }
}

// The state letter of a process (R, S, T, Z...); '?' when it is gone.
char process_state(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// A script that stops its keeper: the time limit and the stop still end the call, at once, as a call
// ended by us (the keeper, killed by the program, says nothing), and nothing of the tree is left.
TEST(Process, TheTimeLimitAndTheStopEndACallWhoseKeeperIsStopped) {
  for (bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "the stop flag" : "the time limit");
    TempDir dir;
    auto pid_file = dir / "pids";
    std::atomic<bool> stop{false};
    Limits limits;
    limits.timeout = by_stop ? 600s : 2s;
    limits.stop = &stop;
    limits.poll = 20ms;
    // The stop comes once the keeper is stopped, however long the start took.
    std::thread stopper([&] {
      if (!by_stop) return;
      for (int i = 0; i < 3000; ++i) {
        std::string pids = std::filesystem::exists(pid_file) ? slurp(pid_file) : "";
        auto space = pids.rfind(' ');
        if (space != std::string::npos && process_state(trimmed(pids.substr(space + 1))) == 'T') break;
        std::this_thread::sleep_for(10ms);
      }
      stop = true;
    });
    auto started = std::chrono::steady_clock::now();
    Outcome o = must_run(
        shell("sleep 100 & echo \"$! $PPID\" > '" + pid_file.string() + "'; kill -STOP $PPID; wait"), limits);
    auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_TRUE(o.interrupted);
    EXPECT_EQ(o.ended_outside, std::nullopt);
    // Without the stop, the time limit of 2 s and the keeper's patience; far below the sleep's 100 s.
    EXPECT_LT(took, 30s);
    std::istringstream pids(slurp(pid_file));
    std::string sleeper, keeper;
    pids >> sleeper >> keeper;
    ASSERT_FALSE(keeper.empty());
    EXPECT_TRUE(gone(sleeper)) << sleeper;
    EXPECT_EQ(process_state(keeper), '?') << "the keeper is reaped";
    if (!gone(sleeper)) ::kill(std::stoi(sleeper), SIGKILL);
  }
}

// The keeper answers once the start has worked, and its child may act on it before that: on a busy
// machine the child runs first. One CPU for the keeper and its child makes that the usual order. A keeper
// killed or stopped by its child before its answer still gives an outcome, within the call's limits.
TEST(Process, AKeeperKilledOrStoppedBeforeItsAnswerStillEndsTheCall) {
  struct OneCpu {
    cpu_set_t before;
    bool pinned = false;
    OneCpu() {
      if (::pthread_getaffinity_np(::pthread_self(), sizeof before, &before) != 0) return;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(std::max(::sched_getcpu(), 0), &one);
      pinned = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
    }
    ~OneCpu() {
      if (pinned) ::pthread_setaffinity_np(::pthread_self(), sizeof before, &before);
    }
  } one_cpu;
  ASSERT_TRUE(one_cpu.pinned);
  struct Case {
    const char* what;
    const char* script;  // writes the keeper's number to the file $1, then acts on it
    bool stopped;
    int rounds;  // a stopped keeper costs the time limit and the patience with it
  };
  const Case cases[] = {
      {"killed", "echo $PPID > \"$1\"; kill -KILL $PPID; sleep 100", false, 30},
      {"stopped", "echo $PPID > \"$1\"; kill -STOP $PPID; sleep 100", true, 10},
  };
  for (const auto& c : cases) {
    // A round counts once the script has named the keeper: on a starved machine the shell may not
    // even have started when a stopped keeper's short time limit ends the call, and that round says
    // nothing of the keeper, so the limit is doubled for the next one. A killed keeper ends the call by
    // the kill itself, so its limit is long and never what ends it.
    int seen = 0, unstarted = 0;
    for (int round = 0; seen < c.rounds && round < c.rounds * 10; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      TempDir dir;
      auto pid_file = dir / "keeper";
      Command cmd = shell(c.script);
      cmd.args.push_back("sh");
      cmd.args.push_back(pid_file.string());
      Limits limits;
      limits.timeout = c.stopped ? 200ms * (1 << std::min(unstarted, 5)) : std::chrono::milliseconds(60s);
      limits.poll = 20ms;
      // Should the call wait for the stopped keeper's answer, the keeper is killed well after the time
      // limit, so that the test fails instead of hanging.
      std::atomic<bool> returned{false};
      std::thread watchdog([&] {
        for (int i = 0; i < 3000 && !returned; ++i) std::this_thread::sleep_for(10ms);
        if (returned) return;
        ADD_FAILURE() << "the call waited for the keeper's answer";
        std::string keeper = std::filesystem::exists(pid_file) ? trimmed(slurp(pid_file)) : "";
        if (!keeper.empty()) ::kill(std::stoi(keeper), SIGKILL);
      });
      auto started = std::chrono::steady_clock::now();
      auto r = run(cmd, limits);
      returned = true;
      watchdog.join();
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
      if (c.stopped && trimmed(slurp(pid_file)).empty()) {
        EXPECT_TRUE(r->interrupted);
        ++unstarted;
        continue;
      }
      ++seen;
      if (c.stopped) {
        EXPECT_TRUE(r->interrupted);
        EXPECT_EQ(r->ended_outside, std::nullopt);
      } else {
        EXPECT_FALSE(r->interrupted);
        EXPECT_EQ(r->ended_outside, SIGKILL);
      }
      std::string keeper = trimmed(slurp(pid_file));
      ASSERT_FALSE(keeper.empty());
      EXPECT_EQ(process_state(keeper), '?') << "the keeper is reaped";
    }
    EXPECT_EQ(seen, c.rounds) << c.what;
  }
}

// A child of the tree that opened a session of its own and left an orphan there: the orphan has no
// mark, was noted by no keeper, and its parent is not the tree's, yet the session it is in was opened
// within the tree.
TEST(ProcessSweep, AnOrphanInASessionThatAChildOfTheTreeOpenedEnds) {
  TempDir dir;
  auto pid_file = dir / "orphan";
  // The target starts a child in a session of its own; that child runs a shell that starts the orphan
  // and ends, and then sleeps. The file appears once the orphan's parent has ended.
  const std::string script =
      "setsid sh -c 'sh -c \"sleep 100 >/dev/null 2>&1 & echo \\$! > $1.new\"; mv $1.new $1; exec "
      "sleep 100' sh \"$1\" & wait";
  std::vector<std::string> args = {"sh", "-c", script, "sh", pid_file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  SpawnAttributes attr;
  pid_t target = -1;
  ASSERT_EQ(::posix_spawn(&target, "/bin/sh", nullptr, attr.get(), argv.data(), environ), 0);
  for (int i = 0; i < 3000 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  const std::string orphan = trimmed(slurp(pid_file));
  ASSERT_FALSE(orphan.empty());
  // Its parent is gone; it stays in the session the target's child opened.
  std::ifstream stat_in("/proc/" + orphan + "/stat");
  std::string stat;
  std::getline(stat_in, stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long parent = 0, group = 0, session = 0;
  fields >> state >> parent >> group >> session;
  ASSERT_NE(session, ::getsid(0));
  ASSERT_NE(session, ::getsid(target));

  std::ifstream target_in("/proc/" + std::to_string(target) + "/stat");
  std::string target_stat;
  std::getline(target_in, target_stat);
  std::istringstream target_fields(target_stat.substr(target_stat.rfind(')') + 2));
  std::string skip;
  for (int field = 3; field < 22; ++field) target_fields >> skip;
  unsigned long long start = 0;
  target_fields >> start;
  SweepTargets targets;
  targets.recorded.emplace(target, start);
  sweep(targets, 10s);

  EXPECT_TRUE(gone(orphan)) << orphan;
  if (!gone(orphan)) ::kill(std::stoi(orphan), SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(target, &status, 0), target);
}

TEST(Process, OutputLargerThanAPipeBufferDoesNotBlock) {
  Outcome o = must_run(shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo tail"));
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out.size(), 3000005u);
  EXPECT_EQ(o.out.substr(o.out.size() - 5), "tail\n");
  EXPECT_EQ(o.err.size(), 2000000u);
}

TEST(Process, OutputBeyondTheCapIsReadAndDropped) {
  Limits limits;
  limits.max_output = 1000;
  Outcome o = must_run(shell("printf 'abc'; head -c 1000000 /dev/zero; head -c 500000 /dev/zero >&2; exit 7"),
                       limits);
  EXPECT_EQ(o.exit_code, 7);
  ASSERT_EQ(o.out.size(), 1000u);
  EXPECT_EQ(o.out.substr(0, 3), "abc");
  EXPECT_EQ(o.err.size(), 1000u);
}

}  // namespace
}  // namespace kestrune::process
