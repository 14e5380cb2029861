#include "tools/python/python_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "test_support.hpp"

namespace kestrune::tools::python {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using json::Json;
using kestrune::testing::names_in;
using kestrune::testing::ScopedEnv;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;

constexpr const char* kInterpreter = "/usr/bin/python3";

std::string answer(const Result<std::string>& r) {
  return r ? *r : "ОШИБКА: " + r.error();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A workspace "ws" with one connected folder "acme" beside it, a session sandbox and the real
// interpreter.
class PythonTool : public ::testing::Test {
 protected:
  void SetUp() override {
    base = stdfs::canonical(tmp.path());
    ws = base / "ws";
    proj = base / "proj";
    stdfs::create_directories(ws);
    stdfs::create_directories(proj);
    workspace.root = ws;
    workspace.projects = {{"acme", proj.string()}};
    workspace.session = "S1";
    out = session::sandbox_out_dir(workspace);
  }

  ToolContext context() {
    return ToolContext{workspace, skills, "S1", memory, "dark", stop, python, std::nullopt, std::nullopt};
  }
  Result<std::string> call(const Json& args) { return python_execute(context(), args); }
  Result<std::string> run_code(const std::string& code, Json extra = Json::object()) {
    extra["code"] = code;
    return call(extra);
  }
  void write_file(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    spit(path, text);
  }

  TempDir tmp;
  stdfs::path base, ws, proj, out;
  session::WorkspaceContext workspace;
  state::Skills skills;
  state::MemoryPaths memory{"/nonexistent/MEMORY.md", std::nullopt};
  std::atomic<bool> stop{false};
  std::optional<stdfs::path> python = stdfs::path(kInterpreter);
};

TEST(PythonTimeout, ArgumentGivesTheLimitInSeconds) {
  struct Case {
    Json timeout;
    std::uint64_t seconds;
  } cases[] = {{0, 5},    {3, 5},     {5, 5},       {601, 600},     {100000, 600}, {"30", 30}, {" +30 ", 30},
               {-3, 120}, {2.5, 120}, {"abc", 120}, {nullptr, 120}, {true, 120},   {"-3", 120}};
  for (const auto& c : cases) {
    EXPECT_EQ(python_timeout_seconds(Json{{"timeout", c.timeout}}), c.seconds) << c.timeout.dump();
  }
  EXPECT_EQ(python_timeout_seconds(Json::object()), 120u);
}

TEST(PythonProjectsJson, CompactObjectInByteOrder) {
  EXPECT_EQ(projects_json({}), "{}");
  EXPECT_EQ(projects_json({{"b", "/x y"}, {"a", "/q\"uote\\"}, {"B", "/upper"}}),
            R"({"B":"/upper","a":"/q\"uote\\","b":"/x y"})");
}

TEST_F(PythonTool, SilentScriptAnswersExactlyItsExit) {
  EXPECT_EQ(answer(run_code("x = 1\n")), "exit 0\n");
}

TEST_F(PythonTool, EndingsOtherThanZeroAreFailures) {
  struct Case {
    const char* code;
    std::string text;
  } cases[] = {
      {"import sys; print('partial'); sys.exit(3)", "ОШИБКА: exit 3\n--- stdout ---\npartial\n"},
      {"import os, signal; os.kill(os.getpid(), signal.SIGKILL)", "ОШИБКА: exit -9\n"},
      {"raise SystemExit(-1)", "ОШИБКА: exit 255\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(run_code(c.code)), c.text) << c.code;
}

TEST_F(PythonTool, OutputsAreTrimmedClippedAndBlankOnesLeftOut) {
  EXPECT_EQ(answer(run_code("import sys; print('  \\n\\t\\u3000'); sys.stderr.write(' \\n')")), "exit 0\n");
  EXPECT_EQ(answer(run_code("import sys; print('  a b  \\n\\n'); sys.stderr.write('\\n warn \\n')")),
            "exit 0\n--- stdout ---\n  a b\n--- stderr ---\n\n warn\n");

  std::string clipped = answer(run_code("print('ж' * 25000)"));
  std::string expected_out = "exit 0\n--- stdout ---\n";
  for (int i = 0; i < 20000; ++i) expected_out += "ж";
  expected_out += "\n…[обрезано: ещё 5000 символов]\n";
  EXPECT_EQ(clipped, expected_out);
}

TEST_F(PythonTool, FileNotFoundHintFollowsTheErrorsEvenWhenClippedAway) {
  std::string text = answer(run_code("import sys; sys.stderr.write('x' * 9000); open('missing.csv')"));
  ASSERT_TRUE(
      text.starts_with("ОШИБКА: exit 1\n--- stderr ---\n" + std::string(8000, 'x') + "\n…[обрезано: ещё "))
      << text.substr(0, 200);
  EXPECT_EQ(count_of(text, "FileNotFoundError"), 0u);
  EXPECT_TRUE(text.ends_with(
      " символов]\nподсказка: текущая папка — песочница; файлы, созданные тобой раньше в этой задаче, лежат "
      "здесь и читаются относительными путями (или через KESTRUNE_OUTPUT). Входные файлы пользователя читай "
      "через os.path.join(os.environ['KESTRUNE_WORKSPACE'], '<имя>'). Не переписывай файл заново из-за того, "
      "что он ещё не принят пользователем.\n"));
}

TEST_F(PythonTool, ScriptSeesItsEnvironmentAndWorkingFolder) {
  ScopedEnv inherited("KESTRUNE_PROJECT", "/from/the/program");
  ScopedEnv inherited_id("KESTRUNE_PROJECT_ID", "leaked");
  ScopedEnv io("PYTHONIOENCODING", "latin-1");
  const char* code =
      "import os, json\n"
      "keys = ['KESTRUNE_WORKSPACE', 'KESTRUNE_PROJECTS', 'KESTRUNE_OUTPUT', 'KESTRUNE_THEME',\n"
      "        'PYTHONIOENCODING', 'MPLBACKEND', 'KESTRUNE_PROJECT', 'KESTRUNE_PROJECT_ID']\n"
      "print(json.dumps({k: os.environ.get(k) for k in keys}, sort_keys=True, separators=(',', ':')))\n"
      "print(os.getcwd())\n";
  std::string projects = R"({"acme":")" + proj.string() + R"("})";

  auto plain = run_code(code);
  ASSERT_TRUE(plain) << plain.error();
  Json want = {{"KESTRUNE_WORKSPACE", ws.string()}, {"KESTRUNE_PROJECTS", projects},
               {"KESTRUNE_OUTPUT", out.string()},   {"KESTRUNE_THEME", "dark"},
               {"PYTHONIOENCODING", "utf-8"},       {"MPLBACKEND", "Agg"},
               {"KESTRUNE_PROJECT", nullptr},       {"KESTRUNE_PROJECT_ID", nullptr}};
  EXPECT_EQ(*plain, "exit 0\n--- stdout ---\n" + want.dump() + "\n" + out.string() + "\n");

  auto scoped = run_code(code, {{"project", "acme"}});
  ASSERT_TRUE(scoped) << scoped.error();
  stdfs::path working = out / "@projects" / "acme";
  want["KESTRUNE_OUTPUT"] = working.string();
  want["KESTRUNE_PROJECT"] = proj.string();
  want["KESTRUNE_PROJECT_ID"] = "acme";
  EXPECT_EQ(*scoped, "exit 0\n--- stdout ---\n" + want.dump() + "\n" + working.string() + "\n");
}

TEST_F(PythonTool, NamesTheFilesTheScriptWroteOrRewrote) {
  write_file(out / "keep.txt", "same");
  write_file(out / "rewrite.txt", "old");
  write_file(out / "gone.txt", "bye");
  stdfs::last_write_time(out / "rewrite.txt", stdfs::last_write_time(out / "rewrite.txt") - 1h);
  const char* code =
      "import os\n"
      "open('rewrite.txt', 'w').write('new')\n"
      "os.remove('gone.txt')\n"
      "os.makedirs('charts/deep', exist_ok=True)\n"
      "open('charts/deep/b.png', 'wb').write(b'x')\n"
      "open('Z.txt', 'w').write('z')\n"
      "os.makedirs('@projects/acme', exist_ok=True)\n"
      "open('@projects/acme/p.txt', 'w').write('p')\n"
      "os.symlink('keep.txt', 'link.txt')\n";
  EXPECT_EQ(answer(run_code(code)),
            "exit 0\nфайлы в песочнице (уже читаются относительными путями): @projects/acme/p.txt, Z.txt, "
            "charts/deep/b.png, rewrite.txt\n");
  // The link the script left is no file of its; while it stays, no script runs in this sandbox.
  EXPECT_EQ(answer(run_code("open('p.txt', 'w').write('p')")),
            std::string("ОШИБКА: ") + session::hidden_folder_error(out / "link.txt", ELOOP));
  stdfs::remove(out / "link.txt");

  // With a project the paths are relative to its own working folder.
  EXPECT_EQ(answer(run_code("open('p.txt', 'w').write('again'); open('q.txt', 'w').write('q')",
                            {{"project", "acme"}})),
            "exit 0\nфайлы в песочнице (уже читаются относительными путями): p.txt, q.txt\n");
  // Only deleting lists nothing.
  EXPECT_EQ(answer(run_code("import os; os.remove('Z.txt')")), "exit 0\n");
}

// A link anywhere below the sandbox's out or run folder: the script would write through it wherever it
// leads, so the call is refused naming it, and nothing runs and nothing changes where it leads.
TEST_F(PythonTool, ALinkBelowTheSandboxRefusesTheCall) {
  const stdfs::path run = session::sandbox_run_dir(workspace), outside = base / "outside";
  struct Case {
    stdfs::path link, target;
    Json extra;
    bool hard = false;  // a second name of the target instead of a symbolic link
  } cases[] = {
      {out / "a" / "b", outside, Json::object()},
      {out / "a" / "b" / "c" / "d", outside, Json::object()},
      {out / "top.txt", outside / "secret.txt", Json::object()},
      {out / "@projects" / "acme" / "a", outside, {{"project", "acme"}}},
      {out / "a", outside, {{"project", "acme"}}},
      {run / "x", outside, Json::object()},
      {out / "scripts" / "lib.py", outside / "lib.py", {{"script", "scripts/lib.py"}}},
      {out / "a" / "b" / "x.txt", outside / "secret.txt", Json::object(), true},
  };
  const char* code =
      "import os\n"
      "open('ran.txt', 'w').write('ran')\n"
      "os.makedirs('a/b', exist_ok=True)\n"
      "open('a/b/x.txt', 'w').write('x')\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.string());
    stdfs::remove_all(out.parent_path());
    stdfs::remove_all(outside);
    write_file(outside / "secret.txt", "secret");
    write_file(outside / "lib.py", code);
    stdfs::create_directories(c.link.parent_path());
    stdfs::create_directories(run);
    ASSERT_EQ(c.hard ? ::link(c.target.c_str(), c.link.c_str()) : ::symlink(c.target.c_str(), c.link.c_str()), 0);
    const auto before = names_in(outside);

    Json args = c.extra;
    if (!args.contains("script")) args["code"] = code;
    EXPECT_EQ(answer(call(args)), std::string("ОШИБКА: ") + session::hidden_folder_error(c.link, ELOOP));
    EXPECT_EQ(names_in(outside), before);
    EXPECT_EQ(slurp(outside / "secret.txt"), "secret");
    EXPECT_FALSE(stdfs::exists(out / "ran.txt"));
    EXPECT_FALSE(stdfs::exists(out / "@projects" / "acme" / "ran.txt"));
    // Not even the temporary script was written.
    for (const auto& e : stdfs::directory_iterator(run)) EXPECT_EQ(e.path(), c.link);
  }
}

// A FIFO, as anything else that is no plain file or folder, is only looked at: it neither blocks the
// call nor counts as a file the script wrote.
TEST_F(PythonTool, AFifoInTheSandboxNeitherBlocksNorShows) {
  const stdfs::path run = session::sandbox_run_dir(workspace);
  stdfs::create_directories(out / "deep");
  stdfs::create_directories(run);
  for (const auto& at : {out / "pipe", out / "deep" / "pipe", run / "pipe"})
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  EXPECT_EQ(answer(run_code("open('made.txt', 'w').write('m')")),
            "exit 0\nфайлы в песочнице (уже читаются относительными путями): made.txt\n");
}

TEST_F(PythonTool, RefusalsBeforeAnythingRuns) {
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "передайте либо code, либо script"},
      {{{"code", " \n\t"}}, "передайте либо code, либо script"},
      {{{"code", "print(1)"}, {"script", "scripts/a.py"}}, "передайте либо code, либо script"},
      {{{"code", "print(1)"}, {"project", "nope"}}, "проект не подключён: nope"},
      {{{"script", "Scripts/t.py"}}, "используйте .py из библиотеки scripts/ рабочей папки Кеструна"},
      {{{"script", "scripts/t.txt"}}, "используйте .py из библиотеки scripts/ рабочей папки Кеструна"},
      {{{"script", "other/scripts/t.py"}}, "используйте .py из библиотеки scripts/ рабочей папки Кеструна"},
      {{{"script", "scripts/../t.py"}}, "`..` запрещён: scripts/../t.py"},
      {{{"script", "scripts/missing.py"}}, "скрипт библиотеки не найден: сначала создайте его через write"},
  };
  write_file(ws / "scripts" / "t.txt", "print(1)");
  write_file(ws / "Scripts" / "t.py", "print(1)");
  for (const auto& c : cases) EXPECT_EQ(answer(call(c.args)), "ОШИБКА: " + c.error) << c.args.dump();
  // The folders are made before the arguments are judged.
  EXPECT_TRUE(stdfs::is_directory(out));
  EXPECT_TRUE(stdfs::is_directory(session::sandbox_run_dir(workspace)));

