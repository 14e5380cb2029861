/*
 * Provides the end-to-end harness: a private scratch folder, the program started as a child
 * process, commands sent to it, and its event feed read back. TempDir makes and later removes a
 * unique folder. Kestrune builds a private environment of home, config, data, runtime and temp
 * folders under its own root, spawns the binary, and waits until it serves: either a start line
 * giving port and token, or an answer on a port the test chose. invoke posts commands to
 * /ipc/<name> with that token. EventStream keeps one /events connection open on a background
 * thread, splits it into frames, and lets tests wait on them.
 */
#include "e2e/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

// The test process's own environment, which the constructor copies so the child inherits every
// variable it does not override.
extern char** environ;

namespace kestrune::e2e {

// Polls every 20 ms until `done` holds or the deadline has passed. For example, a 100 ms timeout
// allows about six checks before false.
bool eventually(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// mkdtemp fills in the XXXXXX suffix in place and creates the folder. A TMPDIR that is set but
// empty falls back to /tmp.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrune-e2e-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Errors go into `ec`, so a folder that cannot be removed never makes the destructor throw.
TempDir::~TempDir() {
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

Kestrune::Kestrune(LaunchOptions options) {
  for (auto d : {home(), config_home(), tmp(), root_.path() / "data", root_.path() / "resources"}) {
    stdfs::create_directories(d);
  }
  if (options.config_text) {
    stdfs::create_directories(config_dir());
    std::ofstream(config_file(), std::ios::binary) << *options.config_text;
  }

  // A map, so each later assignment replaces an inherited value. Entries without '=' are skipped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HOME"] = home();
  env["XDG_CONFIG_HOME"] = config_home();
  env["XDG_DATA_HOME"] = root_.path() / "data";
  env["TMPDIR"] = tmp();
  // A runtime folder of its own, as a login session gives: the program keeps its keepers' records there.
  stdfs::create_directories(root_.path() / "run");
  // Owner-only access (0700), which the XDG base directory rules ask of a runtime folder.
  stdfs::permissions(root_.path() / "run", stdfs::perms::owner_all);
  env["XDG_RUNTIME_DIR"] = root_.path() / "run";
  // No environment archive beside the program unless a test brings one: unpacking it is its own test.
  env["KESTRUNE_RESOURCE_DIR"] = root_.path() / "resources";
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  // Never the user's own session bus (and keyring): a test that wants a bus brings its own.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/kestrune-no-bus";
  // The update check at start never reaches the maker's feed: a test that wants one brings its own.
  env["KESTRUNE_UPDATE_URL"] = "http://127.0.0.1:" + std::to_string(free_port()) + "/latest.json";
  // The test's own variables come last and win. For example, the full-disk test points
  // XDG_CONFIG_HOME at its small disk instead of config_home().
  for (auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = options.wrapper;
  // The whole root is handed to that uid so the lowered program can write there. lchown changes
  // links themselves, not their targets. setpriv goes in front of any wrapper.
  if (options.run_as) {
    const unsigned uid = *options.run_as;
    const std::string id = std::to_string(uid);
    ::chmod(root_.path().c_str(), 0755);
    ::lchown(root_.path().c_str(), uid, uid);
    for (auto it = stdfs::recursive_directory_iterator(root_.path());
         it != stdfs::recursive_directory_iterator(); ++it)
      ::lchown(it->path().c_str(), uid, uid);
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                               "--inh-caps=-all", "--bounding-set=-all", "--"});
  }
  // Runs once the folders and ownership are in place and before anything is spawned.
  if (options.before_start) options.before_start(*this);
  args.push_back(KESTRUNE_BINARY);
  if (options.headless) args.push_back("--headless");
  if (options.test_hooks) args.push_back("--test-hooks");
  // Without --headless there is no start line to learn the port from, so readiness can only be
  // probed on a port given in advance.
  if (options.port) {
    args.push_back("--port");
    args.push_back(std::to_string(options.port));
  } else if (!options.headless) {
    throw std::runtime_error("without --headless the test must choose the port");
  }
  for (auto& a : options.extra_args) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // dup2 in the child clears the close-on-exec flag only on the new fd 1. Closing the parent's
  // write end below lets a read see end-of-file once the child and its descendants close theirs.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, options.stderr_fd, 2);
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start kestrune");
  }
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);

