#include "session/workspace_context.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/beneath.hpp"
#include "session/hidden_folder.hpp"
#include "session/session.hpp"
#include "state/app_state.hpp"

namespace kestrune::session {

Result<WorkspaceContext> workspace_from_config(const config::Config& config) {
  auto ws = config::workspace_dir(config);
  if (!ws) return fail(kNoWorkspace);
  return WorkspaceContext{*ws, config.project_folders, std::nullopt};
}

Result<WorkspaceContext> workspace_from_state(state::AppState& state) {
  return workspace_from_config(state.config.copy());
}

Result<WorkspaceContext> set_context_session(WorkspaceContext context, const std::string& id) {
  if (!valid_session_id(id)) return fail("неверный id сессии");
  context.session = id;
  return context;
}

Result<WorkspaceContext> scope_context(state::AppState& state, const std::optional<std::string>& scope) {
  auto context = TRY(workspace_from_state(state));
  if (scope && *scope == kLegacyScope) return context;
  std::string current = state.session.with([](Session& s) { return s.id; });
  std::string meant = scope ? *scope : current;
  context = TRY(set_context_session(std::move(context), meant));
  if (meant != current) {
    // Looked at beneath the workspace, as the session's other files are read: a session file reached
    // through a link, or one that is no plain file, is refused with the hidden-folder text.
    const stdfs::path sessions = sessions_dir(context.root);
    const stdfs::path file = session_file_path(sessions, meant);
    fs::Fd dir = open_hidden_fd(context.root, sessions, false);
    struct stat st;
    int err = 0;
    if (!dir || !fs::stat_at(dir.get(), file.filename().native(), st))
      err = errno;
    else if (S_ISLNK(st.st_mode))
      err = ELOOP;
    else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      err = fs::kNotPlainFile;
    else if (!S_ISREG(st.st_mode))
      err = ENOENT;
    if (err != 0) {
      if (is_hidden_refusal(err)) return fail(hidden_folder_error(file, err));
      return fail("нет такой сессии в рабочей папке");
    }
  }
  return context;
}

stdfs::path hidden_dir(const stdfs::path& workspace) { return workspace / ".kestrune"; }
stdfs::path sessions_dir(const stdfs::path& workspace) { return hidden_dir(workspace) / "sessions"; }
stdfs::path session_file_path(const stdfs::path& d, const std::string& id) { return d / (id + ".json"); }
stdfs::path session_log_path(const stdfs::path& d, const std::string& id) { return d / (id + ".jsonl"); }
stdfs::path session_title_path(const stdfs::path& d, const std::string& id) { return d / (id + ".title"); }
stdfs::path session_pin_path(const stdfs::path& d, const std::string& id) { return d / (id + ".pin"); }
stdfs::path session_archive_path(const stdfs::path& d, const std::string& id) { return d / (id + ".archive"); }

stdfs::path sandbox_root(const WorkspaceContext& context) {
  if (!context.session) return hidden_dir(context.root);
  return sessions_dir(context.root) / *context.session;
}

stdfs::path sandbox_out_dir(const WorkspaceContext& context) { return sandbox_root(context) / "out"; }
stdfs::path sandbox_run_dir(const WorkspaceContext& context) { return sandbox_root(context) / "run"; }

Result<config::ProjectFolder> find_project(const std::vector<config::ProjectFolder>& projects, const std::string& id) {
  for (const auto& p : projects) {
    if (p.id == id) return p;
  }
  return fail("проект не подключён: " + id);
}

stdfs::path resolve_scoped_path(const WorkspaceContext& context, const std::string& rel) {
  static const std::string prefix = "@projects/";
  if (rel.rfind(prefix, 0) == 0) {
    std::string rest = rel.substr(prefix.size());
    auto slash = rest.find('/');
    std::string id = rest.substr(0, slash);
    std::string tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (auto p = find_project(context.projects, id)) {
      return tail.empty() ? stdfs::path(p->path) : stdfs::path(p->path) / tail;
    }
  }
  return context.root / rel;
}

}  // namespace kestrune::session