  python.reset();
  EXPECT_EQ(answer(run_code("print(1)")), "ОШИБКА: python не найден — окружение не установлено");
  python = "/nonexistent/bin/python3";
  EXPECT_EQ(answer(run_code("print(1)")), "ОШИБКА: запуск python: Нет такого файла или папки (os error 2)");
}

TEST_F(PythonTool, TemporaryScriptIsKeptInTheRunFolder) {
  ASSERT_TRUE(run_code("print('kept')"));
  std::vector<stdfs::path> scripts;
  for (const auto& e : stdfs::directory_iterator(session::sandbox_run_dir(workspace)))
    scripts.push_back(e.path());
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(slurp(scripts[0]), "print('kept')");
  EXPECT_EQ(scripts[0].extension(), ".py");
}

TEST_F(PythonTool, LibraryScriptPathsThatAreAccepted) {
  write_file(ws / "scripts" / "T.PY", "print('upper')");
  write_file(ws / "scripts" / "sub" / "t.py", "print('below')");
  struct Case {
    const char* script;
    const char* printed;
  } cases[] = {
      {"scripts/T.PY", "upper"}, {"scripts\\sub\\t.py", "below"}, {" scripts//sub/./t.py ", "below"}};
  for (const auto& c : cases) {
    EXPECT_EQ(answer(call({{"script", c.script}})),
              std::string("exit 0\n--- stdout ---\n") + c.printed + "\n")
        << c.script;
  }
  auto absolute = call({{"script", (ws / "scripts" / "T.PY").string()}});
  EXPECT_EQ(answer(absolute), "exit 0\n--- stdout ---\nupper\n");
}

