#include "app/setup.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "app/project_watch.hpp"
#include "app/pyenv_setup.hpp"
#include "app/skill_seeding.hpp"
#include "config/config.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/full_disk.hpp"
#include "platform/paths.hpp"
#include "platform/process_sweep.hpp"
#include "session/entry_state.hpp"
#include "session/event_log.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "session/store.hpp"
#include "session/temp_journal.hpp"
#include "session/temp_sweep.hpp"
#include "session/workspace_context.hpp"
#include "shell/bridge.hpp"
#include "shell/updater/updater.hpp"
#include "skill_store/package.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"
#include "tools/browser/mcp_client.hpp"
#include "tray/app_log.hpp"
#include "update/update.hpp"

namespace kestrune::app {

namespace {

// `{"folder": PATH}` makes writes below PATH fail as on a full disk; `{"folder": null}` ends it.
void install_full_disk_test_hook(shell::App& app) {
  app.bridge().add_test_hook("full_disk", [](const json::Json& body) -> Result<json::Json> {
    if (!body.is_object() || !body.contains("folder")) return fail("folder required");
    const auto& folder = body["folder"];
    if (folder.is_null()) {
      fs::set_full_disk_folder(std::nullopt);
    } else if (folder.is_string() && !folder.get_ref<const std::string&>().empty()) {
      fs::set_full_disk_folder(std::filesystem::path(folder.get<std::string>()));
    } else {
      return fail("folder must be a path or null");
    }
    return json::Json(nullptr);
  });
}

}  // namespace

Status app_setup(shell::App& app) {
  const auto started = std::chrono::system_clock::now();
  if (app.options().test_hooks) {
    tools::browser::apply_mcp_test_settings();
    install_full_disk_test_hook(app);
  }
  // Empty until a check finds a release.
  app.manage(std::make_shared<update::Pending>());
  auto dir = paths::config_dir();
  if (!dir) return fail("cannot find the configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
  auto config_path = *dir / "config.json";
  // The file is only read here; it is written when the configuration next changes.
  auto state = std::make_shared<state::AppState>(config_path, config::load_config(config_path));
  app.manage(state);
  // The current session of the workspace and active project; a new one is written at once.
  session::reload_sessions(*state);
  update_asset_scope(app);
  // Without a thread for them now, the next change of the settings starts them again.
  for (auto started : {spawn_python_setup(app), spawn_skill_seeding(app)}) {
    if (!started) tray::app_log(started.error());
  }
  spawn_temp_sweep(app, started);
  spawn_login_restore(app);
  update::startup_update_check(app);
  watch_project_folders(app);
  return {};
}

void spawn_temp_sweep(shell::App& app, std::chrono::system_clock::time_point started) {
  // The folders the configuration names are the only ones the sweep acts in: the workspace (its
  // hidden folder reached from it) and, for what accepting staged there, the connected folders.
  std::optional<session::WorkspaceContext> known;
  if (auto context = session::workspace_from_config(app.state<state::AppState>().config.copy()))
    known = std::move(*context);
  auto config_dir = paths::config_dir();
  auto& st = app.state<state::AppState>();
  // The global memory file's folder: a save of it killed half-way leaves its copy there.
  const std::filesystem::path memory_dir =
      state::memory_paths(st.config_path, st.config.copy()).global.parent_path();
  // Off the start-up path: a workspace with many sessions takes a while to walk.
  app.runtime().spawn_blocking_detached([known, config_dir, memory_dir, started] {
    // What a crash of an earlier instance and of a keeper of its left running (one /proc pass when
    // nothing is left); never this instance's own, so it need not come before anything here.
    process::sweep_dead_instances();
    // What the program's own writes left when a crash cut them short: a copy of the configuration
    // (with its keys), a skill's files or a whole skill being installed, a downloaded update. Only
    // what was there before this start and what no live process holds goes.
    if (config_dir) fs::remove_stale_temp_files(*config_dir, started, {.below = false});
    shell::updater::remove_stale_downloads(paths::temp_dir(), started);
    if (!memory_dir.empty())
      fs::remove_stale_temp_files(memory_dir, started - session::kStaleTempAge,
                                  {.below = false, .also = fs::is_memory_temp_name});
    if (!known) return;
    const std::filesystem::path& ws = known->root;
    if (fs::Fd skills =
            session::kept_folder_fd(ws, session::hidden_dir(ws) / "skills", session::FolderUse::kWrite))
      fs::remove_stale_temp_files_in(skills.get(), started, {.folders = true});
    // Before the sweep, which would take the record a carrying keeps under a temporary name. Every
    // one made before this start that no live process holds: what a crash hid from the review comes
    // back now, not at a start a minute later.
    session::recover_carries(ws, started);
    // An accept cut short leaves the user's file with a second name in the trash.
    session::settle_trash_links(ws, started);
    session::sweep_stale_temp_files(ws, started - session::kStaleTempAge);
    // A download of the skill store cut short, and what accepting a file left in the user's folders
    // (only what it recorded before making it).
    skill_store::remove_stale_cache_downloads(ws, started);
    session::sweep_temp_journal(*known, started);
    // Session events an earlier instance could not write before it ended (a full disk): said in their
    // session's feed now.
    session::say_lost_events(ws);
    // A hidden folder that is itself a link (a prepared workspace) is never written through: every
    // write there fails with its own text, and the log says so once per start.
    const auto hidden = session::hidden_dir(ws);
    if (!session::kept_folder_fd(ws, hidden, session::FolderUse::kRead) && errno == ELOOP)
      tray::app_log(tray::log_clip(session::hidden_folder_error(hidden, ELOOP)));
  });
}

bool take_config_again(shell::App& app) {
  auto& st = app.state<state::AppState>();
  if (!config::config_unread(st.config_path)) return false;
  std::optional<std::pair<config::Config, config::Config>> changed;
  st.config.with([&](config::Config& live) {
    auto fresh = config::reread_config(st.config_path);
    if (!fresh) return;
    changed.emplace(live, *fresh);
    live = std::move(*fresh);
  });
  if (!changed) return false;
  const auto& [old, next] = *changed;
  tray::app_log("настройки прочитаны заново: файл настроек снова доступен");
  const bool workspace_changed = old.workspace != next.workspace;
  if (workspace_changed) session::reload_sessions(st);
  update_asset_scope(app);
  if (workspace_changed || old.skills_dirs != next.skills_dirs) spawn_skill_seeding(app);
  if (old.python_path != next.python_path) spawn_python_setup(app);
  state::broadcast_status(app);
  return true;
}

void update_asset_scope(shell::App& app) {
  auto cfg = app.state<state::AppState>().config.copy();
  shell::AssetScope scope;
  if (auto ws = config::workspace_dir(cfg)) {
    scope.folders.push_back(*ws);
    // The workspace's hidden folder holds the sandboxes whose prepared files are previewed: nothing
    // there is reached through a link.
    scope.sealed.push_back({*ws, session::hidden_dir(*ws).filename().native()});
  }
  for (const auto& f : cfg.project_folders) scope.folders.push_back(f.path);
  app.bridge().set_asset_scope(std::move(scope));
  // The connected folders changed: watched from now on when there are any (the watch ends by itself
  // once there are none).
  watch_project_folders(app);
}

}  // namespace kestrune::app
