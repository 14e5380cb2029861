#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "planted.hpp"
#include "session/event_log.hpp"
#include "session/hidden_clear.hpp"
#include "session/hidden_folder.hpp"
#include "session/store.hpp"
#include "session/workspace_context.hpp"
#include "state/app_state.hpp"
#include "test_support.hpp"

namespace kestrune::session {
namespace {

using json::Json;
using kestrune::testing::finishes;
using kestrune::testing::kind_at;
using kestrune::testing::names_in;
using kestrune::testing::Plant;
using kestrune::testing::plant_name;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::state_of;
using kestrune::testing::TempDir;
using namespace std::string_literals;

// Sets a file's modification time to a whole number of seconds plus milliseconds.
void set_mtime(const stdfs::path& p, std::int64_t seconds, long millis = 0) {
  timespec times[2] = {{seconds, millis * 1000000}, {seconds, millis * 1000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string session_text(const std::string& title, const Json& project, const Json& messages) {
  return Json{
      {"id", "x"}, {"title", title}, {"project", project}, {"messages", messages}, {"checkpoint", nullptr}}
      .dump();
}

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

Json user(const std::string& content) {
  return Json{{"role", "user"}, {"content", content}};
}

std::vector<std::string> ids_of(const std::vector<SessionInfo>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.id);
  return out;
}

TEST(SessionFile, IsWrittenPrettyInFieldOrderAndReadsBack) {
  Session s;
  s.id = "20250101-120000-001";
  s.title = "План";
  s.project = "p1";
  s.messages = {Json{{"role", "user"}, {"content", "hi"}}, Json{{"role", "assistant"}, {"content", nullptr}}};
  s.checkpoint = Checkpoint{2, "кратко"};
  std::string text = render_session(s);
  EXPECT_EQ(text,
            "{\n"
            "  \"id\": \"20250101-120000-001\",\n"
            "  \"title\": \"План\",\n"
            "  \"project\": \"p1\",\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"content\": \"hi\",\n"
            "      \"role\": \"user\"\n"
            "    },\n"
            "    {\n"
            "      \"content\": null,\n"
            "      \"role\": \"assistant\"\n"
            "    }\n"
            "  ],\n"
            "  \"checkpoint\": {\n"
            "    \"covered\": 2,\n"
            "    \"summary\": \"кратко\"\n"
            "  }\n"
            "}");
  auto back = parse_session_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->id, s.id);
  EXPECT_EQ(back->title, s.title);
  EXPECT_EQ(back->project, s.project);
  EXPECT_EQ(back->messages, s.messages);
  ASSERT_TRUE(back->checkpoint);
  EXPECT_EQ(back->checkpoint->covered, 2u);
  EXPECT_EQ(back->checkpoint->summary, "кратко");

  Session bare;
  bare.id = "a";
  EXPECT_EQ(render_session(bare),
            "{\n  \"id\": \"a\",\n  \"title\": \"\",\n  \"project\": null,\n  \"messages\": [],\n  "
            "\"checkpoint\": null\n}");
}

// The file is written piece by piece; it must stay byte for byte what the general writer makes of the
// whole record, for every kind of value a message may hold.
TEST(SessionFile, IsWhatTheGeneralWriterMakesOfTheRecord) {
  auto general = [](const Session& s) {
    json::Ordered o = json::Ordered::object();
    o["id"] = s.id;
    o["title"] = s.title;
    o["project"] = s.project ? json::Ordered(*s.project) : json::Ordered(nullptr);
    json::Ordered messages = json::Ordered::array();
    for (const auto& m : s.messages) messages.push_back(json::to_ordered(m));
    o["messages"] = std::move(messages);
    if (s.checkpoint) {
      json::Ordered cp = json::Ordered::object();
      cp["covered"] = s.checkpoint->covered;
      cp["summary"] = s.checkpoint->summary;
      o["checkpoint"] = std::move(cp);
    } else {
      o["checkpoint"] = nullptr;
    }
    return json::dump_pretty(o);
  };
  const std::string bad_utf8 = "a\xFF\xC3(b";
  const std::vector<std::vector<Json>> message_lists = {
      {},
      {Json::object()},
      {Json::array()},
      {user("строка \"в кавычках\"\n\t\\ \x01\x1f конец"), user(bad_utf8)},
      {Json{{"role", "assistant"},
            {"content", ""},
            {"tool_calls", Json::array({Json{{"function", {{"arguments", "{\"a\":1}"}, {"name", "read"}}},
                                             {"id", "c1"},
                                             {"type", "function"}}})}},
       Json{{"role", "tool"}, {"content", repeat("x", 5000)}, {"tool_call_id", "c1"}}},
      {Json{{"n", -5},
            {"u", 18446744073709551615ull},
            {"f", 1.5},
            {"t", true},
            {"z", nullptr},
            {"nested",
             {{"empty_list", Json::array()}, {"empty_map", Json::object()}, {"list", {1, "2", {3}}}}}},
       Json(7), Json("bare text"), Json(nullptr)},
  };
  for (std::size_t i = 0; i < message_lists.size(); ++i) {
    Session s;
    s.id = "20250101-120000-00" + std::to_string(i);
    s.title = i % 2 ? bad_utf8 + "\"title\"" : "";
    if (i % 3 == 1) s.project = "проект\n";
    if (i % 2 == 0) s.checkpoint = Checkpoint{i, i == 0 ? "" : "итог\x02" + bad_utf8};
    s.messages = message_lists[i];
    EXPECT_EQ(render_session(s), general(s)) << i;
    std::string reused = repeat("old text ", 1000);
    render_session(s, reused);
    EXPECT_EQ(reused, general(s)) << i;
  }
}

TEST(SessionFile, ReaderAcceptsAnyOrderAnySubsetAndUnknownKeys) {
  auto s = parse_session_text(
      R"( {"later": [1, {"x": 2}], "checkpoint": {"summary": "s", "covered": 0, "extra": 1},
                                  "messages": [{"role": "user", "role": "tool"}], "project": null} )");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->id, "");
  EXPECT_EQ(s->title, "");
  EXPECT_FALSE(s->project);
  ASSERT_EQ(s->messages.size(), 1u);  // a message's own keys are kept as they are, the later one winning
  EXPECT_EQ(s->messages[0]["role"], "tool");
  ASSERT_TRUE(s->checkpoint);
  EXPECT_EQ(s->checkpoint->covered, 0u);

  auto empty = parse_session_text("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty());
  EXPECT_FALSE(empty->checkpoint);
}

TEST(SessionFile, UnreadableDocuments) {
  const std::vector<std::string> cases = {
      R"({"id": "a", "id": "b"})",
      R"({"messages": [], "messages": []})",
      R"({"checkpoint": {"covered": 1, "covered": 2, "summary": ""}})",
      R"({"id": 5})",
      R"({"id": null})",
      R"({"title": ["t"]})",
      R"({"project": 7})",
      R"({"messages": {}})",
      R"({"messages": null})",
      R"({"checkpoint": {"covered": 1}})",
      R"({"checkpoint": {"summary": "s"}})",
      R"({"checkpoint": {"covered": -1, "summary": "s"}})",
      R"({"checkpoint": {"covered": 1.5, "summary": "s"}})",
      R"({"checkpoint": [1, "s"]})",
      R"({"checkpoint": "s"})",
      R"({} x)",
      R"({}{})",
      R"([])",
      "\xEF\xBB\xBF{}",
      "",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_session_text(text)) << text;
  }
}

TEST(SaveSession, CreatesTheFolderReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  auto dir = tmp / "ws" / ".kestrune" / "sessions";
  Session s;
  s.id = "s1";
  s.title = "first title, longer than the second";
  // The workspace is the user's folder: a save never makes it, only the hidden folder in it.
  auto gone = save_session(s, tmp / "ws");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), workspace_gone_text(tmp / "ws"));
  EXPECT_FALSE(stdfs::exists(tmp / "ws"));
  stdfs::create_directories(tmp / "ws");
  ASSERT_TRUE(save_session(s, tmp / "ws"));
  s.title = "second";
  ASSERT_TRUE(save_session(s, tmp / "ws"));
  EXPECT_EQ(slurp(dir / "s1.json"), render_session(s));
  EXPECT_EQ(names_in(dir), std::set<std::string>{"s1.json"});

