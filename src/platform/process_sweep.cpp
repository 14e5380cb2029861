#include "platform/process_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace kestrune::process {
namespace {

// What an open file holds, up to about `limit` bytes; closes it. None on a read error.
std::optional<std::string> read_fd(int fd, std::size_t limit) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() >= limit) break;
  }
  ::close(fd);
  return text;
}

// The whole of a small /proc file; none when it cannot be read (gone, another user's, not dumpable).
std::optional<std::string> read_proc(const std::string& path, std::size_t limit = std::size_t{1} << 20) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return read_fd(fd, limit);
}

struct Stat {
  char state = '?';
  long ppid = 0;
  long pgrp = 0;
  long session = 0;
  unsigned long long start = 0;  // clock ticks since boot
};

std::optional<Stat> read_stat(const std::string& pid) {
  auto text = read_proc("/proc/" + pid + "/stat", 4096);
  if (!text) return std::nullopt;
  // The command name may hold anything, spaces and parentheses included: the fields start after the
  // last closing parenthesis.
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  Stat st;
  st.state = (*text)[close + 2];
  // Fields 3 on: state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads itrealvalue starttime.
  const char* p = text->c_str() + close + 3;
  for (int field = 4; field <= 22; ++field) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p) return std::nullopt;
    if (field == 4) st.ppid = static_cast<long>(v);
    if (field == 5) st.pgrp = static_cast<long>(v);
    if (field == 6) st.session = static_cast<long>(v);
    if (field == 22) st.start = v;
    p = end;
  }
  return st;
}

// The real user of a process, from its status record (readable for every process).
std::optional<uid_t> real_uid(const std::string& pid) {
  auto text = read_proc("/proc/" + pid + "/status", 1 << 16);
  if (!text) return std::nullopt;
  auto at = text->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<uid_t>(std::strtoul(text->c_str() + at + 5, nullptr, 10));
}

// The marker in a process's environment block, if any.
std::optional<std::string> marker_of(const std::string& environ) {
  std::string_view env = environ;
  std::size_t begin = 0;
  while (begin < env.size()) {
    std::size_t end = env.find('\0', begin);
    if (end == std::string_view::npos) end = env.size();
    std::string_view entry = env.substr(begin, end - begin);
    if (entry.size() > kKeeperMarkerName.size() && entry.starts_with(kKeeperMarkerName) &&
        entry[kKeeperMarkerName.size()] == '=')
      return std::string(entry.substr(kKeeperMarkerName.size() + 1));
    begin = end + 1;
  }
  return std::nullopt;
}

std::string self_instance() {
  auto st = read_stat("self");
  return std::to_string(::getpid()) + "." + std::to_string(st ? st->start : 0);
}

