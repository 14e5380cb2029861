#include "tools/python/python_tool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "platform/fs.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "test_support.hpp"
#include "tools/fs/fs_tools.hpp"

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

// The answer with each place in the trash, ".kestrune/trash/<ms>-<n>_NAME", written "trash:NAME": the
// answer names what a sweep moved where it now lies, which no tool path of the model's takes for a
// file of the user's.
std::string untrashed(const std::string& text) {
  static const std::regex place(R"(\.kestrune/trash/\d+-\d+_)");
  return std::regex_replace(text, place, "trash:");
}

// The answer's line naming the links a sweep moved into the trash.
std::string links_line(const std::string& names) {
  return "убраны в корзину ссылки из песочницы (ссылки в песочнице не принимаются; то, на что они указывали, "
         "не тронуто): " +
         names + "\n";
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
  Result<std::string> call(const Json& args) {
    auto read = read_tool_args("python", args);
    if (!read) return fail(read.error());
    return python_execute(context(), *read);
  }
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
      {"raise SystemExit(-1)", "ОШИБКА: exit 255\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(run_code(c.code)), c.text) << c.code;
}

// The kernel's count of processes it killed for want of memory, as the system shows it to all.
std::string memory_kill_count() {
  const std::string vmstat = slurp("/proc/vmstat");
  const std::size_t at = vmstat.find("\noom_kill ");
  return at == std::string::npos ? std::string() : vmstat.substr(at, vmstat.find('\n', at + 1) - at);
}

constexpr const char* kKilledOutside = "ОШИБКА: процесс скрипта завершён извне (сигнал 9)";
constexpr const char* kMemoryWords =
    " — возможно, не хватило памяти: пока скрипт работал, система завершала процессы, которым её не хватало. "
    "Обрабатывай данные частями или читай только нужные столбцы и строки";

// A SIGKILL that the program did not send (a memory limit's, the kernel's, a user's kill) is said as
// every end from outside is, never as a bare "exit -9"; what the script printed before stays.
TEST_F(PythonTool, AScriptKilledBySigkillIsSaidToBeEndedFromOutside) {
  const std::string kills = memory_kill_count();
  const std::string text = answer(
      run_code("import os, signal, sys\nprint('before', flush=True)\nos.kill(os.getpid(), signal.SIGKILL)"));
  const std::string expected = std::string(kKilledOutside) + "\n--- stdout ---\nbefore\n";
  // A kill for want of memory elsewhere on the machine meanwhile may add the memory words: no more.
  if (memory_kill_count() == kills) {
    EXPECT_EQ(text, expected);
  } else {
    EXPECT_TRUE(text == expected ||
                text == std::string(kKilledOutside) + kMemoryWords + "\n--- stdout ---\nbefore\n")
        << text;
  }
}

// A script that its memory limit ends (the kernel kills it in a control group of limited memory, as a
// container's or a service's limit would) is said to be ended from outside, most likely for want of
// memory. The script puts itself into a fresh group limited to 64 MB and fills 300 MB.
TEST_F(PythonTool, AScriptKilledByItsMemoryLimitIsSaidToHaveRunOutOfMemory) {
  const std::string name = "kestrune-test-" + std::to_string(::getpid());
  std::string procs;
  stdfs::path group;
  std::error_code ec;
  if (stdfs::create_directory("/sys/fs/cgroup/memory/" + name, ec)) {
    group = "/sys/fs/cgroup/memory/" + name;
    spit(group / "memory.limit_in_bytes", std::to_string(64 << 20));
  } else if (stdfs::exists("/sys/fs/cgroup/cgroup.controllers") &&
             stdfs::create_directory("/sys/fs/cgroup/" + name, ec)) {
    group = "/sys/fs/cgroup/" + name;
    spit(group / "memory.max", std::to_string(64 << 20));
    spit(group / "memory.swap.max", "0");
  }
  if (group.empty()) GTEST_SKIP() << "no memory control group can be made on this system";
  const std::string text =
      answer(run_code("import os\n"
                      "open('" +
                      (group / "cgroup.procs").string() +
                      "', 'w').write(str(os.getpid()))\n"
                      "x = bytearray(300 * 1024 * 1024)\n"
                      "for i in range(0, len(x), 4096): x[i] = 1\n"
                      "print('survived')\n"));
  stdfs::remove(group, ec);
  EXPECT_EQ(text, std::string(kKilledOutside) + kMemoryWords + "\n");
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
  // The link the script left is no file of its: it goes to the trash, and the answer says so.
  EXPECT_EQ(untrashed(answer(run_code(code))),
            "exit 0\nфайлы в песочнице (уже читаются относительными путями): @projects/acme/p.txt, Z.txt, "
            "charts/deep/b.png, rewrite.txt\n" +
                links_line("trash:link.txt"));
  EXPECT_FALSE(stdfs::is_symlink(out / "link.txt"));

  // With a project the paths are relative to its own working folder, and the file tools' names for the
  // same files follow: read by the tools, "p.txt" would be the workspace's own p.txt.
  write_file(ws / "p.txt", "the user's own");
  EXPECT_EQ(answer(run_code("open('p.txt', 'w').write('again'); open('q.txt', 'w').write('q')",
                            {{"project", "acme"}})),
            "exit 0\nфайлы в песочнице (уже читаются относительными путями): p.txt, q.txt\n"
            "для инструментов файлов (read, edit, delete): @projects/acme/p.txt, @projects/acme/q.txt\n");
  EXPECT_EQ(answer(tools::fs::read_in(workspace, {}, {{"path", "@projects/acme/p.txt"}})),
            "(версия из песочницы — ещё не принята)\n    1| again\n");
  EXPECT_EQ(slurp(ws / "p.txt"), "the user's own");
  stdfs::remove(ws / "p.txt");
  // Only deleting lists nothing.
  EXPECT_EQ(answer(run_code("import os; os.remove('Z.txt')")), "exit 0\n");
}

// A FIFO, as anything else that is no plain file or folder, is only looked at: it neither blocks the
// call nor counts as a file the script wrote. One in out is named for the review; one in run, which
// no review lists, is moved into the trash.
TEST_F(PythonTool, AFifoInTheSandboxNeitherBlocksNorShows) {
  const stdfs::path run = session::sandbox_run_dir(workspace);
  stdfs::create_directories(out / "deep");
  stdfs::create_directories(run);
  for (const auto& at : {out / "pipe", out / "deep" / "pipe", run / "pipe"})
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  EXPECT_EQ(
      untrashed(answer(run_code("open('made.txt', 'w').write('m')"))),
      "exit 0\nфайлы в песочнице (уже читаются относительными путями): made.txt\n"
      "убрано в корзину из песочницы то, что программа не может принять как файл: trash:pipe (канал FIFO)\n"
      "в песочнице есть то, что нельзя принять как файл: out/deep/pipe (канал FIFO), out/pipe (канал FIFO) "
      "— оно показано в панели «Файлы на проверке», и отклонение убирает его в корзину\n");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(run / "pipe")));
  EXPECT_TRUE(stdfs::is_fifo(out / "pipe"));
}

