#pragma once
// Child processes, always by argument vector and never through a shell. A child gets its standard
// input on /dev/null, its standard output and error output through pipes read by two threads, and a
// process group of its own.
//
// Every such child runs under the keeper (kestrune-keeper beside the executable, src/keeper): the
// keeper is the one process we start, it starts the child and ends the child's whole tree (what runs
// in a session of its own or was double-forked included) when we ask, when the child ends, and when
// the program dies in any way, a kill by SIGKILL included. Its exit status is the child's.
//
// Every process under a keeper carries the keeper's marker in its environment, and the keeper records
// the processes it inherits (platform/process_sweep.hpp), in its record file and on its socket to the
// program, which keeps its own copy. The keeper reports on its socket that the tree is gone before it
// exits; a keeper that ends without that report was killed outright, and the program then ends its
// tree itself by the marker and what the keeper noted. A watcher thread of the program reads every
// keeper's socket, so this happens whether or not anybody waits for the keeper at that moment. A
// keeper asked to end that does not (a script stopped it, or it hangs) is killed by the program after
// a patience time, with the same sweep after it: a call's time limit and a stop end the call whatever
// the keeper does.
//
// Waiting for the outputs is bounded all the same: should something outside the tree still hold the
// pipes once the keeper has ended, the reading stops after a short drain time and keeps what it read.
#include <spawn.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace kestrune::process {

// The spawn attributes every child of ours gets: a process group of its own, no blocked signals,
// and the default handling of the signals we ignore or catch (SIGPIPE above all).
class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The keeper beside the running executable.
std::filesystem::path keeper_path();

// One child under its keeper.
struct Spawn {
  std::filesystem::path program;  // an absolute path
  std::string arg0;
  std::vector<std::string> args;  // after arg0
  std::optional<std::filesystem::path> cwd;
  const std::vector<std::string>* env = nullptr;  // "NAME=value" entries; none: ours
  // Our descriptors that become the child's standard streams; -1: /dev/null.
  int in = -1, out = -1, err = -1;
  // When the tree is ended: how long the child's group has after SIGTERM before everything is killed.
  std::chrono::milliseconds grace{0};
};

namespace detail {
struct Watched;
}

class KeptChild {
 public:
  KeptChild() = default;
  KeptChild(KeptChild&& other) noexcept;
  KeptChild& operator=(KeptChild&& other) noexcept;
  KeptChild(const KeptChild&) = delete;
  KeptChild& operator=(const KeptChild&) = delete;
  ~KeptChild();  // ends the tree (does not wait)

  // The keeper's process: ours to wait for and reap; it ends after the whole tree, as the child did.
  pid_t pid() const { return pid_; }
  // Asks the keeper to end the tree; returns at once. Safe to repeat.
  void end();
  // Asks the keeper to end the tree and returns once the keeper has ended (still unreaped) and its end
  // is accounted for. A keeper not ended `patience` after the order is killed, and its tree is swept
  // as for a keeper killed from outside; its end then counts as one we asked for.
  void finish(std::chrono::milliseconds patience);

  // Once the keeper has ended (its process is waitable), waits at most `limit` until its end is
  // accounted for: the signal that made the keeper end the tree, 0 when none did (the child ended, or
  // we asked, killing the keeper ourselves included), or none at all when the keeper was killed from
  // outside without a report and its tree was swept by its marker. None also when the end is not
  // accounted for within the limit.
  std::optional<int> end_report(std::chrono::milliseconds limit);

 private:
  friend Result<KeptChild> spawn_kept(const Spawn& spawn);
  pid_t pid_ = -1;
  std::shared_ptr<detail::Watched> watched_;
};

// How long a keeper asked to end its tree may take beyond the child's grace time before the program
// kills it (KeptChild::finish): ending a tree takes it a few rounds of SIGKILL, far less than this even
// on a busy machine. One killed early costs nothing but the program's own sweep of its tree.
inline constexpr std::chrono::milliseconds kKeeperPatience{500};

// Starts the keeper and through it the program. Fails with the system's text when either cannot be
// started (the keeper's own start failure names its path). A keeper killed or stopped before its answer
// (by its child, which may run first) counts as started: killed, its tree is swept at once; stopped, it
// is ended like any other by end() and finish().
Result<KeptChild> spawn_kept(const Spawn& spawn);

struct Command {
  // A path, or a bare name (no "/") that is looked up on PATH the way execvp does.
  std::filesystem::path program;
  std::vector<std::string> args;             // after the program name
  std::optional<std::filesystem::path> cwd;  // the program's own when none
  // Changes over the program's own environment, applied in order: a value sets the variable, none
  // removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct Limits {
  // The whole tree is killed once more than this has passed since the start; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Read once per poll; when set, the whole tree is killed.
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds poll{100};
  // After the child's tree has ended (or was killed), how long the readers may still wait for
  // other holders of the pipes before the reading stops.
  std::chrono::milliseconds drain{2000};
  // Bytes kept of each stream; the rest is read and dropped so the child never blocks on a pipe.
  std::size_t max_output = std::size_t{64} << 20;
};

struct Outcome {
  int exit_code = 0;         // the exit status, or -N when signal N ended the child
  bool interrupted = false;  // ended by us: the time limit or the stop flag
  // Ended from outside: the signal that ended the keeper (SIGKILL: its tree was swept by its marker and
  // record) or that it got and ended the tree for.
  std::optional<int> ended_outside;
  std::string out;  // raw bytes of the standard output
  std::string err;  // raw bytes of the error output
};

// Starts the program and waits for its end within the limits. Fails with the system's text (for
// example "No such file or directory") when the program cannot be started; everything after a
// successful start is an Outcome.
Result<Outcome> run(const Command& command, const Limits& limits = {});

}  // namespace kestrune::process
