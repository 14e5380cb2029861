// Review names exactly the entries it lists and keeps what it moves exactly as it was: a name that is
// not UTF-8 keeps its bytes in the trash, the file commands with `listed` read only a listed entry,
// entries whose destination cannot be reached say so before anyone presses "accept", every pair of
// files that would land on one place is said at once, and an accept cut short by a kill is settled by
// the next start.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/planting.hpp"

namespace kestrune::e2e {
namespace {

constexpr unsigned kNobody = 65534;

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  return out;
}

nlink_t links_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// Writes `bytes` at `rel` below `top`, making the folders on the way a name at a time: the whole path
// may be longer than the system takes at once.
void write_beneath(const stdfs::path& top, const std::string& rel, const std::string& bytes) {
  stdfs::create_directories(top);
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0) << top;
  std::string::size_type start = 0;
  for (std::string::size_type slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string name = rel.substr(start, slash - start);
    ::mkdirat(dir, name.c_str(), 0755);
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(next, 0) << name;
    dir = next;
  }
  const int fd = ::openat(dir, rel.c_str() + start, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(dir);
  ASSERT_GE(fd, 0) << rel;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class ReviewExact : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp_.path().c_str(), 0755);
    base_ = stdfs::canonical(tmp_.path());
    ws_ = base_ / "ws";
    p1_ = ws_ / "shared";  // a connected folder inside the workspace: two entries can land on one file
    elsewhere_ = base_ / "elsewhere";
    stdfs::create_directories(p1_);
    write_text(elsewhere_ / "y.txt", "outside");
  }

  void start(std::optional<unsigned> as = std::nullopt) {
    Json cfg = {{"workspace", ws_.string()},
                {"project_folders", Json::array({{{"id", "p1"}, {"path", p1_.string()}}})}};
    LaunchOptions options;
    options.config_text = cfg.dump();
    options.run_as = as;
    app_ = std::make_unique<Kestrune>(options);
    auto status = app_->invoke("get_status");
    ASSERT_TRUE(status.ok) << status.error;
    session_ = status.value["session"].get<std::string>();
    out_ = ws_ / ".kestrune/sessions" / session_ / "out";
  }

  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = app_->invoke(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }

  // The listing's entry for `rel`, or null.
  Json listed(const std::string& rel) {
    for (const auto& item : ok("review_list"))
      if (item["rel"] == rel) return item;
    return nullptr;
  }

  TempDir tmp_;
  stdfs::path base_, ws_, p1_, elsewhere_, out_;
  std::string session_;
  std::unique_ptr<Kestrune> app_;
};

