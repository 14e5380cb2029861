// The page's own folder browser on the real program: what it lists where no native picker can be
// shown, and the Russian sentence for every path it cannot list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

// Creates every missing level of `p` and does nothing when the folder is already there. That is
// why nested paths such as home/"many"/"d00000" or home/"locked"/"inside" need no separate parent
// step.
void folder(const stdfs::path& p) {
  stdfs::create_directories(p);
}

// One program and one home tree serve every test in the suite. The tests that make folders
// ("made", "Кеструн", "deep", "ro" and others) add to that shared home. The first test's exact
// expected listing therefore holds only while it runs before them, which gtest's definition order
// gives unless shuffling is turned on.
class FolderBrowser : public ::testing::Test {
 protected:
  // Builds the tree once for the suite. The folder names test the sort order: "9 notes" against
  // "10 notes" for numbers, "A-folder" against "b-folder" for letter case, and a Cyrillic name
  // against the Latin ones. A dot name tests the hidden filter.
  static void SetUpTestSuite() {
    app_ = new Kestrune();
    const stdfs::path home = app_->home();
    for (const char* name : {"work", "Документы", "b-folder", "A-folder", "10 notes", "9 notes", ".hidden"})
      folder(home / name);
    // A plain file that listings leave out unless files are asked for. Its text is read again at
    // the end of the make tests to show it was never written over.
    write_text(home / "readme.txt", "никто не читает");
    write_text(home / ".profile", "");
    // A link to a folder, which is listed as a folder. The next line adds a link whose target
    // "gone" never exists, so it must be left out of listings yet still count as a taken name when
    // making folders.
    stdfs::create_directory_symlink(home / "Документы", home / "link-to-docs");
    stdfs::create_symlink(home / "gone", home / "dangling");
    // Byte 0xFF never occurs in valid UTF-8, so this folder's name cannot be sent as text and is
    // expected to be left out of the listing.
    folder(home / std::string("bad-\xff-name"));
    ::mkfifo((home / "pipe").c_str(), 0600);
    // "inside" must be made before its parent loses all permission bits on the next line. After
    // that, a non-root user can neither create nor reach anything below "locked".
    folder(home / "locked" / "inside");
    ::chmod((home / "locked").c_str(), 0);
    // 2005 folders, five more than the listing cap of 2000 that the full-folder test expects, so
    // its "more" count comes out as 5.
    for (int i = 0; i < 2005; ++i) folder(home / "many" / fmt_index(i));
  }
  static void TearDownTestSuite() {
    ::chmod((app_->home() / "locked").c_str(), 0700);
    delete app_;
    app_ = nullptr;
  }
  // Pads the index to five digits so byte order matches numeric order. For example, i = 7 gives
  // "d00007" and i = 1999 gives "d01999". Sixteen bytes hold "d" plus any index below 100000 plus
  // the terminating NUL.
  static std::string fmt_index(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "d%05d", i);
    return buf;
  }
  // The home path as a string, for comparing with the "path" and "parent" strings in the JSON
  // answers.
  static std::string home() { return app_->home().string(); }

  // Owned by the suite: allocated in SetUpTestSuite and deleted and nulled in TearDownTestSuite.
  static Kestrune* app_;
};
Kestrune* FolderBrowser::app_ = nullptr;

// Keeps the "name" of each entry whose "folder" flag equals `folders`, in listing order, so tests
// can compare exact order. at() throws on a missing key, which turns a malformed answer into a
// test failure instead of an empty list.
std::vector<std::string> names(const Json& listing, bool folders) {
  std::vector<std::string> out;
  for (const auto& e : listing.at("entries"))
    if (e.at("folder").get<bool>() == folders) out.push_back(e.at("name").get<std::string>());
  return out;
}

