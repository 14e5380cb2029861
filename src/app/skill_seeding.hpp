#pragma once
// The background job that seeds the built-in skills into the workspace and scans the skills again.
#include "platform/result.hpp"
#include "shell/app.hpp"

namespace kestrune::app {

// Seeds, rescans, logs and sends a fresh status snapshot. Runs on the caller's thread.
void seed_builtin_skills(shell::App& app);
// Runs seed_builtin_skills on a thread of its own and returns at once. Seedings never overlap: a
// start while one runs makes the running one go once more at its end, with the configuration then.
Status spawn_skill_seeding(shell::App& app);

}  // namespace kestrune::app
