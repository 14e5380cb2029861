// A program killed in the middle of a run (kill -9, a crash, power lost) leaves a log that ends
// inside that run. The next start must not show it as still thinking. Nothing the run started
// outlives the program, and nothing its processes were writing is offered as a whole file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"
#include "platform/fs.hpp"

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

// Alive and not a zombie.
bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string still_running(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids)
    if (process_running(p)) out += std::to_string(p) + " ";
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
    auto r =
        first.invoke("agent_run", {{"task", "Привет"}, {"attachments", Json::array()}, {"mode", "agent"}});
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
  auto r =
      second.invoke("agent_run", {{"task", "Ещё раз"}, {"attachments", Json::array()}, {"mode", "agent"}});
  ASSERT_TRUE(r.ok) << r.error;
  auto ends = events.wait_run_ends(1);
  ASSERT_EQ(ends.back()["kind"], "run_end");
  shown = second.invoke("session_log", {{"id", session}});
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(kinds_of(shown.value),
            before + "run_end(interrupted) user run_start step_start assistant run_end ");
  EXPECT_EQ(shown.value.back()["reason"], "done");
}

// A kill while rejecting carried a folder of another user's out of a session's out folder leaves the
// other prepared files gathered in a hidden folder beside it. A start right after the kill (not only
// one a minute later) gives them back to the review, each listed once.
TEST(Crash, FilesGatheredByACarryingCutShortAreListedAgainAtAStartRightAfter) {
  fakes::ChatServer server;
  TempDir tmp;
  const stdfs::path ws = tmp.path() / "ws";
  stdfs::create_directories(ws);
  std::string session;
  {
    Kestrune first(launch(server.base_url(), ws));
    session = first.invoke("get_status").value["session"];
    first.kill_hard();
  }
  // As the kill left it: a part of out's files moved into the gathering folder, with its record.
  const stdfs::path sandbox = ws / ".kestrune" / "sessions" / session;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const stdfs::path holder = sandbox / fmt::format(".{}-1.carry", ms.count());
  stdfs::create_directories(holder);
  stdfs::create_directories(sandbox / "out");
  std::set<std::string> files;
  for (int i = 0; i < 20; ++i) {
    const std::string name = fmt::format("f{}.txt", i);
    write_text((i % 2 == 0 ? sandbox / "out" : holder) / name, name);
    files.insert(name);
  }
  write_text(holder / fs::temp_file_name(), "kestrune carry\nout");

  Kestrune second(launch(server.base_url(), ws));
  std::multiset<std::string> listed;
  EXPECT_TRUE(eventually(30s,
                         [&] {
                           listed.clear();
                           for (const auto& item : second.invoke("review_list").value)
                             if (item["rel"].get<std::string>().starts_with('f'))
                               listed.insert(item["rel"].get<std::string>());
                           return !stdfs::exists(holder) && listed.size() == files.size();
                         }))
      << "still gathered: " << stdfs::exists(holder);
  EXPECT_EQ(listed, std::multiset<std::string>(files.begin(), files.end()));
  for (const auto& name : files) EXPECT_EQ(read_text(sandbox / "out" / name), name);
}

// A FIFO that nobody ever writes to, and a link to a file elsewhere, planted under a call marker's name
// in the current session's sandbox (as a prepared workspace may bring them). After a restart nothing
// waits on them: the review list answers with the sandbox's file, a message runs to its end, and
// SIGTERM ends the program.
TEST(Crash, EntriesPlantedAsCallMarkersHoldNeitherACommandNorTheEnd) {
  fakes::ChatServer server;
  TempDir tmp;
  const stdfs::path ws = tmp.path() / "ws", outside = tmp.path() / "elsewhere";
  stdfs::create_directories(ws);
  std::string session;
  {
    Kestrune first(launch(server.base_url(), ws));
    session = first.invoke("get_status").value["session"];
    ASSERT_EQ(first.terminate(), 0);
  }
  const stdfs::path sandbox = ws / ".kestrune" / "sessions" / session;
  stdfs::create_directories(sandbox / "out");
  std::ofstream(sandbox / "out" / "report.txt") << "whole";
  std::ofstream(outside) << "not a marker";
  ASSERT_EQ(::mkfifo((sandbox / ".kestrune-call-0123456789abcdef").c_str(), 0600), 0);
  stdfs::create_symlink(outside, sandbox / ".kestrune-call-fedcba9876543210");

  server.push_chat(fakes::text_reply("Готово."));
  Kestrune second(launch(server.base_url(), ws));
  EventStream events(second);
  ASSERT_TRUE(events.wait_ready());
  ASSERT_EQ(second.invoke("get_status").value["session"], session);
  auto listed = second.invoke("review_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 1u) << listed.value;
  EXPECT_EQ(listed.value[0]["rel"], "report.txt");

  auto r =
      second.invoke("agent_run", {{"task", "Привет"}, {"attachments", Json::array()}, {"mode", "agent"}});
  ASSERT_TRUE(r.ok) << r.error;
  auto ends = events.wait_run_ends(1);
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back()["kind"], "run_end");
  EXPECT_EQ(ends.back()["reason"], "done");
  EXPECT_EQ(second.terminate(), 0);
  EXPECT_TRUE(stdfs::exists(sandbox / "out" / "report.txt")) << "a planted marker is nobody's call";
  EXPECT_EQ(read_text(outside), "not a marker");
}

