#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "platform/fs.hpp"
#include "platform/process_sweep.hpp"
#include "platform/thread_start.hpp"

extern char** environ;

namespace kestrune::process {

namespace detail {

// Our end of one keeper's socket, owned by the watcher from the keeper's start on.
struct Watched {
  std::mutex mutex;
  std::condition_variable changed;
  int fd = -1;          // closed by the watcher once the keeper's end is accounted for
  bool shut = false;    // we asked the keeper to end
  bool killed = false;  // it did not end in time, and we killed it ourselves
  bool done = false;    // the keeper has ended and its end is accounted for
  bool reported = false;
  std::int32_t signal = 0;
  std::string marker;
  // The bytes of the keeper's start answer still to come and be skipped: it was stopped before it gave
  // its answer, and we took the start as done.
  std::size_t unanswered = 0;
  // Read by the watcher alone: the keeper's lines as they arrive, the processes it noted, and its report
  // that the tree is gone.
  std::string pending;
  std::set<std::pair<long, unsigned long long>> noted;
  std::optional<std::int32_t> report;
};

}  // namespace detail

namespace {

using detail::Watched;

// One thread reads the sockets of all our keepers. A keeper that closes its socket without its report
// has been killed: its tree is swept by its marker, then its end counts as accounted for.
class Watcher {
 public:
  // The one watcher, started at the first call that finds none; fails with the reason when its thread
  // cannot be started (the next call tries again).
  static Result<Watcher*> instance() {
    static std::mutex mutex;
    static Watcher* watcher = nullptr;  // never destroyed: exit paths may still end keepers
    std::lock_guard lock(mutex);
    if (watcher) return watcher;
    auto* fresh = new Watcher;
    auto started = threads::start_detached([fresh] { fresh->loop(); });
    if (!started) {
      delete fresh;
      return fail(started.error());
    }
    watcher = fresh;
    return watcher;
  }

  ~Watcher() {
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  void add(std::shared_ptr<Watched> watched) {
    {
      std::lock_guard lock(mutex_);
      list_.push_back(std::move(watched));
    }
    wake();
  }

 private:
  Watcher() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }

  void wake() {
    char c = 0;
    if (wake_[1] < 0) return;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }

  void loop() {
    std::vector<std::shared_ptr<Watched>> watched;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        watched = list_;
      }
      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      // Only the watcher closes these descriptors, so they stay valid while it polls them.
      for (const auto& w : watched) fds.push_back(pollfd{w->fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), wake_[0] >= 0 ? -1 : 100) < 0) continue;
      if (fds[0].revents) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if (fds[i + 1].revents && serve(*watched[i])) {
          std::lock_guard lock(mutex_);
          std::erase(list_, watched[i]);
        }
      }
    }
  }

  // Takes the keeper's complete lines: "<pid> <start>" for a process it noted, "end <signal>" once the
  // tree is gone.
  static void take_lines(Watched& w) {
    std::size_t begin = 0;
    for (std::size_t end; (end = w.pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
      const std::string line = w.pending.substr(begin, end - begin);
      char* rest = nullptr;
      if (line.starts_with("end ")) {
        w.report = static_cast<std::int32_t>(std::strtol(line.c_str() + 4, nullptr, 10));
        continue;
      }
      long pid = std::strtol(line.c_str(), &rest, 10);
      unsigned long long start = std::strtoull(rest, nullptr, 10);
      if (pid > 1 && start > 0) w.noted.emplace(pid, start);
    }
    w.pending.erase(0, begin);
  }

  // Reads what the keeper sent; true once it has ended.
  static bool serve(Watched& w) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        std::size_t skip = std::min(w.unanswered, static_cast<std::size_t>(n));
        w.unanswered -= skip;
        w.pending.append(buf + skip, static_cast<std::size_t>(n) - skip);
        take_lines(w);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      break;  // the end of the stream, or a reset: the keeper is gone
    }
    // Killed without ending its tree (from outside, by its own script, or by us when it did not end in
    // time): what it started now belongs to init; end it here, by the marker and by what the keeper
    // told us, whatever its record file holds by now.
    if (!w.report) sweep_keeper(w.marker, w.noted);
    std::lock_guard lock(w.mutex);
    ::close(w.fd);
    w.fd = -1;
    w.reported = w.report.has_value();
    w.signal = w.report.value_or(0);
    w.done = true;
    w.changed.notify_all();
    return true;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Watched>> list_;
  int wake_[2] = {-1, -1};
};

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The search list execvp falls back to when PATH is not set.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

