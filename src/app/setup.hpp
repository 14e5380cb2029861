#pragma once
#include <chrono>

#include "platform/result.hpp"
#include "shell/app.hpp"

namespace kestrune::app {

// Runs once when the main loop is ready and before any command can arrive.
Status app_setup(shell::App& app);

// Removes, on the blocking pool, the temporary files that writes interrupted before `started` left
// in the workspace's sandboxes.
void spawn_temp_sweep(shell::App& app, std::chrono::system_clock::time_point started);

// Lets file previews show the workspace and the connected folders, and nothing else; and watches the
// connected folders while there are any (watch_project_folders).
void update_asset_scope(shell::App& app);

// The configuration file that could not be read at start (its folder another user's, itself closed)
// is looked at again: once it reads, its record replaces the defaults the program ran on, and what
// depends on the settings is started again as a save would (the current session, the file scope, the
// skills, Python), and every page hears of it. Cheap when there is nothing to look at again; called
// before a command reads or writes the settings. Whether the file's record was taken now.
bool take_config_again(shell::App& app);

// Signs the user in again with the token the Secret Service kept, off the start-up path.
void spawn_login_restore(shell::App& app);

}  // namespace kestrune::app
