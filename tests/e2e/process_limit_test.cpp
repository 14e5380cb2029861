// A script that spends the user's process limit: the program runs as a user of its own under a low
// RLIMIT_NPROC (the limit counts every process and thread of that user, ours included), and the model
// runs a script that forks in a loop. The program answers requests while the script holds the limit,
// the call ends by its time limit or by Stop like any other, and nothing of the script is left once
// the call has ended.
//
// The user is one no other test runs as: the limit counts that user's processes on the whole machine,
// and tests running as nobody in parallel would share it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

constexpr unsigned kUser = 61234;
// Room for the program's own threads and a few processes, small enough that a fork loop fills it fast.
constexpr int kProcessLimit = 48;

struct UserProcess {
  long pid;
  long threads;
};

// The processes whose real user is `uid`, with their thread counts.
std::vector<UserProcess> processes_of(unsigned uid) {
  std::vector<UserProcess> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    const std::string status = read_text(stdfs::path("/proc") / e->d_name / "status");
    auto uid_at = status.find("\nUid:");
    auto threads_at = status.find("\nThreads:");
    if (uid_at == std::string::npos || threads_at == std::string::npos) continue;
    if (std::strtoul(status.c_str() + uid_at + 5, nullptr, 10) != uid) continue;
    out.push_back({pid, std::strtol(status.c_str() + threads_at + 9, nullptr, 10)});
  }
  ::closedir(dir);
  return out;
}

long tasks_of(unsigned uid) {
  long n = 0;
  for (const auto& p : processes_of(uid)) n += p.threads;
  return n;
}

// The user's processes other than `except`, for a failure message.
std::string others_text(unsigned uid, long except) {
  std::string text;
  for (const auto& p : processes_of(uid)) {
    if (p.pid == except) continue;
    std::string cmd = read_text(stdfs::path("/proc") / std::to_string(p.pid) / "cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    text += std::to_string(p.pid) + " " + cmd + "\n";
  }
  return text;
}

// Every process forks again and again; a fork the limit refuses is tried again at once.
constexpr const char* kForkLoop =
    "import os\n"
    "open('started', 'w').close()\n"
    "while True:\n"
    "    try:\n"
    "        os.fork()\n"
    "    except OSError:\n"
    "        pass\n";

TEST(ProcessLimitE2e, AForkLoopThatSpendsTheLimitEndsWithItsCallAndTheProgramStaysUp) {
  fakes::ChatServer server;
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const stdfs::path ws = tmp.path() / "ws";
  stdfs::create_directories(ws);
  ASSERT_EQ(::chown(ws.c_str(), kUser, kUser), 0);
  ASSERT_EQ(others_text(kUser, -1), "") << "the test's user already runs processes";

  Json config = model_config(server.base_url(), ws, {{"permissions", {{"python", "allow"}}}});
  config["python_path"] = "/usr/bin/python3";
  LaunchOptions options;
  options.config_text = config.dump();
  options.run_as = kUser;
  options.wrapper = {"/usr/bin/prlimit", "--nproc=" + std::to_string(kProcessLimit), "--"};
  Kestrune app(options);
  EventStream events(app);
  ASSERT_TRUE(events.wait_ready());
  const std::string session = app.invoke("get_status").value["session"];
  const stdfs::path started = ws / ".kestrune" / "sessions" / session / "out" / "started";

  struct Case {
    const char* name;
    int timeout;  // seconds, as the model gives it
    bool stop;
  };
  const Case cases[] = {{"time limit", 5, false}, {"stop", 600, true}};
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string call = std::string("fork-") + (c.stop ? "stop" : "timeout");
    server.push_chat(fakes::tool_call_reply(
        {{call, "python", Json({{"code", kForkLoop}, {"timeout", c.timeout}}).dump()}}, "Запускаю."));
    // A stopped run asks the model nothing more.
    if (!c.stop) server.push_chat(fakes::text_reply("Готово."));
    std::error_code ec;
    stdfs::remove(started, ec);
    auto run =
        app.invoke("agent_run", {{"task", "запусти"}, {"attachments", Json::array()}, {"mode", "agent"}});
    ASSERT_TRUE(run.ok) << run.error;
    ++runs;
    ASSERT_TRUE(eventually([&] { return stdfs::exists(started); })) << "the script did not start";

    if (c.stop) {
      // The limit is spent: no thread or process of the user can be started now.
      ASSERT_TRUE(eventually([&] { return tasks_of(kUser) >= kProcessLimit; }))
          << "the fork loop never reached the limit: " << tasks_of(kUser) << " tasks";
    }
    // Requests are answered meanwhile, several at once (more than the workers kept ready): statuses,
    // and a command that reads the workspace.
    std::vector<Envelope> answers(8);
    std::vector<std::thread> askers;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      askers.emplace_back([&, i] {
        try {
          answers[i] = app.invoke(i % 2 ? "session_list" : "get_status");
        } catch (const std::exception& e) {
          answers[i].error = e.what();
        }
      });
    }
    for (auto& t : askers) t.join();
    for (const auto& a : answers) ASSERT_TRUE(a.ok) << a.error;
    if (c.stop) {
      auto stopped = app.invoke("agent_stop", {{"session", nullptr}});
      ASSERT_TRUE(stopped.ok) << stopped.error;
    }

    auto agent = events.wait_run_ends(runs);
    std::vector<Json> results;
    std::vector<Json> ends;
    for (const auto& e : agent) {
      if (e["kind"] == "tool_result") results.push_back(e);
      if (e["kind"] == "run_end") ends.push_back(e);
    }
    ASSERT_FALSE(results.empty());
    const std::string output = results.back().value("output", "");
    const std::string interrupted =
        "ОШИБКА: прервано (таймаут " + std::to_string(c.timeout) + " с или остановка)\n";
    EXPECT_EQ(output.rfind(interrupted, 0), 0u) << output;
    if (c.stop) EXPECT_EQ(ends.back()["reason"], "stopped");

    // Nothing of the script is left once its call has ended; the program is still there.
    EXPECT_TRUE(eventually([&] { return others_text(kUser, app.pid()).empty(); }))
        << "left running:\n"
        << others_text(kUser, app.pid());
    EXPECT_FALSE(app.wait_exit(0)) << "the program ended";
    auto after = app.invoke("get_status");
    EXPECT_TRUE(after.ok) << after.error;
  }

  // The program killed outright while the loop holds the limit: its keeper ends the loop all the same,
  // at once rather than round after round behind the forks.
  server.push_chat(fakes::tool_call_reply(
      {{"fork-killed", "python", Json({{"code", kForkLoop}, {"timeout", 600}}).dump()}}, "Запускаю."));
  std::error_code ec;
  stdfs::remove(started, ec);
  auto run = app.invoke("agent_run", {{"task", "запусти"}, {"attachments", Json::array()}, {"mode", "agent"}});
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_TRUE(eventually([&] { return stdfs::exists(started) && tasks_of(kUser) >= kProcessLimit; }))
      << "the fork loop never reached the limit: " << tasks_of(kUser) << " tasks";
  app.kill_hard();
  EXPECT_TRUE(eventually([&] { return others_text(kUser, -1).empty(); }, 10000))
      << "left running:\n" << others_text(kUser, -1);
}

}  // namespace
}  // namespace kestrune::e2e
