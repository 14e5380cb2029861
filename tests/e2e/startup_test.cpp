// Start-up: configuration loading and the status snapshot of a fresh program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

#include "config/config.hpp"
#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

TEST(Startup, FirstStartAnswersDefaultStatusAndWritesNothing) {
  Kestrune app;
  auto r = app.invoke("get_status");
  ASSERT_TRUE(r.ok) << r.error;
  const Json& s = r.value;

  EXPECT_EQ(s["config"], config::config_value(config::default_config()));
  // What the interpreter detection at start-up found: the machine's own Python, or none at all.
  EXPECT_TRUE(s["python"] == (Json{{"path", nullptr}, {"version", ""}, {"source", ""}}) ||
              s["python"]["source"] == "system")
      << s["python"];
  EXPECT_TRUE(s["py_setup"].is_null());
  // The seeding at start has scanned (the harness waits for it) and found nothing.
  EXPECT_EQ(s["skills"], (Json{{"loaded", true}, {"count", 0}}));
  EXPECT_EQ(s["ulvo"], (Json{{"logged_in", false}, {"user", nullptr}, {"pending", false}}));
  EXPECT_EQ(s["memory"]["global"], 0);
  EXPECT_EQ(s["memory"]["workspace"], 0);
  EXPECT_EQ(s["memory"]["global_path"], (app.config_dir() / "memory" / "MEMORY.md").string());
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["running_sessions"], Json::array());
  EXPECT_EQ(s["stopping_sessions"], Json::array());
  EXPECT_EQ(s["queue"], Json::array());
  EXPECT_EQ(s["version"], "0.2.13");
  EXPECT_TRUE(s["session_project"].is_null());
  EXPECT_TRUE(std::regex_match(s["session"].get<std::string>(), std::regex(R"(\d{8}-\d{6}-\d{3})")));
  EXPECT_EQ(s["workspace_missing"], false);
  EXPECT_TRUE(s["workspace_problem"].is_null());
  // No connected folder, so no AGENTS.md left out.
  EXPECT_EQ(s["agents_left_out"], Json::object());
  EXPECT_EQ(s["projects_left_out"], Json::object());
  EXPECT_EQ(s["projects_unavailable"], Json::object());
  EXPECT_TRUE(s["workspace_projects_folder"].is_null());
  EXPECT_EQ(s["folders_shown"], (Json{{"projects", Json::object()}}));
  // Numbered from 1 in the order snapshots are begun.
  EXPECT_TRUE(s["seq"].is_number_unsigned() && s["seq"].get<std::uint64_t>() >= 1) << s["seq"];
  // No configuration file at all: nothing to say about one.
  EXPECT_TRUE(s["config_problem"].is_null());
  EXPECT_TRUE(s["sessions_problem"].is_null());
  EXPECT_TRUE(s["session_problem"].is_null());
  EXPECT_EQ(s["kept_problems"], Json::array());
  EXPECT_EQ(s["problem_places"], Json::array());
  EXPECT_EQ(s.size(), 26u);

  // The snapshot's keys, at every level, come in byte order.
  std::string text = r.value.dump();
  EXPECT_LT(text.find("\"config\""), text.find("\"memory\""));
  EXPECT_LT(text.find("\"active\""), text.find("\"active_project\""));

  EXPECT_FALSE(stdfs::exists(app.config_dir()));
  EXPECT_EQ(app.terminate(), 0);
  EXPECT_FALSE(stdfs::exists(app.config_dir()));
}

struct MigrationCase {
  const char* name;
  const char* file;
  std::function<void(const Json& config)> check;
};

