#include "app/setup.hpp"

#include <memory>

#include "app/pyenv_setup.hpp"
#include "config/config.hpp"
#include "platform/paths.hpp"
#include "session/store.hpp"
#include "state/app_state.hpp"

namespace kestrune::app {

Status app_setup(shell::App& app) {
  auto dir = paths::config_dir();
  if (!dir) return fail("cannot find the configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
  auto config_path = *dir / "config.json";
  // The file is only read here; it is written when the configuration next changes.
  auto state = std::make_shared<state::AppState>(config_path, config::load_config(config_path));
  app.manage(state);
  // The current session of the workspace and active project; a new one is written at once.
  session::reload_sessions(*state);
  update_asset_scope(app);
  spawn_python_setup(app);
  return {};
}

void update_asset_scope(shell::App& app) {
  auto cfg = app.state<state::AppState>().config.copy();
  std::vector<std::filesystem::path> folders;
  if (auto ws = config::workspace_dir(cfg)) folders.push_back(*ws);
  for (const auto& f : cfg.project_folders) folders.push_back(f.path);
  app.bridge().set_asset_scope(std::move(folders));
}

}  // namespace kestrune::app
