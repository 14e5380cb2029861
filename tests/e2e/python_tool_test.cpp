// The python tool inside a real run: the model calls it through the fake chat server, the script runs on
// the program's Python environment, and what it printed and wrote comes back to the model and the review.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

using namespace std::chrono_literals;

// The environment archive scripts/make-pyenv puts beside the program, when it has been built.
stdfs::path resource_dir() {
  // Resources are looked up in the folder that holds the binary KESTRUNE_BINARY names; the archive
  // check below looks there too.
  return stdfs::path(KESTRUNE_BINARY).parent_path();
}
// Tests branch on this. Without the archive they run on /usr/bin/python3 and skip the check that
// the interpreter's source is "bundled".
bool archive_built() {
  return stdfs::exists(resource_dir() / "pyenv.tar.gz");
}

class PythonToolE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(ws_);
    stdfs::create_directories(proj_);
    // canonical needs the folders to exist, so this must come after create_directories. The
    // resolved paths make ws_ and proj_ match, byte for byte, the paths the program puts into
    // KESTRUNE_WORKSPACE and KESTRUNE_PROJECTS.
    ws_ = stdfs::canonical(ws_);
    proj_ = stdfs::canonical(proj_);
  }

  void start() {
    // One project, "acme", is connected at proj_, and the python permission is set to "allow",
    // since every test here has the model call the tool.
    Json config = model_config(server_.base_url(), ws_,
                               {{"project_folders", Json::array({{{"id", "acme"}, {"path", proj_.string()}}})},
                                {"permissions", {{"python", "allow"}}}});
    LaunchOptions options;
    // The real environment when it is built; the machine's interpreter otherwise.
    if (archive_built()) {
      // Pointing the resource folder at the archive makes the program's own environment the
      // interpreter, which the first test checks as the source "bundled".
      options.env["KESTRUNE_RESOURCE_DIR"] = resource_dir().string();
    } else {
      config["python_path"] = "/usr/bin/python3";
    }
    options.config_text = config.dump();
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    // The order matters: the stream must be ready before polling, and session_ is read only after
    // Python is found, because sandbox_out() depends on it.
    ASSERT_TRUE(events_->wait_ready());
    ASSERT_TRUE(wait_for_python());
    session_ = app_->invoke("get_status").value["session"];
  }

  // The set-up runs in the background at start; runs wait until it has found an interpreter.
  bool wait_for_python() {
    // Polls every 50ms for at most 90s, so up to about 1800 get_status calls before the test
    // fails.
    auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      Json status = app_->invoke("get_status").value;
      const Json& setup = status["py_setup"];
      // A missing or non-object py_setup counts as not running; only an object whose state is
      // "running" holds the loop.
      bool running = setup.is_object() && setup.value("state", "") == "running";
      // Both conditions are needed. A set-up that has ended without a path string keeps the loop
      // going until the deadline, and then the test fails.
      if (!running && status["python"]["path"].is_string()) {
        python_ = status["python"];
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no Python interpreter was detected";
    return false;
  }

  Envelope run(const std::string& task) {
    // The tests check only that the run was accepted; its end is awaited separately through
    // wait_run_end.
    return app_->invoke("agent_run", {{"task", task}, {"attachments", Json::array()}, {"mode", "agent"}});
  }

  std::vector<Json> agent_events() {
    std::vector<Json> out;
    for (const auto& f : events_->wait_frames(0, 0)) {
      // Only "agent" frames are kept, with their data parsed as JSON; every other event is
      // dropped.
      if (f.event == "agent") out.push_back(Json::parse(f.data));
    }
    return out;
  }

  static std::vector<Json> of_kind(const std::vector<Json>& events, const std::string& kind) {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }

  std::vector<Json> wait_run_end() { return events_->wait_run_ends(1, 60000); }

  // The result the model was given for a call, as the next chat request carries it.
  std::string tool_message(const std::string& call_id) {
    // Scans every chat request in order and returns the first match. A missing result yields a
    // readable sentinel text, so EXPECT_EQ fails with a message instead of throwing.
    for (const auto& req : server_.requests_to(fakes::kChatPath)) {
      for (const auto& m : req.json().value("messages", Json::array())) {
        if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) return m["content"];
      }
    }
    return "(no tool message for " + call_id + ")";
  }

  // The scripts' working folder. The second test checks that os.getcwd() equals KESTRUNE_OUTPUT,
  // which is this path.
  stdfs::path sandbox_out() const { return ws_ / ".kestrune" / "sessions" / session_ / "out"; }

  fakes::ChatServer server_;
  TempDir tmp_;
  // tmp_ is declared before ws_ and proj_, so it is built first and their initialisers can use its
  // path.
  stdfs::path ws_ = tmp_.path() / "ws";
  stdfs::path proj_ = tmp_.path() / "acme";
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::string session_;
  Json python_;
};

