// How the file tools compare with the usual command-line tools on a large tree: grep against `rg`
// (all cores and one), and `grep -rn`, glob against `find` and `fdfind`, on the same patterns, with the
// matches checked to agree. The tree is generated with a fixed seed in a temporary folder (or in --dir,
// kept); a fifth of its files end their lines with CRLF, or with --eol every file or none. Its shape is
// folders three levels deep of about 100 files each, or with --shape folders one folder per file, all
// side by side (30,000 by default, files of the same mean size).
//
//   bench_tools [--shape tree|folders] [--files N] [--mb TOTAL_MIB] [--dir PATH] [--runs R]
//               [--eol mixed|crlf|lf] [--grep PATTERN]...
//               defaults: the tree of 100000 files, 1024 MiB, a fresh temporary folder removed at the
//               end, 5 runs, mixed line ends, the built-in grep patterns
//
// A tree kept in --dir is used again as it is: give each --eol a folder of its own.
//
// Every time is taken R times on a warm page cache and shown as the median and the best run, with the
// median CPU time (every thread; a peer's as its process's). A comparison whose program is missing is
// skipped. Ratios are ours / theirs (below 1: we are faster), median to median, best to best and CPU to
// CPU. When our grep stops at its 150 matches, each other program is
// stopped too once it has printed 150 lines (its output pipe is closed, as `| head -150` would), and
// its matches are checked on a separate full run. The other programs run with LC_ALL=C.UTF-8, so that
// `grep -i` folds Cyrillic case as we do.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "session/workspace_context.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/fs/grep.hpp"
#include "tools/fs/walk.hpp"
#include "tools/fs/walk_parallel.hpp"

namespace stdfs = std::filesystem;
using kestrune::json::Json;

extern char** environ;

namespace {

struct Options {
  bool one_per_folder = false;  // --shape folders
  std::optional<std::size_t> files;
  std::optional<std::size_t> mib;
  std::optional<std::string> dir;
  int runs = 5;
  std::string eol = "mixed";  // "mixed": a fifth of the files CRLF; "crlf": all; "lf": none
  std::vector<std::string> patterns;  // grep patterns in place of the built-in ones
};

// Below the grep tool's stop at 150, so every match is listed.
constexpr std::size_t kNeedles = 120;          // "kestrelneedleNNNx" lines
constexpr std::size_t kCyrillicNeedles = 100;  // "сводная таблица" lines, in several letter cases
constexpr std::size_t kMatchLimit = 150;

const char* const kWords[] = {"report",  "quarter", "revenue", "margin",  "client", "delivery", "invoice", "budget",
                              "отчёт",   "квартал", "выручка", "клиент",  "поставка", "счёт",   "бюджет", "план",
                              "the",     "and",     "with",    "for",     "data",   "value",    "total",   "sum",
                              "alpha",   "beta",    "gamma",   "delta",   "омега",  "сигма",    "42",      "2024"};

const char* const kCyrillicNeedleForms[] = {"сводная таблица", "Сводная таблица", "СВОДНАЯ ТАБЛИЦА",
                                            "Сводная Таблица"};

bool have(const char* program) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

// The environment of the other programs: ours with LC_ALL=C.UTF-8.
std::vector<std::string> peer_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("LC_ALL=")) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C.UTF-8");
  return env;
}

// Runs a program (no shell) in `cwd` and gives its standard output. With `max_lines`, the output pipe
// is closed once that many lines have come, which ends the program as `| head` would; the output is cut
// there.
std::string capture(const std::vector<std::string>& argv, const stdfs::path& cwd,
                    std::optional<std::size_t> max_lines = std::nullopt) {
  static const std::vector<std::string> env_strings = peer_environment();
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    ::signal(SIGPIPE, SIG_DFL);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  std::size_t lines = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (max_lines) {
      std::size_t used = 0;
      while (used < got.size() && lines < *max_lines) {
        std::size_t nl = got.find('\n', used);
        if (nl == std::string_view::npos) {
          used = got.size();
          break;
        }
        used = nl + 1;
        ++lines;
      }
      out.append(got.substr(0, used));
      if (lines >= *max_lines) break;
    } else {
      out.append(got);
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

struct Timing {
  double best = 0;
  double median = 0;
  double cpu = 0;  // median CPU time (user and system, every thread, children included)
};

// CPU seconds this process and its waited-for children have used so far.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage u {};
    ::getrusage(who, &u);
    for (const auto& t : {u.ru_utime, u.ru_stime}) total += static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  }
  return total;
}

