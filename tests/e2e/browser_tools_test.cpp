// The browser tools inside real runs of the program. With the real Playwright MCP server (nodeenv
// beside the program) and Debian's Chromium against a test page on loopback: the switch from an
// unreachable WebBridge, navigation, snapshot, click, fill, tabs, JavaScript, a screenshot and a PDF
// offered for review, the time limit and the stop while the page floods the server, and no server or
// browser left once the program has ended. With a fake WebBridge daemon: done, failed and unavailable
// commands, the not-installed text, the update hint and the start of the daemon's program.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"
#include "fakes/webbridge_daemon.hpp"

namespace kestrune::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPage = "http://127.0.0.1:1/webbridge";
constexpr const char* kFallbackNote =
    "(Kimi WebBridge недоступен — дальше работаю через Playwright: отдельное окно Edge/Chrome без логинов "
    "пользователя; если сайт требует входа, попроси пользователя войти в этом окне)\n";

stdfs::path nodeenv() {
  return stdfs::path(KESTRUNE_BINARY).parent_path() / "nodeenv";
}

// The server needs the installed package, a Node.js it supports and the browser.
std::string playwright_missing() {
  if (!stdfs::exists(nodeenv() / "node_modules" / "@playwright" / "mcp" / "cli.js"))
    return "nodeenv is not built";
  if (!stdfs::exists("/usr/bin/chromium")) return "chromium is not installed";
  FILE* p = ::popen((nodeenv() / "node").string().append(" --version").c_str(), "r");
  char buf[32] = {};
  if (p) {
    if (!std::fgets(buf, sizeof buf, p)) buf[0] = 0;
    ::pclose(p);
  }
  if (buf[0] != 'v' || std::atoi(buf + 1) < 20) return "the Playwright MCP server needs Node.js 20 or later";
  return "";
}

// Processes whose command line mentions any of the folders: our server, its browser and the
// browser's helpers all carry the test's own folders in theirs.
std::vector<std::string> processes_mentioning(const std::vector<stdfs::path>& folders) {
  std::vector<std::string> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string cmdline = read_text(stdfs::path("/proc") / e->d_name / "cmdline");
    std::string stat = read_text(stdfs::path("/proc") / e->d_name / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    for (const auto& f : folders) {
      if (cmdline.find(f.string()) != std::string::npos) {
        out.push_back(std::string(e->d_name) + ": " + cmdline.substr(0, 160));
        break;
      }
    }
  }
  ::closedir(dir);
  return out;
}

