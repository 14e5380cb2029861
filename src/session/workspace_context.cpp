#include "session/workspace_context.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/session.hpp"
#include "state/app_state.hpp"

namespace kestrune::session {

Result<WorkspaceContext> workspace_from_config(const config::Config& config) {
  auto ws = config::workspace_dir(config);
  // A workspace gone from its place gets the same answer as none chosen: the page knows this text and
  // shows its screen for a gone folder, with its place and what to do; nothing is made at its path.
  if (!ws) return fail(kNoWorkspace);
  // A folder connected inside the hidden folder (a configuration written by hand or by an older
  // version) is left out: the tools would show every session's history through it. The status says so.
  std::vector<config::ProjectFolder> projects;
  for (const auto& f : config.project_folders) {
    if (!config::project_in_hidden_folder(*ws, f.path)) projects.push_back(f);
  }
  return WorkspaceContext{*ws, std::move(projects), std::nullopt};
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
    fs::Fd dir = kept_folder_fd(context.root, sessions, FolderUse::kRead);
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
      return fail("Нет такой сессии в рабочей папке");
    }
  }
  return context;
}

namespace {

std::string sessions_part(std::string_view rest) {
  return std::string(kSessionsFolder) + "/" + std::string(rest);
}

stdfs::path session_entry(const stdfs::path& sessions, const std::string& id, std::string_view suffix) {
  return sessions / (id + std::string(suffix));
}

}  // namespace

const std::vector<HiddenPlace>& hidden_places() {
  static const std::vector<HiddenPlace> places = [] {
    using enum HiddenKind;
    // fs::temp_file_name's form: the sweep at start looks at such names below out, run and sessions,
    // and the journal's records carry them.
    const std::string temp = ".kestrune-tmp-<16hex>";
    const std::string marker = std::string(kCallMarkerPrefix) + "<16hex>";
    const std::string session = sessions_part("<id>");
    const std::string out = session + "/" + std::string(kOutFolder);
    const std::string run = session + "/" + std::string(kRunFolder);
    const std::string projects = out + "/" + std::string(kProjectsFolder);
    const std::string skills(kSkillsFolder), cache(kSkillCacheFolder), journal(kTempJournalFolder);
    return std::vector<HiddenPlace>{
        {"", Folder, false},
        {std::string(kSessionsFolder), Folder, false},
        {session + std::string(kSessionFileSuffix), File, false},
        {session + std::string(kSessionLogSuffix), File, true},
        {session + std::string(kSessionTitleSuffix), File, false},
        {session + std::string(kSessionPinSuffix), File, false},
        {session + std::string(kSessionArchiveSuffix), File, false},
        {sessions_part(temp), File, false},
        {session, Folder, false},
        {session + "/" + marker, File, false},
        {out, Folder, false},
        {out + "/<name>", Folder, false},
        {out + "/" + temp, File, false},
        {projects, Folder, false},
        {projects + "/<project>", Folder, false},
        {run, Folder, false},
        {run + "/playwright", Folder, false},
        // The sandbox of the workspace without a session.
        {std::string(kOutFolder), Folder, false},
        {std::string(kOutFolder) + "/<name>", Folder, false},
        {std::string(kRunFolder), Folder, false},
        {marker, File, false},
        {std::string(kMemoryFile), File, true},
        {std::string(kUserFile), File, false},
        {std::string(kTrashFolder), Folder, false},
        {skills, Folder, false},
        {skills + "/<name>", Folder, false},
        {skills + "/<name>/" + std::string(kSkillFile), File, false},
        {cache, Folder, false},
        {cache + "/catalog.json", File, false},
        {cache + "/packages", Folder, false},
        {journal, Folder, false},
        {journal + "/" + temp, File, false},
    };
  }();
  return places;
}

stdfs::path hidden_dir(const stdfs::path& workspace) {
  return workspace / kHiddenFolderName;
}
stdfs::path sessions_dir(const stdfs::path& workspace) {
  return hidden_dir(workspace) / kSessionsFolder;
}
stdfs::path session_file_path(const stdfs::path& d, const std::string& id) {
  return session_entry(d, id, kSessionFileSuffix);
}
stdfs::path session_log_path(const stdfs::path& d, const std::string& id) {
  return session_entry(d, id, kSessionLogSuffix);
}
stdfs::path session_title_path(const stdfs::path& d, const std::string& id) {
  return session_entry(d, id, kSessionTitleSuffix);
}
stdfs::path session_pin_path(const stdfs::path& d, const std::string& id) {
  return session_entry(d, id, kSessionPinSuffix);
}
stdfs::path session_archive_path(const stdfs::path& d, const std::string& id) {
  return session_entry(d, id, kSessionArchiveSuffix);
}

stdfs::path sandbox_root(const WorkspaceContext& context) {
  if (!context.session) return hidden_dir(context.root);
  return sessions_dir(context.root) / *context.session;
}

stdfs::path sandbox_out_dir(const WorkspaceContext& context) {
  return sandbox_root(context) / kOutFolder;
}
stdfs::path sandbox_run_dir(const WorkspaceContext& context) {
  return sandbox_root(context) / kRunFolder;
}

Result<config::ProjectFolder> find_project(const std::vector<config::ProjectFolder>& projects,
                                           const std::string& id) {
  for (const auto& p : projects) {
    if (p.id == id) return p;
  }
  // An id is a name in a path ("@projects/<id>/..."): one with a NUL is refused as such, and shown
  // without the invisible byte.
  TRY_VOID(fs::refuse_nul(id, "проект не подключён: "));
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
