#include "session/review.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/auto_accept.hpp"
#include "planted.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "session/hidden_folder.hpp"
#include "test_support.hpp"

namespace kestrune::session {
namespace {

using kestrune::testing::names_in;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;

const std::regex kTrashName(R"(\d+-\d+_(.*))");

std::string project_gone(const std::string&) {
  return "проект не подключён: среди подключённых папок нет проекта, для которого готовили этот файл, и куда "
         "положить его, программа не знает. Подключите папку этого проекта или отклоните файл.";
}

// The refusal of an item that names no entry waiting in review.
std::string not_waiting(const std::string& item) {
  return "«" + item +
         "»: этот файл больше не ждёт проверки — в списке «Файлы на проверке» его уже нет: возможно, его "
         "приняли или отклонили раньше.";
}

// The names in the trash without their time and counter prefix, with their contents.
std::multiset<std::pair<std::string, std::string>> trash_of(const stdfs::path& w) {
  std::multiset<std::pair<std::string, std::string>> out;
  if (!stdfs::exists(trash_dir(w))) return out;
  for (const auto& e : stdfs::directory_iterator(trash_dir(w))) {
    std::smatch m;
    std::string name = e.path().filename().string();
    EXPECT_TRUE(std::regex_match(name, m, kTrashName)) << name;
    out.insert({m[1].str(), stdfs::is_regular_file(e.path()) ? slurp(e.path()) : "<" + name + ">"});
  }
  return out;
}

bool same_device(const stdfs::path& a, const stdfs::path& b) {
  struct stat x, y;
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev;
}

class Review : public ::testing::Test {
 protected:
  void SetUp() override {
    base = stdfs::canonical(tmp.path());
    w = base / "ws";
    p1 = base / "p1";
    stdfs::create_directories(w / "docs");
    stdfs::create_directories(p1);
    context.root = w;
    context.projects = {{"p1", p1.string()}};
    context.session = "S";
    out = sandbox_out_dir(context);
    stdfs::create_directories(out);
  }

  void prepare(const std::string& rel, const std::string& content) {
    stdfs::create_directories((out / rel).parent_path());
    spit(out / rel, content);
  }

  TempDir tmp;
  stdfs::path base, w, p1, out;
  WorkspaceContext context;
};

TEST_F(Review, ListingShowsRegularFilesWithTheirDestinations) {
  prepare("docs/a.txt", "new");
  prepare("@projects/p1/src/x.txt", "xx");
  prepare("@projects/nope/y.txt", "y");
  prepare("bad\xff.txt", "b");
  stdfs::create_directories(out / "empty");
  stdfs::create_symlink(base, out / "link");
  spit(w / "docs/a.txt", "old");

  std::vector<ReviewItem> items = collect_review_items(context);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
  ASSERT_EQ(items.size(), 5u);
  // A file for a project that is not connected can only be rejected, and says so without an id; the
  // problem is where it goes, so the file itself may still be looked at.
  EXPECT_EQ(json::dump(review_item_value(items[0])),
            R"({"rel":"@projects/nope/y.txt","abs":")" + (out / "@projects/nope/y.txt").string() +
                R"(","size":1,"overwrites":false,"target":"","problem":")" + project_gone("nope") +
                R"(","destination_problem":true})");
  EXPECT_EQ(items[1].rel, "@projects/p1/src/x.txt");
  EXPECT_EQ(items[1].target, (p1 / "src/x.txt").string());
  EXPECT_EQ(items[1].size, 2u);
  // A name that is not UTF-8 is addressed by its bytes, and its paths are shown in the same form, which
  // leads back to that file.
  EXPECT_EQ(items[2].rel, "bad\\xFF.txt");
  EXPECT_EQ(items[2].abs, (out / "bad\\xFF.txt").string());
  EXPECT_EQ(items[2].target, (w / "bad\\xFF.txt").string());
  EXPECT_EQ(items[3].rel, "docs/a.txt");
  EXPECT_TRUE(items[3].overwrites);
  EXPECT_TRUE(items[3].problem.empty());
  // The link is offered only to be rejected; its JSON says so last.
  EXPECT_EQ(items[4].rel, "link");
  EXPECT_FALSE(items[4].problem.empty());
  EXPECT_EQ(review_item_value(items[4]).back(), items[4].problem);
  EXPECT_FALSE(review_item_value(items[3]).contains("problem"));
}

// A file 600 folders below its base is accepted by a process allowed 256 descriptors: the walk down
// to its folders holds none of the folders on the way.
TEST_F(Review, AFileManyFoldersDeepIsAcceptedWithFewDescriptors) {
  std::string rel;
  for (int i = 0; i < 600; ++i) rel += "d/";
  rel += "deep.txt";
  prepare(rel, "deep");
  rlimit allowed{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &allowed), 0);
  rlimit few = allowed;
  few.rlim_cur = std::min<rlim_t>(allowed.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  auto done = accept_items(context, {rel});
  ::setrlimit(RLIMIT_NOFILE, &allowed);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, std::vector<std::string>{rel});
  EXPECT_EQ(slurp(w / rel), "deep");
  EXPECT_TRUE(names_in(out).empty());
}

TEST_F(Review, AMissingOutFolderListsNothing) {
  context.session = "Other";
  EXPECT_TRUE(collect_review_items(context).empty());
  remove_empty_out_folders(context);
  EXPECT_EQ(reject_items(context, {"x"}).error(), not_waiting("x"));
}

TEST_F(Review, AcceptingOverAFileKeepsTheOldOneInTheTrash) {
  prepare("docs/a.txt", "new");
  prepare("a/b/c.txt", "c");
  spit(w / "docs/a.txt", "old");

  auto done = accept_items(context, {"docs/a.txt", "a/b/c.txt"});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, (std::vector<std::string>{"docs/a.txt", "a/b/c.txt"}));
  EXPECT_EQ(slurp(w / "docs/a.txt"), "new");
  EXPECT_EQ(slurp(w / "a/b/c.txt"), "c");
  EXPECT_EQ(trash_of(w), (std::multiset<std::pair<std::string, std::string>>{{"a.txt", "old"}}));
  // The emptied folders went; the out folder stays; no staging file is left behind.
  EXPECT_TRUE(names_in(out).empty());
  EXPECT_EQ(names_in(w / "docs"), std::set<std::string>{"a.txt"});
}

