// Agent runs against the real program and a fake model provider: what the page sees, what the log
// and the session file keep, how a run ends, and what stop, queue, redirect and failures do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::delta_chunk;
using fakes::done_frame;
using fakes::frame;

// Collects each event's kind in arrival order, so one vector comparison checks both which events
// came and their order.
std::vector<std::string> kinds_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["kind"]);
  return out;
}

// The sequence number after the colon of an event id.
std::uint64_t event_number(const Json& e) {
  // The part after the first colon is parsed as the number, e.g. "s:42" gives 42. With no colon,
  // find gives npos, npos + 1 wraps to 0, and the whole id is parsed.
  std::string id = e["event_id"];
  return std::stoull(id.substr(id.find(':') + 1));
}

// A reply that streams reasoning, then text in two pieces, then usage.
fakes::Reply reasoning_and_text(const std::string& reasoning, const std::string& a, const std::string& b) {
  // The finish reason "stop" rides on the second text piece, before the usage frame. The test
  // below reads the 100 back as prompt_tokens on the assistant event.
  return fakes::stream({frame(delta_chunk({{"reasoning_content", reasoning}})),
                        frame(delta_chunk({{"content", a}})), frame(delta_chunk({{"content", b}}, "stop")),
                        frame(fakes::usage_chunk(100, 2)), done_frame()});
}

// A long answer, one piece every 100 ms, that waits after its first piece until `hold` is released
// (or the server stops): a test that stops, redirects or breaks something while it streams does so
// before it ends however slow the machine is.
fakes::Reply slow_text(const std::shared_ptr<fakes::Hold>& hold, int pieces = 60) {
  // Sixty pieces at 100 ms take about six seconds once released. Every test that uses this answer
  // acts while it is still streaming.
  std::vector<std::string> frames;
  for (int i = 0; i < pieces; ++i) frames.push_back(frame(delta_chunk({{"content", "слово "}})));
  frames.push_back(frame(delta_chunk(Json::object(), "stop")));
  frames.push_back(done_frame());
  // held(hold, 1) pauses the stream after its first piece. A text_delta is then seen before any
  // release.
  return fakes::stream(frames).slow(100ms).held(hold, 1);
}

// Each test calls start() before anything else. session_, the log and session-file paths, and the
// event stream all exist only after it.
class AgentRun : public ::testing::Test {
 protected:
  // An empty base_url points the program at this fixture's fake server. Passing another address
  // lets a test aim at a port nothing listens on.
  void start(Json extra = Json::object(), std::string base_url = "") {
    // The workspace folder must exist before model_config names it and the program starts in it.
    stdfs::create_directories(ws_);
    Json config = model_config(base_url.empty() ? server_.base_url() : base_url, ws_, extra);
    LaunchOptions options;
    options.config_text = config.dump();
    options.env["KESTRUNE_TEST_RETRY_UNIT_MS"] = "20";
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    // Waiting for ready before reading the status keeps the session id from being asked of a
    // program still starting.
    ASSERT_TRUE(events_->wait_ready());
    // The session id read once here names the .jsonl log and .json session file the helpers below
    // read.
    session_ = app_->invoke("get_status").value["session"];
  }

  // Attachments default to an empty array, so the request always carries the key. The envelope's
  // value says whether the message ran or was queued.
  Envelope run(const std::string& task, const std::string& mode = "agent", Json attachments = Json::array()) {
    return app_->invoke("agent_run", {{"task", task}, {"attachments", attachments}, {"mode", mode}});
  }

  // The "agent" events seen so far.
  std::vector<Json> agent_events(int wait_ms = 0, std::size_t at_least = 0) {
    // Only frames whose event is "agent" count; their data is parsed as JSON. Other frame kinds on
    // the stream are skipped.
    std::vector<Json> out;
    for (const auto& f : events_->wait_frames(at_least, wait_ms)) {
      if (f.event == "agent") out.push_back(Json::parse(f.data));
    }
    return out;
  }

  // Waits until `count` run_end events have arrived; gives every agent event.
  std::vector<Json> wait_run_ends(std::size_t count = 1, int timeout_ms = kPatienceMs) {
    // Events accumulate on the stream across runs, so a second run is awaited with count 2, not 1.
    return events_->wait_run_ends(count, timeout_ms);
  }

