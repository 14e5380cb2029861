// What a script may leave below a session's sandbox, each shape walked as a user would with the real
// program and interpreter: the script runs, the answer and the review say what is there, accepting
// what cannot be placed is refused with a text that names the entry and says what to do, rejecting
// all the review lists empties it, a script runs again, and the session can be deleted; after a
// restart nothing of it is left waiting. The permission bits bind the program as they bind a user:
// as root, it runs without the capabilities that pass over them, and a folder of another user's is
// made by giving it to uid 65534.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

struct Shape {
  std::string name;
  std::string code;  // the script, run in the out folder
  // What the test itself does after the call (as another user would), given the session's folder.
  std::function<void(const stdfs::path&)> after;
  std::string answer_has;                      // a part of the python answer
  std::set<std::string> listed;                // the review's addresses after the call
  std::map<std::string, std::string> refused;  // address -> a part of accept's refusal
  bool needs_root = false;                     // plants an entry of another user's
  std::string next_answer_has;  // a part of the next call's answer, before anything is rejected
};

const std::string kCannotTake = "в песочнице есть то, что нельзя принять как файл: ";

// The answer with each place in the trash, ".kestrune/trash/<ms>-<n>_NAME", written "trash:NAME": a
// swept entry is named where it now lies.
std::string untrashed(const std::string& text) {
  static const std::regex place(R"(\.kestrune/trash/\d+-\d+_)");
  return std::regex_replace(text, place, "trash:");
}

