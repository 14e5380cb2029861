// What a long path costs at each door of the path rules, written relative to the workspace and
// absolute: the read and write tools (their bodies, in this process), through the real program's
// bridge the page's file_text command and review_accept, and open_path's judgement; and what a long
// pattern costs the glob and grep tools through the tools' reader, as a run calls them.
//
//   bench_paths [--runs R] [--sizes BYTES,BYTES,...]     (default 5 runs; 4000,16384,65536)
//
// The workspace holds a real tree of nested folders "d/d/.../d" whose file lies about 4,000 bytes
// deep (written absolute), so a path of that length is one the system takes and every part of it is
// looked at on disk; a longer path is padded with names that do not exist ("x/x/...") and must be
// refused from its length alone. For accepting, a prepared file waits at the same deep place in the
// session's out folder before every accept (and is accepted for real: its 2,000 folders are made at
// the destination, and the emptied ones in the out folder removed, which on a file system mounted
// with `discard` costs what removing as many folders one by one costs there); longer items are refused.
// Every time is the median and the best of the runs; then the status is asked while four clients
// keep asking file_text of the deep path, and its median and worst answer times are shown. Needs
// the program built beside this benchmark (the same build folder).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/commands_files.hpp"
#include "e2e/harness.hpp"
#include "session/workspace_context.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/mod/arg_reader.hpp"

using namespace kestrune;
namespace stdfs = std::filesystem;
using json::Json;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Times {
  double median = 0, best = 0;
};

Times measure(int runs, const std::function<void()>& prepare, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    t.push_back(seconds_of(f));
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.front()};
}

std::string ms(double s) {
  return fmt::format("{:9.3f} ms", s * 1000);
}

// Makes `depth` nested folders named "d" below `top`, one name at a time (a whole path of that
// depth is more than one call of the system may take), and gives the relative path of the deepest.
std::string make_deep(const stdfs::path& top, std::size_t depth) {
  stdfs::create_directories(top);
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string rel;
  for (std::size_t i = 0; i < depth; ++i) {
    ::mkdirat(dir, "d", 0755);
    const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    if (next < 0) {
      std::perror("mkdir");
      std::exit(1);
    }
    dir = next;
    rel += rel.empty() ? "d" : "/d";
  }
  ::close(dir);
  return rel;
}

