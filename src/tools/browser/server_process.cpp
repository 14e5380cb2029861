#include "tools/browser/server_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/thread_start.hpp"

namespace kestrune::tools::browser {
namespace {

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

  auto kept = process::spawn_kept(process::Spawn{.program = launch.program,
                                                 .arg0 = launch.program.string(),
                                                 .args = launch.args,
                                                 .cwd = launch.cwd,
                                                 .in = in[0],
                                                 .out = out[1],
                                                 .err = -1,
                                                 .grace = kGrace});
  ::close(in[0]);
  ::close(out[1]);
  if (!kept) {
    ::close(in[1]);
    ::close(out[0]);
    return fail(kept.error());
  }
  std::shared_ptr<ServerProcess> server(new ServerProcess(std::move(*kept), in[1], out[0]));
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

void ServerProcess::end() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  // The keeper gives the server its grace time and then kills whatever of the tree is left. One that
  // does not end (a script stopped it, or it hangs) is killed, and the tree swept, before this returns:
  // once the server leaves the registry, nothing of it holds the browser profile.
  kept_.finish(kGrace + process::kKeeperPatience);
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
  // In parallel where threads can be had; one that cannot be started is ended here, in turn.
  std::vector<std::thread> enders;
  for (auto& s : live) {
    if (auto t = threads::start_joinable([s] { s->end(); }))
      enders.push_back(std::move(*t));
    else
      s->end();
  }
  for (auto& t : enders) t.join();
}

bool wait_until_no_servers(std::chrono::milliseconds limit) {
  Registry& reg = registry();
  std::unique_lock lock(reg.mutex);
  return reg.changed.wait_for(lock, limit, [&] { return reg.servers.empty(); });
}

void end_in_background(std::shared_ptr<ServerProcess> server) {
  if (!server) return;
  auto held = std::make_shared<std::shared_ptr<ServerProcess>>(server);
  // Without a thread the server is ended here: slower for the caller, but it ends all the same.
  if (!threads::start_detached([held] { (*held)->end(); })) server->end();
}

}  // namespace kestrune::tools::browser
