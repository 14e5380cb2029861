#include "session/event_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "fakes/small_disk.hpp"
#include "planted.hpp"
#include "session/event_id.hpp"
#include "session/workspace_context.hpp"
#include "state/app_state.hpp"
#include "test_support.hpp"

namespace kestrune::session {
namespace {

using json::Json;
using kestrune::testing::finishes;
using kestrune::testing::names_in;
using kestrune::testing::Plant;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;
using namespace std::string_literals;

// The log of `session` in the workspace `ws`.
stdfs::path log_in(const stdfs::path& ws, const std::string& session) {
  return session_log_path(sessions_dir(ws), session);
}

struct Recorded {
  std::vector<Json> events;
  std::vector<std::string> texts;  // as the sink got them
  // A writer of the session's log in the workspace `ws`.
  SessionEventWriter writer(const stdfs::path& ws, const std::string& session) {
    return {log_in(ws, session),
            session,
            [this](const Json& e, const std::string& t) {
              events.push_back(e);
              texts.push_back(t);
            },
            {},
            {},
            ws};
  }
};

TEST(EventWriter, LoggedEventsComeBackInOrderAndReachTheSink) {
  TempDir tmp;
  // The workspace is the user's; the hidden folders in it are made by the first event.
  stdfs::create_directory(tmp / "ws");
  auto log = tmp / "ws" / ".kestrune" / "sessions" / "s1.jsonl";
  Recorded rec;
  auto writer = rec.writer(tmp / "ws", "s1");
  for (int i = 0; i < 50; ++i) append_session_event(writer, "assistant", Json{{"n", i}});
  append_session_event(writer, "run_end", Json{{"reason", "done"}});

  auto back = read_session_log(log);
  ASSERT_EQ(back.size(), 51u);
  ASSERT_EQ(rec.events.size(), 51u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(back[i]["n"], i);
    EXPECT_EQ(back[i], rec.events[i]);
  }
  EXPECT_EQ(back[50]["kind"], "run_end");
  EXPECT_EQ(back[50]["reason"], "done");
  EXPECT_EQ(back[50]["session"], "s1");
  EXPECT_EQ(names_in(log.parent_path()), std::set<std::string>{"s1.jsonl"});
}

TEST(EventWriter, LineIsCompactJsonWithKeysInByteOrder) {
  TempDir tmp;
  auto log = log_in(tmp.path(), "s");
  Recorded rec;
  append_session_event(rec.writer(tmp.path(), "s"), "user",
                       Json{{"text", "привет \"мир\""}, {"attachments", Json::array()}});
  std::string text = slurp(log);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(
          R"re(\{"attachments":\[\],"event_id":"\d+-\d+:\d+","kind":"user","session":"s","text":"привет \\"мир\\"","ts":(\d+)\}\n)re")))
      << text;
  EXPECT_EQ(std::to_string(rec.events[0]["ts"].get<std::uint64_t>()), m[1].str());
  // The sink gets the line's own text, which is the value it gets written out.
  EXPECT_EQ(rec.texts[0] + "\n", text);
  EXPECT_EQ(rec.texts[0], json::dump(rec.events[0]));
}

// With a frame head the sinks get each event inside its frame for the page, the log the same line as
// without one, and the event given back is the one the sink got.
TEST(EventWriter, FramedEventsCarryTheLogLineAndTheLogStaysTheSame) {
  TempDir tmp;
  const std::string head = "event: agent\ndata: ";
  Recorded rec;
  std::vector<std::string> deltas;
  auto writer = rec.writer(tmp.path(), "s");
  writer.frame_head = head;
  writer.delta_sink = [&](std::string& t) { deltas.push_back(std::move(t)); };
  const std::string big(300000, 'z');
  auto given = append_session_event(writer, "assistant", Json{{"text", big + "\n\"end\""}, {"step", 1}});
  append_session_event(writer, "text_delta", Json{{"text", "as a value"}});
  append_delta_event(writer, "text_delta", big);

  const std::string log = slurp(log_in(tmp.path(), "s"));
  ASSERT_EQ(rec.texts.size(), 2u);
  EXPECT_EQ(rec.texts[0], head + log + "\n");
  EXPECT_EQ(log, json::dump(rec.events[0]) + "\n");
  EXPECT_EQ(given, rec.events[0]);
  EXPECT_EQ(rec.texts[1], head + json::dump(rec.events[1]) + "\n\n")
      << "a delta is framed too, and not logged";
  ASSERT_EQ(deltas.size(), 1u);
  ASSERT_TRUE(deltas[0].starts_with(head) && deltas[0].ends_with("}\n\n"));
  Json delta = Json::parse(deltas[0].substr(head.size()));
  EXPECT_EQ(delta["text"], big);
  EXPECT_EQ(json::dump(delta), deltas[0].substr(head.size(), deltas[0].size() - head.size() - 2));
}

