// Links planted in a workspace's hidden folder, met by the tools and commands of the real program:
// whatever would act through one is refused with the one text every such refusal gives, and nothing
// where the link leads is created, moved or removed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "session/hidden_folder.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

// The answer with each place in the trash, ".kestrune/trash/<ms>-<n>_NAME", written "trash:NAME": a
// swept entry is named where it now lies.
std::string untrashed(const std::string& text) {
  static const std::regex place(R"(\.kestrune/trash/\d+-\d+_)");
  return std::regex_replace(text, place, "trash:");
}

using namespace std::chrono_literals;

const std::string kToolError = "ОШИБКА: ";

// What lies below `dir`, links not followed: any creation, move, removal or change shows.
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator();
       ++it) {
    const auto rel = it->path().lexically_relative(dir).string();
    const auto st = it->symlink_status();
    if (stdfs::is_symlink(st))
      out[rel] = "link " + stdfs::read_symlink(it->path()).string();
    else if (stdfs::is_directory(st))
      out[rel] = "folder";
    else
      out[rel] = "file " + read_text(it->path());
  }
  return out;
}

class HiddenLinkRefusals : public ::testing::Test {
 protected:
  // A fresh workspace with its own program; the tools the test calls run without asking.
  void start() {
    events_.reset();
    app_.reset();
    tmp_ = std::make_unique<TempDir>();
    ws_ = tmp_->path() / "ws";
    outside_ = tmp_->path() / "outside";
    stdfs::create_directories(ws_);
    stdfs::create_directories(outside_);
    LaunchOptions options;
    options.config_text =
        model_config(server_.base_url(), ws_,
                     {{"permissions",
                       {{"delete", "allow"}, {"write", "allow"}, {"memory", "allow"}, {"python", "allow"}}},
                      {"python_path", "/usr/bin/python3"}})
            .dump();
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    ASSERT_TRUE(events_->wait_ready());
    session_ = app_->invoke("get_status").value["session"];
    sandbox_ = ws_ / ".kestrune" / "sessions" / session_;
  }