// One batch shares the canonical forms of its base folders: each item still lands in its own base,
// links that stay inside a base are followed, and one that leads out is refused where it stands.
TEST_F(Review, ABatchMixingTheWorkspaceAndConnectedFoldersPutsEachFileInItsPlace) {
  const stdfs::path p2 = base / "p2-real";
  stdfs::create_directories(p2);
  stdfs::create_directory_symlink(p2, base / "p2");  // a connected folder named through a link
  context.projects.push_back({"p2", (base / "p2").string()});
  stdfs::create_directory_symlink(w / "docs", w / "linked");  // stays inside the workspace
  stdfs::create_directories(base / "private");
  stdfs::create_directory_symlink(base / "private", p1 / "escape");  // leads out of p1
  spit(p2 / "c.txt", "old c");

  prepare("docs/a.txt", "a");
  prepare("@projects/p1/src/b.txt", "b");
  prepare("@projects/p2/c.txt", "new c");
  prepare("linked/d.txt", "d");
  prepare("e.txt", "e");
  prepare("@projects/p2/deep/er/f.txt", "f");
  auto done = accept_items(context, {"docs/a.txt", "@projects/p1/src/b.txt", "@projects/p2/c.txt",
                                     "linked/d.txt", "e.txt", "@projects/p2/deep/er/f.txt"});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, (std::vector<std::string>{"docs/a.txt", "@projects/p1/src/b.txt", "@projects/p2/c.txt",
                                             "linked/d.txt", "e.txt", "@projects/p2/deep/er/f.txt"}));
  EXPECT_EQ(slurp(w / "docs/a.txt"), "a");
  EXPECT_EQ(slurp(p1 / "src/b.txt"), "b");
  EXPECT_EQ(slurp(p2 / "c.txt"), "new c");
  EXPECT_EQ(slurp(w / "docs/d.txt"), "d");
  EXPECT_EQ(slurp(w / "e.txt"), "e");
  EXPECT_EQ(slurp(p2 / "deep/er/f.txt"), "f");
  EXPECT_EQ(trash_of(w), (std::multiset<std::pair<std::string, std::string>>{{"c.txt", "old c"}}));
  EXPECT_TRUE(names_in(out).empty());

  // Later items of a batch are judged as carefully as the first.
  prepare("@projects/p2/g.txt", "g");
  prepare("@projects/p1/escape/x.txt", "x");
  prepare("h.txt", "h");
  done = accept_items(context, {"@projects/p2/g.txt", "@projects/p1/escape/x.txt", "h.txt"});
  // The path rules' text first, then the place and what leads there.
  EXPECT_TRUE(done.error().starts_with(
      "«@projects/p1/escape/x.txt»: путь через ссылку выходит за подключённую папку: "))
      << done.error();
  EXPECT_EQ(slurp(p2 / "g.txt"), "g");
  EXPECT_FALSE(stdfs::exists(base / "private/x.txt"));
  EXPECT_EQ(slurp(out / "@projects/p1/escape/x.txt"), "x");
  EXPECT_EQ(slurp(out / "h.txt"), "h");
}

// Folders that a batch has reached once are held for its later items; each item is still judged by
// the links on its own way: in the out folder, in the destination's folders and at the destination.
TEST_F(Review, EveryItemOfABatchIsJudgedByTheLinksOnItsWay) {
  stdfs::create_directories(base / "private");
  spit(base / "private/secret.txt", "secret");
  stdfs::create_directory_symlink(w / "docs", w / "inside");           // stays in the workspace
  stdfs::create_directory_symlink(base / "private", out / "outlink");  // leads out of the out folder
  stdfs::create_directory_symlink(base / "private", p1 / "away");      // leads out of p1
  stdfs::create_symlink(w / "docs/kept.txt", w / "docs/e.txt");        // a link to a file inside
  stdfs::create_symlink(base / "private/secret.txt", w / "docs/leak.txt");
  spit(w / "docs/kept.txt", "kept");
  spit(base / "private/d.txt", "d");

  prepare("docs/a.txt", "a");
  prepare("inside/b.txt", "b");
  prepare("docs/e.txt", "e");
  prepare("@projects/p1/src/c.txt", "c");
  prepare("@projects/p1/away/f.txt", "f");
  prepare("docs/g.txt", "g");
  // A name through the out folder's link names no entry waiting: said before anything is placed.
  auto done = accept_items(context, {"docs/a.txt", "outlink/d.txt"});
  EXPECT_EQ(done.error(), not_waiting("outlink/d.txt"));
  EXPECT_FALSE(stdfs::exists(w / "docs/a.txt"));
  done = accept_items(context, {"docs/a.txt", "inside/b.txt", "docs/e.txt", "@projects/p1/src/c.txt",
                                "@projects/p1/away/f.txt", "docs/g.txt"});
  ASSERT_FALSE(done.has_value());
  // The path rules' text first, then the place and what leads there.
  EXPECT_TRUE(done.error().starts_with(
      "«@projects/p1/away/f.txt»: путь через ссылку выходит за подключённую папку: "))
      << done.error();
  EXPECT_EQ(slurp(w / "docs/a.txt"), "a");
  EXPECT_EQ(slurp(w / "docs/b.txt"), "b");
  EXPECT_EQ(slurp(p1 / "src/c.txt"), "c");
  // A link at the destination is replaced, not written through, and kept in the trash.
  EXPECT_EQ(slurp(w / "docs/e.txt"), "e");
  EXPECT_FALSE(stdfs::is_symlink(w / "docs/e.txt"));
  EXPECT_EQ(slurp(w / "docs/kept.txt"), "kept");
  EXPECT_EQ(trash_of(w).size(), 1u);
  // Nothing reached the folder outside, and what failed or came after stays prepared.
  EXPECT_EQ(names_in(base / "private"), (std::set<std::string>{"d.txt", "secret.txt"}));
  EXPECT_EQ(slurp(base / "private/d.txt"), "d");
  EXPECT_EQ(slurp(out / "@projects/p1/away/f.txt"), "f");
  EXPECT_EQ(slurp(out / "docs/g.txt"), "g");

  // A link at the destination that leads out is refused, also after other items of the batch.
  prepare("docs/leak.txt", "overwritten");
  done = accept_items(context, {"docs/g.txt", "docs/leak.txt"});
  ASSERT_FALSE(done.has_value());
  // The path rules' text first, then the place and what leads there.
  EXPECT_TRUE(done.error().starts_with("«docs/leak.txt»: путь через ссылку выходит за подключённую папку: "))
      << done.error();
  EXPECT_EQ(slurp(w / "docs/g.txt"), "g");
  EXPECT_EQ(slurp(base / "private/secret.txt"), "secret");
  EXPECT_EQ(slurp(out / "docs/leak.txt"), "overwritten");
}

