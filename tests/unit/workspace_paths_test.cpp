#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "workspace/paths.hpp"

namespace kestrune::workspace {
namespace {

using kestrune::testing::spit;
using kestrune::testing::TempDir;

// A workspace with a connected folder outside it, one inside it, one that is configured but missing,
// and links that stay inside, lead out, dangle or lead into the hidden folder.
class WorkspacePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    base = stdfs::canonical(tmp.path());
    w = base / "ws";
    p1 = base / "p1";
    outside = base / "outside";
    for (const auto& d : {w / "docs", w / "proj", w / ".kestrune/sessions/S/out/docs", p1 / "src", outside}) {
      stdfs::create_directories(d);
    }
    spit(w / "docs/a.txt", "a");
    spit(w / ".kestrune/sessions/S/out/docs/new.txt", "n");
    spit(p1 / "src/x.txt", "x");
    spit(outside / "secret.txt", "s");
    stdfs::create_directory_symlink(outside, w / "out_link");
    stdfs::create_directory_symlink(w / "docs", w / "in_link");
    stdfs::create_symlink(base / "nowhere", w / "dangling");
    stdfs::create_directory_symlink(w / ".kestrune", w / "hidden_link");
    stdfs::create_directory_symlink(outside, p1 / "leak");
    context.root = w;
    context.projects = {
        {"p1", p1.string()}, {"p2", (w / "proj").string()}, {"gone", (base / "gone").string()}};
    context.session = "S";
  }

  TempDir tmp;
  stdfs::path base, w, p1, outside;
  session::WorkspaceContext context;
};

struct Case {
  std::string text;
  std::string want;  // the tool path, or the error text when `error` is set
  bool error = false;
};

Case ok(std::string text, std::string want) {
  return {std::move(text), std::move(want), false};
}
Case err(std::string text, std::string want) {
  return {std::move(text), std::move(want), true};
}

