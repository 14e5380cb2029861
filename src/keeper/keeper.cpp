// kestrune-keeper: stands between the program and one child process, so that nothing the child starts
// outlives the program, not even when the program is killed outright.
//
//   kestrune-keeper GRACE_MS RECORD PROGRAM ARG0 [ARGS...]      (fd 3: the program's end of a socket pair)
//
// The program starts the keeper with the standard streams, working folder and environment the child
// is to have; the keeper starts PROGRAM with them in a process group of its own and reports on fd 3
// (four bytes: 0, or the errno of the failed start). It marks itself a child subreaper, so every
// process of the tree whose parent ends (a double fork, a `setsid` daemon, a browser in a session of
// its own) becomes its child instead of init's and stays within its reach.
//
// RECORD ("-": none) is the file in which the keeper notes every process that becomes its child, the
// started one first, as "<pid> <start time>" lines (the start in clock ticks since boot, as
// /proc/PID/stat gives it, so that a number taken over by another process is told apart). It sends the
// same lines on fd 3, so that the program holds its own copy: a script may delete or rewrite the file
// (its path is in our command line) before it kills us, but not what the program was told. Should the
// keeper be killed, the program ends these with what they started and the sessions and groups they
// lead, as it does for the processes that carry the marker: a process that has emptied its
// environment, opened a session of its own and lost its parent is found that way. The file serves the
// next start of the program when the program is killed too. The keeper looks for new children when
// one of them ends (whose orphans it inherits at that moment) and on a timer that starts short and
// grows while nothing changes; one orphaned just before the keeper is killed, between two looks, is
// not noted. The keeper removes the file once it has ended the tree.
//
// The tree ends when
//   - the child ends by itself: whatever it left running is killed at once;
//   - the program closes its end of the socket (a stop, a time limit, the end of a server), or the
//     program dies in any way, which closes it too: the child's group gets SIGTERM and GRACE_MS to end,
//     then every process of the tree is killed with SIGKILL (a keeper that does not end in time, stopped
//     by a script or hung, is killed by the program, which then ends the tree itself);
//   - the keeper gets SIGTERM, SIGINT, SIGHUP or SIGQUIT: as when the socket closes.
// Killing goes from the top: the child's process group is killed as a whole (a fork in flight in it
// goes with it, so a script forking in a loop cannot outrun the kill), then the keeper's own children
// (their numbers cannot go to another process, since only the keeper reaps them); their orphans become
// its children and are killed in the next round, until it has no child left but the started one, which
// it reaps last so that the group's number stays the group's until then. Then it reports on fd 3 that the
// tree is gone (the line "end <signal>": the signal that made it end the tree, or 0) and exits the way the
// child did (its exit code, or the signal that ended it), so the program reads the child's end from the
// keeper's. A keeper that ends without that report was killed outright (SIGKILL): the program then ends the
// tree itself, finding its processes by the marker in their environment (KESTRUNE_KEEPER,
// platform/process.hpp) and by what the keeper noted.
//
// A parent-death signal alone would not do: it reaches only the direct child, not what that child
// starts in a session of its own, and it fires when the spawning thread ends, not the program. A
// subreaper set on the program itself is lost with the program; a cgroup needs a delegation from
// systemd that a user's machine or a container may not give.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kControl = 3;

