#pragma once
// The one record of shared application state. Each part sits behind a lock of its own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "platform/json.hpp"
#include "session/session.hpp"
#include "shell/guarded.hpp"

namespace kestrune::permission {
struct AnswerChannel;  // the channel on which one permission answer reaches its run
}

namespace kestrune::state {

using shell::Guarded;
using shell::RwGuarded;

struct PythonInfo {
  std::optional<std::filesystem::path> path;
  std::string version;
  std::string source;
};

struct SkillEntry {
  std::string name;
  std::string description;
  std::filesystem::path dir;
  std::filesystem::path file;
};

// A skill file, link or folder in a skill folder that the scan passed over, or took only in part (a
// skill the agent cannot load, one named after its folder for want of a header), with why.
struct SkillPassedOver {
  std::filesystem::path path;  // what was found there: a SKILL.md, a link, a folder
  std::string reason;          // what it is, where, and what the user can do
  // Passed over as designed, said quietly: a skill of the same name found earlier wins, or a skill
  // without a header is named after its folder.
  bool note = false;
  // The skill that is missing for it, when a skill's own SKILL.md could not be taken (a link, a pipe,
  // closed, another user's, a folder in its place): named after its folder, as the scan would have
  // named it. skills_list shows it with `reason`, and the skill tool answers `reason` for that name.
  std::string skill;
};

struct SkillsPassedOver {
  std::vector<SkillPassedOver> entries;  // the first ones found, in the order of the scan
  std::size_t faults = 0;                // every entry that is no note, those past the first ones too
  std::size_t notes = 0;
};

struct Skills {
  RwGuarded<std::vector<SkillEntry>> list{"skills"};
  std::atomic<bool> loaded{false};
  // Why the workspace's own skills folder was passed over at the last scan (the hidden-folder text), or
  // why seeding the built-in skills failed; "" when neither.
  Guarded<std::string> problem{"skills.problem"};
  // Why the last seeding of the built-in skills failed, "" when it did not: a scan without a seeding
  // keeps it in `problem` when the folder itself is fine.
  Guarded<std::string> seed_problem{"skills.seed_problem"};
  // What the last scan stored with the list passed over below the folders it walked.
  Guarded<SkillsPassedOver> passed_over{"skills.passed_over"};
};

struct AccountState {
  RwGuarded<std::optional<std::string>> token{"account.token"};
  RwGuarded<std::optional<json::Json>> user{"account.user"};
  Guarded<std::optional<std::string>> login{"account.login"};
  std::atomic<bool> cancel{false};
  std::atomic<bool> poke{false};
};

// Shared by a run and the commands that stop or redirect it; read and set without a lock.
struct RunFlags {
  std::atomic<bool> stop{false};
  std::atomic<bool> redirect{false};
};

struct QueueItem {
  std::string id;
  std::string text;
  std::vector<std::string> attachments;
  std::string mode;
  bool steer = false;
};

struct RunTable {
  std::map<std::string, std::shared_ptr<RunFlags>> runs;
  std::map<std::string, std::vector<QueueItem>> queues;
};

using PermissionKey = std::pair<std::string, std::string>;  // (session id, request id)

struct AppState {
  explicit AppState(std::filesystem::path config_path, config::Config config)
      : config_path(std::move(config_path)), config("config", std::move(config)) {}

  const std::filesystem::path config_path;
  Guarded<config::Config> config;
  Skills skills;
  RwGuarded<PythonInfo> python{"python"};
  RwGuarded<json::Json> py_setup{"py_setup", json::Json(nullptr)};
  AccountState account;
  Guarded<session::Session> session{"session", session::new_session()};
  Guarded<RunTable> runs{"runs"};
  Guarded<std::map<PermissionKey, std::shared_ptr<permission::AnswerChannel>>> permission_requests{
      "permission_requests"};
  Guarded<std::map<std::string, std::set<std::string>>> always_allowed{"always_allowed"};
  // The number of the last status snapshot begun (see build_status).
  std::atomic<std::uint64_t> status_seq{0};
  // The connected folders the last status snapshot said cannot be worked in now, each with why: the
  // watch over the folders tells every page anew when what it finds differs (app/project_watch).
  Guarded<std::map<std::string, std::string>> projects_unavailable{"projects_unavailable"};
  // Whether the watch over the connected folders runs (it runs only while there are any).
  std::atomic<bool> watching_projects{false};
};

struct MemoryPaths {
  std::filesystem::path global;
  std::optional<std::filesystem::path> workspace;
  // The configured workspace, whose hidden folder holds `workspace`.
  std::optional<std::filesystem::path> workspace_root = std::nullopt;
};

MemoryPaths memory_paths(const std::filesystem::path& config_path, const config::Config& config);
// The same with the workspace as the caller took it (none: not there), not looked up again.
MemoryPaths memory_paths(const std::filesystem::path& config_path, const config::Config& config,
                         const std::optional<std::filesystem::path>& workspace);
// The entries of a memory file: lines that start with "- " after leading white space, trimmed.
// A missing, unreadable or non-UTF-8 file has none. With `root`, the file is that workspace's own and
// lies in its hidden folder: it is read as session::read_kept reads (no link at any part,
// plain files only, nothing blocks), and one refused so is left out with a line in the application
// log. Without, the file is the user's own (the global memory) and read as any file of theirs.
std::vector<std::string> read_memory_entries(const std::filesystem::path& path,
                                             const std::optional<std::filesystem::path>& root = std::nullopt);
// The entry lines of a memory file's text, as read_memory_entries finds them.
std::vector<std::string> memory_entries_in(std::string_view text);

std::vector<SkillEntry> list_skills(Skills& skills);
bool is_session_running(AppState& state, const std::string& session_id);
std::vector<std::string> running_session_ids(AppState& state);
std::vector<QueueItem> session_queue(AppState& state, const std::string& session_id);

// A queue as the page sees it: objects with id, text, attachments, mode, steer in that order.
json::Ordered queue_value(const std::vector<QueueItem>& queue);

}  // namespace kestrune::state