std::vector<Shape> shapes() {
  return {
      {"a unix socket and a FIFO in a folder",
       "import os, "
       "socket\nsocket.socket(socket.AF_UNIX).bind('s.sock')\nos.makedirs('d')\nos.mkfifo('d/q')\n",
       {},
       kCannotTake + "out/d/q (канал FIFO), out/s.sock (сокет) — оно показано в панели «Файлы на проверке»",
       {"s.sock", "d/q"},
       {{"s.sock", "«s.sock»: канал, сокет или устройство"}, {"d/q", "«d/q»: канал, сокет или устройство"}}},
      {"folders closed to their owner, nested",
       "import os\nos.makedirs('a/b/c')\nopen('a/b/c/f.txt','w').write('x')\nos.chmod('a/b/c', 0)\n"
       "os.chmod('a/b', 0o300)\nos.chmod('a', 0o600)\nopen('g.txt','w').write('g')\nos.chmod('g.txt', 0)\n",
       {},
       "exit 0\n",
       {"a/b/c/f.txt", "g.txt"},
       {}},
      {"the out and run folders closed by the script",
       "import os\nopen('f.txt','w').write('x')\nos.chmod('../run', 0)\nos.chmod('.', 0o500)\n",
       {},
       "exit 0\nфайлы в песочнице (уже читаются относительными путями): f.txt\n",
       {"f.txt"},
       {}},
      {"names with a newline, a tab, a leading dash, a backslash, 255 bytes, bytes that are not UTF-8",
       "import os\nfor n in [b'nl\\nx.txt', b'tab\\tx.txt', b'-rf', b'back\\\\slash.txt', b'a' * 255, "
       "b'bad\\xff.txt', b'bad\\xfe.txt']:\n    open(n, 'w').write('x')\n",
       {},
       "exit 0\n",
       {"nl\\x0Ax.txt", "tab\\x09x.txt", "-rf", "back\\\\slash.txt", std::string(255, 'a'), "bad\\xFF.txt",
        "bad\\xFE.txt"},
       {}},
      {"@projects as a plain file",
       "open('@projects', 'w').write('x')\n",
       {},
       "exit 0\n",
       {"@projects"},
       {{"@projects",
         "«@projects»: нельзя принять «@projects»: в путях это имя означает подключённые папки, поэтому "
         "положить его в рабочую "
         "папку нельзя. Такой файл можно только отклонить."}}},
      {"a file for a project never connected, and an empty @projects folder",
       "import os\nos.makedirs('@projects/Repo')\nopen('@projects/Repo/data.csv','w').write('r')\n"
       "os.makedirs('@projects/Empty/sub')\nos.makedirs('empty/inner')\n",
       {},
       "exit 0\n",
       {"@projects/Repo/data.csv"},
       {{"@projects/Repo/data.csv",
         "«@projects/Repo/data.csv»: проект не подключён: среди подключённых папок нет проекта, для "
         "которого готовили этот файл, и куда положить его, программа не знает. Подключите папку этого "
         "проекта или отклоните файл."}}},
      {"a file whose destination is a folder, or lies below a file, or in a folder without rights",
       "import os\nws = os.environ['KESTRUNE_WORKSPACE']\nos.makedirs(ws + '/docs/inner', exist_ok=True)\n"
       "open('docs', 'w').write('x')\nopen(ws + '/plain', 'w').write('p')\nos.makedirs('plain')\n"
       "open('plain/x.txt', 'w').write('x')\nos.makedirs(ws + '/ro', exist_ok=True)\nos.chmod(ws + '/ro', "
       "0o555)\n"
       "os.makedirs('ro')\nopen('ro/x.txt', 'w').write('x')\n",
       {},
       "exit 0\n",
       {"docs", "plain/x.txt", "ro/x.txt"},
       {{"docs", "«docs»: нельзя заменить папку файлом при приёмке: на месте файла лежит папка «"},
        {"plain/x.txt", "лежит файл, и файл некуда положить. Переименуйте или уберите тот файл"},
        {"ro/x.txt", "«ro/x.txt»: нет прав на запись в папку «"}}},
      {"a second name of a file outside, and links",
       "import os\nws = os.environ['KESTRUNE_WORKSPACE']\nopen(ws + '/mine.txt', 'w').write('mine')\n"
       "os.link(ws + '/mine.txt', 'h.txt')\nos.symlink('/etc', 'l')\nos.symlink('/etc/passwd', '../run/l')\n",
       {},
       "убраны в корзину ссылки из песочницы (ссылки в песочнице не принимаются; то, на что они указывали, "
       "не "
       "тронуто): trash:l, trash:l\n",
       {},
       {}},
      {"a process left running that writes into out after the call",
       // It would write only once told to, after the call; the call ends it first (in a session of its
       // own, too), so it is told only once it is gone and nothing late ever lands.
       "import subprocess\nsubprocess.Popen(['sh', '-c', 'echo $$ > ../run/child.pid; "
       "while [ ! -e ../run/go ]; do sleep 0.01; done; echo x > late.txt; ln -s /etc late.lnk'], "
       "start_new_session=True)\nopen('f.txt', 'w').write('x')\n",
       [](const stdfs::path& session) {
         // A child ended before it wrote its number was ended all the same.
         std::string pid_text;
         if (std::ifstream in(session / "run/child.pid"); in) std::getline(in, pid_text);
         if (!pid_text.empty()) {
           const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
           // Gone, or a zombie that whoever adopted it has yet to reap: either way it writes nothing.
           auto ended = [&] {
             if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
             std::ifstream stat("/proc/" + pid_text + "/stat");
             std::string line;
             std::getline(stat, line);
             const auto close = line.rfind(')');
             return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
           };
           EXPECT_TRUE(eventually(ended)) << pid;
         }
         std::ofstream(session / "run/go") << "go";
       },
       "exit 0\n",
       {"f.txt"},
       {}},
      {"a folder of another user's in out, one holding a link, and one in run",
       "import os\nos.makedirs('d/e')\nopen('d/f.txt', 'w').write('x')\nopen('d/e/g.txt', 'w').write('g')\n"
       "os.makedirs('z')\nos.symlink('/etc', 'z/l2')\nos.makedirs('../run/rf/in')\nopen('mine.txt', "
       "'w').write('m')\n",
       [](const stdfs::path& session) {
         // A link made after the call, in a folder given to another user with it.
         stdfs::create_symlink("/etc", session / "out/z/l");
         for (const char* p :
              {"out/d", "out/d/e", "out/d/f.txt", "out/d/e/g.txt", "out/z", "run/rf", "run/rf/in"})
           ASSERT_EQ(::lchown((session / p).c_str(), 65534, 65534), 0) << p;
         ASSERT_EQ(::lchown((session / "out/z/l").c_str(), 65534, 65534), 0);
       },
       "exit 0\n",
       {"d", "z", "mine.txt"},
       {{"d", "«d»: папка другого пользователя (владелец uid 65534)"},
        {"d/f.txt", "«d/f.txt»: лежит в папке другого пользователя «d»"}},
       true,
       "скрипт не запущен: в песочнице осталось то, через что он мог бы писать мимо неё"},
  };
}

class SandboxShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.path() / "ws";
    stdfs::create_directories(ws_);
  }

  void start() {
    events_.reset();
    app_.reset();
    runs_ = 0;
    LaunchOptions options;
    options.config_text = model_config(server_.base_url(), ws_,
                                       {{"permissions", {{"delete", "allow"}, {"python", "allow"}}},
                                        {"python_path", "/usr/bin/python3"}})
                              .dump();
    // Root passes over the permission bits; without these capabilities they bind it as a user.
    if (::geteuid() == 0) {
      options.wrapper = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search,-fowner",
                         "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"};
    }
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    ASSERT_TRUE(events_->wait_ready());
  }

  std::string session() { return app_->invoke("get_status").value["session"]; }

  std::string python(const std::string& code) {
    server_.push_chat(fakes::tool_call_reply({{"c1", "python", Json({{"code", code}}).dump()}}));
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

  std::map<std::string, Json> listed() {
    std::map<std::string, Json> out;
    auto r = app_->invoke("review_list");
    EXPECT_TRUE(r.ok) << r.error;
    for (const auto& item : r.value) out[item["rel"]] = item;
    return out;
  }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_;
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::size_t runs_ = 0;
};

TEST_F(SandboxShapes, EveryShapeLeavesReviewAndTheSessionCanBeDeleted) {
  start();
  std::vector<std::string> deleted;
  for (const auto& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    if (shape.needs_root && ::geteuid() != 0) continue;  // only root can give a folder to another user
    ASSERT_TRUE(app_->invoke("session_new").ok);
    const std::string id = session();
    const stdfs::path folder = ws_ / ".kestrune/sessions" / id;

    const std::string answer = python(shape.code);
    EXPECT_NE(untrashed(answer).find(shape.answer_has), std::string::npos) << answer;
    if (shape.after) shape.after(folder);

    auto items = listed();
    std::set<std::string> rels;
    for (const auto& [rel, item] : items) rels.insert(rel);
    EXPECT_EQ(rels, shape.listed);
    for (const auto& [rel, part] : shape.refused) {
      auto r = app_->invoke("review_accept", {{"items", {rel}}});
      EXPECT_FALSE(r.ok) << rel;
      EXPECT_NE(r.error.find(part), std::string::npos) << rel << ": " << r.error;
    }
    if (!shape.next_answer_has.empty()) {
      const std::string next = python("print('next')\n");
      EXPECT_NE(untrashed(next).find(shape.next_answer_has), std::string::npos) << next;
    }

    // Rejecting all that is listed empties the review; a script runs again, and its file is rejected too.
    Json all = Json::array();
    for (const auto& [rel, item] : listed()) all.push_back(rel);
    auto rejected = app_->invoke("review_reject", {{"items", all}});
    ASSERT_TRUE(rejected.ok) << rejected.error;
    EXPECT_EQ(std::set<std::string>(rejected.value.begin(), rejected.value.end()),
              std::set<std::string>(all.begin(), all.end()));
    EXPECT_TRUE(listed().empty());
    const std::string again = python("open('again.txt', 'w').write('a')\n");
    EXPECT_TRUE(
        again.starts_with("exit 0\nфайлы в песочнице (уже читаются относительными путями): again.txt\n"))
        << again;
    EXPECT_EQ(app_->invoke("review_reject", {{"items", {"again.txt"}}}).value, Json::array({"again.txt"}));
    EXPECT_TRUE(listed().empty());

    ASSERT_TRUE(app_->invoke("session_new").ok);
    auto removed = app_->invoke("session_delete", {{"id", id}});
    EXPECT_TRUE(removed.ok) << removed.error;
    deleted.push_back(id);
  }

  // After a restart none of the deleted sessions is back, and a script runs.
  start();
  auto listed_sessions = app_->invoke("session_list");
  ASSERT_TRUE(listed_sessions.ok) << listed_sessions.error;
  for (const auto& s : listed_sessions.value)
    for (const auto& id : deleted) EXPECT_NE(s["id"], id);
  EXPECT_EQ(python("print('after')\n"), "exit 0\n--- stdout ---\nafter\n");
  EXPECT_TRUE(listed().empty());
}

}  // namespace
}  // namespace kestrune::e2e