// The dot-separated fields of a marker "<pid>.<start>.<session>.<n>"; none when it is not one.
std::optional<std::vector<std::string_view>> fields_of(std::string_view marker) {
  std::vector<std::string_view> fields;
  std::size_t begin = 0;
  for (;;) {
    auto dot = marker.find('.', begin);
    fields.push_back(
        marker.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  if (fields.size() != 4) return std::nullopt;
  for (auto f : fields)
    if (f.empty() || f.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return fields;
}

// "<pid>.<start>" of a marker; empty when it is not one.
std::string instance_of(std::string_view marker) {
  auto fields = fields_of(marker);
  if (!fields) return {};
  return std::string((*fields)[0]) + "." + std::string((*fields)[1]);
}

// The session of the marker's program; 0 when it is not one.
long session_of(std::string_view marker) {
  auto fields = fields_of(marker);
  return fields ? std::strtol(std::string((*fields)[2]).c_str(), nullptr, 10) : 0;
}

bool instance_alive(std::string_view instance) {
  auto dot = instance.find('.');
  if (dot == std::string_view::npos) return false;
  std::string pid(instance.substr(0, dot));
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  auto st = read_stat(pid);
  return st && st->state != 'Z' && st->state != 'X' && std::to_string(st->start) == instance.substr(dot + 1);
}

// The folder of the keepers' records, when there is a runtime folder.
std::optional<std::filesystem::path> records_dir() {
  auto home = paths::runtime_home();
  if (!home) return std::nullopt;
  return *home / paths::kIdentifier / "keepers";
}

// The most of a record that is read: far more lines than any tree leaves orphans.
constexpr std::size_t kRecordLimit = std::size_t{16} << 20;

// Adds what a keeper's record names, and the session its program ran in, to `targets`. The file lies
// where the scripts can write: a link, a pipe or a huge file planted in its place is not followed, not
// waited for, and not read whole.
void add_record(const std::filesystem::path& file, std::string_view marker, SweepTargets& targets) {
  if (long session = session_of(marker)) targets.program_sessions.insert(session);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  auto text = read_fd(fd, kRecordLimit);
  if (!text) return;
  const char* p = text->c_str();
  for (;;) {
    char* end = nullptr;
    long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    p = end;
    unsigned long long start = std::strtoull(p, &end, 10);
    if (end == p) break;
    p = end;
    if (pid > 1 && start > 0) targets.recorded.emplace(pid, start);
  }
}

}  // namespace

std::optional<std::filesystem::path> keeper_record_path(std::string_view marker) {
  auto dir = records_dir();
  if (!dir || !fs::create_dirs(*dir, 0700)) return std::nullopt;
  return *dir / std::string(marker);
}

const std::string& instance_id() {
  static const std::string id = self_instance();
  return id;
}

std::string next_keeper_marker() {
  static std::atomic<unsigned long long> counter{0};
  return instance_id() + "." + std::to_string(::getsid(0)) + "." + std::to_string(++counter);
}

std::size_t sweep(const SweepTargets& targets, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause{5};
  const pid_t self = ::getpid();
  const uid_t uid = ::getuid();
  // Sessions and groups found to be the tree's, kept over the rounds: their target members may be
  // gone by the next one, the others not yet. The sessions the programs themselves run in are never
  // the tree's: a keeper starts in its program's session.
  std::set<long> sessions, groups;
  std::set<long> program_sessions = targets.program_sessions;
  program_sessions.insert(::getsid(0));
  std::set<pid_t> killed;
  struct Process {
    pid_t ppid;
    long pgrp, session;
    bool target;
  };
  for (;;) {
    std::unordered_map<pid_t, Process> procs;  // alive processes of our user
    DIR* dir = ::opendir("/proc");
    if (!dir) break;
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (!end || *end != '\0' || pid <= 1 || pid == self) continue;
      const std::string name = e->d_name;
      auto st = read_stat(name);
      if (!st || st->state == 'Z' || st->state == 'X') continue;
      auto env = read_proc("/proc/" + name + "/environ");
      // Readable means ours (or we are the superuser, who is asked the same); unreadable may still
      // be ours when the process is not dumpable.
      if (!env && real_uid(name) != uid) continue;
      std::optional<std::string> marker = env ? marker_of(*env) : std::nullopt;
      bool marked = marker && targets.marked && targets.marked(*marker);
      if (marked) {
        if (long program_session = session_of(*marker)) program_sessions.insert(program_session);
      }
      bool target = marked || targets.recorded.count({pid, st->start});
      procs[static_cast<pid_t>(pid)] = {static_cast<pid_t>(st->ppid), st->pgrp, st->session, target};
    }
    ::closedir(dir);
    // The tree: the target processes, their descendants (a browser rewrites its environment area with
    // its title), and what the sessions and groups opened within the tree hold. A session holding a
    // process of the tree was opened within it (a process is in its parent's session or one it opened
    // itself), unless it is a program's own; a group can be joined by any process of its session, so
    // only one that a process of the tree leads counts. Both are kept over the rounds: their members
    // of the tree may be gone by the next one (a child that opened a session, left an orphan in it and
    // ended), the others not yet.
    std::set<pid_t> tree;
    for (const auto& [pid, p] : procs) {
      if (p.target) tree.insert(pid);
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [pid, p] : procs) {
        if (tree.count(pid)) {
          if (!program_sessions.count(p.session)) sessions.insert(p.session);
          if (p.pgrp == pid) groups.insert(pid);
        }
      }
      for (const auto& [pid, p] : procs) {
        if (tree.count(pid)) continue;
        if (tree.count(p.ppid) || sessions.count(p.session) || groups.count(p.pgrp))
          grew = tree.insert(pid).second;
      }
    }
    if (tree.empty()) break;
    // A group led by a process of the tree goes as a whole first: a fork still in flight in it is
    // killed with it, so a script forking in a loop is not outrun round after round. The leader was
    // alive a moment ago, so the group's number is still its own.
    for (pid_t p : tree) {
      if (procs[p].pgrp == p) ::kill(-p, SIGKILL);
    }
    for (pid_t p : tree) {
      if (::kill(p, SIGKILL) == 0) killed.insert(p);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // A killed process needs a moment to become a zombie; its orphans show in the next pass. One
    // that does not go (stuck in the kernel) is looked for less and less often.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return killed.size();
}

std::size_t sweep_keeper(const std::string& marker,
                         const std::set<std::pair<long, unsigned long long>>& noted) {
  SweepTargets targets;
  targets.marked = [&](std::string_view m) { return m == marker; };
  targets.recorded = noted;
  auto record = records_dir();
  if (record) add_record(*record / marker, marker, targets);
  std::size_t killed = sweep(targets);
  std::error_code ec;
  if (record) std::filesystem::remove(*record / marker, ec);
  return killed;
}

std::size_t sweep_dead_instances() {
  std::unordered_map<std::string, bool> alive;
  const std::string& self = instance_id();
  auto dead = [&](std::string_view marker) {
    std::string instance = instance_of(marker);
    if (instance.empty() || instance == self) return false;
    auto [it, fresh] = alive.try_emplace(instance, false);
    if (fresh) it->second = instance_alive(instance);
    return !it->second;
  };
  SweepTargets targets;
  targets.marked = dead;
  // The records of dead instances' keepers: those that were killed with their program, or that the
  // program could not sweep before it died.
  std::vector<std::filesystem::path> records;
  std::error_code ec;
  if (auto dir = records_dir()) {
    std::filesystem::directory_iterator it(*dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!it->is_regular_file(ec) || !dead(name)) continue;
      add_record(it->path(), name, targets);
      records.push_back(it->path());
    }
  }
  std::size_t killed = sweep(targets);
  for (const auto& file : records) std::filesystem::remove(file, ec);
  return killed;
}

}  // namespace kestrune::process