  // An id that could leave the folder never becomes a file name.
  s.id = "../escape";
  EXPECT_EQ(save_session(s, tmp / "ws").error(), "неверный id сессии");
  EXPECT_FALSE(stdfs::exists(tmp / "ws" / ".kestrune" / "escape.json"));

  // A file where the workspace was is no workspace: said as gone from its place, and left as it is.
  spit(tmp / "file", "");
  s.id = "s2";
  auto r = save_session(s, tmp / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), workspace_gone_text(tmp / "file"));
  EXPECT_EQ(slurp(tmp / "file"), "");
}

TEST(LoadSession, TakesItsIdFromTheFileNameAndItsTitleFromTheTitleFile) {
  TempDir tmp;
  const auto ws = tmp / "ws", dir = sessions_dir(ws);
  stdfs::create_directories(dir);
  spit(dir / "a.json", R"({"id": "other", "title": "stored", "project": "p1", "messages": []})");
  auto s = load_session(ws, "a");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "a");
  EXPECT_EQ(s->title, "stored");
  EXPECT_EQ(s->project, "p1");

  spit(dir / "a.title", "  Новое  название\n");
  EXPECT_EQ(load_session(ws, "a")->title, "  Новое  название\n");  // whole content, not trimmed
  spit(dir / "a.title", "");
  EXPECT_EQ(load_session(ws, "a")->title, "");
  spit(dir / "a.title", "bad \xFF utf-8");
  EXPECT_EQ(load_session(ws, "a")->title, "stored");

  EXPECT_FALSE(load_session(ws, "missing"));
  EXPECT_FALSE(load_session(ws, "../a"));
  EXPECT_FALSE(load_session(ws, ""));
  spit(dir / "broken.json", R"({"title": 1})");
  EXPECT_FALSE(load_session(ws, "broken"));
}