// The python tool's script, killed with the program: it, a child in a session of its own and a
// double-forked daemon all end with the program, and the file it was writing line by line is not
// offered for review after the restart (it lies in the trash instead).
TEST(Crash, AScriptAndEverythingItStartedEndWithAKilledProgramAndItsCutFileIsNotOffered) {
  fakes::ChatServer server;
  TempDir tmp;
  stdfs::path ws = tmp.path() / "ws";
  stdfs::create_directories(ws);
  ws = stdfs::canonical(ws);
  const std::string script =
      "import os, subprocess, sys, time\n"
      "pids = [os.getpid(), subprocess.Popen(['sleep', '300'], start_new_session=True).pid]\n"
      "r, w = os.pipe()\n"
      "if os.fork() == 0:\n"
      "    os.setsid()\n"
      "    if os.fork() == 0:\n"
      "        os.write(w, str(os.getpid()).encode())\n"
      "        time.sleep(300)\n"
      "    os._exit(0)\n"
      "os.close(w)\n"
      "pids.append(int(os.read(r, 32)))\n"
      "pids_file = os.path.join(os.environ['KESTRUNE_WORKSPACE'], 'pids.txt')\n"
      "with open(pids_file + '.new', 'w') as f:\n"
      "    f.write(' '.join(map(str, pids)))\n"
      "os.replace(pids_file + '.new', pids_file)\n"
      "with open('report.csv', 'w') as f:\n"
      "    f.write('a,b\\n')\n"
      "    for i in range(100000):\n"
      "        f.write('%d,' % i); f.flush(); time.sleep(0.005)\n"
      "        f.write('%d\\n' % i); f.flush()\n";
  server.push_chat(
      fakes::tool_call_reply({{"c1", "python", Json({{"code", script}, {"timeout", 60}}).dump()}}));
  LaunchOptions options;
  options.config_text =
      model_config(server.base_url(), ws,
                   {{"python_path", "/usr/bin/python3"}, {"permissions", {{"python", "allow"}}}})
          .dump();

  std::string session;
  std::vector<pid_t> pids;
  {
    Kestrune first(options);
    session = first.invoke("get_status").value["session"];
    auto r =
        first.invoke("agent_run", {{"task", "отчёт"}, {"attachments", Json::array()}, {"mode", "agent"}});
    ASSERT_TRUE(r.ok) << r.error;
    const stdfs::path report = ws / ".kestrune" / "sessions" / session / "out" / "report.csv";
    ASSERT_TRUE(eventually(20s, [&] {
      std::error_code ec;
      return stdfs::exists(ws / "pids.txt") && stdfs::file_size(report, ec) > 20;
    })) << "the script writes its report";
    std::istringstream in(read_text(ws / "pids.txt"));
    for (pid_t p; in >> p;) pids.push_back(p);
    ASSERT_EQ(pids.size(), 3u);
    ASSERT_EQ(still_running(pids),
              std::to_string(pids[0]) + " " + std::to_string(pids[1]) + " " + std::to_string(pids[2]) + " ");
    first.kill_hard();
  }
  // Far within the script's own time limit of 60 s: the processes end with the program, not with it.
  EXPECT_TRUE(eventually(20s, [&] { return still_running(pids).empty(); }))
      << "still running after the program was killed: " << still_running(pids);
  for (pid_t p : pids)
    if (process_running(p)) ::kill(p, SIGKILL);  // not left behind by a failed test

  server.push_chat(fakes::text_reply("Снова здесь"));
  Kestrune second(options);
  ASSERT_EQ(second.invoke("get_status").value["session"], session);
  auto listed = second.invoke("review_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value, Json::array()) << "a cut file is offered: " << listed.value.dump();
  std::vector<std::string> trashed;
  ASSERT_TRUE(stdfs::is_directory(ws / ".kestrune" / "trash"));
  for (const auto& e : stdfs::directory_iterator(ws / ".kestrune" / "trash"))
    trashed.push_back(e.path().filename().string());
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_TRUE(trashed[0].ends_with("_report.csv")) << trashed[0];
  EXPECT_TRUE(read_text(ws / ".kestrune" / "trash" / trashed[0]).starts_with("a,b\n0,"))
      << "the cut file is kept in the trash";
}

// A script whose processes were written down by it in the workspace's pids.txt: the script itself, a
// child in a session of its own, and the script's parent, its keeper. It then writes its report line by
// line (a line is cut in two by a pause), killing its keeper first when `kill_keeper` is set.
std::string keeper_script(bool kill_keeper) {
  return std::string(
             "import os, subprocess, time\n"
             "child = subprocess.Popen(['sleep', '300'], start_new_session=True)\n"
             "pids_file = os.path.join(os.environ['KESTRUNE_WORKSPACE'], 'pids.txt')\n"
             "with open(pids_file + '.new', 'w') as f:\n"
             "    f.write('%d %d %d' % (os.getpid(), child.pid, os.getppid()))\n"
             "os.replace(pids_file + '.new', pids_file)\n"
             "with open('report.csv', 'w') as f:\n"
             "    f.write('a,b\\n'); f.flush()\n") +
         (kill_keeper ? "    os.kill(os.getppid(), 9)\n" : "") +
         "    for i in range(100000):\n"
         "        f.write('%d,' % i); f.flush(); time.sleep(0.005)\n"
         "        f.write('%d\\n' % i); f.flush()\n";
}

std::string process_name(pid_t pid) {
  std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The files in the workspace's trash.
std::vector<std::string> trashed(const stdfs::path& ws) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(ws / ".kestrune" / "trash", ec))
    names.push_back(e.path().filename().string());
  return names;
}

class KilledKeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(ws_);
    ws_ = stdfs::canonical(ws_);
    options_.config_text =
        model_config(server_.base_url(), ws_,
                     {{"python_path", "/usr/bin/python3"}, {"permissions", {{"python", "allow"}}}})
            .dump();
    // One runtime folder for every start of the test, as a login session has: the keepers' records lie
    // there for the next start.
    stdfs::create_directories(run_dir_);
    stdfs::permissions(run_dir_, stdfs::perms::owner_all);
    options_.env["XDG_RUNTIME_DIR"] = run_dir_.string();
  }
  void TearDown() override {
    for (pid_t p : pids_)
      if (process_running(p) && process_name(p) != "kestrune") ::kill(p, SIGKILL);  // not left behind
  }

  // Starts a run whose one call runs `script`; returns once the script has written its numbers (and,
  // with `report`, the first lines of its report).
  void start_call(Kestrune& app, const std::string& script, bool report = true) {
    server_.push_chat(
        fakes::tool_call_reply({{"c1", "python", Json({{"code", script}, {"timeout", 120}}).dump()}}));
    server_.push_chat(fakes::text_reply("Готово."));
    session_ = app.invoke("get_status").value["session"];
    auto r = app.invoke("agent_run", {{"task", "отчёт"}, {"attachments", Json::array()}, {"mode", "agent"}});
    ASSERT_TRUE(r.ok) << r.error;
    const stdfs::path report_file = ws_ / ".kestrune" / "sessions" / session_ / "out" / "report.csv";
    ASSERT_TRUE(eventually(30s, [&] {
      std::error_code ec;
      return stdfs::exists(ws_ / "pids.txt") && (!report || stdfs::file_size(report_file, ec) > 20);
    })) << "the script writes its report";
    std::istringstream in(read_text(ws_ / "pids.txt"));
    for (pid_t p; in >> p;) pids_.push_back(p);
    ASSERT_EQ(pids_.size(), 3u);
  }

  // The script and its child (not the keeper, which is gone or a zombie of the program's).
  std::vector<pid_t> script_pids() const { return {pids_[0], pids_[1]}; }

  // The result the model was given for the call.
  std::string tool_message() {
    for (const auto& req : server_.requests_to(fakes::kChatPath)) {
      for (const auto& m : req.json().value("messages", Json::array())) {
        if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "c1") return m["content"];
      }
    }
    return "(no tool message)";
  }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_ = tmp_.path() / "ws";
  stdfs::path run_dir_ = tmp_.path() / "run";
  LaunchOptions options_;
  std::string session_;
  std::vector<pid_t> pids_;
};

