// The memory tool in agent runs of the real program with a fake model: saving, searching and
// forgetting in the global file, the workspace file and a connected project's AGENTS.md, and what
// the memory dialog's commands then read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

// The headers the app writes at the top of each memory file when the tool creates it; tests
// compare whole file texts against them.
const std::string kGlobalHeader =
    "# Память Kestrune — общая\n\nЗаписи добавляет агент; править и удалять можно руками.\n\n";
const std::string kWorkspaceHeader =
    "# Память Kestrune — эта папка\n\nФакты о файлах и данных этой рабочей папки.\n\n";
const std::string kProjectHeader =
    "# Память проекта\n\nФакты о документах и ссылки на действительно использованные скрипты из рабочей "
    "папки "
    "Кеструна. Временные файлы хранятся вне этого проекта.\n\n";

// The host part of each entry's stamp. The buffer is zeroed and one byte is held back, so the name
// stays NUL-terminated even if cut short; "Linux" is used when gethostname fails or returns an
// empty name.
std::string host() {
  char buf[256] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 && buf[0] ? std::string(buf) : std::string("Linux");
}

// The local date as YYYY-MM-DD, as it appears in the stamp.
std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Fixture with a fake chat server, a workspace and one connected project "acme". The memory
// permission is "allow", so tool calls run without asking, and USER is set so the stamp's user is
// known.
class MemoryToolE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(ws_);
    stdfs::create_directories(acme_);
    Json config = model_config(server_.base_url(), ws_,
                               {{"project_folders", Json::array({{{"id", "acme"}, {"path", acme_.string()}}})},
                                {"permissions", {{"memory", "allow"}}}});
    LaunchOptions options;
    options.config_text = config.dump();
    options.env["USER"] = "ivan";
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    // Waiting for the stream to be ready before any run keeps the first run's agent events from
    // being missed.
    ASSERT_TRUE(events_->wait_ready());
    session_ = app_->invoke("get_status").value["session"];
  }

  // One run in which the model makes these memory calls in one step and then answers; gives the
  // tool results' outputs in call order.
  std::vector<std::string> run_calls(const std::vector<Json>& calls) {
    // call_no_ keeps counting across runs, so call ids c1, c2, … never repeat within one fixture.
    std::vector<fakes::ScriptedCall> scripted;
    for (std::size_t i = 0; i < calls.size(); ++i)
      scripted.push_back({"c" + std::to_string(++call_no_), "memory", calls[i].dump()});
    // Two replies are queued: the first step makes every call, and the second ends the run with
    // text.
    server_.push_chat(fakes::tool_call_reply(scripted));
    server_.push_chat(fakes::text_reply("Готово."));
    auto started =
        app_->invoke("agent_run", {{"task", "память"}, {"attachments", Json::array()}, {"mode", "agent"}});
    EXPECT_TRUE(started.ok) << started.error;
    ++runs_;
    std::vector<std::string> outputs;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<Json> agent;
      for (const auto& f : events_->wait_frames(seen_ + 1, 50))
        if (f.event == "agent") agent.push_back(Json::parse(f.data));
      // A run is over once the number of run_end events seen reaches runs_, the number of runs
      // started so far; until then the loop keeps polling.
      std::size_t ends = 0;
      for (const auto& e : agent) ends += e["kind"] == "run_end";
      if (ends < runs_) continue;
      // Indexing from seen_ treats the returned frames as every agent event since the stream
      // began. Only tool results past the events of earlier runs belong to this run, and seen_
      // then moves to the end.
      for (std::size_t i = seen_; i < agent.size(); ++i)
        if (agent[i]["kind"] == "tool_result") outputs.push_back(agent[i]["output"]);
      seen_ = agent.size();
      return outputs;
    }
    ADD_FAILURE() << "no run_end in time";
    return outputs;
  }

  // The suffix the tool adds to each saved entry: " _(date · user@host)_".
  std::string stamp() const { return " _(" + today() + " · ivan@" + host() + ")_"; }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_ = tmp_.path() / "ws";
  stdfs::path acme_ = tmp_.path() / "acme";
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::string session_;
  std::size_t seen_ = 0, runs_ = 0, call_no_ = 0;
};

