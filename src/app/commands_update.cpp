// The page's update commands: a check on request, and the install of the release it found.
#include <memory>

#include "app/command_registry.hpp"
#include "state/app_state.hpp"
#include "tools/browser/mcp_client.hpp"
#include "tray/app_log.hpp"
#include "update/update.hpp"

namespace kestrune::app {
namespace {

void cmd_update_check(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<Result<std::optional<json::Json>>>(
      [&app] { return update::check_for_update(app); },
      [reply](Result<Result<std::optional<json::Json>>> r) {
        if (!r) return reply->error(r.error());
        if (!*r) return reply->error(r->error());
        if (!**r) return reply->ok_null();
        reply->ok(***r);
      });
}

// On success the process ends for the installer and the call gets no answer.
void cmd_update_install(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  if (!state::running_session_ids(app.state<state::AppState>()).empty())
    return call.reply.error(update::kAgentRunning);
  auto release = update::take_pending(app);
  if (!release) return call.reply.error(update::kNoUpdate);
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<Status>(
      [&app, release = std::move(*release)] {
        // The Playwright server and its browser must not outlive the program, as at any exit.
        return update::install(app, release, [] { tools::browser::end_playwright_servers(); });
      },
      [reply](Result<Status> r) {
        // The page shows the failure; the log keeps it too, for whoever looks into an update that
        // did not go through.
        if (!r)
          tray::app_log("update install: " + r.error());
        else if (!*r)
          tray::app_log("update install: " + r->error());
        if (!r) return reply->error(r.error());
        if (!*r) return reply->error(r->error());
        // install() returns only on failure; an answer here would claim a success that did not end us.
        reply->error("the installer did not start");
      });
}

}  // namespace

KESTRUNE_COMMAND("update_check", cmd_update_check);
KESTRUNE_COMMAND("update_install", cmd_update_install);

}  // namespace kestrune::app
