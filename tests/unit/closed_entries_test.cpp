// The file tools meet entries the user may not open or change: another user's folder or file (one run
// of the program with sudo leaves root's), or the user's own with its rights taken away. The tools run
// here as an ordinary user (nobody) among real entries owned by root, and each answer names the entry
// that stops it, whose it is and the command that gives it back, never "empty" or "missing".
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "session/review.hpp"
#include "test_support.hpp"
#include "tools/fs/closed.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/fs/grep.hpp"

namespace kestrune::tools::fs {
namespace {

using json::Json;
namespace stdfs = std::filesystem;
using kestrune::testing::spit;
using kestrune::testing::TempDir;

constexpr unsigned kNobody = 65534;

std::string answer(const Result<std::string>& r) {
  return r ? *r : "ОШИБКА: " + r.error();
}

// Runs `f` in a child process that is the user nobody, without any of root's rights; gives what `f`
// gave, or a note of what went wrong on the way.
std::string as_nobody(const std::function<std::string()>& f) {
  return kestrune::testing::said_in_child(
      [] {
        return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0
                   ? std::string()
                   : std::string("could not become nobody");
      },
      f);
}

void own_by(const stdfs::path& p, unsigned uid) {
  ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
}

// A workspace of nobody's with a connected folder of nobody's, and among their entries root's.
class ClosedEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    base = stdfs::canonical(tmp.path());
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    ws = base / "ws";
    proj = base / "proj";
    context.root = ws;
    context.projects = {{"acme", proj.string()}};
    context.session = "S1";
    out = session::sandbox_out_dir(context);
    stdfs::create_directories(out);
    stdfs::create_directories(proj);
    spit(ws / "open.txt", "open\n");
    // root's folder, closed to others, with a file in it.
    folder(ws / "closed", 0, 0700);
    spit(ws / "closed" / "secret.txt", "needle\n");
    // root's folder that others may read, but not change, with a file of root's that only root reads.
    folder(ws / "shut", 0, 0755);
    spit(ws / "shut" / "their.txt", "needle\n");
    ASSERT_EQ(::chmod((ws / "shut" / "their.txt").c_str(), 0600), 0);
    spit(ws / "shut" / "readable.txt", "needle\n");
    // root's file that only root reads, in nobody's workspace.
    spit(ws / "theirs.txt", "x");
    ASSERT_EQ(::chmod((ws / "theirs.txt").c_str(), 0600), 0);
    // nobody's own folder with its rights taken away.
    folder(ws / "mine", kNobody, 0700);
    spit(ws / "mine" / "m.txt", "needle\n");
    own_by(ws / "mine" / "m.txt", kNobody);
    // root's folder inside the connected folder.
    folder(proj / "vault", 0, 0700);
    spit(proj / "vault" / "p.txt", "needle\n");
    for (const auto& p : {ws, ws / ".kestrune", ws / ".kestrune" / "sessions",
                          ws / ".kestrune" / "sessions" / "S1", out, ws / "open.txt", proj})
      own_by(p, kNobody);
    ASSERT_EQ(::chmod((ws / "mine").c_str(), 0), 0);
  }