TEST(EventWriter, PayloadKeysReplaceTheFrameAndOtherPayloadsAddNothing) {
  TempDir tmp;
  Recorded rec;
  auto writer = rec.writer(tmp.path(), "s");
  append_session_event(writer, "error", Json{{"kind", "mine"}, {"session", "other"}, {"message", "m"}});
  append_session_event(writer, "error", Json::array({1, 2}));
  append_session_event(writer, "error", Json("text"));
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_EQ(rec.events[0]["kind"], "mine");
  EXPECT_EQ(rec.events[0]["session"], "other");
  EXPECT_EQ(rec.events[0]["message"], "m");
  for (int i : {1, 2}) {
    EXPECT_EQ(rec.events[i].size(), 4u);
    EXPECT_EQ(rec.events[i]["kind"], "error");
  }
}

TEST(EventWriter, StreamedDeltasReachOnlyTheSinkButUseAnId) {
  TempDir tmp;
  auto log = log_in(tmp.path(), "s");
  Recorded rec;
  auto writer = rec.writer(tmp.path(), "s");
  append_session_event(writer, "step_start", Json::object());
  append_session_event(writer, "text_delta", Json{{"text", "a"}});
  append_session_event(writer, "reasoning_delta", Json{{"text", "b"}});
  append_session_event(writer, "_delta", Json::object());  // six bytes ending in "_delta": streamed too
  append_session_event(writer, "delta", Json::object());   // too short to be a delta kind
  ASSERT_EQ(rec.events.size(), 5u);
  EXPECT_TRUE(rec.events[1].contains("ts"));

  // Ids of one process share the prefix and count up by one, deltas included.
  auto counter = [](const Json& e) {
    std::string id = e["event_id"];
    return std::stoull(id.substr(id.find(':') + 1));
  };
  auto prefix = [](const Json& e) {
    std::string id = e["event_id"];
    return id.substr(0, id.find(':'));
  };
  for (std::size_t i = 1; i < rec.events.size(); ++i) {
    EXPECT_EQ(counter(rec.events[i]), counter(rec.events[i - 1]) + 1);
    EXPECT_EQ(prefix(rec.events[i]), prefix(rec.events[0]));
  }
  auto back = read_session_log(log);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0]["kind"], "step_start");
  EXPECT_EQ(back[1]["kind"], "delta");
}

TEST(EventWriter, UnwritableLogStillReachesTheSink) {
  TempDir tmp;
  spit(tmp / "file", "");
  Recorded rec;
  append_session_event(rec.writer(tmp / "file", "s"), "user", Json::object());
  EXPECT_EQ(rec.events.size(), 1u);
}

TEST(EventWriter, ALineCutShortByACrashCostsOnlyItself) {
  TempDir tmp;
  auto log = log_in(tmp.path(), "s");
  Recorded rec;
  auto writer = rec.writer(tmp.path(), "s");
  append_session_event(writer, "user", Json{{"n", 1}});
  // What a crash in the middle of a write leaves behind: a line without its end.
  std::string text = slurp(log);
  spit(log, text + R"({"event_id":"x","kind":"assistant","text":"полови)");
  EXPECT_EQ(read_session_log(log).size(), 1u);

  append_session_event(writer, "user", Json{{"n", 2}});
  auto back = read_session_log(log);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0]["n"], 1);
  EXPECT_EQ(back[1]["n"], 2);
}

