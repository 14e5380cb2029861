#include "app/command_registry.hpp"
#include "shell/dialog.hpp"

namespace kestrune::app {
namespace {

// The picker holds this task's worker until the user answers; the dialog itself runs on the main
// thread. A cancelled dialog answers null, a chosen path its text.
void answer_pick(shell::App& app, shell::CommandCall& call, shell::PickKind kind) {
  auto picked = shell::pick_path(app, kind);
  if (!picked) return call.reply.error(picked.error());
  if (!*picked) return call.reply.ok_null();
  call.reply.ok(json::Json(**picked));
}

void cmd_pick_folder(shell::App& app, shell::CommandCall& call) {
  answer_pick(app, call, shell::PickKind::Folder);
}
void cmd_pick_file(shell::App& app, shell::CommandCall& call) {
  answer_pick(app, call, shell::PickKind::File);
}

}  // namespace

KESTRUNE_COMMAND("pick_folder", cmd_pick_folder);
KESTRUNE_COMMAND("pick_file", cmd_pick_file);

}  // namespace kestrune::app
