// A session whose scripts leave links and second names in its sandbox, worked in as a user would, with
// the real program and the real interpreter: a virtual environment made by one call, more calls,
// a restart with links planted meanwhile, rejecting all the review lists, deleting a link, and
// deleting the session. Nothing refuses, nothing outside changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kLinksCleared =
    "убраны в корзину ссылки из песочницы (ссылки в песочнице не принимаются; то, на что они указывали, "
    "не тронуто): ";

// The answer with each place in the trash, ".kestrune/trash/<ms>-<n>_NAME", written "trash:NAME": a
// swept entry is named where it now lies.
std::string untrashed(const std::string& text) {
  static const std::regex place(R"(\.kestrune/trash/\d+-\d+_)");
  return std::regex_replace(text, place, "trash:");
}

// What lies below `dir`, links not followed: kind and content of each entry.
std::map<std::string, std::string> tree_of(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator();
       ++it) {
    const auto st = it->symlink_status();
    out[it->path().lexically_relative(dir).string()] = stdfs::is_symlink(st) ? "link"
                                                       : stdfs::is_directory(st)
                                                           ? "folder"
                                                           : "file " + read_text(it->path());
  }
  return out;
}

class PythonSandboxLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.path() / "ws";
    outside_ = tmp_.path() / "outside";
    stdfs::create_directories(ws_);
    write_text(outside_ / "secret.txt", "outside text");
  }

  // A start of the program on the workspace; the tools the test calls run without asking.
  void start() {
    events_.reset();
    app_.reset();
    runs_ = 0;
    LaunchOptions options;
    options.config_text = model_config(server_.base_url(), ws_,
                                       {{"permissions", {{"delete", "allow"}, {"python", "allow"}}},
                                        {"python_path", "/usr/bin/python3"}})
                              .dump();
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    ASSERT_TRUE(events_->wait_ready());
  }

  std::string session() { return app_->invoke("get_status").value["session"]; }

  // One run in which the model makes one call; gives its output.
  std::string call(const std::string& tool, const Json& args) {
    server_.push_chat(fakes::tool_call_reply({{"c1", tool, args.dump()}}));
    server_.push_chat(fakes::text_reply("Готово."));
    auto started =
        app_->invoke("agent_run", {{"task", "сделай"}, {"attachments", Json::array()}, {"mode", "agent"}});
    EXPECT_TRUE(started.ok) << started.error;
    std::string output = "(no tool result)";
    for (const auto& e : events_->wait_run_ends(++runs_, 120000)) {
      if (e["kind"] == "tool_result" && e["call_id"] == "c1") output = e["output"];
    }
    return output;
  }
  std::string python(const std::string& code) { return call("python", {{"code", code}}); }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_, outside_;
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::size_t runs_ = 0;
};

TEST_F(PythonSandboxLinks, ASessionWithAVirtualEnvironmentKeepsWorkingAcrossARestart) {
  start();
  const std::string id = session();
  const stdfs::path sandbox = ws_ / ".kestrune" / "sessions" / id;
  const auto outside_before = tree_of(outside_);

  // The environment's lib64 link goes to the trash at once; the call succeeds and says so.
  std::string made = python("import venv\nvenv.create('env')\nprint('made')\n");
  EXPECT_TRUE(made.starts_with("exit 0\n")) << made;
  EXPECT_NE(untrashed(made).find(kLinksCleared + "trash:lib64\n"), std::string::npos) << made;
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(sandbox / "out" / "env" / "lib64")));

  std::string next = python("open('after.txt', 'w').write('a')\n");
  EXPECT_TRUE(next.starts_with("exit 0\nфайлы в песочнице (уже читаются относительными путями): after.txt\n"))
      << next;

  // Links and a second name planted while the program is not running.
  app_->terminate();
  stdfs::create_directory_symlink(outside_, sandbox / "out" / "planted");
  stdfs::create_symlink(outside_ / "secret.txt", sandbox / "run" / "planted.py");
  ASSERT_EQ(::link((outside_ / "secret.txt").c_str(), (sandbox / "out" / "second.txt").c_str()), 0);
  start();
  ASSERT_EQ(session(), id);

  std::string again =
      python("import os\nos.makedirs('planted', exist_ok=True)\nopen('planted/x.txt', 'w').write('x')\n");
  EXPECT_TRUE(
      again.starts_with("exit 0\nфайлы в песочнице (уже читаются относительными путями): planted/x.txt\n"))
      << again;
  EXPECT_NE(untrashed(again).find(kLinksCleared + "trash:planted, trash:planted.py\n"), std::string::npos) << again;
  EXPECT_NE(
      untrashed(again).find("жёсткой ссылкой (такой файл не принимается: через него изменился бы файл в другом месте): "
                            "trash:second.txt\n"),
      std::string::npos)
      << again;
  EXPECT_EQ(read_text(sandbox / "out" / "planted" / "x.txt"), "x");

  // Rejecting everything the review lists leaves a session whose scripts still run.
  auto listed = app_->invoke("review_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  Json items = Json::array();
  for (const auto& item : listed.value) items.push_back(item["rel"]);
  EXPECT_FALSE(items.empty());
  auto rejected = app_->invoke("review_reject", {{"items", items}});
  ASSERT_TRUE(rejected.ok) << rejected.error;
  EXPECT_EQ(python("print('still here')\n"), "exit 0\n--- stdout ---\nstill here\n");

  // A link standing where the model deletes goes to the trash itself; what it leads to stays.
  stdfs::create_symlink(outside_ / "secret.txt", sandbox / "out" / "pl.txt");
  std::string deleted = call("delete", {{"path", "pl.txt"}});
  EXPECT_TRUE(deleted.starts_with("pl.txt перемещён в корзину (из песочницы): ")) << deleted;
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(sandbox / "out" / "pl.txt")));

  auto fresh = app_->invoke("session_new");
  ASSERT_TRUE(fresh.ok) << fresh.error;
  auto removed = app_->invoke("session_delete", {{"id", id}});
  EXPECT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(tree_of(outside_), outside_before);
  EXPECT_EQ(read_text(outside_ / "secret.txt"), "outside text");
}

}  // namespace
}  // namespace kestrune::e2e
