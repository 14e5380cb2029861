// A standard error that nobody reads (a pipe whose reader never reads) never holds a call: the tools'
// reader refuses patterns far over its limit before any library compiles them, and no library writes
// its log there. The real program, a fake model that sends a 64 KB glob of "?" and a 64 KB grep
// pattern, and a pipe on the program's standard error that the test holds open and never reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

TEST(UnreadStandardError, LongPatternsAreRefusedAndTheRunEnds) {
  fakes::ChatServer server;
  TempDir tmp;
  const stdfs::path ws = tmp.path() / "ws";
  stdfs::create_directories(ws);
  // Something to walk, so that a pattern that were compiled would be tried on many names.
  for (int i = 0; i < 200; ++i) write_text(ws / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"), "x\n");
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  LaunchOptions options;
  options.config_text = model_config(server.base_url(), ws).dump();
  options.stderr_fd = err[1];
  auto app = std::make_unique<Kestrune>(options);
  ::close(err[1]);
  EventStream events(*app);
  ASSERT_TRUE(events.wait_ready());

  const std::string glob(64 * 1024, '?');
  const std::string regex(64 * 1024, 'a');
  server.push_chat(fakes::tool_call_reply({
      {"c1", "glob", Json{{"pattern", glob}}.dump()},
      {"c2", "grep", Json{{"pattern", regex}}.dump()},
      {"c3", "grep", Json{{"pattern", "x"}, {"include", glob}}.dump()},
      // At the limit the glob is compiled and run over every name; whatever the library says of it
      // stays off the pipe or is dropped there.
      {"c4", "glob", Json{{"pattern", std::string(4096, '?')}}.dump()},
  }));
  // The long arguments fill the context: it is compacted (one reply) before the answer.
  server.push_chat(fakes::text_reply("Сводка."));
  server.push_chat(fakes::text_reply("Готово."));
  auto started = app->invoke("agent_run", {{"task", "найди"}, {"attachments", Json::array()}, {"mode", "agent"}});
  ASSERT_TRUE(started.ok) << started.error;

  std::vector<std::string> outputs;
  bool answered = false, ended = false;
  const auto run = events.wait_run_ends(1);
  std::string kinds;
  for (const auto& e : run) kinds += e.dump().substr(0, 300) + "\n";
  for (const auto& e : run) {
    if (e["kind"] == "tool_result") outputs.push_back(e["output"]);
    answered = answered || (e["kind"] == "assistant" && e["text"] == "Готово.");
    ended = ended || e["kind"] == "run_end";
  }
  ASSERT_TRUE(ended) << "the run did not end";
  EXPECT_TRUE(answered) << kinds;
  const std::string refused =
      "ОШИБКА: Слишком длинный шаблон: в нём 65536 байт, а принимаются шаблоны не длиннее 4096 байт. Сократи шаблон.";
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(outputs.begin(), outputs.begin() + 3),
            (std::vector<std::string>{refused, refused, refused}));
  auto status = app->invoke("get_status");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(app->terminate(), 0);
  ::close(err[0]);
}

}  // namespace
}  // namespace kestrune::e2e