// Whatever a script leaves below the sandbox that a review cannot take: a link (a virtual
// environment's lib64, an unpacked archive's link member, os.symlink to outside or inside, a link in
// run, one deep down) or a file with a second hard link is moved into the trash (the entry itself)
// after the call, which succeeds and names it; a FIFO of out is named and left for the review, one
// of run is cleared. Nothing outside changes, and the next call runs.
TEST_F(PythonTool, WhatAScriptLeavesThatNoReviewTakesIsClearedAndNamed) {
  const stdfs::path run = session::sandbox_run_dir(workspace), outside = base / "outside";
  struct Case {
    const char* what;
    std::string code;
    std::vector<std::string> lines;  // expected in the answer, each a whole line
    std::vector<stdfs::path> gone;   // no longer in the sandbox
    std::vector<stdfs::path> stays;  // still in the sandbox
  };
  const std::string deep = [] {
    std::string d;
    for (int i = 0; i < 150; ++i) d += "d/";
    return d;
  }();
  const std::string secret = (outside / "secret.txt").string();
  const Case cases[] = {
      {"a virtual environment",
       "import venv\nvenv.create('env')\n",
       {links_line("trash:lib64")},
       {out / "env" / "lib64"},
       {out / "env" / "pyvenv.cfg", out / "env" / "bin" / "python"}},
      {"os.symlink to a file outside",
       "import os\nos.symlink('" + secret + "', 'to_outside.txt')\n",
       {links_line("trash:to_outside.txt")},
       {out / "to_outside.txt"},
       {}},
      {"os.symlink to a folder outside",
       "import os\nos.symlink('" + outside.string() + "', 'dir')\n",
       {links_line("trash:dir")},
       {out / "dir"},
       {}},
      {"os.symlink inside the sandbox",
       "import os\nopen('made.txt', 'w').write('m')\nos.symlink('made.txt', 'inside.txt')\n",
       {"файлы в песочнице (уже читаются относительными путями): made.txt\n", links_line("trash:inside.txt")},
       {out / "inside.txt"},
       {out / "made.txt"}},
      {"a link in run",
       "import os\nos.symlink('" + outside.string() + "', '../run/x')\n",
       {links_line("trash:x")},
       {run / "x"},
       {}},
      {"an archive with a link member",
       "import io, tarfile\n"
       "buf = io.BytesIO()\n"
       "with tarfile.open(fileobj=buf, mode='w') as t:\n"
       "    data = tarfile.TarInfo('pkg/data.txt'); data.size = 4\n"
       "    t.addfile(data, io.BytesIO(b'data'))\n"
       "    link = tarfile.TarInfo('pkg/link'); link.type = tarfile.SYMTYPE; link.linkname = 'data.txt'\n"
       "    t.addfile(link)\n"
       "buf.seek(0)\n"
       "tarfile.open(fileobj=buf).extractall('.')\n",
       {"файлы в песочнице (уже читаются относительными путями): pkg/data.txt\n", links_line("trash:link")},
       {out / "pkg" / "link"},
       {out / "pkg" / "data.txt"}},
      {"a hard link to a file outside",
       "import os\nos.link('" + secret + "', 'hard.txt')\n",
       {"убраны в корзину файлы песочницы со вторым именем — жёсткой ссылкой (такой файл не принимается: "
        "через него изменился бы файл в другом месте): trash:hard.txt\n"},
       {out / "hard.txt"},
       {}},
      {"FIFOs in out and run",
       "import os\nos.mkfifo('pipe')\nos.mkfifo('../run/pipe')\n",
       {"убрано в корзину из песочницы то, что программа не может принять как файл: trash:pipe (канал FIFO)\n",
        "в песочнице есть то, что нельзя принять как файл: out/pipe (канал FIFO) — оно показано в панели "
        "«Файлы на проверке», и отклонение убирает его в корзину\n"},
       {run / "pipe"},
       {out / "pipe"}},
      {"a link deep down",
       "import os\nos.makedirs('" + deep + "')\nos.symlink('" + secret + "', '" + deep + "l')\n",
       {links_line("trash:l")},
       {out / (deep + "l")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(out.parent_path());
    stdfs::remove_all(session::trash_dir(ws));
    stdfs::remove_all(outside);
    write_file(outside / "secret.txt", "secret");
    const auto before = names_in(outside);

    auto r = run_code(c.code);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->starts_with("exit 0\n")) << *r;
    for (const auto& line : c.lines)
      EXPECT_NE(untrashed(*r).find(line), std::string::npos) << line << "\nin\n" << *r;
    for (const auto& p : c.gone) EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(p))) << p;
    for (const auto& p : c.stays) EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(p))) << p;
    if (!c.gone.empty()) {
      EXPECT_FALSE(names_in(session::trash_dir(ws)).empty());
    }
    EXPECT_EQ(names_in(outside), before);
    EXPECT_EQ(slurp(outside / "secret.txt"), "secret");

    // The next call runs, writes into the sandbox by a relative path, and has nothing to clear.
    auto next = run_code("open('next.txt', 'w').write('n')");
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(
        next->starts_with("exit 0\nфайлы в песочнице (уже читаются относительными путями): next.txt\n"))
        << *next;
    EXPECT_EQ(next->find("убраны"), std::string::npos) << *next;
    EXPECT_EQ(slurp(out / "next.txt"), "n");
  }
}