TEST_F(ReviewExact, ARejectedNameThatIsNotUtf8KeepsItsBytesInTheTrash) {
  start();
  write_text(out_ / "bad\xff.txt", "byte name");
  write_text(out_ / "bad\xef\xbf\xbd.txt", "replacement character");
  EXPECT_EQ(ok("review_reject", {{"items", {"bad\\xFF.txt"}}}), Json::array({"bad\\xFF.txt"}));
  const auto trash = names_in(ws_ / ".kestrune/trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_TRUE(trash[0].ends_with("_bad\xff.txt")) << trash[0];
  EXPECT_EQ(read_text(ws_ / ".kestrune/trash" / trash[0]), "byte name");
  // The file really named with U+FFFD still waits, and is what its own address reads.
  EXPECT_EQ(ok("file_text", {{"rel", "bad\xef\xbf\xbd.txt"}, {"listed", true}}), "replacement character");
}

// `listed` reads the entry that its address reads to (the one reader of shown names), and nothing else:
// nothing that does not wait (the user's file of that name included).
TEST_F(ReviewExact, ListedFileCommandsTakeOnlyAnAddressAsListed) {
  start();
  write_text(out_ / "userfile.txt", "prepared");
  write_text(ws_ / "userfile.txt", "the user's own");
  write_text(ws_ / "notlisted.txt", "the user's own, never prepared");
  write_text(out_ / "bad\xfe.txt", "byte name");
  write_text(out_ / "dir/inner.txt", "inner");
  const std::string kNotFound = "Файл не найден — возможно, его отклонили: ";
  const std::string kNotAddress = "» — не адрес из списка «Файлы на проверке»";
  // command, rel: the text answered, or the refusal it begins with.
  struct Case {
    std::string command, rel;
    bool ok;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"file_text", "userfile.txt", true, "prepared"},
      {"file_text", "bad\\xFE.txt", true, "byte name"},
      {"file_text", "dir/inner.txt", true, "inner"},
      // Read as every shown name is read back: another spelling of the same bytes is the same entry.
      {"file_text", "\\x75serfile.txt", true, "prepared"},
      {"file_text", "bad\\xfe.txt", true, "byte name"},
      {"file_abs", "dir\\x2Finner.txt", true, ""},  // the prepared file's path, below
      {"file_text", "notlisted.txt", false,
       kNotFound +
           "«notlisted.txt» нет в списке «Файлы на проверке» — его уже приняли или отклонили. Обновите "
           "список."},
      {"file_abs", "dir", false, kNotFound + "«dir» нет в списке «Файлы на проверке»"},
      {"file_open", "a\\q.txt", false, kNotFound + "«a\\q.txt» нет в списке «Файлы на проверке»"},
      {"file_reveal", "../userfile.txt", false, kNotFound + "«../userfile.txt" + kNotAddress + "."},
  };
  for (const auto& c : cases) {
    auto r = app_->invoke(c.command, {{"rel", c.rel}, {"listed", true}});
    ASSERT_EQ(r.ok, c.ok) << c.command << " " << c.rel << ": " << r.error;
    if (c.command == "file_abs" && c.ok)
      EXPECT_EQ(r.value, (out_ / "dir/inner.txt").string()) << c.rel;
    else if (c.ok)
      EXPECT_EQ(r.value, c.said) << c.rel;
    else
      EXPECT_TRUE(r.error.starts_with(c.said)) << c.rel << ": " << r.error;
  }
  // Once accepted, the address names no waiting file; without `listed` the path finds the user's.
  EXPECT_EQ(ok("review_accept", {{"items", {"userfile.txt"}}}), Json::array({"userfile.txt"}));
  EXPECT_FALSE(app_->invoke("file_text", {{"rel", "userfile.txt"}, {"listed", true}}).ok);
  EXPECT_EQ(ok("file_text", {{"rel", "userfile.txt"}}), "prepared");
}