// When the hidden folder is itself a link into a connected folder, a path through that folder still
// leads into it and is refused, whichever item of a batch it is; and nothing prepared behind that
// link is taken for a prepared file of this workspace.
TEST_F(Review, AHiddenFolderReachedThroughAConnectedFolderIsRefusedInABatch) {
  stdfs::remove_all(w / ".kestrune");
  stdfs::create_directories(p1 / "hid");
  stdfs::create_directory_symlink(p1 / "hid", w / ".kestrune");
  out = sandbox_out_dir(context);
  stdfs::create_directories(out);
  prepare("docs/a.txt", "a");
  prepare("@projects/p1/hid/x.txt", "x");
  // Nothing behind that link is waiting in review (the listing shows nothing either).
  EXPECT_TRUE(collect_review_items(context).empty());
  auto done = accept_items(context, {"docs/a.txt", "@projects/p1/hid/x.txt"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), not_waiting("docs/a.txt"));
  EXPECT_FALSE(stdfs::exists(w / "docs/a.txt"));
  EXPECT_EQ(slurp(out / "docs/a.txt"), "a");
  EXPECT_FALSE(stdfs::exists(p1 / "hid/x.txt"));
  EXPECT_EQ(slurp(out / "@projects/p1/hid/x.txt"), "x");
}

// A connected folder that holds the workspace: a link in it that leads into the hidden folder is
// refused by the path rules, whichever item of a batch it is.
TEST_F(Review, AConnectedFolderHoldingTheWorkspaceDoesNotLeadIntoItsHiddenFolder) {
  context.projects = {{"up", base.string()}};
  stdfs::create_directory_symlink(w / ".kestrune", base / "hid");
  prepare("docs/a.txt", "a");
  prepare("@projects/up/hid/x.txt", "x");
  prepare("@projects/up/ws/.kestrune/y.txt", "y");
  auto done = accept_items(context, {"docs/a.txt", "@projects/up/hid/x.txt"});
  // The path rules' text first, then the place and what leads there.
  EXPECT_TRUE(done.error().starts_with("«@projects/up/hid/x.txt»: служебная папка .kestrune недоступна: "))
      << done.error();
  EXPECT_EQ(slurp(w / "docs/a.txt"), "a");
  EXPECT_FALSE(stdfs::exists(w / ".kestrune/x.txt"));
  EXPECT_EQ(slurp(out / "@projects/up/hid/x.txt"), "x");
  std::map<std::string, std::string> problems;
  for (const auto& item : collect_review_items(context)) problems[item.rel] = item.problem;
  // The listing says so before anyone accepts it.
  EXPECT_TRUE(problems["@projects/up/hid/x.txt"].starts_with(
      "служебная папка .kestrune недоступна: место файла «" + (base / "hid").string() + "»"))
      << problems["@projects/up/hid/x.txt"];
  EXPECT_EQ(
      problems["@projects/up/ws/.kestrune/y.txt"],
      "недопустимый путь: имя «.kestrune» совпадает с именем служебной папки .kestrune (без учёта регистра "
      "букв); выберите другое имя. Такой файл можно только отклонить.");
}

// A batch spread over more folders than it keeps at hand still puts every file in its place.
TEST_F(Review, ABatchOverManyFoldersPutsEveryFileInItsPlace) {
  std::vector<std::string> items;
  auto folder = [](int i) { return "f" + std::to_string(i % 150) + "/sub/"; };
  for (int i = 0; i < 300; ++i) {
    std::string rel = folder(i) + std::to_string(i) + ".txt";
    if (i % 3 == 0) rel.insert(0, "@projects/p1/");
    prepare(rel, std::to_string(i));
    items.push_back(rel);
  }
  stdfs::create_directories(w / "f1/sub");
  spit(w / "f1/sub/1.txt", "old");
  auto done = accept_items(context, items);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, items);
  for (int i = 0; i < 300; ++i) {
    stdfs::path dest = (i % 3 == 0 ? p1 : w) / (folder(i) + std::to_string(i) + ".txt");
    ASSERT_EQ(slurp(dest), std::to_string(i)) << dest;
  }
  EXPECT_EQ(trash_of(w), (std::multiset<std::pair<std::string, std::string>>{{"1.txt", "old"}}));
  EXPECT_TRUE(names_in(out).empty());
}

TEST_F(Review, AcceptingOntoAFolderChangesNothing) {
  prepare("docs", "new");
  prepare("x/y.txt", "y");
  auto done = accept_items(context, {"x/y.txt", "docs"});
  EXPECT_EQ(done.error(),
            "«docs»: нельзя заменить папку файлом при приёмке: на месте файла лежит папка «" +
                (w / "docs").string() +
                "». Переименуйте или уберите ту папку и примите снова, или отклоните этот файл.");
  EXPECT_EQ(slurp(out / "docs"), "new");
  EXPECT_TRUE(stdfs::is_directory(w / "docs"));
  // The item before the failing one stays accepted, and no empty folder is removed after a failure.
  EXPECT_EQ(slurp(w / "x/y.txt"), "y");
  EXPECT_TRUE(stdfs::is_directory(out / "x"));
  prepare("@projects/f.txt", "f");
  EXPECT_EQ(accept_prepared_file(context, "@projects").error(),
            "«@projects»: нельзя принять «@projects»: в путях это имя означает подключённые папки, поэтому "
            "положить его в рабочую "
            "папку нельзя. Такой файл можно только отклонить.");
}

// A file of the user's standing where the destination needs a folder: accepting names it and says
// what to do, and leaves both files as they were; rejecting still works.
TEST_F(Review, AFileWhereTheDestinationNeedsAFolderIsNamed) {
  prepare("isfile/deeper/child.txt", "new");
  spit(w / "isfile", "the user's");
  auto r = accept_prepared_file(context, "isfile/deeper/child.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "«isfile/deeper/child.txt»: на месте папки «" + (w / "isfile").string() +
                "» лежит файл, и файл некуда положить. Переименуйте или уберите тот файл и примите "
                "снова, или отклоните этот.");
  EXPECT_EQ(slurp(w / "isfile"), "the user's");
  EXPECT_EQ(slurp(out / "isfile/deeper/child.txt"), "new");
  auto rejected = reject_prepared_file(context, "isfile/deeper/child.txt");
  ASSERT_TRUE(rejected.has_value()) << rejected.error();
  EXPECT_FALSE(stdfs::exists(out / "isfile/deeper/child.txt"));
}

TEST_F(Review, AFailedMoveOfTheOldFileLeavesBothFilesInPlace) {
  prepare("docs/a.txt", "new");
  spit(w / "docs/a.txt", "old");
  stdfs::create_directories(w / ".kestrune");
  spit(trash_dir(w), "not a folder");
  auto r = accept_prepared_file(context, "docs/a.txt");
  // The answer names the entry and the file that stands where the trash should be, with what to do.
  EXPECT_EQ(r.error(), "«docs/a.txt»: " + hidden_folder_error(trash_dir(w), EEXIST));
  EXPECT_NE(r.error().find("«" + trash_dir(w).string() + "» — файл, а программе здесь нужна папка"),
            std::string::npos);
  EXPECT_EQ(slurp(w / "docs/a.txt"), "old");
  EXPECT_EQ(slurp(out / "docs/a.txt"), "new");
  EXPECT_EQ(names_in(w / "docs"), std::set<std::string>{"a.txt"});
}