  void folder(const stdfs::path& p, unsigned uid, unsigned mode) {
    stdfs::create_directories(p);
    own_by(p, uid);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  std::string give_back(const stdfs::path& p) const { return kestrune::fs::give_back_command(p); }

  TempDir tmp;
  stdfs::path base, ws, proj, out;
  session::WorkspaceContext context;
};

TEST_F(ClosedEntries, EachToolNamesTheEntryWhoseItIsAndTheCommand) {
  const std::string root_words =
      "принадлежит другому пользователю (root) — так бывает, если программу однажды "
      "запустили через sudo";
  const std::string closed = "папка «closed» " + root_words +
                             ". Верните её себе командой в терминале: " + give_back(ws / "closed") + ".";
  const std::string shut = "папка «shut» " + root_words +
                           ". Верните её себе командой в терминале: " + give_back(ws / "shut") + ".";
  const std::string mine = "закрыта для вас (права 000). Откройте её командой в терминале: chmod u+rwx '" +
                           (ws / "mine").string() + "'.";
  const std::string vault = "папка «@projects/acme/vault» " + root_words +
                            ". Верните её себе командой в терминале: " + give_back(proj / "vault") + ".";
  auto written = [](const std::string& rel, bool replaces = false) {
    return "записано 1 байт в песочницу: " + rel +
           (replaces ? " (при приёмке заменит существующий файл)" : "") +
           ". Файл уже доступен: read видит его, python читает относительным путём";
  };
  struct Case {
    const char* what;
    std::function<Result<std::string>()> call;
    std::string expected;
  };
  auto args = [](const char* path) { return Json{{"path", path}}; };
  const std::vector<Case> cases = {
      {"read in root's closed folder", [&] { return read_in(context, {}, args("closed/secret.txt")); },
       "ОШИБКА: Не удалось прочитать «closed/secret.txt»: " + closed},
      {"read root's own file", [&] { return read_in(context, {}, args("shut/their.txt")); },
       "ОШИБКА: Не удалось прочитать «shut/their.txt»: он " + root_words +
           ". Верните его себе командой в терминале: " + give_back(ws / "shut" / "their.txt") + "."},
      {"read in our own closed folder", [&] { return read_in(context, {}, args("mine/m.txt")); },
       "ОШИБКА: Не удалось прочитать «mine/m.txt»: папка «mine» " + mine},
      {"read in a connected folder", [&] { return read_in(context, {}, args("@projects/acme/vault/p.txt")); },
       "ОШИБКА: Не удалось прочитать «@projects/acme/vault/p.txt»: " + vault},
      {"edit in root's closed folder",
       [&] {
         return edit_in(context, {{"path", "closed/secret.txt"}, {"old_string", "a"}, {"new_string", "b"}});
       },
       "ОШИБКА: Не удалось прочитать «closed/secret.txt»: " + closed},
      {"list root's closed folder", [&] { return list_in(context, args("closed")); },
       "ОШИБКА: Не удалось открыть папку «closed»: она " + root_words +
           ". Верните её себе командой в терминале: " + give_back(ws / "closed") + "."},
      {"list our own closed folder", [&] { return list_in(context, args("mine")); },
       "ОШИБКА: Не удалось открыть папку «mine»: она " + mine},
      {"list below root's closed folder", [&] { return list_in(context, args("closed/deeper")); },
       "ОШИБКА: Не удалось открыть папку «closed/deeper»: " + closed},
      {"delete in root's closed folder", [&] { return delete_in(context, args("closed/secret.txt")); },
       "ОШИБКА: Не удалось переместить «closed/secret.txt» в корзину: " + closed},
      {"delete in root's folder we may read", [&] { return delete_in(context, args("shut/readable.txt")); },
       "ОШИБКА: Не удалось переместить «shut/readable.txt» в корзину: " + shut},
      {"delete in our own closed folder", [&] { return delete_in(context, args("mine/m.txt")); },
       "ОШИБКА: Не удалось переместить «mine/m.txt» в корзину: папка «mine» " + mine},
      // write and edit prepare the file in the sandbox as ever, and say what will keep it from its place.
      {"write into root's closed folder",
       [&] {
         return write_in(context, {{"path", "closed/new.txt"}, {"content", "x"}});
       },
       written("closed/new.txt") + "\nПри приёмке файл не сможет лечь на место: " + closed},
      {"write into a new folder in root's folder",
       [&] {
         return write_in(context, {{"path", "shut/new/deeper.txt"}, {"content", "x"}});
       },
       written("shut/new/deeper.txt") + "\nПри приёмке файл не сможет лечь на место: " + shut},
      {"write over root's file in our folder",
       [&] {
         return write_in(context, {{"path", "theirs.txt"}, {"content", "x"}});
       },
       written("theirs.txt", true) + "\nПри приёмке файл не сможет лечь на место: файл «theirs.txt» " +
           root_words + ". Верните его себе командой в терминале: " + give_back(ws / "theirs.txt") + "."},
      {"write into our own closed folder",
       [&] {
         return write_in(context, {{"path", "mine/x.txt"}, {"content", "x"}});
       },
       written("mine/x.txt") + "\nПри приёмке файл не сможет лечь на место: папка «mine» " + mine},
      {"edit a file in root's folder",
       [&] {
         return edit_in(context,
                        {{"path", "shut/readable.txt"}, {"old_string", "needle"}, {"new_string", "pin"}});
       },
       "заменено вхождений: 1 в shut/readable.txt (копия в песочнице, уже доступна для чтения)\nПри приёмке "
       "файл не "
       "сможет лечь на место: " +
           shut},
      {"write our own file",
       [&] {
         return write_in(context, {{"path", "open.txt"}, {"content", "x"}});
       },
       written("open.txt", true)},
      // What is simply not there is still said so.
      {"read a missing file", [&] { return read_in(context, {}, args("shut/none.txt")); },
       "ОШИБКА: файла нет: shut/none.txt"},
      {"list a missing folder", [&] { return list_in(context, args("gone")); }, "ОШИБКА: папки нет: gone"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_nobody([&] { return answer(c.call()); }), c.expected) << c.what;
  }
  // Nothing moved.
  EXPECT_TRUE(stdfs::exists(ws / "closed" / "secret.txt"));
  EXPECT_TRUE(stdfs::exists(ws / "shut" / "readable.txt"));
  EXPECT_EQ(::chmod((ws / "mine").c_str(), 0700), 0);
  EXPECT_TRUE(stdfs::exists(ws / "mine" / "m.txt"));
}

// A file, a FIFO or root's file where the way needs a folder: no rights would let the tools pass it, so
// it is said as what it is, with no advice on rights; a FIFO read says what it is.
TEST_F(ClosedEntries, AFileOrFifoOnTheWayIsSaidAsWhatItIs) {
  spit(ws / "notes", "mine\n");
  own_by(ws / "notes", kNobody);
  ASSERT_EQ(::chmod((ws / "notes").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0644), 0);
  own_by(ws / "pipe", kNobody);
  spit(ws / "inbox", "root's\n");
  ASSERT_EQ(::chmod((ws / "inbox").c_str(), 0644), 0);
  auto args = [](const char* path) { return Json{{"path", path}}; };
  auto written = [](const std::string& rel) {
    return "записано 1 байт в песочницу: " + rel +
           ". Файл уже доступен: read видит его, python читает относительным путём";
  };
  struct Case {
    const char* what;
    std::function<Result<std::string>()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"read below our own file", [&] { return read_in(context, {}, args("notes/x.txt")); },
       "ОШИБКА: Не удалось прочитать «notes/x.txt»: «notes» — файл, а не папка."},
      {"read below a FIFO", [&] { return read_in(context, {}, args("pipe/x.txt")); },
       "ОШИБКА: Не удалось прочитать «pipe/x.txt»: «pipe» — канал (FIFO), а не папка."},
      {"read below root's file", [&] { return read_in(context, {}, args("inbox/a.txt")); },
       "ОШИБКА: Не удалось прочитать «inbox/a.txt»: «inbox» — файл, а не папка."},
      {"read a FIFO", [&] { return read_in(context, {}, args("pipe")); },
       "ОШИБКА: Не удалось прочитать «pipe»: это канал (FIFO), а не обычный файл — текста, который можно "
       "прочитать, в нём нет"},
      {"edit a FIFO",
       [&] {
         return edit_in(context, {{"path", "pipe"}, {"old_string", "a"}, {"new_string", "b"}});
       },
       "ОШИБКА: Не удалось прочитать «pipe»: это канал (FIFO), а не обычный файл — текста, который можно "
       "прочитать, в нём нет"},
      {"delete below a FIFO", [&] { return delete_in(context, args("pipe/x.txt")); },
       "ОШИБКА: Не удалось переместить «pipe/x.txt» в корзину: «pipe» — канал (FIFO), а не папка."},
      // write prepares the file in the sandbox as ever, and says what keeps it from its place.
      {"write below our own file",
       [&] {
         return write_in(context, {{"path", "notes/y.txt"}, {"content", "x"}});
       },
       written("notes/y.txt") + "\nПри приёмке файл не сможет лечь на место: «notes» — файл, а не папка."},
      {"write deeper below root's file",
       [&] {
         return write_in(context, {{"path", "inbox/new/a.txt"}, {"content", "x"}});
       },
       written("inbox/new/a.txt") +
           "\nПри приёмке файл не сможет лечь на место: «inbox» — файл, а не папка."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_nobody([&] { return answer(c.call()); }), c.expected) << c.what;
  }
  EXPECT_TRUE(stdfs::is_regular_file(ws / "notes"));
  EXPECT_TRUE(stdfs::is_fifo(ws / "pipe"));
}

