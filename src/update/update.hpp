#pragma once
// Updates: the check some seconds after start and on request, the slot that keeps the release a
// check found, and its installation with download progress.
//
// Events: "update_available" with the release's UpdateInfo {current, date, notes, version}
// (date and notes null when the feed gives none), and "update_progress" {done, total} for every
// piece of the package received (total null when the server gives no size).
#include <chrono>
#include <functional>
#include <optional>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app.hpp"
#include "shell/guarded.hpp"
#include "shell/updater/updater.hpp"

namespace kestrune::update {

using Release = shell::updater::Release;

inline constexpr const char* kAgentRunning = "Агент работает — дождитесь конца задачи или остановите его";
inline constexpr const char* kNoUpdate = "Обновление не найдено — проверьте ещё раз";

// Tests shorten the wait before the check at start (milliseconds); only a program started with its
// test hooks listens to them.
inline constexpr const char* kStartDelayVariable = "KESTRUNE_TEST_UPDATE_DELAY_MS";
inline constexpr std::chrono::milliseconds kStartDelay{8000};
std::chrono::milliseconds start_delay(bool test_hooks);

// Tests that hold the feed's answer or the package halfway until the page has shown a state (for as
// long as a starved machine takes) lengthen the updater's network limit (milliseconds: the check as
// a whole, the download's longest silence), so the hold never outlasts it; only a program started
// with its test hooks listens.
inline constexpr const char* kTimeoutVariable = "KESTRUNE_TEST_UPDATE_TIMEOUT_MS";
// The updater's settings from the environment, with the test hook's limit.
shell::updater::Settings update_settings(bool test_hooks);

// The release the last successful check found, until an install takes it.
struct Pending {
  shell::Guarded<std::optional<Release>> release{"pending update"};
};

json::Json update_info(const Release& release);

// Asks the feed; replaces the pending release with what it found (also with nothing) and announces
// a found one. Blocks: run it on the blocking pool.
Result<std::optional<json::Json>> check_for_update(shell::App& app);

// Waits start_delay() on the blocking pool, then checks; a failure is written to the log.
void startup_update_check(shell::App& app);

// Takes the pending release out of its slot; none when there is none.
std::optional<Release> take_pending(shell::App& app);

// Downloads, checks and starts the release's installer, then ends the process with status 0; gives
// the failure otherwise. No agent run may exist when the installer starts: the run table's lock is
// held from that check until the process ends, so no run can begin in between. `before_exit` runs
// once the installer is running, just before the process ends (the program's own exit steps).
// Blocks.
Status install(shell::App& app, const Release& release, const std::function<void()>& before_exit = {});

}  // namespace kestrune::update
