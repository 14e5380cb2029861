// The dispatcher seen through the bridge: names, argument errors, answers.
#include <gtest/gtest.h>

#include "app/command_registry.hpp"
#include "app/dispatcher.hpp"

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

const std::vector<std::string> kCommands = {
    "ulvo_me",           "file_abs",          "pick_file",         "agent_run",      "open_path",
    "file_open",         "file_text",         "get_status",        "agent_stop",     "ulvo_login",
    "save_config",       "pick_folder",       "list_models",       "session_new",    "session_log",
    "session_pin",       "memory_read",       "memory_save",       "review_list",    "skills_list",
    "file_reveal",       "ulvo_logout",       "agent_answer",      "queue_remove",   "session_list",
    "session_open",      "import_files",      "import_bytes",      "file_browser",   "ulvo_cabinet",
    "update_check",      "review_accept",     "review_reject",     "open_external",  "queue_redirect",
    "session_rename",    "session_delete",    "project_select",    "update_install", "session_archive",
    "onboarding_chat",   "ulvo_login_poke",   "onboarding_finish", "ulvo_login_reopen",
    "ulvo_login_cancel", "onboarding_catalog"};

// One launched program is shared by every Dispatcher test in the suite, so its start-up cost is
// paid once; a test must not leave behind state that another test's expected answer depends on.
class Dispatcher : public ::testing::Test {
 protected:
  // Runs once before the first Dispatcher test; the fixture owns this raw pointer until
  // TearDownTestSuite deletes it.
  static void SetUpTestSuite() { app_ = new Kestrune(); }
  static void TearDownTestSuite() {
    delete app_;
    // Resetting to null keeps the static from pointing at freed memory after the suite ends.
    app_ = nullptr;
  }
  // Static, because gtest builds a new fixture object for each test and only a static member lasts
  // between them.
  static Kestrune* app_;
};
// The out-of-class definition that a non-inline static data member needs.
Kestrune* Dispatcher::app_ = nullptr;

TEST_F(Dispatcher, KnowsAll46NamesExactly) {
  // The count is checked first, so adding or dropping a name in kCommands fails here and cannot
  // quietly shrink what the loop covers.
  ASSERT_EQ(kCommands.size(), 46u);
  for (const auto& name : kCommands) {
    // An empty argument object is enough: the only check is that the error is not the not-found
    // text, so argument errors or refusals from the body still count as a known name.
    auto r = app_->invoke(name, Json::object());
    EXPECT_NE(r.error, "Command " + name + " not found") << name;
  }
  // Near misses of real names: changed case, leading or trailing blanks, a hyphen, a truncation
  // and extra suffixes. Each must be rejected, so lookup does no trimming, case folding or prefix
  // matching.
  for (std::string name : {"Get_status", "GET_STATUS", "get_status ", " get_status", "get-status", "get_statu",
                           "session_listxxxx", "x", "onboarding_catalogs", ""}) {
    // The empty name is skipped, so this loop asserts nothing about an empty command name.
    if (name.empty()) continue;
    auto r = app_->invoke(name);
    EXPECT_FALSE(r.ok) << name;
    // The text carries the name exactly as sent, e.g. "Command get_statu not found".
    EXPECT_EQ(r.error, "Command " + name + " not found");
  }
}

// Needs no fixture or running program: it reads the registry directly and checks each listed name
// against its registered body.
TEST(DispatcherTable, EveryCommandHasItsBody) {
  // None falls back to "команда пока недоступна".
  for (auto name : app::command_names()) EXPECT_NE(app::registered_body(name), nullptr) << name;
}

// One argument-checking case, run through invoke_raw so the body reaches the dispatcher exactly as
// written.
struct ArgCase {
  std::string command;
  std::string body;  // raw JSON body
  std::string error;  // empty: the arguments are accepted and the body answers
};