// The test site: a form, a second page and a page that floods the console.
class TestSite {
 public:
  TestSite() {
    server_.Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html><head><title>Test page</title></head><body><h1>Hello</h1>"
          "<button id=\"b\" onclick=\"document.getElementById('r').textContent='clicked'\">Press me</button>"
          "<div id=\"r\">not yet</div><input id=\"name\" aria-label=\"Name\"><a href=\"/two.html\">Second</a>"
          "</body></html>",
          "text/html; charset=utf-8");
    });
    server_.Get("/two.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html><head><title>Two</title></head><body><p>second page</p></body></html>",
          "text/html; charset=utf-8");
    });
    server_.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bounded like every wait of the tests: a loop that never starts aborts with its reason.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1); !server_.is_running();) {
      if (std::chrono::steady_clock::now() > until) {
        std::fprintf(stderr, "the test site did not start listening within 60 s\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~TestSite() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

class BrowserTools : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env, bool with_nodeenv = true) {
    stdfs::create_directories(ws_);
    stdfs::create_directories(resources_);
    if (with_nodeenv) stdfs::create_directory_symlink(nodeenv(), resources_ / "nodeenv");
    Json config =
        model_config(server_.base_url(), ws_,
                     {{"permissions", {{"browser", "allow"}, {"browser_js", "allow"}}}, {"max_steps", 10}});
    LaunchOptions options;
    options.config_text = config.dump();
    options.env = std::move(env);
    options.env["KESTRUNE_RESOURCE_DIR"] = resources_.string();
    options.env["KESTRUNE_WEBBRIDGE_PAGE_URL"] = kPage;
    options.wait_for_python = false;
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    ASSERT_TRUE(events_->wait_ready());
    session_ = app_->invoke("get_status").value["session"];
  }

  // One run whose model makes these calls in one step and then answers.
  std::vector<Json> run_calls(const std::vector<fakes::ScriptedCall>& calls, int timeout_ms = 120000) {
    server_.push_chat(fakes::tool_call_reply(calls));
    server_.push_chat(fakes::text_reply("Готово."));
    auto started =
        app_->invoke("agent_run", {{"task", "сделай"}, {"attachments", Json::array()}, {"mode", "agent"}});
    EXPECT_TRUE(started.ok) << started.error;
    return events_->wait_run_ends(++runs_, timeout_ms);
  }

  // The output of each call of the last run, by call id.
  std::map<std::string, Json> results(const std::vector<Json>& events) {
    std::map<std::string, Json> out;
    for (const auto& e : events)
      if (e["kind"] == "tool_result") out[e["call_id"]] = e;
    return out;
  }

  static fakes::ScriptedCall browser(const std::string& id, Json args) {
    return {id, "browser", args.dump()};
  }
  static fakes::ScriptedCall js(const std::string& id, const std::string& code) {
    return {id, "browser_js", Json({{"code", code}}).dump()};
  }

  // The folders every process of this program's Playwright side names on its command line.
  std::vector<stdfs::path> our_folders() const { return {app_->home().parent_path(), tmp_.path()}; }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_ = tmp_.path() / "ws";
  stdfs::path resources_ = tmp_.path() / "resources";
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::string session_;
  std::size_t runs_ = 0;
};

TEST_F(BrowserTools, PlaywrightDrivesChromiumAndLeavesNothingRunningAfterTheProgramEnds) {
  if (auto missing = playwright_missing(); !missing.empty()) GTEST_SKIP() << missing;
  TestSite site;
  // WebBridge is unreachable: the first call switches to Playwright for good.
  start({{"KESTRUNE_BROWSER", ""},
         {"KESTRUNE_WEBBRIDGE_URL", "http://127.0.0.1:" + std::to_string(free_port())}});

  auto events = run_calls({
      browser("c1", {{"action", "navigate"}, {"url", site.url("/index.html")}}),
      browser("c2", {{"action", "snapshot"}}),
      browser("c3", {{"action", "click"}, {"selector", "@e3"}}),
      browser("c4", {{"action", "fill"}, {"selector", "e5"}, {"value", "Привет"}}),
      js("c5", "document.getElementById('r').textContent + '|' + document.getElementById('name').value"),
      js("c6", "1; 2"),
      browser("c7", {{"action", "screenshot"}}),
      browser("c8", {{"action", "save_as_pdf"}}),
      browser("c9", {{"action", "navigate"}, {"url", site.url("/two.html")}, {"new_tab", true}}),
      browser("c10", {{"action", "list_tabs"}}),
      browser("c11", {{"action", "find_tab"}, {"url", site.url("/index.html")}}),
      browser("c12", {{"action", "close_tab"}}),
  });
  auto r = results(events);
  ASSERT_EQ(r.size(), 12u);
  auto out = [&](const char* id) { return r[id]["output"].get<std::string>(); };
  for (const char* id : {"c1", "c2", "c3", "c4", "c5", "c7", "c8", "c9", "c10", "c11", "c12"})
    EXPECT_EQ(r[id]["ok"], true) << id << ": " << out(id);

  EXPECT_EQ(out("c1").rfind(kFallbackNote, 0), 0u) << out("c1");
  EXPECT_NE(out("c1").find("Page Title: Test page"), std::string::npos) << out("c1");
  EXPECT_EQ(out("c2").rfind("(Playwright: ссылки вида [ref=e13] — передавай selector \"e13\")\n", 0), 0u);
  EXPECT_NE(out("c2").find("button \"Press me\" [ref=e3]"), std::string::npos) << out("c2");
  EXPECT_NE(out("c2").find("textbox \"Name\" [ref=e5]"), std::string::npos) << out("c2");
  EXPECT_EQ(out("c3").find(kFallbackNote), std::string::npos) << "the note comes once";
  EXPECT_NE(out("c5").find("\"clicked|Привет\""), std::string::npos) << out("c5");
  EXPECT_EQ(r["c6"]["ok"], false);
  EXPECT_EQ(out("c6").rfind("ОШИБКА: Playwright: ### Error\nSyntaxError", 0), 0u) << out("c6");
  EXPECT_NE(out("c10").find("- 1: (current) [Two]"), std::string::npos) << out("c10");
  EXPECT_NE(out("c11").find("- 0: (current) [Test page]"), std::string::npos) << out("c11");
  EXPECT_EQ(out("c12").find("[Test page]"), std::string::npos) << out("c12");

  // The files are where the results say, and wait for review.
  Json shot = Json::parse(out("c7"));
  Json pdf = Json::parse(out("c8"));
  EXPECT_EQ(shot["mimeType"], "image/png");
  EXPECT_EQ(pdf["mimeType"], "application/pdf");
  const stdfs::path sandbox = ws_ / ".kestrune" / "sessions" / session_ / "out";
  EXPECT_EQ(read_text(sandbox / shot["path"].get<std::string>()).substr(1, 3), "PNG");
  EXPECT_EQ(read_text(sandbox / pdf["path"].get<std::string>()).substr(0, 4), "%PDF");
  EXPECT_EQ(stdfs::file_size(sandbox / pdf["path"].get<std::string>()),
            pdf["sizeBytes"].get<std::uint64_t>());
  auto listed = app_->invoke("review_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  std::vector<std::string> rels;
  for (const auto& item : listed.value) rels.push_back(item["rel"]);
  std::sort(rels.begin(), rels.end());
  EXPECT_EQ(rels, (std::vector<std::string>{pdf["path"], shot["path"]}));

  // The profile is the user's own, private folder.
  const auto profile = app_->home().parent_path() / "data" / "kestrune" / "playwright-profile";
  EXPECT_EQ(stdfs::status(profile).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  ASSERT_FALSE(processes_mentioning(our_folders()).empty()) << "no server or browser seen running";
  EXPECT_EQ(app_->terminate(), 0);
  // The program ends its server and browser before it exits; only Chromium's crash handlers, which
  // leave once their browser is gone, may take a moment longer.
  std::vector<std::string> left = processes_mentioning(our_folders());
  std::erase_if(left, [](const std::string& p) { return p.find("crashpad") != std::string::npos; });
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  EXPECT_TRUE(eventually([&] { return processes_mentioning(our_folders()).empty(); }))
      << ::testing::PrintToString(processes_mentioning(our_folders()));
}

// A page that writes to its console without pause, behind a promise that never settles.
constexpr const char* kFlood =
    "new Promise(() => { setInterval(() => { for (let i = 0; i < 200; i++) console.log('flood ' + i); }, "
    "1); })";

TEST_F(BrowserTools, TheTimeLimitEndsTheServerWhileThePageFloodsIt) {
  if (auto missing = playwright_missing(); !missing.empty()) GTEST_SKIP() << missing;
  start({{"KESTRUNE_BROWSER", "playwright"}, {"KESTRUNE_TEST_MCP_CALL_LIMIT_S", "6"}});
  auto events = run_calls({js("c1", kFlood)});
  auto r = results(events);
  EXPECT_EQ(r["c1"]["output"], "ОШИБКА: Playwright MCP не ответил за 6 с");
  EXPECT_TRUE(eventually([&] { return processes_mentioning(our_folders()).empty(); }))
      << ::testing::PrintToString(processes_mentioning(our_folders()));
}

// The call keeps its usual limit here, so that the stop, not the clock, is what ends it however
// long the browser takes to start.
TEST_F(BrowserTools, AStopEndsTheServerWhileThePageFloodsIt) {
  if (auto missing = playwright_missing(); !missing.empty()) GTEST_SKIP() << missing;
  start({{"KESTRUNE_BROWSER", "playwright"}});
  server_.push_chat(fakes::tool_call_reply({js("c2", kFlood)}));
  server_.set_chat_default(fakes::text_reply("не должно понадобиться"));
  ASSERT_TRUE(
      app_->invoke("agent_run", {{"task", "ещё"}, {"attachments", Json::array()}, {"mode", "agent"}}).ok);
  // Stop once the browser runs and the call waits for the page.
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : processes_mentioning(our_folders()))
      if (p.find("--type=renderer") != std::string::npos) return true;
    return false;
  }));
  auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_->invoke("agent_stop", {{"session", nullptr}}).ok);
  auto events = events_->wait_run_ends(1);
  // Far below the call's limit: the stop ends the call, not the clock (with room for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s);
  auto r = results(events);
  EXPECT_EQ(r["c2"]["output"], "ОШИБКА: остановлено");
  EXPECT_TRUE(eventually([&] { return processes_mentioning(our_folders()).empty(); }))
      << ::testing::PrintToString(processes_mentioning(our_folders()));
}