// The log's folder is opened at a run's first logged event and kept for the run: a link put in the
// sessions folder's place later is never written through, and the run's events go on into the
// folder it opened.
TEST(EventWriter, KeepsTheFolderItOpenedAndNeverWritesThroughALinkSwappedIn) {
  TempDir tmp;
  const stdfs::path ws = tmp / "ws", elsewhere = tmp / "elsewhere", moved = ws / ".kestrune" / "moved";
  stdfs::create_directories(elsewhere);
  stdfs::create_directory(ws);
  Recorded rec;
  auto writer = rec.writer(ws, "s1");
  append_session_event(writer, "run_start", Json::object());
  stdfs::rename(sessions_dir(ws), moved);
  stdfs::create_directory_symlink(elsewhere, sessions_dir(ws));
  auto copy = writer;  // what a run hands on shares the folder
  append_session_event(copy, "assistant", Json{{"text", "a"}});
  append_session_event(writer, "run_end", Json{{"reason", "done"}});
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
  auto back = read_session_log(moved / "s1.jsonl");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1]["text"], "a");
  EXPECT_EQ(back[2]["kind"], "run_end");

  // The next run's writer looks for the folder anew and meets the link: its events reach the page,
  // not the folder elsewhere.
  Recorded next;
  append_session_event(next.writer(ws, "s1"), "run_start", Json::object());
  EXPECT_EQ(next.events.size(), 1u);
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