// Hard names waiting beside the user's look-alikes, through the real program: each address review
// lists and each target it shows is the one name form, the page's file commands and review reach
// exactly that entry, and the user's look-alike never moves. The workspace's own "@projects" folder is
// said in the status.
TEST_F(ReviewExact, HardNamesLeadThePagesFileCommandsToTheirOwnEntry) {
  struct Case {
    std::string raw, shown;
    std::string twin;  // the user's file that looks like it
  };
  const std::vector<Case> cases = {
      {" report.txt", "\\x20report.txt", "report.txt"},
      {"notes.txt ", "notes.txt\\x20", "notes.txt"},
      {"\xC2\xA0nb.txt", "\\xC2\\xA0nb.txt", "nb.txt"},
      {"cafe\xCC\x81.txt", "cafe\\xCC\\x81.txt", "caf\xC3\xA9.txt"},
      {"a\\xFF.txt", "a\\\\xFF.txt", "a\xFF.txt"},
      {"b\xFF.txt", "b\\xFF.txt", "b\xEF\xBF\xBD.txt"},
      {"tab\t.txt", "tab\\x09.txt", "tab.txt"},
      {"d /f.txt", "d\\x20/f.txt", "d/f.txt"},
  };
  stdfs::create_directories(ws_ / "@projects/p1");
  write_text(ws_ / "@projects/p1/own.txt", "the workspace's own folder");
  for (std::size_t k = 0; k < cases.size(); ++k) write_text(ws_ / cases[k].twin, "user " + std::to_string(k));
  start();
  for (std::size_t k = 0; k < cases.size(); ++k) write_text(out_ / cases[k].raw, "prepared " + std::to_string(k));
  const Json status = ok("get_status");
  EXPECT_EQ(status["workspace_projects_folder"],
            "В рабочей папке есть своя папка «" + (ws_ / "@projects").string() +
                "», а «@projects/…» в путях означает подключённые папки: инструменты агента её не видят. "
                "Переименуйте её, чтобы агент видел её файлы.");
  EXPECT_EQ(status["folders_shown"], (Json{{"workspace", ws_.string()}, {"projects", {{"p1", p1_.string()}}}}));
  std::set<std::string> rels;
  for (const auto& item : ok("review_list")) rels.insert(item["rel"].get<std::string>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_TRUE(rels.contains(c.shown));
    const Json item = listed(c.shown);
    ASSERT_TRUE(item.is_object());
    EXPECT_EQ(item["target"], ws_.string() + "/" + c.shown);
    EXPECT_EQ(item["abs"], out_.string() + "/" + c.shown);
  }
  EXPECT_EQ(rels.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.shown);
    const std::string prepared = "prepared " + std::to_string(k);
    EXPECT_EQ(ok("file_text", {{"rel", c.shown}, {"listed", true}}), prepared);
    EXPECT_EQ(ok("file_text", {{"rel", c.shown}}), prepared);
    // The path the page is given leads back to the same file.
    EXPECT_EQ(ok("file_abs", {{"rel", c.shown}, {"listed", true}}), out_.string() + "/" + c.shown);
    if (k % 2 == 0) {
      EXPECT_EQ(ok("review_accept", {{"items", {c.shown}}}), Json::array({c.shown}));
      EXPECT_EQ(read_text(ws_ / c.raw), prepared);
      EXPECT_EQ(ok("file_text", {{"rel", c.shown}}), prepared);
    } else {
      EXPECT_EQ(ok("review_reject", {{"items", {c.shown}}}), Json::array({c.shown}));
      EXPECT_FALSE(stdfs::exists(ws_ / c.raw));
    }
    EXPECT_FALSE(stdfs::exists(out_ / c.raw));
    for (std::size_t j = 0; j < cases.size(); ++j) EXPECT_EQ(read_text(ws_ / cases[j].twin), "user " + std::to_string(j));
  }
  EXPECT_EQ(read_text(ws_ / "@projects/p1/own.txt"), "the workspace's own folder");
}

// A FILE named "@projects" at the top of the workspace: the status says it as a file, the page's file
// commands of "@projects" name the connected folders and never reach it, a prepared file of that name
// waits with why it can only be rejected and no target, and one for a project never connected says the
// id is not connected, with no target in the workspace's own entry. The user's file never moves.
TEST_F(ReviewExact, TheNameProjectsLeadsOnlyToTheConnectedFolders) {
  write_text(ws_ / "@projects", "the user's own file");
  start();
  const std::string place = (ws_ / "@projects").string();
  const std::string status_text =
      "В рабочей папке есть свой файл «" + place +
      "», а «@projects» в путях означает подключённые папки: инструменты агента его "
      "не видят. Переименуйте его, чтобы агент его видел.";
  EXPECT_EQ(ok("get_status")["workspace_projects_folder"], status_text);
  const std::string refusal =
      "«@projects» — это подключённые папки, а не файл: читать, менять и удалять можно только файлы внутри "
      "них (@projects/ID/…). " +
      status_text;
  for (const std::string& name : {"file_text", "file_abs"}) {
    for (const std::string& rel : {"@projects", "@projects/", " @projects"}) {
      auto r = app_->invoke(name, {{"rel", rel}});
      EXPECT_EQ(r.error, "Файл не найден — возможно, его отклонили: " + refusal) << name << " " << rel;
    }
    // Its absolute path is the entry itself: left out with the status's words.
    EXPECT_EQ(app_->invoke(name, {{"rel", place}}).error, status_text) << name;
  }
  EXPECT_EQ(read_text(ws_ / "@projects"), "the user's own file");

  // A prepared file of that name: listed with why it can only be rejected, looked at, rejected.
  write_text(out_ / "@projects", "prepared");
  const std::string only_reject =
      "«@projects»: нельзя принять «@projects»: в путях это имя означает подключённые папки, поэтому "
      "положить "
      "его в рабочую папку нельзя. Такой файл можно только отклонить.";
  Json item = listed("@projects");
  ASSERT_TRUE(item.is_object());
  EXPECT_EQ(item["target"], "");
  EXPECT_EQ(item["overwrites"], false);
  EXPECT_EQ("«@projects»: " + item.value("problem", ""), only_reject);
  EXPECT_EQ(app_->invoke("review_accept", {{"items", {"@projects"}}}).error, only_reject);
  EXPECT_EQ(ok("file_text", {{"rel", "@projects"}, {"listed", true}}), "prepared");
  EXPECT_EQ(read_text(ws_ / "@projects"), "the user's own file");
  EXPECT_EQ(ok("review_reject", {{"items", {"@projects"}}}), Json::array({"@projects"}));
  EXPECT_FALSE(stdfs::exists(out_ / "@projects"));
  EXPECT_EQ(read_text(ws_ / "@projects"), "the user's own file");

  // A file for a project never connected.
  write_text(out_ / "@projects/X/a.txt", "for X");
  item = listed("@projects/X/a.txt");
  ASSERT_TRUE(item.is_object());
  EXPECT_EQ(item["target"], "");
  EXPECT_EQ(item["overwrites"], false);
  EXPECT_EQ(item.value("problem", ""),
            "проект не подключён: среди подключённых папок нет проекта, для которого готовили этот файл, и "
            "куда положить его, программа не знает. Подключите папку этого проекта или отклоните файл.");
  EXPECT_EQ(ok("review_reject", {{"items", {"@projects/X/a.txt"}}}), Json::array({"@projects/X/a.txt"}));
  EXPECT_EQ(read_text(ws_ / "@projects"), "the user's own file");
}