TEST_F(BrowserTools, TheWebBridgeDaemonAnswersFailsIsMissingAndIsStarted) {
  fakes::WebBridgeDaemon daemon;
  start({{"KESTRUNE_BROWSER", "kimi"}, {"KESTRUNE_WEBBRIDGE_URL", daemon.base_url()}}, false);

  daemon.push({200, R"({"ok":true,"data":{"tabId":7,"title":"Т"}})"});
  daemon.push(
      {200, R"({"ok":false,"error":{"message":"Please update the Kimi WebBridge extension to 2.0"}})"});
  auto events = run_calls({
      browser("c1", {{"action", "navigate"}, {"url", "https://example.org/"}, {"group_title", "Покупки"}}),
      browser("c2", {{"action", "click"}, {"selector", "@e4"}}),
      browser("c3", {{"action", "screenshot"}, {"format", "jpeg"}}),
      js("c4", "document.title"),
  });
  auto r = results(events);
  EXPECT_EQ(r["c1"]["output"], R"({"tabId":7,"title":"Т"})");
  EXPECT_EQ(r["c2"]["output"],
            std::string(
                "ОШИБКА: WebBridge: Please update the Kimi WebBridge extension to 2.0\nПопроси пользователя "
                "обновить расширение: ") +
                kPage);
  Json shot = Json::parse(r["c3"]["output"].get<std::string>());
  std::string rel = shot["path"];
  EXPECT_EQ(rel.rfind("screenshots/", 0), 0u) << rel;
  EXPECT_EQ(rel.substr(rel.size() - 5), ".jpeg");
  EXPECT_EQ(r["c4"]["output"], R"({"done":"evaluate"})");
  auto listed = app_->invoke("review_list");
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  EXPECT_EQ(listed.value[0]["rel"], rel);
  auto commands = daemon.commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].json(), (Json{{"action", "navigate"},
                                      {"args", {{"url", "https://example.org/"}, {"group_title", "Покупки"}}},
                                      {"session", "kestrune-" + session_}}));
  EXPECT_EQ(commands[3].json()["args"], (Json{{"code", "document.title"}}));

  // Nothing answers and nothing is installed: the not-installed text, no fallback under "kimi".
  daemon.stop();
  const std::string not_installed =
      std::string(
          "ОШИБКА: Kimi WebBridge не установлен или не запущен. Попроси пользователя поставить его (демон и "
          "расширение для Chrome/Edge) по инструкции ") +
      kPage + " и повторить.";
  events = run_calls({browser("c5", {{"action", "snapshot"}})});
  EXPECT_EQ(results(events)["c5"]["output"], not_installed);

  // Installed: its program is started with "start", and the command goes out again once it answers.
  const auto program = app_->home() / ".kimi-webbridge" / "bin" / "kimi-webbridge";
  const auto marker = tmp_.path() / "started";
  write_text(program, "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n");
  stdfs::permissions(program, stdfs::perms::owner_all);
  std::thread bring_up([&] {
    if (eventually([&] { return stdfs::exists(marker); })) daemon.start();
  });
  events = run_calls({browser("c6", {{"action", "list_tabs"}})});
  bring_up.join();
  EXPECT_EQ(results(events)["c6"]["output"], R"({"done":"list_tabs"})");
  EXPECT_EQ(read_text(marker), "start\n");
}

}  // namespace
}  // namespace kestrune::e2e