  // Waits until an agent event of that kind has arrived.
  bool wait_kind(const std::string& kind, int timeout_ms = kPatienceMs) {
    // Polls until the deadline, asking each time for one frame more than already seen, with a 50
    // ms wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t frames = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = events_->wait_frames(frames + 1, 50);
      frames = all.size();
      // All frames are rescanned from the start on each pass. A kind that arrived before this call
      // was made still counts.
      for (const auto& f : all) {
        if (f.event == "agent" && Json::parse(f.data)["kind"] == kind) return true;
      }
    }
    // False only once the deadline passes with no such event; callers assert on it.
    return false;
  }

  Json status() { return app_->invoke("get_status").value; }
  stdfs::path sessions() const { return ws_ / ".kestrune" / "sessions"; }
  // The log holds one JSON event per line under the session's id, as read_log parses it.
  std::vector<Json> log() const { return read_log(sessions() / (session_ + ".jsonl")); }
  Json session_file() const { return Json::parse(read_text(sessions() / (session_ + ".json"))); }
  // Every request the fake server received on the chat path, in order; tests count model calls
  // with it.
  std::vector<fakes::RecordedRequest> chats() const { return server_.requests_to(fakes::kChatPath); }

  // Searches from the end and returns a pointer into `events`. The pointer is null when the kind
  // is absent, and it is valid only while that vector lives.
  static const Json* last_of(const std::vector<Json>& events, const std::string& kind) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if ((*it)["kind"] == kind) return &*it;
    }
    return nullptr;
  }

  // Members are destroyed in reverse order: events_ goes before app_, and app_ before tmp_ and
  // server_. The program stops while its workspace and the fake provider still exist.
  fakes::ChatServer server_;
  TempDir tmp_;
  // Initialised from tmp_, which is declared above it and so already constructed.
  stdfs::path ws_ = tmp_.path() / "ws";
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::string session_;
};

// Keeps only run_end events, for tests where two runs share one stream.
std::vector<Json> run_ends_in(const std::vector<Json>& events) {
  std::vector<Json> ends;
  for (const auto& e : events) {
    if (e["kind"] == "run_end") ends.push_back(e);
  }
  return ends;
}

TEST_F(AgentRun, StreamsTheAnswerLogsItAndSavesTheConversation) {
  start();
  server_.push_chat(reasoning_and_text("думаю", "При", "вет"));
  auto r = run("Поздоровайся", "agent", Json::array({"inbox/a.txt"}));
  ASSERT_TRUE(r.ok) << r.error;
  // Nothing is running yet, so the message starts a run instead of joining a queue.
  EXPECT_EQ(r.value, Json({{"queued", false}}));
  auto events = wait_run_ends();

  // Indices used below follow this order: 0 user, 1 run_start, 2 step_start, 3 reasoning_delta, 4
  // and 5 text_delta, 6 assistant, 7 run_end.
  EXPECT_EQ(kinds_of(events), (std::vector<std::string>{"user", "run_start", "step_start", "reasoning_delta",
                                                        "text_delta", "text_delta", "assistant", "run_end"}));
  // The page gets them in the order they were made.
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_LT(event_number(events[i - 1]), event_number(events[i]));
  for (const auto& e : events) EXPECT_EQ(e["session"], session_);
  EXPECT_EQ(events[0]["text"], "Поздоровайся");
  EXPECT_EQ(events[0]["attachments"], Json::array({"inbox/a.txt"}));
  EXPECT_EQ(events[1]["provider"], "openai");
  EXPECT_EQ(events[1]["model"], "m");
  {
    // Without a platform credential there is no web_search or media; python depends on the machine.
    Json tools = Json::array();
    // Every tool but python is compared in order, since python's presence varies with the machine.
    for (const auto& t : events[1]["tools"])
      if (t != "python") tools.push_back(t);
    EXPECT_EQ(tools, Json::array({"list", "read", "glob", "grep", "write", "edit", "delete", "skill", "browser",
                                  "browser_js", "memory"}));
  }
  EXPECT_EQ(events[1]["mode"], "agent");
  EXPECT_EQ(events[2]["step"], 1);
  EXPECT_EQ(events[2]["context_window"], 32768);
  // 28672 is 32768 minus 4096, the window less one eighth.
  EXPECT_EQ(events[2]["compaction_threshold"], 28672);
  EXPECT_EQ(events[3]["text"], "думаю");
  const Json& assistant = events[6];
  EXPECT_EQ(assistant["text"], "Привет");
  EXPECT_EQ(assistant["reasoning"], "думаю");
  EXPECT_EQ(assistant["finish"], "stop");
  // The answer finished with "stop" and no tool calls, so the run ends after a single step with
  // reason "done".
  EXPECT_EQ(assistant["tool_calls"], 0);
  EXPECT_EQ(assistant["usage"]["prompt_tokens"], 100);
  EXPECT_EQ(events[7]["reason"], "done");
  EXPECT_EQ(events[7]["review"], Json::array());
  EXPECT_EQ(events[7]["files"], Json::array());

  // The log holds every event but the deltas, exactly as sent.
  auto logged = log();
  // Both reasoning_delta and text_delta end in "_delta", so the log should hold six of the eight
  // events.
  std::vector<Json> expected;
  for (const auto& e : events) {
    if (!std::string(e["kind"]).ends_with("_delta")) expected.push_back(e);
  }
  EXPECT_EQ(logged, expected);
  // The session_log command returns the same list the file holds.
  auto via_command = app_->invoke("session_log", {{"id", session_}});
  EXPECT_EQ(via_command.value, Json(expected));

  // The session file holds the conversation: the user's message with its attachment, the answer.
  Json file = session_file();
  EXPECT_EQ(file["title"], "Поздоровайся");
  // The attachment is folded into the stored user text as a trailing line, not kept as a separate
  // field.
  EXPECT_EQ(file["messages"],
            Json::array({{{"content", "Поздоровайся\n\nПриложенные файлы (в рабочей папке): inbox/a.txt"},
                          {"role", "user"}},
                         {{"content", "Привет"}, {"role", "assistant"}}}));

  // The request: a system prompt for Linux, then the conversation.
  auto requests = chats();
  ASSERT_EQ(requests.size(), 1u);
  Json body = requests[0].json();
  EXPECT_EQ(body["model"], "m");
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_NE(std::string(body["messages"][0]["content"]).find("- OS: Linux\n"), std::string::npos);
  EXPECT_EQ(body["messages"][1]["role"], "user");
  ASSERT_TRUE(body.contains("tools"));
  // The request's tool definitions follow run_start's tool list one for one, in the same order.
  ASSERT_EQ(body["tools"].size(), events[1]["tools"].size());
  for (std::size_t i = 0; i < body["tools"].size(); ++i)
    EXPECT_EQ(body["tools"][i]["function"]["name"], events[1]["tools"][i]);

  Json st = status();
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["running_sessions"], Json::array());
  // The mode of the run just made is the one the status reports afterwards.
  EXPECT_EQ(st["config"]["mode"], "agent");
}

