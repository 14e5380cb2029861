#pragma once
// Which Python the agent's scripts run with: the one named in the settings, else the unpacked
// environment's, else the system's.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "state/app_state.hpp"

namespace kestrune::app {

// How long an interpreter may take to tell its version before it counts as not answering.
inline constexpr std::chrono::seconds kVersionProbeLimit{30};

// The interpreter's answer to "--version" (standard output then error output, trimmed; may be
// empty); none when it cannot be started, fails, or does not answer in time.
std::optional<std::string> python_version_probe(const std::filesystem::path& path);

// The interpreter for a configured python_path (may be blank) and the set-up's base folder (none
// when no data folder resolves).
state::PythonInfo find_python(const std::string& python_path,
                              const std::optional<std::filesystem::path>& base);

// Finds the interpreter, stores it in the application state and sends the status snapshot.
void detect_python(shell::App& app);

}  // namespace kestrune::app