// A prepared file whose folder the user may not write into: root's connected folder that others may
// read, or the user's own folder without the right to write. The listing says so, with whose it is and
// the command, before anything is accepted; accepting refuses with the same words.
TEST_F(ClosedEntries, ReviewSaysAFolderClosedToWritingBeforeAccepting) {
  const stdfs::path repo = base / "Repo";
  folder(repo, 0, 0755);
  spit(repo / "table.csv", "old\n");
  context.projects.push_back({"repo", repo.string()});
  folder(ws / "ro", kNobody, 0555);
  for (const char* rel : {"@projects/repo/table.csv", "ro/x.txt", "ro/new/deep.txt", "open.txt"}) {
    stdfs::create_directories((out / rel).parent_path());
    spit(out / rel, "new\n");
    for (stdfs::path p = out / rel; p != out; p = p.parent_path()) own_by(p, kNobody);
  }
  const std::string repo_words =
      "нет прав на запись в папку «" + repo.string() +
      "»: она принадлежит другому пользователю (root) — так бывает, если программу однажды запустили "
      "через sudo. Верните её себе командой в терминале: " +
      give_back(repo) + " — и примите снова, или отклоните этот файл.";
  const std::string ro_words = "нет прав на запись в папку «" + (ws / "ro").string() +
                               "»: она закрыта для вас (права 555). Откройте её командой в терминале: "
                               "chmod u+rwx '" +
                               (ws / "ro").string() + "' — и примите снова, или отклоните этот файл.";
  const std::map<std::string, std::string> expected = {
      {"@projects/repo/table.csv", repo_words},
      {"ro/x.txt", ro_words},
      {"ro/new/deep.txt", ro_words},
      {"open.txt", ""},
  };
  const std::string listed = as_nobody([&] {
    std::string said;
    for (const auto& item : session::collect_review_items(context))
      said +=
          fmt::format("{}|{}|{}|{}\n", item.rel, item.overwrites, item.problem_is_destination, item.problem);
    return said;
  });
  for (const auto& [rel, words] : expected) {
    const std::string line = fmt::format("{}|{}|{}|{}\n", rel, rel == "open.txt", !words.empty(), words);
    EXPECT_NE(listed.find(line), std::string::npos) << rel << "\n" << listed;
    if (words.empty()) continue;
    EXPECT_EQ(as_nobody([&] {
                auto accepted = session::accept_prepared_file(context, rel);
                return accepted ? std::string("accepted") : "ОШИБКА: " + accepted.error();
              }),
              "ОШИБКА: «" + rel + "»: " + words)
        << rel;
  }
  EXPECT_EQ(kestrune::testing::slurp(repo / "table.csv"), "old\n");
  EXPECT_TRUE(stdfs::exists(out / "@projects/repo/table.csv"));
}