TEST_F(Review, AcceptingAndTrashingWorkAcrossFileSystems) {
  // /dev/shm is a tmpfs on most systems; without a second file system there is nothing to test.
  stdfs::path shm = "/dev/shm";
  if (!stdfs::is_directory(shm) || same_device(shm, base)) GTEST_SKIP() << "no second file system";
  stdfs::path far = shm / ("kestrune-review-" + std::to_string(::getpid()));
  stdfs::create_directories(far / "p");
  struct Cleanup {
    stdfs::path p;
    ~Cleanup() { stdfs::remove_all(p); }
  } cleanup{far};

  context.projects = {{"p1", (far / "p").string()}};
  prepare("@projects/p1/x.txt", "new");
  spit(far / "p/x.txt", "old");
  auto r = accept_prepared_file(context, "@projects/p1/x.txt");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->value(), "@projects/p1/x.txt");
  EXPECT_EQ(slurp(far / "p/x.txt"), "new");
  EXPECT_FALSE(stdfs::exists(out / "@projects/p1/x.txt"));
  EXPECT_EQ(names_in(far / "p"), std::set<std::string>{"x.txt"});
  EXPECT_EQ(trash_of(w), (std::multiset<std::pair<std::string, std::string>>{{"x.txt", "old"}}));

  spit(far / "gone.txt", "bye");
  auto moved = move_to_trash(w, far / "gone.txt");
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_FALSE(stdfs::exists(far / "gone.txt"));
  EXPECT_EQ(slurp(*moved), "bye");
}

TEST_F(Review, RejectingMovesIntoTheTrashEvenWhenTheConnectedFolderVanished) {
  prepare("@projects/p1/sub/x.txt", "x");
  prepare("docs/a.txt", "a");
  stdfs::remove_all(p1);
  auto done = reject_items(context, {"@projects/p1/sub/x.txt", "docs/a.txt"});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, (std::vector<std::string>{"@projects/p1/sub/x.txt", "docs/a.txt"}));
  EXPECT_EQ(trash_of(w),
            (std::multiset<std::pair<std::string, std::string>>{{"x.txt", "x"}, {"a.txt", "a"}}));
  EXPECT_TRUE(names_in(out).empty());
  // Accepting needs the destination and says why it cannot: the folder, its place and what to do.
  prepare("@projects/p1/y.txt", "y");
  EXPECT_EQ(
      accept_prepared_file(context, "@projects/p1/y.txt").error(),
      "«@projects/p1/y.txt»: Папка проекта недоступна: " + p1.string() +
          " — её нет на месте: папку переместили, переименовали или удалили, или отключён диск, на котором "
          "она лежит. Файл ждёт на проверке: верните папку на место (например, подключите диск) или, если её "
          "переместили, укажите её новое место в настройках («Управлять папками» → «Указать новое место…») и "
          "примите его снова, или отклоните его.");
}

TEST_F(Review, NamesThatLeadThroughALinkInTheOutFolderAreNotPreparedFiles) {
  stdfs::create_directories(base / "private");
  spit(base / "private/key", "secret");
  stdfs::create_directory_symlink(base / "private", out / "docs");
  EXPECT_FALSE(accept_prepared_file(context, "docs/key").value().has_value());
  EXPECT_FALSE(reject_prepared_file(context, "docs/key").value().has_value());
  EXPECT_FALSE(reject_prepared_file(context, "").value().has_value());
  EXPECT_EQ(slurp(base / "private/key"), "secret");
  EXPECT_FALSE(stdfs::exists(w / "docs/key"));
  EXPECT_TRUE(stdfs::is_directory(out));
}

// A link at the session's sandbox, at its out folder or at a folder below it, leading to a folder
// elsewhere that holds what looks like prepared files: the listing shows nothing from there, and
// nothing there is accepted or rejected, whatever the item names.
TEST_F(Review, NoLinkOnTheWayToAPreparedFileIsFollowed) {
  struct Case {
    stdfs::path link;  // below the sandbox ("": the sandbox itself)
    stdfs::path held;  // below the folder elsewhere
    std::string item;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"", "out/secret.txt", "secret.txt", {}},
      {"out", "secret.txt", "secret.txt", {}},
      {"out/sub", "secret.txt", "sub/secret.txt", {"mine.txt", "sub"}},
      {"out/a/b", "secret.txt", "a/b/secret.txt", {"a/b", "mine.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("a link at sessions/S/" + c.link.string());
    const stdfs::path sandbox = sandbox_root(context), elsewhere = base / "elsewhere";
    stdfs::remove_all(sandbox);
    stdfs::remove_all(elsewhere);
    stdfs::remove_all(w / "secret.txt");
    prepare("mine.txt", "mine");
    const stdfs::path place = c.link.empty() ? sandbox : sandbox / c.link;
    stdfs::remove_all(place);
    stdfs::create_directories(place.parent_path());
    stdfs::create_directories((elsewhere / c.held).parent_path());
    spit(elsewhere / c.held, "from elsewhere");
    stdfs::create_directory_symlink(elsewhere, place);
    const auto before = testing::snapshot(elsewhere);

    std::vector<std::string> listed;
    for (const auto& item : testing::finishes([&] { return collect_review_items(context); }))
      listed.push_back(item.rel);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, c.listed);
    auto accepted = testing::finishes([&] { return accept_items(context, {c.item}); });
    EXPECT_EQ(accepted.error(), not_waiting(c.item));
    auto rejected = testing::finishes([&] { return reject_items(context, {c.item}); });
    EXPECT_EQ(rejected.error(), not_waiting(c.item));
    EXPECT_EQ(testing::snapshot(elsewhere), before);
    EXPECT_FALSE(stdfs::exists(w / c.item));
    EXPECT_TRUE(trash_of(w).empty());
  }
}

// FIFOs in the out folder and below it, which nobody ever writes to: the listing and the review
// commands wait on none of them; each is listed as an entry that can only be rejected, accepting one
// is refused with a text that names it, and rejecting moves it into the trash without opening it.
TEST_F(Review, FifosInTheOutFolderBlockNothing) {
  prepare("mine.txt", "mine");
  stdfs::create_directories(out / "deep");
  for (const char* name : {"pipe", "deep/pipe"}) ASSERT_EQ(::mkfifo((out / name).c_str(), 0600), 0) << name;

  std::map<std::string, std::string> listed;
  for (const auto& item : testing::finishes([&] { return collect_review_items(context); }))
    listed[item.rel] = item.problem;
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed["mine.txt"], "");
  EXPECT_NE(listed["pipe"], "");
  EXPECT_EQ(listed["deep/pipe"], listed["pipe"]);
  auto accepted = testing::finishes([&] { return accept_items(context, {"mine.txt", "deep/pipe", "pipe"}); });
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), "«deep/pipe»: " + listed["deep/pipe"]);
  EXPECT_EQ(slurp(w / "mine.txt"), "mine");
  EXPECT_FALSE(stdfs::exists(w / "pipe"));
  EXPECT_FALSE(stdfs::exists(w / "deep"));
  auto rejected = testing::finishes([&] { return reject_items(context, {"pipe", "deep/pipe"}); });
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ(*rejected, (std::vector<std::string>{"pipe", "deep/pipe"}));
  std::size_t fifos = 0;
  for (const auto& e : stdfs::directory_iterator(trash_dir(w))) fifos += testing::kind_at(e.path()) == 'p';
  EXPECT_EQ(fifos, 2u);
  EXPECT_TRUE(collect_review_items(context).empty());
}