TEST_F(PythonToolE2e, OutputsExitAndWrittenFilesReachTheModelAndTheReview) {
  start();
  if (archive_built()) EXPECT_EQ(python_["source"], "bundled") << python_.dump();
  // With b = 2 + 4, the script prints "сумма b: 6". It reads this file through KESTRUNE_WORKSPACE
  // because its working folder is the sandbox.
  write_text(ws_ / "data.csv", "a,b\n1,2\n3,4\n");
  const std::string analyse =
      "import os, sys\n"
      "import pandas as pd\n"
      "df = pd.read_csv(os.path.join(os.environ['KESTRUNE_WORKSPACE'], 'data.csv'))\n"
      "os.makedirs('charts', exist_ok=True)\n"
      "df.sum().to_csv('charts/sum.csv')\n"
      "print('сумма b:', df['b'].sum())\n"
      "sys.stderr.write('предупреждение\\n')\n";
  // Prints "half" and then exits with code 3. The expected text has no files line and no stderr
  // section, because the script writes neither.
  const std::string failing = "import sys\nprint('half')\nsys.exit(3)\n";
  // Two calls in one reply, then a text reply that ends the run, so exactly two tool_result events
  // are expected.
  server_.push_chat(fakes::tool_call_reply({{"c1", "python", Json({{"code", analyse}}).dump()},
                                            {"c2", "python", Json({{"code", failing}}).dump()}},
                                           "Считаю."));
  server_.push_chat(fakes::text_reply("Готово."));
  ASSERT_TRUE(run("посчитай").ok);
  auto events = wait_run_end();

  EXPECT_EQ(tool_message("c1"),
            "exit 0\nфайлы в песочнице (уже читаются относительными путями): charts/sum.csv\n"
            "--- stdout ---\nсумма b: 6\n--- stderr ---\nпредупреждение\n");
  EXPECT_EQ(tool_message("c2"), "ОШИБКА: exit 3\n--- stdout ---\nhalf\n");
  auto results = of_kind(events, "tool_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["ok"], true);
  EXPECT_EQ(results[1]["ok"], false);

  auto listed = app_->invoke("review_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  EXPECT_EQ(listed.value[0]["rel"], "charts/sum.csv");
  // The chart went to the sandbox, not the workspace; it only waits in review as charts/sum.csv.
  EXPECT_FALSE(stdfs::exists(ws_ / "charts"));
}

TEST_F(PythonToolE2e, ScriptsSeeTheirVariablesAndAMissingFileGetsTheHint) {
  start();
  const std::string probe =
      "import json, os\n"
      "names = ['KESTRUNE_WORKSPACE', 'KESTRUNE_PROJECTS', 'KESTRUNE_OUTPUT', 'KESTRUNE_THEME',\n"
      "         'PYTHONIOENCODING', 'MPLBACKEND', 'KESTRUNE_PROJECT', 'KESTRUNE_PROJECT_ID']\n"
      "print(json.dumps({n: os.environ.get(n) for n in names}))\n"
      "print(os.getcwd() == os.environ['KESTRUNE_OUTPUT'])\n"
      "open('сводка.csv')\n";
  // The same probe runs twice, the second time with the project "acme". The cases below expect a
  // KESTRUNE_OUTPUT ending in "@projects/acme" and both project variables set for that call only.
  server_.push_chat(fakes::tool_call_reply({{"c1", "python", Json({{"code", probe}}).dump()},
                                            {"c2", "python", Json({{"code", probe}, {"project", "acme"}}).dump()}},
                                           "Проверяю."));
  server_.push_chat(fakes::text_reply("Готово."));
  ASSERT_TRUE(run("проверь").ok);
  wait_run_end();

  const std::string hint =
      "подсказка: текущая папка — песочница; файлы, созданные тобой раньше в этой задаче, лежат здесь и читаются "
      "относительными путями (или через KESTRUNE_OUTPUT). Входные файлы пользователя читай через "
      "os.path.join(os.environ['KESTRUNE_WORKSPACE'], '<имя>'). Не переписывай файл заново из-за того, что он ещё "
      "не принят пользователем.\n";
  const std::string projects = Json({{"acme", proj_.string()}}).dump();
  struct Case {
    const char* call;
    stdfs::path output;
    Json project;
    Json project_id;
  };
  // nullptr matches JSON null: os.environ.get returns None for a variable that is absent, and
  // json.dumps writes null.
  const Case cases[] = {
      {"c1", sandbox_out(), nullptr, nullptr},
      {"c2", sandbox_out() / "@projects" / "acme", proj_.string(), "acme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    std::string text = tool_message(c.call);
    // The final open of a missing file raises FileNotFoundError, so both calls end with exit 1 and
    // this head.
    const std::string head = "ОШИБКА: exit 1\n--- stdout ---\n";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    // The JSON dump is the first stdout line; the 5 characters after its newline are the second
    // print, "True\n".
    auto line_end = text.find('\n', head.size());
    Json seen = Json::parse(text.substr(head.size(), line_end - head.size()));
    EXPECT_EQ(seen, (Json{{"KESTRUNE_WORKSPACE", ws_.string()},
                          {"KESTRUNE_PROJECTS", projects},
                          {"KESTRUNE_OUTPUT", c.output.string()},
                          {"KESTRUNE_THEME", "system"},
                          {"PYTHONIOENCODING", "utf-8"},
                          {"MPLBACKEND", "Agg"},
                          {"KESTRUNE_PROJECT", c.project},
                          {"KESTRUNE_PROJECT_ID", c.project_id}}));
    EXPECT_EQ(text.substr(line_end + 1, 5), "True\n");
    EXPECT_NE(text.find("--- stderr ---\nTraceback"), std::string::npos) << text;
    EXPECT_NE(text.find("FileNotFoundError"), std::string::npos) << text;
    ASSERT_GE(text.size(), hint.size());
    // The hint comes last, after the traceback, for this missing-file failure.
    EXPECT_EQ(text.substr(text.size() - hint.size()), hint);
  }
}

TEST_F(PythonToolE2e, StopEndsALongScript) {
  start();
  // The mark comes after the printed line, so that the line is in the pipe once the mark is seen.
  const std::string slow =
      "import time\nprint('working', flush=True)\nopen('started', 'w').close()\ntime.sleep(100)\n";
  server_.push_chat(fakes::tool_call_reply({{"c1", "python", Json({{"code", slow}}).dump()}}));
  // The default reply would only serve a second chat request. The assertion below that exactly one
  // request was made shows that the stop ended the run without asking the model again.
  server_.set_chat_default(fakes::text_reply("не должно понадобиться"));
  ASSERT_TRUE(run("долгая работа").ok);
  // "started" appears only after "working" has been flushed, so stdout must already hold that line
  // when the stop comes.
  ASSERT_TRUE(eventually([&] { return stdfs::exists(sandbox_out() / "started"); }));

  auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_->invoke("agent_stop", {{"session", nullptr}}).ok);
  auto events = wait_run_end();
  // The script sleeps for 100s; ending within 20s shows that the stop cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 20s);
  auto results = of_kind(events, "tool_result");
  ASSERT_EQ(results.size(), 1u);
  // Even when interrupted, the output lists the sandbox file "started" and the stdout captured so
  // far.
  EXPECT_EQ(results[0]["output"],
            "ОШИБКА: прервано (таймаут 120 с или остановка)\nфайлы в песочнице (уже читаются относительными "
            "путями): started\n--- stdout ---\nworking\n");
  EXPECT_EQ(of_kind(events, "run_end")[0]["reason"], "stopped");
  EXPECT_EQ(server_.requests_to(fakes::kChatPath).size(), 1u);
}

TEST_F(PythonToolE2e, LibraryScriptRunForAProjectIsRecordedInItsAgentsMd) {
  write_text(ws_ / "scripts" / "count.py",
             "import os\nprint(len(os.listdir(os.environ['KESTRUNE_PROJECT'])), 'файлов')\n"
             "open('count.txt', 'w').write('ok')\n");
  // a.txt is the project's only entry, so the first call prints "1 файлов". count.txt waits in the
  // sandbox (see the review listing below), so the second call's 2 comes from a.txt plus the
  // AGENTS.md recorded after the first call.
  write_text(proj_ / "a.txt", "a");
  start();
  const std::string args = Json({{"script", "scripts/count.py"}, {"project", "acme"}}).dump();
  server_.push_chat(fakes::tool_call_reply({{"c1", "python", args}}));
  server_.push_chat(fakes::tool_call_reply({{"c2", "python", args}}));
  server_.push_chat(fakes::text_reply("Готово."));
  ASSERT_TRUE(run("посчитай файлы проекта").ok);
  wait_run_end();

  EXPECT_EQ(tool_message("c1"),
            "exit 0\nфайлы в песочнице (уже читаются относительными путями): count.txt\n"
            "для инструментов файлов (read, edit, delete): @projects/acme/count.txt\n--- stdout ---\n1 файлов\n");
  EXPECT_EQ(tool_message("c2"),
            "exit 0\nфайлы в песочнице (уже читаются относительными путями): count.txt\n"
            "для инструментов файлов (read, edit, delete): @projects/acme/count.txt\n--- stdout ---\n2 файлов\n");
  std::string agents = read_text(proj_ / "AGENTS.md");
  std::string entry = "Используемый скрипт библиотеки: `" + (ws_ / "scripts" / "count.py").string() + "`.";
  EXPECT_NE(agents.find(entry), std::string::npos) << agents;
  // The first and last positions match, so the entry appears exactly once even though the script
  // ran twice.
  EXPECT_EQ(agents.find(entry), agents.rfind(entry)) << agents;

  auto listed = app_->invoke("review_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  // Both calls write the same sandbox path, so review lists a single entry.
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  EXPECT_EQ(listed.value[0]["rel"], "@projects/acme/count.txt");
}

}  // namespace
}  // namespace kestrune::e2e