// The answer names what it cleared, where it now lies in the trash, in the one name form: a byte that
// is not UTF-8 as \xHH, a backslash doubled, and a control character (a line end, a tab) as \xHH too,
// so that a name can neither break its line nor read as another; the form reads back to the raw name
// byte for byte. The entries are named in the byte order of where they were.
TEST_F(PythonTool, OddNamesAreNamedLosslesslyOnTheirOwnLine) {
  struct Case {
    std::string raw;    // below the sandbox root
    bool fifo;          // a FIFO in run instead of a link
    std::string named;  // as the answer names it in the trash (after "trash:")
  };
  const Case cases[] = {
      {"out/l\nnk\xFF", false, "l\\x0Ank\\xFF"},
      {"out/l\xFEnk", false, "l\\xFEnk"},
      {"out/back\\slash/l", false, "l"},
      {"out/tab\there\x7F", false, "tab\\x09here\\x7F"},
      {"run/p\rq", true, "p\\x0Dq"},
  };
  std::string links, fifos;
  for (const auto& c : cases) {
    const stdfs::path at = out.parent_path() / c.raw;
    stdfs::create_directories(at.parent_path());
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << c.raw;
      fifos += std::string(fifos.empty() ? "" : ", ") + "trash:" + c.named + " (канал FIFO)";
    } else {
      ASSERT_EQ(::symlink("/etc", at.c_str()), 0) << c.raw;
    }
    auto raw = kestrune::fs::raw_of_shown(c.named);
    ASSERT_TRUE(raw) << c.named;
    EXPECT_EQ(*raw, stdfs::path(c.raw).filename().native());
  }
  // In the answer's order: byte order of the raw paths they had.
  for (const char* named : {"l", "l\\x0Ank\\xFF", "l\\xFEnk", "tab\\x09here\\x7F"})
    links += (links.empty() ? "" : ", ") + std::string("trash:") + named;
  auto r = run_code("pass");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(untrashed(*r), "exit 0\n" + links_line(links) +
                    "убрано в корзину из песочницы то, что программа не может принять как файл: " + fifos +
                    "\n");
  for (const auto& c : cases)
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(out.parent_path() / c.raw))) << c.raw;

  // The files a script wrote are named the same way: two names that read alike stay two, and a
  // backslash stays part of a name.
  const char* code =
      "import os\n"
      "for n in [b'w\\nf\\xff', b'w\\nf\\xfe', b'x\\\\y.txt', b'x', b'tab\\tf']:\n"
      "    if n == b'x':\n"
      "        os.makedirs(n, exist_ok=True)\n"
      "        n = b'x/y.txt'\n"
      "    open(n, 'wb').write(b'z')\n";
  r = run_code(code);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            "exit 0\nфайлы в песочнице (уже читаются относительными путями): tab\\x09f, w\\x0Af\\xFE, "
            "w\\x0Af\\xFF, x/y.txt, x\\\\y.txt\n");
}