// The address of an entry: valid UTF-8 without a backslash is itself; a byte that is not UTF-8 is
// \xHH and a backslash \\, so no two names share one and each address reads back to its bytes.
TEST(ReviewRel, GivesEveryNameAnAddressOfItsOwn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docs/a.txt", "docs/a.txt"},
      {"договор «Ромашка».docx", "договор «Ромашка».docx"},
      {"\uFFFD.txt", "\uFFFD.txt"},
      {"bad\xff.txt", "bad\\xFF.txt"},
      {"bad\xfe.txt", "bad\\xFE.txt"},
      {"bad\\xFF.txt", "bad\\\\xFF.txt"},  // a valid name that reads like an escape
      {"a\\b.txt", "a\\\\b.txt"},
      {"d\xe2\x82/x.txt", "d\\xE2\\x82/x.txt"},  // a character cut short
      {"\xc3\xa9\xff", "\xc3\xa9\\xFF"},
  };
  std::set<std::string> addresses;
  for (const auto& [raw, rel] : cases) {
    EXPECT_EQ(fs::shown_name(raw), rel) << rel;
    EXPECT_EQ(fs::raw_of_shown(rel), raw) << rel;
    addresses.insert(rel);
  }
  EXPECT_EQ(addresses.size(), cases.size());
  // Read as every shown name is read: a backslash that begins no escape separates, an escape in lower
  // case is the same byte; a NUL is none.
  const std::vector<std::pair<std::string, std::string>> read = {
      {"a\\b\\c.txt", "a/b/c.txt"}, {"x\\xff", "x\xff"}, {"x\\x4", "x/x4"}, {"end\\", "end/"}};
  for (const auto& [text, raw] : read) EXPECT_EQ(fs::raw_of_shown(text), raw) << text;
  EXPECT_FALSE(fs::raw_of_shown("x\\x00").has_value());
}

// Every shape of entry a script can leave in the out folder is listed under an address of its own and
// can be rejected, whatever its path; accepting one that cannot be placed is refused with a text that
// names it and says what to do, and changes nothing.
TEST_F(Review, EveryListedEntryCanBeRejected) {
  const stdfs::path elsewhere = base / "elsewhere.txt";
  struct Case {
    std::string what;
    std::function<void()> stage;
    std::string rel;      // as listed
    bool problem;         // listed as one that can only be rejected (every one of them now)
    std::string refusal;  // accept's answer, the listed problem after the address ("": not checked)
    char kind;            // what reaches the trash
  };
  const std::vector<Case> cases = {
      {"a project that is not connected", [&] { prepare("@projects/Repo/data.csv", "d"); },
       "@projects/Repo/data.csv", true, "«@projects/Repo/data.csv»: " + project_gone("Repo"), 'f'},
      {"a project disconnected after the file was prepared",
       [&] {
         prepare("@projects/p1/sub/x.txt", "x");
         context.projects.clear();
       },
       "@projects/p1/sub/x.txt", true, "«@projects/p1/sub/x.txt»: " + project_gone("p1"), 'f'},
      {"a deep path for a project that is not connected",
       [&] { prepare("@projects/Repo/a/b/c/d/e/f/g.csv", "g"); }, "@projects/Repo/a/b/c/d/e/f/g.csv", true,
       "«@projects/Repo/a/b/c/d/e/f/g.csv»: " + project_gone("Repo"), 'f'},
      {"a name with a colon", [&] { prepare("bad:name.txt", "c"); }, "bad:name.txt", true,
       "«bad:name.txt»: недопустимый путь: bad:name.txt. Такой файл можно только отклонить.", 'f'},
      {"a folder named like the hidden folder", [&] { prepare("docs/.KESTRUNE/x.txt", "k"); },
       "docs/.KESTRUNE/x.txt", true,
       "«docs/.KESTRUNE/x.txt»: недопустимый путь: имя «.KESTRUNE» совпадает с именем служебной папки "
       ".kestrune "
       "(без учёта регистра букв); выберите другое имя. Такой файл можно только отклонить.",
       'f'},
      {"the hidden folder's own name", [&] { prepare(".kestrune/x.txt", "k"); }, ".kestrune/x.txt", true,
       "«.kestrune/x.txt»: служебная папка .kestrune недоступна. Такой файл можно только отклонить.", 'f'},
      {"a name that is not UTF-8 for a project that is not connected",
       [&] { prepare("@projects/Repo/\xff.csv", "b"); }, "@projects/Repo/\\xFF.csv", true,
       "«@projects/Repo/\\xFF.csv»: " + project_gone("Repo"), 'f'},
      {"a FIFO", [&] { testing::plant(testing::Plant::Fifo, out / "pipe", elsewhere); }, "pipe", true, "",
       'p'},
      {"a link to a file elsewhere",
       [&] { testing::plant(testing::Plant::Link, out / "d/link.txt", elsewhere); }, "d/link.txt", true, "",
       'l'},
      {"a link to a folder", [&] { stdfs::create_directory_symlink(base, out / "folder-link"); },
       "folder-link", true, "", 'l'},
      {"a file with a second name elsewhere",
       [&] { testing::plant(testing::Plant::HardLink, out / "twice.txt", elsewhere); }, "twice.txt", true, "",
       'f'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(out);
    stdfs::remove_all(trash_dir(w));
    stdfs::create_directories(out);
    spit(elsewhere, "the user's own");
    context.projects = {{"p1", p1.string()}};
    c.stage();

    auto items = testing::finishes([&] { return collect_review_items(context); });
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].rel, c.rel);
    EXPECT_EQ(!items[0].problem.empty(), c.problem) << items[0].problem;

    const auto before = testing::snapshot(base);
    auto accepted = testing::finishes([&] { return accept_items(context, {items[0].rel}); });
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error(), "«" + c.rel + "»: " + items[0].problem);
    if (!c.refusal.empty()) {
      EXPECT_EQ(accepted.error(), c.refusal);
    }
    EXPECT_EQ(testing::snapshot(base), before);

    auto rejected = testing::finishes([&] { return reject_items(context, {items[0].rel}); });
    ASSERT_TRUE(rejected) << rejected.error();
    EXPECT_EQ(*rejected, std::vector<std::string>{c.rel});
    EXPECT_TRUE(collect_review_items(context).empty());
    ASSERT_EQ(names_in(trash_dir(w)).size(), 1u);
    EXPECT_EQ(testing::kind_at(trash_dir(w) / *names_in(trash_dir(w)).begin()), c.kind);
    EXPECT_EQ(slurp(elsewhere), "the user's own");
  }
}

