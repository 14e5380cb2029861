// The page's way out of a refusal under the workspace's hidden folder: the entry the refusal named is
// moved into the trash, so the user need not go into .kestrune by hand.
#include <memory>

#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "config/config.hpp"
#include "session/hidden_clear.hpp"
#include "state/app_state.hpp"

namespace kestrune::app {
namespace {

constexpr const char* kNoWorkspace = "рабочая папка не выбрана";

// A folder walk is no part of it, but the trash may lie on a slow disk: the move runs on the blocking pool.
void cmd_hidden_entry_clear(shell::App& app, shell::CommandCall& call) {
  auto path = arg_text(call, "path");
  if (!path) return call.reply.error(path.error());
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<Result<std::string>>(
      [&app, path = *path]() -> Result<std::string> {
        const config::Config cfg = app.state<state::AppState>().config.copy();
        if (!cfg.workspace || cfg.workspace->empty()) return fail(kNoWorkspace);
        return session::clear_hidden_entry(std::filesystem::path(*cfg.workspace), std::filesystem::path(path));
      },
      [reply](Result<Result<std::string>> r) {
        if (!r) return reply->error(r.error());
        if (!*r) return reply->error(r->error());
        reply->ok(json::Json(**r));
      });
}

}  // namespace

KESTRUNE_COMMAND("hidden_entry_clear", cmd_hidden_entry_clear);

}  // namespace kestrune::app
