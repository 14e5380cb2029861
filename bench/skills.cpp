// What a skill scan costs against a plain walk of the same tree that reads the same headers.
//
//   bench_skills [--runs R] [sizes...]      (default sizes 1000 20000 40000, 5 runs)
//
// For each size it writes a tree of that many skill folders (two levels of folders below the
// search folder, a front matter of a few hundred bytes in each SKILL.md, every tenth name repeating
// an earlier one in other ASCII case, a few Cyrillic ones) and times, in alternating rounds, the
// program's scan (`find_skills` as the seeding runs it: walk, headers, duplicate rule, the list of what
// it passed over, sorting) and a plain walk: the same
// depth, links followed, one read of 8 KiB from each SKILL.md, nothing else. Prints the medians and
// the best of the runs with the ratio ours / plain walk, and checks that the scan kept exactly the
// skills whose names were unique and counted every repeated one as passed over.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "skills/scan.hpp"

using namespace kestrune;
namespace stdfs = std::filesystem;

namespace {

// Writes `count` skills under `dir`; answers how many distinct names (ASCII case folded) they have.
std::size_t write_tree(const stdfs::path& dir, std::size_t count) {
  std::size_t distinct = 0;
  std::string previous;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name;
    if (i % 10 == 9) {
      name = previous;  // the same skill as the one before, its ASCII letters in capitals
      for (char& c : name) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    } else {
      name = (i % 13 == 0 ? "отчёт-" : "skill-") + std::to_string(i);
      ++distinct;
    }
    previous = name;
    stdfs::path folder = dir / ("group-" + std::to_string(i / 500)) / ("s" + std::to_string(i));
    stdfs::create_directories(folder);
    std::ofstream out(folder / "SKILL.md", std::ios::binary);
    out << "---\nname: " << name << "\ndescription: >\n  Makes reports of kind " << i
        << " from the workspace's tables,\n  with charts and a summary for the reader.\nlicense: "
           "MIT\n---\n\n# "
        << name << "\n\n"
        << std::string(400, '.') << "\n";
  }
  return distinct;
}

// The peer: the same walk with the standard library, reading each skill file's first 8 KiB once.
std::size_t plain_walk(const stdfs::path& dir) {
  std::size_t headers = 0;
  std::vector<char> buf(skills::kHeaderBytes);
  std::error_code ec;
  stdfs::recursive_directory_iterator it(
      dir,
      stdfs::directory_options::follow_directory_symlink | stdfs::directory_options::skip_permission_denied,
      ec);
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() + 1 >= skills::kMaxDepth) it.disable_recursion_pending();
    if (!it->is_regular_file(ec) || it->path().filename() != "SKILL.md") continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::read(fd, buf.data(), buf.size()) > 0) ++headers;
    ::close(fd);
  }
  return headers;
}

double seconds(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {1000, 20000, 40000};

  char tmpl[] = "/tmp/bench-skills-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const stdfs::path root = tmpl;
  bool all_ok = true;
  std::printf("%8s | %21s | %21s | %15s\n", "skills", "scan median (best)", "plain walk median",
              "ratio med (best)");
  for (std::size_t size : sizes) {
    stdfs::path dir = root / std::to_string(size);
    std::size_t distinct = write_tree(dir, size);
    std::vector<double> ours, plain;
    std::size_t kept = 0, read = 0, passed_over = 0;
    for (int r = 0; r < runs; ++r) {
      ours.push_back(seconds([&] {
        skills::PassedOver passed;
        kept = skills::find_skills({dir}, std::nullopt, &passed).size();
        passed_over = passed.faults;
      }));
      plain.push_back(seconds([&] { read = plain_walk(dir); }));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(plain.begin(), plain.end());
    double om = ours[ours.size() / 2], pm = plain[plain.size() / 2];
    bool ok = kept == distinct && read == size && passed_over == size - distinct;
    all_ok = all_ok && ok;
    std::printf("%8zu | %9.1f ms (%6.1f) | %9.1f ms (%6.1f) | %5.2f× (%5.2f×)%s\n", size, om * 1e3,
                ours[0] * 1e3, pm * 1e3, plain[0] * 1e3, om / pm, ours[0] / plain[0], ok ? "" : "  MISMATCH");
    if (!ok)
      std::printf("         kept %zu of %zu distinct names, %zu passed over; plain walk read %zu of %zu\n",
                  kept, distinct, passed_over, read, size);
    stdfs::remove_all(dir);
  }
  stdfs::remove_all(root);
  return all_ok ? 0 : 1;
}