// What a prepared workspace and a connected repository plant where the system prompt takes its
// sources from: the text of a file elsewhere never reaches the model, a FIFO does not hold the run up,
// and each source left out is named in the application log.
TEST_F(AgentRun, PlantedPromptSourcesStayOutOfTheRequest) {
  // The secret lies outside the workspace and the repository. Only links planted inside lead to
  // it.
  const stdfs::path outside = tmp_.path() / "outside" / "id_rsa", repo = tmp_.path() / "repo";
  write_text(outside, "- СЕКРЕТ-ИЗВНЕ\n");
  stdfs::create_directories(ws_ / ".kestrune");
  // The workspace memory file is a link to the secret.
  stdfs::create_symlink(outside, ws_ / ".kestrune" / "memory.md");
  // A FIFO has no writer here, so a blocking open for reading would wait forever. The run
  // finishing at all shows the source was not opened that way.
  ASSERT_EQ(::mkfifo((ws_ / ".kestrune" / "USER.md").c_str(), 0600), 0);
  stdfs::create_directories(repo);
  // A relative link that climbs out of the repository to the same secret.
  stdfs::create_symlink("../outside/id_rsa", repo / "AGENTS.md");
  start({{"project_folders", Json::array({{{"id", "repo"}, {"path", repo.string()}}})}});

  server_.push_chat(reasoning_and_text("думаю", "О", "к"));
  auto r = run("Привет");
  ASSERT_TRUE(r.ok) << r.error;
  auto events = wait_run_ends();
  const Json* end = last_of(events, "run_end");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ((*end)["reason"], "done");
  auto requests = chats();
  ASSERT_EQ(requests.size(), 1u);
  const std::string system = requests[0].json()["messages"][0]["content"];
  EXPECT_EQ(system.find("СЕКРЕТ"), std::string::npos) << system;
  // The project itself is still announced in the prompt by its files path, only its AGENTS.md is
  // missing.
  EXPECT_NE(system.find("## Project repo\nFiles: @projects/repo/\n"), std::string::npos);
  EXPECT_EQ(status()["memory"]["workspace"], 0);
  // The secret's content is unchanged after the run.
  EXPECT_EQ(read_text(outside), "- СЕКРЕТ-ИЗВНЕ\n");

  const stdfs::path app_log = app_->tmp() / "kestrune2.log";
  for (const std::string line :
       {"не прочитано (ссылка): файл памяти ", "не прочитано (не обычный файл): источник системного промпта ",
        "не прочитано (ведёт за пределы своей папки): AGENTS.md проекта "}) {
    // The application log is polled, so the check holds whenever the line lands. Each of the three
    // sources must get its own line.
    EXPECT_TRUE(eventually([&] { return read_text(app_log).find(line) != std::string::npos; })) << line;
  }
}

