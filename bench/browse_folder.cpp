// How long the page's folder browser takes to list a very full folder: 100,000 folders, 100,000
// files, and both mixed, listed as the folder picker (folders only) and as the file picker, against
// `ls -1` on the same folder as the peer (it reads and sorts every name too).
//
//   bench_browse_folder [--entries N] [--runs R]     defaults: 100000 entries, 5 runs
//
// Each time is taken R times on a warm page cache and shown as the median and the best run.
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/folder_browser.hpp"

namespace stdfs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
  double median_ms;
  double best_ms;
};

Timing time_runs(int runs, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

void run_ls(const stdfs::path& dir) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execlp("ls", "ls", "-1", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

void fill(const stdfs::path& dir, std::size_t folders, std::size_t files) {
  stdfs::create_directories(dir);
  for (std::size_t i = 0; i < folders; ++i) mkdir((dir / fmt::format("Папка {}", i)).c_str(), 0755);
  for (std::size_t i = 0; i < files; ++i) {
    FILE* f = fopen((dir / fmt::format("file-{}.txt", i)).c_str(), "w");
    if (f) fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t entries = 100000;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--entries") == 0) entries = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  char tmpl[] = "/tmp/bench-browse-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const stdfs::path root = tmpl;
  struct Case {
    const char* name;
    std::size_t folders, files;
  };
  const Case cases[] = {
      {"folders", entries, 0},
      {"files", 0, entries},
      {"mixed", entries / 2, entries / 2},
  };
  double load[3] = {};
  if (getloadavg(load, 3) > 0) fmt::print("load average before: {:.2f}\n", load[0]);
  fmt::print("{:<8} {:>10} {:>22} {:>22} {:>18}\n", "folder", "entries", "folder picker ms", "file picker ms",
             "ls -1 ms");
  for (const auto& c : cases) {
    const stdfs::path dir = root / c.name;
    fill(dir, c.folders, c.files);
    const std::string path = dir.string();
    auto pick_folders = time_runs(runs, [&] {
      (void)kestrune::shell::browse_folder({path, false, false}, "/");
    });
    auto pick_files = time_runs(runs, [&] {
      (void)kestrune::shell::browse_folder({path, true, false}, "/");
    });
    auto ls = time_runs(runs, [&] { run_ls(dir); });
    fmt::print("{:<8} {:>10} {:>10.1f} (best {:>6.1f}) {:>10.1f} (best {:>6.1f}) {:>7.1f} (best {:>6.1f})\n",
               c.name, c.folders + c.files, pick_folders.median_ms, pick_folders.best_ms,
               pick_files.median_ms, pick_files.best_ms, ls.median_ms, ls.best_ms);
  }
  if (getloadavg(load, 3) > 0) fmt::print("load average after: {:.2f}\n", load[0]);
  stdfs::remove_all(root);
  return 0;
}