// The user's files below `ws` and what they hold, the hidden folder left out.
std::map<std::string, std::string> users_files(const stdfs::path& ws) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(ws); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".kestrune") {
      it.disable_recursion_pending();
      continue;
    }
    out[it->path().lexically_relative(ws).native()] = it->is_directory() ? "folder" : slurp(it->path());
  }
  return out;
}

// Hard names a script writes beside the user's files that look like them: each name the answer shows
// is the one review lists, and read, delete, accept and reject of it reach exactly the script's file;
// the user's look-alike never moves.
TEST_F(PythonTool, EveryNameTheAnswerShowsLeadsToTheScriptsFileAndNoOther) {
  struct Case {
    std::string raw;   // what the script writes
    std::string twin;  // the user's file that looks like it ("" for none)
    std::string shown;
  };
  const std::vector<Case> cases = {
      {" report.txt", "report.txt", "\\x20report.txt"},
      {"notes.txt ", "notes.txt", "notes.txt\\x20"},
      {"\xC2\xA0nb.txt", "nb.txt", "\\xC2\\xA0nb.txt"},
      {"tab\t.txt", "tab.txt", "tab\\x09.txt"},
      {"cafe\xCC\x81.txt", "caf\xC3\xA9.txt", "cafe\\xCC\\x81.txt"},
      {"a\\xFF.txt", "a\xFF.txt", "a\\\\xFF.txt"},
      {"b\xFF.txt", "b\xEF\xBF\xBD.txt", "b\\xFF.txt"},
      {"back\\slash.txt", "back/slash.txt", "back\\\\slash.txt"},
      {"dir /f.txt", "dir/f.txt", "dir\\x20/f.txt"},
      {"\xEF\xBF\xBD.txt", "", "\xEF\xBF\xBD.txt"},
  };
  std::string code = "import os\n";
  for (std::size_t k = 0; k < cases.size(); ++k) {
    if (!cases[k].twin.empty()) write_file(ws / cases[k].twin, "user " + std::to_string(k));
    std::string bytes;
    for (const unsigned char c : cases[k].raw) bytes += fmt::format("\\x{:02x}", c);
    code += "n = b'" + bytes + "'\nos.makedirs(os.path.dirname(n) or b'.', exist_ok=True)\nopen(n, 'wb').write(b'script " +
            std::to_string(k) + "')\n";
  }
  const auto own = users_files(ws);
  auto r = run_code(code);
  ASSERT_TRUE(r) << r.error();
  const std::string head = "exit 0\nфайлы в песочнице (уже читаются относительными путями): ";
  ASSERT_TRUE(r->starts_with(head)) << *r;
  std::set<std::string> named;
  const std::string line = r->substr(head.size(), r->find('\n', head.size()) - head.size());
  for (std::size_t start = 0;;) {
    const std::size_t comma = line.find(", ", start);
    named.insert(line.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  std::set<std::string> listed;
  for (const auto& item : session::collect_review_items(workspace)) listed.insert(item.rel);
  std::set<std::string> expected;
  for (const auto& c : cases) expected.insert(c.shown);
  EXPECT_EQ(named, expected);
  EXPECT_EQ(listed, expected);

  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].shown);
    const Json path = {{"path", cases[k].shown}};
    EXPECT_EQ(answer(tools::fs::read_in(workspace, {}, path)),
              "(версия из песочницы — ещё не принята)\n    1| script " + std::to_string(k) + "\n");
    // Every other case goes through review, the rest through the model's delete.
    if (k % 3 == 0) {
      EXPECT_EQ(answer(tools::fs::delete_in(workspace, path)).rfind(cases[k].shown + " перемещён в корзину (из песочницы): ", 0), 0u);
    } else if (k % 3 == 1) {
      auto done = session::reject_items(workspace, {cases[k].shown});
      ASSERT_TRUE(done) << done.error();
    } else {
      auto done = session::accept_items(workspace, {cases[k].shown});
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(slurp(ws / cases[k].raw), "script " + std::to_string(k));
      stdfs::remove(ws / cases[k].raw);
      if (stdfs::path(cases[k].raw).has_parent_path()) stdfs::remove(ws / stdfs::path(cases[k].raw).parent_path());
    }
    EXPECT_FALSE(stdfs::exists(out / cases[k].raw));
    // The user's look-alikes are as they were.
    EXPECT_EQ(users_files(ws), own);
  }
}

