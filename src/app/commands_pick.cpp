#include "app/args.hpp"
#include "app/command_registry.hpp"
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

void cmd_pick_folder(shell::App& app, shell::CommandCall& call) {
  answer_pick(app, call, shell::PickKind::Folder);
}
void cmd_pick_file(shell::App& app, shell::CommandCall& call) {
  answer_pick(app, call, shell::PickKind::File);
}

// The page's own browser where the native picker has no screen: one folder's children, read on the
// blocking pool (a folder may hold a hundred thousand of them, or sit on a slow network mount).
void cmd_browse_folder(shell::App& app, shell::CommandCall& call) {
  auto path = arg_opt_text(call, "path");
  if (!path) return call.reply.error(path.error());
  auto files = arg_opt_flag(call, "files");
  if (!files) return call.reply.error(files.error());
  auto hidden = arg_opt_flag(call, "hidden");
  if (!hidden) return call.reply.error(hidden.error());
  shell::BrowseRequest request{path->value_or(""), files->value_or(false), hidden->value_or(false)};
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<Result<json::Json>>(
      [request = std::move(request)]() -> Result<json::Json> {
        const auto home = paths::home_dir();
        auto listing = shell::browse_folder(request, home ? fs::display(*home) : std::string());
        if (!listing) return fail(listing.error());
        return shell::browse_listing_value(*listing);
      },
      [reply](Result<Result<json::Json>> r) {
        if (!r) return reply->error(r.error());
        if (!*r) return reply->error(r->error());
        reply->ok(**r);
      });
}

// "Новая папка" of the page's browser: one folder made inside the shown one, on the blocking pool
// like the listing (the folder may sit on a slow mount). Answers the new folder's path.
void cmd_make_folder(shell::App& app, shell::CommandCall& call) {
  auto path = arg_text(call, "path");
  if (!path) return call.reply.error(path.error());
  auto name = arg_text(call, "name");
  if (!name) return call.reply.error(name.error());
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<Result<std::string>>(
      [parent = std::move(*path), name = std::move(*name)]() -> Result<std::string> {
        const auto home = paths::home_dir();
        return shell::make_folder(parent, name, home ? fs::display(*home) : std::string());
      },
      [reply](Result<Result<std::string>> r) {
        if (!r) return reply->error(r.error());
        if (!*r) return reply->error(r->error());
        reply->ok(json::Json(**r));
      });
}

}  // namespace

KESTRUNE_COMMAND("browse_folder", cmd_browse_folder);
KESTRUNE_COMMAND("make_folder", cmd_make_folder);
KESTRUNE_COMMAND("pick_folder", cmd_pick_folder);
KESTRUNE_COMMAND("pick_file", cmd_pick_file);

}  // namespace kestrune::app
