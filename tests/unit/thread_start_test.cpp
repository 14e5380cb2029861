// Starting threads when the user's process limit is spent: the start is a failure that names the cause,
// and a pool keeps its work waiting for a worker instead of ending the program.
//
// Each case runs in a child process that becomes a user no other test runs as, under an RLIMIT_NPROC
// no higher than the threads it already has (the superuser is not bound by the limit). The child
// reports what it found on a pipe.
#include "platform/thread_start.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/process.hpp"
#include "shell/thread_pool.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// One user a case: the limit counts every process of the user on the machine, and the cases may run at
// the same time (ctest -j), so a shared user would spend one case's limit on another's threads.
constexpr unsigned kThreadUser = 61235, kPoolUser = 61236, kProcessUser = 61237;

// Runs `body` in a child as `user`; `body` gives "" when all held, or what did not.
// `limit` is the soft limit of the user's processes and threads, the child's own thread included.
std::string in_limited_child(unsigned user, rlim_t limit, const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    rlimit lim{limit, 64};
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
      report = "cannot become the test's user";
    } else if (::setrlimit(RLIMIT_NPROC, &lim) != 0) {
      report = "cannot set the limit";
    } else {
      report = body();
    }
    [[maybe_unused]] auto n = ::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "the child ended by a signal: " + got;
  return got;
}

TEST(ThreadStart, AThreadThatCannotStartIsAFailureNamingTheLimit) {
  const std::string expected = threads::thread_start_error(EAGAIN);
  EXPECT_NE(expected.find("ulimit -u"), std::string::npos) << expected;
  std::string report = in_limited_child(kThreadUser, 1, [&]() -> std::string {
    bool ran = false;
    auto detached = threads::start_detached([&] { ran = true; });
    if (detached) return "a detached thread started past the limit";
    if (detached.error() != expected) return "detached: " + detached.error();
    auto joinable = threads::start_joinable([&] { ran = true; });
    if (joinable) {
      joinable->join();
      return "a joinable thread started past the limit";
    }
    if (joinable.error() != expected) return "joinable: " + joinable.error();
    return ran ? "a body ran" : "";
  });
  EXPECT_EQ(report, "");
}

TEST(ThreadStart, APoolKeepsWorkWaitingUntilAWorkerIsFreeAndDropsWhatNoWorkerCanTake) {
  std::string report = in_limited_child(kPoolUser, 2, [] {
    std::mutex m;
    std::condition_variable cv;
    bool release = false, first_ran = false, second_ran = false;
    // The limit leaves room for the child's own thread and one worker (min_threads 1), no more. Never
    // destroyed: the child ends with _exit.
    auto* pool = new shell::ThreadPool(1, 4);
    // The first item takes the only worker until released, the second waits for it.
    pool->post({[&] {
                  std::unique_lock lock(m);
                  first_ran = true;
                  cv.notify_all();
                  cv.wait(lock, [&] { return release; });
                },
                nullptr});
    std::string dropped_why = "(not dropped)";
    bool posted = pool->post({[&] {
                                std::lock_guard lock(m);
                                second_ran = true;
                                cv.notify_all();
                              },
                              [&](const std::string& why) { dropped_why = why; }});
    if (!posted) return "the waiting item was dropped: " + dropped_why;
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 10s, [&] { return first_ran; })) return std::string("the first item never ran");
    if (second_ran) return std::string("the second item ran beside the first without a thread");
    release = true;
    cv.notify_all();
    if (!cv.wait_for(lock, 10s, [&] { return second_ran; }))
      return std::string("the waiting item did not run once the worker was free");
    lock.unlock();

    // A pool without any worker, and none to be had: the item is dropped with the reason.
    shell::ThreadPool empty(0, 4);
    std::string why;
    bool ran = false;
    if (empty.post({[&] { ran = true; }, [&](const std::string& w) { why = w; }}))
      return std::string("an item was taken by a pool that has no worker");
    if (why != threads::thread_start_error(EAGAIN)) return "dropped with: " + why;
    if (ran) return std::string("the dropped item ran");
    return std::string();
  });
  EXPECT_EQ(report, "");
}

TEST(ThreadStart, AProcessThatCannotStartIsAFailureNamingTheLimit) {
  std::string report = in_limited_child(kProcessUser, 1, [] {
    process::Command command;
    command.program = "/bin/true";
    auto outcome = process::run(command);
    if (outcome) return std::string("a process started past the limit");
    // The watcher's thread comes first, unless an earlier test of this process started it before the
    // fork; the keeper's start comes next. Either way the limit is named.
    if (outcome.error() != threads::thread_start_error(EAGAIN) &&
        outcome.error() != threads::process_start_error(EAGAIN))
      return "failed with: " + outcome.error();
    return std::string();
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace kestrune