TEST(ListSessions, OnlySessionFilesWithGoodNamesAreListed) {
  TempDir tmp;
  const auto ws = tmp / "ws", dir = sessions_dir(ws);
  stdfs::create_directories(dir);
  spit(dir / "a.json", session_text("A", nullptr, Json::array()));
  spit(dir / "a.jsonl", "{}\n");
  spit(dir / "a.title", "Заголовок");
  spit(dir / "a.pin", "");
  spit(dir / "b.json", session_text("B", "p1", Json::array()));
  stdfs::create_directory(dir / "b.archive");  // a marker counts only as a regular file
  spit(dir / ".json", session_text("dot", nullptr, Json::array()));
  spit(dir / "c d.json", session_text("blank", nullptr, Json::array()));
  stdfs::create_directory(dir / "e.json");
  spit(dir / "f.json", "{broken");
  spit(dir / "g.JSON", session_text("case", nullptr, Json::array()));
  spit(dir / "h\xFF.json", session_text("bytes", nullptr, Json::array()));
  stdfs::create_directory(dir / "a");  // the sandbox of a

  auto list = list_sessions(ws);
  ASSERT_EQ(list.size(), 4u);
  std::sort(list.begin(), list.end(), [](auto& x, auto& y) { return x.id < y.id; });
  // A folder or a file that does not parse at a session file's name is listed with what was found.
  EXPECT_EQ(list[2].id, "e");
  EXPECT_NE(list[2].problem.find("«.kestrune/sessions/e.json» — папка"), std::string::npos) << list[2].problem;
  EXPECT_EQ(list[3].id, "f");
  EXPECT_NE(list[3].problem.find("«.kestrune/sessions/f.json» повреждён"), std::string::npos) << list[3].problem;
  list.resize(2);
  EXPECT_EQ(list[0].problem, "");
  // A folder at b's archive mark is said on b's row, with its place, rather than read as "not archived".
  EXPECT_NE(list[1].problem.find("«" + (dir / "b.archive").string() + "» — папка"), std::string::npos)
      << list[1].problem;
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[0].title, "Заголовок");
  EXPECT_TRUE(list[0].pinned);
  EXPECT_FALSE(list[0].archived);
  EXPECT_FALSE(list[0].project);
  EXPECT_EQ(list[1].id, "b");
  EXPECT_EQ(list[1].title, "B");
  EXPECT_EQ(list[1].project, "p1");
  EXPECT_FALSE(list[1].pinned);
  EXPECT_FALSE(list[1].archived);

  EXPECT_TRUE(list_sessions(tmp / "missing").empty());
}

