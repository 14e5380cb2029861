// What the session list and the status snapshot cost through the real program's bridge, beside what
// the disk itself costs: a plain read of the same files (the sessions folder listed, then each
// session's .json and its title read with open and read, nothing judged, nothing sent).
//
//   bench_status [--runs R] [--sessions N] [--memory-mb M] [--strace]
//
// The workspace holds N sessions (default 5,000), each with its file, its event log and, for every
// other one, a title; with --memory-mb the workspace's memory.md is M MB of text with no entries.
// Every time is the median and the best of R runs (default 5). With --strace the program is traced
// (strace -c -f) over R more calls of each command, and the system calls per call are shown. Needs the
// program built beside this benchmark (the same build folder).
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"

using namespace kestrune;
namespace stdfs = std::filesystem;
using json::Json;

namespace {

using Clock = std::chrono::steady_clock;

struct Times {
  double median = 0, best = 0;
};

Times measure(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.front()};
}

void write_file(const stdfs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The sessions folder listed and every session's file and title read, as a reader that trusts the
// folder would: the floor under anything that lists sessions. Gives the bytes read.
std::size_t plain_read(const stdfs::path& sessions) {
  std::size_t bytes = 0;
  const int dir = ::open(sessions.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = ::fdopendir(::dup(dir));
  std::vector<std::string> ids;
  while (struct dirent* e = ::readdir(listing)) {
    const std::string name = e->d_name;
    if (name.size() > 5 && name.ends_with(".json")) ids.push_back(name.substr(0, name.size() - 5));
  }
  ::closedir(listing);
  char buf[65536];
  for (const auto& id : ids) {
    for (const std::string& name : {id + ".json", id + ".title"}) {
      const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes += static_cast<std::size_t>(n);
      ::close(fd);
    }
  }
  ::close(dir);
  return bytes;
}

// The system calls the program `pid` makes (all its threads) while `f` runs, as strace -c counts them.
long traced_calls(int pid, const std::function<void()>& f) {
  const std::string out = (stdfs::temp_directory_path() / fmt::format("bench-status-{}.strace", ::getpid())).string();
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    const std::string p = std::to_string(pid);
    ::execlp("strace", "strace", "-c", "-f", "-q", "-o", out.c_str(), "-p", p.c_str(), nullptr);
    ::_exit(127);
  }
  // strace says nothing when it has attached; the first call after a short while is traced.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f();
  ::kill(tracer, SIGINT);
  int status = 0;
  ::waitpid(tracer, &status, 0);
  std::ifstream in(out);
  std::string line, last;
  long total = -1;
  while (std::getline(in, line)) {
    if (line.find("total") != std::string::npos) {
      std::istringstream words(line);
      std::string w;
      std::vector<std::string> all;
      while (words >> w) all.push_back(w);
      // "100.00 seconds usecs/call calls [errors] total": the calls are the 4th column.
      if (all.size() >= 5) total = std::atol(all[3].c_str());
    }
  }
  std::remove(out.c_str());
  return total;
}

std::string ms(double s) {
  return fmt::format("{:9.3f} ms", s * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int count = 5000;
  int memory_mb = 0;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--sessions" && i + 1 < argc) {
      count = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--memory-mb" && i + 1 < argc) {
      memory_mb = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--strace") {
      trace = true;
    } else {
      std::fprintf(stderr, "usage: bench_status [--runs R] [--sessions N] [--memory-mb M] [--strace]\n");
      return 2;
    }
  }

  e2e::TempDir tmp;
  const stdfs::path ws = stdfs::canonical(tmp.path()) / "ws";
  const stdfs::path sessions = ws / ".kestrune" / "sessions";
  stdfs::create_directories(sessions);
  for (int i = 0; i < count; ++i) {
    const std::string id = fmt::format("20250101-{:06}-{:03}", i / 1000, i % 1000);
    const Json session = {{"id", id},
                          {"title", ""},
                          {"project", nullptr},
                          {"messages", Json::array({{{"role", "user"}, {"content", "Сводка №" + std::to_string(i)}}})},
                          {"checkpoint", nullptr}};
    write_file(sessions / (id + ".json"), session.dump(2));
    write_file(sessions / (id + ".jsonl"),
               Json{{"kind", "user"}, {"text", "Сводка №" + std::to_string(i)}, {"session", id}}.dump() + "\n");
    if (i % 2 == 0) write_file(sessions / (id + ".title"), "Отчёт " + std::to_string(i));
  }
  if (memory_mb > 0) {
    std::string text = "# Память Kestrune — эта папка\n";
    const std::string line = "Заметка без пометки записи, просто текст строки.\n";
    while (text.size() < static_cast<std::size_t>(memory_mb) * 1024 * 1024) text += line;
    write_file(ws / ".kestrune" / "memory.md", text);
  }

  e2e::Kestrune app(e2e::LaunchOptions{.config_text = Json{{"workspace", ws.string()}}.dump()});
  std::size_t rows = 0;
  auto list = [&] {
    auto r = app.invoke("session_list");
    if (!r.ok) {
      std::fprintf(stderr, "session_list: %s\n", r.error.c_str());
      std::exit(1);
    }
    rows = r.value.size();
  };
  auto status = [&] {
    auto r = app.invoke("get_status");
    if (!r.ok) {
      std::fprintf(stderr, "get_status: %s\n", r.error.c_str());
      std::exit(1);
    }
  };
  std::size_t bytes = 0;
  auto plain = [&] { bytes = plain_read(sessions); };
  // Once each before timing: the page cache holds the folder for every contender alike.
  list();
  status();
  plain();

  std::printf("%d sessions in %s%s\n", count, ws.c_str(),
              memory_mb > 0 ? fmt::format(", memory.md of {} MB", memory_mb).c_str() : "");
  std::printf("%-34s %-14s %-14s\n", "", "median", "best");
  const Times t_plain = measure(runs, plain);
  std::printf("%-34s %s %s   (%zu bytes)\n", "plain read (.json and title)", ms(t_plain.median).c_str(),
              ms(t_plain.best).c_str(), bytes);
  const Times t_list = measure(runs, list);
  std::printf("%-34s %s %s   (%zu rows, %.2fx the plain read)\n", "session_list", ms(t_list.median).c_str(),
              ms(t_list.best).c_str(), rows, t_list.median / t_plain.median);
  const Times t_status = measure(runs, status);
  std::printf("%-34s %s %s\n", "get_status", ms(t_status.median).c_str(), ms(t_status.best).c_str());

  if (trace) {
    const long list_calls = traced_calls(app.pid(), [&] {
      for (int i = 0; i < runs; ++i) list();
    });
    const long status_calls = traced_calls(app.pid(), [&] {
      for (int i = 0; i < runs; ++i) status();
    });
    std::printf("system calls: session_list %.1f per session, get_status %ld per call\n",
                list_calls < 0 ? -1.0 : static_cast<double>(list_calls) / runs / count,
                status_calls < 0 ? -1L : status_calls / runs);
  }
  return 0;
}