// Names that differ only in bytes that are not UTF-8 are two entries: listed under two addresses,
// each accepted or rejected exactly, and a valid name that reads like an escape is a third.
TEST_F(Review, NamesThatAreNotUtf8AreAddressedExactly) {
  prepare("bad\xff.txt", "one");
  prepare("bad\xfe.txt", "two");
  prepare("bad\\xFF.txt", "literal");
  prepare("d\xe2\x82/x.txt", "in an odd folder");
  std::vector<std::string> listed;
  for (const auto& item : collect_review_items(context)) listed.push_back(item.rel);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"bad\\\\xFF.txt", "bad\\xFE.txt", "bad\\xFF.txt",
                                              "d\\xE2\\x82/x.txt"}));

  auto accepted = accept_items(context, {"bad\\xFF.txt"});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(*accepted, std::vector<std::string>{"bad\\xFF.txt"});
  EXPECT_EQ(slurp(w / "bad\xff.txt"), "one");
  auto rejected = reject_items(context, {"bad\\xFE.txt", "d\\xE2\\x82/x.txt"});
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ(*rejected, (std::vector<std::string>{"bad\\xFE.txt", "d\\xE2\\x82/x.txt"}));
  // The trash keeps the name's own bytes.
  EXPECT_EQ(trash_of(w), (std::multiset<std::pair<std::string, std::string>>{{"bad\xfe.txt", "two"},
                                                                             {"x.txt", "in an odd folder"}}));
  // The valid name is still there, under its own address, and goes where it says.
  ASSERT_EQ(collect_review_items(context).size(), 1u);
  EXPECT_EQ(collect_review_items(context)[0].rel, "bad\\\\xFF.txt");
  accepted = accept_items(context, {"bad\\\\xFF.txt"});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(slurp(w / "bad\\xFF.txt"), "literal");  // a backslash is part of the name, as the target says
  EXPECT_TRUE(names_in(out).empty());
  // Every address is read as every shown name is: a backslash that begins no escape separates, as in a
  // path typed the Windows way, and an escape in lower case is the same byte.
  prepare("a/b/c.txt", "c");
  prepare("low\xfd.txt", "fd");
  EXPECT_EQ(*reject_items(context, {"a\\b\\c.txt"}), std::vector<std::string>{"a/b/c.txt"});
  EXPECT_FALSE(stdfs::exists(out / "a/b/c.txt"));
  EXPECT_EQ(*accept_items(context, {"low\\xfd.txt"}), std::vector<std::string>{"low\\xFD.txt"});
  EXPECT_EQ(slurp(w / "low\xfd.txt"), "fd");
}

// An item names the entry it reads to (fs::raw_of_shown) and no other. Texts that would lead to some
// other entry, or into a path outside (a NUL ends a name for the system), name nothing: both commands
// refuse them as no longer waiting, and nothing moves anywhere.
TEST_F(Review, AnItemTakesOnlyTheEntryListedUnderIt) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string item;
  };
  const std::vector<Case> cases = {
      {"the byte name, accepted already, beside a staged xFF", "\\xFF"},
      {"NULs after the parts, as the list's escape", "..\\x00/..\\x00/..\\x00/..\\x00/..\\x00/outside/deep"},
      {"NULs after the parts, as bytes", "..\0/..\0/..\0/..\0/..\0/outside/deep"s},
      {"a NUL after a name that is listed", "A.txt\0/x"s},
      {"a path form of a listed name", "./A.txt"},
      {"an absolute path of a listed entry", ""},
      {"a listed name with white space around it", " A.txt"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(base / "outside");
    stdfs::remove_all(sandbox_root(context));
    stdfs::remove_all(trash_dir(w));
    stdfs::create_directories(base / "outside/deep");
    spit(base / "outside/deep/keep.txt", "outside");
    prepare("xFF", "staged");
    prepare("A.txt", "a");
    prepare("docs/a.txt", "doc");
    spit(w / "xFF", "the user's own");
    if (c.item.empty()) c.item = (out / "A.txt").string();
    const auto outside = testing::snapshot(base / "outside");
    const auto staged = testing::snapshot(out);
    const auto own = testing::snapshot(w / "docs");

    std::string shown = c.item;
    for (std::size_t at; (at = shown.find('\0')) != std::string::npos;) shown.replace(at, 1, "\\x00");
    // A NUL, raw or escaped, is refused by the reader itself, not as an entry that no longer waits.
    const std::string refused = shown.find("\\x00") != std::string::npos
                                    ? "Недопустимый путь: " + shown +
                                          " — в пути нулевой байт (\\x00): система прочла бы путь только до "
                                          "него, поэтому такой путь не "
                                          "принимается"
                                    : not_waiting(shown);
    EXPECT_EQ(accept_items(context, {"A.txt", c.item}).error(), refused);
    EXPECT_EQ(reject_items(context, {"A.txt", c.item}).error(), refused);
    EXPECT_FALSE(accept_prepared_file(context, c.item).value().has_value());
    EXPECT_FALSE(reject_prepared_file(context, c.item).value().has_value());
    EXPECT_EQ(testing::snapshot(base / "outside"), outside);
    EXPECT_EQ(testing::snapshot(out), staged);
    EXPECT_EQ(testing::snapshot(w / "docs"), own);
    EXPECT_EQ(slurp(w / "xFF"), "the user's own");
    EXPECT_FALSE(stdfs::exists(w / "A.txt"));
    EXPECT_TRUE(trash_of(w).empty());
  }
}

// A folder the listing walks is no item (only the files in it are listed): accepting it would do
// nothing and rejecting it would carry files never named into the trash, so both refuse it.
TEST_F(Review, AFolderTheListingWalksIsNoItem) {
  prepare("a/x.txt", "x");
  prepare("a/b/y.txt", "y");
  for (const std::string item : {"a", "a/b"}) {
    SCOPED_TRACE(item);
    auto accepted = accept_items(context, {item});
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error(), not_waiting(item));
    auto rejected = reject_items(context, {"a/x.txt", item});
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), not_waiting(item));
  }
  EXPECT_EQ(slurp(out / "a/x.txt"), "x");
  EXPECT_EQ(slurp(out / "a/b/y.txt"), "y");
  EXPECT_TRUE(trash_of(w).empty());
}

