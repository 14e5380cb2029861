#include "tools/browser/mcp_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/channel.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/thread_start.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "tools/browser/server_process.hpp"
#include "tray/app_log.hpp"

namespace kestrune::tools::browser {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kProtocolVersion = "2025-06-18";
constexpr std::size_t kReadBuffer = 8192;

// The browser Playwright drives: Debian's Chromium, else Google Chrome, else Edge (by channel name).
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChrome = "/opt/google/chrome/chrome";

struct McpSession {
  std::shared_ptr<ServerProcess> process;
  platform::Receiver<Result<Json>> incoming;
  stdfs::path out_dir;
  std::uint64_t next_id = 1;
};

struct Slot {
  std::timed_mutex mutex;
  std::optional<McpSession> session;
};

Slot& slot() {
  static Slot* instance = new Slot;  // never destroyed: a run thread may still hold it at exit
  return *instance;
}

std::mutex g_limits_mutex;
McpLimits g_limits;

bool is_file(const stdfs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string timeout_text(std::chrono::seconds limit) {
  return "Playwright MCP не ответил за " + std::to_string(limit.count()) + " с";
}

// Writes the value as one line. The pipe does not block: while the server does not read, the write
// waits in slices and gives up on a stop or at the deadline, like the wait for the reply.
Status mcp_write_line(int fd, const Json& value, const std::atomic<bool>& stop, Clock::time_point deadline,
                      std::chrono::seconds limit) {
  std::string line = json::dump(value);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    if (fd < 0) return fail("Playwright MCP: " + fs::os_error_text(EBADF));
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return fail("Playwright MCP: failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("Playwright MCP: " + fs::os_error_text(errno));
    if (stop.load()) return fail(kStopped);
    if (Clock::now() >= deadline) return fail(timeout_text(limit));
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 200);
  }
  return {};
}

// A line of the server's output may be long (a page's accessibility snapshot, the value a script
// returned) but not endless. A server that writes a line without end would otherwise make the reader
// hold ever more memory until the call's time limit; past this size the reader gives up and the call
// fails at once. 64 MiB is far above any snapshot or evaluation result a page gives.
constexpr std::size_t kMaxLine = std::size_t{64} << 20;
constexpr const char* kLineTooLong = "Playwright MCP: строка вывода сервера длиннее 64 МиБ";

// The reader thread: every JSON line of the server's output into the channel, in order. A failure
// that ends the reading (a line past kMaxLine) is sent as the last item, for the call waiting.
void mcp_stdout_reader(int fd, platform::Sender<Result<Json>> sender) {
  std::string pending;
  // Where the search for the next line feed goes on: the bytes before it hold none, so a long line
  // arriving in many reads is searched once, not once per read.
  std::size_t searched = 0;
  char buf[kReadBuffer];
  bool go_on = true;
  auto take_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!fs::valid_utf8(line)) return false;
    auto doc = json::parse_strict(line);
    if (!doc) return true;  // a log line or an empty one
    return sender.send(std::move(doc->value));
  };
  while (go_on) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; go_on && (nl = pending.find('\n', std::max(start, searched))) != std::string::npos;
         start = nl + 1) {
      go_on = take_line(pending.substr(start, nl - start));
    }
    if (!go_on) break;
    pending.erase(0, start);
    searched = pending.size();
    if (pending.size() > kMaxLine) {
      sender.send(fail(kLineTooLong));
      pending.clear();
      go_on = false;
    }
  }
  if (go_on && !pending.empty()) take_line(std::move(pending));
  ::close(fd);
}

bool is_reply_to(const Json& value, std::uint64_t id) {
  if (!value.is_object()) return false;
  auto it = value.find("id");
  if (it == value.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) == id;
  }
  return false;
}

Result<Json> mcp_request(McpSession& server, const std::atomic<bool>& stop, const std::string& method,
                         Json params, std::chrono::seconds limit) {
  const std::uint64_t id = server.next_id++;
  Json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  // The limit counts from the request on; values that are not the reply never extend it.
  const auto deadline = Clock::now() + limit;
  TRY_VOID(mcp_write_line(server.process->input_fd(), request, stop, deadline, limit));
  for (;;) {
    if (stop.load()) return fail(kStopped);
    auto now = Clock::now();
    if (now >= deadline) return fail(timeout_text(limit));
    auto wait = std::min<Clock::duration>(std::chrono::milliseconds(200), deadline - now);
    auto got = server.incoming.recv_for(std::chrono::ceil<std::chrono::milliseconds>(wait));
    if (got.status == platform::RecvStatus::Closed) return fail("Playwright MCP завершился");
    if (got.status == platform::RecvStatus::Timeout) continue;
    if (!*got.value) return fail(got.value->error());  // the reader gave up
    Json& value = **got.value;
    if (!is_reply_to(value, id)) continue;  // a notification, a log record, another request's reply
    if (auto error = value.find("error"); error != value.end()) {
      if (error->is_object()) {
        if (auto message = error->find("message"); message != error->end() && message->is_string()) {
          return fail("Playwright MCP: " + message->get<std::string>());
        }
      }
      return fail("Playwright MCP: ошибка");
    }
    auto result = value.find("result");
    return result == value.end() ? Json(nullptr) : std::move(*result);
  }
}

