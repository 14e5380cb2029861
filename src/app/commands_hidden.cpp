// The page's way out of a refusal under the workspace's hidden folder: the entry the refusal named is
// moved into the trash, so the user need not go into .kestrune by hand.
#include <memory>
#include <optional>
#include <string>

#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "app/skill_seeding.hpp"
#include "config/config.hpp"
#include "platform/fs.hpp"
#include "session/hidden_clear.hpp"
#include "session/hidden_folder.hpp"
#include "session/workspace_context.hpp"
#include "state/app_state.hpp"
#include "tray/app_log.hpp"

namespace kestrune::app {
namespace {

constexpr const char* kNoWorkspace = "Рабочая папка не выбрана";
constexpr const char* kRunning = "Дождитесь окончания задачи этой сессии, потом уберите";

// The session whose files `path` names (sessions/<id>/..., sessions/<id>.json and its companions), if any.
std::optional<std::string> session_of(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto below = session::below_hidden_folder(root, path);
  if (!below) return std::nullopt;
  auto part = below->begin();
  if (part == below->end() || *part != "sessions" || ++part == below->end()) return std::nullopt;
  const std::string name = part->native();
  return name.substr(0, name.find('.'));
}

// Whether `path` is the workspace's skills folder or lies below it.
bool in_skills_folder(shell::App& app, const std::string& path) {
  const config::Config cfg = app.state<state::AppState>().config.copy();
  if (!cfg.workspace || cfg.workspace->empty()) return false;
  auto below =
      session::below_hidden_folder(std::filesystem::path(*cfg.workspace), std::filesystem::path(path));
  return below && below->begin() != below->end() && *below->begin() == session::kSkillsFolder;
}

// A folder walk is no part of it, but the trash may lie on a slow disk: the move runs on the blocking pool.
void cmd_hidden_entry_clear(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto text = read.one("path");
  if (!text) return call.reply.error(text.error());
  // Read back by the dispatcher from the form the refusal named it in (fs::shown_name).
  const std::optional<std::string> path = text->raw;
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<Result<std::string>>(
      [&app, path = *path]() -> Result<std::string> {
        const config::Config cfg = app.state<state::AppState>().config.copy();
        if (!cfg.workspace || cfg.workspace->empty()) return fail(kNoWorkspace);
        const std::filesystem::path root(*cfg.workspace);
        // Nothing is taken from under a run that is using it.
        if (auto id = session_of(root, path);
            id && state::is_session_running(app.state<state::AppState>(), *id))
          return fail(kRunning);
        return session::clear_hidden_entry(root, std::filesystem::path(path));
      },
      [&app, reply, path = *path](Result<Result<std::string>> r) {
        if (!r) return reply->error(r.error());
        if (!*r) return reply->error(r->error());
        // The skills folder cleared: the built-in skills come back and the list says so.
        if (in_skills_folder(app, path)) {
          if (auto seeding = spawn_skill_seeding(app); !seeding) tray::app_log(seeding.error());
        }
        reply->ok(json::Json(**r));
      });
}

}  // namespace

KESTRUNE_COMMAND("hidden_entry_clear", cmd_hidden_entry_clear);

}  // namespace kestrune::app
