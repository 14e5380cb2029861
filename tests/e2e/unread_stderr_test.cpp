// A standard error that nobody reads (a pipe whose reader never reads) never holds a call: the tools'
// reader refuses patterns far over its limit before any library compiles them, and no library writes
// its log there. The real program, a fake model that sends a 64 KB glob of "?" and a 64 KB grep
// pattern, and a pipe on the program's standard error that the test holds open and never reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

extern char** environ;

namespace kestrune::e2e {
namespace {

TEST(UnreadStandardError, LongPatternsAreRefusedAndTheRunEnds) {
  fakes::ChatServer server;
  TempDir tmp;
  const stdfs::path ws = tmp.path() / "ws";
  stdfs::create_directories(ws);
  // Something to walk, so that a pattern that were compiled would be tried on many names.
  for (int i = 0; i < 200; ++i)
    write_text(ws / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"), "x\n");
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
  // The refused arguments are kept cut, so they do not fill the context: the next reply is the answer.
  server.push_chat(fakes::text_reply("Готово."));
  auto started =
      app->invoke("agent_run", {{"task", "найди"}, {"attachments", Json::array()}, {"mode", "agent"}});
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
      "ОШИБКА: Слишком длинный шаблон: в нём 65536 байт, а принимаются шаблоны не длиннее 4096 байт. Сократи "
      "шаблон.";
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(outputs.begin(), outputs.begin() + 3),
            (std::vector<std::string>{refused, refused, refused}));
  auto status = app->invoke("get_status");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(app->terminate(), 0);
  ::close(err[0]);
}

// Everything that arrives on `fd` until `stop`, read on a thread of its own.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Drain() {
    stop_ = true;
    thread_.join();
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  void run() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }
  int fd_;
  std::mutex mutex_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The launcher's standard error (and its standard output, `2>&1`) is a pipe or a socket it shares
// with its other commands. The program, run as root or as an ordinary user, to its end or refusing
// its arguments at once, writes its lines there and leaves the shared description as it found it:
// no O_NONBLOCK, and a long output the launcher writes afterwards arrives whole.
TEST(UnreadStandardError, TheLaunchersDescriptorIsAsItWasAfterTheProgram) {
  struct Case {
    std::string name;
    bool socket;
    std::optional<unsigned> run_as;
    bool refused;  // started with an argument it does not know: it says so on standard error and ends
  };
  std::string expected_seq;
  for (int i = 1; i <= 300000; ++i) expected_seq += std::to_string(i) + "\n";
  for (const Case& c :
       {Case{"a pipe, a run to its end", false, {}, false},
        Case{"a socket, a run to its end", true, {}, false},
        Case{"a pipe of root's, the program as nobody, refused arguments", false, 65534u, true},
        Case{"a socket, refused arguments", true, {}, true}}) {
    SCOPED_TRACE(c.name);
    int ends[2];
    if (c.socket)
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    else
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // ends[0] is read by the test, ends[1] is the launcher's: what the program is given.
    const int given = ends[1];
    auto drain = std::make_unique<Drain>(ends[0]);
    const int flags_before = ::fcntl(given, F_GETFL);
    {
      LaunchOptions options;
      options.headless = false;  // no display: it runs headless and prints its start line to stdout
      options.port = free_port();
      options.run_as = c.run_as;
      options.stderr_fd = given;
      // `2>&1`: standard output is the same description as standard error.
      options.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 1>&2"};
      if (c.refused) options.extra_args = {"--no-such-option"};
      std::unique_ptr<Kestrune> app;
      try {
        app = std::make_unique<Kestrune>(options);
      } catch (const std::runtime_error& e) {
        EXPECT_TRUE(c.refused) << e.what();
      }
      if (app) {
        EXPECT_EQ(app->terminate(), 0);
      }
      EXPECT_EQ(app == nullptr, c.refused);
    }
    const std::string said = c.refused ? "kestrune: " : "Kestrune: http://127.0.0.1:";
    EXPECT_TRUE(eventually([&] { return drain->text().find(said) != std::string::npos; })) << drain->text();

    const int flags_after = ::fcntl(given, F_GETFL);
    EXPECT_EQ(flags_after & O_NONBLOCK, 0);
    EXPECT_EQ(flags_after, flags_before);
    // The launcher's next command writes through the same descriptor.
    pid_t pid = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, given, STDOUT_FILENO);
    char* argv[] = {const_cast<char*>("seq"), const_cast<char*>("1"), const_cast<char*>("300000"), nullptr};
    ASSERT_EQ(::posix_spawnp(&pid, "seq", &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(eventually([&] { return drain->text().size() >= expected_seq.size(); }));
    const std::string got = drain->text();
    ASSERT_GE(got.size(), expected_seq.size());
    EXPECT_TRUE(got.ends_with(expected_seq)) << "arrived: " << got.size() << " bytes";
    drain.reset();
    ::close(ends[0]);
    ::close(ends[1]);
  }
}

}  // namespace
}  // namespace kestrune::e2e
