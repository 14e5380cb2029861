/*
 * Seeds the built-in skills, rescans them and broadcasts the status, either on the caller's thread
 * or as a background job.
 */
#include "app/skill_seeding.hpp"

#include <fmt/format.h>

#include <exception>

#include "app/background_job.hpp"
#include "platform/paths.hpp"
#include "skills/seed.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"
#include "tray/app_log.hpp"

namespace kestrune::app {

void seed_builtin_skills(shell::App& app) {
  skills::seed_and_rescan(app.state<state::AppState>(), paths::resource_dir());
  state::broadcast_status(app);
}

Status spawn_skill_seeding(shell::App& app) {
  // A static job shared by every call, so each spawn goes through the same BackgroundJob.
  static BackgroundJob job;
  return spawn_background_job(job, [&app] {
    try {
      // Only std::exception is caught and logged, so the worker ends without taking the program
      // down.
      seed_builtin_skills(app);
    } catch (const std::exception& fault) {
      // A poisoned lock ends this seeding; the program goes on without it.
      tray::app_log(fmt::format("посев встроенных скиллов: {}", fault.what()));
    }
  });
}

}  // namespace kestrune::app
