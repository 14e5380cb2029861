#include <memory>

#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "state/app_state.hpp"
#include "workspace/import.hpp"

namespace kestrune::app {
namespace {

// The workspace is looked up on the task, so without one nothing is touched; the copying itself runs
// on the blocking pool.
void cmd_import_files(shell::App& app, shell::CommandCall& call) {
  auto& state = app.state<state::AppState>();
  auto paths = arg_texts(call, "paths");
  if (!paths) return call.reply.error(paths.error());
  auto context = session::workspace_from_state(state);
  if (!context) return call.reply.error(context.error());
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<workspace::ImportResult>(
      [context = std::move(*context), paths = std::move(*paths)] {
        return workspace::import_files(context, paths);
      },
      [reply](Result<workspace::ImportResult> r) {
        if (!r) return reply->error(r.error());
        reply->ok(workspace::import_result_value(*r));
      });
}

void cmd_import_bytes(shell::App& app, shell::CommandCall& call) {
  auto& state = app.state<state::AppState>();
  auto name = arg_text(call, "name");
  if (!name) return call.reply.error(name.error());
  auto data = arg_bytes(call, "data");
  if (!data) return call.reply.error(data.error());
  auto saved = workspace::import_pasted_bytes(state.config.copy(), *name, *data);
  if (!saved) return call.reply.error(saved.error());
  call.reply.ok(json::Json(*saved));
}

}  // namespace

KESTRUNE_COMMAND("import_files", cmd_import_files);
KESTRUNE_COMMAND("import_bytes", cmd_import_bytes);

}  // namespace kestrune::app
