// Run control and saving the configuration.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "app/pyenv_setup.hpp"
#include "app/setup.hpp"
#include "app/skill_seeding.hpp"
#include "config/folder_check.hpp"
#include "permission/requests.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "session/workspace_context.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"
#include "workspace/project_folder.hpp"

namespace kestrune::app {
namespace {

void cmd_agent_stop(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto& st = app.state<state::AppState>();
  auto session = read.opt_text("session");
  if (!session) return call.reply.error(session.error());
  std::string id = session->value_or(st.session.with([](session::Session& s) { return s.id; }));
  st.runs.with([&](state::RunTable& t) {
    if (auto it = t.runs.find(id); it != t.runs.end()) it->second->stop.exchange(true);
  });
  state::broadcast_status(app);
  call.reply.ok_null();
}

void cmd_agent_answer(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto& st = app.state<state::AppState>();
  auto session = read.text("session");
  if (!session) return call.reply.error(session.error());
  auto id = read.text("id");
  if (!id) return call.reply.error(id.error());
  auto answer = arg_answer(call, "answer");
  if (!answer) return call.reply.error(answer.error());
  if (auto r = permission::answer_permission(st, *session, *id, *answer); !r)
    return call.reply.error(r.error());
  call.reply.ok_null();
}

bool has_project_file(const session::WorkspaceContext& context, const std::string& prefix) {
  for (const auto& item : session::collect_review_items(context)) {
    if (item.rel.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The scopes whose sandbox still holds a prepared file of the project: the shared one of old runs
// (kLegacyScope) and the ids of sessions, in the sessions folder's order.
std::vector<std::string> scopes_with_project_files(const session::WorkspaceContext& context,
                                                   const std::string& project_id) {
  const std::string prefix = "@projects/" + project_id + "/";
  std::vector<std::string> found;
  session::WorkspaceContext own = context;
  own.session.reset();
  if (has_project_file(own, prefix)) found.emplace_back(session::kLegacyScope);
  // The sessions folder is reached and listed without following a link, and only real folders in it
  // are sandboxes: a link planted there (or at the folder itself) leads nowhere.
  fs::Fd dir =
      session::kept_folder_fd(context.root, session::sessions_dir(context.root), session::FolderUse::kRead);
  if (!dir) return found;
  std::vector<std::string> sandboxes;
  {
    fs::Fd copy(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    std::unique_ptr<DIR, int (*)(DIR*)> listing(copy ? ::fdopendir(copy.get()) : nullptr, ::closedir);
    if (!listing) return found;
    copy.release();  // the listing owns it now
    while (dirent* e = ::readdir(listing.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (fs::stat_at(dir.get(), e->d_name, st) && S_ISDIR(st.st_mode)) sandboxes.emplace_back(e->d_name);
    }
  }
  for (const auto& name : sandboxes) {
    auto scoped = session::set_context_session(context, fs::lossy_utf8(name));
    if (scoped && has_project_file(*scoped, prefix)) found.push_back(*scoped->session);
  }
  return found;
}

// Where the prepared files of a project wait, naming them as the user finds their review: the sessions by
// the titles the list shows, the shared files of old runs.
std::string project_files_where(const session::WorkspaceContext& context,
                                const std::vector<std::string>& scopes) {
  constexpr std::size_t kNamed = 5;
  const auto list = session::list_sessions(context.root);
  std::string where;
  std::size_t named = 0;
  for (const auto& scope : scopes) {
    if (named == kNamed) break;
    std::string name;
    if (scope == session::kLegacyScope) {
      name = "файлы старых запусков (панель «Файлы из старой песочницы»)";
    } else {
      auto info = std::find_if(list.begin(), list.end(),
                               [&](const session::SessionInfo& i) { return i.id == scope; });
      // Titled as the list shows it; one without a title is told apart by its id.
      const std::string title = info == list.end() ? std::string() : info->title;
      if (!title.empty()) {
        name = "«" + title + "»";
      } else if (info == list.end() || !info->problem.empty()) {
        name = "«Сессия " + scope + "»";
      } else {
        name = "«Новая сессия» (" + scope + ")";
      }
      if (info != list.end() && info->archived) name += " в архиве";
    }
    where += (named == 0 ? "" : ", ") + name;
    ++named;
  }
  if (scopes.size() > named) where += " и ещё " + std::to_string(scopes.size() - named);
  return where;
}

// The refusal to remove a project whose prepared files still wait while its folder is there to take them.
std::string project_files_wait_text(const session::WorkspaceContext& context,
                                    const std::vector<std::string>& scopes) {
  return "Сначала примите или отклоните подготовленные файлы удаляемого проекта. Они ждут в панели «Файлы на "
         "проверке»: " +
         project_files_where(context, scopes);
}

// What a save says of a project removed while its folder is away, whose prepared files wait: they are
// not dropped, and the answer names where they wait and the folders that keep them.
std::string project_files_kept_text(const session::WorkspaceContext& context,
                                    const config::ProjectFolder& folder,
                                    const std::vector<std::string>& scopes) {
  std::string kept;
  for (const auto& scope : scopes) {
    auto scoped = scope == session::kLegacyScope ? Result<session::WorkspaceContext>(context)
                                                 : session::set_context_session(context, scope);
    if (scope == session::kLegacyScope && scoped) scoped->session.reset();
    if (!scoped) continue;
    kept += (kept.empty() ? "«" : ", «") +
            fs::shown_name((session::sandbox_out_dir(*scoped) / "@projects" / folder.id).native()) + "»";
  }
  return "Проект «" + fs::shown_name(folder.path) +
         "» отключён, а его подготовленные файлы не удалены: они ждут в панели "
         "«Файлы на проверке»: " +
         project_files_where(context, scopes) + ", и лежат в " + kept +
         ". Чтобы принять их, подключите эту папку снова, когда она вернётся; или отклоните их.";
}

bool project_lists_equal(const std::vector<config::ProjectFolder>& a,
                         const std::vector<config::ProjectFolder>& b) {
  return a == b;
}

void cmd_save_config(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto& st = app.state<state::AppState>();
  auto next = arg_config(call, "config");
  if (!next) return call.reply.error(next.error());
  // The page's record was made from the defaults while the file could not be read: once it reads, its
  // settings (a key, a provider) are taken, and this change, made without them, is not written over them.
  if (take_config_again(app)) return call.reply.error(config::read_again_text(st.config_path));
  config::Config old = st.config.copy();

  // Only what the save changes is checked: a folder left as it was stays while its disk is away.
  if (auto ok = config::validate_changed_folders(*next, old); !ok) return call.reply.error(ok.error());
  bool workspace_changed = old.workspace != next->workspace;
  bool folders_changed = workspace_changed || old.project_folders.size() != next->project_folders.size() ||
                         !project_lists_equal(old.project_folders, next->project_folders);
  if (folders_changed && !state::running_session_ids(st).empty()) {
    return call.reply.error("Дождитесь завершения задач перед изменением подключённых папок");
  }
  std::vector<std::string> kept_files;
  for (const auto& folder : old.project_folders) {
    bool kept = false;
    for (const auto& f : next->project_folders) kept = kept || f.id == folder.id;
    if (kept) continue;
    auto context = session::workspace_from_config(old);
    if (!context) continue;
    if (auto scopes = scopes_with_project_files(*context, folder.id); !scopes.empty()) {
      // A folder that is there takes its files first; one that is away cannot, so its project goes and
      // the answer says which files wait and where they are kept.
      if (!workspace::project_folder_problem(folder))
        return call.reply.error(project_files_wait_text(*context, scopes));
      kept_files.push_back(project_files_kept_text(*context, folder, scopes));
    }
  }
  // The file first: when it cannot be written, the record in memory stays as it was.
  if (auto ok = config::write_config_file(st.config_path, *next); !ok) return call.reply.error(ok.error());
  st.config.set(*next);
  if (workspace_changed) session::reload_sessions(st);
  if (folders_changed) update_asset_scope(app);
  // The seeding reads the configuration when it runs, so it sees the record just stored.
  Status seeding =
      workspace_changed || old.skills_dirs != next->skills_dirs ? spawn_skill_seeding(app) : Status{};
  Status python = old.python_path != next->python_path ? spawn_python_setup(app) : Status{};
  // The settings are stored; what could not be started is said, and the next change starts it again.
  if (!seeding) return call.reply.error("Настройки сохранены, но навыки не перечитаны. " + seeding.error());
  if (!python) return call.reply.error("Настройки сохранены, но Python не проверен. " + python.error());
  auto status = state::build_status(st);
  if (!status) return call.reply.error(status.error());
  // Said with the answer: a removed project's files that still wait.
  if (!kept_files.empty()) {
    std::string notice;
    for (const auto& text : kept_files) notice += (notice.empty() ? "" : " ") + text;
    (*status)["saved_notice"] = notice;
  }
  call.reply.ok(*status);
}

}  // namespace

KESTRUNE_COMMAND("agent_stop", cmd_agent_stop);
KESTRUNE_COMMAND("agent_answer", cmd_agent_answer);
KESTRUNE_COMMAND("save_config", cmd_save_config);

}  // namespace kestrune::app