TEST_F(PythonTool, LibraryScriptPrefersTheSandboxCopyAndIsRecordedOnce) {
  write_file(ws / "scripts" / "lib.py", "print('workspace copy')");
  write_file(session::sandbox_path(workspace, "scripts/lib.py"), "print('sandbox copy')");
  stdfs::path agents = proj / "AGENTS.md";
  std::string entry = "Используемый скрипт библиотеки: `" + (ws / "scripts" / "lib.py").string() + "`.";

  // Without a project, and with code, nothing is recorded.
  EXPECT_EQ(answer(call({{"script", "scripts/lib.py"}})), "exit 0\n--- stdout ---\nsandbox copy\n");
  EXPECT_EQ(answer(run_code("print(2)", {{"project", "acme"}})), "exit 0\n--- stdout ---\n2\n");
  EXPECT_FALSE(stdfs::exists(agents));

  // The copy that waits for review runs, and the entry names the place it will have once accepted.
  EXPECT_EQ(answer(call({{"script", "scripts/lib.py"}, {"project", "acme"}})),
            "exit 0\n--- stdout ---\nsandbox copy\n");
  EXPECT_EQ(count_of(slurp(agents), entry), 1u) << slurp(agents);

  // After acceptance the same entry stands for the workspace file: nothing is added, no note.
  stdfs::remove(session::sandbox_path(workspace, "scripts/lib.py"));
  EXPECT_EQ(answer(call({{"script", "scripts/lib.py"}, {"project", "acme"}})),
            "exit 0\n--- stdout ---\nworkspace copy\n");
  EXPECT_EQ(count_of(slurp(agents), entry), 1u);

  // A failing library script is not recorded.
  write_file(ws / "scripts" / "bad.py", "raise SystemExit(2)");
  EXPECT_EQ(answer(call({{"script", "scripts/bad.py"}, {"project", "acme"}})), "ОШИБКА: exit 2\n");
  EXPECT_EQ(count_of(slurp(agents), "bad.py"), 0u);
}

