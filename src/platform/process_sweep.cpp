#include "platform/process_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kestrune::process {
namespace {

// The whole of a small /proc file; none when it cannot be read (gone, another user's, not dumpable).
std::optional<std::string> read_proc(const std::string& path, std::size_t limit = std::size_t{1} << 20) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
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

struct Stat {
  char state = '?';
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

// "<pid>.<start>" of a marker "<pid>.<start>.<n>"; empty when it is not one.
std::string_view instance_of(std::string_view marker) {
  auto last = marker.rfind('.');
  if (last == std::string_view::npos || marker.find('.') == last) return {};
  return marker.substr(0, last);
}

bool instance_alive(std::string_view instance) {
  auto dot = instance.find('.');
  if (dot == std::string_view::npos) return false;
  std::string pid(instance.substr(0, dot));
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  auto st = read_stat(pid);
  return st && st->state != 'Z' && st->state != 'X' &&
         std::to_string(st->start) == instance.substr(dot + 1);
}

}  // namespace

const std::string& instance_id() {
  static const std::string id = self_instance();
  return id;
}

std::string next_keeper_marker() {
  static std::atomic<unsigned long long> counter{0};
  return instance_id() + "." + std::to_string(++counter);
}

std::size_t sweep_marked(const std::function<bool(std::string_view marker)>& ours,
                         std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const pid_t self = ::getpid();
  const uid_t uid = ::getuid();
  const long own_group = ::getpgrp();
  const long own_session = ::getsid(0);
  // Sessions and groups led by a marked process, kept over the rounds: their leader may be gone by
  // the next one, their members not yet.
  std::set<long> sessions, groups;
  std::set<pid_t> killed;
  for (;;) {
    struct Candidate {
      pid_t pid;
      long pgrp, session;
    };
    std::vector<Candidate> others;
    std::vector<pid_t> marked;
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
      std::optional<std::string> marker = env ? marker_of(*env) : std::nullopt;
      if (marker && ours(*marker)) {
        marked.push_back(static_cast<pid_t>(pid));
        if (st->session == pid) sessions.insert(pid);
        if (st->pgrp == pid) groups.insert(pid);
        continue;
      }
      if (st->session == own_session && st->pgrp == own_group) continue;  // never our own
      // Readable means ours (or we are the superuser, who is asked the same); unreadable may still
      // be ours when the process is not dumpable.
      if (env || real_uid(name) == uid) others.push_back({static_cast<pid_t>(pid), st->pgrp, st->session});
    }
    ::closedir(dir);
    std::vector<pid_t> victims = marked;
    for (const auto& c : others) {
      bool in_session = c.session != own_session && sessions.count(c.session);
      bool in_group = c.pgrp != own_group && groups.count(c.pgrp);
      if (in_session || in_group) victims.push_back(c.pid);
    }
    if (victims.empty()) break;
    for (pid_t p : victims) {
      if (::kill(p, SIGKILL) == 0) killed.insert(p);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // A killed process needs a moment to become a zombie; its orphans show in the next pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return killed.size();
}

std::size_t sweep_keeper(const std::string& marker) {
  return sweep_marked([&](std::string_view m) { return m == marker; });
}

std::size_t sweep_dead_instances() {
  std::unordered_map<std::string, bool> alive;
  const std::string& self = instance_id();
  return sweep_marked([&](std::string_view marker) {
    std::string instance(instance_of(marker));
    if (instance.empty() || instance == self) return false;
    auto [it, fresh] = alive.try_emplace(instance, false);
    if (fresh) it->second = instance_alive(instance);
    return !it->second;
  });
}

}  // namespace kestrune::process