// Where a destination cannot be reached the listing says so, with the place and the cause, and the
// entry can only be rejected; accepting it anyway is refused with the same words.
TEST_F(ReviewExact, EntriesWhoseDestinationCannotBeReachedCarryTheirProblem) {
  stdfs::create_directories(ws_);
  stdfs::create_directory_symlink(elsewhere_, ws_ / "outlink");
  stdfs::create_symlink(base_ / "nowhere/at/all", ws_ / "dangling");
  stdfs::create_symlink(elsewhere_ / "y.txt", ws_ / "final.txt");
  std::string deep;
  while (ws_.native().size() + deep.size() < PATH_MAX) deep += std::string(99, 'd') + "/";
  deep += "deep.txt";
  start();
  write_text(out_ / "outlink/y.txt", "through a link out");
  write_text(out_ / "dangling/y.txt", "through a dangling link");
  write_text(out_ / "final.txt", "onto a link out");
  write_beneath(out_, deep, "too deep");
  write_text(out_ / "fine/ok.txt", "fine");

  // rel: what the problem says; the path rules' own text comes first where they have one
  const std::string kLeaves = "путь через ссылку выходит за подключённую папку: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"outlink/y.txt", kLeaves + "на пути к месту файла лежит ссылка «" + (ws_ / "outlink").string() +
                            "», которая ведёт за пределы папки «" + ws_.string() + "» — в «" +
                            elsewhere_.string() + "»"},
      {"dangling/y.txt", "На пути к месту файла лежит ссылка «" + (ws_ / "dangling").string() +
                             "», которая ведёт в несуществующее место «" +
                             (base_ / "nowhere/at/all").string() + "» ("},
      {"final.txt", kLeaves + "на пути к месту файла лежит ссылка «" + (ws_ / "final.txt").string() +
                        "», которая ведёт за пределы папки «" + ws_.string() + "» — в «" +
                        (elsewhere_ / "y.txt").string() + "»"},
      {deep, "Место файла «" + (ws_ / std::string(99, 'd')).string()},
  };
  for (const auto& [rel, said] : cases) {
    const Json item = listed(rel);
    ASSERT_TRUE(item.is_object()) << rel;
    const std::string problem = item.value("problem", "");
    EXPECT_TRUE(problem.starts_with(said)) << rel << ": " << problem;
    EXPECT_EQ(item.value("destination_problem", false), true) << rel;
    EXPECT_EQ(item["overwrites"], false) << rel << ": it goes nowhere, so it replaces nothing";
    auto r = app_->invoke("review_accept", {{"items", {rel}}});
    EXPECT_EQ(r.error, "«" + rel + "»: " + problem) << rel;
  }
  EXPECT_NE(listed(deep)["problem"].get<std::string>().find(fmt::format("при пределе {})", PATH_MAX - 1)),
            std::string::npos);
  EXPECT_FALSE(listed("fine/ok.txt").contains("problem"));
  EXPECT_EQ(read_text(elsewhere_ / "y.txt"), "outside");
  // A file with nowhere to go can still be looked at.
  EXPECT_EQ(ok("file_text", {{"rel", "outlink/y.txt"}, {"listed", true}}), "through a link out");
  // Each can be rejected.
  std::vector<std::string> all;
  for (const auto& [rel, said] : cases) all.push_back(rel);
  EXPECT_EQ(ok("review_reject", {{"items", all}}).size(), all.size());
}

