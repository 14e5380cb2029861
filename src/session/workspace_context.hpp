#pragma once
// The workspace as one operation sees it, the folders of the session store, and the scope rule by
// which commands name a session.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/result.hpp"

namespace kestrune::state {
struct AppState;
}

namespace kestrune::session {

namespace stdfs = std::filesystem;

inline constexpr const char* kNoWorkspace = "рабочая папка Кеструна не выбрана или недоступна";
inline constexpr const char* kLegacyScope = "@legacy";

struct WorkspaceContext {
  stdfs::path root;                             // the workspace folder W
  std::vector<config::ProjectFolder> projects;  // a copy of the connected folders
  std::optional<std::string> session;           // none: the sandbox without a session
};

Result<WorkspaceContext> workspace_from_config(const config::Config& config);
Result<WorkspaceContext> workspace_from_state(state::AppState& state);
// "неверный id сессии" for an id that breaks the id rule.
Result<WorkspaceContext> set_context_session(WorkspaceContext context, const std::string& id);
// None: the current session; "@legacy": no session; else a session id whose file must exist unless it
// is the current session.
Result<WorkspaceContext> scope_context(state::AppState& state, const std::optional<std::string>& scope);

stdfs::path hidden_dir(const stdfs::path& workspace);    // W/.kestrune
stdfs::path sessions_dir(const stdfs::path& workspace);  // W/.kestrune/sessions
stdfs::path session_file_path(const stdfs::path& sessions, const std::string& id);
stdfs::path session_log_path(const stdfs::path& sessions, const std::string& id);
stdfs::path session_title_path(const stdfs::path& sessions, const std::string& id);
stdfs::path session_pin_path(const stdfs::path& sessions, const std::string& id);
stdfs::path session_archive_path(const stdfs::path& sessions, const std::string& id);

// W/.kestrune without a session, W/.kestrune/sessions/ID with one; the out folder is "out" inside.
stdfs::path sandbox_root(const WorkspaceContext& context);
stdfs::path sandbox_out_dir(const WorkspaceContext& context);
// The "run" folder inside sandbox_root: the python tool's temporary scripts.
stdfs::path sandbox_run_dir(const WorkspaceContext& context);

// The entry with that id (exact comparison, first match), or "проект не подключён: ID".
Result<config::ProjectFolder> find_project(const std::vector<config::ProjectFolder>& projects, const std::string& id);

// Where a prepared file, named relative to its out folder, goes: "@projects/ID/TAIL" into a connected
// folder; anything else (an unknown project included) into the workspace.
stdfs::path resolve_scoped_path(const WorkspaceContext& context, const std::string& rel);

}  // namespace kestrune::session