// A link (or second name) found below the sandbox before a call, planted or left by a process a script
// started, goes to the trash before the script runs: the script's relative writes land in the sandbox,
// and nothing where the link led changes.
TEST_F(PythonTool, ALinkFoundBelowTheSandboxIsClearedBeforeTheScriptRuns) {
  const stdfs::path run = session::sandbox_run_dir(workspace), outside = base / "outside";
  struct Case {
    stdfs::path link, target;
    Json extra;
    std::string named;  // as the answer names it, where it now lies in the trash
    bool hard = false;  // a second name of the target instead of a symbolic link
  };
  const Case cases[] = {
      {out / "a" / "b", outside, Json::object(), "trash:b"},
      {out / "a" / "b" / "c" / "d", outside, Json::object(), "trash:d"},
      {out / "top.txt", outside / "secret.txt", Json::object(), "trash:top.txt"},
      {out / "@projects" / "acme" / "a", outside, {{"project", "acme"}}, "trash:a"},
      {out / "a", outside, {{"project", "acme"}}, "trash:a"},
      {run / "x", outside, Json::object(), "trash:x"},
      {out, outside, Json::object(), "trash:out"},
      {run, outside, Json::object(), "trash:run"},
      {out / "scripts" / "lib.py", outside / "lib.py", {{"script", "scripts/lib.py"}}, "trash:lib.py"},
  };
  const Case hard = {out / "a" / "b" / "x.txt", outside / "secret.txt", Json::object(), "trash:x.txt", true};
  const char* code =
      "import os\n"
      "open('ran.txt', 'w').write('ran')\n"
      "os.makedirs('a/b', exist_ok=True)\n"
      "open('a/b/x.txt', 'w').write('x')\n";
  write_file(ws / "scripts" / "lib.py", code);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(hard);
  for (const auto& c : all) {
    SCOPED_TRACE(c.link.string());
    stdfs::remove_all(out.parent_path());
    stdfs::remove_all(outside);
    write_file(outside / "secret.txt", "secret");
    write_file(outside / "lib.py", code);
    stdfs::create_directories(c.link.parent_path());
    ASSERT_EQ(c.hard ? ::link(c.target.c_str(), c.link.c_str()) : ::symlink(c.target.c_str(), c.link.c_str()),
              0);
    const auto before = names_in(outside);

    Json args = c.extra;
    if (!args.contains("script")) args["code"] = code;
    auto r = call(args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->starts_with("exit 0\n")) << *r;
    const std::string line =
        c.hard
            ? "жёсткой ссылкой (такой файл не принимается: через него изменился бы файл в другом месте): " +
                  c.named + "\n"
            : links_line(c.named);
    EXPECT_NE(untrashed(*r).find(line), std::string::npos) << *r;
    EXPECT_EQ(names_in(outside), before);
    EXPECT_EQ(slurp(outside / "secret.txt"), "secret");
    // The script ran in the sandbox.
    const stdfs::path working = args.contains("project") ? out / "@projects" / "acme" : out;
    EXPECT_EQ(slurp(working / "ran.txt"), "ran");
    EXPECT_EQ(slurp(working / "a" / "b" / "x.txt"), "x");
  }
}

