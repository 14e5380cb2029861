#pragma once
// Starts the real kestrune binary headless with its own HOME, XDG folders and TMPDIR, and speaks
// the bridge to it the way the page does.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"

namespace kestrune::e2e {

namespace stdfs = std::filesystem;
using json::Json;

// The longest a test waits for a state that is to come (a start line, an event, a process gone): on a
// starved machine (every core busy, thousands of processes) such a state comes late but comes, so the
// waits end as soon as it is there and only a test that fails waits this long.
inline constexpr int kPatienceMs = 60000;

// Asks `done` until it holds, for at most `timeout_ms`; whether it held. For a state the program
// reaches on its own time (a log line written, a file gone), polled rather than waited for a time.
bool eventually(const std::function<bool()>& done, int timeout_ms = kPatienceMs);

// A fresh temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// Whole-file helpers for fixtures: write_text creates missing parent folders.
std::string read_text(const stdfs::path& p);
void write_text(const stdfs::path& p, const std::string& bytes);
// The records of a JSON-lines file (a session's event log), blank lines skipped.
std::vector<Json> read_log(const stdfs::path& p);

// A configuration with a workspace whose active provider is the OpenAI-compatible one at
// `base_url` (model "m", key "key", at most 5 steps); the keys of `extra` replace the defaults.
Json model_config(const std::string& base_url, const stdfs::path& workspace, const Json& extra = Json::object(),
                  const Json& context_windows = Json::object());

// Percent-encodes everything but unreserved characters, as the page's encodeURIComponent does.
std::string encode_component(const std::string& s);

struct Envelope {
  bool ok = false;
  Json value;         // when ok
  std::string error;  // when not
};

struct LaunchOptions {
  std::optional<std::string> config_text;  // written to config.json before start
  std::vector<std::string> extra_args;
  bool test_hooks = true;
  std::map<std::string, std::string> env;  // added to the child's environment
  // Without --headless the program prints nothing: the test names the display in `env` and the port
  // here, and the harness waits for the port to answer instead of reading a start line. The token
  // stays unknown, so only what needs none can be asked.
  bool headless = true;
  int port = 0;  // passed as --port when not 0
  // The interpreter detection runs in the background at every start and ends with a status event;
  // by default the start waits for it, so that a test's events begin after it.
  bool wait_for_python = true;
  // A program that starts kestrune in its place (its path first, then its arguments), such as setpriv
  // to run it with fewer capabilities; it must exec the program, so that the pid stays kestrune's.
  std::vector<std::string> wrapper;
  // Runs the program as this user (root only): its folders (HOME, XDG, TMPDIR) are given to that user
  // and the program is started through setpriv as it, without any of root's capabilities. What other
  // users own then binds it as it binds an ordinary user.
  std::optional<unsigned> run_as;
  // Called once the program's folders are made (and given to `run_as`), before it starts: a test
  // prepares what the program finds there.
  std::function<void(const class Kestrune&)> before_start;
  // The program's standard error: this descriptor when not negative (the test keeps it and its other
  // end), else the test's own.
  int stderr_fd = -1;
};

// A port on 127.0.0.1 that nothing listens on at the moment.
int free_port();

class Kestrune {
 public:
  explicit Kestrune(LaunchOptions options = {});
  ~Kestrune();

  // POST /ipc/<name> with a JSON object of arguments. The answer is awaited for kPatienceMs (a
  // program that ends closes the connection at once): a busy machine makes a command slow, not
  // wrong; one that never answers throws "no answer to NAME within …".
  Envelope invoke(const std::string& name, const Json& args = Json::object());
  Envelope invoke_raw(const std::string& name, const std::string& body);
  // The same with `bytes` as the request's own body and the other arguments in X-Kestrune-Args,
  // as the page sends a pasted file.
  Envelope invoke_bytes(const std::string& name, const Json& args, const std::string& bytes);
  httplib::Client client() const;
  httplib::Headers auth() const;

  // Sends SIGTERM and gives the exit status; a program that has not ended after kPatienceMs is
  // killed and gives -1.
  int terminate();
  // Kills the program with SIGKILL, as a crash or a power loss would end it, and reaps it.
  void kill_hard();
  // Waits for the program to end by itself; its exit status, or none after the time-out.
  std::optional<int> wait_exit(int timeout_ms);
  // Everything the program wrote on standard output so far (without --headless; with it, the
  // output after the start line is not kept).
  std::string stdout_text();

  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& token() const { return token_; }
  stdfs::path home() const { return root_.path() / "home"; }
  stdfs::path config_home() const { return root_.path() / "config"; }
  stdfs::path config_dir() const { return config_home() / "ru.kestrune.desktop"; }
  stdfs::path config_file() const { return config_dir() / "config.json"; }
  stdfs::path tmp() const { return root_.path() / "tmp"; }
  const std::string& start_line() const { return start_line_; }

 private:
  TempDir root_;
  int pid_ = -1;
  int port_ = 0;
  std::string token_;
  std::string start_line_;
  int out_fd_ = -1;
  std::string out_;
};

// Reads GET /events in the background and keeps the frames.
class EventStream {
 public:
  struct Frame {
    std::string event;
    std::string data;
  };
  explicit EventStream(const Kestrune& app);
  ~EventStream();
  // Waits until `ready` has arrived.
  bool wait_ready(int timeout_ms = kPatienceMs);
  // Waits until at least `n` frames other than ready have arrived; gives them.
  std::vector<Frame> wait_frames(std::size_t n, int timeout_ms = kPatienceMs);
  // Waits until `count` agent events of kind run_end have arrived; gives every agent event's
  // payload (a test failure and what arrived when the time runs out).
  std::vector<Json> wait_run_ends(std::size_t count = 1, int timeout_ms = kPatienceMs);
  // Waits for a frame named `event` whose payload satisfies `accept` (any, without one), the first
  // after `skip` such frames; gives its payload, or none after the time-out.
  std::optional<Json> wait_event(const std::string& event,
                                 const std::function<bool(const Json&)>& accept = {}, std::size_t skip = 0,
                                 int timeout_ms = kPatienceMs);
  // How many such frames have arrived so far.
  std::size_t count(const std::string& event, const std::function<bool(const Json&)>& accept = {});

 private:
  void feed(const char* data, std::size_t len);

  std::unique_ptr<httplib::Client> client_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string buffer_;
  bool ready_ = false;
  std::vector<Frame> frames_;
  std::atomic<bool> stopping_{false};
};

}  // namespace kestrune::e2e