double median_of(std::vector<double> all) {
  std::sort(all.begin(), all.end());
  std::size_t n = all.size();
  return n % 2 ? all[n / 2] : (all[n / 2 - 1] + all[n / 2]) / 2;
}

Timing time_runs(int runs, const std::function<void()>& f) {
  std::vector<double> all, cpu;
  for (int i = 0; i < std::max(runs, 1); ++i) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpu_seconds();
    f();
    all.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(cpu_seconds() - c0);
  }
  return {*std::min_element(all.begin(), all.end()), median_of(all), median_of(cpu)};
}

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  char buf[128] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  // The 1, 5 and 15 minute averages.
  std::size_t cut = 0;
  for (int k = 0; k < 3 && cut != std::string::npos; ++k) cut = s.find(' ', cut + (k ? 1 : 0));
  return s.substr(0, cut);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// "path:line" of a match line "path:line:text" (ours has ": " after the number; paths have no ":").
std::string match_key(std::string line) {
  if (line.starts_with("./")) line.erase(0, 2);
  std::size_t a = line.find(':');
  if (a == std::string::npos) return line;
  std::size_t b = line.find(':', a + 1);
  return line.substr(0, b);
}

std::set<std::string> keys_of(const std::string& output, bool ours) {
  std::set<std::string> out;
  for (auto& line : split_lines(output)) {
    if (ours && (line.starts_with("…") || line == "совпадений нет")) continue;
    out.insert(match_key(line));
  }
  return out;
}

std::set<std::string> paths_of(const std::string& output) {
  std::set<std::string> out;
  for (auto line : split_lines(output)) {
    if (line.starts_with("./")) line.erase(0, 2);
    out.insert(line);
  }
  return out;
}

// The first folder of a generated tree of this shape.
stdfs::path first_folder(const stdfs::path& root, const Options& o) {
  return root / (o.one_per_folder ? "p0" : "d0");
}