// The log planted as a link to a file elsewhere, a FIFO nobody reads, or a second hard link of a file
// elsewhere. The feed reads no link and waits on no FIFO; an append neither writes where the entry
// leads nor waits, and never puts a plain file in the entry's place: the entry stays as it is (its way
// out is the user's, which moves exactly it), the events still reach the page, and the feed says it
// with its place. Nothing of the file elsewhere is shown, not even through the second name.
TEST(EventWriter, APlantedLogIsKeptNeverWrittenThroughNorWaitedOn) {
  struct Case {
    Plant shape;
    std::size_t shown_before;  // lines the feed shows before the append
    char kind;                 // what lies at the log's name after the appends
    const char* said;          // what the feed says of it
  };
  const Case cases[] = {{Plant::Link, 0, 'l', "» — символическая ссылка"},
                        {Plant::Fifo, 0, 'p', "» — не обычный файл"},
                        {Plant::HardLink, 0, 'f', "» есть второе имя"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(kestrune::testing::plant_name(c.shape));
    TempDir tmp;
    const stdfs::path ws = tmp / "ws", log = log_in(ws, "s1"), outside = tmp / "elsewhere.jsonl";
    spit(outside, R"({"kind":"user","text":"elsewhere"})"
                  "\n");
    kestrune::testing::plant(c.shape, log, outside);
    const auto before = kestrune::testing::state_of(outside);
    config::Config cfg = config::default_config();
    cfg.workspace = ws.string();
    state::AppState st(tmp / "config.json", cfg);

    EXPECT_EQ(finishes([&] { return session_log(st, "s1"); }).size(), c.shown_before);
    EXPECT_EQ(finishes([&] { return read_session_log(log); }).size(), c.shown_before);
    Recorded rec;
    auto writer = rec.writer(ws, "s1");
    finishes([&] { return append_session_event(writer, "assistant", Json{{"text", "ours"}}); });
    finishes([&] { return append_session_event(writer, "run_end", Json{{"reason", "done"}}); });
    EXPECT_EQ(rec.events.size(), 2u);

    EXPECT_EQ(kestrune::testing::kind_at(log), c.kind);
    if (c.shape == Plant::HardLink) {
      EXPECT_EQ(kestrune::testing::links_of(log), 2u);
    }
    auto said = finishes([&] { return session_log_text(st, "s1"); });
    ASSERT_FALSE(said);
    EXPECT_NE(said.error().find("«" + log.string() + c.said), std::string::npos) << said.error();
    EXPECT_EQ(kestrune::testing::state_of(outside), before);
  }
}

TEST(ReadSessionLog, SkipsDamagedLinesAndKeepsTheRestInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Json> values;
  };
  const std::vector<Case> cases = {
      {"empty line and junk", "\n{\"a\":1}\nnot json\n\n{\"b\":2}\n", {Json{{"a", 1}}, Json{{"b", 2}}}},
      {"no final newline", "{\"a\":1}\n{\"b\":2}", {Json{{"a", 1}}, Json{{"b", 2}}}},
      {"crlf and blanks", "{\"a\":1}\r\n  {\"b\":2} \r\n", {Json{{"a", 1}}, Json{{"b", 2}}}},
      {"truncated last line", "{\"a\":1}\n{\"b\":", {Json{{"a", 1}}}},
      {"cut inside a character", "{\"a\":1}\n{\"b\":\"\xD0", {Json{{"a", 1}}}},
      {"bad bytes cost one line", "{\"a\":\"\xFF\"}\n{\"b\":2}\n", {Json{{"b", 2}}}},
      {"two values on a line", "{\"a\":1}{\"b\":2}\n{\"c\":3}\n", {Json{{"c", 3}}}},
      {"non-objects belong too",
       "1\n\"x\"\n[null]\nnull\n",
       {Json(1), Json("x"), Json::array({nullptr}), Json(nullptr)}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    spit(tmp / "s.jsonl", c.text);
    EXPECT_EQ(read_session_log(tmp / "s.jsonl"), c.values);
  }
  TempDir tmp;
  EXPECT_TRUE(read_session_log(tmp / "missing.jsonl").empty());
}

TEST(SessionLog, RunsCutOffWithAnEarlierProcessAreShownEnded) {
  auto e = [](const char* kind, const char* id) { return Json{{"kind", kind}, {"event_id", id}, {"session", "s1"}}; };
  auto kinds = [](const std::vector<Json>& events) {
    std::string out;
    for (const auto& v : events) {
      if (!v.is_object()) {
        out += "? ";
        continue;
      }
      out += v.value("kind", "");
      if (v.contains("interrupted")) out += "(interrupted)";
      out += " ";
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Json> log;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"cut off at the end of the log",
       {e("user", "p:1"), e("run_start", "p:2"), e("step_start", "p:3"), e("tool_call", "p:4")},
       "user run_start step_start tool_call run_end(interrupted) "},
      {"closed before the first event of a later process",
       {e("user", "p:1"), e("run_start", "p:2"), e("step_start", "p:3"), e("user", "q:1"), e("run_start", "q:2"),
        e("run_end", "q:9")},
       "user run_start step_start run_end(interrupted) user run_start run_end "},
      {"a run of the same process starting again closes the earlier one",
       {e("run_start", "p:1"), e("run_start", "p:5"), e("run_end", "p:6")},
       "run_start run_end(interrupted) run_start run_end "},
      {"ended runs and stray lines stay as they are",
       {Json(7), e("run_start", "p:1"), e("run_end", "p:2"), e("queue", "q:1")}, "? run_start run_end queue "},
      {"a run of this process may still be running",
       {e("run_start", "p:1"), e("run_end", "p:2"), e("run_start", "me:1"), e("step_start", "me:2")},
       "run_start run_end run_start step_start "},
      {"a run without event ids is cut off too", {Json{{"kind", "run_start"}}}, "run_start run_end(interrupted) "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shown = close_interrupted_runs(c.log, "s1", "me");
    EXPECT_EQ(kinds(shown), c.shown);
    for (const auto& v : shown) {
      if (!v.is_object() || !v.contains("interrupted")) continue;
      // The page's end line for it reads "Прервано ошибкой"; nothing claims a time or an id.
      EXPECT_EQ(v, (Json{{"kind", "run_end"}, {"reason", "error"}, {"review", Json::array()}, {"session", "s1"},
                         {"interrupted", true}}));
    }
  }
}

TEST(SessionLogText, KeepsExactlyTheLinesTheStrictReaderTakes) {
  // Lines that must be dropped or kept just as the strict reader would, read without building values.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  const std::vector<std::string> lines = {
      R"({"kind":"user","event_id":"p:1","text":"привет"})",
      "\xEF\xBB\xBF{\"kind\":\"bom\"}",
      std::string("{\"kind\":\"nul\"}\0junk", 18),
      R"({"kind":"cut","text":"no end)",
      "{\"kind\":\"bad utf8 \xff\"}",
      R"({"kind":"lone","t":"\ud83d"})",
      R"({"kind":"pair","t":"\ud83d\ude00"})",
      deep_ok,
      too_deep,
      "  {\"kind\":\"spaced\"}  \r",
      "",
      "7",
      R"({"a":1} {"b":2})",
  };
  std::string log;
  for (const auto& l : lines) log += l + "\n";
  TempDir tmp;
  spit(tmp / "s.jsonl", log);
  auto strict = read_session_log(tmp / "s.jsonl");
  auto fast = Json::parse(session_log_text(log, "s", "me"));
  EXPECT_EQ(fast, Json(strict));
  EXPECT_EQ(fast.size(), 5u);  // user, pair, deep_ok, spaced, 7

  // A long log (its lines are checked on several threads) keeps the same lines in the same order.
  std::string long_log;
  std::size_t copies = 0;
  for (; long_log.size() < (9u << 20); ++copies) long_log += log + R"({"kind":"user","event_id":"p:)" + std::to_string(copies) + "\"}\n";
  spit(tmp / "long.jsonl", long_log);
  auto long_fast = Json::parse(session_log_text(long_log, "s", "me"));
  EXPECT_EQ(long_fast, Json(read_session_log(tmp / "long.jsonl")));
  EXPECT_EQ(long_fast.size(), copies * 6);
}

