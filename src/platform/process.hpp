#pragma once
// Child processes, always by argument vector and never through a shell. A child gets its standard
// input on /dev/null, its standard output and error output through pipes read by two threads, and a
// process group of its own, so that ending it on a time limit or a stop ends everything it started.
//
// Waiting for the outputs is bounded: a child that ends but leaves a background process holding the
// pipes open is given a short drain time, after which its group is killed and what was read is kept.
#include <spawn.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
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

struct Command {
  // A path, or a bare name (no "/") that is looked up on PATH the way execvp does.
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::optional<std::filesystem::path> cwd;  // the program's own when none
  // Changes over the program's own environment, applied in order: a value sets the variable, none
  // removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct Limits {
  // The whole group is killed once more than this has passed since the start; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Read once per poll; when set, the whole group is killed.
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds poll{100};
  // After the child itself has ended (or was killed), how long the readers may still wait for
  // other holders of the pipes before the group is killed and the reading stops.
  std::chrono::milliseconds drain{2000};
  // Bytes kept of each stream; the rest is read and dropped so the child never blocks on a pipe.
  std::size_t max_output = std::size_t{64} << 20;
};

struct Outcome {
  int exit_code = 0;         // the exit status, or -N when signal N ended the child
  bool interrupted = false;  // ended by us: the time limit or the stop flag
  std::string out;           // raw bytes of the standard output
  std::string err;           // raw bytes of the error output
};

// Starts the program and waits for its end within the limits. Fails with the system's text (for
// example "No such file or directory") when the program cannot be started; everything after a
// successful start is an Outcome.
Result<Outcome> run(const Command& command, const Limits& limits = {});

}  // namespace kestrune::process