std::string read_all(const char* path) {
  std::string text;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The processes whose parent the keeper is now. The children file of our one thread lists them; a
// kernel without it is answered from every process's stat record.
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::string path = "/proc/self/task/" + std::to_string(self) + "/children";
  if (::access(path.c_str(), R_OK) == 0) {
    std::string text = read_all(path.c_str());
    const char* p = text.c_str();
    for (;;) {
      char* end = nullptr;
      long pid = std::strtol(p, &end, 10);
      if (end == p) break;
      if (pid > 0) out.push_back(static_cast<pid_t>(pid));
      p = end;
    }
    return out;
  }
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    std::string stat = read_all(("/proc/" + std::string(e->d_name) + "/stat").c_str());
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    // After the command name: the state, then the parent's number.
    long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (parent == self) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

// The start of a process in clock ticks since boot (field 22 of its stat record); 0 when it is gone.
unsigned long long start_time(pid_t pid) {
  std::string stat = read_all(("/proc/" + std::to_string(pid) + "/stat").c_str());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After the command name: fields 3 (the state) to 22.
  const char* p = stat.c_str() + close + 1;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

// How often the keeper looks for new children while none come: from the first look to the last.
constexpr int kFirstLookMs = 10;
constexpr int kLongestLookMs = 250;

struct Tree {
  pid_t child = -1;
  int status = 0;
  bool child_done = false;
  int signals = -1;  // signalfd
  int record = -1;   // the record file, when there is one
  // Our children already noted. A number leaves only when we reap it: until then no other process can
  // have it.
  std::set<pid_t> noted;
  // Lines for the program that its socket has not taken yet (it is busy, or its buffer is full).
  std::string outbox;

  // Hands the program what the outbox holds; with `wait`, until all is taken or the program is gone.
  void flush(bool wait) {
    while (!outbox.empty()) {
      ssize_t n = ::send(kControl, outbox.data(), outbox.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        outbox.clear();  // the program is gone: nobody reads them any more
        return;
      }
      outbox.erase(0, static_cast<std::size_t>(n));
    }
  }

  // Notes the children not yet noted, in the record and for the program; true when there were any.
  bool note_children() {
    bool fresh = false;
    for (pid_t p : own_children()) {
      if (noted.count(p)) continue;
      unsigned long long start = start_time(p);
      if (!start) continue;
      std::string line = std::to_string(p) + " " + std::to_string(start) + "\n";
      if (record >= 0) {
        // One write per line, appended: a reader never sees half of one.
        ssize_t wrote = ::write(record, line.data(), line.size());
        // A cut line ends here, so that it alone is lost and the next one is read whole.
        if (wrote > 0 && wrote != static_cast<ssize_t>(line.size())) (void)!::write(record, "\n", 1);
      }
      outbox += line;
      noted.insert(p);
      fresh = true;
    }
    flush(false);
    return fresh;
  }

  // Reaps every child that has ended but the started one, and notes when that one has ended. The
  // started child stays unreaped (a zombie once it has ended) until the tree is gone: while it stays,
  // neither its number nor its process group's can go to another process, so the group can be killed
  // as a whole at any time.
  void reap() {
    for (pid_t p : own_children()) {
      if (p == child) continue;
      int st = 0;
      pid_t r;
      while ((r = ::waitpid(p, &st, WNOHANG)) < 0 && errno == EINTR) {
      }
      if (r == p) noted.erase(p);
    }
    if (!child_done) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child)
        child_done = true;
    }
  }

  int end_signal = 0;  // the first signal that asked us to end

  // Reads what the signal descriptor holds; true when one of them asks us to end.
  bool drain_signals() {
    bool end = false;
    signalfd_siginfo info;
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) {
        end = true;
        if (!end_signal) end_signal = static_cast<int>(info.ssi_signo);
      }
    }
    return end;
  }

  void wait_signal(int timeout_ms) {
    pollfd p{signals, POLLIN, 0};
    ::poll(&p, 1, timeout_ms);
    drain_signals();
  }

  // Until the direct child has ended or the time is up.
  void wait_child(long grace_ms) {
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (!child_done) {
      reap();
      if (child_done) break;
      timespec now;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (elapsed >= grace_ms) break;
      wait_signal(static_cast<int>(std::min(grace_ms - elapsed, 50L)));
      note_children();
    }
  }

  // Kills the tree from the top, round after round, until only the started child is left (unreaped).
  // Each round first kills the started child's process group as a whole: the kernel delivers such a
  // kill to a fork still in flight in the group too, so a script that forks in a loop (and fills the
  // user's process limit as fast as we free it) cannot outrun it. Then every child of ours and the
  // group it leads (ours while unreaped, so the numbers are theirs); their orphans become our children
  // and go in the next round.
  void kill_all() {
    for (;;) {
      ::kill(-child, SIGKILL);
      for (pid_t p : own_children()) {
        if (p != child && ::getpgid(p) == p) ::kill(-p, SIGKILL);
        ::kill(p, SIGKILL);
      }
      reap();
      auto left = own_children();
      if (child_done && std::all_of(left.begin(), left.end(), [&](pid_t p) { return p == child; })) return;
      // Some are still dying; their orphans show up as our children in the next round. The time-out
      // also catches a child the children file did not list yet.
      wait_signal(20);
    }
  }

  // The started child's exit status, once it has ended: it is reaped now.
  int reap_child() {
    int st = 0;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
  }
};

[[noreturn]] void exit_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);  // the child's crash is not ours to dump
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || ::fcntl(kControl, F_SETFD, FD_CLOEXEC) != 0) {
    std::fprintf(stderr, "kestrune-keeper: started without its program or its control socket\n");
    return 127;
  }
  const long grace_ms = std::max(0L, std::strtol(argv[1], nullptr, 10));
  const std::string record_path = argv[2];
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  Tree tree;
  tree.signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults = handled;
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = tree.signals < 0 ? errno : ::posix_spawn(&tree.child, argv[3], &actions, &attr, argv + 4, environ);
  // Freed on every path: a failed start returns from here, and its exit code is the program's answer.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  std::int32_t report = rc;
  ::send(kControl, &report, sizeof report, MSG_NOSIGNAL);
  if (rc != 0) return 127;

  if (record_path != "-") {
    // Ours alone: no child inherits it, and a file planted under the name is not followed.
    tree.record = ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  tree.note_children();

  bool end = false;
  int look_ms = kFirstLookMs;
  while (!tree.child_done && !end) {
    pollfd fds[2] = {{kControl, POLLIN, 0}, {tree.signals, POLLIN, 0}};
    // Lines the program has not taken yet are offered again at the first look.
    int ready = ::poll(fds, 2, tree.outbox.empty() ? look_ms : kFirstLookMs);
    if (ready < 0) continue;
    if (fds[0].revents) {
      char buf[64];
      ssize_t n = ::read(kControl, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) end = true;
    }
    if (fds[1].revents && tree.drain_signals()) end = true;
    tree.reap();
    // A child that ended has left its orphans to us at once: they are looked for before anything else.
    if (tree.note_children()) {
      look_ms = kFirstLookMs;
    } else if (ready == 0) {
      look_ms = std::min(look_ms * 2, kLongestLookMs);
    }
  }
  if (!tree.child_done && grace_ms > 0) {
    // A chance to close cleanly (a browser its profile); still unreaped, so the group is its own.
    ::kill(-tree.child, SIGTERM);
    ::kill(tree.child, SIGTERM);
    tree.wait_child(grace_ms);
  }
  tree.kill_all();
  if (tree.record >= 0) {
    ::close(tree.record);
    ::unlink(record_path.c_str());
  }
  tree.status = tree.reap_child();
  tree.outbox += "end " + std::to_string(tree.end_signal) + "\n";
  tree.flush(true);
  exit_like(tree.status);
}