TEST(SessionLogText, ALaterKindOfAnotherTypeWinsAsInTheValue) {
  // The value keeps the later of two equal keys; so does the scan, also when the later one is not a text.
  const std::string log = R"({"kind":"run_start","kind":5,"event_id":"p:1"})" "\n";
  auto shown = Json::parse(session_log_text(log, "s", "me"));
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  const std::string started = R"({"kind":5,"kind":"run_start","event_id":"p:1"})" "\n";
  EXPECT_EQ(Json::parse(session_log_text(started, "s", "me")).size(), 2u) << "the run_start is open and closed";
}

TEST(DeltaEvents, WrittenDirectlyTheyReadAsTheValueWouldAndAreNeverLogged) {
  TempDir tmp;
  std::vector<std::string> texts;
  std::vector<Json> values;
  SessionEventWriter direct{tmp / "s.jsonl", "s1", [&](const Json& v, const std::string&) { values.push_back(v); },
                            [&](const std::string& t) { texts.push_back(t); }};
  SessionEventWriter as_values{tmp / "s.jsonl", "s1", [&](const Json& v, const std::string&) { values.push_back(v); }};
  for (std::string piece : {std::string("Привет, \"мир\"\n\t\\"), std::string(""), std::string("bad \xff byte"),
                            std::string("\x01")}) {
    append_delta_event(direct, "text_delta", piece);
    append_delta_event(as_values, "reasoning_delta", piece);
  }
  ASSERT_EQ(texts.size(), 4u);
  ASSERT_EQ(values.size(), 4u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Json parsed = Json::parse(texts[i]);
    EXPECT_EQ(json::dump(parsed), texts[i]) << "the keys stand as a built value writes them";
    // What the page got of the value: its written form (bad bytes replaced there too).
    Json expected = Json::parse(json::dump(values[i]));
    expected["kind"] = "text_delta";
    expected["event_id"] = parsed["event_id"];
    expected["ts"] = parsed["ts"];
    EXPECT_EQ(parsed, expected);
  }
  EXPECT_FALSE(stdfs::exists(tmp / "s.jsonl"));
}

