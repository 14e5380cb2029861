#pragma once
// The workspace as one operation sees it, the folders of the session store, and the scope rule by
// which commands name a session.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/result.hpp"

namespace kestrune::state {
struct AppState;
}

namespace kestrune::session {

namespace stdfs = std::filesystem;

inline constexpr const char* kNoWorkspace = "Рабочая папка Kestrune не выбрана или недоступна";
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

// The names the program itself keeps in a workspace's hidden folder. The path functions below build
// their paths from these, and hidden_places() lists every place made of them, so that whatever must
// hold for all of them (nothing read or written through a planted link, FIFO or second hard link) is
// checked for a new name as soon as it joins here.
inline constexpr std::string_view kHiddenFolderName = ".kestrune";
inline constexpr std::string_view kSessionsFolder = "sessions";
inline constexpr std::string_view kSessionFileSuffix = ".json";
inline constexpr std::string_view kSessionLogSuffix = ".jsonl";
inline constexpr std::string_view kSessionTitleSuffix = ".title";
inline constexpr std::string_view kSessionPinSuffix = ".pin";
inline constexpr std::string_view kSessionArchiveSuffix = ".archive";
inline constexpr std::string_view kOutFolder = "out";
inline constexpr std::string_view kRunFolder = "run";
inline constexpr std::string_view kCallMarkerPrefix = ".kestrune-call-";
inline constexpr std::string_view kMemoryFile = "memory.md";
inline constexpr std::string_view kUserFile = "USER.md";
inline constexpr std::string_view kTrashFolder = "trash";
inline constexpr std::string_view kSkillsFolder = "skills";
inline constexpr std::string_view kSkillFile = "SKILL.md";
inline constexpr std::string_view kSkillCacheFolder = "skill-cache";
inline constexpr std::string_view kTempJournalFolder = "temp-journal";
// The folder of an out folder that holds what goes into connected folders ("@projects/ID/...").
inline constexpr std::string_view kProjectsFolder = "@projects";

enum class HiddenKind { Folder, File };

// One place below W/.kestrune, as a template: "" is the hidden folder itself, "<id>" a session id,
// "<16hex>" sixteen lowercase hexadecimal digits, "<project>" a connected folder's id, "<name>" any
// one name the program or the model chooses there. Names the program picks afresh at random and
// creates exclusively (a memory file's temporary copy, a trash entry) are not listed: nothing
// planted can stand where such a name will be.
struct HiddenPlace {
  std::string path;
  HiddenKind kind;
  bool appended;  // the program appends to it or rewrites it in place, rather than replacing it whole
};

// Every place the program keeps under a workspace's hidden folder, each folder before what lies in it.
const std::vector<HiddenPlace>& hidden_places();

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