TEST_F(MemoryToolE2e, SavesSearchesAndForgetsInEveryScope) {
  const stdfs::path global = app_->config_dir() / "memory" / "MEMORY.md";
  const stdfs::path workspace = ws_ / ".kestrune" / "memory.md";
  const stdfs::path project = acme_ / "AGENTS.md";
  Json g = {{"scope", "global"}}, w = {{"scope", "workspace"}},
       p = {{"scope", "project"}, {"project", "acme"}};
  auto with = [](Json scope, Json more) {
    scope.update(more);
    return scope;
  };

  auto saved = run_calls({
      with(g, {{"action", "save"}, {"text", "Отчёты  пишу\tпо-русски"}}),
      with(g, {{"action", "save"}, {"text", "таблицы без макросов"}}),
      with(w, {{"action", "save"}, {"text", "data.csv в cp1251"}}),
      with(p, {{"action", "save"}, {"text", "скрипт scripts/clean.py чистит выгрузку"}}),
      with(p, {{"action", "save"}, {"text", "SCRIPTS/CLEAN.PY"}}),
  });
  // Runs of spaces and tabs in saved text are folded into one space. A new text already found,
  // ignoring case, inside an existing entry is refused as a duplicate.
  EXPECT_EQ(saved, (std::vector<std::string>{"запомнил", "запомнил", "запомнил", "запомнил",
                                             "такая запись уже есть"}));
  const std::string g1 = "- Отчёты пишу по-русски" + stamp(), g2 = "- таблицы без макросов" + stamp();
  const std::string w1 = "- data.csv в cp1251" + stamp();
  const std::string p1 = "- скрипт scripts/clean.py чистит выгрузку" + stamp();
  // Each file gets its header once, then one "- " line per entry, each ending with a newline, in
  // the order saved.
  EXPECT_EQ(read_text(global), kGlobalHeader + g1 + "\n" + g2 + "\n");
  EXPECT_EQ(read_text(workspace), kWorkspaceHeader + w1 + "\n");
  EXPECT_EQ(read_text(project), kProjectHeader + p1 + "\n");

  auto found = run_calls({
      with(g, {{"action", "search"}, {"query", "ПО-РУССКИ отчёт"}, {"text", "макросов"}}),
      with(g, {{"action", "search"}}),
      with(w, {{"action", "search"}, {"text", "1251"}}),
      with(p, {{"action", "search"}, {"query", "нет такого"}}),
      {{"action", "search"}, {"scope", "Workspace"}},
  });
  // With both query and text given, only the query matches here: its words, ignoring case, find g1
  // alone, even though g2 holds the text. A search with no pattern lists every entry, one per
  // line. Errors come back as tool output starting with "ОШИБКА: ".
  EXPECT_EQ(found, (std::vector<std::string>{g1, g1 + "\n" + g2, w1, "ничего не найдено",
                                             "ОШИБКА: Неизвестная память `Workspace` (global | workspace)"}));
  // The model sees the saved entries in the next run's system prompt.
  auto requests = server_.requests_to(fakes::kChatPath);
  ASSERT_GE(requests.size(), 3u);
  // Each run makes two chat requests, so requests[2] opens the second run, and its system message
  // shows memory after the first run's saves.
  const std::string system = requests[2].json()["messages"][0]["content"];
  EXPECT_NE(system.find(g1), std::string::npos);
  EXPECT_NE(system.find(w1), std::string::npos);

  auto forgot = run_calls({
      with(g, {{"action", "forget"}, {"text", "МАКРОСОВ"}}),
      with(w, {{"action", "forget"}, {"text", "cp1251"}}),
      with(p, {{"action", "forget"}, {"text", "нет такого"}}),
      with(p, {{"action", "forget"}, {"text", "py"}}),
  });
  // forget removes the entries that contain the text, ignoring case, and reports how many. No
  // match reports 0. A pattern as short as "py" is refused instead of deleting, so the project
  // entry survives.
  EXPECT_EQ(forgot,
            (std::vector<std::string>{"удалено записей: 1", "удалено записей: 1", "удалено записей: 0",
                                      "ОШИБКА: слишком короткий образец — укажи кусок текста записи"}));
  EXPECT_EQ(read_text(global), kGlobalHeader + g1 + "\n");
  // Forgetting the only workspace entry leaves just the header.
  EXPECT_EQ(read_text(workspace), kWorkspaceHeader);
  EXPECT_EQ(read_text(project), kProjectHeader + p1 + "\n");
  // Only the memory files themselves are left beside them.
  for (const auto& file : {global, workspace}) {
    // Files with the .kestrune-memory- prefix must not remain after the writes.
    for (const auto& e : stdfs::directory_iterator(file.parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".kestrune-memory-")) << e.path();
  }

  // The memory dialog reads what the tool left.
  auto doc = app_->invoke("memory_read", {{"scope", "global"}});
  ASSERT_TRUE(doc.ok) << doc.error;
  EXPECT_EQ(doc.value["text"], kGlobalHeader + g1 + "\n");
  EXPECT_EQ(doc.value["empty"], false);
  auto ws_doc = app_->invoke("memory_read", {{"scope", "workspace"}});
  ASSERT_TRUE(ws_doc.ok) << ws_doc.error;
  EXPECT_EQ(ws_doc.value["text"], kWorkspaceHeader);
  // Reduced to its header, the workspace file reads as empty.
  EXPECT_EQ(ws_doc.value["empty"], true);
  auto status = app_->invoke("get_status").value["memory"];
  EXPECT_EQ(status["global"], 1);
  EXPECT_EQ(status["workspace"], 0);
}

// An entry saved through the dialog, even indented under the user's own heading, counts when the
// tool checks for duplicates, and it is matched ignoring case.
TEST_F(MemoryToolE2e, AnEntryTheDialogSavedIsADuplicateForTheTool) {
  auto doc = app_->invoke("memory_read", {{"scope", "workspace"}});
  ASSERT_TRUE(doc.ok) << doc.error;
  const std::string text = "# мои заметки\n  - Колонка C — сумма в рублях";
  ASSERT_TRUE(app_->invoke("memory_save",
                           {{"scope", "workspace"}, {"text", text}, {"revision", doc.value["revision"]}})
                  .ok);
  auto out = run_calls({
      {{"scope", "workspace"}, {"action", "save"}, {"text", "колонка c"}},
      {{"scope", "workspace"}, {"action", "save"}, {"text", "колонка D — дата"}},
  });
  EXPECT_EQ(out, (std::vector<std::string>{"такая запись уже есть", "запомнил"}));
  // No header over text that is already there, and a line end before the new entry.
  EXPECT_EQ(read_text(ws_ / ".kestrune" / "memory.md"), text + "\n- колонка D — дата" + stamp() + "\n");
  // Both "- " lines count, the indented one included, and the "#" heading does not.
  EXPECT_EQ(app_->invoke("get_status").value["memory"]["workspace"], 2);
}

}  // namespace
}  // namespace kestrune::e2e