std::string_view env_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : command.env) {
    std::erase_if(env, [&](const std::string& entry) { return env_name(entry) == name; });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::optional<std::string> lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (env_name(entry) == name) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool is_executable_file(const stdfs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file to execute. A bare name is searched on the child's PATH like execvp does (a found file
// that is not executable is remembered as EACCES); a relative path is taken against our own current
// folder, not the child's, so that a requested working folder never changes which program runs.
Result<stdfs::path> program_path(const Command& command, const std::vector<std::string>& env) {
  const std::string name = command.program.string();
  if (name.empty()) return fail(fs::os_error_text(ENOENT));
  if (name.find('/') != std::string::npos) {
    std::error_code ec;
    stdfs::path abs = stdfs::absolute(command.program, ec);
    if (ec) return fail(fs::os_error_text(ec));
    return abs;
  }
  std::string search = lookup(env, "PATH").value_or(kDefaultPath);
  int error = ENOENT;
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = search.find(':', begin);
    std::string dir = search.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::error_code ec;
    stdfs::path candidate = stdfs::absolute(stdfs::path(dir.empty() ? "." : dir) / name, ec);
    if (!ec) {
      if (is_executable_file(candidate)) return candidate;
      if (::access(candidate.c_str(), F_OK) == 0) error = EACCES;
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return fail(fs::os_error_text(error));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

Status open_pipe(Fd& read, Fd& write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fs::os_error_text(errno));
  *read.out() = fds[0];
  *write.out() = fds[1];
  // Our end never blocks: one loop serves both streams and the clock.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return {};
}

Result<KeptChild> spawn(const stdfs::path& program, const Command& command,
                        const std::vector<std::string>& env, const Fd& out, const Fd& err) {
  return spawn_kept(Spawn{.program = program,
                          .arg0 = command.program.string(),
                          .args = command.args,
                          .cwd = command.cwd,
                          .env = &env,
                          .in = -1,
                          .out = out.get(),
                          .err = err.get()});
}

// One captured stream: the first `limit` bytes are kept, the rest is read and dropped.
struct Stream {
  Fd fd;
  std::string bytes;
  std::size_t limit = 0;

  bool open() const { return fd.get() >= 0; }

  // Reads what is there without blocking; closes at the end of the stream or on a read error.
  void read_available() {
    char buf[65536];
    while (open()) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        std::size_t room = limit - std::min(limit, bytes.size());
        bytes.append(buf, std::min(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();
    }
  }
};

int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return -info.si_status;  // CLD_KILLED or CLD_DUMPED: the signal's number
}

// Watches the keeper without reaping it: while it stays a zombie its number cannot go to another
// process. Its exit status is the child's, and it exits only once the child's whole tree is gone.
class Child {
 public:
  explicit Child(KeptChild kept) : kept_(std::move(kept)), pid_(kept_.pid()) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Always reaped, whatever way the run ends; a child still running at that point (the run was cut
  // short) is ended first, so the wait is short.
  ~Child() {
    if (!reaped_) {
      // A keeper that does not end when asked is killed, so the wait below never hangs on it.
      if (!code_) finish();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // True once the child has ended; a failure of the query answers its errno.
  Result<bool> ended(bool wait) {
    if (code_) return true;
    for (;;) {
      siginfo_t info{};
      int flags = WEXITED | WNOWAIT | (wait ? 0 : WNOHANG);
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) == 0) {
        if (info.si_pid == 0) return false;
        code_ = exit_code_of(info);
        return true;
      }
      if (errno == EINTR) continue;
      int err = errno;
      // Nothing left to reap (somebody else did it): the destructor must not wait for it.
      if (err == ECHILD) reaped_ = true;
      return fail(fs::os_error_text(err));
    }
  }

  // Asks the keeper to end the child and everything it started.
  void end() { kept_.end(); }
  // The same, returning once the keeper has ended, killed by us if it did not in time.
  void finish() { kept_.finish(kKeeperPatience); }
  int code() const { return code_.value_or(0); }
  // After the end: the signal that ended the keeper from outside, if one did (its tree is gone by now).
  std::optional<int> ended_outside() {
    if (!code_) return std::nullopt;
    auto report = kept_.end_report(std::chrono::seconds(30));
    if (report) return *report ? std::optional<int>(*report) : std::nullopt;
    return *code_ < 0 ? -*code_ : SIGKILL;
  }

 private:
  KeptChild kept_;
  pid_t pid_;
  std::optional<int> code_;
  bool reaped_ = false;
};

int millis_until(Clock::time_point now, Clock::time_point then) {
  if (then <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

SpawnAttributes::SpawnAttributes() {
  posix_spawnattr_init(&attr_);
  posix_spawnattr_setpgroup(&attr_, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnAttributes::~SpawnAttributes() {
  posix_spawnattr_destroy(&attr_);
}

stdfs::path keeper_path() {
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  return (ec ? stdfs::path() : exe.parent_path()) / "kestrune-keeper";
}

KeptChild::KeptChild(KeptChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), watched_(std::move(other.watched_)) {}

KeptChild& KeptChild::operator=(KeptChild&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    watched_ = std::move(other.watched_);
  }
  return *this;
}

KeptChild::~KeptChild() {
  end();
}

void KeptChild::end() {
  if (!watched_) return;
  // The keeper reads the end of its socket as the order to end the tree, the same as our death. Only
  // our writing side closes: the watcher still reads the keeper's report.
  std::lock_guard lock(watched_->mutex);
  if (watched_->fd >= 0 && !watched_->shut) ::shutdown(watched_->fd, SHUT_WR);
  watched_->shut = true;
}

void KeptChild::finish(std::chrono::milliseconds patience) {
  if (!watched_) return;
  end();
  std::unique_lock lock(watched_->mutex);
  if (!watched_->changed.wait_for(lock, patience, [&] { return watched_->done; })) {
    // Still unreaped, so the number is still the keeper's. Its socket closes as it dies, and the watcher
    // sweeps its tree as for any keeper that ends without its report.
    watched_->killed = true;
    ::kill(pid_, SIGKILL);
    // The sweep is bounded by its own limit; this one only guards against a watcher that never comes.
    watched_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return watched_->done; });
  }
}

std::optional<int> KeptChild::end_report(std::chrono::milliseconds limit) {
  if (!watched_) return std::nullopt;
  std::unique_lock lock(watched_->mutex);
  // The sweep of a killed keeper's tree is bounded by its own limit; this one only guards against a
  // watcher that never comes.
  if (!watched_->changed.wait_for(lock, limit, [&] { return watched_->done; })) return std::nullopt;
  if (!watched_->reported) return watched_->killed ? std::optional<int>(0) : std::nullopt;
  return watched_->signal;
}

Result<KeptChild> spawn_kept(const Spawn& spawn) {
  const stdfs::path keeper = keeper_path();
  const std::string grace = std::to_string(spawn.grace.count());
  const std::string marker = next_keeper_marker();
  // Without a runtime folder the keeper keeps no record, and its processes are found by the marker.
  std::string record = keeper_record_path(marker).value_or("-").string();
  std::vector<char*> argv;
  std::string arg0 = keeper.string();
  std::string program = spawn.program.string();
  std::string child_arg0 = spawn.arg0;
  argv.push_back(arg0.data());
  argv.push_back(const_cast<char*>(grace.c_str()));
  argv.push_back(record.data());
  argv.push_back(program.data());
  argv.push_back(child_arg0.data());
  for (const auto& a : spawn.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child's environment with this keeper's marker in place of any inherited one.
  std::vector<std::string> env_entries;
  if (spawn.env) {
    env_entries = *spawn.env;
  } else {
    for (char** e = environ; e && *e; ++e) env_entries.emplace_back(*e);
  }
  std::erase_if(env_entries, [](const std::string& entry) { return env_name(entry) == kKeeperMarkerName; });
  env_entries.push_back(std::string(kKeeperMarkerName) + "=" + marker);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Whatever the keeper runs is watched from its start on, so the watcher comes first.
  Watcher* watcher = TRY(Watcher::instance());
  // Ours stays with us, close-on-exec, so no other child of ours ever holds it: its end is our end.
  int control[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
    return fail(fs::os_error_text(errno));
  Fd ours(control[0]), theirs(control[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int wanted[3] = {spawn.in, spawn.out, spawn.err};
  for (int target = 0; target < 3; ++target) {
    if (wanted[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, wanted[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
  if (spawn.cwd) posix_spawn_file_actions_addchdir_np(&actions, spawn.cwd->c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);

  SpawnAttributes attr;  // a group of its own; the child gets another
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, keeper.c_str(), &actions, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  theirs.reset();
  if (rc != 0) {
    // The keeper missing from beside the program is a broken installation: say which file is missing.
    if (::access(keeper.c_str(), X_OK) != 0) return fail(fs::os_error_text(errno) + ": " + keeper.string());
    return fail(threads::spawn_error_text(rc));
  }

  // The keeper answers as soon as it has tried to start the program. Its child may act on it before that
  // (on a busy machine the child runs first): a script that kills or stops its keeper at once. Such a
  // keeper never answers, so it is taken as started and ended or held from outside: its tree is swept
  // as for any keeper killed without its report, and a stopped one is ended by the caller's limits.
  // Only one that exits without its answer failed to start.
  std::int32_t report = 0;
  std::size_t got = 0;
  bool stopped = false;
  std::chrono::milliseconds look{1};
  while (got < sizeof report) {
    pollfd p{ours.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(look.count())) > 0) {
      ssize_t n = ::read(ours.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      continue;
    }
    // Nothing yet: a stopped keeper answers nobody until it is continued.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      stopped = true;
      break;
    }
    look = std::min(look * 2, std::chrono::milliseconds(50));
  }
  bool killed = false;
  if (got < sizeof report && !stopped) {
    // Its socket is closed, so the keeper is ending: wait for it without reaping it.
    siginfo_t info{};
    int rc_wait;
    while ((rc_wait = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 &&
           errno == EINTR) {
    }
    killed = rc_wait == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
  }
  if ((got == sizeof report && report == 0) || stopped || killed) {
    KeptChild kept;
    kept.pid_ = pid;
    kept.watched_ = std::make_shared<Watched>();
    kept.watched_->fd = std::exchange(*ours.out(), -1);
    kept.watched_->marker = marker;
    kept.watched_->unanswered = sizeof report - got;
    watcher->add(kept.watched_);
    return kept;
  }
  ours.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Ended before its answer: whatever it may have started goes too.
  if (got != sizeof report) sweep_keeper(marker);
  // The keeper's own start of the program may have met the spent process limit too.
  return fail(threads::spawn_error_text(got == sizeof report ? report : ECHILD));
}

Result<Outcome> run(const Command& command, const Limits& limits) {
  std::vector<std::string> env = child_environment(command);
  stdfs::path program = TRY(program_path(command, env));

  Stream out, err;
  out.limit = err.limit = limits.max_output;
  Fd out_write, err_write;
  TRY_VOID(open_pipe(out.fd, out_write));
  TRY_VOID(open_pipe(err.fd, err_write));
  KeptChild kept = TRY(spawn(program, command, env, out_write, err_write));
  // Only the child holds the write ends now, so the end of a stream means every holder closed it.
  out_write.reset();
  err_write.reset();

  Child child(std::move(kept));
  Outcome outcome;
  const Clock::time_point start = Clock::now();
  const auto poll_every = std::max(limits.poll, std::chrono::milliseconds(1));
  std::optional<Clock::time_point> drain_until;
  Clock::time_point next_check = start;
  std::chrono::milliseconds quick_check{1};

  for (;;) {
    Clock::time_point now = Clock::now();
    if (!drain_until && now >= next_check) {
      next_check = now + poll_every;
      auto ended = child.ended(false);
      if (!ended) {
        child.end();
        return fail(ended.error());
      }
      bool stop = limits.stop && limits.stop->load();
      bool late = limits.timeout && now - start > *limits.timeout;
      if (!*ended && (stop || late)) {
        // Whatever the keeper does (a script may have stopped it), the call ends here.
        child.finish();
        outcome.interrupted = true;
        auto gone = child.ended(true);
        if (!gone) return fail(gone.error());
      }
      if (*ended || outcome.interrupted) drain_until = Clock::now() + limits.drain;
    }
    if (drain_until && !out.open() && !err.open()) break;
    if (drain_until && Clock::now() >= *drain_until) {
      // The keeper has ended with the tree, yet something still holds the pipes (a process it handed
      // them to outside the tree): keep what was read.
      child.end();
      out.read_available();
      err.read_available();
      break;
    }

    pollfd fds[2];
    nfds_t count = 0;
    for (Stream* s : {&out, &err}) {
      if (s->open()) fds[count++] = pollfd{s->fd.get(), POLLIN, 0};
    }
    now = Clock::now();
    if (!drain_until && count == 0) {
      // Both outputs are closed, so the child is most likely on its way out: look again soon, then
      // less and less often up to the poll interval.
      next_check = std::min(next_check, now + quick_check);
      quick_check = std::min(quick_check * 2, poll_every);
    }
    int wait = drain_until ? millis_until(now, *drain_until) : millis_until(now, next_check);
    if (::poll(count ? fds : nullptr, count, wait) < 0 && errno != EINTR) {
      // Cannot happen with valid descriptors; never spin on it.
      ::usleep(1000);
    }
    out.read_available();
    err.read_available();
  }

  outcome.exit_code = child.code();
  outcome.ended_outside = child.ended_outside();
  outcome.out = std::move(out.bytes);
  outcome.err = std::move(err.bytes);
  return outcome;
}

}  // namespace kestrune::process
