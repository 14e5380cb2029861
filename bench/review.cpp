// What accepting many prepared files costs against plain renames of the same files.
//
//   bench_review [--runs R] [files]      (default 1000 files, 5 runs)
//
// Prepares `files` files in a session's out folder (spread over 20 folders, a tenth of them for a
// connected folder) and accepts them all with `review_accept`'s body, as one batch; the peer moves
// the same files with one rename each (creating the destination's folder first when it is missing,
// as accepting does). Two cases: destinations that do not exist yet, and destinations that all
// exist (accepting keeps each old file in the trash; the plain rename just replaces it). Rounds
// alternate between the two; medians and best of the runs, with the ratio ours / renames. Every
// accepted file is checked to have arrived with its content.
//
// Accepting ends by removing the out folders it emptied, which plain renames do not; where the file
// system frees a removed folder's block with a discard that waits for the disk (a `discard` mount),
// each removal can cost milliseconds. So each case also has a second peer: the same renames, then
// removing the emptied folders, deepest first.
#include "session/review.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kestrune;
namespace stdfs = std::filesystem;

namespace {

struct Setup {
  session::WorkspaceContext context;
  std::vector<std::string> items;  // the rel of each prepared file
};

stdfs::path destination(const Setup& s, const std::string& rel) {
  return session::resolve_scoped_path(s.context, rel);
}

void write_file(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

void prepare(const Setup& s) {
  for (const auto& rel : s.items) write_file(session::sandbox_path(s.context, rel), "new " + rel + "\n");
}

void clear_destinations(const Setup& s) {
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(s.context.root)) {
    if (e.path().filename() != ".kestrune") stdfs::remove_all(e.path(), ec);
  }
  stdfs::remove_all(s.context.projects[0].path, ec);
  stdfs::create_directories(s.context.projects[0].path);
  stdfs::remove_all(session::trash_dir(s.context.root), ec);
}

void fill_destinations(const Setup& s) {
  for (const auto& rel : s.items) write_file(destination(s, rel), "old\n");
}

bool arrived(const Setup& s) {
  for (const auto& rel : s.items) {
    std::ifstream in(destination(s, rel), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (got != "new " + rel + "\n") return false;
  }
  return true;
}

double accept_all(const Setup& s) {
  auto start = std::chrono::steady_clock::now();
  auto done = session::accept_items(s.context, s.items);
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!done || done->size() != s.items.size()) {
    std::fprintf(stderr, "accept failed: %s\n", done ? "not every item accepted" : done.error().c_str());
    std::exit(1);
  }
  return t;
}

double rename_all(const Setup& s) {
  auto start = std::chrono::steady_clock::now();
  for (const auto& rel : s.items) {
    stdfs::path from = session::sandbox_path(s.context, rel), to = destination(s, rel);
    std::error_code ec;
    stdfs::create_directories(to.parent_path(), ec);
    if (::rename(from.c_str(), to.c_str()) != 0) std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The folders below the out folder that hold the prepared files, deepest first.
std::vector<stdfs::path> prepared_folders(const Setup& s) {
  std::vector<stdfs::path> folders;
  const stdfs::path out = session::sandbox_out_dir(s.context);
  for (const auto& rel : s.items) {
    for (stdfs::path p = session::sandbox_path(s.context, rel).parent_path(); p != out; p = p.parent_path())
      folders.push_back(p);
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  return folders;
}

double rename_all_and_tidy(const Setup& s) {
  const auto folders = prepared_folders(s);
  auto start = std::chrono::steady_clock::now();
  rename_all(s);
  for (const auto& f : folders) ::rmdir(f.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Times {
  std::vector<double> ours, peer, tidy;
  void print(const char* name) {
    std::sort(ours.begin(), ours.end());
    row(name, ours, peer);
    row("  peer also removes folders", ours, tidy);
  }
  static void row(const char* name, const std::vector<double>& ours, std::vector<double>& peer) {
    std::sort(peer.begin(), peer.end());
    double om = ours[ours.size() / 2], pm = peer[peer.size() / 2];
    std::printf("%-30s | %8.1f ms (%6.1f) | %8.1f ms (%6.1f) | %5.2f× (%5.2f×)\n", name, om * 1e3,
                ours[0] * 1e3, pm * 1e3, peer[0] * 1e3, om / pm, ours[0] / peer[0]);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::size_t files = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else
      files = std::strtoul(argv[i], nullptr, 10);
  }
  char tmpl[] = "/tmp/bench-review-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const stdfs::path root = tmpl;
  Setup s;
  s.context.root = root / "ws";
  s.context.projects = {{"p1", (root / "project").string()}};
  s.context.session = "20250101-000000-000";
  stdfs::create_directories(session::sandbox_out_dir(s.context));
  for (std::size_t i = 0; i < files; ++i) {
    std::string folder = "docs/part-" + std::to_string(i % 20);
    if (i % 10 == 0) folder = "@projects/p1/src/part-" + std::to_string(i % 20);
    s.items.push_back(folder + "/file-" + std::to_string(i) + ".md");
  }

  Times fresh, over;
  for (int r = 0; r < runs; ++r) {
    clear_destinations(s);
    prepare(s);
    fresh.ours.push_back(accept_all(s));
    if (!arrived(s)) return std::fprintf(stderr, "a file did not arrive\n"), 1;
    clear_destinations(s);
    prepare(s);
    fresh.peer.push_back(rename_all(s));
    clear_destinations(s);
    prepare(s);
    fresh.tidy.push_back(rename_all_and_tidy(s));

    clear_destinations(s);
    fill_destinations(s);
    prepare(s);
    over.ours.push_back(accept_all(s));
    if (!arrived(s)) return std::fprintf(stderr, "a file did not arrive\n"), 1;
    clear_destinations(s);
    fill_destinations(s);
    prepare(s);
    over.peer.push_back(rename_all(s));
    clear_destinations(s);
    fill_destinations(s);
    prepare(s);
    over.tidy.push_back(rename_all_and_tidy(s));
  }
  std::printf("%zu files in one batch, %d runs\n", files, runs);
  std::printf("%-30s | %20s | %20s | %s\n", "", "accept median (best)", "renames median (best)",
              "ratio med (best)");
  fresh.print("new destinations");
  over.print("every destination exists");
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return 0;
}
