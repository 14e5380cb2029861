#include <functional>
#include <memory>

#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "config/config.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "shell/dialog.hpp"
#include "shell/folder_browser.hpp"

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

void cmd_pick_folder(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  answer_pick(app, call, shell::PickKind::Folder);
}
void cmd_pick_file(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  answer_pick(app, call, shell::PickKind::File);
}

// The home folder as the page's browser names it ("~"), empty when there is none.
std::string home_text() {
  const auto home = paths::home_dir();
  return home ? fs::display(*home) : std::string();
}

// The browser's commands read the disk on the blocking pool: a folder may hold a hundred thousand
// entries, or sit on a slow network mount.
void answer_on_pool(shell::App& app, shell::CommandCall& call, std::function<Result<json::Json>()> work) {
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<Result<json::Json>>(std::move(work), [reply](Result<Result<json::Json>> r) {
    if (!r) return reply->error(r.error());
    if (!*r) return reply->error(r->error());
    reply->ok(**r);
  });
}

// The page's own browser where the native picker has no screen: one folder's children.
void cmd_browse_folder(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto path = read.opt_text("path");
  if (!path) return call.reply.error(path.error());
  auto files = arg_opt_flag(call, "files");
  if (!files) return call.reply.error(files.error());
  auto hidden = arg_opt_flag(call, "hidden");
  if (!hidden) return call.reply.error(hidden.error());
  shell::BrowseRequest request{path->value_or(""), files->value_or(false), hidden->value_or(false)};
  answer_on_pool(app, call, [request = std::move(request)]() -> Result<json::Json> {
    return shell::browse_listing_value(TRY(shell::browse_folder(request, home_text())));
  });
}

// "Новая папка" of the page's browser: one folder made inside the shown one. Answers its path.
void cmd_make_folder(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto path = read.text("path");
  if (!path) return call.reply.error(path.error());
  auto name = read.text("name");
  if (!name) return call.reply.error(name.error());
  answer_on_pool(app, call, [parent = std::move(*path), name = std::move(*name)]() -> Result<json::Json> {
    return json::Json(TRY(shell::make_folder(parent, name, home_text())));
  });
}

// A typed path that is not there: which of its folders would have to be made, so that the page can
// say so on its button, or why none can be.
void cmd_missing_folders(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto path = read.text("path");
  if (!path) return call.reply.error(path.error());
  answer_on_pool(app, call, [path = std::move(*path)]() -> Result<json::Json> {
    return shell::folder_plan_value(TRY(shell::plan_folders(path, home_text())));
  });
}

// Makes every missing folder of a typed path. Answers the path made.
void cmd_make_folders(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto path = read.text("path");
  if (!path) return call.reply.error(path.error());
  answer_on_pool(app, call, [path = std::move(*path)]() -> Result<json::Json> {
    return json::Json(TRY(shell::make_folders(path, home_text())));
  });
}

// The first-run wizard's folder step: why a folder picked as the workspace cannot serve, as the save
// would refuse it (not there, its .kestrune a link, a file, closed), so that the step says so at once;
// null when it can.
void cmd_workspace_check(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto path = read.text("path");
  if (!path) return call.reply.error(path.error());
  answer_on_pool(app, call, [path = std::move(*path)]() -> Result<json::Json> {
    config::Config draft;
    // The system call would read a path up to a NUL byte: such a text names no folder.
    if (!fs::has_nul(path)) draft.workspace = path;
    const auto workspace = config::workspace_dir(draft);
    if (!workspace) return json::Json(config::kNoWorkspaceChosen);
    if (auto problem = config::hidden_folder_problem(*workspace)) return json::Json(*problem);
    return json::Json(nullptr);
  });
}

}  // namespace

KESTRUNE_COMMAND("browse_folder", cmd_browse_folder);
KESTRUNE_COMMAND("make_folder", cmd_make_folder);
KESTRUNE_COMMAND("make_folders", cmd_make_folders);
KESTRUNE_COMMAND("missing_folders", cmd_missing_folders);
KESTRUNE_COMMAND("pick_folder", cmd_pick_folder);
KESTRUNE_COMMAND("pick_file", cmd_pick_file);
KESTRUNE_COMMAND("workspace_check", cmd_workspace_check);

}  // namespace kestrune::app