TEST_F(AgentRun, EndReasons) {
  // One table row per end reason. Each row gets a fresh program with its own max_steps, and only
  // the replies it lists.
  struct Case {
    const char* name;
    std::vector<fakes::Reply> replies;
    int max_steps;
    std::string reason;
    std::string error;  // the error event's message, empty when there is none
  };
  std::vector<Case> cases = {
      {"done", {fakes::text_reply("готово")}, 5, "done", ""},
      {"empty", {fakes::text_reply("  \n")}, 5, "empty", ""},
      {"length",
       {fakes::stream({frame(delta_chunk({{"content", "обрез"}})),
                       frame(delta_chunk(Json::object(), "length")), done_frame()})},
       5,
       "length",
       ""},
      {"max_steps",
       {fakes::tool_call_reply({{"c1", "list", R"({"path":"."})"}}, "Смотрю папку.")},
       1,
       "max_steps",
       ""},
      {"error",
       {fakes::error_reply(400, R"({"error":{"message":"bad model"}})")},
       5,
       "error",
       R"(HTTP 400: {"error":{"message":"bad model"}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"max_steps", c.max_steps}});
    for (auto& reply : c.replies) server_.push_chat(reply.cut(7));
    ASSERT_TRUE(run("задача").ok);
    auto events = wait_run_ends();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["kind"], "run_end");
    EXPECT_EQ(events.back()["reason"], c.reason);
    const Json* error = last_of(events, "error");
    if (c.error.empty()) {
      EXPECT_EQ(error, nullptr);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ((*error)["message"], c.error);
    }
    EXPECT_EQ(status()["running_sessions"], Json::array());
    // The session log also ends with run_end, whatever the reason.
    EXPECT_EQ(log().back()["kind"], "run_end");
    // The stream goes before the program it reads from. Requests are cleared so the next row
    // counts only its own.
    events_.reset();
    app_.reset();
    server_.clear_requests();
  }
}

TEST_F(AgentRun, BadArgumentsAndAnUnknownToolAreAnsweredAndTheConversationStaysWhole) {
  start({{"max_steps", 1}});
  // c1's arguments are cut short, so they are not valid JSON. c2 names a tool that does not exist
  // and has empty arguments.
  server_.push_chat(
      fakes::tool_call_reply({{"c1", "list", R"({"path":".")"}, {"c2", "nosuch", ""}}, "Смотрю."));
  ASSERT_TRUE(run("что в папке?").ok);
  auto events = wait_run_ends();
  // With max_steps 1 the run ends after both tool results, with no second model step.
  EXPECT_EQ(kinds_of(events),
            (std::vector<std::string>{"user", "run_start", "step_start", "text_delta", "assistant",
                                      "tool_call", "tool_result", "tool_call", "tool_result", "run_end"}));
  EXPECT_EQ(events[4]["tool_calls"], 2);
  EXPECT_EQ(events[5]["args"], R"({"path":".")");  // not JSON: shown as its text
  EXPECT_TRUE(std::string(events[6]["output"]).starts_with("аргументы не являются JSON ("));
  // Empty arguments are shown as an empty object.
  EXPECT_EQ(events[7]["args"], Json::object());
  EXPECT_EQ(events[8]["output"], "нет инструмента `nosuch`");
  EXPECT_EQ(events[8]["ok"], false);
  // An unknown tool runs nothing, hence 0 ms.
  EXPECT_EQ(events[8]["ms"], 0);
  Json messages = session_file()["messages"];
  // user, the assistant with two calls, and one tool message for each call. Even failed calls get
  // an answer, so every tool_call_id is matched.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]["tool_calls"].size(), 2u);
  EXPECT_EQ(messages[2]["tool_call_id"], "c1");
  EXPECT_EQ(messages[3],
            Json({{"content", "нет инструмента `nosuch`"}, {"role", "tool"}, {"tool_call_id", "c2"}}));
}

TEST_F(AgentRun, StopEndsTheRunWithinASlice) {
  start();
  // Never released: the answer is still streaming whenever the stop comes.
  auto hold = std::make_shared<fakes::Hold>();
  server_.push_chat(slow_text(hold));
  ASSERT_TRUE(run("длинный ответ").ok);
  ASSERT_TRUE(wait_kind("text_delta"));
  // Time is measured from the stop request to the run_end.
  auto asked = std::chrono::steady_clock::now();
  auto r = app_->invoke("agent_stop", {{"session", nullptr}});
  ASSERT_TRUE(r.ok) << r.error;
  auto events = wait_run_ends();
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, 1000ms);
  EXPECT_EQ(events.back()["reason"], "stopped");
  EXPECT_EQ(last_of(events, "error"), nullptr);
  const Json* assistant = last_of(events, "assistant");
  ASSERT_NE(assistant, nullptr);
  EXPECT_EQ((*assistant)["finish"], "stopped");
  // The stream was cut before its usage frame, so the assistant event has no usage.
  EXPECT_FALSE(assistant->contains("usage"));
  EXPECT_TRUE(std::string((*assistant)["text"]).starts_with("слово"));
  EXPECT_EQ(status()["running_sessions"], Json::array());
  // What streamed before the stop is kept as the answer.
  Json messages = session_file()["messages"];
  // The partial answer is saved next to the user's message.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["role"], "assistant");
}