// Four spellings of "no path" (no key, null, empty string, "~") must all resolve to the home
// folder with the same listing.
TEST_F(FolderBrowser, ListsTheHomeFoldersFirstSortedWithoutHiddenOnesOrFiles) {
  // Expected order: numbers inside names are compared by value ("9 notes" before "10 notes"),
  // letter case is ignored ("A-folder" before "b-folder"), the link counts as a folder, and the
  // Cyrillic name comes after all Latin ones.
  const std::vector<std::string> shown = {"9 notes", "10 notes", "A-folder", "b-folder", "link-to-docs",
                                          "locked",  "many",     "work",     "Документы"};
  for (const Json& args :
       {Json::object(), Json{{"path", nullptr}}, Json{{"path", ""}}, Json{{"path", "~"}}}) {
    auto r = app_->invoke("browse_folder", args);
    ASSERT_TRUE(r.ok) << args.dump() << ": " << r.error;
    EXPECT_EQ(r.value.at("path"), home()) << args.dump();
    // Home's parent is reported as well, so the page can step up from home.
    EXPECT_EQ(r.value.at("parent"), app_->home().parent_path().string());
    EXPECT_EQ(r.value.at("file"), false);
    // Zero means nothing was cut off; only folders above the cap report a count here.
    EXPECT_EQ(r.value.at("more"), 0);
    // A link to a folder is a folder; the dangling link, the pipe, the files, the hidden folder and
    // the name that is not UTF-8 are left out.
    EXPECT_EQ(names(r.value, true), shown) << args.dump();
    // Without the files flag no entry is a file, even though home holds "readme.txt" and
    // ".profile".
    EXPECT_EQ(names(r.value, false), std::vector<std::string>{}) << args.dump();
  }
}

// One browse case. `flags` holds extra arguments such as hidden or files. An empty `error` means
// the path must be listed, and `listed_path` is then the normalised path the answer must give.
struct Case {
  const char* what;
  std::string path;
  Json flags;
  std::string error;        // empty: listed
  std::string listed_path;  // when listed
};

// Each case is checked against the exact Russian text a user would see, so changing any message
// wording means changing these cases.
TEST_F(FolderBrowser, AnswersEveryPathAsTheUserWouldMeetIt) {
  const std::string h = home();
  // Root passes permission bits, so for root the two "locked" cases expect a listing instead of an
  // access error.
  const bool root = ::geteuid() == 0;
  // Notes on the cases: "~root" is refused like a relative path, so only a bare "~" or a "~/"
  // start is taken as home. A trailing slash and ".." steps are removed, as in
  // h/work/../Документы/ becoming h/Документы. The NUL case builds its string with an explicit
  // length of 7, because a plain literal would end at "/tmp".
  const std::vector<Case> cases = {
      {"hidden ones on request", "~", {{"hidden", true}}, "", h},
      {"a parent step by name", h + "/work/../Документы/", {}, "", h + "/Документы"},
      {"a link's parent is the folder holding the link", "~/link-to-docs/..", {}, "", h},
      {"the root has no parent", "/", {}, "", "/"},
      {"a folder that is not there", h + "/нет-такой", {}, "Папка не найдена: «" + h + "/нет-такой».", ""},
      {"below a file", "~/readme.txt/x", {}, "Папка не найдена: «" + h + "/readme.txt/x».", ""},
      {"a file where a folder is asked for", "~/readme.txt", {}, "Это не папка: «" + h + "/readme.txt».", ""},
      {"a file when files are asked for", "~/readme.txt", {{"files", true}}, "", h + "/readme.txt"},
      {"a pipe is no file", "~/pipe", {{"files", true}}, "Это не папка: «" + h + "/pipe».", ""},
      {"a relative path", "work", {}, "Введите полный путь: он начинается с «/» или «~».", ""},
      {"another user's home", "~root", {}, "Введите полный путь: он начинается с «/» или «~».", ""},
      {"a NUL inside", std::string("/tmp\0/x", 7), {}, "В пути есть недопустимый символ.", ""},
      {"an unreadable folder",
       "~/locked",
       {},
       root ? std::string() : "Нет доступа к папке «" + h + "/locked».",
       h + "/locked"},
      {"a folder below an unreadable one",
       "~/locked/inside",
       {},
       root ? std::string() : "Нет доступа к папке «" + h + "/locked/inside».",
       h + "/locked/inside"},
  };
  for (const auto& c : cases) {
    Json args = c.flags;
    // A case written with empty braces leaves `flags` null. It is turned into an empty object so
    // that setting "path" yields an object with that one key.
    if (args.is_null()) args = Json::object();
    args["path"] = c.path;
    auto r = app_->invoke("browse_folder", args);
    // For a refusal only the flag and the exact text are checked; `continue` skips the listed-path
    // check, which has nothing to compare.
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_EQ(r.error, c.error) << c.what;
      continue;
    }
    // ASSERT stops this test at the first case that fails unexpectedly, because the path check
    // below would be meaningless.
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    EXPECT_EQ(r.value.at("path"), c.listed_path) << c.what;
  }
}