// The tree: folders three levels deep, ~100 files a folder (or one folder per file, side by side), text
// of words from a small vocabulary (Latin and Cyrillic), a few rare needle lines (Latin, and Cyrillic in
// several letter cases), a fifth of the files with CRLF line ends, and a node_modules and .git folder
// that every tool is told to skip.
void generate(const stdfs::path& root, const Options& o, std::size_t files, std::size_t mib) {
  std::mt19937_64 rng(20261214);
  std::uint64_t total = static_cast<std::uint64_t>(mib) << 20;
  std::uint64_t mean = std::max<std::uint64_t>(64, total / files);
  std::set<std::size_t> needles, cyrillic_needles;
  while (needles.size() < std::min(kNeedles, files)) needles.insert(rng() % files);
  while (cyrillic_needles.size() < std::min(kCyrillicNeedles, files))
    cyrillic_needles.insert(rng() % files);
  const char* exts[] = {".txt", ".md", ".csv", ".py", ".json"};
  std::string body;
  for (std::size_t i = 0; i < files; ++i) {
    std::size_t folder = i / 100;
    stdfs::path dir = o.one_per_folder ? root / fmt::format("p{}", i)
                                       : root / fmt::format("d{}", folder % 10) /
                                             fmt::format("e{}", (folder / 10) % 10) / fmt::format("f{}", folder / 100);
    if (o.one_per_folder || i % 100 == 0) stdfs::create_directories(dir);
    // Sizes spread from a tenth to twice the mean, below the grep tool's 4 MiB limit.
    std::uint64_t size = std::min<std::uint64_t>(mean / 10 + rng() % (mean * 19 / 10 + 1), 4'000'000);
    // The draw is made whatever the choice, so that every tree holds the same text.
    bool crlf = rng() % 5 == 0;
    if (o.eol != "mixed") crlf = o.eol == "crlf";
    const char* eol = crlf ? "\r\n" : "\n";
    body.clear();
    std::size_t needle_at = needles.contains(i) ? size / 2 : SIZE_MAX;
    std::size_t cyrillic_at = cyrillic_needles.contains(i) ? size / 3 : SIZE_MAX;
    while (body.size() < size) {
      std::size_t words = 6 + rng() % 10;
      for (std::size_t w = 0; w < words; ++w) {
        if (w) body += ' ';
        body += kWords[rng() % std::size(kWords)];
      }
      if (body.size() >= needle_at) {
        body += fmt::format(" kestrelneedle{:03}x", i % 1000);
        needle_at = SIZE_MAX;
      }
      if (body.size() >= cyrillic_at) {
        body += fmt::format(" {} {}", kCyrillicNeedleForms[i % std::size(kCyrillicNeedleForms)], i % 1000);
        cyrillic_at = SIZE_MAX;
      }
      body += eol;
    }
    std::FILE* f = std::fopen((dir / fmt::format("n{}{}", i, exts[i % 5])).c_str(), "wb");
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  for (const char* pruned : {"node_modules/pkg", ".git/objects"}) {
    stdfs::create_directories(root / pruned);
    for (int k = 0; k < 200; ++k) {
      std::FILE* f = std::fopen((root / pruned / fmt::format("x{}.md", k)).c_str(), "wb");
      std::fputs("kestrelneedle999x and сводная таблица in a pruned folder\n", f);
      std::fclose(f);
    }
  }
}

void print_ours(const std::string& what, const std::string& pattern, Timing ours, std::size_t matches,
                bool capped) {
  fmt::print("{} '{}': ours median {:.3f} s, best {:.3f} s, cpu {:.3f} s, {} matches{}\n", what, pattern,
             ours.median, ours.best, ours.cpu, matches, capped ? " (stopped at 150)" : "");
}

void report(const std::string& label, Timing ours, std::optional<Timing> theirs, bool agree,
            const char* note = "") {
  if (!theirs) {
    fmt::print("  {:<8} skipped: not installed\n", label);
    return;
  }
  fmt::print(
      "  {:<8} median {:7.3f} s, best {:7.3f} s, cpu {:7.3f} s   ours/theirs median {:6.2f}, best {:6.2f}, "
      "cpu {:6.2f}   matches {}{}\n",
      label, theirs->median, theirs->best, theirs->cpu, ours.median / theirs->median, ours.best / theirs->best,
      ours.cpu / theirs->cpu, agree ? "agree" : "DIFFER", note);
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_tools [--shape tree|folders] [--files N] [--mb MIB] [--dir PATH] [--runs R]\n"
    "       [--eol mixed|crlf|lf] [--grep PATTERN]...\n";

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--shape" && std::set<std::string>{"tree", "folders"}.contains(argv[i + 1]))
      o.one_per_folder = std::string(argv[i + 1]) == "folders";
    else if (key == "--files") o.files = std::stoul(argv[i + 1]);
    else if (key == "--mb") o.mib = std::stoul(argv[i + 1]);
    else if (key == "--dir") o.dir = argv[i + 1];
    else if (key == "--runs") o.runs = std::stoi(argv[i + 1]);
    else if (key == "--grep") o.patterns.push_back(argv[i + 1]);
    else if (key == "--eol" && std::set<std::string>{"mixed", "crlf", "lf"}.contains(argv[i + 1]))
      o.eol = argv[i + 1];
    else {
      fmt::print(stderr, kUsage);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    fmt::print(stderr, kUsage);
    return 2;
  }
  // One folder per file: 30,000 of them, of the tree's mean file size (1024 MiB over 100,000 files).
  const std::size_t files = o.files.value_or(o.one_per_folder ? 30000 : 100000);
  const std::size_t mib = o.mib.value_or(o.one_per_folder ? std::max<std::size_t>(1, files * 1024 / 100000) : 1024);
  stdfs::path root;
  bool temporary = !o.dir;
  if (temporary) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/kestrune-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    root = pattern;
  } else {
    root = *o.dir;
  }
  if (temporary || !stdfs::exists(first_folder(root, o))) {
    stdfs::create_directories(root);
    auto t0 = std::chrono::steady_clock::now();
    generate(root, o, files, mib);
    fmt::print("generated {} files{}, {} MiB, {} line ends, in {} ({:.1f} s)\n", files,
               o.one_per_folder ? ", one a folder" : "", mib, o.eol,
               root.string(), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  fmt::print("{} runs each; {} cores; load average {}\n", o.runs, std::thread::hardware_concurrency(),
             load_average());

  kestrune::session::WorkspaceContext context;
  context.root = root;
  bool all_agree = true;

  std::vector<std::string> grep_patterns = {"kestrelneedle\\d{3}x",     "zzqq_no_such_text",
                                            "сводная таблица",          "^омега сигма",
                                            "\\bсводная\\b",           "\\bсводная таблица\\b",
                                            "\\bkestrelneedle\\d{3}x\\b", "\\bzzqq\\b"};
  if (!o.patterns.empty()) grep_patterns = o.patterns;
  for (const auto& pattern : grep_patterns) {
    std::string ours_out;
    Timing ours = time_runs(o.runs, [&] {
      ours_out = kestrune::tools::fs::grep_in(context, {{"pattern", pattern}}).value();
    });
    auto ours_keys = keys_of(ours_out, true);
    bool capped = ours_out.find("…остановился") != std::string::npos;
    print_ours("grep", pattern, ours, ours_keys.size(), capped);
    auto compare = [&](const std::string& label, std::vector<std::string> argv) {
      if (!have(argv[0].c_str())) return report(label, ours, std::nullopt, true);
      std::optional<std::size_t> stop;
      if (capped) stop = kMatchLimit;
      std::string out;
      Timing theirs = time_runs(o.runs, [&] { out = capture(argv, root, stop); });
      // A peer that was stopped is checked on a full run: ours must be among its matches.
      if (capped) out = capture(argv, root);
      auto keys = keys_of(out, false);
      bool agree = capped ? std::includes(keys.begin(), keys.end(), ours_keys.begin(), ours_keys.end()) : keys == ours_keys;
      all_agree = all_agree && agree;
      report(label, ours, theirs, agree, capped ? "   (stopped at 150 lines too)" : "");
    };
    std::vector<std::string> rg = {"rg",       "-n",          "-i", "--no-heading",  "--with-filename",
                                   "--hidden", "--no-ignore", "-g", "!node_modules", "-g",
                                   "!.git"};
    // `$` before a CRLF line end, as our lines have none.
    if (pattern.find('$') != std::string::npos) rg.push_back("--crlf");
    std::vector<std::string> rg1 = rg;
    rg1.insert(rg1.begin() + 1, "-j1");
    rg.push_back(pattern);
    rg1.push_back(pattern);
    compare("rg", rg);
    compare("rg -j1", rg1);
    // "(*UCP)": the Unicode "\b", "\w" and "\d" of our dialect; grep's PCRE has the ASCII ones without it.
    compare("grep",
            {"grep", "-rn", "-i", "-P", "--exclude-dir=node_modules", "--exclude-dir=.git", "(*UCP)" + pattern, "."});
  }

  const std::vector<std::pair<std::string, std::string>> globs = {{"**/*.md", "*.md"}, {"*7.csv", "*7.csv"}};
  for (const auto& [pattern, name] : globs) {
    std::string ours_out;
    Timing ours = time_runs(o.runs, [&] {
      ours_out = kestrune::tools::fs::glob_in(context, {{"pattern", pattern}}).value();
    });
    auto lines = split_lines(ours_out);
    std::size_t count = lines.size();
    std::set<std::string> shown(lines.begin(), lines.end());
    if (!lines.empty() && lines.back().starts_with("…и ещё ")) {
      shown.erase(lines.back());
      count = lines.size() - 1 + std::stoul(lines.back().substr(std::strlen("…и ещё ")));
    }
    print_ours("glob", pattern, ours, count, false);
    auto compare = [&](const std::string& label, std::vector<std::string> argv) {
      if (!have(argv[0].c_str())) return report(label, ours, std::nullopt, true);
      std::string out;
      Timing theirs = time_runs(o.runs, [&] { out = capture(argv, root); });
      auto paths = paths_of(out);
      bool agree = paths.size() == count && std::includes(paths.begin(), paths.end(), shown.begin(), shown.end());
      all_agree = all_agree && agree;
      report(label, ours, theirs, agree);
    };
    compare("find", {"find", ".", "(", "-name", "node_modules", "-o", "-name", ".git", ")", "-prune", "-o", "-type",
                     "f", "-name", name, "-print"});
    compare("fdfind", {"fdfind", "-u", "-t", "f", "-E", "node_modules", "-E", ".git", "-g", name});
  }

  // The walk on its own, and a grep that stops at its limit, three ways: on the calling thread alone
  // (as the tools walked before they walked on several threads), as the tools walk now (threads only
  // once the folders turn out small), and with threads from the start (as they walked before that).
  const std::size_t cores = std::min<std::size_t>(kestrune::tools::fs::usable_cores(), 12);
  const std::vector<std::pair<std::string, std::optional<kestrune::tools::fs::WalkTuning>>> walks = {
      {"one thread", std::nullopt},
      {"now", kestrune::tools::fs::WalkTuning{.threads = cores}},
      {"threads at once", kestrune::tools::fs::WalkTuning{.threads = cores, .inline_folders = 8, .files_per_folder = 0}},
  };
  for (const auto& [label, tuning] : walks) {
    std::size_t count = 0;
    Timing t = time_runs(o.runs, [&] {
      count = 0;
      kestrune::tools::fs::WalkItem item;
      if (tuning) {
        kestrune::tools::fs::ParallelWalk walk(context, *tuning);
        while (walk.next(item)) ++count;
      } else {
        kestrune::tools::fs::WorkspaceWalk walk(context);
        while (walk.next(item)) ++count;
      }
    });
    fmt::print("walk, {:<15}: median {:.3f} s, best {:.3f} s, cpu {:.3f} s, {} files\n", label, t.median, t.best,
               t.cpu, count);
  }
  const std::string early = "^омега сигма";
  const std::vector<std::pair<std::string, kestrune::tools::fs::GrepTuning>> greps = {
      {"one-thread walk", {.inline_folders = SIZE_MAX}},
      {"now", {}},
      {"threads at once", {.inline_folders = 8, .walk_files_per_folder = 0}},
  };
  for (const auto& [label, tuning] : greps) {
    std::string got;
    Timing t = time_runs(o.runs, [&] {
      got = kestrune::tools::fs::grep_in_tuned(context, {{"pattern", early}}, tuning).value();
    });
    fmt::print("grep '{}', {:<15}: median {:.3f} s, best {:.3f} s, cpu {:.3f} s, {} lines\n", early, label,
               t.median, t.best, t.cpu, split_lines(got).size());
  }

  fmt::print("load average {}\n", load_average());
  if (temporary) stdfs::remove_all(root);
  std::fputs(all_agree ? "all matches agree\n" : "SOME MATCHES DIFFER\n", stdout);
  return all_agree ? 0 : 1;
}