TEST(Startup, ConfigFileIsMigratedInMemoryOnly) {
  const Json defaults = config::config_value(config::default_config());
  const std::vector<MigrationCase> cases = {
      {"old step limit", R"({"max_steps": 30})", [](const Json& c) { EXPECT_EQ(c["max_steps"], 100); }},
      {"other step limit kept", R"({"max_steps": 31})", [](const Json& c) { EXPECT_EQ(c["max_steps"], 31); }},
      {"missing permission rules", R"({"permissions": {"read": "deny", "custom": "ask"}})",
       [](const Json& c) {
         EXPECT_EQ(c["permissions"]["read"], "deny");
         EXPECT_EQ(c["permissions"]["custom"], "ask");
         EXPECT_EQ(c["permissions"]["python"], "ask");
         EXPECT_EQ(c["permissions"]["write"], "allow");
         EXPECT_EQ(c["permissions"].size(), 15u);
       }},
      {"missing providers", R"({"providers": {"ulvo": {"base_url": "https://x.test/v1", "model": "m"}}})",
       [](const Json& c) {
         EXPECT_EQ(c["providers"]["ulvo"]["base_url"], "https://x.test/v1");
         EXPECT_EQ(c["providers"]["ulvo"]["model"], "m");
         EXPECT_EQ(
             c["providers"]["openai"],
             (Json{{"base_url", ""}, {"api_key", ""}, {"model", ""}, {"context_windows", Json::object()}}));
         EXPECT_EQ(c["providers"]["ollama"]["base_url"], "http://localhost:11434/v1");
       }},
      {"unknown theme", R"({"theme": "Dark"})", [](const Json& c) { EXPECT_EQ(c["theme"], "system"); }},
      {"known theme kept", R"({"theme": "dark"})", [](const Json& c) { EXPECT_EQ(c["theme"], "dark"); }},
      {"empty platform model", R"({"providers": {"ulvo": {}}})",
       [](const Json& c) {
         EXPECT_EQ(c["providers"]["ulvo"]["model"], "qwen3.8-flash-next-ru");
         EXPECT_EQ(c["providers"]["ulvo"]["base_url"], "");
       }},
      {"blank platform model", R"({"providers": {"ulvo": {"model": " \t\u3000"}}})",
       [](const Json& c) { EXPECT_EQ(c["providers"]["ulvo"]["model"], "qwen3.8-flash-next-ru"); }},
      {"unknown key skipped", R"({"mode": "auto", "later": [1, {"x": [null]}]})",
       [](const Json& c) {
         EXPECT_EQ(c["mode"], "auto");
         EXPECT_FALSE(c.contains("later"));
       }},
      {"broken file", R"({"mode": "auto",)", [&](const Json& c) { EXPECT_EQ(c, defaults); }},
      {"trailing garbage", R"({"mode": "auto"} x)", [&](const Json& c) { EXPECT_EQ(c, defaults); }},
      {"byte-order mark", "\xEF\xBB\xBF{\"mode\": \"auto\"}", [&](const Json& c) { EXPECT_EQ(c, defaults); }},
      {"wrong type", R"({"mode": "auto", "max_steps": 100.0})",
       [&](const Json& c) { EXPECT_EQ(c, defaults); }},
      {"repeated field", R"({"mode": "auto", "mode": "plan"})",
       [&](const Json& c) { EXPECT_EQ(c, defaults); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions launch;
    launch.config_text = std::string(c.file);
    launch.wait_for_python = false;  // only the configuration is asked for
    Kestrune app(launch);
    auto r = app.invoke("get_status");
    ASSERT_TRUE(r.ok) << r.error;
    c.check(r.value["config"]);
    // Start-up never rewrites the file.
    std::ifstream in(app.config_file(), std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(now, c.file);
  }
}

// A workspace moved or deleted since it was chosen is named in the status at once, and so is its
// return; a workspace never chosen is not "missing".
TEST(Startup, TheStatusSaysWhenTheWorkspaceFolderIsGone) {
  TempDir tmp;
  const stdfs::path ws = tmp.path() / "ws";
  LaunchOptions options;
  options.config_text = model_config("http://127.0.0.1:1/v1", ws).dump();
  Kestrune app(options);
  auto missing = [&] {
    auto r = app.invoke("get_status");
    EXPECT_TRUE(r.ok) << r.error;
    return r.value["workspace_missing"];
  };
  EXPECT_EQ(missing(), true);
  write_text(ws, "a file, not a folder");
  EXPECT_EQ(missing(), true);
  stdfs::remove(ws);
  stdfs::create_directories(ws);
  EXPECT_EQ(missing(), false);
}

// A workspace chosen while its hidden folder was a plain folder, and made unusable since (the folder
// replaced by a link to one prepared elsewhere, or by a file), is reported as a workspace that is gone,
// with the reason; the onboarding's finish refuses it with the same words. Choosing another folder ends
// it, and so does mending the hidden folder.
TEST(Startup, TheStatusSaysWhyAWorkspaceWhoseHiddenFolderBecameALinkCannotServe) {
  TempDir tmp;
  const stdfs::path ws = tmp.path() / "ws", elsewhere = tmp.path() / "elsewhere", hidden = ws / ".kestrune";
  stdfs::create_directories(hidden);
  stdfs::create_directories(elsewhere);
  LaunchOptions options;
  options.config_text = model_config("http://127.0.0.1:1/v1", ws, {{"onboarding_complete", false}}).dump();
  Kestrune app(options);
  auto status = [&] {
    auto r = app.invoke("get_status");
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  };
  Json s = status();
  EXPECT_EQ(s["workspace_missing"], false);
  EXPECT_EQ(s["workspace_problem"], nullptr);

  stdfs::rename(hidden, elsewhere / "prepared");
  stdfs::create_directory_symlink(elsewhere / "prepared", hidden);
  s = status();
  EXPECT_EQ(s["workspace_missing"], true);
  const std::string reason = s["workspace_problem"].get<std::string>();
  EXPECT_EQ(reason, *config::hidden_folder_problem(ws));
  EXPECT_NE(reason.find("«" + hidden.string() + "» — символическая ссылка"), std::string::npos) << reason;

  auto finish = app.invoke(
      "onboarding_finish",
      {{"profile", {{"name", "Аня"}, {"domain", ""}, {"about", ""}}}, {"selected", Json::array()}});
  EXPECT_FALSE(finish.ok);
  EXPECT_EQ(finish.error, reason);
  EXPECT_FALSE(stdfs::exists(elsewhere / "prepared" / "USER.md"));

  // A file in its place is named as a file.
  stdfs::remove(hidden);
  write_text(hidden, "x");
  s = status();
  EXPECT_EQ(s["workspace_missing"], true);
  EXPECT_NE(s["workspace_problem"].get<std::string>().find("лежит файл"), std::string::npos)
      << s["workspace_problem"];

  // Another folder chosen: the workspace serves again.
  TempDir other;
  Json next = s["config"];
  next["workspace"] = other.path().string();
  auto saved = app.invoke("save_config", {{"config", next}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value["workspace_missing"], false);
  EXPECT_EQ(saved.value["workspace_problem"], nullptr);

  // Back to the first one, mended: a plain folder again.
  stdfs::remove(hidden);
  stdfs::create_directories(hidden);
  next["workspace"] = ws.string();
  saved = app.invoke("save_config", {{"config", next}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value["workspace_missing"], false);
}

// The first-run wizard's folder step asks about a folder as soon as it is picked, and hears what the
// save at the next step would answer for it: the refusal of a workspace whose .kestrune is a link, a
// file or a FIFO, or that is not there, word for word; null for a folder that serves.
TEST(Startup, TheFolderStepHearsAtOnceWhatTheSaveWouldRefuse) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& ws)> make;
    std::string found;  // part of the refusal; "" for a folder that serves
  };
  const std::vector<Case> cases = {
      {"a plain folder", [](auto& ws) { stdfs::create_directories(ws / ".kestrune"); }, ""},
      {"no hidden folder yet", [](auto& ws) { stdfs::create_directories(ws); }, ""},
      {"a link",
       [&](auto& ws) {
         stdfs::create_directories(ws);
         stdfs::create_directories(tmp.path() / "prepared");
         stdfs::create_directory_symlink(tmp.path() / "prepared", ws / ".kestrune");
       },
       "/.kestrune» — символическая ссылка"},
      {"a file", [](auto& ws) { write_text(ws / ".kestrune", "x"); }, "/.kestrune» лежит файл"},
      {"a FIFO",
       [](auto& ws) {
         stdfs::create_directories(ws);
         ASSERT_EQ(::mkfifo((ws / ".kestrune").c_str(), 0600), 0);
       },
       "/.kestrune» лежит именованный канал (FIFO)"},
      {"not there", [](auto&) {}, "Выберите существующую рабочую папку Kestrune"},
  };
  Kestrune app;
  Json config = app.invoke("get_status").value["config"];
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path ws = tmp.path() / ("ws" + std::to_string(n++));
    c.make(ws);
    auto checked = app.invoke("workspace_check", {{"path", ws.string()}});
    ASSERT_TRUE(checked.ok) << checked.error;
    config["workspace"] = ws.string();
    auto saved = app.invoke("save_config", {{"config", config}});
    if (c.found.empty()) {
      EXPECT_TRUE(checked.value.is_null()) << checked.value;
      EXPECT_TRUE(saved.ok) << saved.error;
    } else {
      ASSERT_TRUE(checked.value.is_string()) << checked.value;
      const std::string problem = checked.value;
      EXPECT_NE(problem.find(c.found), std::string::npos) << problem;
      EXPECT_FALSE(saved.ok);
      EXPECT_EQ(saved.error, problem);
    }
  }
  EXPECT_FALSE(app.invoke("workspace_check", Json::object()).ok);
}

TEST(Startup, StopsWithStatusZeroOnSigterm) {
  Kestrune app;
  ASSERT_TRUE(app.invoke("get_status").ok);
  EXPECT_EQ(app.terminate(), 0);
}

// Quitting never waits for ever. Here a command waits for a provider that has taken the request and
// keeps its answer back (its own time limit is far away), and the bridge waits for that command. SIGTERM
// and SIGINT still end the program, with status 0, while it waits: the command is never answered.
TEST(Startup, StopsWithStatusZeroOnASignalWhileACommandHangs) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    fakes::ChatServer provider;
    auto hold = std::make_shared<fakes::Hold>();
    provider.set_default(
        "GET", fakes::kModelsPath,
        fakes::Reply{.content_type = "application/json", .pieces = {R"({"object":"list","data":[]})"}}.held(
            hold));
    Kestrune app;
    ASSERT_TRUE(app.invoke("get_status").ok);

    // The call ends with the program: a failed test ends the program outright before waiting for it.
    std::atomic<bool> answered{false};
    struct Call {
      Kestrune& app;
      std::shared_ptr<fakes::Hold> hold;
      std::thread thread;
      ~Call() {
        app.kill_hard();
        hold->release();
        if (thread.joinable()) thread.join();
      }
    } call{app, hold, std::thread([&app, &answered, base = provider.base_url()] {
             auto cl = app.client();
             cl.set_read_timeout(24 * 3600, 0);
             Json args = {{"kind", "openai"}, {"provider", {{"base_url", base}}}};
             if (cl.Post("/ipc/list_models", app.auth(), args.dump(), "application/json")) answered = true;
           })};
    ASSERT_TRUE(hold->wait_reached());

    ASSERT_EQ(::kill(app.pid(), sig), 0);
    EXPECT_EQ(app.wait_exit(kPatienceMs), std::optional<int>(0));
    // The provider never answered, so the command still waited when the program ended.
    EXPECT_FALSE(answered.load());
  }
}

}  // namespace
}  // namespace kestrune::e2e