TEST_F(Dispatcher, ArgumentErrors) {
  // Arguments are checked before the body runs. session_rename with {} reports id, and only once
  // id is given is title reported. import_bytes accepts 0 and 255 but rejects 256, -1 and 1.5. Its
  // accepted case then fails in the body, because this fixture's program was started without a
  // workspace.
  const std::vector<ArgCase> cases = {
      {"session_rename", "{}",
       "invalid args `id` for command `session_rename`: command session_rename missing required key id"},
      {"session_rename", R"({"id": "a"})",
       "invalid args `title` for command `session_rename`: command session_rename missing required key title"},
      {"session_log", R"({"id": null})", "invalid args `id` for command `session_log`: invalid type: null, expected a string"},
      {"session_log", R"({"id": 5})", "invalid args `id` for command `session_log`: invalid type: integer `5`, expected a string"},
      {"session_pin", R"({"id": "a", "pinned": "yes"})",
       "invalid args `pinned` for command `session_pin`: invalid type: string \"yes\", expected a boolean"},
      {"agent_run", R"({"task": "t", "attachments": [1], "mode": "agent"})",
       "invalid args `attachments` for command `agent_run`: invalid type: integer `1`, expected a string"},
      {"agent_run", R"({"task": "t", "attachments": "a.txt"})",
       "invalid args `attachments` for command `agent_run`: invalid type: string \"a.txt\", expected a sequence"},
      {"agent_stop", R"({"session": 1})",
       "invalid args `session` for command `agent_stop`: invalid type: integer `1`, expected a string"},
      {"review_list", R"({"scope": false})",
       "invalid args `scope` for command `review_list`: invalid type: boolean `false`, expected a string"},
      {"import_bytes", R"({"name": "a", "data": [0, 255]})", "Рабочая папка Kestrune не выбрана или недоступна"},
      {"import_bytes", R"({"name": "a", "data": [0, 256]})",
       "invalid args `data` for command `import_bytes`: invalid value: integer `256`, expected u8"},
      {"import_bytes", R"({"name": "a", "data": [-1]})",
       "invalid args `data` for command `import_bytes`: invalid value: integer `-1`, expected u8"},
      {"import_bytes", R"({"name": "a", "data": [1.5]})",
       "invalid args `data` for command `import_bytes`: invalid type: floating point `1.5`, expected u8"},
      {"agent_answer", R"({"session": "s", "id": "r", "answer": "always"})", ""},
      {"agent_answer", R"({"session": "s", "id": "r", "answer": {"always": null}})", ""},
      {"agent_answer", R"({"session": "s", "id": "r", "answer": "maybe"})",
       "invalid args `answer` for command `agent_answer`: invalid value: string \"maybe\", expected one of `once`, "
       "`always`, `reject`"},
      {"agent_answer", R"({"session": "s", "id": "r", "answer": {"once": null, "always": null}})",
       "invalid args `answer` for command `agent_answer`: invalid value: map, expected map with a single key"},
      {"agent_answer", R"({"session": "s", "id": "r", "answer": {"once": 1}})",
       "invalid args `answer` for command `agent_answer`: invalid type: integer `1`, expected unit variant"},
      {"agent_answer", R"({"session": "s", "answer": "once"})",
       "invalid args `id` for command `agent_answer`: command agent_answer missing required key id"},
      {"save_config", R"({"config": {"workspace": 5}})",
       "invalid args `config` for command `save_config`: invalid type: integer `5`, expected a string"},
      {"save_config", R"({"config": {"theme": "dark", "theme": "light"}})",
       "invalid args `config` for command `save_config`: duplicate field `theme`"},
      {"save_config", R"({"config": {"permissions": {"read": "Allow"}}})",
       "invalid args `config` for command `save_config`: invalid value: string \"Allow\", expected one of `allow`, "
       "`ask`, `deny`"},
      {"save_config", R"({"config": {"project_folders": [{"id": "a"}]}})",
       "invalid args `config` for command `save_config`: missing field `path`"},
      {"save_config", R"({"config": null})",
       "invalid args `config` for command `save_config`: invalid type: null, expected struct Config"},
      {"list_models", R"({"kind": "ulvo"})",
       "invalid args `provider` for command `list_models`: command list_models missing required key provider"},
      {"list_models", R"({"kind": "ulvo", "provider": {"context_windows": {"m": -5}}})",
       "invalid args `provider` for command `list_models`: invalid value: integer `-5`, expected u64"},
      {"onboarding_chat", R"({"profile": {}, "message": "hi", "history": {}})",
       "invalid args `history` for command `onboarding_chat`: invalid type: map, expected a sequence"},
      {"onboarding_finish", R"({"profile": [], "selected": []})",
       "invalid args `profile` for command `onboarding_finish`: invalid type: sequence, expected struct Profile"},
      // The first failing argument is the one reported.
      {"memory_save", R"({"scope": 1, "text": 2})",
       "invalid args `scope` for command `memory_save`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    // Raw text is needed for the duplicate "theme" key case: a Json object built in the test would
    // keep only one of the two keys before sending.
    auto r = app_->invoke_raw(c.command, c.body);
    if (c.error.empty()) {
      // rfind with position 0 can only match at the start, so this checks that the error does not
      // begin with "invalid args". r.ok is left unchecked, because the body may still refuse.
      EXPECT_EQ(r.error.rfind("invalid args", 0), std::string::npos) << r.error;
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
    }
  }
}

// Eight threads call get_status at once against the shared program; all eight must be answered ok,
// so no call is dropped or refused while another is in flight.
TEST_F(Dispatcher, ConcurrentStatusCallsAreAllAnswered) {
  std::vector<std::thread> threads;
  // Atomic because every thread may increment it at the same moment.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (app_->invoke("get_status").ok) ++ok;
    });
  }
  // All threads are joined before the count is read, so each increment has happened.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace kestrune::e2e
