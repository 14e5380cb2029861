#pragma once
// A fake of the Kimi WebBridge daemon on 127.0.0.1: POST /command takes one command
// {"action":..,"args":..,"session":..} and answers with the next scripted reply (status and body;
// by default {"ok":true,"data":{"done":ACTION}}, or, for a command whose arguments name a `path`, the
// file written there and {"ok":true,"data":{"path":PATH}}); GET /status answers {"ok":true,"version":"fake"}.
// Every command is recorded. The daemon can be stopped and started again on the same port, so that
// a test can make it unreachable and bring it back.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"

namespace kestrune::fakes {

struct DaemonReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

struct DaemonCommand {
  std::string path;  // as requested ("/command", or "//command" under a base ending in "/")
  std::string content_type;
  std::string body;
  json::Json json() const;  // null when the body is not JSON
};

class WebBridgeDaemon {
 public:
  // Listens on `port` (0: a free one) at once unless `start` is false.
  explicit WebBridgeDaemon(int port = 0, bool start = true);
  ~WebBridgeDaemon();
  WebBridgeDaemon(const WebBridgeDaemon&) = delete;
  WebBridgeDaemon& operator=(const WebBridgeDaemon&) = delete;

  void start();
  // The port is closed afterwards (a connection is refused) but kept bound, so that no other server of
  // a test running beside this one is given it while the daemon is down.
  void stop();

  int port() const { return port_; }
  std::string base_url() const;  // http://127.0.0.1:PORT

  void push(DaemonReply reply);
  std::vector<DaemonCommand> commands() const;
  bool wait_for_commands(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  int port_;
  int held_ = -1;  // a socket bound to the port, not listening, while the daemon is down
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<DaemonReply> replies_;
  std::vector<DaemonCommand> commands_;
};

}  // namespace kestrune::fakes