  // The read end is kept, non-blocking, so stdout_text can drain it later without waiting.
  if (!options.headless) {
    // No start line: the program is up once its port answers.
    out_fd_ = out[0];
    fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    port_ = options.port;
    // As long as the program lives (a start on a starved machine takes a while), within a cap.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      httplib::Client probe("127.0.0.1", port_);
      probe.set_connection_timeout(0, 200000);
      if (probe.Get("/")) return;
      // Doubles as the pause between probes, and turns an early exit into an immediate failure
      // instead of a wait for the deadline.
      if (auto status = wait_exit(100)) {
        throw std::runtime_error("kestrune ended with status " + std::to_string(*status) + " before serving");
      }
    }
    // On a throwing constructor no destructor runs, so the child is stopped here.
    terminate();
    throw std::runtime_error("kestrune did not answer on port " + std::to_string(port_));
  }

  // The one start line. A start on a starved machine takes seconds, so it is awaited for as long as
  // the program lives, within a cap; a program that ends (or closes its output) fails the start at once.
  std::string got;
  std::optional<int> ended;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  // Reads until the first newline arrives, the deadline passes, or the program ends.
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) {
      // A child the program started may hold the output open after the program is gone.
      if ((ended = wait_exit(0))) break;
      continue;
    }
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    // Zero means every holder of the write end has closed it; an error also ends the wait.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // With no newline read, find returns npos and the whole of `got` is kept.
  start_line_ = got.substr(0, got.find('\n'));
  std::smatch m;
  // Group 1 is the port and group 2 the 64-hex-digit token, both used by every later request.
  static const std::regex line(R"(^Kestrune: http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})$)");
  if (!std::regex_match(start_line_, m, line)) {
    // Its output closed: the program is ending, and its status says how.
    if (!ended && std::chrono::steady_clock::now() < deadline) ended = wait_exit(5000);
    std::string why = ended
                          ? "kestrune ended with status " + std::to_string(*ended) + " before its start line"
                          : "no start line";
    terminate();
    throw std::runtime_error(why + ", got: " + got);
  }
  port_ = std::stoi(m[1]);
  token_ = m[2];

  // Polls get_status until no environment unpacking runs, an interpreter source is recorded and
  // skills are loaded. When the cap runs out, the loop ends without failing the start.
  if (options.wait_for_python) {
    // Bounded: on a machine without any interpreter the record stays empty. Generous: on a starved
    // machine the interpreter's probes take seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < until) {
      Json s;
      try {
        s = invoke("get_status").value;
      } catch (...) {
        terminate();  // the destructor does not run for a constructor that throws
        throw;
      }
      const Json& setup = s["py_setup"];
      bool unpacking = setup.is_object() && setup.value("state", "") == "running";
      // The skill seeding at start ends with a status event of its own too.
      bool seeded = s["skills"]["loaded"] == true;
      if (!unpacking && s["python"]["source"] != "" && seeded) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

Kestrune::~Kestrune() {
  terminate();
  if (out_fd_ >= 0) close(out_fd_);
}

// A do-while, so even a zero timeout makes one waitpid. An exit gives its code, and a signal gives
// 128 plus its number, as shells do: SIGKILL gives 137. Clearing pid_ makes later calls return
// nullopt.
std::optional<int> Kestrune::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Appends whatever is waiting now to out_ and returns the whole output so far. On the non-blocking
// pipe an empty read returns -1 and ends the loop. out_fd_ is set only by the port-probing start.
std::string Kestrune::stdout_text() {
  if (out_fd_ < 0) return out_;
  char buf[512];
  ssize_t n;
  while ((n = read(out_fd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<std::size_t>(n));
  return out_;
}

// Binding port 0 lets the kernel choose, and getsockname reads the choice. The socket is closed
// before returning, so the port was free only at that moment.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Returns the exit status after SIGTERM, or -1 when no process is left or SIGKILL was needed. The
// blocking waitpid reaps the killed child.
int Kestrune::terminate() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  // A shutdown on a starved machine takes a while; only one that never ends is cut short.
  if (auto status = wait_exit(kPatienceMs)) return *status;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

// SIGKILL at once: the program gets no shutdown of its own, so whatever it had not yet written
// stays unwritten.
void Kestrune::kill_hard() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

httplib::Client Kestrune::client() const {
  httplib::Client c("127.0.0.1", port_);
  // Whole seconds only: integer division drops any remainder of kPatienceMs.
  c.set_read_timeout(kPatienceMs / 1000, 0);
  return c;
}

httplib::Headers Kestrune::auth() const { return {{"X-Kestrune-Token", token_}}; }

Envelope Kestrune::invoke(const std::string& name, const Json& args) { return invoke_raw(name, args.dump()); }

// What could be read: a file under /proc whose process ends while it is read fails the read (ESRCH),
// which the stream's inserter takes as the end instead of throwing.
std::string read_text(const stdfs::path& p) {
  // A missing or unreadable file yields an empty string rather than an error.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  return std::move(out).str();
}

void write_text(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  // Replaces the whole file. A failed write is not reported.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Empty lines are skipped. Unlike the no-throw parses elsewhere here, a line that is not JSON
// throws.
std::vector<Json> read_log(const stdfs::path& p) {
  std::vector<Json> out;
  std::istringstream in(read_text(p));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

Json model_config(const std::string& base_url, const stdfs::path& workspace, const Json& extra,
                  const Json& context_windows) {
  Json config = {{"workspace", workspace.string()},
                 {"active", "openai"},
                 {"max_steps", 5},
                 {"providers",
                  {{"openai",
                    {{"base_url", base_url},
                     {"api_key", "key"},
                     {"model", "m"},
                     {"context_windows", context_windows}}}}}};
  // Top-level keys of `extra` replace the defaults whole: an `extra` with "providers" drops the
  // entire default providers object.
  config.update(extra);
  return config;
}

// Percent-encodes one path component. Only letters, digits and "-_.~" pass through, and every
// other byte becomes %XX with upper-case hex, so a two-byte UTF-8 letter turns into two escapes
// and "a b" into "a%20b".
std::string encode_component(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

namespace {

// Throws on a lost connection or a status other than 200. An answer with ok false comes back as an
// Envelope carrying its error, so the caller decides. env.at throws if the answer lacks its keys.
Envelope post_command(const Kestrune& app, const std::string& name, const httplib::Headers& headers,
                      const std::string& body, const char* content_type) {
  auto c = app.client();
  // A busy machine makes a command slow, not wrong: its answer is awaited for kPatienceMs, and one
  // that never comes fails the test naming the command, rather than holding it until ctest ends it.
  c.set_read_timeout(kPatienceMs / 1000, 0);
  c.set_write_timeout(kPatienceMs / 1000, 0);
  auto res = c.Post(("/ipc/" + encode_component(name)).c_str(), headers, body, content_type);
  // A read failure means the program accepted the request but did not answer in time, or died; it
  // gets its own message.
  if (!res && res.error() == httplib::Error::Read)
    throw std::runtime_error("no answer to " + name + " within " + std::to_string(kPatienceMs / 1000) +
                             " s (or the program ended without one)");
  if (!res) throw std::runtime_error("no answer to " + name + ": " + httplib::to_string(res.error()));
  if (res->status != 200) throw std::runtime_error("status " + std::to_string(res->status) + " for " + name);
  Json env = Json::parse(res->body);
  Envelope e;
  e.ok = env.at("ok").get<bool>();
  if (e.ok) e.value = env.at("value");
  else e.error = env.at("error").get<std::string>();
  return e;
}

}  // namespace

Envelope Kestrune::invoke_raw(const std::string& name, const std::string& body) {
  return post_command(*this, name, auth(), body, "application/json");
}

Envelope Kestrune::invoke_bytes(const std::string& name, const Json& args, const std::string& bytes) {
  auto headers = auth();
  // The arguments travel in a header. Dumping them with ensure_ascii escapes non-ASCII text so the
  // header value stays plain ASCII.
  headers.emplace("X-Kestrune-Args", args.dump(-1, ' ', true));
  return post_command(*this, name, headers, bytes, "application/octet-stream");
}

EventStream::EventStream(const Kestrune& app) {
  client_ = std::make_unique<httplib::Client>("127.0.0.1", app.port());
  client_->set_read_timeout(60, 0);
  auto headers = app.auth();
  // The receiver returns false once stopping_ is set, which ends the streaming Get. client_ is
  // created before the thread starts because the thread uses it at once.
  reader_ = std::thread([this, headers] {
    client_->Get("/events", headers, [this](const char* data, std::size_t len) {
      feed(data, len);
      return !stopping_.load();
    });
  });
}

// The flag comes first, then stop() breaks a read that may be blocked, and only then can join
// return.
EventStream::~EventStream() {
  stopping_ = true;
  client_->stop();
  if (reader_.joinable()) reader_.join();
}

// Events are blocks ended by a blank line. A partial block stays in buffer_ until the next chunk
// completes it. Several data lines are joined without a separator.
void EventStream::feed(const char* data, std::size_t len) {
  std::lock_guard lock(mutex_);
  buffer_.append(data, len);
  std::size_t end;
  while ((end = buffer_.find("\n\n")) != std::string::npos) {
    std::string block = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    Frame f;
    std::size_t pos = 0;
    while (pos <= block.size()) {
      std::size_t nl = block.find('\n', pos);
      std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (line.rfind("event: ", 0) == 0) f.event = line.substr(7);
      else if (line.rfind("data: ", 0) == 0) f.data += line.substr(6);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    if (f.event.empty()) continue;  // a keep-alive comment
    // The ready frame only sets the flag and is never stored, so counts and waits never see it.
    if (f.event == "ready") ready_ = true;
    else frames_.push_back(std::move(f));
  }
  cv_.notify_all();
}

bool EventStream::wait_ready(int timeout_ms) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ready_; });
}

// Returns a copy of every frame, including when the timeout comes before n of them exist.
std::vector<EventStream::Frame> EventStream::wait_frames(std::size_t n, int timeout_ms) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames_.size() >= n; });
  return frames_;
}

// `skip` counts accepted frames passed over: a skip of 1 returns the second matching payload. A
// payload that does not parse reaches `accept` as a discarded value.
std::optional<Json> EventStream::wait_event(const std::string& event, const std::function<bool(const Json&)>& accept,
                                            std::size_t skip, int timeout_ms) {
  std::optional<Json> found;
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    std::size_t seen = 0;
    for (const auto& f : frames_) {
      if (f.event != event) continue;
      Json payload = Json::parse(f.data, nullptr, false);
      if (accept && !accept(payload)) continue;
      if (seen++ < skip) continue;
      found = std::move(payload);
      return true;
    }
    return false;
  });
  return found;
}

