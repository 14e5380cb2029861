#include <memory>

#include "app/command_registry.hpp"
#include "app/setup.hpp"
#include "state/status.hpp"

namespace kestrune::app {
namespace {

// The snapshot is built on the blocking pool: it reads memory files and waits for several locks.
void cmd_get_status(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  // A configuration file that could not be read at start may read now (its folder given back).
  take_config_again(app);
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<Result<json::Json>>(
      [&app] { return state::build_status(app.state<state::AppState>()); },
      [reply](Result<Result<json::Json>> r) {
        if (!r) return reply->error(r.error());
        if (!*r) return reply->error(r->error());
        reply->ok(**r);
      });
}

}  // namespace

KESTRUNE_COMMAND("get_status", cmd_get_status);

}  // namespace kestrune::app