// A link the sweep cannot move (its folder cannot be written, and is not the program's to change)
// keeps the script from running, and the answer says what stays and why. Here the trash is what fails.
TEST_F(PythonTool, ALinkThatCannotBeClearedKeepsTheScriptFromRunning) {
  const stdfs::path outside = base / "outside";
  write_file(outside / "secret.txt", "secret");
  stdfs::create_directories(out);
  ASSERT_EQ(::symlink(outside.c_str(), (out / "l").c_str()), 0);
  // A file where the trash folder would be.
  write_file(session::trash_dir(ws), "not a folder");
  auto r = run_code("open('ran.txt', 'w').write('ran')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(
      "скрипт не запущен: в песочнице осталось то, через что он мог бы писать мимо неё; оно названо ниже с "
      "причиной. Устраните причину или отклоните это в панели «Файлы на проверке» и запустите скрипт снова.\n"
      "не удалось убрать из песочницы: out/l ("))
      << r.error();
  EXPECT_FALSE(stdfs::exists(out / "ran.txt"));
  EXPECT_TRUE(stdfs::is_symlink(out / "l"));
  // Once the trash can be made, the next call clears it and runs.
  stdfs::remove(session::trash_dir(ws));
  auto next = run_code("open('ran.txt', 'w').write('ran')");
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(untrashed(*next).find(links_line("trash:l")), std::string::npos) << *next;
  EXPECT_EQ(slurp(out / "ran.txt"), "ran");
}