TEST(ListSessions, DerivesTitlesFromTheFirstUserMessage) {
  struct Case {
    const char* name;
    Json messages;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"blanks, tab and attachments", Json::array({user("   Привет\tмир\n\nПриложенные файлы:\n- a.txt")}),
       "Привет мир"},
      {"first user message only",
       Json::array({Json{{"role", "system"}, {"content", "sys"}}, user("one"), user("two")}), "one"},
      {"200 characters keep 80", Json::array({user(std::string(200, 'x'))}), std::string(80, 'x')},
      {"80 scalars of two bytes each", Json::array({user(repeat("ж", 100))}), repeat("ж", 80)},
      {"unicode blanks fold", Json::array({user("a\u3000\u00A0b\u2028 c")}), "a b c"},
      {"content not a string",
       Json::array({Json{{"role", "user"}, {"content", Json::array({"x"})}}, user("later")}), ""},
      {"no user message", Json::array({Json{{"role", "assistant"}, {"content", "a"}}}), ""},
      {"no messages", Json::array(), ""},
      {"marker alone", Json::array({user("\n\nПриложенные файлы: a")}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    stdfs::create_directories(sessions_dir(tmp.path()));
    spit(sessions_dir(tmp.path()) / "s.json", session_text("", nullptr, c.messages));
    auto list = list_sessions(tmp.path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, c.title);
  }
}

TEST(ListSessions, NewestFirstAndEqualTimesKeepTheFolderOrder) {
  TempDir tmp;
  const auto ws = tmp / "ws", dir = sessions_dir(ws);
  stdfs::create_directories(dir);
  for (const char* id : {"old", "mid", "new", "same1", "same2", "same3", "same4"}) {
    spit(dir / (std::string(id) + ".json"), session_text("", nullptr, Json::array()));
  }
  set_mtime(dir / "old.json", 1'600'000'000, 5);
  set_mtime(dir / "mid.json", 1'700'000'000, 250);
  set_mtime(dir / "new.json", 1'800'000'000, 999);
  for (const char* id : {"same1", "same2", "same3", "same4"})
    set_mtime(dir / (std::string(id) + ".json"), 1'700'000'000, 500);

  std::vector<std::string> folder_order;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    std::string id = e.path().stem().string();
    if (id.rfind("same", 0) == 0) folder_order.push_back(id);
  }

  auto list = list_sessions(ws);
  ASSERT_EQ(list.size(), 7u);
  std::vector<std::string> expected = {"new"};
  expected.insert(expected.end(), folder_order.begin(), folder_order.end());
  expected.push_back("mid");
  expected.push_back("old");
  EXPECT_EQ(ids_of(list), expected);
  EXPECT_EQ(list[0].updated, 1'800'000'000'999u);
  EXPECT_EQ(list.back().updated, 1'600'000'000'005u);

  // A time before 1970 drops the entry.
  set_mtime(dir / "old.json", -10);
  EXPECT_EQ(list_sessions(ws).size(), 6u);
}

// A session's files planted as a link to a file elsewhere, a FIFO nobody writes to, or a second hard
// link of a file elsewhere. The listing and a reader of the session never read through a link nor wait
// on a FIFO, nor read a file that a second name reaches: such a session file is listed with what was
// found (a reader is told the same), such a title or marker counts as absent. A save refuses whatever
// the judge refuses at the session file's name and leaves it as it lies, so the file elsewhere stays as
// it was; beside a planted title or marker it writes the session file.
TEST(ListSessions, PlantedSessionFilesAreNeitherReadThroughNorWaitedOn) {
  struct Case {
    std::string suffix;
    Plant shape;
    bool usable;        // s1 is listed as a session, not with a problem
    std::string title;  // its title there
    bool refused;       // reading the session gives the text of what was found
  };
  const std::vector<Case> cases = {
      {".json", Plant::Link, false, "", true},
      {".json", Plant::Fifo, false, "", true},
      // A second name may be a file of the user's elsewhere: it is not read.
      {".json", Plant::HardLink, false, "", true},
      {".title", Plant::HardLink, true, "stored", false},
      {".title", Plant::Link, true, "stored", false},
      {".title", Plant::Fifo, true, "stored", false},
      {".pin", Plant::Link, true, "stored", false},
      {".pin", Plant::Fifo, true, "stored", false},
      {".archive", Plant::Link, true, "stored", false},
      {".archive", Plant::Fifo, true, "stored", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix + " as " + plant_name(c.shape));
    TempDir tmp;
    const auto ws = tmp / "ws", dir = sessions_dir(ws), outside = tmp / "elsewhere.json";
    stdfs::create_directories(dir);
    // As a session, a title or a marker, the file elsewhere would show if it were read.
    spit(outside, session_text("elsewhere", "p9", Json::array()));
    spit(dir / "s1.json", session_text("stored", nullptr, Json::array()));
    kestrune::testing::plant(c.shape, dir / ("s1" + c.suffix), outside);
    const auto before = state_of(outside);

    auto list = finishes([&] { return list_sessions(ws); });
    auto read = finishes([&] { return read_session(ws, "s1"); });
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "s1");
    EXPECT_EQ(list[0].title, c.title);
    EXPECT_FALSE(list[0].pinned);
    EXPECT_FALSE(list[0].archived);
    EXPECT_FALSE(list[0].project);
    if (c.usable) {
      // The session opens; its row still says the entry beside it that is in trouble (a title or pin
      // that is a link, a FIFO or a second name), with its place, rather than pass over it silently.
      EXPECT_NE(list[0].problem.find("«" + (dir / ("s1" + c.suffix)).string() + "»"), std::string::npos)
          << list[0].problem;
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->title, c.title);
      EXPECT_FALSE(unusable_session(ws, "s1"));
    } else {
      EXPECT_NE(list[0].problem.find("«.kestrune/sessions/s1.json»"), std::string::npos) << list[0].problem;
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), list[0].problem);
      EXPECT_EQ(unusable_session(ws, "s1"), list[0].problem);
    }
    EXPECT_EQ(!read && read.error() != kNoSuchSession, c.refused);

    Session s;
    s.id = "s1";
    s.title = "saved";
    auto saved = finishes([&] { return save_session(s, ws); });
    if (c.suffix == ".json") {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), hidden_folder_error(dir / "s1.json", ELOOP));
      EXPECT_EQ(kind_at(dir / "s1.json"), c.shape == Plant::Link ? 'l' : c.shape == Plant::Fifo ? 'p' : 'f');
    } else {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(kind_at(dir / "s1.json"), 'f');
      EXPECT_EQ(kestrune::testing::links_of(dir / "s1.json"), 1u);
      EXPECT_EQ(slurp(dir / "s1.json"), render_session(s));
    }
    EXPECT_EQ(state_of(outside), before);
  }
}