// A backslash is part of a name: the entry goes to a file of that name, never into a folder, and
// "x\y.txt" and "x/y.txt" are two entries with two destinations.
TEST_F(Review, ANameWithABackslashIsAFileOfThatName) {
  prepare("back\\slash.txt", "one name");
  prepare("x\\y.txt", "flat");
  prepare("x/y.txt", "nested");
  prepare("..\\..\\escape.txt", "odd but harmless");
  std::map<std::string, ReviewItem> listed;
  for (auto& item : collect_review_items(context)) listed[item.rel] = item;
  ASSERT_EQ(listed.size(), 4u);
  // The targets are shown in the one name form, the backslash written \\ as in the addresses.
  EXPECT_EQ(listed["back\\\\slash.txt"].target, (w / "back\\\\slash.txt").string());
  EXPECT_EQ(listed["x\\\\y.txt"].target, (w / "x\\\\y.txt").string());
  EXPECT_EQ(listed["x/y.txt"].target, (w / "x/y.txt").string());
  for (const auto& [rel, item] : listed) EXPECT_EQ(item.problem, "") << rel;

  auto done = accept_items(context, {"back\\\\slash.txt", "x\\\\y.txt", "x/y.txt", "..\\\\..\\\\escape.txt"});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(slurp(w / "back\\slash.txt"), "one name");
  EXPECT_FALSE(stdfs::exists(w / "back"));
  EXPECT_EQ(slurp(w / "x\\y.txt"), "flat");
  EXPECT_EQ(slurp(w / "x/y.txt"), "nested");
  EXPECT_EQ(slurp(w / "..\\..\\escape.txt"), "odd but harmless");
  EXPECT_FALSE(stdfs::exists(base / "escape.txt"));
  EXPECT_TRUE(trash_of(w).empty());
  EXPECT_TRUE(names_in(out).empty());
}

// Two entries that would land on one place (a connected folder inside the workspace, a link that
// stays inside it, also one that leads to a folder only the first entry makes) are named together before
// either is placed; one at a time, the second replaces the first, which stays in the trash.
TEST_F(Review, TwoEntriesForOnePlaceAreSaidBeforeEitherIsPlaced) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string first, second;
    stdfs::path place;
  };
  const std::vector<Case> cases = {
      {"a connected folder inside the workspace",
       [&] {
         stdfs::create_directories(w / "sub");
         context.projects = {{"p1", p1.string()}, {"in", (w / "sub").string()}};
       },
       "@projects/in/a.txt", "sub/a.txt", w / "sub/a.txt"},
      {"a link that stays in the workspace", [&] { stdfs::create_directory_symlink(w / "docs", w / "lnk"); },
       "lnk/a.txt", "docs/a.txt", w / "lnk/a.txt"},
      {"a link to a folder that the first entry makes",
       [&] { stdfs::create_directory_symlink("later", w / "dang"); }, "later/a.txt", "dang/a.txt",
       w / "later/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(w / "before.txt");
    c.arrange();
    prepare(c.first, "first");
    prepare(c.second, "second");
    prepare("before.txt", "before");
    auto done = accept_items(context, {"before.txt", c.first, c.second});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "«" + c.first + "» и «" + c.second +
                                "» легли бы в одно и то же место: " + c.place.string() +
                                ". Ни один из них не принят. Примите их по одному (второй заменит первый, а "
                                "первый останется в корзине) или отклоните один из них.");
    EXPECT_FALSE(stdfs::exists(w / "before.txt"));
    EXPECT_FALSE(stdfs::exists(c.place));
    EXPECT_EQ(slurp(out / c.first), "first");
    EXPECT_EQ(slurp(out / c.second), "second");
    // Accepting at a run's end leaves both for the user, says why, and places the rest.
    auto automatic = agent::auto_accept_files(context, {c.first, "before.txt", c.second});
    EXPECT_EQ(automatic.files, std::vector<std::string>{"before.txt"});
    EXPECT_EQ(automatic.errors, std::vector<std::string>{done.error()});
    EXPECT_EQ(slurp(w / "before.txt"), "before");
    EXPECT_FALSE(stdfs::exists(c.place));
    ASSERT_TRUE(accept_items(context, {c.first}));
    ASSERT_TRUE(accept_items(context, {c.second}));
    EXPECT_EQ(slurp(c.place), "second");
    EXPECT_EQ(trash_of(w), (std::multiset<std::pair<std::string, std::string>>{{"a.txt", "first"}}));
    stdfs::remove_all(trash_dir(w));
  }
}

// Whatever can only be rejected says so in the listing, in the words the accepting would refuse with.
TEST_F(Review, EveryEntryThatCanOnlyBeRejectedCarriesItsProblem) {
  prepare("@projects/p-9647cc7bf4f8550527b087ed/r.txt", "r");
  prepare("a:b.txt", "colon");
  prepare(".kestrune/x.txt", "hidden");
  ASSERT_EQ(::mkfifo((out / "pipe").c_str(), 0600), 0);
  prepare("fine.txt", "fine");
  auto items = collect_review_items(context);
  ASSERT_EQ(items.size(), 5u);
  for (const auto& item : items) {
    SCOPED_TRACE(item.rel);
    if (item.rel == "fine.txt") {
      EXPECT_EQ(item.problem, "");
      continue;
    }
    ASSERT_NE(item.problem, "");
    // A project that is not connected is said by its id, once.
    if (item.rel.starts_with("@projects/"))
      EXPECT_EQ(item.problem, project_gone("p-9647cc7bf4f8550527b087ed"));
    else
      EXPECT_EQ(item.problem.find("p-9647"), std::string::npos);
    auto accepted = testing::finishes([&] { return accept_items(context, {item.rel}); });
    EXPECT_EQ(accepted.error(), "«" + item.rel + "»: " + item.problem);
  }
  EXPECT_EQ(names_in(w), (std::set<std::string>{".kestrune", "docs"}));
}

