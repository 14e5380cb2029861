#pragma once
// The Python environment the agent's scripts run in: unpacked from the archive beside the program
// into the local data folder, replacing an older one, once per archive build.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.hpp"
#include "shell/app.hpp"

namespace kestrune::app {

// The folder everything of the set-up lives in: the local data folder joined with "kestrune";
// none when no data folder resolves. Creates nothing.
std::optional<std::filesystem::path> app_local_dir();
// The interpreter of an environment folder.
std::filesystem::path env_python(const std::filesystem::path& env);
// One line of the set-up log (py-install.log in the base folder) and of the application log.
void pyenv_log(std::string_view text);
// The progress of the unpacking as the set-up status; a snapshot goes to the page at every fifth.
void report_env_status(shell::App& app, std::uint64_t pct);

// The whole set-up, ending with the interpreter detection. Runs on the caller's thread.
void prepare_python_env(shell::App& app);
// Runs prepare_python_env on a thread of its own and returns at once. Set-ups never overlap: a start
// while one runs makes the running one go once more at its end.
Status spawn_python_setup(shell::App& app);

// A named point of the set-up (see kStopAtVariable): with --test-hooks and the variable naming it,
// the program kills itself there, as a crash or a power cut would stop it.
void pyenv_checkpoint(std::string_view point);

// With --test-hooks: a pause in milliseconds before each read of the archive.
inline constexpr const char* kUnpackDelayVariable = "KESTRUNE_TEST_UNPACK_DELAY_MS";
// With --test-hooks: the set-up point at which the program kills itself: "recorded" (the user's
// packages listed), "moved" (py is py.old), "unpacked" (into py.new), "checked" (the new interpreter
// answered), "installed" (pip carried the packages over), "cleared" (py.old removed).
inline constexpr const char* kStopAtVariable = "KESTRUNE_TEST_SETUP_STOP";
// Time limits for the children of the set-up, so a hanging one cannot hold the status at "running".
inline constexpr std::chrono::seconds kCondaUnpackLimit{120};

}  // namespace kestrune::app