// The keeper killed outright while the program lives, by the script it runs or from outside: the
// script and its child in a session of its own end with it, the call says that its process was ended
// from outside, and the report it was writing goes to the trash instead of the review.
TEST_F(KilledKeeper, ItsTreeEndsAndTheCallSaysSoWhileTheProgramLives) {
  for (bool by_script : {true, false}) {
    SCOPED_TRACE(by_script ? "the script kills its keeper" : "the keeper is killed from outside");
    stdfs::remove_all(ws_ / ".kestrune");
    stdfs::remove(ws_ / "pids.txt");
    pids_.clear();
    Kestrune app(options_);
    EventStream events(app);
    ASSERT_TRUE(events.wait_ready());
    ASSERT_NO_FATAL_FAILURE(start_call(app, keeper_script(by_script), !by_script));
    if (!by_script) {
      ASSERT_EQ(process_name(pids_[2]), "kestrune-keeper");
      ASSERT_EQ(::kill(pids_[2], SIGKILL), 0);
    }
    auto ended = events.wait_run_ends(1, 60000);
    EXPECT_EQ(ended.back()["reason"], "done");
    EXPECT_TRUE(eventually(20s, [&] { return still_running(script_pids()).empty(); }))
        << "still running after the keeper was killed: " << still_running(script_pids());
    EXPECT_EQ(tool_message(), "ОШИБКА: процесс скрипта завершён извне (сигнал 9)\n");
    auto listed = app.invoke("review_list");
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(listed.value, Json::array()) << "a cut file is offered: " << listed.value.dump();
    auto in_trash = trashed(ws_);
    ASSERT_EQ(in_trash.size(), 1u);
    EXPECT_TRUE(in_trash[0].ends_with("_report.csv")) << in_trash[0];
    TearDown();
  }
}

