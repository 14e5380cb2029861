// A program killed in the middle of a run (kill -9, a crash, power lost) leaves a log that ends
// inside that run. The next start must not show it as still thinking.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

using namespace std::chrono_literals;

std::string kinds_of(const Json& events) {
  std::string out;
  for (const auto& e : events) {
    out += e.value("kind", "?");
    if (e.contains("interrupted")) out += "(interrupted)";
    out += " ";
  }
  return out;
}

LaunchOptions launch(const std::string& base_url, const stdfs::path& ws) {
  LaunchOptions options;
  options.config_text = model_config(base_url, ws).dump();
  return options;
}

TEST(Crash, ARunCutOffByKillIsShownEndedAfterTheRestart) {
  fakes::ChatServer server;
  TempDir tmp;
  stdfs::path ws = tmp.path() / "ws";
  stdfs::create_directories(ws);
  // The model never gets to answer: its reply would start only after the program is gone.
  server.push_chat(fakes::text_reply("никогда").slow(10min));

  std::string session;
  stdfs::path log;
  {
    Kestrune first(launch(server.base_url(), ws));
    session = first.invoke("get_status").value["session"];
    log = ws / ".kestrune" / "sessions" / (session + ".jsonl");
    auto r = first.invoke("agent_run", {{"task", "Привет"}, {"attachments", Json::array()}, {"mode", "agent"}});
    ASSERT_TRUE(r.ok) << r.error;
    // Other requests (the model list) reach the same server: wait for the chat request itself.
    while (server.requests_to(fakes::kChatPath).empty()) {
      ASSERT_TRUE(server.wait_for_requests(server.requests().size() + 1, 10s)) << "the run asks the model";
    }
    first.kill_hard();
  }
  // The step's own record may or may not have reached the file before the kill.
  const std::string before = kinds_of(read_log(log));
  ASSERT_TRUE(before == "user run_start " || before == "user run_start step_start ") << before;

  server.push_chat(fakes::text_reply("Снова здесь"));
  Kestrune second(launch(server.base_url(), ws));
  EventStream events(second);
  ASSERT_TRUE(events.wait_ready());
  ASSERT_EQ(second.invoke("get_status").value["session"], session) << "the restart opens the same session";

  auto shown = second.invoke("session_log", {{"id", session}});
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(kinds_of(shown.value), before + "run_end(interrupted) ");
  EXPECT_EQ(shown.value.back()["reason"], "error");
  EXPECT_EQ(kinds_of(read_log(log)), before) << "reading the log writes nothing to it";

  // A later run of the session: the cut-off run ends where its process stopped, the new one by itself.
  auto r = second.invoke("agent_run", {{"task", "Ещё раз"}, {"attachments", Json::array()}, {"mode", "agent"}});
  ASSERT_TRUE(r.ok) << r.error;
  auto ends = events.wait_run_ends(1);
  ASSERT_EQ(ends.back()["kind"], "run_end");
  shown = second.invoke("session_log", {{"id", session}});
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(kinds_of(shown.value),
            before + "run_end(interrupted) user run_start step_start assistant run_end ");
  EXPECT_EQ(shown.value.back()["reason"], "done");
}

}  // namespace
}  // namespace kestrune::e2e