void run_cases(const std::vector<Case>& cases,
               const std::function<Result<std::string>(const std::string&)>& f) {
  for (const auto& c : cases) {
    SCOPED_TRACE("text: [" + c.text + "]");
    auto r = f(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << "got " << *r;
      EXPECT_EQ(r.error(), c.want);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST_F(WorkspacePaths, ResolvesTextsToToolPathsOrRefusesThem) {
  const std::string W = w.string(), B = base.string();
  const std::string link_out = "путь через ссылку выходит за подключённую папку";
  const std::string hidden = "служебная папка .kestrune недоступна";
  const std::string enoent = "Нет такого файла или папки (os error 2)";
  run_cases(
      {
          // Relative texts and their spellings.
          ok("docs/a.txt", "docs/a.txt"),
          ok("docs\\a.txt", "docs/a.txt"),
          ok("./docs//a.txt", "docs/a.txt"),
          ok(" \t docs/a.txt\u3000", "docs/a.txt"),
          ok("", ""),
          ok("@projects", "@projects"),
          ok("@projects/", "@projects"),
          ok("docs/not/yet.txt", "docs/not/yet.txt"),
          ok("in_link/a.txt", "in_link/a.txt"),
          err("docs/../x", "`..` запрещён: docs/../x"),
          err(" docs/../x ", "`..` запрещён: docs/../x"),
          err("C:x", "недопустимый путь: C:x"),
          err("a:b/c", "недопустимый путь: a:b/c"),
          // A name whose part, read with its backslashes as separators, climbs or names the hidden folder:
          // refused with the name as shown and the cause.
          err("x\\\\..",
              "недопустимый путь: имя «x\\\\..» содержит часть «..» при чтении обратной косой черты "
              "как разделителя; переименуйте файл"),
          err("docs/a\\\\.KESTRUNE\\\\b",
              "недопустимый путь: имя «a\\\\.KESTRUNE\\\\b» содержит часть "
              "«.KESTRUNE» при чтении обратной косой черты как разделителя; "
              "переименуйте файл"),
          // The hidden folder, by name in any case and through a link.
          err(".kestrune/config.json", hidden),
          err(".KESTRUNE/config.json",
              "недопустимый путь: имя «.KESTRUNE» совпадает с именем служебной папки .kestrune (без учёта "
              "регистра букв); выберите другое имя"),
          err("docs/.KeStRuNe/x",
              "недопустимый путь: имя «.KeStRuNe» совпадает с именем служебной папки .kestrune (без учёта "
              "регистра букв); выберите другое имя"),
          err("hidden_link/config.json", hidden),
          err("hidden_link", hidden),
          // The context's own out folder names the file it will become; another session's does not.
          ok(".kestrune/sessions/S/out/docs/new.txt", "docs/new.txt"),
          ok(".kestrune\\sessions\\S\\out\\@projects\\p1\\src\\x.txt", "@projects/p1/src/x.txt"),
          err(".kestrune/sessions/T/out/docs/new.txt", hidden),
          // Connected folders.
          ok("@projects/p1/src/x.txt", "@projects/p1/src/x.txt"),
          ok("@projects/p1", "@projects/p1"),
          err("@projects/nope/x", "проект не подключён: nope"),
          err("@projects/gone/x", "папка недоступна: " + B + "/gone: " + enoent),
          err("@projects/p1/leak/secret.txt", link_out),
          // Links that leave the workspace or dangle.
          err("out_link/secret.txt", link_out),
          err("out_link/new/deeper.txt", link_out),
          err("dangling", enoent),
          err("dangling/x.txt", enoent),
          // Absolute paths: the out folder first, then connected folders, then the workspace.
          ok(W + "/.kestrune/sessions/S/out/docs/new.txt", "docs/new.txt"),
          ok(B + "/p1/src/x.txt", "@projects/p1/src/x.txt"),
          ok(W + "/proj/y.txt", "@projects/p2/y.txt"),
          ok(W + "/docs/a.txt", "docs/a.txt"),
          ok(W + "/docs/new/deep/file.txt", "docs/new/deep/file.txt"),
          ok(W, ""),
          ok(W + "/in_link/a.txt", "docs/a.txt"),
          err(B + "/outside/secret.txt", "путь вне подключённых папок: " + B + "/outside/secret.txt"),
          err(W + "/out_link/secret.txt", "путь вне подключённых папок: " + W + "/out_link/secret.txt"),
          err(W + "/docs/../../outside/secret.txt",
              "путь вне подключённых папок: " + W + "/docs/../../outside/secret.txt"),
          err(W + "/missing/../../outside", "`..` запрещён: " + W + "/missing/../../outside"),
          err(W + "/dangling", enoent),
          err(W + "/.kestrune/config.json", hidden),
          err(W + "/a:b", "недопустимый путь: " + W + "/a:b"),
          // A leading slash is the file-system root, not the workspace.
          err("/docs/a.txt", "путь вне подключённых папок: /docs/a.txt"),
          // Names as the program shows them: the white space at the text's ends goes first, escaped white
          // space stays part of a name; an escape in either case is its byte; a NUL, raw or escaped, is
          // refused whole; any other backslash separates.
          ok("\\x20lead.txt", " lead.txt"),
          ok(" docs\\x20/a.txt\\xC2\\xA0 ", "docs /a.txt\xC2\xA0"),
          ok("a\\xff.txt", "a\xff.txt"),
          ok("a\\xFF.txt", "a\xff.txt"),
          ok("a\\\\b.txt", "a\\b.txt"),
          ok("a\\xZZ.txt", "a/xZZ.txt"),
          ok("docs\\x2Fa.txt", "docs/a.txt"),
          err("docs\\x2F..\\x2Fx", "`..` запрещён: docs\\x2F..\\x2Fx"),
          err("w\\x00.txt",
              "недопустимый путь: w\\x00.txt — в пути нулевой байт (\\x00): система прочла бы путь только до "
              "него, поэтому такой путь не принимается"),
          // The workspace's own "@projects" folder is no connected folder, by its absolute path either.
          err(W + "/@projects/p1/src/x.txt", workspace_projects_folder_text(w)),
      },
      [&](const std::string& t) { return resolve_tool_path(context, t); });
}

TEST_F(WorkspacePaths, CheckGivesTheCanonicalBaseWithTheRestAppended) {
  struct Check {
    std::string tool_path;
    std::variant<stdfs::path, std::string> want;
  };
  const std::vector<Check> cases = {
      {"docs/a.txt", w / "docs/a.txt"},
      {"", w},
      {"docs/./new//b.txt", w / "docs/new/b.txt"},
      {"@projects/p1", p1},
      {"@projects/p1/src/x.txt", p1 / "src/x.txt"},
      {"x/../y", std::string("недопустимый путь: часть «..» запрещена")},
      {"x\\..\\y", std::string("недопустимый путь: имя «x\\\\..\\\\y» содержит часть «..» при чтении "
                               "обратной косой черты как разделителя; переименуйте файл")},
      {"docs/.Kestrune", std::string("недопустимый путь: имя «.Kestrune» совпадает с именем служебной папки "
                                     ".kestrune (без учёта регистра букв); выберите другое имя")},
      {"a:b", std::string("недопустимый путь: имя «a:b» содержит «:»; переименуйте файл")},
      {"@projects/", std::string("проект не подключён: ")},
      {"@projects",
       std::string("«@projects» — это подключённые папки, а не файл: читать, менять и удалять можно "
                   "только файлы внутри них (@projects/ID/…).")},
      {"hidden_link/sessions", std::string("служебная папка .kestrune недоступна")},
      {"out_link", std::string("путь через ссылку выходит за подключённую папку")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool_path);
    auto r = check_path_inside(context, c.tool_path);
    if (auto* path = std::get_if<stdfs::path>(&c.want)) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *path);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error(), std::get<std::string>(c.want));
    }
  }
}