TEST_F(AgentRun, AMessageWhileRunningIsQueuedAndDeliveredAtTheNextStep) {
  start();
  auto hold = std::make_shared<fakes::Hold>();
  // Without a count the whole tool-call reply waits at the hold. The first run is still in its
  // first step when the second message arrives.
  server_.push_chat(fakes::tool_call_reply({{"c1", "list", "{}"}}, "Смотрю.").held(hold));
  server_.push_chat(fakes::text_reply("учёл"));
  ASSERT_TRUE(run("первое", "agent").ok);
  ASSERT_TRUE(hold->wait_reached());
  // The second message is queued in plan mode while the first run keeps its own mode.
  auto queued = run("второе", "plan");
  ASSERT_TRUE(queued.ok) << queued.error;
  EXPECT_EQ(queued.value["queued"], true);
  ASSERT_EQ(queued.value["queue"].size(), 1u);
  EXPECT_EQ(queued.value["queue"][0]["text"], "второе");
  EXPECT_EQ(queued.value["queue"][0]["mode"], "plan");
  EXPECT_EQ(status()["queue"].size(), 1u);
  EXPECT_EQ(status()["config"]["mode"], "agent");  // a queued message does not change the mode
  hold->release();

  auto events = wait_run_ends();
  EXPECT_EQ(events.back()["reason"], "done");
  std::vector<std::string> kinds = kinds_of(events);
  // Starts the search past index 2, the first step_start, to find the second step.
  auto step2 = std::find(kinds.begin() + 3, kinds.end(), "step_start");
  ASSERT_NE(step2, kinds.end());
  // The delivery comes before the second step: one user event with steer, then the queue.
  EXPECT_EQ(*(step2 - 2), "user");
  EXPECT_EQ(*(step2 - 1), "queue");
  // The user event two places before the second step_start is the delivered message.
  const Json& delivered = events[step2 - kinds.begin() - 2];
  EXPECT_EQ(delivered["text"], "второе");
  EXPECT_EQ(delivered["steer"], true);
  auto requests = chats();
  ASSERT_EQ(requests.size(), 2u);
  Json messages = requests[1].json()["messages"];
  std::string last_user = messages.back()["content"];
  // The delivered message reaches the model wrapped in markers, with the text on its own line.
  EXPECT_TRUE(last_user.starts_with("[СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ ВО ВРЕМЯ РАБОТЫ — "));
  EXPECT_TRUE(last_user.ends_with("\nвторое\n[/СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ ВО ВРЕМЯ РАБОТЫ]"));
  // The queue is empty once its message is delivered.
  EXPECT_EQ(status()["queue"], Json::array());
}

TEST_F(AgentRun, AMessageLeftWhenTheRunEndsStartsTheFollowUp) {
  start();
  auto hold = std::make_shared<fakes::Hold>();
  // Eight pieces, so the first run ends soon after release while the second message still waits.
  server_.push_chat(slow_text(hold, 8));
  server_.push_chat(fakes::text_reply("второй ответ"));
  ASSERT_TRUE(run("первое").ok);
  ASSERT_TRUE(wait_kind("text_delta"));
  ASSERT_EQ(run("второе", "auto").value["queued"], true);
  hold->release();
  // Two run_ends: the first run and the follow-up the leftover message starts.
  auto events = wait_run_ends(2);
  std::vector<Json> ends = run_ends_in(events);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0]["reason"], "done");
  EXPECT_EQ(ends[1]["reason"], "done");
  // The follow-up starts from the message itself, not wrapped, in its own mode.
  const Json* second_start = last_of(events, "run_start");
  EXPECT_EQ((*second_start)["mode"], "auto");
  Json messages = session_file()["messages"];
  // user, assistant, the second user message stored as typed, and the second answer.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2], Json({{"content", "второе"}, {"role", "user"}}));
  EXPECT_EQ(status()["running_sessions"], Json::array());
}

