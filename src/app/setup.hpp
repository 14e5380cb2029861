#pragma once
#include "platform/result.hpp"
#include "shell/app.hpp"

namespace kestrune::app {

// Runs once when the main loop is ready and before any command can arrive.
Status app_setup(shell::App& app);

// Lets file previews show the workspace and the connected folders, and nothing else.
void update_asset_scope(shell::App& app);

}  // namespace kestrune::app