// A batch keeps its order: what comes before a failing item stays done, the failing item and what
// follows stay prepared and listed, and rejecting them all then empties the review.
TEST_F(Review, ABatchStopsAtTheItemThatCannotBePlaced) {
  prepare("a.txt", "a");
  prepare("@projects/Repo/b.csv", "b");
  prepare("c.txt", "c");
  auto done = accept_items(context, {"a.txt", "@projects/Repo/b.csv", "c.txt"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "«@projects/Repo/b.csv»: " + project_gone("Repo"));
  EXPECT_EQ(slurp(w / "a.txt"), "a");
  std::set<std::string> left;
  for (const auto& item : collect_review_items(context)) left.insert(item.rel);
  EXPECT_EQ(left, (std::set<std::string>{"@projects/Repo/b.csv", "c.txt"}));
  auto rejected = reject_items(context, {"@projects/Repo/b.csv", "c.txt"});
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_TRUE(collect_review_items(context).empty());
  EXPECT_TRUE(names_in(out).empty());
}

// A trash that cannot be used: rejecting says which entry it was moving, what stands where the trash
// should be and what to do; once that is cleared, the same call works.
TEST_F(Review, ATrashThatCannotBeUsedIsNamedWithWhatToDo) {
  struct Case {
    std::string what;
    std::function<void()> plant;
    int err;  // what opening the trash meets
  };
  const std::vector<Case> cases = {
      {"a plain file", [&] { spit(trash_dir(w), "not a folder"); }, EEXIST},
      {"a link", [&] { stdfs::create_directory_symlink(base, trash_dir(w)); }, ELOOP},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(trash_dir(w).c_str(), 0600), 0); }, fs::kNotPlainFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(trash_dir(w));
    prepare("a.txt", "a");
    c.plant();
    auto r = testing::finishes([&] { return reject_items(context, {"a.txt"}); });
    ASSERT_FALSE(r);
    const std::string text = hidden_folder_error(trash_dir(w), c.err);
    EXPECT_EQ(r.error(), "«a.txt»: " + text);
    // The text names the trash itself and says what to do, not only the system's words.
    EXPECT_NE(text.find("«" + trash_dir(w).string() + "»"), std::string::npos) << text;
    EXPECT_EQ(text.find("os error"), std::string::npos) << text;
    EXPECT_EQ(slurp(out / "a.txt"), "a");
    stdfs::remove(trash_dir(w));
    r = reject_items(context, {"a.txt"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::vector<std::string>{"a.txt"});
  }
}

namespace {

// Makes `count` folders named `name` one in another below the open folder `dir`; the innermost open.
int make_chain(int dir, const std::string& name, int count) {
  int fd = ::dup(dir);
  for (int i = 0; i < count; ++i) {
    ::mkdirat(fd, name.c_str(), 0755);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Removes what lies in the open folder `dir`, however deep.
void clear_at(int dir) {
  DIR* d = ::fdopendir(::dup(dir));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    clear_at(sub);
    ::close(sub);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

// A file nested deeper than a path the system takes at once is listed, and rejected.
TEST_F(Review, AFileDeeperThanAPathCanBeIsListedAndRejected) {
  const std::string name(200, 'n');
  int top = ::open(out.c_str(), O_RDONLY | O_DIRECTORY);
  int inner = make_chain(top, name, 30);
  ASSERT_GE(inner, 0);
  int f = ::openat(inner, "deep.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, "deep", 4), 4);
  ::close(f);
  ::close(inner);

  auto items = collect_review_items(context);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_GT(items[0].rel.size(), static_cast<std::size_t>(PATH_MAX));
  EXPECT_TRUE(items[0].rel.ends_with("/deep.txt"));
  auto rejected = reject_items(context, {items[0].rel});
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ(*rejected, std::vector<std::string>{items[0].rel});
  EXPECT_TRUE(collect_review_items(context).empty());
  EXPECT_EQ(trash_of(w), (std::multiset<std::pair<std::string, std::string>>{{"deep.txt", "deep"}}));
  // The folders it leaves are taken away as far as they are empty.
  EXPECT_TRUE(names_in(out).empty());
  clear_at(top);
  ::close(top);
}

namespace {

// Runs `f` in a child process that has lost the powers to read and search any folder (which root has),
// so that a folder's permission bits count; gives what `f` wrote, or the reason it could not run.
std::string without_read_override(const std::function<std::string()>& f) {
  return kestrune::testing::said_in_child(
      [] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) return std::string("capget failed");
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        return ::syscall(SYS_capset, &header, data) == 0 ? std::string() : std::string("capset failed");
      },
      f);
}

}  // namespace

// A folder the program cannot read is listed as one entry that can only be rejected, whole.
TEST_F(Review, AFolderThatCannotBeReadIsListedAndRejectedWhole) {
  prepare("locked/inside.txt", "hidden from us");
  prepare("mine.txt", "mine");
  ASSERT_EQ(::chmod((out / "locked").c_str(), 0), 0);
  const std::string report = without_read_override([&] {
    std::string r;
    for (const auto& item : collect_review_items(context))
      r += item.rel + (item.problem.empty() ? "" : " [" + item.problem + "]") + "\n";
    auto accepted = accept_items(context, {"locked"});
    r += "accept: " + (accepted ? std::string("ok") : accepted.error()) + "\n";
    auto rejected = reject_items(context, {"locked"});
    r += "reject: " + (rejected ? json::dump(json::Json(*rejected)) : rejected.error()) + "\n";
    r += "left: " + std::to_string(collect_review_items(context).size()) + "\n";
    return r;
  });
  const std::string problem =
      "папку не удалось прочитать (" + fs::os_error_text(EACCES) + ") — её можно только отклонить целиком";
  std::istringstream lines(report);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  std::sort(got.begin(), got.begin() + std::min<std::size_t>(2, got.size()));
  EXPECT_EQ(got,
            (std::vector<std::string>{"locked [" + problem + "]", "mine.txt", "accept: «locked»: " + problem,
                                      "reject: [\"locked\"]", "left: 1"}))
      << report;
  // The folder went into the trash whole, its file in it.
  bool found = false;
  for (const auto& e : stdfs::directory_iterator(trash_dir(w)))
    found = found || slurp(e.path() / "inside.txt") == "hidden from us";
  EXPECT_TRUE(found);
}

TEST(TrashName, CountsEveryMoveAndFitsAFileName) {
  std::string a = next_trash_name("/x/same.txt"), b = next_trash_name("/y/same.txt");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a, ma, std::regex(R"((\d+)-(\d+)_same\.txt)")));
  ASSERT_TRUE(std::regex_match(b, mb, std::regex(R"((\d+)-(\d+)_same\.txt)")));
  EXPECT_EQ(std::stoull(mb[2]), std::stoull(ma[2]) + 1);
  EXPECT_TRUE(std::regex_match(next_trash_name("/"), std::regex(R"(\d+-\d+_file)")));
  std::string long_name;
  for (int i = 0; i < 85; ++i) long_name += "€";
  std::string n = next_trash_name("/x/" + long_name);
  EXPECT_LE(n.size(), 255u);
  EXPECT_EQ((static_cast<unsigned char>(n.back()) & 0xC0), 0x80u);  // ends inside "€", at its last byte
  EXPECT_EQ(n.substr(n.size() - 3), "€");
}

TEST(FileStamp, ChangesWithContentAndIsNoneForAMissingFile) {
  TempDir tmp;
  spit(tmp / "f", "one");
  auto first = file_stamp(tmp / "f");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size, 3u);
  spit(tmp / "f", "four");
  EXPECT_NE(file_stamp(tmp / "f"), first);
  EXPECT_FALSE(file_stamp(tmp / "missing").has_value());
}

}  // namespace
}  // namespace kestrune::session