TEST_F(AgentRun, RedirectAbandonsTheRequestAndDeliversAtOnce) {
  start();
  // Never released: the run can only end by abandoning the first answer, not by reading it whole.
  auto hold = std::make_shared<fakes::Hold>();
  server_.push_chat(slow_text(hold));
  server_.push_chat(fakes::text_reply("понял"));
  ASSERT_TRUE(run("первое").ok);
  ASSERT_TRUE(wait_kind("text_delta"));
  auto queued = run("сделай иначе");
  ASSERT_TRUE(queued.ok);
  // The queued message's id is what queue_redirect takes.
  std::string id = queued.value["queue"][0]["id"];
  auto r = app_->invoke("queue_redirect", {{"id", id}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value[0]["steer"], true);
  auto events = wait_run_ends();
  EXPECT_EQ(events.back()["reason"], "done");
  auto kinds = kinds_of(events);
  // Expected order: the abandoned answer with finish "redirect", the delivered user message, the
  // queue update, the redirected notice, then step 2.
  auto redirected = std::find(kinds.begin(), kinds.end(), "redirected");
  ASSERT_NE(redirected, kinds.end());
  EXPECT_EQ(*(redirected - 1), "queue");
  EXPECT_EQ(*(redirected - 2), "user");
  EXPECT_EQ(*(redirected - 3), "assistant");
  EXPECT_EQ(events[redirected - kinds.begin() - 3]["finish"], "redirect");
  EXPECT_EQ(events[redirected - kinds.begin()]["text"], "Сообщение доставлено: запрос к модели перезапущен");
  EXPECT_EQ(*(redirected + 1), "step_start");
  EXPECT_EQ(events[redirected - kinds.begin() + 1]["step"], 2);
  // Two requests: the abandoned one and the one made after the redirect.
  ASSERT_EQ(chats().size(), 2u);
  std::string delivered = chats()[1].json()["messages"].back()["content"];
  // The redirected message is wrapped as in a steer, so its text sits between newlines.
  EXPECT_NE(delivered.find("\nсделай иначе\n"), std::string::npos);
}

TEST_F(AgentRun, ServerErrorsAreRetriedTwiceThenFail) {
  start();
  server_.push_chat(fakes::error_reply(500, "boom"));
  server_.push_chat(fakes::error_reply(503, "busy"));
  server_.push_chat(fakes::text_reply("всё же ответ"));
  ASSERT_TRUE(run("раз").ok);
  auto events = wait_run_ends();
  EXPECT_EQ(events.back()["reason"], "done");
  std::vector<Json> retries;
  for (const auto& e : events) {
    if (e["kind"] == "retry") retries.push_back(e);
  }
  // Two failures then success gives exactly two retry events, numbered 1 and 2.
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0]["attempt"], 1);
  EXPECT_EQ(retries[0]["message"], "HTTP 500: boom");
  EXPECT_EQ(retries[1]["attempt"], 2);
  EXPECT_EQ(retries[1]["message"], "HTTP 503: busy");

  // Three failures in a row: two retries are used up and the third answer ends the run.
  server_.push_chat(fakes::error_reply(500, "a"));
  server_.push_chat(fakes::error_reply(500, "b"));
  server_.push_chat(fakes::error_reply(502, "c"));
  ASSERT_TRUE(run("два").ok);
  // Events accumulate across both runs, so the second run is awaited as the second run_end.
  events = wait_run_ends(2);
  EXPECT_EQ(events.back()["reason"], "error");
  EXPECT_EQ((*last_of(events, "error"))["message"], "HTTP 502: c");
}

TEST_F(AgentRun, ARefusedConnectionIsRetriedAndADroppedStreamIsNot) {
  // A free port with nothing listening: the connection is refused on every attempt.
  start(Json::object(), "http://127.0.0.1:" + std::to_string(free_port()) + "/v1");
  ASSERT_TRUE(run("раз").ok);
  auto events = wait_run_ends();
  EXPECT_EQ(events.back()["reason"], "error");
  std::size_t retries = 0;
  for (const auto& e : events) retries += e["kind"] == "retry";
  EXPECT_EQ(retries, 2u);
  EXPECT_TRUE(std::string((*last_of(events, "error"))["message"]).starts_with("сеть: "));
  events_.reset();
  app_.reset();

  start();
  // The stream breaks after one piece with no finish or done frame.
  auto dropped = fakes::stream({frame(delta_chunk({{"content", "нача"}}))});
  dropped.drop = true;
  server_.push_chat(dropped);
  ASSERT_TRUE(run("два").ok);
  events = wait_run_ends();
  EXPECT_EQ(events.back()["reason"], "error");
  // A stream that broke after starting is not retried.
  for (const auto& e : events) EXPECT_NE(e["kind"], "retry");
  EXPECT_TRUE(std::string((*last_of(events, "error"))["message"]).starts_with("обрыв потока: "));
  // The partial text is still kept as the assistant's message.
  EXPECT_EQ(session_file()["messages"].back(), Json({{"content", "нача"}, {"role", "assistant"}}));
}