// root's folder that others may list but not search: its entries cannot be looked at, so it is no empty
// folder to list, and grep and glob cannot open the folders in it.
TEST_F(ClosedEntries, AFolderThatMayBeListedButNotSearchedIsSaidToBeClosed) {
  folder(ws / "peek", 0, 0744);
  stdfs::create_directories(ws / "peek" / "inner");
  spit(ws / "peek" / "inner" / "f.txt", "needle\n");
  ASSERT_EQ(::chmod((ws / "closed").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((ws / "mine").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((proj / "vault").c_str(), 0755), 0);
  const std::string words =
      "принадлежит другому пользователю (root) — так бывает, если программу однажды "
      "запустили через sudo. Верните её себе командой в терминале: " +
      give_back(ws / "peek") + ".";
  EXPECT_EQ(as_nobody([&] {
              return answer(list_in(context, {{"path", "peek"}}));
            }),
            "ОШИБКА: Не удалось открыть папку «peek»: она " + words);
  EXPECT_EQ(as_nobody([&] {
              return answer(read_in(context, {}, {{"path", "peek/inner/f.txt"}}));
            }),
            "ОШИБКА: Не удалось прочитать «peek/inner/f.txt»: папка «peek» " + words);
  const std::string got = as_nobody([&] { return answer(glob_in(context, {{"pattern", "**/f.txt"}})); });
  EXPECT_TRUE(got.ends_with("\n…не удалось открыть папку «peek/inner»: папка «peek» " + words)) << got;
}

// A closed folder with prepared files of its own lists them, and says that its own entries were not seen.
TEST_F(ClosedEntries, ListShowsPreparedFilesOfAClosedFolderAndSaysItIsClosed) {
  stdfs::create_directories(out / "closed");
  spit(out / "closed" / "draft.md", "x");
  own_by(out / "closed", kNobody);
  own_by(out / "closed" / "draft.md", kNobody);
  EXPECT_EQ(
      as_nobody([&] {
        return answer(list_in(context, {{"path", "closed"}}));
      }),
      "draft.md  (1 B) [sandbox]\n…не удалось открыть папку «closed»: она принадлежит другому пользователю "
      "(root) — так бывает, если программу однажды запустили через sudo. Верните её себе командой в "
      "терминале: " +
          give_back(ws / "closed") + ".");
}

// grep and glob still give what they found, and say in a line which folders they could not open.
TEST_F(ClosedEntries, GrepAndGlobSayTheFoldersTheyCouldNotOpen) {
  // The walk meets the closed folders in the file system's order: the first named is one of the
  // workspace's two (the connected folder comes after the workspace).
  auto ending = [&](const char* name, const std::string& words) {
    return fmt::format("\n…не удалось открыть папки (всего 3), первая — «{}»: она {}.", name, words);
  };
  const std::string by_root = ending("closed",
                                     "принадлежит другому пользователю (root) — так бывает, если "
                                     "программу однажды запустили через sudo. Верните её себе командой "
                                     "в терминале: " +
                                         give_back(ws / "closed"));
  const std::string by_us =
      ending("mine", "закрыта для вас (права 000). Откройте её командой в терминале: chmod u+rwx '" +
                         (ws / "mine").string() + "'");
  // grep cannot read root's two files that only root may read: the answer says so, with the first.
  const std::string unread = "\n…не удалось прочитать файлы (всего 2), первый — «";
  const std::string unread_words = "»: он принадлежит другому пользователю (root) — так бывает";
  struct Case {
    const char* what;
    std::function<Result<std::string>()> call;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"grep",
       [&] {
         return grep_in_tuned(context, {{"pattern", "needle"}}, {.threads = 1});
       },
       {"shut/readable.txt:1: needle", unread}},
      {"grep with threads",
       [&] {
         return grep_in_tuned(
             context, {{"pattern", "needle"}},
             {.threads = 4, .inline_files = 0, .inline_folders = 0, .walk_files_per_folder = 0});
       },
       {"shut/readable.txt:1: needle", unread}},
      {"glob",
       [&] {
         return glob_in(context, {{"pattern", "**/*.txt"}});
       },
       {"open.txt", "shut/readable.txt"}},
      {"glob of nothing found",
       [&] {
         return glob_in(context, {{"pattern", "*.csv"}});
       },
       {"ничего не найдено"}},
  };
  for (const auto& c : cases) {
    std::string got = as_nobody([&] { return answer(c.call()); });
    for (const auto& line : c.found) EXPECT_NE(got.find(line), std::string::npos) << c.what << "\n" << got;
    EXPECT_TRUE(got.ends_with(by_root) || got.ends_with(by_us)) << c.what << "\n" << got;
    if (got.find(unread) != std::string::npos)
      EXPECT_NE(got.find(unread_words, got.find(unread)), std::string::npos) << c.what << "\n" << got;
  }
}

}  // namespace
}  // namespace kestrune::tools::fs