// A waiting file for a connected folder that is no longer connected can be looked at: only where it
// would go is unknown.
TEST_F(ReviewExact, AFileForAFolderNoLongerConnectedCanBeViewed) {
  start();
  write_text(out_ / "@projects/gone/n.txt", "for a folder that went");
  const Json item = listed("@projects/gone/n.txt");
  ASSERT_TRUE(item.contains("problem")) << item.dump();
  EXPECT_EQ(item.value("destination_problem", false), true);
  EXPECT_EQ(ok("file_text", {{"rel", "@projects/gone/n.txt"}, {"listed", true}}), "for a folder that went");
  EXPECT_EQ(ok("file_abs", {{"rel", "@projects/gone/n.txt"}, {"listed", true}}),
            (out_ / "@projects/gone/n.txt").string());
}

// Fifty pairs among five hundred entries would land on one place each (the connected folder lies in
// the workspace): one refusal names every pair, and nothing is accepted.
TEST_F(ReviewExact, AcceptingAllNamesEveryTwinAtOnce) {
  start();
  std::vector<std::string> items;
  for (int i = 0; i < 400; ++i) {
    const std::string rel = fmt::format("plain/{}.txt", i);
    write_text(out_ / rel, "plain");
    items.push_back(rel);
  }
  for (int i = 0; i < 50; ++i) {
    const std::string a = fmt::format("shared/t{}.txt", i), b = fmt::format("@projects/p1/t{}.txt", i);
    write_text(out_ / a, "from the workspace");
    write_text(out_ / b, "from the connected folder");
    items.push_back(a);
    items.push_back(b);
  }
  auto r = app_->invoke("review_accept", {{"items", items}});
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("Файлы легли бы по нескольку в одно и то же место (мест: 50)")) << r.error;
  for (int i = 0; i < 50; ++i) {
    const std::string line = fmt::format("«shared/t{0}.txt» и «@projects/p1/t{0}.txt» → {1}", i,
                                         (p1_ / fmt::format("t{}.txt", i)).string());
    EXPECT_NE(r.error.find(line), std::string::npos) << line;
  }
  EXPECT_FALSE(stdfs::exists(ws_ / "plain")) << "nothing is accepted";
  // One pair alone keeps the words for one pair.
  r = app_->invoke("review_accept", {{"items", {"shared/t0.txt", "@projects/p1/t0.txt"}}});
  EXPECT_TRUE(r.error.starts_with("«shared/t0.txt» и «@projects/p1/t0.txt» легли бы в одно и то же место: "))
      << r.error;
}

