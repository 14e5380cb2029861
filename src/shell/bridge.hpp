#pragma once
// The loopback bridge between the page and the back-end: commands over POST /ipc/<name>, events over
// GET /events, the page itself, and a second listener for file previews.
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "shell/asset_files.hpp"
#include "shell/events.hpp"
#include "shell/reply.hpp"

namespace kestrune::shell {

class LoopbackServer;

struct BridgeOptions {
  int port = 0;  // 0: an ephemeral port
  bool test_hooks = false;
};

class Bridge {
 public:
  using Deliver = std::function<void(CommandCall)>;

  Bridge(BridgeOptions options, EventHub& hub, Deliver deliver);
  ~Bridge();

  // A test-only route POST /__test/<name> (only with --test-hooks; call before start()). The handler
  // gets the JSON body and gives the JSON answer or a failure text (answered 400).
  using TestHook = std::function<Result<json::Json>(const json::Json& body)>;
  void add_test_hook(const std::string& name, TestHook hook);

  // Binds both listeners to 127.0.0.1; fails with a description when a port cannot be had.
  Status bind();
  // Starts serving on threads of their own.
  // Fails with the reason when a thread for the listeners cannot be started.
  Status start();
  void stop();

  // The folders whose files the preview listener may serve; replaced whole when they change.
  void set_asset_scope(AssetScope scope);
  AssetScope asset_scope();

  int port() const { return port_; }
  int asset_port() const { return asset_port_; }
  const std::string& token() const { return token_; }
  std::string start_url() const;
  std::string asset_base() const;
  // The page's Content-Security-Policy: its own origin, plus the preview origin for images, media
  // and frames.
  std::string page_policy() const;

 private:
  void routes();
  bool host_allowed(const std::string& host) const;
  bool origin_allowed(const std::string& origin) const;

  BridgeOptions options_;
  EventHub& hub_;
  Deliver deliver_;
  std::string token_;
  std::string asset_token_;
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<LoopbackServer> assets_;
  std::thread server_thread_;
  std::thread assets_thread_;
  int port_ = 0;
  int asset_port_ = 0;
  std::mutex scope_mutex_;
  AssetScope scope_;
};

// 32 random bytes from the system's source, as 64 hexadecimal digits.
std::string random_token();
bool constant_time_equal(const std::string& a, const std::string& b);
// True when a Host header names this machine's loopback listener on `port` (ASCII case ignored).
bool loopback_host(const std::string& host, int port);

}  // namespace kestrune::shell