// The keeper and the program both killed (the program could not see its keeper end): what the call
// started runs on until the next start of the program ends it, and the cut report is not offered.
TEST_F(KilledKeeper, WithTheProgramTooTheNextStartEndsWhatIsLeft) {
  {
    Kestrune first(options_);
    ASSERT_NO_FATAL_FAILURE(start_call(first, keeper_script(false)));
    ASSERT_EQ(process_name(pids_[2]), "kestrune-keeper");
    // Stopped first, so that the program does not see its keeper end before it is killed itself.
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    ASSERT_EQ(::kill(pids_[2], SIGKILL), 0);
    first.kill_hard();
  }
  // Nothing is left to end the script's processes but a start of the program: this one's below, or
  // that of another instance starting meanwhile (as in a parallel test run), which ends the leftovers
  // of every dead instance.

  Kestrune second(options_);
  EXPECT_TRUE(eventually(20s, [&] { return still_running(script_pids()).empty(); }))
      << "still running after the next start: " << still_running(script_pids());
  auto listed = second.invoke("review_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value, Json::array()) << "a cut file is offered: " << listed.value.dump();
  auto in_trash = trashed(ws_);
  ASSERT_EQ(in_trash.size(), 1u);
  EXPECT_TRUE(in_trash[0].ends_with("_report.csv")) << in_trash[0];
}

// A script that leaves no trail: a child of it opens a session of its own, starts a process there with
// an empty environment (without the keeper's mark) and ends, so that the process is orphaned to the
// keeper. The script waits until the keeper has noted the orphan in its record (the keeper's second
// argument) and the orphan runs sleep (until then it still has the script's environment), however long
// a busy machine makes that take, then writes the record's path to the workspace's record.txt and the
// numbers of itself, the orphan and its keeper to its pids.txt, kills its keeper when `kill_keeper` is
// set, and sleeps.
std::string unmarked_orphan_script(bool kill_keeper) {
  return std::string(
             "import os, time\n"
             "keeper = os.getppid()\n"
             "record = open('/proc/%d/cmdline' % keeper, 'rb').read().split(b'\\0')[2].decode()\n"
             "r, w = os.pipe()\n"
             "if os.fork() == 0:\n"
             "    os.setsid()\n"
             "    orphan = os.fork()\n"
             "    if orphan == 0:\n"
             "        os.execve('/bin/sleep', ['sleep', '300'], {})\n"
             "    os.write(w, str(orphan).encode())\n"
             "    os._exit(0)\n"
             "os.close(w)\n"
             "orphan = int(os.read(r, 32))\n"
             "os.wait()\n"
             "def noted():\n"
             "    try:\n"
             "        return any(l.split(' ')[0] == str(orphan) for l in open(record).read().splitlines())\n"
             "    except OSError:\n"
             "        return False\n"
             "def started():\n"
             "    try:\n"
             "        return open('/proc/%d/cmdline' % orphan, 'rb').read().startswith(b'sleep\\0')\n"
             "    except OSError:\n"
             "        return False\n"
             "while not (noted() and started()):\n"
             "    time.sleep(0.01)\n"
             "ws = os.environ['KESTRUNE_WORKSPACE']\n"
             "open(os.path.join(ws, 'record.txt'), 'w').write(record)\n"
             "pids_file = os.path.join(ws, 'pids.txt')\n"
             "with open(pids_file + '.new', 'w') as f:\n"
             "    f.write('%d %d %d' % (os.getpid(), orphan, keeper))\n"
             "os.replace(pids_file + '.new', pids_file)\n") +
         (kill_keeper ? "os.kill(keeper, 9)\n" : "") + "time.sleep(300)\n";
}

// The orphan of that script is found by the keeper's record: it ends with its killed keeper while the
// program lives, and at the next start when the program was killed too, before it could sweep.
TEST_F(KilledKeeper, AnOrphanWithoutTheMarkInASessionOfItsOwnEndsToo) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "the keeper and the program are killed" : "the script kills its keeper");
    stdfs::remove(ws_ / "pids.txt");
    stdfs::remove(ws_ / "record.txt");
    pids_.clear();
    // The orphan as the script left it: no mark, and not in the script's session.
    auto check_orphan = [&] {
      ASSERT_TRUE(process_running(pids_[1]));
      EXPECT_EQ(read_text("/proc/" + std::to_string(pids_[1]) + "/environ"), "");
      EXPECT_NE(::getsid(pids_[1]), ::getsid(pids_[0]));
    };
    // The record is not left behind: the sweep that used it removes it once a pass over the processes
    // finds nothing left, so it is looked at while the program that sweeps still runs.
    auto check_record_removed = [&] {
      const stdfs::path record = read_text(ws_ / "record.txt");
      EXPECT_EQ(record.parent_path(), run_dir_ / "ru.kestrune.desktop" / "keepers");
      EXPECT_TRUE(eventually(30s, [&] { return !stdfs::exists(record); })) << "left: " << record;
    };
    if (!restart) {
      Kestrune app(options_);
      EventStream events(app);
      ASSERT_TRUE(events.wait_ready());
      ASSERT_NO_FATAL_FAILURE(start_call(app, unmarked_orphan_script(true), false));
      events.wait_run_ends(1, 60000);
      EXPECT_TRUE(eventually(20s, [&] { return still_running(script_pids()).empty(); }))
          << "still running after the keeper was killed: " << still_running(script_pids());
      EXPECT_EQ(tool_message(), "ОШИБКА: процесс скрипта завершён извне (сигнал 9)\n");
      check_record_removed();
    } else {
      {
        Kestrune first(options_);
        ASSERT_NO_FATAL_FAILURE(start_call(first, unmarked_orphan_script(false), false));
        ASSERT_NO_FATAL_FAILURE(check_orphan());
        ASSERT_EQ(process_name(pids_[2]), "kestrune-keeper");
        // Stopped first, so that the program does not see its keeper end before it is killed itself.
        ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
        ASSERT_EQ(::kill(pids_[2], SIGKILL), 0);
        first.kill_hard();
      }
      ASSERT_NO_FATAL_FAILURE(check_orphan());
      Kestrune second(options_);
      EXPECT_TRUE(eventually(20s, [&] { return still_running(script_pids()).empty(); }))
          << "still running after the next start: " << still_running(script_pids());
      check_record_removed();
    }
    TearDown();
  }
}