// A script's leftovers in a folder it made read-only are cleared all the same.
TEST_F(PythonTool, ALinkInAFolderTheScriptMadeReadOnlyIsCleared) {
  auto r = run_code(
      "import os\nos.makedirs('ro')\nos.symlink('/etc', 'ro/l')\nopen('ro/f.txt', 'w').write('f')\n"
      "os.chmod('ro', 0o555)\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(untrashed(*r), "exit 0\nфайлы в песочнице (уже читаются относительными путями): ro/f.txt\n" +
                               links_line("trash:l"));
  EXPECT_FALSE(stdfs::is_symlink(out / "ro" / "l"));
}

// Many links at once (a script that makes thousands) are cleared in the one sweep after the call, and
// the answer names a few and counts the rest.
TEST_F(PythonTool, ManyLinksAreClearedAndCounted) {
  auto r = run_code(
      "import os\nos.makedirs('many')\nfor i in range(3000):\n    os.symlink('/etc', f'many/l{i:04}')\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(untrashed(*r).find("trash:l0000, trash:l0001"), std::string::npos) << r->substr(0, 400);
  EXPECT_TRUE(r->ends_with(" и ещё 2980\n")) << r->substr(r->size() - 200);
  EXPECT_TRUE(stdfs::is_empty(out / "many"));
}

// The items of a list line "HEAD: a, b, c\n" of `text`, each read back as fs::raw_of_shown reads a name.
std::vector<std::string> listed_names(const std::string& text, const std::string& head) {
  const std::size_t at = text.find(head);
  if (at == std::string::npos) return {};
  const std::size_t from = at + head.size();
  const std::string line = text.substr(from, text.find('\n', from) - from);
  std::vector<std::string> names;
  for (std::size_t start = 0;;) {
    const std::size_t comma = line.find(", ", start);
    auto raw = kestrune::fs::raw_of_shown(line.substr(start, comma == std::string::npos ? comma : comma - start));
    names.push_back(raw ? *raw : "(unreadable)");
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  return names;
}

// A file named "x, y.txt" beside x and y.txt: the answer lists three names, never four, and each one
// read back leads to its own file. Beside the user's own x and y.txt, the one file the script wrote is
// one name, and the model's delete of it takes the sandbox's file, not the user's.
TEST_F(PythonTool, AListOfFilesNeverReadsAsAnotherList) {
  const std::string files = "файлы в песочнице (уже читаются относительными путями): ";
  const std::string tools_line = "для инструментов файлов (read, edit, delete): ";
  for (const Json& extra : {Json::object(), Json{{"project", "acme"}}}) {
    SCOPED_TRACE(extra.dump());
    stdfs::remove_all(out.parent_path());
    auto r = run_code("for n in ['x, y.txt', 'x', 'y.txt']:\n    open(n, 'w').write(n)\n", extra);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(listed_names(*r, files), (std::vector<std::string>{"x", "x, y.txt", "y.txt"})) << *r;
    if (extra.contains("project")) {
      EXPECT_EQ(listed_names(*r, tools_line),
                (std::vector<std::string>{"@projects/acme/x", "@projects/acme/x, y.txt", "@projects/acme/y.txt"}))
          << *r;
      for (const auto& path : listed_names(*r, tools_line)) {
        const std::string name = path.substr(std::string("@projects/acme/").size());
        EXPECT_EQ(answer(tools::fs::read_in(workspace, {}, {{"path", path}})),
                  "(версия из песочницы — ещё не принята)\n    1| " + name + "\n");
      }
    }
  }

  stdfs::remove_all(out.parent_path());
  write_file(ws / "x", "the user's x");
  write_file(ws / "y.txt", "the user's y");
  auto r = run_code("open('x, y.txt', 'w').write('script')");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "exit 0\n" + files + "x\\x2C y.txt\n");
  const std::vector<std::string> named = listed_names(*r, files);
  ASSERT_EQ(named, std::vector<std::string>{"x, y.txt"});
  const std::string deleted = answer(tools::fs::delete_in(workspace, {{"path", "x\\x2C y.txt"}}));
  EXPECT_NE(deleted.find("(из песочницы)"), std::string::npos) << deleted;
  EXPECT_FALSE(stdfs::exists(out / "x, y.txt"));
  EXPECT_EQ(slurp(ws / "x"), "the user's x");
  EXPECT_EQ(slurp(ws / "y.txt"), "the user's y");
}

// A swept link is named where it now lies, in the trash: the model's read of that text reaches no file
// of the user's (the user's own out/A.txt stays unread and untouched), and the place holds the link.
TEST_F(PythonTool, ASweptLinkIsNamedWhereItNowLies) {
  write_file(ws / "out" / "A.txt", "the user's own");
  stdfs::create_directories(out);
  ASSERT_EQ(::symlink("/etc/hostname", (out / "A.txt").c_str()), 0);
  auto r = run_code("pass");
  ASSERT_TRUE(r) << r.error();
  const std::string head =
      "убраны в корзину ссылки из песочницы (ссылки в песочнице не принимаются; то, на что они указывали, "
      "не тронуто): ";
  const std::vector<std::string> named = listed_names(*r, head);
  ASSERT_EQ(named.size(), 1u) << *r;
  EXPECT_TRUE(named[0].starts_with(".kestrune/trash/") && named[0].ends_with("_A.txt")) << *r;
  EXPECT_EQ(r->find("out/A.txt"), std::string::npos) << *r;
  EXPECT_TRUE(stdfs::is_symlink(ws / named[0]));
  const std::string read = answer(tools::fs::read_in(workspace, {}, {{"path", named[0]}}));
  EXPECT_TRUE(read.starts_with("ОШИБКА: ")) << read;
  EXPECT_EQ(read.find("the user's own"), std::string::npos) << read;
  EXPECT_EQ(slurp(ws / "out" / "A.txt"), "the user's own");
}

// A script that kills itself with SIGKILL ends as any kill from outside does: what it was writing is
// cut short, so it goes into the trash and is never offered for review.
TEST_F(PythonTool, AScriptsSigkillSendsWhatItWroteToTheTrash) {
  auto r = run_code(
      "import os, signal\n"
      "f = open('half.txt', 'w'); f.write('half'); f.flush()\n"
      "os.kill(os.getpid(), signal.SIGKILL)\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("процесс скрипта завершён извне (сигнал 9)")) << r.error();
  EXPECT_EQ(r.error().find("half.txt"), std::string::npos) << r.error();
  EXPECT_FALSE(stdfs::exists(out / "half.txt"));
  EXPECT_TRUE(session::collect_review_items(workspace).empty());
  bool kept = false;
  for (const auto& name : names_in(session::trash_dir(ws)))
    if (name.ends_with("_half.txt")) kept = slurp(session::trash_dir(ws) / name) == "half";
  EXPECT_TRUE(kept) << "the cut file is not in the trash";
  // The next call runs and its file waits for review as usual.
  auto next = run_code("open('whole.txt', 'w').write('w')");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(session::collect_review_items(workspace).size(), 1u);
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
      {{{"script", "Scripts/t.py"}}, "Используйте .py из библиотеки scripts/ рабочей папки Kestrune"},
      {{{"script", "scripts/t.txt"}}, "Используйте .py из библиотеки scripts/ рабочей папки Kestrune"},
      {{{"script", "other/scripts/t.py"}}, "Используйте .py из библиотеки scripts/ рабочей папки Kestrune"},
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
  EXPECT_EQ(answer(run_code("print(1)")),
            "ОШИБКА: запуск python «/nonexistent/bin/python3»: Нет такого файла или папки (os error 2)");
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
