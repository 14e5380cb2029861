// The Playwright MCP client against a stand-in server that speaks the same JSON-RPC lines: the
// handshake and request ids, reuse of one server per sandbox, the replies it turns into texts and
// errors, the time limit while the server keeps writing, the stop (also of a call waiting for its
// turn), and the end of the server with everything it started.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "browser_support.hpp"
#include "tools/browser/mcp_client.hpp"
#include "tools/browser/server_process.hpp"

namespace kestrune::tools::browser {
namespace {

using json::Json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class McpClient : public testing::BrowserTestBase {
 protected:
  void SetUp() override {
    BrowserTestBase::SetUp();
    testing::make_fake_nodeenv(resources());
  }
  Result<std::string> call(const std::string& tool, Json args = Json::object(),
                           McpCallTrace* trace = nullptr) {
    return playwright_session_call(workspace_, stop_, tool, std::move(args), trace);
  }
  std::vector<pid_t> server_pids() {
    std::vector<pid_t> out;
    for (const auto& r : records()) {
      if (r["msg"].contains("argv")) out.push_back(r["pid"].get<pid_t>());
    }
    return out;
  }
};

TEST_F(McpClient, OneServerPerSandboxWithCountingIdsAndANewOneForAnotherSession) {
  auto first = call("browser_navigate", {{"url", "http://127.0.0.1:1/"}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, R"({"arguments":{"url":"http://127.0.0.1:1/"},"tool":"browser_navigate"})");
  ASSERT_TRUE(call("browser_snapshot"));

  workspace_.session = "s2";
  ASSERT_TRUE(call("browser_snapshot"));

  using Calls = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(calls(), (Calls{{1, "initialize"},
                            {0, "notifications/initialized"},
                            {2, "tools/call:browser_navigate"},
                            {3, "tools/call:browser_snapshot"},
                            {1, "initialize"},
                            {0, "notifications/initialized"},
                            {2, "tools/call:browser_snapshot"}}));
  auto pids = server_pids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(testing::eventually(5s, [&] { return !testing::process_running(pids[0]); }))
      << "the server of the first session still runs";

  // The server's command line, working folder and the folders made for it.
  auto recs = records();
  const Json& start = recs[0]["msg"];
  std::vector<std::string> argv = start["argv"];
  const auto profile = tmp_.path() / "data" / "kestrune" / "playwright-profile";
  workspace_.session = "s1";
  const auto output = session::sandbox_run_dir(workspace_) / "playwright";
  ASSERT_GE(argv.size(), 2u);
  std::vector<std::string> want = playwright_server_args(argv[1], profile, output);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), want);
  EXPECT_EQ(start["cwd"], out_dir().string());
  EXPECT_TRUE(stdfs::is_directory(output));
  EXPECT_EQ(testing::mode_of(profile), 0700u);
  EXPECT_EQ(recs[1]["msg"]["params"],
            (Json{{"capabilities", Json::object()},
                  {"clientInfo", {{"name", "kestrune"}, {"version", KESTRUNE_VERSION}}},
                  {"protocolVersion", "2025-06-18"}}));
}

TEST_F(McpClient, RepliesBecomeTextsOrErrorsAndAProtocolFailureEndsTheServer) {
  struct Case {
    const char* tool;
    bool ok;
    std::string text;
    bool server_kept;
  };
  const Case cases[] = {
      {"two_items", true, "a\nb", true},
      {"no_result", true, "", true},
      {"no_content", true, "", true},
      {"is_error_colour", false, "Playwright: Timeout", true},
      {"is_error_reset", false, "Playwright:  ok", true},
      {"error_null", false, "Playwright MCP: ошибка", false},
      {"error_message", false, "Playwright MCP: bad arguments", false},
      {"exit", false, "Playwright MCP завершился", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    std::size_t servers_before = server_pids().size();
    auto r = call(c.tool);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.text);
    ASSERT_TRUE(call("browser_snapshot"));
    std::size_t started = server_pids().size() - servers_before;
    // The first case starts the first server; after a failure the next call starts a new one.
    std::size_t expected = (&c == &cases[0] ? 1u : 0u) + (c.server_kept ? 0u : 1u);
    EXPECT_EQ(started, expected);
  }
}

TEST_F(McpClient, TheTimeLimitHoldsWhileTheServerKeepsWritingOtherLines) {
  // Notifications, log lines and replies to other requests, with pauses or as fast as the server can
  // write them: none is the reply, and none holds the limit back.
  for (const char* tool : {"flood", "flood_fast"}) {
    SCOPED_TRACE(tool);
    // The server starts and answers under the fixture's limits; only the flooded call gets 1 s.
    set_mcp_limits({60s, 60s, 20ms});
    std::size_t servers_before = server_pids().size();
    auto warm = call("browser_snapshot");
    ASSERT_TRUE(warm) << warm.error();
    set_mcp_limits({60s, 1s, 20ms});
    auto started = Clock::now();
    auto r = call(tool);
    auto took = Clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Playwright MCP не ответил за 1 с");
    // The flood never ends: a limit held back by its lines would never answer, so the bound only needs
    // to stand clear of a busy machine's delays.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);
    ASSERT_EQ(server_pids().size(), servers_before + 1);
    auto pid = server_pids().back();
    EXPECT_TRUE(testing::eventually(5s, [&] { return !testing::process_running(pid); }));
  }
}

TEST_F(McpClient, AReplyLongerThanManyReadsArrivesWhole) {
  env_.set("FAKE_MCP_LONG", "3000001");
  auto r = call("long_reply");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::string(3000001, 'y'));
}

// A line without end is read in linear time and given up past its bound: the call fails at once with
// the reason (long before its time limit) and the server is ended.
TEST_F(McpClient, AnEndlessLineFailsTheCallPastItsBoundAndEndsTheServer) {
  set_mcp_limits({60s, 30s, 20ms});
  ASSERT_TRUE(call("browser_snapshot"));
  auto r = call("endless_line");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Playwright MCP: строка вывода сервера длиннее 64 МиБ");
  auto pid = server_pids().at(0);
  EXPECT_TRUE(testing::eventually(5s, [&] { return !testing::process_running(pid); }));
  ASSERT_TRUE(call("browser_snapshot"));
  EXPECT_EQ(server_pids().size(), 2u);
}

TEST_F(McpClient, AStopEndsTheWaitAndReleasesACallWaitingForItsTurn) {
  ASSERT_TRUE(call("browser_snapshot"));
  std::atomic<bool> other_stop{false};
  auto silent = std::async(std::launch::async, [&] {
    auto r = call("silent");
    return std::make_pair(r, Clock::now());
  });
  ASSERT_TRUE(testing::eventually(5s, [&] {
    auto c = calls();
    return !c.empty() && c.back().second == "tools/call:silent";
  }));
  // A call of another run waits for its turn behind the silent one.
  auto waiting = std::async(std::launch::async, [&] {
    auto r = playwright_session_call(workspace_, other_stop, "browser_snapshot", Json::object());
    return std::make_pair(r, Clock::now());
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the second call did not wait";
  auto stopped_waiter = Clock::now();
  other_stop = true;
  auto [waited, waited_end] = waiting.get();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "остановлено");
  EXPECT_LT(waited_end - stopped_waiter, 300ms);
  EXPECT_EQ(silent.wait_for(0s), std::future_status::timeout) << "the silent call ended too early";

  auto stopped = Clock::now();
  stop_ = true;
  auto [r, end] = silent.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "остановлено");
  EXPECT_LT(end - stopped, 400ms);
  auto pid = server_pids().at(0);
  EXPECT_TRUE(testing::eventually(5s, [&] { return !testing::process_running(pid); }));

  // The next call starts a new server.
  stop_ = false;
  ASSERT_TRUE(call("browser_snapshot"));
  EXPECT_EQ(server_pids().size(), 2u);
}

TEST_F(McpClient, EndingTheServerEndsWhatItStartedEvenWhenItIgnoresSigterm) {
  auto child = call("spawn_browser");
  ASSERT_TRUE(child) << child.error();
  pid_t browser = std::stoi(*child);
  ASSERT_TRUE(call("ignore_term"));
  pid_t server = server_pids().at(0);
  ASSERT_TRUE(testing::process_running(browser));
  auto started = Clock::now();
  end_playwright_servers();
  EXPECT_LT(Clock::now() - started, ServerProcess::kGrace + 2s);
  EXPECT_FALSE(testing::process_running(server));
  EXPECT_TRUE(testing::eventually(10s, [&] { return !testing::process_running(browser); }))
      << "the browser's stand-in outlived its server";
}

TEST_F(McpClient, AServerThatCannotStartOrHandshakeLeavesTheSlotEmpty) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"no server beside the program", [&] { stdfs::remove_all(resources() / "nodeenv"); },
       "не удалось запустить Playwright MCP (Нет такого файла или папки (os error 2)): нужен Node.js"},
      {"ends before the handshake",
       [&] {
         testing::make_fake_nodeenv(resources());
         env_.set("FAKE_MCP_START", "exit");
       },
       "Playwright MCP завершился"},
      {"never answers the handshake",
       [&] {
         env_.set("FAKE_MCP_START", "silent");
         set_mcp_limits({1s, 20s, 20ms});
       },
       "Playwright MCP не ответил за 1 с"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    McpCallTrace trace;
    auto r = call("browser_snapshot", Json::object(), &trace);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(trace.start_failed);
    EXPECT_FALSE(trace.reached_server);
  }
  env_.set("FAKE_MCP_START", std::nullopt);
  set_mcp_limits({60s, 60s, 20ms});
  McpCallTrace trace;
  auto r = call("browser_snapshot", Json::object(), &trace);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(trace.reached_server);
  EXPECT_FALSE(trace.start_failed);
}

TEST(McpPieces, TextContentAndErrorTexts) {
  EXPECT_EQ(mcp_text_content(Json{{"type", "image"}, {"text", "x"}}), "x");
  EXPECT_EQ(mcp_text_content(Json{{"type", "text"}, {"text", 1}}), std::nullopt);
  EXPECT_EQ(mcp_text_content(Json::array()), std::nullopt);
  EXPECT_EQ(mcp_result_text(Json{{"content", "nope"}}), "");
  EXPECT_EQ(playwright_error_text("\x1b[1;31mfailed\x1b[0m\n"), "Playwright: failed");
  EXPECT_EQ(playwright_error_text("  \x1b[2Kkeep\x1b[m  "), "Playwright: \x1b[2Kkeep");
}

}  // namespace
}  // namespace kestrune::tools::browser
