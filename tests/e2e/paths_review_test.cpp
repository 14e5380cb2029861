// Reviewing prepared files through the real program: listing a scope's out folder, accepting into the
// workspace and a connected folder with the old file kept in the trash, rejecting into the trash, and
// a connected folder that vanished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/harness.hpp"
#include "platform/shown_cut.hpp"

namespace kestrune::e2e {
namespace {

// The refusal of an item that names no entry waiting in review.
std::string not_waiting(const std::string& item) {
  return "«" + item +
         "»: этот файл больше не ждёт проверки — в списке «Файлы на проверке» его уже нет: возможно, его "
         "приняли или отклонили раньше.";
}

std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> out;
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The trash as {original name -> content}; every entry must carry the time-and-counter prefix.
std::multiset<std::pair<std::string, std::string>> trash_of(const stdfs::path& ws) {
  static const std::regex name(R"(\d{13}-\d+_(.+))");
  std::multiset<std::pair<std::string, std::string>> out;
  for (const auto& n : names_in(ws / ".kestrune/trash")) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(n, m, name)) << n;
    out.insert({m[1].str(), read_text(ws / ".kestrune/trash" / n)});
  }
  return out;
}

// The answer's JSON text as the page receives it, to see the order of keys.
std::string raw_answer(const Kestrune& app, const std::string& name, const std::string& body) {
  auto res = app.client().Post(("/ipc/" + name).c_str(), app.auth(), body, "application/json");
  return res ? res->body : "";
}

// Writes `bytes` at `rel` below `top`, making the folders on the way, a name at a time: the path may
// be longer than the system takes at once.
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

class ReviewCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = stdfs::canonical(tmp_.path());
    ws_ = base_ / "ws";
    p1_ = base_ / "p1";
    stdfs::create_directories(ws_);
    stdfs::create_directories(p1_);
    Json cfg = {{"workspace", ws_.string()},
                {"project_folders", Json::array({{{"id", "p1"}, {"path", p1_.string()}}})}};
    LaunchOptions options;
    options.config_text = cfg.dump();
    app_ = std::make_unique<Kestrune>(options);
    auto status = app_->invoke("get_status");
    ASSERT_TRUE(status.ok) << status.error;
    session_ = status.value["session"].get<std::string>();
    out_ = ws_ / ".kestrune/sessions" / session_ / "out";
    legacy_out_ = ws_ / ".kestrune/out";
  }

  Json ok(const std::string& name, const Json& args) {
    auto r = app_->invoke(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }

  TempDir tmp_;
  stdfs::path base_, ws_, p1_, out_, legacy_out_;
  std::string session_;
  std::unique_ptr<Kestrune> app_;
};

TEST_F(ReviewCommands, ListingShowsEachPreparedFileWithItsDestination) {
  EXPECT_EQ(ok("review_list", Json::object()), Json::array());
  write_text(out_ / "docs/a.txt", "new a");
  write_text(out_ / "@projects/p1/x.txt", "new x");
  write_text(ws_ / "docs/a.txt", "old a");

  const Json want = Json::array({
      {{"rel", "docs/a.txt"},
       {"abs", (out_ / "docs/a.txt").string()},
       {"size", 5},
       {"overwrites", true},
       {"target", (ws_ / "docs/a.txt").string()}},
      {{"rel", "@projects/p1/x.txt"},
       {"abs", (out_ / "@projects/p1/x.txt").string()},
       {"size", 5},
       {"overwrites", false},
       {"target", (p1_ / "x.txt").string()}},
  });
  auto as_set = [](const Json& a) { return std::multiset<Json>(a.begin(), a.end()); };
  EXPECT_EQ(as_set(ok("review_list", Json::object())), as_set(want));
  EXPECT_EQ(as_set(ok("review_list", {{"scope", nullptr}})), as_set(want));
  EXPECT_EQ(as_set(ok("review_list", {{"scope", session_}})), as_set(want));
  EXPECT_EQ(ok("review_list", {{"scope", "@legacy"}}), Json::array());

  std::string text = raw_answer(*app_, "review_list", "{}");
  std::size_t rel = text.find("\"rel\""), abs = text.find("\"abs\""), size = text.find("\"size\""),
              overwrites = text.find("\"overwrites\""), target = text.find("\"target\"");
  EXPECT_TRUE(rel < abs && abs < size && size < overwrites && overwrites < target) << text;

  EXPECT_EQ(app_->invoke("review_list", {{"scope", "20990101-000000-000"}}).error,
            "Нет такой сессии в рабочей папке");
  EXPECT_EQ(app_->invoke("review_list", {{"scope", ""}}).error, "неверный id сессии");
}