TEST(SessionInfoValue, KeysInFieldOrder) {
  SessionInfo i{"a", "t", 5, std::nullopt, true, false, ""};
  EXPECT_EQ(json::dump(session_info_value(i)),
            R"({"id":"a","title":"t","updated":5,"project":null,"pinned":true,"archived":false})");
  i.project = "p";
  EXPECT_EQ(json::dump(session_list_value({i})),
            R"([{"id":"a","title":"t","updated":5,"project":"p","pinned":true,"archived":false}])");
  // What keeps a session file from being used comes last, and only when there is something.
  i.project.reset();
  i.problem = "Сессию нельзя открыть.";
  EXPECT_EQ(json::dump(session_info_value(i)),
            R"({"id":"a","title":"t","updated":5,"project":null,"pinned":true,"archived":false,)"
            R"("problem":"Сессию нельзя открыть."})");
}

// A session file that lies at its name but cannot be used, in every shape a crash, a hand edit or a
// prepared folder leaves: the listing keeps the session with what was found, where, and what the user
// can do; a reader answers the same text; nothing at the name is followed or waited on, and a file
// elsewhere stays as it was. A session chosen at start-up is never one of them.
TEST(ListSessions, UnusableSessionFilesAreListedWithWhatWasFound) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& file, const stdfs::path& outside)> make;
    std::string found;  // part of the text
    bool needs_rights = false;  // the row means nothing to root, who reads every file
  };
  const std::vector<Case> cases = {
      {"does not parse", [](auto& f, auto&) { spit(f, R"({"id": "s1", "messages": [{"role": "us)"); },
       "файл «.kestrune/sessions/s1.json» повреждён (строка 1, позиция "},
      {"an empty file", [](auto& f, auto&) { spit(f, ""); }, "«.kestrune/sessions/s1.json» пуст"},
      {"bytes that are not UTF-8",
       [](auto& f, auto&) { spit(f, "{\"id\": \"s1\", \"title\": \"\xFF\xFE\", \"messages\": []}"); },
       "в файле «.kestrune/sessions/s1.json» есть байты не в кодировке UTF-8."},
      {"a link to a file elsewhere", [](auto& f, auto& o) { stdfs::create_symlink(o, f); },
       "«.kestrune/sessions/s1.json» — символическая ссылка"},
      {"a FIFO", [](auto& f, auto&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "«.kestrune/sessions/s1.json» — канал, сокет или устройство"},
      {"a second name of a file elsewhere", [](auto& f, auto& o) { ASSERT_EQ(::link(o.c_str(), f.c_str()), 0); },
       "у файла «.kestrune/sessions/s1.json» есть второе имя"},
      {"a folder", [](auto& f, auto&) { stdfs::create_directory(f); }, "«.kestrune/sessions/s1.json» — папка"},
      {"no right to read it",
       [](auto& f, auto&) {
         spit(f, session_text("", nullptr, Json::array()));
         stdfs::permissions(f, stdfs::perms::owner_write);
       },
       "нет прав на чтение файла «.kestrune/sessions/s1.json»", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_rights && ::geteuid() == 0) continue;
    TempDir tmp;
    const auto ws = tmp / "ws", dir = sessions_dir(ws), outside = tmp / "elsewhere.json";
    stdfs::create_directories(dir);
    spit(outside, session_text("elsewhere", "p9", Json::array()));
    spit(dir / "good.json", session_text("good", nullptr, Json::array()));
    set_mtime(dir / "good.json", 1'600'000'000);
    c.make(dir / "s1.json", outside);
    spit(dir / "s1.title", "Старый разговор");
    spit(dir / "s1.archive", "");
    const auto before = state_of(outside);

    auto list = finishes([&] { return list_sessions(ws); });
    ASSERT_EQ(ids_of(list), (std::vector<std::string>{"s1", "good"}));
    const SessionInfo& s1 = list[0];
    EXPECT_EQ(s1.title, "Старый разговор");  // its own title file, which can be read
    EXPECT_FALSE(s1.project);
    EXPECT_TRUE(s1.archived);
    EXPECT_TRUE(s1.problem.starts_with("Сессию нельзя открыть: ")) << s1.problem;
    EXPECT_NE(s1.problem.find(c.found), std::string::npos) << s1.problem;
    // It ends with what the user can do: delete it, and what goes to the trash.
    EXPECT_NE(s1.problem.find(". Удалите сессию — "), std::string::npos) << s1.problem;
    EXPECT_NE(s1.problem.find("в корзину .kestrune/trash"), std::string::npos) << s1.problem;
    EXPECT_EQ(list[1].problem, "");

    auto read = finishes([&] { return read_session(ws, "s1"); });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), s1.problem);
    EXPECT_EQ(unusable_session(ws, "s1"), s1.problem);
    EXPECT_FALSE(load_session(ws, "s1"));

    // What it prepared is named: the delete moves it to the trash too.
    stdfs::create_directories(dir / "s1" / "out" / "docs");
    spit(dir / "s1" / "out" / "notes.txt", "черновик");
    spit(dir / "s1" / "out" / "docs" / "a.md", "a");
    const std::string with_files = finishes([&] { return list_sessions(ws); })[0].problem;
    EXPECT_EQ(with_files,
              s1.problem + " Подготовленные файлы сессии (2) тоже уйдут в корзину.");
    EXPECT_EQ(finishes([&] { return read_session(ws, "s1"); }).error(),
              finishes([&] { return list_sessions(ws); })[0].problem);
    EXPECT_EQ(state_of(outside), before);
  }
}