// With both hidden and files on, the dot entries appear and files are listed after every folder.
TEST_F(FolderBrowser, HiddenFoldersAndFilesOnlyWhenAskedAndFilesAfterFolders) {
  auto r = app_->invoke("browse_folder", {{"path", home()}, {"hidden", true}, {"files", true}});
  ASSERT_TRUE(r.ok) << r.error;
  auto folders = names(r.value, true);
  // A leading dot sorts before letters and digits, so ".hidden" heads the folders and ".profile"
  // heads the files.
  EXPECT_EQ(folders.front(), ".hidden");
  EXPECT_EQ(names(r.value, false), (std::vector<std::string>{".profile", "readme.txt"}));
  // Folders come first.
  const auto& entries = r.value.at("entries");
  // Checks the boundary: the first entry is a folder and the last is a file, so files were not
  // mixed in among folders.
  EXPECT_TRUE(entries.at(0).at("folder").get<bool>());
  EXPECT_FALSE(entries.at(entries.size() - 1).at("folder").get<bool>());
  // The parent of the file, not the file, is what a chosen file is listed from.
  r = app_->invoke("browse_folder", {{"path", "~/readme.txt"}, {"files", true}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("file"), true);
  EXPECT_EQ(r.value.at("parent"), home());
  EXPECT_EQ(r.value.at("entries"), Json::array());
}

// The "many" folder holds 2005 subfolders. The answer keeps the first 2000 in sort order, d00000
// through d01999, and reports the remaining 2005 − 2000 = 5 in "more".
TEST_F(FolderBrowser, AVeryFullFolderGivesItsFirstEntriesAndCountsTheRest) {
  auto r = app_->invoke("browse_folder", {{"path", home() + "/many"}});
  ASSERT_TRUE(r.ok) << r.error;
  const auto& entries = r.value.at("entries");
  ASSERT_EQ(entries.size(), 2000u);
  EXPECT_EQ(entries.at(0).at("name"), "d00000");
  EXPECT_EQ(entries.at(1999).at("name"), "d01999");
  EXPECT_EQ(r.value.at("more"), 5);
}

// Home is sent with every listing, including listings of "/" and of other folders, so the page
// always has a way back to it.
TEST_F(FolderBrowser, TellsTheHomeFolderWithEveryListing) {
  for (const char* path : {"~", "~/work", "/"}) {
    auto r = app_->invoke("browse_folder", {{"path", path}});
    ASSERT_TRUE(r.ok) << path << ": " << r.error;
    EXPECT_EQ(r.value.at("home"), home()) << path;
  }
}

// One make case. An empty `error` means the folder must be made, and `made` is then the full path
// the command must return.
struct MakeCase {
  const char* what;
  std::string parent;
  std::string name;
  std::string error;  // empty: made
  std::string made;   // when made
};

// Every refusal must leave the disk as it was. This is checked after the loop on the file, the
// dangling link and the slash case.
TEST_F(FolderBrowser, MakesANewFolderOnlyWithANameTheFileSystemTakesAndNeverOverAnother) {
  const std::string h = home();
  // As in the browse test: root may write into "locked", so that case expects success for root.
  const bool root = ::geteuid() == 0;
  // Most cases make their folder inside "made", which has to exist before the first case runs.
  folder(app_->home() / "made");
  // The length limit is counted in bytes: 255 one-byte "a"s pass and 256 are refused. The text's
  // "about 127 Russian letters" follows from Cyrillic letters taking two bytes in UTF-8, and 255 /
  // 2 rounds down to 127. Blanks only count as an empty name, while blanks inside a name are kept.
  // A dangling link counts as an existing file even though its target is missing.
  const std::vector<MakeCase> cases = {
      {"a Russian name in the home folder", "~", "Кеструн", "", h + "/Кеструн"},
      {"blanks inside stay", h + "/made", "Отчёты 2026", "", h + "/made/Отчёты 2026"},
      {"a hidden name", "~/made", ".скрытая", "", h + "/made/.скрытая"},
      {"exactly 255 bytes", "~/made", std::string(255, 'a'), "", h + "/made/" + std::string(255, 'a')},
      {"empty", "~/made", "", "Введите имя папки.", ""},
      {"blanks only", "~/made", "   ", "Введите имя папки.", ""},
      {"a dot", "~/made", ".", "Имя «.» не подходит для папки.", ""},
      {"two dots", "~/made", "..", "Имя «..» не подходит для папки.", ""},
      {"a slash", "~/made", "a/b", "В имени папки не может быть «/».", ""},
      {"only a slash", "~/made", "/", "В имени папки не может быть «/».", ""},
      {"a NUL", "~/made", std::string("a\0b", 3), "В имени папки есть недопустимый символ.", ""},
      {"a line break", "~/made", "a\nb", "В имени папки есть недопустимый символ.", ""},
      {"256 bytes", "~/made", std::string(256, 'a'),
       "Слишком длинное имя папки: не больше 255 байт (около 127 русских букв).", ""},
      {"an existing folder", "~", "work", "Папка «work» здесь уже есть.", ""},
      {"an existing file", "~", "readme.txt", "Здесь уже есть файл «readme.txt».", ""},
      {"a dangling link's name", "~", "dangling", "Здесь уже есть файл «dangling».", ""},
      {"a parent that is not there", "~/нет-такой", "x", "Папка не найдена: «" + h + "/нет-такой».", ""},
      {"a parent that is a file", "~/readme.txt", "x", "Это не папка: «" + h + "/readme.txt».", ""},
      {"a relative parent", "work", "x", "Введите полный путь: он начинается с «/» или «~».", ""},
      {"an unwritable parent", "~/locked", "x",
       root ? std::string() : "Нет прав создать папку в «" + h + "/locked».", h + "/locked/x"},
  };
  for (const auto& c : cases) {
    // On success make_folder's value is the new folder's full path as a plain string, not an
    // object.
    auto r = app_->invoke("make_folder", {{"path", c.parent}, {"name", c.name}});
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_EQ(r.error, c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    EXPECT_EQ(r.value, c.made) << c.what;
    // Checks the disk, not just the answer, so a reply without a real folder behind it fails.
    EXPECT_TRUE(stdfs::is_directory(stdfs::path(c.made))) << c.what;
    // The new folder is listed like any other.
    auto listed = app_->invoke("browse_folder", {{"path", c.made}});
    EXPECT_TRUE(listed.ok) << c.what << ": " << listed.error;
  }
  // What stood there before stays as it was.
  EXPECT_EQ(read_text(app_->home() / "readme.txt"), "никто не читает");
  EXPECT_TRUE(stdfs::is_symlink(app_->home() / "dangling"));
  EXPECT_FALSE(stdfs::exists(app_->home() / "made" / "a"));
}

// One typed-path case. `parent` is the deepest folder already there and `names` the levels missing
// below it, in order. Both are empty when the case is refused.
struct PathCase {
  const char* what;
  std::string path;
  std::string error;               // empty: made
  std::string parent;              // the deepest folder there, when made
  std::vector<std::string> names;  // what is missing below it, when made
};

// A typed path that is not there is made whole: every missing level, each name checked as a single
// new folder's is, nothing in the way gone through or replaced, and a refusal leaves nothing made.
TEST_F(FolderBrowser, MakesEveryMissingLevelOfATypedPathOrNoneOfThem) {
  // The four fixtures below set up the folders these cases rely on.
  const std::string h = home();
  const bool root = ::geteuid() == 0;
  // "deep/inner" exists with a file inside, which gives a case with two existing levels and a case
  // with a file deeper in the way.
  folder(app_->home() / "deep" / "inner");
  write_text(app_->home() / "deep" / "inner" / "note.txt", "");
  // Made here; the next line sets "ro" to 0555, which can be read and entered but not written. The
  // end of the test restores it to 0700.
  folder(app_->home() / "ro");
  ::chmod((app_->home() / "ro").c_str(), 0555);
  // One byte over the 255-byte name limit, used at the end of a path.
  const std::string long_name(256, 'a');
  // Notes on the cases: going through a link keeps the link's path as `parent` instead of the
  // target's. The ".." step cancels "Шаг" by name, so "Шаг" is never made and only "Другая" and
  // "Ещё" are missing. An existing folder yields an empty `names`. The blank-name text quotes the
  // name with its blanks.
  const std::vector<PathCase> cases = {
      {"two levels in the home folder", "~/Работа/Кеструн", "", h, {"Работа", "Кеструн"}},
      {"one level", h + "/deep/Один", "", h + "/deep", {"Один"}},
      {"three levels below two that are there",
       "~/deep/inner/a/b c/д",
       "",
       h + "/deep/inner",
       {"a", "b c", "д"}},
      {"through a link to a folder",
       "~/link-to-docs/Новая/Папка",
       "",
       h + "/link-to-docs",
       {"Новая", "Папка"}},
      {"a parent step by name", "~/Шаг/../Другая/Ещё/", "", h, {"Другая", "Ещё"}},
      {"a file in the way", "~/readme.txt/x/y", "Это не папка: «" + h + "/readme.txt».", "", {}},
      {"a file deeper in the way",
       "~/deep/inner/note.txt/x",
       "Это не папка: «" + h + "/deep/inner/note.txt».",
       "",
       {}},
      {"a dangling link in the way", "~/dangling/x", "Это ссылка, а не папка: «" + h + "/dangling».", "", {}},
      {"a pipe in the way", "~/pipe/x", "Это не папка: «" + h + "/pipe».", "", {}},
      {"a bad name in the middle", "~/Средняя/a\nb/c", "В имени папки есть недопустимый символ.", "", {}},
      {"a bad name first", std::string("~/a\x01/b"), "В имени папки есть недопустимый символ.", "", {}},
      {"a blank name in the middle", "~/Средняя/   /c", "Имя «   » не подходит для папки.", "", {}},
      {"a name too long at the end",
       "~/Средняя/" + long_name,
       "Слишком длинное имя папки: не больше 255 байт (около 127 русских букв).",
       "",
       {}},
      {"a relative path", "work/x", "Введите полный путь: он начинается с «/» или «~».", "", {}},
      {"a folder that is there", "~/work", "", h + "/work", {}},
  };
  for (const auto& c : cases) {
    // The plan first: what the page names on its button, or the refusal it shows instead.
    auto plan = app_->invoke("missing_folders", {{"path", c.path}});
    auto made = app_->invoke("make_folders", {{"path", c.path}});
    // A refused path gives exactly the same text from the plan and from the make, and the make
    // must fail too.
    if (!c.error.empty()) {
      EXPECT_FALSE(plan.ok) << c.what;
      EXPECT_EQ(plan.error, c.error) << c.what;
      EXPECT_FALSE(made.ok) << c.what;
      EXPECT_EQ(made.error, c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(plan.ok) << c.what << ": " << plan.error;
    EXPECT_EQ(plan.value, (Json{{"parent", c.parent}, {"names", c.names}})) << c.what;
    // With nothing missing, make_folders refuses with "folder already there" naming `parent`; only
    // that text is checked.
    if (c.names.empty()) {
      EXPECT_EQ(made.error, "Папка «" + c.parent + "» уже есть.") << c.what;
      continue;
    }
    ASSERT_TRUE(made.ok) << c.what << ": " << made.error;
    // The expected result joins the parent and each name with "/". For example, h + "/deep/inner"
    // with a, "b c", д gives h/deep/inner/a/b c/д.
    std::string want = c.parent;
    for (const auto& n : c.names) want += "/" + n;
    EXPECT_EQ(made.value, want) << c.what;
    EXPECT_TRUE(stdfs::is_directory(stdfs::path(want))) << c.what;
    auto listed = app_->invoke("browse_folder", {{"path", want}});
    EXPECT_TRUE(listed.ok) << c.what << ": " << listed.error;
  }
  // Deeper than the system can open by path: refused before anything is made.
  std::string too_long = "~";
  for (int i = 0; i < 20; ++i) too_long += "/" + std::string(250, 'b');
  for (const char* command : {"missing_folders", "make_folders"}) {
    auto r = app_->invoke(command, {{"path", too_long}});
    // substr(1) drops the leading "~", so the text shows the path with home written out in full.
    EXPECT_EQ(r.error, "Слишком длинный путь: «" + h + too_long.substr(1) + "».") << command;
  }
  // Not even the first level was made before the length refusal.
  EXPECT_FALSE(stdfs::exists(app_->home() / std::string(250, 'b')));
  // The refused paths made nothing, not even the levels before the bad name.
  EXPECT_FALSE(stdfs::exists(app_->home() / "Средняя"));
  EXPECT_FALSE(stdfs::exists(app_->home() / "Шаг"));
  EXPECT_TRUE(stdfs::is_symlink(app_->home() / "dangling"));
  EXPECT_EQ(read_text(app_->home() / "readme.txt"), "никто не читает");
  // The folder the link leads to got the new levels; the link is still a link.
  EXPECT_TRUE(stdfs::is_symlink(app_->home() / "link-to-docs"));
  EXPECT_TRUE(stdfs::is_directory(app_->home() / "Документы" / "Новая" / "Папка"));

  // A folder the program may not write into: refused, and nothing made below it.
  if (!root) {
    // "ro" can be entered but not written, so the first missing level "a" cannot be made and the
    // refusal names "ro".
    auto r = app_->invoke("make_folders", {{"path", "~/ro/a/b"}});
    EXPECT_EQ(r.error, "Нет прав создать папку в «" + h + "/ro».");
    EXPECT_FALSE(stdfs::exists(app_->home() / "ro" / "a"));
    // "locked" has mode 0 and cannot even be looked into, so the plan refuses with the access text
    // for "locked" rather than reporting what is missing.
    r = app_->invoke("missing_folders", {{"path", "~/locked/x/y"}});
    EXPECT_EQ(r.error, "Нет доступа к папке «" + h + "/locked».");
  }
  ::chmod((app_->home() / "ro").c_str(), 0700);
}

// Type and missing-key errors come from argument parsing before the command runs, and their
// English text is passed through unchanged.
TEST_F(FolderBrowser, WrongArgumentsGetTheArgumentError) {
  auto r = app_->invoke("browse_folder", {{"path", 5}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "invalid args `path` for command `browse_folder`: invalid type: integer `5`, expected a string");
  // No "path" is given and only "hidden" has the wrong type, so the path is optional and the type
  // of "hidden" is what is reported.
  r = app_->invoke("browse_folder", {{"hidden", "yes"}});
  EXPECT_EQ(
      r.error,
      "invalid args `hidden` for command `browse_folder`: invalid type: string \"yes\", expected a boolean");
  // "name" has no default for make_folder, unlike "path" for browse_folder.
  r = app_->invoke("make_folder", {{"path", "~"}});
  EXPECT_EQ(r.error,
            "invalid args `name` for command `make_folder`: command make_folder missing required key name");
  for (const char* command : {"missing_folders", "make_folders"}) {
    r = app_->invoke(command, Json::object());
    EXPECT_EQ(r.error, std::string("invalid args `path` for command `") + command + "`: command " + command +
                           " missing required key path");
  }
}

}  // namespace
}  // namespace kestrune::e2e