  // The interpreter is looked for in the background at start: true once the program has found it.
  bool python_found() {
    for (int i = 0; i < 1800; ++i) {
      Json status = app_->invoke("get_status").value;
      const Json& setup = status["py_setup"];
      if (!(setup.is_object() && setup.value("state", "") == "running") &&
          status["python"]["path"].is_string())
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // One run in which the model makes `calls` (id, tool, arguments) at once; gives each call's output.
  std::map<std::string, std::string> run_calls(const std::vector<fakes::ScriptedCall>& calls) {
    server_.push_chat(fakes::tool_call_reply(calls));
    server_.push_chat(fakes::text_reply("Готово."));
    auto started =
        app_->invoke("agent_run", {{"task", "сделай"}, {"attachments", Json::array()}, {"mode", "agent"}});
    EXPECT_TRUE(started.ok) << started.error;
    std::map<std::string, std::string> outputs;
    for (const auto& e : events_->wait_run_ends(++runs_, 60000)) {
      if (e["kind"] == "tool_result") outputs[e["call_id"]] = e["output"];
    }
    return outputs;
  }

  fakes::ChatServer server_;
  std::unique_ptr<TempDir> tmp_;
  stdfs::path ws_, outside_, sandbox_;
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::string session_;
  std::size_t runs_ = 0;
};

// A session's sandbox, or its out folder, a link to a folder elsewhere that holds a file of the name
// the model would delete: the run is refused before it starts, with the link's place, and neither the
// file there nor the user's own file of that name moves.
TEST_F(HiddenLinkRefusals, DeleteThroughALinkAtASessionOrItsOutFolderMovesNothing) {
  struct Case {
    std::string link;  // below the session's sandbox ("": the sandbox itself)
    std::string held;  // where the file lies below the folder outside
  };
  const Case cases[] = {{"", "out/important.txt"}, {"out", "important.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("link at sessions/<id>/" + c.link);
    runs_ = 0;
    start();
    write_text(outside_ / c.held, "kept elsewhere");
    write_text(ws_ / "important.txt", "the user's own");
    // In place of what the program may have made there already.
    const stdfs::path place = c.link.empty() ? sandbox_ : sandbox_ / c.link;
    stdfs::remove_all(place);
    stdfs::create_directories(place.parent_path());
    stdfs::create_directory_symlink(outside_, place);
    const auto outside_before = snapshot(outside_);

    // The session is in trouble as its list row says: a run is refused before any tool could delete or
    // write through the link, with the link's place.
    auto started =
        app_->invoke("agent_run", {{"task", "сделай"}, {"attachments", Json::array()}, {"mode", "agent"}});
    EXPECT_FALSE(started.ok);
    EXPECT_NE(started.error.find("«" + place.string() + "»"), std::string::npos) << started.error;
    EXPECT_EQ(snapshot(outside_), outside_before);
    EXPECT_EQ(read_text(ws_ / "important.txt"), "the user's own");
    const stdfs::path trash = ws_ / ".kestrune" / "trash";
    EXPECT_TRUE(!stdfs::exists(trash) || stdfs::is_empty(trash));
  }
}

// A link where a folder of the out folder, the workspace's memory file or a session's pin marker is
// to be: each refusal says what the others say, with the place it met, and leaves the link's target
// alone.
TEST_F(HiddenLinkRefusals, ALinkAnywhereInTheHiddenFolderIsRefusedWithTheOneText) {
  start();
  write_text(outside_ / "notes.md", "- not the workspace's memory\n");
  write_text(outside_ / "pinned", "");
  const stdfs::path sub = sandbox_ / "out" / "sub", memory = ws_ / ".kestrune" / "memory.md",
                    pin = ws_ / ".kestrune" / "sessions" / (session_ + ".pin");
  stdfs::create_directories(sub.parent_path());
  stdfs::create_directory_symlink(outside_, sub);
  stdfs::create_symlink(outside_ / "notes.md", memory);
  stdfs::create_symlink(outside_ / "pinned", pin);
  const auto outside_before = snapshot(outside_);

  auto outputs = run_calls({{"c1", "write", R"({"path":"sub/x.txt","content":"x"})"},
                            {"c2", "memory", R"({"action":"save","scope":"workspace","text":"урок"})"}});
  auto pinned = app_->invoke("session_pin", {{"id", session_}, {"pinned", true}});
  struct Case {
    std::string what, answer;
    stdfs::path place;
  };
  const Case cases[] = {
      {"write below a folder that is a link", outputs["c1"], sub},
      {"memory saved into a link", outputs["c2"], memory},
      {"pin onto a link", pinned.ok ? "ok" : kToolError + pinned.error, pin},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, kToolError + session::hidden_folder_error(c.place, ELOOP)) << c.what;
  EXPECT_EQ(snapshot(outside_), outside_before);
}

// A link where the session's sandbox keeps its prepared copies (its out folder, which refuses the run
// at once, or a folder deeper in it): the file tools neither show what lies where it leads as the sandbox version nor fall back to
// the user's file, and a python call, whose script would write through it, moves the link itself into
// the trash before anything runs and names it. Nothing where the link leads changes.
TEST_F(HiddenLinkRefusals, ALinkInTheSandboxIsNeitherReadNorWrittenThrough) {
  struct Case {
    std::string link;    // below the session's sandbox
    std::string folder;  // the folder below the out folder that holds the copy
    std::string held;    // where the copy lies below the folder outside
  };
  const Case cases[] = {{"out", "", "secret.txt"}, {"out/sub/deeper", "sub/deeper", "secret.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("link at sessions/<id>/" + c.link);
    runs_ = 0;
    start();
    ASSERT_TRUE(python_found());
    write_text(outside_ / c.held, "outside text");
    const std::string rel = c.folder.empty() ? "secret.txt" : c.folder + "/secret.txt";
    write_text(ws_ / rel, "the user's own");
    const stdfs::path place = sandbox_ / c.link;
    stdfs::remove_all(place);
    stdfs::create_directories(place.parent_path());
    stdfs::create_directory_symlink(outside_, place);
    const auto outside_before = snapshot(outside_);

    if (c.link == "out") {
      // The out folder itself a link: the session is in trouble, and a run is refused before it starts
      // with what the list says (its place and way out), so nothing is written through it.
      auto started =
          app_->invoke("agent_run", {{"task", "сделай"}, {"attachments", Json::array()}, {"mode", "agent"}});
      EXPECT_FALSE(started.ok);
      EXPECT_TRUE(started.error.starts_with(session::hidden_folder_error(place, ELOOP))) << started.error;
      EXPECT_EQ(snapshot(outside_), outside_before);
      EXPECT_EQ(read_text(ws_ / rel), "the user's own");
      continue;
    }
    const Json path = {{"path", rel}};
    auto outputs = run_calls({
        {"c1", "read", path.dump()},
        {"c2", "list", Json{{"path", c.folder}}.dump()},
        {"c3", "edit", Json{{"path", rel}, {"old_string", "text"}, {"new_string", "x"}}.dump()},
        {"c4", "python",
         Json{{"code", "import os\nos.makedirs('" + (c.folder.empty() ? std::string(".") : c.folder) +
                           "', exist_ok=True)\nopen('" + rel + "', 'w').write('x')\n"}}
             .dump()},
    });
    const std::string refused = kToolError + session::hidden_folder_error(sandbox_ / c.link, ELOOP);
    for (const char* id : {"c1", "c2", "c3"}) EXPECT_EQ(outputs[id], refused) << id;
    // The python call, last in the turn, moves the link itself into the trash before its script runs,
    // names it, and the script writes into the sandbox.
    EXPECT_TRUE(outputs["c4"].starts_with("exit 0\nфайлы в песочнице (уже читаются относительными путями): " +
                                          rel + "\n"))
        << outputs["c4"];
    EXPECT_NE(untrashed(outputs["c4"]).find("убраны в корзину ссылки из песочницы (ссылки в песочнице не "
                                            "принимаются; то, на что они указывали, не тронуто): trash:" +
                                            stdfs::path(c.link).filename().string() + "\n"),
              std::string::npos)
        << outputs["c4"];
    EXPECT_EQ(read_text(sandbox_ / "out" / rel), "x");
    EXPECT_EQ(snapshot(outside_), outside_before);
    EXPECT_EQ(read_text(ws_ / rel), "the user's own");
  }
}

}  // namespace
}  // namespace kestrune::e2e