TEST(ReadSessionLog, ReaderDuringAppendsSeesWholeLinesInOrder) {
  TempDir tmp;
  auto log = log_in(tmp.path(), "s");
  Recorded rec;
  auto writer = rec.writer(tmp.path(), "s");
  std::atomic<bool> done{false};
  std::thread run([&] {
    for (int i = 0; i < 400; ++i)
      append_session_event(writer, "assistant", Json{{"n", i}, {"text", std::string(500, 'x')}});
    done = true;
  });
  while (!done) {
    auto back = read_session_log(log);
    for (std::size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i]["n"], static_cast<int>(i));
  }
  run.join();
  EXPECT_EQ(read_session_log(log).size(), 400u);
}

TEST(SessionLog, ReadsTheWorkspaceLogOrNothing) {
  TempDir tmp;
  stdfs::create_directories(tmp / "ws" / ".kestrune" / "sessions");
  spit(tmp / "ws" / ".kestrune" / "sessions" / "s1.jsonl", "{\"a\":1}\n");
  config::Config c = config::default_config();
  c.workspace = (tmp / "ws").string();
  state::AppState st(tmp / "config.json", c);
  EXPECT_EQ(session_log(st, "s1"), (std::vector<Json>{Json{{"a", 1}}}));
  EXPECT_TRUE(session_log(st, "s2").empty());
  EXPECT_TRUE(session_log(st, "../sessions/s1").empty());

  st.config.with([](config::Config& cfg) { cfg.workspace.reset(); });
  EXPECT_TRUE(session_log(st, "s1").empty());
}

// The event ids of a log's lines, in file order; a line that does not parse is "?".
std::vector<std::string> logged_ids(const stdfs::path& log) {
  std::vector<std::string> ids;
  const std::string text = slurp(log);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const Json line = Json::parse(text.substr(start, end - start), nullptr, false);
    ids.push_back(line.is_discarded() ? "?" : line.value("event_id", "?"));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return ids;
}

// Waits until no line is held any more, as the background tries get to it; false after a minute.
bool held_lines_written() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (held_event_lines() > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A workspace on a small disk of its own that a case fills, and a session log in it.
class HeldLines : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    disk = fakes::SmallDisk::mount(stdfs::canonical(tmp.path()) / "disk", 1 << 20, &why);
    if (!disk) GTEST_SKIP() << why;
    ws = disk->folder() / "ws";
    stdfs::create_directories(sessions_dir(ws));
  }
  void TearDown() override {
    if (disk) disk->free();
    write_held_lines();
  }
  // An event too long for whatever room the log's last page has left: a full disk refuses it.
  std::string append(const SessionEventWriter& writer, const char* kind) {
    return append_session_event(writer, kind, Json{{"text", std::string(6000, 'x')}})["event_id"];
  }

  TempDir tmp;
  std::unique_ptr<fakes::SmallDisk> disk;
  stdfs::path ws;
  Recorded rec;
};

// A run ends while the disk is full, and a review outcome's own writer meets it too: their lines are
// held by the log, not by the writers that go, and once there is room again (with no run, no append)
// every event is in the log, in the order the page got them, none cut.
TEST_F(HeldLines, OutliveTheirRunAndGoInOnceThereIsRoomWithoutAnotherAppend) {
  std::vector<std::string> sent;
  {
    const SessionEventWriter run = rec.writer(ws, "s1");
    sent.push_back(append(run, "run_start"));
    sent.push_back(append(run, "assistant"));
    disk->fill();
    for (const char* kind : {"tool_call", "tool_result", "assistant", "run_end"}) sent.push_back(append(run, kind));
    const SessionEventWriter review = rec.writer(ws, "s1");
    sent.push_back(append(review, "reviewed"));
    EXPECT_EQ(held_event_lines(), 5u);
  }
  // The writers are gone; the lines are still held, and the log has only what went in.
  EXPECT_EQ(held_event_lines(), 5u);
  EXPECT_EQ(logged_ids(log_in(ws, "s1")), std::vector<std::string>(sent.begin(), sent.begin() + 2));
  disk->free();
  ASSERT_TRUE(held_lines_written());
  EXPECT_EQ(logged_ids(log_in(ws, "s1")), sent);
  EXPECT_EQ(slurp(log_in(ws, "s1")).back(), '\n');

  // Held again and then written by the log's next append, whichever writer makes it, before its own.
  disk->fill();
  sent.push_back(append(rec.writer(ws, "s1"), "user"));
  disk->free();
  sent.push_back(append(rec.writer(ws, "s1"), "run_start"));
  EXPECT_EQ(logged_ids(log_in(ws, "s1")), sent);
  EXPECT_TRUE(held_lines_written());
}

