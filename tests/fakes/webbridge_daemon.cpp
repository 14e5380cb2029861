/*
 * Runs an httplib server on a loopback port in a background thread: POSTs to /command get the next
 * queued reply or a default built from the command's JSON, and GETs to /status get a fixed body.
 * Each command is appended to a list under the mutex and the condition variable is notified, so a
 * test can wait for a count of commands. start() and stop() may alternate. stop() shuts the server
 * down and then keeps the port bound through a socket that does not listen, and start() closes
 * that socket before binding again. The destructor stops the server and releases the socket.
 */
#include "fakes/webbridge_daemon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kestrune::fakes {

// A strict parse, so an empty or malformed body yields JSON null rather than an error.
json::Json DaemonCommand::json() const {
  auto doc = json::parse_strict(body);
  return doc ? doc->value : json::Json(nullptr);
}

// A port of 0 is replaced in start() by the port the system picks, so later restarts reuse that
// same number.
WebBridgeDaemon::WebBridgeDaemon(int port, bool start_now) : port_(port) {
  if (start_now) start();
}

// stop() joins the server thread and then binds held_, which is closed here so the port is free
// once the daemon is gone.
WebBridgeDaemon::~WebBridgeDaemon() {
  stop();
  if (held_ >= 0) ::close(held_);
}

std::string WebBridgeDaemon::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Calling stop() first lets start() run again on a live daemon. The held socket is closed next so
// that the new server can bind the same port.
void WebBridgeDaemon::start() {
  stop();
  if (held_ >= 0) {
    ::close(held_);
    held_ = -1;
  }
  server_ = std::make_unique<httplib::Server>();
  // The command is recorded and its reply chosen under one lock, so the recorded order matches the
  // order in which queued replies were taken.
  auto on_command = [this](const httplib::Request& req, httplib::Response& res) {
    DaemonReply reply;
    {
      std::lock_guard lock(mutex_);
      commands_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
      // Scripted replies are used first in, first out; once the queue is empty every command gets
      // a default answer.
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      } else {
        auto doc = json::parse_strict(req.body);
        json::Json command = doc ? doc->value : json::Json(nullptr);
        std::string action = command.is_object() ? command.value("action", "") : "";
        // The pointer is set only when the body is an object whose "args" is an object holding a
        // string "path"; anything else gets the "done" reply.
        const json::Json* path = nullptr;
        if (command.is_object() && command.contains("args") && command["args"].is_object() &&
            command["args"].contains("path") && command["args"]["path"].is_string())
          path = &command["args"]["path"];
        // Example: {"action":"screenshot","args":{"path":"/tmp/a.png"}} writes "fake screenshot"
        // to /tmp/a.png and answers {"ok":true,"data":{"path":"/tmp/a.png"}}.
        if (path) {
          // Screenshots and PDF files are written by the daemon itself.
          std::ofstream(path->get<std::string>(), std::ios::binary) << "fake " << action;
          reply.body = json::dump(json::Json{{"ok", true}, {"data", {{"path", *path}}}});
        } else {
          reply.body = json::dump(json::Json{{"ok", true}, {"data", {{"done", action}}}});
        }
      }
    }
    // Notified after the lock is released, which wakes wait_for_commands to check the count again.
    cv_.notify_all();
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
  };
  server_->Post("/command", on_command);
  // The doubled-slash routes answer clients whose base URL ends in "/", which ask for "//command".
  server_->Post("//command", on_command);
  auto on_status = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true,"version":"fake"})", "application/json");
  };
  server_->Get("/status", on_status);
  server_->Get("//status", on_status);
  // bind_to_any_port returns the chosen port, and a value that is not positive on failure, which
  // the check below turns into an exception.
  if (port_ == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port_)) {
    throw std::runtime_error("the fake WebBridge daemon cannot listen on port " + std::to_string(port_));
  }
  if (port_ <= 0) throw std::runtime_error("the fake WebBridge daemon cannot listen");
  // The thread holds the raw server pointer; stop() joins the thread before resetting server_, so
  // the pointer outlives every use the thread makes of it.
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  // stop() only works on a running server.
  // Bounded like every wait of the tests: a loop that never starts aborts with its reason.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1); !server_->is_running();) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "the fake WebBridge daemon did not start listening within 60 s\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// With no server there is nothing to stop: a second call, or the destructor after an explicit
// stop(), leaves held_ untouched.
void WebBridgeDaemon::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  // Bound without listening: a connection is refused, and the port is nobody else's meanwhile.
  held_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // If no socket can be made, the port is just left free.
  if (held_ < 0) return;
  const int on = 1;
  ::setsockopt(held_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed bind held_ goes back to -1, so neither start() nor the destructor closes a
  // descriptor that is no longer held.
  if (::bind(held_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(held_);
    held_ = -1;
  }
}

// Each queued reply is used by one later command, in the order pushed.
void WebBridgeDaemon::push(DaemonReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

// A copy, so the caller can read it without holding the lock.
std::vector<DaemonCommand> WebBridgeDaemon::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

// Returns false if fewer than n commands arrived within the timeout; the predicate is checked
// first under the lock, so commands recorded before the call count too.
bool WebBridgeDaemon::wait_for_commands(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return commands_.size() >= n; });
}

}  // namespace kestrune::fakes