TEST_F(PythonTool, FailedRecordIsNotedAfterTheResult) {
  write_file(ws / "scripts" / "lib.py", "print('ran')");
  stdfs::create_directories(proj / "AGENTS.md");  // a folder where the file should be
  auto r = call({{"script", "scripts/lib.py"}, {"project", "acme"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->starts_with("exit 0\n--- stdout ---\nran\n\nне удалось обновить AGENTS.md: ")) << *r;
}

TEST_F(PythonTool, StopEndsALongScript) {
  std::thread stopper([&] {
    // Stop once the script has shown it is running.
    for (int i = 0; i < 3000 && !stdfs::exists(out / "started"); ++i) std::this_thread::sleep_for(10ms);
    stop = true;
  });
  auto r =
      run_code("import time\nopen('started', 'w').close()\nprint('working', flush=True)\ntime.sleep(100)\n");
  stopper.join();
  EXPECT_EQ(answer(r),
            "ОШИБКА: прервано (таймаут 120 с или остановка)\nфайлы в песочнице (уже читаются относительными "
            "путями): "
            "started\n--- stdout ---\nworking\n");
}

TEST_F(PythonTool, TimeLimitEndsTheScript) {
  auto r = run_code("import time\ntime.sleep(100)\n", {{"timeout", 1}});
  EXPECT_EQ(answer(r), "ОШИБКА: прервано (таймаут 5 с или остановка)\n");
}

TEST_F(PythonTool, BackgroundChildDoesNotHoldTheCall) {
  auto started = std::chrono::steady_clock::now();
  auto r = run_code("import subprocess\nsubprocess.Popen(['sleep', '100'])\nprint('done')\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(answer(r), "exit 0\n--- stdout ---\ndone\n");
}

}  // namespace
}  // namespace kestrune::tools::python