// The program ends while the disk is still full: the lines it could not write are said in the
// application log, noted beside the session's log, and at the next start the session's feed says how
// many events were lost, after the run they cut short (which reads as ended).
TEST_F(HeldLines, ThoseLostAtTheProgramsEndAreSaidThenAndInTheFeedAtTheNextStart) {
  kestrune::testing::ScopedEnv log_folder("TMPDIR", tmp.path().string());
  {
    const SessionEventWriter run = rec.writer(ws, "s1");
    append(run, "run_start");
    disk->fill();
    for (const char* kind : {"assistant", "tool_call", "run_end"}) append(run, kind);
    const SessionEventWriter other = rec.writer(ws, "s2");
    append(other, "user");
  }
  EXPECT_EQ(held_lines_at_exit(), 4u);
  EXPECT_EQ(held_event_lines(), 0u);
  const std::string app_log = slurp(tmp.path() / "kestrune2.log");
  EXPECT_NE(app_log.find("s1.jsonl: программа завершается, а места на диске так и нет: событий не записано: 3"),
            std::string::npos)
      << app_log;
  EXPECT_NE(app_log.find("s2.jsonl: программа завершается, а места на диске так и нет: событий не записано: 1"),
            std::string::npos)
      << app_log;
  std::set<std::string> notes;
  for (const auto& name : names_in(sessions_dir(ws)))
    if (name.find(".lost-") != std::string::npos) notes.insert(name.substr(0, name.rfind('-')));
  EXPECT_EQ(notes, (std::set<std::string>{"s1.jsonl.lost-3", "s2.jsonl.lost-1"}));
  EXPECT_EQ(logged_ids(log_in(ws, "s1")).size(), 1u);

  // The next start, with room again.
  disk->free();
  EXPECT_EQ(say_lost_events(ws), 2u);
  for (const auto& name : names_in(sessions_dir(ws))) EXPECT_EQ(name.find(".lost-"), std::string::npos) << name;
  const Json feed = Json::parse(session_log_text(slurp(log_in(ws, "s1")), "s1", "a later process"));
  // The run cut short reads as ended; this test's process wrote both its start and the note, so where
  // its end is placed is not what a real next start shows (there the note follows it).
  ASSERT_EQ(feed.size(), 3u) << feed.dump();
  EXPECT_EQ(feed[0]["kind"], "run_start");
  std::size_t ends = 0, notes_said = 0;
  for (const auto& e : feed) {
    if (e["kind"] == "run_end" && e.value("interrupted", false)) ++ends;
    if (e["kind"] == "error" &&
        e["message"] ==
            "События сессии (3) не записаны в журнал: когда программа завершилась, на диске не было для них места.")
      ++notes_said;
  }
  EXPECT_EQ(ends, 1u) << feed.dump();
  EXPECT_EQ(notes_said, 1u) << feed.dump();
  EXPECT_EQ(say_lost_events(ws), 0u);
}