// Accepting over an existing file keeps the old file in the trash as a second name until the new one
// replaces it. A kill in between leaves exactly this: the user's file with a second name in the trash
// and the prepared file still waiting. The next start gives the trash a copy of its own, so the user's
// file has one name again; accepting then replaces it and nothing in the trash shares it.
TEST_F(ReviewExact, AnAcceptCutShortBetweenKeepingAndReplacingIsSettledByTheNextStart) {
  start();
  const std::string first_session = session_;
  app_->kill_hard();
  // The state the kill leaves, made as accepting makes it (a second name, under a trash name of an
  // earlier moment).
  write_text(ws_ / "docs/a.txt", "old a");
  ::chmod((ws_ / "docs/a.txt").c_str(), 0640);
  write_text(out_ / "docs/a.txt", "new a");
  const stdfs::path trash = ws_ / ".kestrune/trash";
  stdfs::create_directories(trash);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() -
                  1000;
  const stdfs::path kept = trash / fmt::format("{}-3_a.txt", ms);
  ASSERT_EQ(::link((ws_ / "docs/a.txt").c_str(), kept.c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(kept.c_str(), &before), 0);
  ASSERT_EQ(links_of(ws_ / "docs/a.txt"), 2u);

  start();
  ASSERT_EQ(session_, first_session) << "the restart opens the same session";
  ASSERT_TRUE(eventually([&] { return links_of(ws_ / "docs/a.txt") == 1; }))
      << "the user's file keeps its second name in the trash";
  EXPECT_EQ(read_text(ws_ / "docs/a.txt"), "old a");
  EXPECT_EQ(names_in(trash), std::vector<std::string>{kept.filename().native()});
  EXPECT_EQ(read_text(kept), "old a");
  EXPECT_EQ(links_of(kept), 1u);
  struct stat after {};
  ASSERT_EQ(::stat(kept.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u) << "the copy keeps the old file's rights";
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "and its time";

  const Json item = listed("docs/a.txt");
  ASSERT_TRUE(item.is_object());
  EXPECT_EQ(item["overwrites"], true);
  EXPECT_EQ(ok("review_accept", {{"items", {"docs/a.txt"}}}), Json::array({"docs/a.txt"}));
  EXPECT_EQ(read_text(ws_ / "docs/a.txt"), "new a");
  EXPECT_EQ(links_of(ws_ / "docs/a.txt"), 1u);
  for (const auto& name : names_in(trash)) {
    EXPECT_EQ(links_of(trash / name), 1u) << name;
    EXPECT_EQ(read_text(trash / name), "old a") << name;
  }
}

// Run as an ordinary user: a user's file of root's that the user may not read cannot be kept in the
// trash, so it is not replaced; the refusal names the file, its owner and the command that gives it
// back. A dangling link and too deep a place are said with their place too.
TEST_F(ReviewExact, AcceptRefusalsNameThePlaceAndTheCauseForAnOrdinaryUser) {
  stdfs::create_directories(ws_);
  write_text(ws_ / "secret.txt", "root's");
  stdfs::create_symlink(base_ / "nowhere", ws_ / "dangling");
  give(ws_, kNobody);
  ASSERT_EQ(::chown((ws_ / "secret.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((ws_ / "secret.txt").c_str(), 0600), 0);
  // The harness makes the program's own folders; the workspace's hidden folder is made by it.
  start(kNobody);
  const stdfs::path out = out_;
  // The prepared files are the program's user's, as a run of it leaves them.
  write_text(out / "secret.txt", "new");
  write_text(out / "dangling/x.txt", "x");
  give(ws_ / ".kestrune", kNobody);
  ASSERT_EQ(::chown((ws_ / "secret.txt").c_str(), 0, 0), 0);

  auto r = app_->invoke("review_accept", {{"items", {"secret.txt"}}});
  EXPECT_EQ(r.error,
            "«secret.txt»: файл «" + (ws_ / "secret.txt").string() +
                "», который заменит принятый, принадлежит другому пользователю (root) — так бывает, если "
                "программу однажды запустили через sudo, и читать его программе нельзя: его прежнюю "
                "версию не сохранить в корзине, а без этого программа его не заменяет. Верните файл себе "
                "командой " +
                give_back_command(ws_ / "secret.txt") + " и примите снова, или отклоните этот файл.");
  EXPECT_EQ(links_of(ws_ / "secret.txt"), 1u);
  EXPECT_EQ(read_text(out / "secret.txt"), "new");
  EXPECT_TRUE(names_in(ws_ / ".kestrune/trash").empty());

  r = app_->invoke("review_accept", {{"items", {"dangling/x.txt"}}});
  EXPECT_TRUE(r.error.starts_with("«dangling/x.txt»: На пути к месту файла лежит ссылка «" +
                                  (ws_ / "dangling").string() + "», которая ведёт в несуществующее место «" +
                                  (base_ / "nowhere").string() + "»"))
      << r.error;
}

}  // namespace
}  // namespace kestrune::e2e
