/*
 * Starts dbus-run-session running a shell that unlocks gnome-keyring-daemon, in a new process
 * group, with HOME and the XDG data and runtime folders moved into a temporary folder. The
 * constructor takes the bus address from the shell's first output line; any failure leaves
 * address_ empty and a reason in failure_. The destructor kills the whole group and removes the
 * temporary folder.
 */
#include "fakes/secret_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

extern char** environ;

namespace kestrune::fakes {

namespace {
// The keyring is unlocked (created on first use) with this password; then the shell prints the bus
// address and keeps the session alive until the group is ended.
constexpr const char* kScript =
    "printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 3\n"
    "echo \"$DBUS_SESSION_BUS_ADDRESS\"\n"
    "exec sleep 100000\n";
}  // namespace

SecretServiceBus::SecretServiceBus() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when it is an absolute path; otherwise the folder goes under /tmp.
  std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/kestrune-keyring-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    failure_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  std::filesystem::create_directories(dir_ + "/home/.local/share");
  std::filesystem::create_directories(dir_ + "/run");
  ::chmod((dir_ + "/run").c_str(), 0700);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // These four are dropped from the inherited environment; the first three are set again to the
    // temporary folder, and the bus address is left for dbus-run-session to supply.
    for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS="}) {
      if (kv.starts_with(drop)) kv.clear();
    }
    if (!kv.empty()) env_strings.push_back(kv);
  }
  env_strings.push_back("HOME=" + dir_ + "/home");
  env_strings.push_back("XDG_DATA_HOME=" + dir_ + "/home/.local/share");
  env_strings.push_back("XDG_RUNTIME_DIR=" + dir_ + "/run");
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child the leader of a new group whose id is its pid, which the
  // destructor signals as -pid_.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string script = kScript;
  std::vector<char*> argv = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                             const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
  int rc = posix_spawnp(&pid_, "dbus-run-session", &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    failure_ = "dbus-run-session could not be started";
    return;
  }
  // The first line is the address; the pipe ending first means the keyring did not start.
  std::string line;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // Each byte waits at most 30 seconds; a timeout, end of file, a read error or a newline ends
    // the line.
    if (::poll(&p, 1, 30000) <= 0) break;
    char c;
    if (::read(out[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  ::close(out[0]);
  if (line.starts_with("unix:")) {
    address_ = line;
  } else {
    failure_ = "gnome-keyring-daemon did not start on a private bus";
  }
}

SecretServiceBus::~SecretServiceBus() {
  // SIGKILL goes to the whole group, so the bus, the keyring and sleep all end, and waitpid reaps
  // the direct child; a started child whose address was not accepted still has pid_ set and is
  // ended here too.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string no_bus_address() { return "unix:path=/nonexistent/kestrune-no-bus"; }

}  // namespace kestrune::fakes
