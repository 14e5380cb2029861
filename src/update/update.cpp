#include "update/update.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "state/app_state.hpp"
#include "tray/app_log.hpp"

namespace kestrune::update {

namespace updater = shell::updater;

namespace {

// A test hook's milliseconds: `fallback` without test hooks, or when the variable is unset or not
// a plain number.
std::chrono::milliseconds test_milliseconds(bool test_hooks, const char* variable,
                                            std::chrono::milliseconds fallback) {
  if (!test_hooks) return fallback;
  const char* v = std::getenv(variable);
  if (!v || !*v) return fallback;
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
  if (ec != std::errc() || *end != '\0') return fallback;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::chrono::milliseconds start_delay(bool test_hooks) {
  return test_milliseconds(test_hooks, kStartDelayVariable, kStartDelay);
}

updater::Settings update_settings(bool test_hooks) {
  auto settings = updater::settings_from_environment();
  settings.timeout = test_milliseconds(test_hooks, kTimeoutVariable, settings.timeout);
  return settings;
}

json::Json update_info(const Release& release) {
  const auto& m = release.manifest;
  json::Json info = json::Json::object();
  info["current"] = release.current;
  info["date"] = m.date ? json::Json(*m.date) : json::Json(nullptr);
  info["notes"] = m.notes ? json::Json(*m.notes) : json::Json(nullptr);
  info["version"] = m.version;
  return info;
}

Result<std::optional<json::Json>> check_for_update(shell::App& app) {
  auto found = updater::check(update_settings(app.options().test_hooks));
  if (!found) return fail(found.error());
  std::optional<json::Json> info;
  if (*found) info = update_info(**found);
  // A check that finds nothing also forgets what an earlier one found.
  app.state<Pending>().release.set(std::move(*found));
  if (info) app.emit("update_available", *info);
  return info;
}

void startup_update_check(shell::App& app) {
  // Without a key nothing could ever be installed: the check at start neither asks nor logs.
  if (!updater::updates_set_up(update_settings(app.options().test_hooks))) return;
  const auto delay = start_delay(app.options().test_hooks);
  // The main loop's timer holds the wait, so no worker sleeps through the start; the check itself
  // runs on the blocking pool.
  app.post_to_main_thread_after(delay, [&app] {
    app.runtime().spawn_blocking<Result<std::optional<json::Json>>>(
        [&app] { return check_for_update(app); },
        [](Result<Result<std::optional<json::Json>>> r) {
          if (!r)
            tray::app_log("update check: " + r.error());
          else if (!*r)
            tray::app_log("update check: " + r->error());
        });
  });
}

std::optional<Release> take_pending(shell::App& app) {
  return app.state<Pending>().release.with([](std::optional<Release>& slot) {
    std::optional<Release> out = std::move(slot);
    slot.reset();
    return out;
  });
}

Status install(shell::App& app, const Release& release, const std::function<void()>& before_exit) {
  std::uint64_t done = 0;
  auto package = updater::download(release, [&](std::size_t length, std::optional<std::uint64_t> total) {
    done += length;
    app.emit("update_progress",
             json::Json{{"done", done}, {"total", total ? json::Json(*total) : json::Json(nullptr)}});
  });
  if (!package) return fail(package.error());
  auto verified = updater::verify(std::move(*package), release);
  if (!verified) return fail(verified.error());

  // Checked again now, under the run table's lock, which this thread keeps until the process has
  // ended: a run cannot start between the check and the installer's start.
  auto& st = app.state<state::AppState>();
  Status started = st.runs.with([&](state::RunTable& table) -> Status {
    if (!table.runs.empty()) return fail(kAgentRunning);
    if (auto ok = updater::start_installer(*verified); !ok) return ok;
    if (before_exit) before_exit();
    updater::end_process_for_installer();
  });
  updater::discard(verified->dir());
  return started;
}

}  // namespace kestrune::update