TEST(FoldWhitespace, JoinsPiecesWithSingleBlanks) {
  EXPECT_EQ(fold_whitespace("  a \t\n b  "), "a b");
  EXPECT_EQ(fold_whitespace(" \u3000 "), "");
  EXPECT_EQ(fold_whitespace("один"), "один");
  EXPECT_EQ(first_scalars("жжж", 2), "жж");
  EXPECT_EQ(first_scalars("ab", 5), "ab");
}

// The store's operations on the shared state, with a real workspace in a temporary folder.
class StoreState : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(ws_);
    stdfs::create_directories(p1_);
    stdfs::create_directories(p2_);
  }

  config::Config config_with(std::optional<std::string> active) {
    config::Config c = config::default_config();
    c.workspace = ws_.string();
    c.project_folders = {{"p1", p1_.string()}, {"p2", p2_.string()}};
    c.active_project = std::move(active);
    return c;
  }

  void put(const std::string& id, const Json& project, std::int64_t seconds, bool archived = false) {
    stdfs::create_directories(dir_);
    spit(dir_ / (id + ".json"), session_text("", project, Json::array()));
    set_mtime(dir_ / (id + ".json"), seconds);
    if (archived) spit(dir_ / (id + ".archive"), "");
  }

  TempDir tmp_;
  stdfs::path ws_ = tmp_ / "ws";
  stdfs::path p1_ = tmp_ / "p1";
  stdfs::path p2_ = tmp_ / "p2";
  stdfs::path dir_ = ws_ / ".kestrune" / "sessions";
  stdfs::path config_path_ = tmp_ / "config" / "config.json";
};