TEST_F(WorkspacePaths, AConnectedFolderInsideTheHiddenFolderIsRefused) {
  stdfs::create_directories(w / ".kestrune/sessions/S/x");
  context.projects = {{"h", (w / ".kestrune/sessions").string()}};
  auto r = check_path_inside(context, "@projects/h/S/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "служебная папка .kestrune недоступна");
}

TEST_F(WorkspacePaths, AWorkspaceGivenThroughALinkResolvesToItsCanonicalForm) {
  stdfs::create_directory_symlink(w, base / "ws_link");
  context.root = base / "ws_link";
  EXPECT_EQ(resolve_tool_path(context, (base / "ws_link/docs/a.txt").string()).value(), "docs/a.txt");
  EXPECT_EQ(check_path_inside(context, "docs/a.txt").value(), w / "docs/a.txt");
}

TEST_F(WorkspacePaths, WithoutASessionTheSharedOutFolderIsTheOneStripped) {
  context.session.reset();
  stdfs::create_directories(w / ".kestrune/out/docs");
  run_cases({ok(".kestrune/out/docs/b.txt", "docs/b.txt"),
             ok(w.string() + "/.kestrune/out/docs/b.txt", "docs/b.txt"),
             err(".kestrune/sessions/S/out/docs/new.txt", "служебная папка .kestrune недоступна")},
            [&](const std::string& t) { return resolve_tool_path(context, t); });
}

TEST_F(WorkspacePaths, NormalizingChecksTheFormButNotTheDisk) {
  run_cases(
      {
          ok("@projects/gone/x.txt", "@projects/gone/x.txt"),
          ok("out_link/secret.txt", "out_link/secret.txt"),
          ok("docs\\a.txt", "docs/a.txt"),
          err("@projects/nope/x", "проект не подключён: nope"),
          err("docs/.KESTRUNE/x",
              "недопустимый путь: имя «.KESTRUNE» совпадает с именем служебной папки .kestrune (без учёта "
              "регистра букв); выберите другое имя"),
          err(".kestrune/x", "служебная папка .kestrune недоступна"),
          err("a/../b", "`..` запрещён: a/../b"),
      },
      [&](const std::string& t) { return normalize_tool_path(context, t); });
}

TEST(PathInside, ComparesWholeComponents) {
  EXPECT_TRUE(path_inside("/a/b", "/a/b"));
  EXPECT_TRUE(path_inside("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_inside("/a/b/c", "/"));
  EXPECT_FALSE(path_inside("/a/bc", "/a/b"));
  EXPECT_FALSE(path_inside("/a", "/a/b"));
}

}  // namespace
}  // namespace kestrune::workspace