std::size_t EventStream::count(const std::string& event, const std::function<bool(const Json&)>& accept) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& f : frames_) {
    if (f.event == event && (!accept || accept(Json::parse(f.data, nullptr, false)))) ++n;
  }
  return n;
}

// Returns every agent event seen since the stream opened, not only the last run's; callers cut out
// their run by counting run_end events. A count of 0 returns at once with what has arrived.
std::vector<Json> EventStream::wait_run_ends(std::size_t count, int timeout_ms) {
  auto agent_events = [this] {
    std::vector<Json> agent;
    std::size_t ends = 0;
    std::lock_guard lock(mutex_);
    for (const auto& f : frames_) {
      if (f.event != "agent") continue;
      agent.push_back(Json::parse(f.data));
      if (agent.back()["kind"] == "run_end") ++ends;
    }
    return std::pair(std::move(agent), ends);
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::size_t seen;
    {
      std::lock_guard lock(mutex_);
      // The frame count is taken before the scan, so a frame that lands between scan and wait
      // still satisfies the wait's condition.
      seen = frames_.size();
    }
    auto [agent, ends] = agent_events();
    if (ends >= count) return agent;
    if (std::chrono::steady_clock::now() >= deadline) {
      // A non-fatal failure: the caller still gets the events seen so far.
      ADD_FAILURE() << "no run_end in time";
      return agent;
    }
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return frames_.size() > seen; });
  }
}

}  // namespace kestrune::e2e
