#include "tools/browser/server_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "platform/fs.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace kestrune::tools::browser {
namespace {

using Clock = std::chrono::steady_clock;

// Every server started and not yet ended and reaped.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<ServerProcess*, std::weak_ptr<ServerProcess>>> servers;
};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: exit paths may still use it
  return *instance;
}

void unregister(ServerProcess* server) {
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    std::erase_if(reg.servers, [&](const auto& entry) { return entry.first == server; });
  }
  reg.changed.notify_all();
}

// One /proc/PID/stat record: the parent, the group and the start time (in clock ticks since boot).
std::optional<ProcessId> read_stat(pid_t pid, pid_t* parent) {
  auto text = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name (field 2) is in parentheses and may itself hold blanks and parentheses.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;  // from field 3 on
  std::size_t pos = close + 2;
  while (pos < text->size() && fields.size() < 20) {
    auto end = text->find(' ', pos);
    if (end == std::string::npos) end = text->size();
    fields.push_back(text->substr(pos, end - pos));
    pos = end + 1;
  }
  if (fields.size() < 20) return std::nullopt;
  ProcessId id;
  id.pid = pid;
  *parent = static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));  // field 4
  id.pgid = static_cast<pid_t>(std::strtol(fields[2].c_str(), nullptr, 10));  // field 5
  id.start_time = std::strtoull(fields[19].c_str(), nullptr, 10);             // field 22
  return id;
}

// Still the same process: the number is in use and belongs to a process started at the same time.
bool same_process(const ProcessId& id) {
  pid_t parent = 0;
  auto now = read_stat(id.pid, &parent);
  return now && now->start_time == id.start_time;
}

bool has_exited(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid != 0;
    if (errno == EINTR) continue;
    return true;  // ECHILD: nothing of ours left to wait for
  }
}

}  // namespace

std::vector<ProcessId> descendants_of(pid_t root) {
  std::multimap<pid_t, ProcessId> children;  // parent -> child
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (!end || *end != '\0' || pid <= 0) continue;
      pid_t parent = 0;
      if (auto id = read_stat(static_cast<pid_t>(pid), &parent)) children.emplace(parent, *id);
    }
    ::closedir(dir);
  }
  std::vector<ProcessId> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (std::any_of(out.begin(), out.end(), [&](const ProcessId& p) { return p.pid == it->second.pid; }))
        continue;
      out.push_back(it->second);
      todo.push_back(it->second.pid);
    }
  }
  return out;
}

Result<std::shared_ptr<ServerProcess>> ServerProcess::start(const ServerLaunch& launch) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(fs::os_error_text(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return fail(fs::os_error_text(err));
  }
  // Our writing end never blocks: a server that stops reading must not hold a caller past its limits.
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);

  std::vector<char*> argv;
  std::string arg0 = launch.program.string();
  argv.push_back(arg0.data());
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  process::SpawnAttributes attr;  // a process group of its own
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, arg0.c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return fail(fs::os_error_text(rc));
  }
  std::shared_ptr<ServerProcess> server(new ServerProcess(pid, in[1], out[0]));
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    reg.servers.emplace_back(server.get(), server);
  }
  return server;
}

ServerProcess::~ServerProcess() {
  end();
  if (input_fd_ >= 0) ::close(input_fd_);
  if (output_fd_ >= 0) ::close(output_fd_);
}

int ServerProcess::take_output_fd() {
  std::lock_guard lock(mutex_);
  return std::exchange(output_fd_, -1);
}

bool ServerProcess::exited() {
  std::lock_guard lock(mutex_);
  return reaped_ || has_exited(pid_);
}

void ServerProcess::end(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  // Taken before anything ends: once the server is gone its children are no longer linked to it.
  std::vector<ProcessId> family = descendants_of(pid_);
  // The server closes its browsers on SIGTERM and then exits.
  ::kill(-pid_, SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (!has_exited(pid_) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!has_exited(pid_)) {
    for (const auto& p : descendants_of(pid_)) {
      if (std::none_of(family.begin(), family.end(), [&](const ProcessId& f) { return f.pid == p.pid; }))
        family.push_back(p);
    }
  }
  // Still unreaped, so the number cannot have gone to another group.
  ::kill(-pid_, SIGKILL);
  const pid_t own_group = ::getpgrp();
  for (const auto& p : family) {
    if (!same_process(p)) continue;
    if (p.pgid == p.pid && p.pgid != own_group) ::kill(-p.pgid, SIGKILL);
    ::kill(p.pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  unregister(this);
}

void end_all_servers() {
  std::vector<std::shared_ptr<ServerProcess>> live;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (auto& [raw, weak] : reg.servers) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  std::vector<std::thread> enders;
  for (auto& s : live) enders.emplace_back([s] { s->end(); });
  for (auto& t : enders) t.join();
}

bool wait_until_no_servers(std::chrono::milliseconds limit) {
  Registry& reg = registry();
  std::unique_lock lock(reg.mutex);
  return reg.changed.wait_for(lock, limit, [&] { return reg.servers.empty(); });
}

void end_in_background(std::shared_ptr<ServerProcess> server) {
  if (!server) return;
  std::thread([server = std::move(server)] { server->end(); }).detach();
}

}  // namespace kestrune::tools::browser