// Ends a server without holding up the caller; the next start waits until it is gone.
void kill_child_process(std::optional<McpSession>& session) {
  if (!session) return;
  end_in_background(std::move(session->process));
  session.reset();
}

// The profile is per user and private: the data folder (XDG_DATA_HOME), never a shared temporary
// folder. None (the profile then stays in memory) when there is no data folder.
Result<std::optional<stdfs::path>> browser_profile_dir() {
  auto data = paths::data_home();
  if (!data) return std::optional<stdfs::path>();
  stdfs::path base = *data / "kestrune";
  stdfs::path profile = base / "playwright-profile";
  // A folder of another user's on the way (one run with sudo leaves root's) is said with its place.
  const auto refused = [&](std::string system) -> std::string {
    for (const stdfs::path& at : {base, profile}) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) == 0 && st.st_uid != ::geteuid())
        return "Папка профиля браузера «" + fs::display(at) + "» " + fs::foreign_owner_words(st.st_uid) +
               ". " + fs::give_back_words(at, true) + " — и повторите.";
    }
    return system;
  };
  if (auto made = fs::create_dirs(base, 0700); !made) return fail(refused(made.error()));
  if (auto made = fs::create_dirs(profile, 0700); !made) return fail(refused(made.error()));
  if (::chmod(profile.c_str(), 0700) != 0) return fail(refused(fs::os_error_text(errno)));
  return std::optional<stdfs::path>(profile);
}

std::string start_error(const std::string& system_text) {
  return "не удалось запустить Playwright MCP (" + system_text + "): нужен Node.js";
}

Result<McpSession> start_server(const session::WorkspaceContext& context, const std::atomic<bool>& stop,
                                const stdfs::path& out_dir, McpCallTrace& trace) {
  // A server being ended may still hold the browser profile; a second browser on it would not start.
  // Its end takes the grace time, and at worst the killing of a keeper that did not end and a sweep.
  wait_until_no_servers(ServerProcess::kGrace + process::kKeeperPatience + std::chrono::seconds(5));
  trace.start_failed = true;
  stdfs::path output_dir = session::sandbox_run_dir(context) / "playwright";
  // Both lie in the hidden folder: made there without following a link, or refused.
  TRY_VOID(session::open_kept_folder(context.root, out_dir, session::FolderUse::kMake));
  TRY_VOID(session::open_kept_folder(context.root, output_dir, session::FolderUse::kMake));
  auto cli = find_playwright_cli();
  if (!cli) return fail(start_error(fs::os_error_text(ENOENT)));
  auto profile = browser_profile_dir();
  if (!profile) return fail(profile.error());
  ServerLaunch launch{cli->first, playwright_server_args(cli->second, *profile, output_dir), out_dir};
  auto process = ServerProcess::start(launch);
  if (!process) return fail(start_error(process.error()));

  auto [sender, receiver] = platform::make_channel<Result<Json>>();
  const int output = (*process)->take_output_fd();
  auto held = std::make_shared<platform::Sender<Result<Json>>>(std::move(sender));
  auto reading = threads::start_detached([output, held] { mcp_stdout_reader(output, std::move(*held)); });
  if (!reading) {
    // The server ends with its last holder, here.
    ::close(output);
    return fail(start_error(reading.error()));
  }
  McpSession session{std::move(*process), std::move(receiver), out_dir, 1};

  const McpLimits limits = mcp_limits();
  Json init = {{"protocolVersion", kProtocolVersion},
               {"capabilities", Json::object()},
               {"clientInfo", {{"name", "kestrune"}, {"version", KESTRUNE_VERSION}}}};
  auto handshake = mcp_request(session, stop, "initialize", std::move(init), limits.handshake);
  if (handshake) {
    Json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    auto written = mcp_write_line(session.process->input_fd(), note, stop, Clock::now() + limits.handshake,
                                  limits.handshake);
    if (!written) handshake = fail(written.error());
  }
  if (!handshake) {
    std::optional<McpSession> failed(std::move(session));
    kill_child_process(failed);
    return fail(handshake.error());
  }
  trace.start_failed = false;
  return session;
}

}  // namespace

