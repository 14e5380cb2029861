#pragma once
// What the browser tool tests share: environment variables set for one test, a resource folder whose
// nodeenv/node is the fake MCP server (tests/fakes/fake_mcp_server.py), the messages that fake
// received, and a look at whether a process still runs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "session/workspace_context.hpp"
#include "state/app_state.hpp"
#include "test_support.hpp"
#include "tools/browser/backend.hpp"
#include "tools/browser/mcp_client.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::testing {

// Sets variables for the life of the object and puts the old values back afterwards.
class EnvSet {
 public:
  EnvSet() = default;
  ~EnvSet() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Absolute, so that a link to it works from anywhere: __FILE__ is relative when ccache rewrites the
// compiler's paths (base_dir), and is then taken against the tests' working folder, the build folder.
inline stdfs::path fake_mcp_script() {
  return stdfs::absolute(stdfs::path(__FILE__).parent_path().parent_path() / "fakes" / "fake_mcp_server.py");
}

// A resource folder with nodeenv/node (the fake server) and an empty cli.js.
inline void make_fake_nodeenv(const stdfs::path& resources, const stdfs::path& node = fake_mcp_script()) {
  stdfs::create_directories(resources / "nodeenv" / "node_modules" / "@playwright" / "mcp");
  stdfs::create_symlink(node, resources / "nodeenv" / "node");
  spit(resources / "nodeenv" / "node_modules" / "@playwright" / "mcp" / "cli.js", "");
}

// The messages the fake server recorded: {"pid":N,"msg":...}, in order.
inline std::vector<json::Json> fake_mcp_records(const stdfs::path& log) {
  std::vector<json::Json> out;
  std::string text = slurp(log);
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) out.push_back(json::Json::parse(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// Alive and not a zombie.
inline bool process_running(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

inline bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A workspace in a scratch folder, the variables the browser tools read pointed into it, a fake
// server beside a resource folder, short limits, and a clean process-wide state before and after.
class BrowserTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(tmp_.path() / "ws");
    workspace_ = session::WorkspaceContext{stdfs::canonical(tmp_.path() / "ws"), {}, std::string("s1")};
    env_.set("HOME", (tmp_.path() / "home").string());
    env_.set("XDG_DATA_HOME", (tmp_.path() / "data").string());
    env_.set("KESTRUNE_RESOURCE_DIR", (tmp_.path() / "resources").string());
    env_.set("FAKE_MCP_LOG", log().string());
    env_.set("FAKE_MCP_START", std::nullopt);
    env_.set("FAKE_MCP_NO_FILES", std::nullopt);
    env_.set("FAKE_MCP_TABS", std::nullopt);
    env_.set(tools::browser::kBrowserVariable, std::nullopt);
    env_.set("KESTRUNE_WEBBRIDGE_PAGE_URL", "http://127.0.0.1:1/webbridge");
    stdfs::create_directories(tmp_.path() / "home");
    stdfs::create_directories(tmp_.path() / "resources");
    // Starting a server and a call that succeeds end long before these; only a loaded machine comes
    // near them. Tests of a limit set their own short one.
    tools::browser::set_mcp_limits(
        {std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::milliseconds(20)});
    tools::browser::reset_playwright_fallback();
  }
  void TearDown() override {
    tools::browser::end_playwright_servers();
    tools::browser::reset_playwright_fallback();
    tools::browser::set_mcp_limits({});
  }

  stdfs::path log() const { return tmp_.path() / "mcp.log"; }
  stdfs::path resources() const { return tmp_.path() / "resources"; }
  stdfs::path out_dir() const { return session::sandbox_out_dir(workspace_); }
  std::vector<json::Json> records() const { return fake_mcp_records(log()); }
  // The messages of the fake servers with their methods: "initialize", "notifications/initialized",
  // "tools/call:NAME".
  std::vector<std::pair<std::uint64_t, std::string>> calls() const {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& r : records()) {
      const auto& m = r["msg"];
      if (!m.contains("method")) continue;
      std::string what = m["method"];
      if (what == "tools/call") what += ":" + m["params"]["name"].get<std::string>();
      out.emplace_back(m.contains("id") ? m["id"].get<std::uint64_t>() : 0, what);
    }
    return out;
  }

  tools::ToolContext tool_context() {
    return tools::ToolContext{workspace_, skills_,      "s1",         memory_,     "system",
                              stop_,      std::nullopt, std::nullopt, std::nullopt};
  }

  TempDir tmp_;
  EnvSet env_;
  session::WorkspaceContext workspace_;
  state::Skills skills_;
  state::MemoryPaths memory_{"/nonexistent/MEMORY.md", std::nullopt};
  std::atomic<bool> stop_{false};
};

}  // namespace kestrune::testing