TEST_F(ReviewCommands, AcceptingPutsFilesInPlaceAndTheOldOnesInTheTrash) {
  write_text(out_ / "docs/a.txt", "new a");
  write_text(out_ / "@projects/p1/deep/x.txt", "new x");
  write_text(ws_ / "docs/a.txt", "old a");
  write_text(p1_ / "deep/x.txt", "old x");

  // An item that is waiting no more is said before anything is placed.
  EXPECT_EQ(app_->invoke("review_accept", {{"items", {"docs/a.txt", "gone.txt"}}}).error,
            not_waiting("gone.txt"));
  EXPECT_EQ(read_text(ws_ / "docs/a.txt"), "old a");
  EXPECT_EQ(ok("review_accept", {{"items", {"docs/a.txt", "@projects/p1/deep/x.txt"}}}),
            Json::array({"docs/a.txt", "@projects/p1/deep/x.txt"}));
  EXPECT_EQ(read_text(ws_ / "docs/a.txt"), "new a");
  EXPECT_EQ(read_text(p1_ / "deep/x.txt"), "new x");
  EXPECT_EQ(trash_of(ws_),
            (std::multiset<std::pair<std::string, std::string>>{{"a.txt", "old a"}, {"x.txt", "old x"}}));
  // The emptied sandbox folders are gone; the out folder itself stays.
  EXPECT_TRUE(stdfs::is_directory(out_));
  EXPECT_EQ(names_in(out_), std::set<std::string>{});
  EXPECT_EQ(names_in(ws_ / "docs"), std::set<std::string>{"a.txt"});
  EXPECT_EQ(ok("review_list", Json::object()), Json::array());

  // Only the address as listed names an entry; an absolute path to the prepared file names none.
  write_text(out_ / "b.txt", "b");
  EXPECT_EQ(app_->invoke("review_accept", {{"items", {(out_ / "b.txt").string()}}}).error,
            not_waiting((out_ / "b.txt").string()));
  EXPECT_EQ(read_text(out_ / "b.txt"), "b");
  EXPECT_EQ(ok("review_accept", {{"items", {"b.txt"}}}), Json::array({"b.txt"}));
  EXPECT_EQ(read_text(ws_ / "b.txt"), "b");
  EXPECT_EQ(ok("review_accept", {{"items", Json::array()}}), Json::array());
}