TEST_F(StoreState, ReloadTakesTheNewestNonArchivedSessionOfTheActiveProject) {
  put("older-p1", "p1", 1'600'000'000);
  put("newest-p1-archived", "p1", 1'900'000'000, true);
  put("newer-p1", "p1", 1'700'000'000);
  put("newest-p2", "p2", 1'950'000'000);
  put("newest-none", nullptr, 1'960'000'000);
  state::AppState st(config_path_, config_with("p1"));
  reload_sessions(st);
  EXPECT_EQ(st.session.copy().id, "newer-p1");

  st.config.with([](config::Config& c) { c.active_project.reset(); });
  reload_sessions(st);
  EXPECT_EQ(st.session.copy().id, "newest-none");
  EXPECT_EQ(names_in(dir_).size(), 6u);  // nothing new was written
}

// A newer session whose file cannot be used is never chosen, nor written over: the listing shows it
// with what was found, and opening it answers that text and changes nothing.
TEST_F(StoreState, ReloadAndOpenPassOverASessionFileThatCannotBeUsed) {
  put("good", nullptr, 1'600'000'000);
  spit(dir_ / "broken.json", "{\"id\": \"broken\", \"messa");
  set_mtime(dir_ / "broken.json", 1'900'000'000);
  state::AppState st(config_path_, config_with(std::nullopt));
  reload_sessions(st);
  EXPECT_EQ(st.session.copy().id, "good");

  auto opened = open_session(st, "broken");
  ASSERT_FALSE(opened);
  ASSERT_TRUE(unusable_session(ws_, "broken"));
  EXPECT_EQ(opened.error(), *unusable_session(ws_, "broken"));
  EXPECT_EQ(st.session.copy().id, "good");
  EXPECT_EQ(slurp(dir_ / "broken.json"), "{\"id\": \"broken\", \"messa");
  EXPECT_EQ(names_in(dir_).size(), 2u);
}

TEST_F(StoreState, ReloadWithoutAMatchWritesANewSessionOfTheActiveProject) {
  put("other", "p2", 1'600'000'000);
  state::AppState st(config_path_, config_with("gone"));
  reload_sessions(st);
  Session s = st.session.copy();
  EXPECT_TRUE(std::regex_match(s.id, std::regex(R"(\d{8}-\d{6}-\d{3})")));
  EXPECT_EQ(s.project, "gone");  // taken as it is, not checked
  auto stored = load_session(ws_, s.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->project, "gone");
}

TEST_F(StoreState, ReloadWithoutAWorkspaceWritesNothing) {
  config::Config c = config_with("p1");
  c.workspace = (tmp_ / "missing").string();
  state::AppState st(config_path_, c);
  reload_sessions(st);
  Session s = st.session.copy();
  EXPECT_FALSE(s.project);
  EXPECT_FALSE(stdfs::exists(tmp_ / "missing"));
  EXPECT_FALSE(stdfs::exists(dir_));
}

TEST_F(StoreState, NewSessionsNeverShareAFile) {
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    Session s = unused_new_session(ws_);
    ASSERT_TRUE(save_session(s, ws_));
    ids.insert(s.id);
  }
  EXPECT_EQ(ids.size(), 5u);
}

TEST_F(StoreState, OpenSetsTheActiveProjectFromTheSession) {
  put("s-p2", "p2", 1'600'000'000);
  put("s-gone", "gone", 1'600'000'000);
  put("s-p1", "p1", 1'600'000'000);
  state::AppState st(config_path_, config_with("p1"));

  ASSERT_TRUE(open_session(st, "s-p1"));
  EXPECT_EQ(st.session.copy().id, "s-p1");
  EXPECT_FALSE(stdfs::exists(config_path_));  // nothing changed, nothing written

  ASSERT_TRUE(open_session(st, "s-p2"));
  EXPECT_EQ(st.config.copy().active_project, "p2");
  EXPECT_EQ(config::load_config(config_path_).active_project, "p2");

  ASSERT_TRUE(open_session(st, "s-gone"));  // a project no longer connected clears the choice
  EXPECT_FALSE(st.config.copy().active_project);
  EXPECT_EQ(st.session.copy().project, "gone");

  EXPECT_EQ(open_session(st, "nope").error(), "Нет такой сессии");
  EXPECT_EQ(open_session(st, "../x").error(), "Нет такой сессии");
  EXPECT_EQ(st.session.copy().id, "s-gone");
}

TEST_F(StoreState, OpenThatCannotWriteTheConfigurationChangesNothing) {
  put("s-p2", "p2", 1'600'000'000);
  put("s-p1", "p1", 1'600'000'000);
  spit(tmp_ / "config", "a file where the configuration folder should be");
  state::AppState st(config_path_, config_with("p1"));
  ASSERT_TRUE(open_session(st, "s-p1"));

  auto r = open_session(st, "s-p2");
  ASSERT_FALSE(r);
  // The system's text, then the folder and what to do about it.
  EXPECT_TRUE(std::regex_match(
      r.error(), std::regex(R"(.+ \(os error \d+\): На месте папки настроек «.+/config» лежит файл.+)")))
      << r.error();
  EXPECT_EQ(st.config.copy().active_project, "p1");
  EXPECT_EQ(st.session.copy().id, "s-p1");
}

// A command scoped to another session looks for its file as the session's readers do: through a
// link, or at something that is no plain file, it is told why rather than that there is no session.
TEST_F(StoreState, AScopeIsLookedUpWithoutFollowingALinkOrOpeningAFifo) {
  const stdfs::path outside = tmp_ / "elsewhere.json";
  spit(outside, session_text("", nullptr, Json::array()));
  const std::string refused = "{hidden}";  // the hidden-folder text, worded once the case is planted
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string error;  // "" when the scope is taken
  };
  const std::vector<Case> cases = {
      {"a plain file", [&] { put("other", nullptr, 1'600'000'000); }, ""},
      {"nothing", [] {}, "Нет такой сессии в рабочей папке"},
      {"a folder", [&] { stdfs::create_directories(dir_ / "other.json"); },
       "Нет такой сессии в рабочей папке"},
      {"a link", [&] { kestrune::testing::plant(Plant::Link, dir_ / "other.json", outside); }, refused},
      {"a FIFO", [&] { kestrune::testing::plant(Plant::Fifo, dir_ / "other.json", outside); }, refused},
      {"the sessions folder a link",
       [&] {
         stdfs::create_directories(tmp_ / "held");
         spit(tmp_ / "held" / "other.json", session_text("", nullptr, Json::array()));
         stdfs::create_directory_symlink(tmp_ / "held", dir_);
       },
       refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_.parent_path());
    if (std::string(c.what) != "the sessions folder a link") stdfs::create_directories(dir_);
    c.plant();
    state::AppState st(config_path_, config_with(std::nullopt));
    auto scoped = finishes([&] { return scope_context(st, std::string("other")); });
    if (c.error.empty()) {
      ASSERT_TRUE(scoped) << scoped.error();
      EXPECT_EQ(scoped->session, "other");
    } else {
      ASSERT_FALSE(scoped);
      EXPECT_EQ(scoped.error(),
                c.error == refused ? session::hidden_folder_error(dir_ / "other.json", ELOOP) : c.error);
    }
  }
}

TEST_F(StoreState, OpenWithoutAWorkspace) {
  config::Config c = config_with(std::nullopt);
  c.workspace.reset();
  state::AppState st(config_path_, c);
  EXPECT_EQ(open_session(st, "a").error(), "Рабочая папка Kestrune не выбрана или недоступна");
  EXPECT_TRUE(session_list(st).empty());
}

// A session file damaged (cut in half by a crash, garbage, empty) is set aside by its way out, and the
// session made again from its log keeps what it had: its project (from what the damaged file still
// holds, else from the log's run_start), its title (one made from the first message included, so the
// next message makes no other) and its date. It stays in its project's list, and its feed says that it
// was made again.
TEST(RebuiltSession, KeepsItsProjectTitleAndDate) {
  const std::string id = "2026-01-02_10-00-00";
  const std::string first = "Собери   отчёт за май по всем филиалам и сравни с апрелем, потом покажи итоги таблицей";
  // A log of an earlier day: every event's time lies there.
  const std::int64_t day = 1767340800000;  // 2026-01-02 08:00 UTC
  enum class Damage { CutInHalf, Garbage, Empty };
  struct Case {
    Damage damage;
    std::optional<std::string> project;
    bool old_log;       // written before run_start named the project
    std::string title;  // in the session file; "" for the one made from the first message
    std::optional<std::string> kept_project;
  };
  const std::vector<Case> cases = {
      {Damage::CutInHalf, "acme", false, "", "acme"},
      {Damage::CutInHalf, std::nullopt, false, "", std::nullopt},
      {Damage::Garbage, "acme", false, "", "acme"},
      {Damage::Garbage, std::nullopt, false, "", std::nullopt},
      {Damage::Empty, "acme", false, "", "acme"},
      {Damage::Empty, std::nullopt, false, "", std::nullopt},
      // What the damaged file still holds wins: the log of an earlier version names no project.
      {Damage::CutInHalf, "acme", true, "Заголовок из файла", "acme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.damage)) + " " + c.project.value_or("-") +
                 (c.old_log ? " old log" : ""));
    TempDir tmp;
    const stdfs::path ws = tmp.path() / "ws";
    const stdfs::path file = session_file_path(sessions_dir(ws), id);
    stdfs::create_directories(ws);
    Session session;
    session.id = id;
    session.title = c.title.empty() ? title_from_message(first) : c.title;
    session.project = c.project;
    session.messages = {Json{{"role", "user"}, {"content", first}}, Json{{"role", "assistant"}, {"content", "Готово."}},
                        Json{{"role", "user"}, {"content", "А теперь июнь"}},
                        Json{{"role", "assistant"}, {"content", "Июнь готов."}}};
    ASSERT_TRUE(save_session(session, ws));
    SessionEventWriter writer{session_log_path(sessions_dir(ws), id), id, nullptr};
    writer.workspace = ws;
    std::int64_t ts = day;
    const Json project = c.project ? Json(*c.project) : Json(nullptr);
    for (const auto& [user, answer] : {std::pair{first, "Готово."}, {"А теперь июнь", "Июнь готов."}}) {
      append_session_event(writer, "user", {{"text", user}, {"attachments", Json::array()}, {"ts", ts++}});
      Json start = {{"mode", "agent"}, {"ts", ts++}};
      if (!c.old_log) start["project"] = project;
      append_session_event(writer, "run_start", start);
      append_session_event(writer, "assistant", {{"text", answer}, {"ts", ts++}});
      append_session_event(writer, "run_end", {{"reason", "done"}, {"ts", ts++}});
    }
    const std::string whole = slurp(file);
    spit(file, c.damage == Damage::CutInHalf ? whole.substr(0, whole.size() / 2)
               : c.damage == Damage::Garbage ? std::string("\x01\x02 not json {\"project\": \"other\"")
                                             : std::string());
    ASSERT_FALSE(read_session(ws, id));

    auto cleared = clear_hidden_entry(ws, file);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_NE(cleared->find("Сессия восстановлена из журнала"), std::string::npos) << *cleared;

    auto rebuilt = read_session(ws, id);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_EQ(rebuilt->project, c.kept_project);
    EXPECT_EQ(rebuilt->title, session.title);
    EXPECT_EQ(rebuilt->messages.size(), 4u);
    // Written in the file: the next message makes no title of its own.
    EXPECT_EQ(Json::parse(slurp(file))["title"], session.title);

    // Listed with its project and its date: the last thing that happened in it, not the rebuild.
    const auto listed = list_sessions(ws);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].project, c.kept_project);
    EXPECT_EQ(listed[0].title, session.title);
    EXPECT_EQ(listed[0].updated, static_cast<std::uint64_t>(ts - 1));
    EXPECT_EQ(listed[0].problem, "");

    // The feed says it, after the history.
    const auto events = read_session_log(session_log_path(sessions_dir(ws), id));
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events.back()["kind"], "error");
    EXPECT_TRUE(events.back()["message"].get<std::string>().starts_with("Сессия восстановлена из журнала"))
        << events.back().dump();

    // Damaged and rebuilt again: still the date of the last thing that happened in it, not the first
    // rebuild's (whose note is dated now).
    const std::string again = slurp(file);
    spit(file, c.damage == Damage::CutInHalf ? again.substr(0, again.size() / 2)
               : c.damage == Damage::Garbage ? std::string("\x01\x02 not json")
                                             : std::string());
    ASSERT_FALSE(read_session(ws, id));
    ASSERT_TRUE(clear_hidden_entry(ws, file));
    const auto relisted = list_sessions(ws);
    ASSERT_EQ(relisted.size(), 1u);
    EXPECT_EQ(relisted[0].updated, static_cast<std::uint64_t>(ts - 1));
    EXPECT_EQ(relisted[0].title, session.title);
    EXPECT_EQ(relisted[0].project, c.kept_project);
  }
}

}  // namespace
}  // namespace kestrune::session
