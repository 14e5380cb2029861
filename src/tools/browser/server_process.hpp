#pragma once
// A long-lived child that we talk to over its standard input and output: the Playwright MCP server.
//
// The child runs under the keeper (platform/process.hpp), in a process group of its own. The browser
// it launches does not stay in that group (Playwright starts it in a new session), but it stays in
// the keeper's reach: ending the server, and the program's death in any way, first asks politely
// (SIGTERM to the server's group, which makes it close its browsers), then, after a grace time,
// kills every process the server started. A server that ends by itself takes its browsers with it.
//
// Every started server is listed in a process-wide registry until it has been ended and reaped, so
// that the program's exit can end whatever is still running (end_all_servers).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace kestrune::tools::browser {

struct ServerLaunch {
  std::filesystem::path program;  // an absolute path
  std::vector<std::string> args;  // after the program name
  std::filesystem::path cwd;
};

class ServerProcess {
 public:
  // Starts the program with its standard input and output on pipes and its error output on
  // /dev/null. Fails with the system's text when it cannot be started.
  static Result<std::shared_ptr<ServerProcess>> start(const ServerLaunch& launch);

  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The keeper's process, whose end is the server's.
  pid_t pid() const { return pid_; }
  // Our writing end of the child's standard input (non-blocking); -1 once closed.
  int input_fd() const { return input_fd_; }
  // Hands over our reading end of the child's standard output (blocking); the taker closes it.
  int take_output_fd();

  // Ends the server and everything it started, waits for it and reaps it. Safe to call from any
  // thread and more than once; a second caller waits until the first has finished.
  void end();

  // True once the child has exited (it may not be reaped yet).
  bool exited();

  // How long the server has to close its browsers before everything it started is killed.
  static constexpr std::chrono::milliseconds kGrace{3000};

 private:
  ServerProcess(process::KeptChild kept, int input_fd, int output_fd)
      : kept_(std::move(kept)), pid_(kept_.pid()), input_fd_(input_fd), output_fd_(output_fd) {}

  std::mutex mutex_;  // held for the whole of end(), and for every signal sent
  process::KeptChild kept_;
  pid_t pid_;
  int input_fd_;
  int output_fd_;
  bool reaped_ = false;
};

// Ends every server that is still running or being ended, in parallel; returns when all are gone.
void end_all_servers();
// Waits (at most `limit`) until no server is left in the registry, for example until one whose end
// was handed to a background thread has released the browser profile.
bool wait_until_no_servers(std::chrono::milliseconds limit);
// Hands the end of a server to a background thread and returns at once.
void end_in_background(std::shared_ptr<ServerProcess> server);

}  // namespace kestrune::tools::browser