McpLimits mcp_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

void set_mcp_limits(const McpLimits& limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

void apply_mcp_test_settings() {
  const char* v = std::getenv(kCallLimitVariable);
  if (!v || !*v) return;
  char* end = nullptr;
  long long s = std::strtoll(v, &end, 10);
  if (!end || *end != '\0' || s <= 0) return;
  McpLimits limits = mcp_limits();
  limits.call = std::chrono::seconds(s);
  set_mcp_limits(limits);
}

std::optional<std::pair<stdfs::path, stdfs::path>> find_playwright_cli() {
  stdfs::path base = paths::resource_dir() / "nodeenv";
  stdfs::path runtime = base / "node";
  stdfs::path script = base / "node_modules" / "@playwright" / "mcp" / "cli.js";
  if (!is_file(runtime) || !is_file(script)) return std::nullopt;
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(runtime, ec);
  if (ec) return std::nullopt;
  return std::make_pair(absolute, stdfs::absolute(script, ec));
}

std::vector<std::string> playwright_server_args(const stdfs::path& cli,
                                                const std::optional<stdfs::path>& profile,
                                                const stdfs::path& output_dir) {
  std::vector<std::string> args{cli.string()};
  if (is_file(kChromium)) {
    args.insert(args.end(), {"--browser", "chromium", "--executable-path", kChromium});
  } else if (is_file(kChrome)) {
    args.insert(args.end(), {"--browser", "chrome"});
  } else {
    args.insert(args.end(), {"--browser", "msedge"});
  }
  // Chromium refuses to start as root with its sandbox on; everyone else keeps it.
  args.push_back(::geteuid() == 0 ? "--no-sandbox" : "--sandbox");
  args.insert(args.end(), {"--caps", "pdf", "--image-responses", "omit"});
  if (profile) {
    args.insert(args.end(), {"--user-data-dir", profile->string()});
  } else {
    args.push_back("--isolated");
  }
  args.insert(args.end(), {"--output-dir", output_dir.string()});
  return args;
}

std::optional<std::string> mcp_text_content(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("text");
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string mcp_result_text(const Json& result) {
  std::string out;
  if (!result.is_object()) return out;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return out;
  bool first = true;
  for (const auto& item : *content) {
    auto text = mcp_text_content(item);
    if (!text) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

std::string playwright_error_text(std::string_view text) {
  // Every expression is built with its log off: the library would write its errors to standard error.
  static const re2::RE2 kColourCode("\x1b\\[[0-9;]*m", [] {
    re2::RE2::Options options;
    options.set_log_errors(false);
    return options;
  }());
  std::string cleaned = text::trim(text);
  re2::RE2::GlobalReplace(&cleaned, kColourCode, "");
  return "Playwright: " + cleaned;
}

Result<std::string> playwright_session_call(const session::WorkspaceContext& context,
                                            const std::atomic<bool>& stop, const std::string& tool,
                                            Json arguments, McpCallTrace* trace) {
  McpCallTrace local;
  McpCallTrace& seen = trace ? *trace : local;
  const McpLimits limits = mcp_limits();
  Slot& s = slot();
  // A call waits for the one before it; a stop while waiting gives up the turn.
  std::unique_lock lock(s.mutex, std::defer_lock);
  while (!lock.try_lock_for(limits.lock_poll)) {
    if (stop.load()) return fail(kStopped);
  }

  const stdfs::path out_dir = session::sandbox_out_dir(context);
  if (s.session && s.session->out_dir != out_dir) kill_child_process(s.session);
  if (!s.session) {
    auto started = start_server(context, stop, out_dir, seen);
    if (!started) {
      if (seen.start_failed) tray::app_log("Playwright MCP: " + started.error());
      return fail(started.error());
    }
    s.session.emplace(std::move(*started));
  }
  seen.reached_server = true;

  Json params = {{"name", tool}, {"arguments", std::move(arguments)}};
  auto result = mcp_request(*s.session, stop, "tools/call", std::move(params), limits.call);
  if (!result) {
    kill_child_process(s.session);
    return fail(result.error());
  }
  std::string text = mcp_result_text(*result);
  if (result->is_object()) {
    if (auto e = result->find("isError"); e != result->end() && e->is_boolean() && e->get<bool>()) {
      return fail(playwright_error_text(text));
    }
  }
  return text;
}

void end_playwright_servers() {
  end_all_servers();
}

}  // namespace kestrune::tools::browser