// Waits until `done` holds, as the background tries get to it; false after a minute.
bool comes_true(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The names in the sessions folder of `ws` that begin with `start`.
std::vector<std::string> entries_starting(const stdfs::path& ws, const std::string& start) {
  std::vector<std::string> found;
  for (const auto& name : names_in(sessions_dir(ws)))
    if (name.starts_with(start)) found.push_back(name);
  return found;
}

// While lines are held, a note stands beside the log, and the registry knows the log; once they are
// written, the note goes and the registry forgets the log as soon as no writer has it. A session that
// is deleted drops its held lines and its note: room found later writes nothing back.
TEST_F(HeldLines, AreNotedWhileHeldForgottenOnceWrittenAndDroppedWithTheirSession) {
  // What earlier cases left to the background tries is let go first.
  comes_true([] { return known_event_logs() == 0; });
  const std::size_t known = known_event_logs();
  {
    const SessionEventWriter run = rec.writer(ws, "s1");
    append(run, "run_start");
    EXPECT_EQ(known_event_logs(), known + 1);
  }
  EXPECT_EQ(known_event_logs(), known);

  const std::string note = "s1.jsonl.held-" + event_id_prefix();
  {
    const SessionEventWriter run = rec.writer(ws, "s1");
    disk->fill();
    append(run, "assistant");
    append(run, "run_end");
  }
  EXPECT_EQ(entries_starting(ws, "s1.jsonl.held-"), std::vector<std::string>{note});
  EXPECT_EQ(known_event_logs(), known + 1);
  disk->free();
  ASSERT_TRUE(held_lines_written());
  EXPECT_EQ(logged_ids(log_in(ws, "s1")).size(), 3u);
  EXPECT_TRUE(entries_starting(ws, "s1.jsonl.held-").empty());
  EXPECT_TRUE(comes_true([&] { return known_event_logs() == known; }));

  // Held again, then the session goes.
  {
    const SessionEventWriter run = rec.writer(ws, "s2");
    append(run, "run_start");
    disk->fill();
    for (const char* kind : {"assistant", "tool_call", "run_end"}) append(run, kind);
  }
  fs::Fd sessions(::open(sessions_dir(ws).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(sessions);
  EXPECT_EQ(drop_held_lines(sessions.get(), "s2.jsonl"), 3u);
  EXPECT_EQ(drop_held_lines(sessions.get(), "s2.jsonl"), 0u);
  EXPECT_EQ(held_event_lines(), 0u);
  EXPECT_TRUE(entries_starting(ws, "s2.jsonl.held-").empty());
  ASSERT_EQ(::unlinkat(sessions.get(), "s2.jsonl", 0), 0);
  disk->free();
  EXPECT_EQ(write_held_lines(), 0u);
  EXPECT_EQ(held_lines_at_exit(), 0u);
  EXPECT_TRUE(entries_starting(ws, "s2").empty());
  EXPECT_TRUE(comes_true([&] { return known_event_logs() == known; }));
}

// A process killed while lines were held leaves its note: the next start says it in that session's
// feed. A note of a session deleted since (no session file, no log) only goes, and the process's own
// note stays for it to settle.
TEST(HeldNotes, OfAnEarlierProcessAreSaidAtStartUnlessTheSessionIsGone) {
  TempDir tmp;
  const stdfs::path ws = tmp.path() / "ws";
  const stdfs::path sessions = sessions_dir(ws);
  stdfs::create_directories(sessions);
  Recorded rec;
  append_session_event(rec.writer(ws, "s1"), "run_start", Json::object());
  spit(sessions / "s1.jsonl.held-1767340800000-4242", "");
  spit(sessions / "s2.jsonl.held-1767340800000-4242", "");
  spit(sessions / ("s3.jsonl.held-" + event_id_prefix()), "");
  spit(sessions / "s3.jsonl", "");
  EXPECT_EQ(say_lost_events(ws), 1u);
  const auto events = read_session_log(log_in(ws, "s1"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["kind"], "error");
  EXPECT_EQ(
      events[1]["message"],
      "События сессии не записаны в журнал: программа была прервана, пока на диске не было для них места.");
  EXPECT_EQ(names_in(sessions),
            (std::set<std::string>{"s1.jsonl", "s3.jsonl", "s3.jsonl.held-" + event_id_prefix()}));
}

}  // namespace
}  // namespace kestrune::session