// Writes `bytes` at `rel` below `top`, the folders on the way made as needed.
void write_below(const stdfs::path& top, const std::string& rel, const std::string& bytes) {
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t start = 0;
  for (std::size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string name = rel.substr(start, slash - start);
    ::mkdirat(dir, name.c_str(), 0755);
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  const int fd = ::openat(dir, rel.substr(start).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  [[maybe_unused]] auto n = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  ::close(dir);
}

// Removes the file at `rel` below `top` (an accepted copy), if it is there.
void remove_below(const stdfs::path& top, const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t start = 0;
  for (std::size_t s; dir >= 0 && (s = rel.find('/', start)) != std::string::npos && s <= slash;
       start = s + 1) {
    const int next = ::openat(dir, rel.substr(start, s - start).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  if (dir >= 0) {
    ::unlinkat(dir, rel.substr(slash + 1).c_str(), 0);
    ::close(dir);
  }
}

// `rel` padded with names that do not exist ("x") until the whole text is `size` bytes long.
std::string padded(std::string text, std::size_t size) {
  while (text.size() + 2 <= size) text += "/x";
  if (text.size() < size) text += "x";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<std::size_t> sizes = {4000, 16384, 65536};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      for (std::string s = argv[++i]; !s.empty();) {
        const std::size_t comma = s.find(',');
        sizes.push_back(std::stoul(s.substr(0, comma)));
        s = comma == std::string::npos ? "" : s.substr(comma + 1);
      }
    } else {
      std::fprintf(stderr, "usage: bench_paths [--runs R] [--sizes BYTES,BYTES,...]\n");
      return 2;
    }
  }

  e2e::TempDir tmp;
  const stdfs::path ws = stdfs::canonical(tmp.path()) / "ws";
  stdfs::create_directories(ws);
  e2e::Kestrune app(e2e::LaunchOptions{.config_text = Json{{"workspace", ws.string()}}.dump()});
  const std::string session = app.invoke("get_status").value["session"].get<std::string>();
  const stdfs::path out = ws / ".kestrune/sessions" / session / "out";

  // The deepest tree whose file, written absolute, stays within 4,000 bytes.
  const std::size_t depth = (4000 - ws.native().size() - 1 - std::strlen("/leaf.txt")) / 2;
  const std::string deep = make_deep(ws, depth) + "/leaf.txt";
  write_below(ws, deep, "leaf\n");
  const std::string prepared = make_deep(ws / "accepted", depth - 10) + "/ready.txt";
  const std::string prepared_rel = "accepted/" + prepared;

  session::WorkspaceContext context;
  context.root = ws;
  context.session = session;
  config::Config config;
  config.workspace = ws.string();
  state::Skills skills;
  state::MemoryPaths memory;
  std::atomic<bool> stop{false};
  const tools::ToolContext tool_context{context, skills, session, memory, "system",
                                        stop,    std::nullopt, std::nullopt, std::nullopt};
  const std::vector<tools::ToolDef> all = tools::all_tools();
  auto tool_named = [&](const std::string& name) -> const tools::ToolDef& {
    for (const auto& def : all)
      if (def.name == name) return def;
    std::fprintf(stderr, "no tool %s\n", name.c_str());
    std::exit(1);
  };

  std::printf("workspace %s (%zu bytes), a file %zu folders deep: %zu bytes relative, %zu absolute\n",
              ws.c_str(), ws.native().size(), depth, deep.size(), ws.native().size() + 1 + deep.size());
  std::printf("%-14s %-9s %8s  %-26s %-26s %s\n", "door", "form", "bytes", "median", "best", "answer");

  auto show = [](const std::string& door, const std::string& form, std::size_t bytes, Times t,
                 const std::string& answer) {
    // Long answers keep their start and end, cut at characters' boundaries.
    auto boundary = [&](std::size_t at) {
      while (at > 0 && at < answer.size() && (static_cast<unsigned char>(answer[at]) & 0xC0) == 0x80) --at;
      return at;
    };
    std::string shown = answer.size() > 200 ? answer.substr(0, boundary(100)) + "…" +
                                                  answer.substr(boundary(answer.size() - 100))
                                            : answer;
    for (auto& c : shown)
      if (c == '\n') c = ' ';
    std::printf("%-14s %-9s %8zu  %s %s   %s\n", door.c_str(), form.c_str(), bytes, ms(t.median).c_str(),
                ms(t.best).c_str(), shown.c_str());
  };

  for (const std::size_t size : sizes) {
    for (const bool absolute : {false, true}) {
      const std::string prefix = absolute ? ws.native() + "/" : "";
      // The legal size names the real file; a longer one goes on below it with names that do not exist.
      const std::string text = size <= 4096 ? prefix + deep : padded(prefix + deep, size);
      const std::string form = absolute ? "absolute" : "relative";

      std::string answer;
      Times t = measure(runs, nullptr, [&] {
        auto r = tools::fs::read_in(context, {}, Json{{"path", text}});
        answer = r ? *r : "ОШИБКА: " + r.error();
      });
      show("tool read", form, text.size(), t, answer);

      t = measure(runs, nullptr, [&] {
        auto r = app.invoke("file_text", {{"rel", text}, {"scope", nullptr}});
        answer = r.ok ? r.value.dump() : "ОШИБКА: " + r.error;
      });
      show("file_text", form, text.size(), t, answer);

      const std::string item = size <= 4096 ? prefix + prepared_rel : padded(prefix + prepared_rel, size);
      t = measure(
          runs,
          [&] {
            remove_below(ws, prepared_rel);
            stdfs::create_directories(out);
            write_below(out, prepared_rel, "ready\n");
          },
          [&] {
            auto r = app.invoke("review_accept", {{"items", {item}}, {"scope", nullptr}});
            answer = r.ok ? r.value.dump() : "ОШИБКА: " + r.error;
          });
      show("review_accept", form, item.size(), t, answer);

      // A deep write: the prepared copy made that deep in the sandbox, every folder on the way entered
      // one by one.
      const std::string written = size <= 4096 ? prefix + deep + "2" : padded(prefix + deep + "2", size);
      t = measure(runs, nullptr, [&] {
        auto r = tools::fs::write_in(context, Json{{"path", written}, {"content", "w\n"}});
        answer = r ? *r : "ОШИБКА: " + r.error();
      });
      show("tool write", form, written.size(), t, answer);
    }

    // open_path's judgement of an absolute path (in this process: the bridge's command would hand the
    // file to the desktop's opener).
    const std::string opened = size <= 4096 ? ws.native() + "/" + deep : padded(ws.native() + "/" + deep, size);
    std::string answer;
    Times t = measure(runs, nullptr, [&] {
      auto r = app::open_path_target(config, opened);
      answer = r ? r->string() : "ОШИБКА: " + r.error();
    });
    show("open_path", "absolute", opened.size(), t, answer);

    // Patterns of this many bytes through the tools' reader and the tool's body, as a run calls them:
    // a glob of "?" and a regular expression of "a".
    for (const auto& [tool, key, unit] : {std::tuple{"glob", "pattern", '?'}, std::tuple{"grep", "pattern", 'a'},
                                          std::tuple{"grep", "include", '?'}}) {
      Json args = {{key, std::string(size, unit)}};
      if (std::string(key) == "include") args["pattern"] = "leaf";
      t = measure(runs, nullptr, [&] {
        auto r = tools::call_tool(tool_named(tool), tool_context, args);
        answer = r ? *r : "ОШИБКА: " + r.error();
      });
      show(fmt::format("{} {}", tool, key), "pattern", size, t, answer);
    }
  }

  // The status while other requests keep the bridge busy with deep paths.
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&] {
      while (!done.load()) app.invoke("file_text", {{"rel", ws.native() + "/" + deep}, {"scope", nullptr}});
    });
  }
  std::vector<double> status;
  for (int i = 0; i < 20 * runs; ++i) status.push_back(seconds_of([&] { app.invoke("get_status"); }));
  done = true;
  for (auto& b : busy) b.join();
  std::sort(status.begin(), status.end());
  std::printf("get_status beside 4 clients asking file_text of the deep path: median %s, worst %s\n",
              ms(status[status.size() / 2]).c_str(), ms(status.back()).c_str());
  return 0;
}