// A script that stops its keeper (SIGSTOP) after writing the numbers of itself, a child in a session of
// its own and its keeper to the workspace's pids.txt, then sleeps.
std::string keeper_stopping_script() {
  return "import os, signal, subprocess, time\n"
         "child = subprocess.Popen(['sleep', '600'], start_new_session=True)\n"
         "keeper = os.getppid()\n"
         "pids_file = os.path.join(os.environ['KESTRUNE_WORKSPACE'], 'pids.txt')\n"
         "with open(pids_file + '.new', 'w') as f:\n"
         "    f.write('%d %d %d' % (os.getpid(), child.pid, keeper))\n"
         "os.replace(pids_file + '.new', pids_file)\n"
         "os.kill(keeper, signal.SIGSTOP)\n"
         "time.sleep(600)\n";
}

// The state letter of a process ('T': stopped); '?' when it is gone.
char process_state(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

using StoppedKeeper = KilledKeeper;

// A stopped keeper does not hold the run: the call's time limit answers soon after it ends and a stop
// ends the run at once, each as it does for a keeper that obeys; nothing of the call is left (the
// program ends the keeper and its tree itself), and the session's next message starts a run of its own.
TEST_F(StoppedKeeper, TheTimeLimitAndStopEndTheCallAndTheNextMessageStarts) {
  for (bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stopped by the user" : "the time limit");
    stdfs::remove_all(ws_ / ".kestrune");
    stdfs::remove(ws_ / "pids.txt");
    pids_.clear();
    Kestrune app(options_);
    EventStream events(app);
    ASSERT_TRUE(events.wait_ready());
    const int timeout = by_stop ? 120 : 5;
    server_.push_chat(fakes::tool_call_reply(
        {{"c1", "python", Json({{"code", keeper_stopping_script()}, {"timeout", timeout}}).dump()}}));
    if (!by_stop) server_.push_chat(fakes::text_reply("Готово."));
    session_ = app.invoke("get_status").value["session"];
    auto r = app.invoke("agent_run", {{"task", "отчёт"}, {"attachments", Json::array()}, {"mode", "agent"}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(eventually(30s, [&] { return stdfs::exists(ws_ / "pids.txt"); })) << "the script starts";
    std::istringstream in(read_text(ws_ / "pids.txt"));
    for (pid_t p; in >> p;) pids_.push_back(p);
    ASSERT_EQ(pids_.size(), 3u);
    const pid_t keeper = pids_[2];
    ASSERT_EQ(process_name(keeper), "kestrune-keeper");
    std::string cmdline = read_text("/proc/" + std::to_string(keeper) + "/cmdline");
    std::vector<std::string> args;
    for (std::size_t at = 0; at < cmdline.size(); at = cmdline.find('\0', at) + 1)
      args.push_back(cmdline.substr(at, cmdline.find('\0', at) - at));
    ASSERT_GE(args.size(), 3u);
    const stdfs::path record = args[2];
    // Before the time limit is near: the script stops its keeper at once.
    ASSERT_TRUE(eventually(30s, [&] { return process_state(keeper) == 'T'; })) << process_state(keeper);

    std::vector<Json> ended;
    if (by_stop) {
      auto stopped_at = std::chrono::steady_clock::now();
      ASSERT_TRUE(app.invoke("agent_stop", {{"session", nullptr}}).ok);
      // An old keeper-bound run never ends: the cap only bounds the failure.
      ended = events.wait_run_ends(1, 30000);
      auto took = std::chrono::steady_clock::now() - stopped_at;
      ASSERT_FALSE(ended.empty());
      ASSERT_EQ(ended.back()["kind"], "run_end");
      EXPECT_EQ(ended.back()["reason"], "stopped");
      // About half a second (the keeper's patience and the sweep); room for a busy machine.
      EXPECT_LT(took, 2500ms);
    } else {
      ended = events.wait_run_ends(1, 30000);
      ASSERT_FALSE(ended.empty());
      ASSERT_EQ(ended.back()["kind"], "run_end");
      EXPECT_EQ(ended.back()["reason"], "done");
    }
    const Json* result = nullptr;
    for (const auto& e : ended)
      if (e["kind"] == "tool_result") result = &e;
    ASSERT_NE(result, nullptr);
    EXPECT_EQ((*result)["output"], fmt::format("ОШИБКА: прервано (таймаут {} с или остановка)\n", timeout));
    // The time limit answers within a second or two of its end, as it does for a keeper that obeys.
    if (!by_stop) {
      EXPECT_GE((*result)["ms"].get<std::int64_t>(), 5000);
      EXPECT_LT((*result)["ms"].get<std::int64_t>(), 7500);
    }

    // Nothing of the call is left: the script, its child, the keeper (reaped), the keeper's record.
    EXPECT_TRUE(eventually(20s, [&] { return still_running(pids_).empty(); }))
        << "still running: " << still_running(pids_);
    EXPECT_FALSE(stdfs::exists(record)) << record;

    // The next message starts a run at once; it is not queued behind the old one.
    server_.push_chat(fakes::text_reply("Снова здесь"));
    auto next = app.invoke("agent_run", {{"task", "ещё"}, {"attachments", Json::array()}, {"mode", "agent"}});
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.value, Json({{"queued", false}}));
    auto again = events.wait_run_ends(2, 30000);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back()["kind"], "run_end");
    EXPECT_EQ(again.back()["reason"], "done");
    TearDown();
  }
}

// The browser tools' server (here the stand-in, which starts its "browser" in a session of its own
// as Playwright does) and its browser end with a killed program, though the server stays between runs;
// and at once, with the program alive, when their keeper is killed outright.
TEST(Crash, TheBrowserServerAndItsBrowserEndWithAKilledProgramOrKeeper) {
  for (bool keeper : {false, true}) {
    SCOPED_TRACE(keeper ? "the keeper is killed" : "the program is killed");
    fakes::ChatServer server;
    TempDir tmp;
    stdfs::path ws = tmp.path() / "ws";
    stdfs::path resources = tmp.path() / "resources";
    stdfs::create_directories(ws);
    stdfs::create_directories(resources / "nodeenv" / "node_modules" / "@playwright" / "mcp");
    stdfs::create_symlink(
        stdfs::absolute(stdfs::path(__FILE__).parent_path().parent_path() / "fakes" / "fake_mcp_server.py"),
        resources / "nodeenv" / "node");
    write_text(resources / "nodeenv" / "node_modules" / "@playwright" / "mcp" / "cli.js", "");
    const stdfs::path log = tmp.path() / "mcp.log";
    server.push_chat(fakes::tool_call_reply(
        {{"c1", "browser", Json({{"action", "navigate"}, {"url", "http://127.0.0.1:1/"}}).dump()}}));
    server.push_chat(fakes::text_reply("Готово."));
    LaunchOptions options;
    options.config_text =
        model_config(server.base_url(), ws, {{"permissions", {{"browser", "allow"}}}}).dump();
    options.env = {{"KESTRUNE_RESOURCE_DIR", resources.string()},
                   {"KESTRUNE_BROWSER", "playwright"},
                   {"FAKE_MCP_START", "browser"},
                   {"FAKE_MCP_LOG", log.string()}};
    options.wait_for_python = false;

    Kestrune app(options);
    EventStream events(app);
    ASSERT_TRUE(events.wait_ready());
    auto r = app.invoke("agent_run", {{"task", "открой"}, {"attachments", Json::array()}, {"mode", "agent"}});
    ASSERT_TRUE(r.ok) << r.error;
    events.wait_run_ends(1, 60000);
    std::vector<pid_t> pids;
    for (const auto& rec : read_log(log)) {
      if (rec["msg"].contains("argv")) pids.push_back(rec["pid"].get<pid_t>());
      if (rec["msg"].contains("browser")) pids.push_back(rec["msg"]["browser"].get<pid_t>());
    }
    ASSERT_EQ(pids.size(), 2u) << "the server and its browser";
    ASSERT_EQ(still_running(pids), std::to_string(pids[0]) + " " + std::to_string(pids[1]) + " ")
        << "the server stays for the next run";
    if (keeper) {
      // The server's parent.
      std::string stat = read_text("/proc/" + std::to_string(pids[0]) + "/stat");
      pid_t parent = std::atoi(stat.c_str() + stat.rfind(')') + 4);
      ASSERT_EQ(process_name(parent), "kestrune-keeper");
      ASSERT_EQ(::kill(parent, SIGKILL), 0);
    } else {
      app.kill_hard();
    }
    // After a killed program, the server has its grace time to close its browser, then everything is
    // killed; a killed keeper's tree is killed at once.
    EXPECT_TRUE(eventually(10s, [&] { return still_running(pids).empty(); }))
        << "still running: " << still_running(pids);
    for (pid_t p : pids)
      if (process_running(p)) ::kill(p, SIGKILL);  // not left behind by a failed test
  }
}

}  // namespace
}  // namespace kestrune::e2e
