#pragma once
// The configuration record, its JSON form, and the file config.json.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kestrune::config {

struct Provider {
  std::string base_url;
  std::string api_key;
  std::string model;
  std::map<std::string, std::uint64_t> context_windows;
  bool operator==(const Provider&) const = default;
};

struct Profile {
  std::string name;
  std::string domain;
  std::string about;
  bool operator==(const Profile&) const = default;
};

struct ProjectFolder {
  std::string id;
  std::string path;
  bool operator==(const ProjectFolder&) const = default;
};

enum class PermissionRule { Allow, Ask, Deny };
const char* rule_word(PermissionRule r);

struct Config {
  std::optional<std::string> workspace;
  std::vector<ProjectFolder> project_folders;
  std::optional<std::string> active_project;
  bool onboarding_complete = false;
  Profile profile;
  std::vector<std::string> enabled_skills;
  std::string active = "ulvo";
  std::map<std::string, Provider> providers;
  std::map<std::string, PermissionRule> permissions;
  std::uint64_t max_steps = 100;
  std::string memory_dir;
  std::string mode = "agent";
  std::vector<std::string> skills_dirs;
  std::string python_path;
  bool ulvo_media = false;
  std::string theme = "system";
  bool operator==(const Config&) const = default;
};

std::map<std::string, PermissionRule> default_permissions();
Config default_config();

// The record at start: the file's content, or the defaults when it cannot be read or parsed; then
// the start-up migrations. Never fails, logs nothing, touches no file.
Config load_config(const std::filesystem::path& path);
Result<Config> parse_config_text(std::string_view bytes);
void migrate_config(Config& config);

// Record readers for values the page sends.
Result<Config> read_config(const json::Cursor& value);
Result<Provider> read_provider(const json::Cursor& value);
Result<Profile> read_profile(const json::Cursor& value);

// Checks the folder settings of a record about to be saved; the first failing check's text. A
// workspace whose hidden folder cannot be used is refused with hidden_folder_problem's text.
Status validate_folders(const Config& config);

// Why the folder `path` cannot be connected to the workspace `workspace`: it is the workspace's hidden
// folder .kestrune (in any letter case, or where a link there leads) or lies in it, where the program
// keeps every session's history, the memory and the sandboxes. None when it may be, or when either
// folder cannot be looked at (the other checks say why).
std::optional<std::string> project_in_hidden_folder(const std::filesystem::path& workspace, const std::string& path);

// Why the configuration file at `path` could not be taken at start (it did not parse, or a folder, a
// pipe, a dangling link or a file closed to the user stood there, or its folder was closed), so that
// the program runs on the defaults; what the user can do; and where it was set aside once a write did
// so. None when it was taken or was not there.
std::optional<std::string> config_file_problem(const std::filesystem::path& path);

// Whether the file at `path` could not be read at all at start or at the last look (not: read and
// found broken), so that it is to be looked at again.
bool config_unread(const std::filesystem::path& path);
// Looks again at such a file: its record (migrated) once it reads and parses, and it is then no
// problem any more; none while it still cannot be read, when it turned out broken (kept aside at the
// next write from then on), when it is gone, or when it was never unread.
std::optional<Config> reread_config(const std::filesystem::path& path);
// The refusal of a change made from the defaults while the file at `path` could not be read, once it
// reads again: its settings are taken, and the change is to be made again on them.
std::string read_again_text(const std::filesystem::path& path);

// Why the program can neither read nor save its configuration at `path` for the folder it lies in:
// the configuration folder (or the nearest folder above it that is there, when it is to be made) is
// another user's (one run with sudo leaves root's), is closed to the user, or is no folder. The text
// names the folder and the command that gives it back; the page cannot change it. None otherwise.
std::optional<std::string> config_folder_problem(const std::filesystem::path& path);

// The folder on the way to the configuration file at `path` (its folder or one above) that is a link
// leading nowhere, the nearest one first; none when the way is there or simply missing.
std::optional<std::filesystem::path> dangling_folder(const std::filesystem::path& path);

// Checks the context windows and replaces config.json whole (0600, atomically). The configuration
// folder is created 0700 when missing. A file that was read but did not parse is first kept as
// config.json.broken-<unix ms> (copied, 0600). A file that could not be read is never written over:
// while it still cannot be read the write is refused with config_file_problem's text (or the folder's,
// below); once it reads, the write is refused too (its record is what the settings are to be) and
// reread_config takes it. A failure that config_folder_problem explains is the system's text, ": " and
// that explanation.
Status write_config_file(const std::filesystem::path& path, const Config& config);
// The exact text write_config_file writes.
std::string render_config(const Config& config);

// The workspace folder when `workspace` is set and names an existing folder (links followed).
std::optional<std::filesystem::path> workspace_dir(const Config& config);

// How a save refuses a configuration whose workspace is not chosen or is not a folder there.
inline constexpr const char* kNoWorkspaceChosen = "Выберите существующую рабочую папку Kestrune";

// Why the folder `workspace` cannot serve as the workspace although it is there: its hidden folder
// .kestrune, where the program keeps sessions, memory and skills, is a link, is no folder (a file, a
// FIFO, a socket, a device), or cannot be opened, listed and written; or it is missing and the
// workspace does not let it be made (no right to write there, a read-only disk); or the workspace
// itself cannot be opened. The text says what was found, where, and what the user can do. None when it can serve
// (a missing .kestrune is made when first needed).
std::optional<std::string> hidden_folder_problem(const std::filesystem::path& workspace);
// The same for the workspace already opened (for reading) as `top_fd` by the caller, which keeps
// judging from that descriptor: nothing is looked up by the path again, so a workspace renamed away
// meanwhile is judged as the folder that was opened. A `top_fd` below 0 is a workspace that could not
// be opened, with `open_error` as why.
std::optional<std::string> hidden_folder_problem_at(const std::filesystem::path& workspace, int top_fd,
                                                    int open_error);

// hidden_folder_problem of the configured workspace when workspace_dir gives one; else none (a
// workspace that is not chosen or not there is told apart by workspace_dir).
std::optional<std::string> workspace_problem(const Config& config);

// The record as a built JSON value (keys in byte order), for the status snapshot.
json::Json config_value(const Config& config);

}  // namespace kestrune::config