TEST_F(AgentRun, AContextOverflowIsRecoveredOnceAStep) {
  start();
  const std::string overflow =
      R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})";
  // The forced compaction needs an earlier long answer to summarise (one more request).
  auto long_answer = [] {
    // 18000 characters give the later forced compaction something to summarise.
    return fakes::stream({frame(delta_chunk({{"content", std::string(18000, 'x')}}, "stop")), done_frame()});
  };
  server_.push_chat(long_answer());
  ASSERT_TRUE(run("ноль").ok);
  wait_run_ends();
  // overflow, then the summary request, then the retried step. The step succeeds without a retry
  // event.
  server_.push_chat(fakes::error_reply(400, overflow));
  server_.push_chat(fakes::text_reply("сводка"));
  server_.push_chat(fakes::text_reply("уместилось"));
  ASSERT_TRUE(run("раз").ok);
  auto events = wait_run_ends(2);
  EXPECT_EQ(events.back()["reason"], "done");
  EXPECT_EQ(last_of(events, "retry"), nullptr);
  // The first run's one request plus overflow, summary and the successful retry make four.
  EXPECT_EQ(chats().size(), 4u);

  server_.push_chat(long_answer());
  ASSERT_TRUE(run("ещё").ok);
  wait_run_ends(3);
  server_.push_chat(fakes::error_reply(400, overflow));
  server_.push_chat(fakes::text_reply("сводка"));
  // A second overflow in the same step is not recovered again and ends the run with that error.
  server_.push_chat(fakes::error_reply(400, overflow));
  ASSERT_TRUE(run("два").ok);
  events = wait_run_ends(4);
  EXPECT_EQ(events.back()["reason"], "error");
  EXPECT_EQ((*last_of(events, "error"))["message"], "HTTP 400: " + overflow);
}

// Nothing of such a run could be written: it is refused before it starts, with the folder's place, and
// the message stays with the page.
TEST_F(AgentRun, ARunThatCannotSaveIsRefusedBeforeItStartsAndLeavesNothingRunning) {
  start();
  stdfs::create_directories(ws_ / ".kestrune");
  stdfs::remove_all(sessions());
  // A plain file where the sessions folder belongs makes every session save impossible.
  std::ofstream(sessions()) << "a file where the sessions folder should be";
  auto refused = run("раз");
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error.starts_with("Служебная папка .kestrune: «" + sessions().string() + "»")) << refused.error;
  EXPECT_EQ(status()["running_sessions"], Json::array());
  // Refused before any model request.
  EXPECT_TRUE(chats().empty());
}

// Makes writes below `folder` fail as on a full disk (the --test-hooks route), or none with null.
void fill_disk(Kestrune& app, const Json& folder) {
  // A test-only route of the program, authenticated like other calls; a null folder turns the
  // failure off.
  auto res = app.client().Post("/__test/full_disk", app.auth(), Json{{"folder", folder}}.dump(), "application/json");
  ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
}

// A run that ends before its user message is in the session file hands the message back on its
// run_end, whatever stopped it; the page would otherwise have emptied its composer for nothing.
TEST_F(AgentRun, ARunThatCouldNotStoreItsMessageGivesItBack) {
  struct Case {
    const char* name;
    std::function<void()> break_store;
    std::string error;  // the error event's message, when it is known beforehand
  };
  // The message names the workspace folder and tells the user to free space.
  const std::vector<Case> cases = {
      {"a full disk", [this] { fill_disk(*app_, ws_.string()); },
       "На диске нет места (os error 28): не удалось записать в рабочую папку «" + ws_.string() +
           "». Освободите место на этом диске и повторите."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh program and an empty workspace for each row, so no stored session from an earlier
    // row remains.
    events_.reset();
    app_.reset();
    stdfs::remove_all(ws_);
    start();
    c.break_store();
    ASSERT_TRUE(run("Посчитай итоги", "agent", Json::array({"inbox/a.csv"})).ok);
    auto events = wait_run_ends();
    // No user event: the message never got into the session. Only the error and the end are sent.
    ASSERT_EQ(kinds_of(events), (std::vector<std::string>{"error", "run_end"}));
    if (!c.error.empty()) {
      EXPECT_EQ(events[0]["message"], c.error);
    }
    EXPECT_EQ(events[1]["reason"], "error");
    // The text and attachments come back just as sent, for the page to restore.
    EXPECT_EQ(events[1]["unsaved_message"],
              (Json{{"text", "Посчитай итоги"}, {"attachments", Json::array({"inbox/a.csv"})}}));
    EXPECT_TRUE(chats().empty());
  }
}

// A queued message handed over to a follow-up that cannot store it comes back the same way; a run
// that stored its message and failed later gives nothing back.
TEST_F(AgentRun, AFollowUpThatCouldNotStoreItsMessageGivesItBack) {
  start();
  auto hold = std::make_shared<fakes::Hold>();
  // The first answer is held, so the second message is queued before the disk fills.
  server_.push_chat(fakes::text_reply("готово").held(hold));
  ASSERT_TRUE(run("первое").ok);
  ASSERT_TRUE(hold->wait_reached());
  ASSERT_TRUE(run("второе").ok);
  // The disk fills only after the first run stored its message, so only the follow-up fails.
  fill_disk(*app_, ws_.string());
  hold->release();
  auto events = wait_run_ends(2);
  std::vector<Json> ends = run_ends_in(events);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0]["reason"], "done");
  EXPECT_FALSE(ends[0].contains("unsaved_message"));
  EXPECT_EQ(ends[1]["reason"], "error");
  EXPECT_EQ(ends[1]["unsaved_message"], (Json{{"text", "второе"}, {"attachments", Json::array()}}));
  // Turns the full-disk failure off again for the rest of the program's life.
  fill_disk(*app_, nullptr);
}