TEST_F(ReviewCommands, TheFirstFailingItemEndsTheCall) {
  write_text(out_ / "one/1.txt", "1");
  write_text(out_ / "docs", "a file where the workspace has a folder");
  write_text(out_ / "three/3.txt", "3");
  stdfs::create_directories(ws_ / "docs");

  auto r = app_->invoke("review_accept", {{"items", {"one/1.txt", "docs", "three/3.txt"}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "«docs»: нельзя заменить папку файлом при приёмке: на месте файла лежит папка «" +
                         (ws_ / "docs").string() +
                         "». Переименуйте или уберите ту папку и примите снова, или отклоните этот файл.");
  EXPECT_EQ(read_text(ws_ / "one/1.txt"), "1");
  EXPECT_TRUE(stdfs::exists(out_ / "docs"));
  EXPECT_TRUE(stdfs::exists(out_ / "three/3.txt"));
  EXPECT_TRUE(stdfs::is_directory(out_ / "one"));  // no folder is removed after a failure

  EXPECT_EQ(app_->invoke("review_accept", {{"items", {"../x"}}}).error, not_waiting("../x"));
  EXPECT_EQ(app_->invoke("review_reject", {{"items", {".kestrune/x"}}}).error, not_waiting(".kestrune/x"));
  EXPECT_EQ(
      app_->invoke("review_accept", Json::object()).error,
      "invalid args `items` for command `review_accept`: command review_accept missing required key items");
  EXPECT_EQ(app_->invoke("review_reject", {{"items", Json::array()}, {"scope", 3}}).error,
            "invalid args `scope` for command `review_reject`: invalid type: integer `3`, expected a string");
}

// Items that another reading would lead out of the sandbox, or to another entry, name nothing: the
// commands say so and nothing moves, whether the NUL comes as review's escape or as a byte.
TEST_F(ReviewCommands, ItemsThatAreNoListedAddressMoveNothing) {
  using namespace std::string_literals;
  write_text(base_ / "outside/deep/keep.txt", "outside");
  write_text(out_ / "xFF", "staged");
  write_text(ws_ / "xFF", "the user's own");
  for (const std::string& item :
       {"..\\x00/..\\x00/..\\x00/..\\x00/..\\x00/outside/deep"s, "../../../../../outside/deep"s,
        "..\0/..\0/..\0/..\0/..\0/outside/deep"s, "\\xFF"s}) {
    SCOPED_TRACE(Json(item).dump());
    std::string shown = item;
    for (std::size_t at; (at = shown.find('\0')) != std::string::npos;) shown.replace(at, 1, "\\x00");
    // A NUL, as a byte or as review's own escape of it, is refused by the reader before review looks
    // at the item.
    const std::string expected = shown.find("\\x00") != std::string::npos
                                     ? "Недопустимый путь: " + shown +
                                           " — в пути нулевой байт (\\x00): система прочла бы путь только до "
                                           "него, поэтому такой путь не принимается"
                                     : not_waiting(shown);
    EXPECT_EQ(app_->invoke("review_reject", {{"items", {item}}}).error, expected);
    EXPECT_EQ(app_->invoke("review_accept", {{"items", {item}}}).error, expected);
  }
  EXPECT_EQ(read_text(base_ / "outside/deep/keep.txt"), "outside");
  EXPECT_EQ(read_text(ws_ / "xFF"), "the user's own");
  EXPECT_EQ(read_text(out_ / "xFF"), "staged");
  EXPECT_FALSE(stdfs::exists(ws_ / ".kestrune/trash"));
}

// What became of each file is kept in the session's event log (and goes to the page as an event),
// so that it outlives the program; the sandbox without a session keeps no log.
TEST_F(ReviewCommands, AcceptsAndRejectsAreRecordedInTheSessionsLog) {
  EventStream events(*app_);
  ASSERT_TRUE(events.wait_ready());
  write_text(out_ / "a.txt", "a");
  write_text(out_ / "b.txt", "b");
  write_text(out_ / "c.txt", "c");
  write_text(out_ / "docs", "a file where the workspace has a folder");
  stdfs::create_directories(ws_ / "docs");
  write_text(legacy_out_ / "old.txt", "legacy");

  EXPECT_EQ(ok("review_accept", {{"items", {"a.txt"}}}), Json::array({"a.txt"}));
  EXPECT_EQ(ok("review_reject", {{"items", {"b.txt"}}, {"scope", session_}}), Json::array({"b.txt"}));
  // Nothing handled: nothing to record.
  EXPECT_EQ(app_->invoke("review_reject", {{"items", {"missing.txt"}}}).error, not_waiting("missing.txt"));
  // A call that fails after accepting its first item still records that item.
  EXPECT_EQ(app_->invoke("review_accept", {{"items", {"c.txt", "docs"}}}).error,
            "«docs»: нельзя заменить папку файлом при приёмке: на месте файла лежит папка «" +
                (ws_ / "docs").string() +
                "». Переименуйте или уберите ту папку и примите снова, или отклоните этот файл.");
  EXPECT_EQ(ok("review_reject", {{"items", {"old.txt"}}, {"scope", "@legacy"}}), Json::array({"old.txt"}));

  std::vector<std::pair<std::string, Json>> logged;
  for (const auto& e : ok("session_log", {{"id", session_}})) {
    EXPECT_EQ(e["kind"], "reviewed") << e.dump();
    EXPECT_EQ(e["session"], session_);
    EXPECT_TRUE(e["event_id"].is_string() && e["ts"].is_number_unsigned()) << e.dump();
    logged.emplace_back(e["outcome"].get<std::string>(), e["files"]);
  }
  const std::vector<std::pair<std::string, Json>> want{{"accepted", Json::array({"a.txt"})},
                                                       {"rejected", Json::array({"b.txt"})},
                                                       {"accepted", Json::array({"c.txt"})}};
  EXPECT_EQ(logged, want);
  // The page gets each record as it is written, as one of the session's events.
  auto third = events.wait_event(
      "agent", [](const Json& e) { return e.value("kind", "") == "reviewed"; }, 2);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["files"], Json::array({"c.txt"}));
  EXPECT_EQ(events.count("agent", [](const Json& e) { return e.value("kind", "") == "reviewed"; }), 3u);
  EXPECT_EQ(names_in(ws_ / ".kestrune/sessions"),
            (std::set<std::string>{session_, session_ + ".json", session_ + ".jsonl"}));
}

TEST_F(ReviewCommands, RejectingMovesPreparedFilesIntoTheTrash) {
  write_text(legacy_out_ / "notes/n.txt", "legacy note");
  write_text(legacy_out_ / "keep.txt", "kept");
  EXPECT_EQ(ok("review_reject", {{"items", {"notes/n.txt"}}, {"scope", "@legacy"}}),
            Json::array({"notes/n.txt"}));
  EXPECT_EQ(trash_of(ws_), (std::multiset<std::pair<std::string, std::string>>{{"n.txt", "legacy note"}}));
  EXPECT_EQ(names_in(legacy_out_), std::set<std::string>{"keep.txt"});
  EXPECT_FALSE(stdfs::exists(ws_ / "notes"));
}

TEST_F(ReviewCommands, AVanishedConnectedFolderBlocksAcceptingButNotRejecting) {
  write_text(out_ / "@projects/p1/sub/y.txt", "y");
  write_text(out_ / "@projects/p1/z.txt", "z");
  stdfs::remove_all(p1_);

  // Said with the folder's place and what to do, never as the system's bare text.
  EXPECT_EQ(
      app_->invoke("review_accept", {{"items", {"@projects/p1/z.txt"}}}).error,
      "«@projects/p1/z.txt»: Папка проекта недоступна: " + p1_.string() +
          " — её нет на месте: папку переместили, переименовали или удалили, или отключён диск, на котором "
          "она лежит. Файл ждёт на проверке: верните папку на место (например, подключите диск) или, если её "
          "переместили, укажите её новое место в настройках («Управлять папками» → «Указать новое место…») и "
          "примите его снова, или отклоните его.");
  EXPECT_EQ(ok("review_reject", {{"items", {"@projects/p1/sub/y.txt", "@projects/p1/z.txt"}}}),
            Json::array({"@projects/p1/sub/y.txt", "@projects/p1/z.txt"}));
  EXPECT_EQ(trash_of(ws_),
            (std::multiset<std::pair<std::string, std::string>>{{"y.txt", "y"}, {"z.txt", "z"}}));
  EXPECT_EQ(names_in(out_), std::set<std::string>{});
}

// A link in the user's folders that leads out, or into the hidden folder, refuses accepting the file
// that would go through it, with a text that names the file; rejecting looks at the sandbox only and
// always works.
TEST_F(ReviewCommands, ALinkOnTheWayRefusesAcceptingButNeverRejecting) {
  stdfs::create_directories(base_ / "outside");
  stdfs::create_directory_symlink(base_ / "outside", ws_ / "lnk");
  stdfs::create_directories(ws_ / ".kestrune/private");
  stdfs::create_directory_symlink(ws_ / ".kestrune/private", ws_ / "hid");
  stdfs::create_directories(p1_ / "real");
  stdfs::create_directory_symlink(base_ / "outside", p1_ / "away");
  struct Case {
    std::string item;
    std::string error;
  };
  const Case cases[] = {
      {"lnk/newdir/f.txt", "путь через ссылку выходит за подключённую папку"},
      {"lnk/f.txt", "путь через ссылку выходит за подключённую папку"},
      {"@projects/p1/away/f.txt", "путь через ссылку выходит за подключённую папку"},
      {"hid/f.txt", "служебная папка .kestrune недоступна"},
  };
  for (const auto& c : cases) {
    write_text(out_ / c.item, "prepared " + c.item);
    auto r = app_->invoke("review_accept", {{"items", {c.item}}});
    EXPECT_FALSE(r.ok) << c.item;
    // The path rules' text, then what the link is and where it leads.
    EXPECT_TRUE(r.error.starts_with("«" + c.item + "»: " + c.error + ": ")) << r.error;
    EXPECT_EQ(read_text(out_ / c.item), "prepared " + c.item);
    EXPECT_EQ(ok("review_reject", {{"items", {c.item}}}), Json::array({c.item}));
    EXPECT_FALSE(stdfs::exists(out_ / c.item)) << c.item;
  }
  EXPECT_EQ(trash_of(ws_).size(), 4u);
  EXPECT_EQ(names_in(base_ / "outside"), (std::set<std::string>{}));
  EXPECT_EQ(names_in(ws_ / ".kestrune/private"), (std::set<std::string>{}));
}

// Names that are not UTF-8 are listed by an address that keeps their bytes (\xHH), so two names that
// differ only there are two entries, each accepted or rejected exactly; the paths are shown alike.
TEST_F(ReviewCommands, PreparedFilesWithNamesThatAreNotUtf8CanBeAcceptedAndRejected) {
  // The paths are shown in the same form as the address, which leads back to the file.
  const std::string bad = "\xff\xfeout.txt", address = "\\xFF\\xFEout.txt", shown = address;
  const std::string folder = "d\xe2\x82", folder_address = "d\\xE2\\x82";
  write_text(out_ / bad, "new bytes");
  write_text(out_ / folder / "x.txt", "in an odd folder");
  write_text(out_ / "@projects/p1" / bad, "for the project");
  write_text(ws_ / bad, "old bytes");

  std::map<std::string, Json> listed;
  for (const auto& item : ok("review_list", Json::object())) listed[item["rel"]] = item;
  ASSERT_EQ(listed.size(), 3u) << Json(listed).dump();
  ASSERT_TRUE(listed.contains(address));
  EXPECT_EQ(listed[address]["overwrites"], true);
  EXPECT_EQ(listed[address]["abs"], (out_ / shown).string());
  ASSERT_TRUE(listed.contains(folder_address + "/x.txt"));
  ASSERT_TRUE(listed.contains("@projects/p1/" + address));
  EXPECT_EQ(listed["@projects/p1/" + address]["target"], (p1_ / shown).string());

  EXPECT_EQ(ok("review_accept", {{"items", {address}}}), Json::array({address}));
  EXPECT_EQ(read_text(ws_ / bad), "new bytes");
  // The old file keeps its name's bytes in the trash.
  EXPECT_EQ(trash_of(ws_), (std::multiset<std::pair<std::string, std::string>>{{bad, "old bytes"}}));
  EXPECT_EQ(ok("review_accept", {{"items", {"@projects/p1/" + address}}}),
            Json::array({"@projects/p1/" + address}));
  EXPECT_EQ(read_text(p1_ / bad), "for the project");
  EXPECT_EQ(ok("review_reject", {{"items", {folder_address + "/x.txt"}}}),
            Json::array({folder_address + "/x.txt"}));
  EXPECT_FALSE(stdfs::exists(out_ / folder));
  EXPECT_EQ(ok("review_list", Json::object()), Json::array());

  // Two files shown alike, and one whose valid name reads like the other's address.
  write_text(out_ / "a\xff.txt", "one");
  write_text(out_ / "a\xfe.txt", "two");
  write_text(out_ / "a\\xFF.txt", "literal");
  std::set<std::string> rels;
  for (const auto& item : ok("review_list", Json::object())) rels.insert(item["rel"]);
  EXPECT_EQ(rels, (std::set<std::string>{"a\\xFF.txt", "a\\xFE.txt", "a\\\\xFF.txt"}));
  EXPECT_EQ(ok("review_accept", {{"items", {"a\\xFE.txt"}}}), Json::array({"a\\xFE.txt"}));
  EXPECT_EQ(read_text(ws_ / "a\xfe.txt"), "two");
  EXPECT_EQ(ok("review_reject", {{"items", {"a\\xFF.txt", "a\\\\xFF.txt"}}}),
            Json::array({"a\\xFF.txt", "a\\\\xFF.txt"}));
  EXPECT_FALSE(stdfs::exists(ws_ / "a\xff.txt"));
  EXPECT_EQ(ok("review_list", Json::object()), Json::array());
  // A name that really holds the replacement character is itself.
  write_text(out_ / "\xEF\xBF\xBD.txt", "itself");
  EXPECT_EQ(ok("review_accept", {{"items", {"\xEF\xBF\xBD.txt"}}}), Json::array({"\xEF\xBF\xBD.txt"}));
  EXPECT_EQ(read_text(ws_ / "\xEF\xBF\xBD.txt"), "itself");
}

// The drawer and the feed's cards show, open and reveal an entry by its address as listed (`listed`):
// exactly that entry while it waits, never the file the address would name if a backslash in it were
// read as a separator (the user's own "back/slash.txt" for "back\slash.txt").
TEST_F(ReviewCommands, AnEntryIsShownByItsListedAddressAndNeverAsAnotherFile) {
  struct Row {
    std::string raw;         // the entry's name in the sandbox and at its destination
    std::string look_alike;  // the user's file its address would name as a tool path
  };
  std::vector<Row> rows = {{"back\\slash.txt", "back/slash.txt"},
                           {"a\xff.txt", "a/xFF.txt"},
                           {"reports\\q1\\sum.csv", "reports/q1/sum.csv"},
                           {"@projects/p1/x\\y.txt", "@projects/p1/x/y.txt"},
                           {"\\xFF", "xFF"},
                           {" b.txt", "b.txt"}};
  // Folders so deep that the prepared copy's folder is too long a path for the system from the
  // workspace while the destination is not: the prepared copy is shown, never the user's file at the
  // destination (the same name there, which accepting replaces and keeps in the trash).
  const std::size_t hidden = (out_.lexically_relative(ws_) / "").native().size();
  std::string deep;
  while (hidden + deep.size() <= PATH_MAX)
    deep += std::string(std::min<std::size_t>(200, PATH_MAX + 1 - hidden - deep.size()), 'd') + "/";
  ASSERT_LT((ws_ / deep / "f.txt").native().size(), static_cast<std::size_t>(PATH_MAX))
      << "the temporary folder's path is too long";
  rows.push_back({deep + "f.txt", deep + "f.txt"});
  auto on_disk = [&](const std::string& name) {
    return name.starts_with("@projects/p1/") ? p1_ / name.substr(13) : ws_ / name;
  };
  for (const Row& row : rows) {
    write_beneath(out_, row.raw, "prepared " + row.look_alike);
    write_text(on_disk(row.look_alike), "the user's " + row.look_alike);
  }
  std::vector<std::string> items;
  for (const auto& item : ok("review_list", Json::object())) items.push_back(item["rel"]);
  ASSERT_EQ(items.size(), rows.size()) << Json(items).dump();
  std::map<std::string, std::string> seen;
  for (const auto& item : items) {
    const Json args = {{"rel", item}, {"scope", session_}, {"listed", true}};
    seen[item] = ok("file_text", args).get<std::string>();
    EXPECT_TRUE(ok("file_abs", args).get<std::string>().starts_with(out_.string() + "/")) << item;
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    auto it = std::find_if(seen.begin(), seen.end(),
                           [&](const auto& e) { return e.second == "prepared " + row.look_alike; });
    EXPECT_NE(it, seen.end()) << Json(seen).dump();
  }
  // Accepted, an address names no waiting entry any more: it is refused, never read as its look-alike.
  EXPECT_EQ(ok("review_accept", {{"items", items}}).size(), items.size());
  for (const auto& item : items) {
    auto r = app_->invoke("file_text", {{"rel", item}, {"scope", session_}, {"listed", true}});
    // Quoted short: a deep address is never repeated whole.
    EXPECT_EQ(r.error,
              "Файл не найден — возможно, его отклонили: «" + kestrune::fs::typed_text_cut(item) +
                  "» нет в списке «Файлы на проверке» — его уже приняли или отклонили. Обновите список.")
        << item;
  }
  for (const Row& row : rows) {
    if (row.look_alike != row.raw)
      EXPECT_EQ(read_text(on_disk(row.look_alike)), "the user's " + row.look_alike);
  }
  // An address that is no entry's form, or that decodes to a part that climbs out, names nothing.
  write_text(base_ / "beside.txt", "outside");
  for (const std::string& bad : {"back\\q", "\\x2E\\x2E/beside.txt", "\\x2E\\x2E\\x2Fbeside.txt", "x\\x00"}) {
    auto r = app_->invoke("file_text", {{"rel", bad}, {"scope", session_}, {"listed", true}});
    EXPECT_FALSE(r.ok) << bad << ": " << r.value.dump();
    EXPECT_EQ(r.error.find("outside"), std::string::npos) << r.error;
  }
}

// What a script may leave in a session's sandbox that cannot be placed or opened: a file for a project
// that is not connected, one for a project disconnected since, names that differ only in bytes that
// are not UTF-8, a FIFO, a link and a file with a second name. Each is listed under an address of its
// own, the session cannot be deleted while they wait, also after a restart, and once they are all
// rejected it can.
TEST_F(ReviewCommands, EntriesThatCannotBePlacedCanBeRejectedAndTheSessionDeleted) {
  write_text(out_ / "@projects/Repo/data.csv", "for a project never connected");
  write_text(out_ / "@projects/p1/deep/er/x.txt", "for a project disconnected since");
  write_text(out_ / "bad\xff.txt", "one");
  write_text(out_ / "bad\xfe.txt", "two");
  write_text(base_ / "mine.txt", "the user's own");
  ASSERT_EQ(::mkfifo((out_ / "pipe").c_str(), 0600), 0);
  stdfs::create_symlink(base_ / "mine.txt", out_ / "link");
  stdfs::create_hard_link(base_ / "mine.txt", out_ / "twice.txt");

  // The project is disconnected while its file waits; the program starts anew.
  app_.reset();
  LaunchOptions options;
  options.config_text = Json({{"workspace", ws_.string()}}).dump();
  app_ = std::make_unique<Kestrune>(options);

  std::map<std::string, std::string> listed;
  for (const auto& item : ok("review_list", {{"scope", session_}}))
    listed[item["rel"]] = item.value("problem", "");
  // Files for projects that are not connected can only be rejected too; the id stands in the file's path.
  const std::set<std::string> problems{"pipe", "link", "twice.txt", "@projects/Repo/data.csv",
                                       "@projects/p1/deep/er/x.txt"};
  ASSERT_EQ(listed.size(), 7u) << Json(listed).dump();
  for (const auto& rel : {"bad\\xFF.txt", "bad\\xFE.txt"}) EXPECT_EQ(listed.at(rel), "") << rel;
  for (const auto& rel : problems) EXPECT_NE(listed.at(rel), "") << rel;
  EXPECT_TRUE(listed.at("@projects/Repo/data.csv").starts_with("проект не подключён: "))
      << listed.at("@projects/Repo/data.csv");

  EXPECT_EQ(app_->invoke("session_delete", {{"id", session_}}).error,
            "Сначала примите или отклоните файлы этой сессии");
  auto refused = app_->invoke("review_accept",
                              {{"items", {"bad\\xFF.txt", "link", "bad\\xFE.txt"}}, {"scope", session_}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "«link»: " + listed["link"]);
  EXPECT_EQ(read_text(ws_ / "bad\xff.txt"), "one");
  EXPECT_EQ(
      app_->invoke("review_accept", {{"items", {"@projects/p1/deep/er/x.txt"}}, {"scope", session_}}).error,
      "«@projects/p1/deep/er/x.txt»: " + listed["@projects/p1/deep/er/x.txt"]);

  // What is left waits through a restart too.
  app_.reset();
  app_ = std::make_unique<Kestrune>(options);
  Json left = Json::array();
  for (const auto& item : ok("review_list", {{"scope", session_}})) left.push_back(item["rel"]);
  EXPECT_EQ(left.size(), 6u);
  EXPECT_EQ(app_->invoke("session_delete", {{"id", session_}}).error,
            "Сначала примите или отклоните файлы этой сессии");
  EXPECT_EQ(ok("review_reject", {{"items", left}, {"scope", session_}}), left);
  EXPECT_EQ(ok("review_list", {{"scope", session_}}), Json::array());
  EXPECT_EQ(read_text(base_ / "mine.txt"), "the user's own");
  EXPECT_TRUE(ok("session_delete", {{"id", session_}}).is_object());
  EXPECT_FALSE(stdfs::exists(ws_ / ".kestrune/sessions" / (session_ + ".json")));

  // The program starts again on the workspace without the deleted session.
  app_.reset();
  app_ = std::make_unique<Kestrune>(options);
  EXPECT_NE(ok("get_status", Json::object())["session"], session_);
  EXPECT_EQ(app_->invoke("session_delete", {{"id", session_}}).error, "Нет такой сессии");
}

}  // namespace
}  // namespace kestrune::e2e
