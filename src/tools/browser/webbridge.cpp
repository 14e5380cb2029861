/*
 * Sends one JSON command per call to the local daemon's /command over HTTP, with no proxy, and
 * sorts the reply into Unavailable, Failed or Done. webbridge_call sends once. Only when no
 * connection can be made does it start the daemon's program with "start" (standard streams on
 * /dev/null) and wait for that program to end. It then polls /status until an answer parses as
 * JSON or the window closes, and sends the same command a second time. Start programs are reaped
 * by the wait loop, by a detached reaper thread, or from a list swept before the next start.
 */
#include "tools/browser/webbridge.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "config/addresses.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/thread_start.hpp"
#include "tools/mod/args.hpp"

extern char** environ;

namespace kestrune::tools::browser {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using Clock = std::chrono::steady_clock;

// Used when KESTRUNE_WEBBRIDGE_URL is unset or not valid UTF-8.
constexpr const char* kDefaultBase = "http://127.0.0.1:10086";
// 10 << 20 = 10,485,760 bytes; a body that would pass this is cut off and flagged too_big.
constexpr std::size_t kBodyCap = std::size_t{10} << 20;
// Error texts show at most this much of a body, through clip_output.
constexpr std::size_t kShownBody = 4000;
constexpr const char* kUpdateRequest = "update the Kimi WebBridge extension";

std::string not_installed_text() {
  return "Kimi WebBridge не установлен или не запущен. Попроси пользователя поставить его (демон и "
         "расширение для "
         "Chrome/Edge) по инструкции " +
         webbridge_page_url() + " и повторить.";
}

// `status` stays 0 when no head arrived; `body` never holds more than kBodyCap bytes.
struct Reply {
  bool connect_failed = false;
  std::optional<std::string> transport_error;  // no answer, or a failure before the body was whole
  long status = 0;
  std::string body;
  bool too_big = false;
};

Reply exchange(const std::string& method, const std::string& url, std::optional<std::string> body,
               std::chrono::milliseconds limit) {
  http::Request request;
  request.method = method;
  request.url = url;
  if (body) {
    request.body = std::move(body);
    request.headers.push_back({"Content-Type", "application/json"});
  }
  request.agent.connect_timeout = limit;
  // Only the connect and total limits are set to `limit`, so the total limit bounds the whole
  // exchange, however slowly the body comes.
  request.agent.read_timeout = std::chrono::milliseconds(0);
  request.agent.total_timeout = limit;
  request.agent.use_proxy = false;  // the daemon is on this machine
  Reply reply;
  http::Handler handler;
  handler.on_head = [&](const http::Head& head) {
    reply.status = head.status;
    return true;
  };
  handler.on_body = [&](std::string_view piece) {
    // Checked before appending, so the piece that would cross the cap is never kept, and returning
    // false stops the transfer.
    if (reply.body.size() + piece.size() > kBodyCap) {
      reply.too_big = true;
      return false;
    }
    reply.body.append(piece);
    return true;
  };
  http::Outcome outcome = http::send(request, handler);
  reply.connect_failed = outcome.connect_failed;
  if (outcome.ending == http::Ending::Failed) reply.transport_error = outcome.error;
  // Zeroed only when the failure came before a head, so a status seen before a broken body is kept
  // for webbridge_post_command to sort.
  if (outcome.ending == http::Ending::Failed && !outcome.head_seen) reply.status = 0;
  return reply;
}

std::string clip_body(const std::string& body) {
  return clip_output(body, kShownBody);
}

// The start program's own process group; it is never ended by us (the daemon outlives the program),
// but it is always reaped so that it leaves no zombie behind.
Result<pid_t> spawn_detached(const stdfs::path& program, const std::vector<std::string>& args) {
  // The argv pointers point into arg0 and `args`, which outlive the posix_spawn call below.
  std::vector<char*> argv;
  std::string arg0 = program.string();
  argv.push_back(arg0.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Closes every inherited descriptor from 3 up, so the daemon keeps none of this program's pipes
  // or sockets open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  process::SpawnAttributes attr;
  pid_t pid = -1;
  // posix_spawn returns its error number rather than setting errno, hence `rc` is turned into the
  // text.
  int rc = ::posix_spawn(&pid, arg0.c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(threads::spawn_error_text(rc));
  return pid;
}

// Start programs still running when no thread could be had to wait for them.
std::mutex unreaped_mutex;
// Guarded by unreaped_mutex; only ever touched through remember_unreaped and reap_unreaped.
std::vector<pid_t> unreaped;

void remember_unreaped(pid_t pid) {
  std::lock_guard lock(unreaped_mutex);
  unreaped.push_back(pid);
}

bool reaped_now(pid_t pid);

void reap_unreaped() {
  std::lock_guard lock(unreaped_mutex);
  // Keeps the pids still running, so each sweep removes only those that have ended.
  std::erase_if(unreaped, [](pid_t pid) { return reaped_now(pid); });
}

bool reaped_now(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // waitpid with WNOHANG returns 0 while the child runs, so only a child that has ended and been
  // reaped counts.
  return r == pid;
}

bool daemon_answers(std::chrono::milliseconds limit) {
  Reply reply = exchange("GET", webbridge_base_url() + "/status", std::nullopt, limit);
  // Answers only with a status from 1 to 399, a body under the cap, no transport error and a body
  // that parses as strict JSON.
  if (reply.transport_error || reply.too_big || reply.status >= 400 || reply.status == 0) return false;
  return json::parse_strict(reply.body).has_value();
}

}  // namespace

std::string webbridge_base_url() {
  const char* v = std::getenv(kWebBridgeUrlVariable);
  if (v && fs::valid_utf8(v)) return v;
  return kDefaultBase;
}

std::string webbridge_page_url() {
  const char* v = std::getenv(kWebBridgePageVariable);
  // Unlike the base address, an empty value here also falls back to the platform site's page.
  if (v && *v && fs::valid_utf8(v)) return v;
  return config::platform_site() + "/webbridge";
}

std::optional<stdfs::path> webbridge_daemon_path() {
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  // Only builds the path; webbridge_call checks that the file exists.
  return *home / ".kimi-webbridge" / "bin" / "kimi-webbridge";
}

WebBridgeOutcome webbridge_post_command(const Json& command) {
  Reply reply =
      exchange("POST", webbridge_base_url() + "/command", json::dump(command), std::chrono::seconds(90));
  // The one case that webbridge_call takes as "nothing listens" and that leads it to start the
  // daemon.
  if (reply.connect_failed) return {WebBridgeOutcome::Unavailable, ""};
  long status;
  // Under 400 a cut or broken body is a failure; a whole body goes on with its status shown as 200
  // in the texts.
  if (reply.status > 0 && reply.status < 400) {
    if (reply.too_big) return {WebBridgeOutcome::Failed, "response too big for into_string"};
    if (reply.transport_error) return {WebBridgeOutcome::Failed, *reply.transport_error};
    status = 200;
  } else if (reply.status >= 400) {
    // For an error status an incomplete body is dropped, so a broken 500 reply ends as "WebBridge
    // 500: " with nothing after it.
    if (reply.too_big || reply.transport_error) reply.body.clear();
    status = reply.status;
  } else {
    // Status 0 means no head arrived: the transport's error text, or "no answer".
    return {WebBridgeOutcome::Failed, reply.transport_error.value_or("no answer")};
  }
  // Invalid bytes are replaced so that parsing and the texts below always get UTF-8.
  std::string body = fs::lossy_utf8(reply.body);

  auto doc = json::parse_strict(body);
  if (!doc) return {WebBridgeOutcome::Failed, "WebBridge " + std::to_string(status) + ": " + clip_body(body)};
  const Json& value = doc->value;
  if (value.is_object()) {
    auto ok = value.find("ok");
    // Done needs "ok" to be boolean true, whatever the HTTP status; a missing "data" gives an
    // empty text.
    if (ok != value.end() && ok->is_boolean() && ok->get<bool>()) {
      auto data = value.find("data");
      return {WebBridgeOutcome::Done, data == value.end() ? std::string() : json::dump(*data)};
    }
  }
  std::string message;
  const Json* found = nullptr;
  if (value.is_object()) {
    if (auto error = value.find("error"); error != value.end() && error->is_object()) {
      if (auto m = error->find("message"); m != error->end() && m->is_string()) found = &*m;
    }
  }
  // The daemon's error.message when it is a string, otherwise the clipped body.
  message = found ? found->get<std::string>() : clip_body(body);
  std::string text = "WebBridge: " + message;
  // When the daemon's message asks for the extension to be updated, the page address is added for
  // the user.
  if (message.find(kUpdateRequest) != std::string::npos) {
    text += "\nПопроси пользователя обновить расширение: " + webbridge_page_url();
  }
  return {WebBridgeOutcome::Failed, text};
}

WebBridgeOutcome webbridge_call(const std::string& session_id, const std::string& action, const Json& args,
                                const WebBridgeWaits& waits) {
  // The session name carries the agent session's id, so each session sends its commands under its
  // own name.
  Json command = {{"action", action}, {"args", args}, {"session", "kestrune-" + session_id}};
  WebBridgeOutcome first = webbridge_post_command(command);
  if (first.kind != WebBridgeOutcome::Unavailable) return first;

  // Nothing listens: start the daemon from its one known place, if it is installed there.
  auto program = webbridge_daemon_path();
  struct stat st;
  // A failed stat, whatever the cause, is reported as "not installed".
  if (!program || ::stat(program->c_str(), &st) != 0)
    return {WebBridgeOutcome::Unavailable, not_installed_text()};
  // Sweeps pids left by earlier starts before a new one is spawned.
  reap_unreaped();
  auto pid = spawn_detached(*program, {"start"});
  if (!pid) return {WebBridgeOutcome::Unavailable, "запуск " + fs::display(*program) + ": " + pid.error()};

  const auto started = Clock::now();
  // With the defaults (10 s, polled every 200 ms) the start program gets about 50 checks before it
  // is left to run.
  bool ended = reaped_now(*pid);
  while (!ended && Clock::now() - started < waits.start_exit) {
    std::this_thread::sleep_for(waits.start_poll);
    ended = reaped_now(*pid);
  }
  // Still running: it is left to run, and reaped whenever it ends.
  if (!ended) {
    // The detached thread blocks in waitpid until the start program ends, so no zombie is left
    // behind.
    auto reaper = threads::start_detached([p = *pid] {
      int status = 0;
      while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
      }
    });
    // Without a thread it is reaped at the next start, or stays a zombie until the program ends.
    if (!reaper) remember_unreaped(*pid);
  }

  const auto polling = Clock::now();
  // Each attempt may take up to status_timeout, so one begun near the end of the window can run
  // past it.
  while (Clock::now() - polling < waits.status_window) {
    if (daemon_answers(waits.status_timeout)) break;
    std::this_thread::sleep_for(waits.status_poll);
  }

  // Sent again whether or not /status ever answered; only a second failure to connect is reported
  // as Unavailable, with the address.
  WebBridgeOutcome second = webbridge_post_command(command);
  if (second.kind != WebBridgeOutcome::Unavailable) return second;
  return {WebBridgeOutcome::Unavailable,
          "демон WebBridge не отвечает на " + webbridge_base_url() + ". " + not_installed_text()};
}

}  // namespace kestrune::tools::browser