TEST_F(AgentRun, AFailedDeliveryEndsALoggedRunWithALoggedEnd) {
  start();
  auto hold = std::make_shared<fakes::Hold>();
  // The first step's tool call is held, so the queued message is delivered at the next step.
  server_.push_chat(fakes::tool_call_reply({{"c1", "list", "{}"}}).held(hold));
  ASSERT_TRUE(run("первое").ok);
  ASSERT_TRUE(hold->wait_reached());
  ASSERT_TRUE(run("второе").ok);
  // The session file becomes a folder: the save after the delivery cannot replace it.
  stdfs::remove(sessions() / (session_ + ".json"));
  // A folder with an entry stands where the session file was.
  stdfs::create_directories(sessions() / (session_ + ".json") / "x");
  hold->release();
  auto events = wait_run_ends();
  EXPECT_EQ(events.back()["reason"], "error");
  auto logged = log();
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged.back()["kind"], "run_end");
  EXPECT_TRUE(logged.back().contains("ts"));
  // The run's error is logged just before its end, and the end carries a timestamp.
  EXPECT_EQ(logged[logged.size() - 2]["kind"], "error");
  Json st = status();
  EXPECT_EQ(st["running_sessions"], Json::array());
  // The undelivered message is put back at the head of the queue.
  ASSERT_EQ(st["queue"].size(), 1u);  // the message waits again
  EXPECT_EQ(st["queue"][0]["text"], "второе");
}

TEST_F(AgentRun, AnAnswerThatCannotBeSavedIsNotReportedAsQuietSuccess) {
  start();
  auto hold = std::make_shared<fakes::Hold>();
  server_.push_chat(slow_text(hold, 5));
  ASSERT_TRUE(run("раз").ok);
  ASSERT_TRUE(wait_kind("text_delta"));
  // The same folder-for-file swap, made while the answer streams, so only the final save fails.
  stdfs::remove(sessions() / (session_ + ".json"));
  stdfs::create_directories(sessions() / (session_ + ".json") / "x");
  hold->release();
  auto events = wait_run_ends();
  ASSERT_GE(events.size(), 2u);
  // The answer itself finished, so the reason stays "done". The preceding error event keeps the
  // failed save from passing unseen.
  EXPECT_EQ(events.back()["reason"], "done");
  const Json& error = events[events.size() - 2];
  EXPECT_EQ(error["kind"], "error");
  EXPECT_TRUE(std::string(error["message"]).starts_with("сессия не сохранена: ")) << error.dump();
  EXPECT_EQ(log().back()["kind"], "run_end");
}

TEST_F(AgentRun, TheModeIsNormalizedAndRememberedWhenARunStarts) {
  start();
  server_.push_chat(fakes::text_reply("ок"));
  // The capitalised "Auto" comes out as "agent", while the lower-case "auto" in the follow-up test
  // is kept.
  ASSERT_TRUE(run("раз", "Auto").ok);
  auto events = wait_run_ends();
  EXPECT_EQ(events[1]["mode"], "agent");
  server_.push_chat(fakes::text_reply("ок"));
  ASSERT_TRUE(run("два", "plan").ok);
  wait_run_ends(2);
  // The last run's mode is written to the config file as well as shown in the status.
  EXPECT_EQ(Json::parse(read_text(app_->config_file()))["mode"], "plan");
  EXPECT_EQ(status()["config"]["mode"], "plan");
}

}  // namespace
}  // namespace kestrune::e2e
