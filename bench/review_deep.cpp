// What listing one prepared file costs by how deep it lies: the review list's body for a session whose
// out folder holds a single file under N nested folders, for several N. A cost that grows with the
// square of the depth shows as a time per folder that grows with N; a linear one keeps it flat.
//
//   bench_review_deep [--runs R] [depth ...]      (default depths 250 500 1000 2000, 5 runs)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session/review.hpp"

using namespace kestrune;
namespace stdfs = std::filesystem;

namespace {

// Makes `depth` nested folders named "d" below `out` one step at a time (a whole path that deep is
// longer than the system takes at once), with one file at the bottom.
void plant(const stdfs::path& out, int depth) {
  stdfs::create_directories(out);
  const std::string start = stdfs::current_path();
  stdfs::current_path(out);
  for (int i = 0; i < depth; ++i) {
    stdfs::create_directory("d");
    stdfs::current_path("d");
  }
  std::ofstream("deep.txt") << "deep\n";
  stdfs::current_path(start);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<int> depths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else
      depths.push_back(std::atoi(a.c_str()));
  }
  if (depths.empty()) depths = {250, 500, 1000, 2000};
  char tmpl[] = "/tmp/bench-review-deep-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const stdfs::path root = tmpl;
  std::printf("%8s %12s %12s %16s\n", "depth", "median ms", "best ms", "median us/folder");
  for (const int depth : depths) {
    session::WorkspaceContext context;
    context.root = root / ("ws" + std::to_string(depth));
    context.session = "20250101-000000-000";
    plant(session::sandbox_out_dir(context), depth);
    std::vector<double> times;
    std::size_t listed = 0;
    for (int r = 0; r < runs; ++r) {
      const auto start = std::chrono::steady_clock::now();
      listed = session::collect_review_items(context).size();
      times.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("%8d %12.1f %12.1f %16.1f   (%zu listed)\n", depth, median, times.front(),
                median * 1000 / depth, listed);
  }
  // rm walks a tree deeper than a whole path may be; the library's remove_all does not.
  return std::system(("rm -rf '" + root.string() + "'").c_str()) == 0 ? 0 : 1;
}
