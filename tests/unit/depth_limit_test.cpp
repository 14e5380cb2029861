// grep and glob do not open folders at the walk's depth limit; what they find above it they answer as
// ever, and a last line says which folder was left unopened, so a match below is not silently missing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/fs/grep.hpp"

namespace kestrune::tools::fs {
namespace {

using json::Json;
using kestrune::testing::spit;
using kestrune::testing::TempDir;
namespace stdfs = std::filesystem;

// A failure turns into text, so the substring checks below report it rather than crash.
std::string answer(const Result<std::string>& r) {
  return r ? *r : "ОШИБКА: " + r.error();
}

class DepthLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary path is resolved first so that paths built below match the ones the tools
    // report.
    base = stdfs::canonical(tmp.path());
    ws = base / "ws";
    proj = base / "proj";
    stdfs::create_directories(ws);
    stdfs::create_directories(proj);
    context.root = ws;
    // Files under this project show as "@projects/acme/…" in answers.
    context.projects = {{"acme", proj.string()}};
    context.session = "S1";
  }

  // Folders `prefix`1/`prefix`2/…/`prefix`N below `root`, each with a file holding its depth.
  static void chain(const stdfs::path& root, const std::string& prefix, int levels) {
    stdfs::path at = root;
    for (int d = 1; d <= levels; ++d) {
      at /= prefix + std::to_string(d);
      stdfs::create_directories(at);
      // Every file holds "игла" followed by its depth, so "игла" matches each level and "игла 13"
      // matches only level 13.
      spit(at / "f.txt", fmt::format("игла {}\n", d));
    }
  }

  // The display path of a chain's folder at `depth`.
  static std::string folder(const std::string& lead, const std::string& prefix, int depth) {
    std::string out = lead;
    // For example, folder("", "c", 3) is "c1/c2/c3"; a lead such as "@projects/acme/" is put in
    // front unchanged.
    for (int d = 1; d <= depth; ++d) out += (d > 1 ? "/" : "") + prefix + std::to_string(d);
    return out;
  }

  TempDir tmp;
  stdfs::path base, ws, proj;
  session::WorkspaceContext context;
};

TEST_F(DepthLimit, GrepAndGlobSayTheFoldersTheyDidNotOpenAndStillAnswerWhatTheyFound) {
  struct Tree {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> found;  // lines every answer holds
    std::string last;                // the answer's last line about the depth, empty for none
  };
  // Files down to level 11 are found; the folder at level 12 is the first one left unopened.
  std::vector<std::string> eleven;
  for (int d = 1; d <= 11; ++d) eleven.push_back(folder("", "c", d) + "/f.txt");
  // Two unopened folders are counted, with the workspace one named first; a node_modules folder at
  // level 12 is pruned on purpose and not reported.
  const std::vector<Tree> trees = {
      {"a tree within the limit", [&] { chain(ws, "c", 11); }, eleven, ""},
      {"a tree of 14 levels", [&] { chain(ws, "c", 14); }, eleven,
       "…папка на 12-м уровне вложенности не открыта (глубже поиск не идёт): «" + folder("", "c", 12) + "»"},
      {"a deep tree here and one in the connected folder",
       [&] {
         chain(ws, "c", 13);
         chain(proj, "p", 20);
       },
       {folder("", "c", 11) + "/f.txt", folder("@projects/acme/", "p", 11) + "/f.txt"},
       "…папки на 12-м уровне вложенности не открыты (глубже поиск не идёт): 2, первая — «" +
           folder("", "c", 12) + "»"},
      {"a pruned folder at the limit is no folder left out",
       [&] {
         chain(ws, "c", 11);
         stdfs::create_directories(ws / folder("", "c", 11) / "node_modules" / "x");
       },
       eleven, ""},
  };
  struct Tool {
    const char* what;
    std::function<Result<std::string>()> call;
    std::function<std::string(const std::string&)> line_of;  // the answer's line for a found file
  };
  const std::vector<Tool> tools = {
      {"grep",
       [&] {
         return grep_in_tuned(context, {{"pattern", "игла"}}, {.threads = 1});
       },
       [](const std::string& file) { return file + ":1: игла "; }},
      {"grep with threads",
       [&] {
         // Tiny window, chunk and inline values push the walk through its threaded paths, and the
         // answer must match the single-threaded one.
         return grep_in_tuned(context, {{"pattern", "игла"}},
                              {.threads = 4,
                               .window = 2,
                               .inline_files = 0,
                               .walk_ahead = 2,
                               .walk_chunk = 1,
                               .inline_folders = 0,
                               .walk_files_per_folder = 0});
       },
       [](const std::string& file) { return file + ":1: игла "; }},
      {"glob",
       [&] {
         return glob_in(context, {{"pattern", "**/f.txt"}});
       },
       [](const std::string& file) { return file + "\n"; }},
  };
  for (const auto& tree : trees) {
    // Both roots are rebuilt so that one tree's folders cannot leak into the next case.
    stdfs::remove_all(ws);
    stdfs::remove_all(proj);
    stdfs::create_directories(ws);
    stdfs::create_directories(proj);
    tree.make();
    for (const auto& tool : tools) {
      // The added newline lets the last-line check and glob's "file\n" pattern match the final
      // line too.
      const std::string got = answer(tool.call()) + "\n";
      for (const auto& file : tree.found)
        EXPECT_NE(got.find(tool.line_of(file)), std::string::npos) << tree.what << ", " << tool.what << "\n"
                                                                   << got;
      // Nothing from below the limit.
      EXPECT_EQ(got.find(folder("", "c", 12) + "/f.txt"), std::string::npos)
          << tree.what << ", " << tool.what;
      if (tree.last.empty()) {
        EXPECT_EQ(got.find("уровне вложенности"), std::string::npos) << tree.what << ", " << tool.what << "\n"
                                                                     << got;
      } else {
        EXPECT_TRUE(got.ends_with("\n" + tree.last + "\n")) << tree.what << ", " << tool.what << "\n" << got;
      }
    }
  }
}

// With nothing found the answer still says where the search did not go.
TEST_F(DepthLimit, NothingFoundAboveTheLimitSaysWhatWasLeftOut) {
  // The only "игла 13" lies below the limit, so nothing is found, yet the note naming c12 still
  // follows the empty answer.
  chain(ws, "c", 13);
  const std::string line =
      "\n…папка на 12-м уровне вложенности не открыта (глубже поиск не идёт): «" + folder("", "c", 12) + "»";
  EXPECT_EQ(answer(grep_in_tuned(context, {{"pattern", "игла 13"}}, {.threads = 1})),
            "совпадений нет" + line);
  EXPECT_EQ(answer(glob_in(context, {{"pattern", "**/none.csv"}})), "ничего не найдено" + line);
}

}  // namespace
}  // namespace kestrune::tools::fs
