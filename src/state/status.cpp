#include "state/status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "config/config_places.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/workspace_context.hpp"
#include "skills/seed.hpp"
#include "tools/memory/memory_files.hpp"
#include "tray/app_log.hpp"
#include "workspace/paths.hpp"
#include "workspace/project_agents.hpp"
#include "workspace/project_folder.hpp"

namespace kestrune::state {
namespace {

// A path in the one name form (fs::shown_name), which the page can send back: one that is not valid
// UTF-8 never makes the snapshot fail.
Result<std::string> path_text(const std::filesystem::path& p) {
  return fs::shown_name(p.native());
}

// One problem the status says in a text of its own, as fields the page reads instead of the text: its
// kind, the place at fault, the text, the address of its way out and the command it gives (null when
// none). The place and the command are the ones the text's maker handed on beside it, never read back
// out of the text (a place may hold " — " or «»).
json::Json problem_place(const char* kind, const std::string& problem, const std::string& place,
                         const std::string& clear, const std::string& command) {
  using json::Json;
  return Json{{"kind", kind},
              {"place", place},
              {"problem", problem},
              {"clear", clear.empty() ? Json(nullptr) : Json(clear)},
              {"command", command.empty() ? Json(nullptr) : Json(command)}};
}

json::Json problem_place(const char* kind, const std::string& problem, const fs::ProblemWhere& where) {
  return problem_place(kind, problem, fs::shown_name(where.place.native()), {}, where.command);
}

// A kept entry as the judge found it: the place its way out acts on when it has one (the entry really
// at fault, which may lie above the one asked about), else the entry judged.
json::Json problem_place(const session::EntryState& entry, session::Kept kept) {
  return problem_place(session::kept_kind_word(kept), entry.problem,
                       entry.clear.empty() ? entry.place : entry.clear, entry.clear, entry.command);
}

// The workspace's memory file as the snapshot judged and read it, once: the judgement hands on the text
// it read.
struct WorkspaceMemory {
  session::KeptText text;
  std::optional<session::EntryState> own;
  std::size_t entries = 0;
};

// The memory pill's counts: the global memory's entries and the workspace's.
json::Json memory_counts(const MemoryPaths& mp, const session::WorkspaceLook& look, bool there,
                         WorkspaceMemory& workspace_memory) {
  using json::Json;
  Json memory = Json::object();
  memory["global"] = read_memory_entries(mp.global).size();
  // The workspace's memory is judged and read once: the judgement hands on the text it read.
  session::KeptText& memory_text = workspace_memory.text;
  std::optional<session::EntryState>& own_memory = workspace_memory.own;
  std::size_t workspace_entries = 0;
  if (there) {
    own_memory = session::judge_entry(look, session::Kept::Memory, {}, &memory_text);
    if (own_memory->usable && memory_text.error == 0) {
      if (memory_text.bytes) workspace_entries = memory_entries_in(*memory_text.bytes).size();
      tray::forget_skipped_source(*mp.workspace);
    } else {
      // A file in trouble is read as the prompt reads it, for its count and its line in the log.
      workspace_entries = read_memory_entries(*mp.workspace, mp.workspace_root).size();
    }
  }
  workspace_memory.entries = workspace_entries;
  memory["workspace"] = workspace_entries;
  return memory;
}

// The global memory's folder or file of another user's (one run with sudo leaves root's) is said on
// the memory pill at once, not first when the dialog or the agent meets it.
void say_global_memory_problem(const AppState& st, const MemoryPaths& mp, json::Json& memory,
                               json::Json& problem_places) {
  fs::ProblemWhere global_where;
  if (auto problem =
          tools::memory::foreign_memory_problem(tools::memory::MemoryFile(mp.global), true, &global_where)) {
    memory["problem"] = *problem;
  } else if (memory["global"] == 0) {
    // One that holds no entry the reader takes may be one it cannot read at all (bytes that are not
    // UTF-8): said as the dialog and the memory tool say it, of the file itself.
    struct stat st {};
    if (::lstat(mp.global.c_str(), &st) == 0)
      if (auto doc = tools::memory::read_memory_file(tools::memory::MemoryFile(mp.global)); !doc) {
        memory["problem"] = doc.error();
        global_where = {mp.global, {}};
      }
  }
  // The memory in a configuration folder in trouble is that folder's problem: listed once, as the
  // configuration's, below.
  // The configuration folder is looked at only then, not on every status.
  if (!memory.contains("problem")) return;
  const std::string& problem = memory["problem"].get_ref<const std::string&>();
  if (const auto config_folder = config::config_folder_problem(st.config_path);
      config_folder && problem.find(*config_folder) != std::string::npos)
    return;
  problem_places.push_back(problem_place("global_memory", problem, global_where));
}

// The skills' line as the last scan left it.
json::Json skills_line(AppState& st) {
  using json::Json;
  bool loaded = st.skills.loaded.load();
  Json skills = Json{{"loaded", loaded}, {"count", list_skills(st.skills).size()}};
  if (std::string problem = st.skills.problem.copy(); !problem.empty()) skills["problem"] = problem;
  // Only how many: the entries themselves are asked for with skills_passed_over.
  if (std::size_t faults = st.skills.passed_over.with([](const SkillsPassedOver& p) { return p.faults; }))
    skills["passed_over"] = faults;
  return skills;
}

// Connected folders that the tools leave out because they lie in the hidden folder, each with why.
json::Json projects_left_out_value(const config::Config& cfg, const session::WorkspaceLook& look,
                                   bool there) {
  json::Json projects_left_out = json::Json::object();
  for (const auto& f : cfg.project_folders) {
    if (!there) break;
    if (auto why = config::project_in_hidden_folder(look.root(), f.path))
      projects_left_out[f.id] = *why + " Пока она в списке подключённых, инструменты агента её не видят.";
  }
  return projects_left_out;
}

// Connected folders gone from their place (moved, renamed, their disk unplugged) or closed to the
// program, each with the place, the cause and what to do: the header, the projects panel and the
// sidebar say so, instead of showing a project every task and accept in it would fail in.
json::Json projects_unavailable_value(AppState& st, const config::Config& cfg) {
  auto gone = workspace::unavailable_projects(cfg.project_folders);
  json::Json unavailable = json::Json::object();
  for (const auto& [id, why] : gone) unavailable[id] = why;
  st.projects_unavailable.set(std::move(gone));
  return unavailable;
}

// The configured folders as a path the page sends back (open_path) reads them: in the one name form, so
// a folder whose path holds a backslash or white space at a name's end is opened as it is.
json::Json folders_shown_value(const config::Config& cfg, bool chosen) {
  using json::Json;
  Json folders_shown = Json::object();
  if (chosen) folders_shown["workspace"] = fs::shown_name(*cfg.workspace);
  Json projects_shown = Json::object();
  for (const auto& f : cfg.project_folders) projects_shown[f.id] = fs::shown_name(f.path);
  folders_shown["projects"] = std::move(projects_shown);
  return folders_shown;
}

// The workspace's own "@projects" entry, which the tools leave out: said with its place and what to do.
// Looked at in the folder taken; only one that is there is worded.
json::Json workspace_projects_folder_value(const session::WorkspaceLook& look) {
  std::optional<std::string> projects_folder;
  struct stat projects_entry {};
  if (look.root_fd() >= 0 &&
      fs::stat_at(look.root_fd(), std::string(session::kProjectsFolder), projects_entry))
    projects_folder = workspace::workspace_projects_folder(look.root());
  return projects_folder ? json::Json(*projects_folder) : json::Json(nullptr);
}

// A sessions folder the program does not enter (a link to another disk, a file in its place, a
// folder of another user's): the list would be empty without a word, so the sidebar says why, with
// its way out. And an entry of the current session in trouble (its log, its prepared files, its title,
// its pin), as the list shows it on the session's row and a run of it is refused with.
void judge_sessions(const session::WorkspaceLook& look, const std::string& session_id,
                    json::Json& problem_places, json::Json& sessions_problem, json::Json& session_problem) {
  // Root's folder is mostly left open to reading (0755): the list reads, but no session can be made
  // or saved there, and every send fails. Judged as a run judges it, so both say the same.
  if (auto folder = session::judge_entry(look, session::Kept::SessionsFolder); !folder.usable) {
    problem_places.push_back(problem_place(folder, session::Kept::SessionsFolder));
    sessions_problem = std::move(folder.problem);
  } else {
    for (auto kept : {session::Kept::SessionLog, session::Kept::SessionOut, session::Kept::SessionTitle,
                      session::Kept::SessionPin}) {
      if (auto entry = session::judge_entry(look, kept, session_id); !entry.usable) {
        problem_places.push_back(problem_place(entry, kept));
        session_problem = std::move(entry.problem);
        break;
      }
    }
  }
}

// The workspace's memory file and the user's profile beside it, which every prompt takes in, as the
// judge of kept entries sees them (another user's, closed, a folder or a FIFO in their place): the
// agent would go on without them and the pill would count nothing, without a word. A memory file the
// judge lets pass but whose bytes are not UTF-8 text counts nothing too: said as the dialog says it.
void say_workspace_memory_problem(const session::WorkspaceLook& look, const MemoryPaths& mp,
                                  WorkspaceMemory& workspace_memory, json::Json& memory,
                                  json::Json& problem_places) {
  std::optional<session::EntryState>& own_memory = workspace_memory.own;
  std::optional<std::string> said;
  if (!own_memory->usable) {
    problem_places.push_back(problem_place(*own_memory, session::Kept::Memory));
    said = std::move(own_memory->problem);
  } else if (workspace_memory.entries == 0 && workspace_memory.text.error != 0 &&
             workspace_memory.text.error != ENOENT) {
    // Judged usable but not read: said as the dialog would say it.
    auto doc = tools::memory::read_memory_file(tools::memory::MemoryFile(*mp.workspace, look.root()));
    if (!doc) {
      problem_places.push_back(problem_place("memory", doc.error(), fs::ProblemWhere{*mp.workspace, {}}));
      said = doc.error();
    }
  }
  if (!said)
    if (auto profile = session::judge_entry(look, session::Kept::UserFile); !profile.usable) {
      problem_places.push_back(problem_place(profile, session::Kept::UserFile));
      said = std::move(profile.problem);
    }
  if (said) memory["problem"] = std::move(*said);
}

// Kept entries in trouble that have no line of their own: the trash (every deletion and rejection
// moves there) and the workspace's skills folder (its skills are left out). Each with its place and,
// where the program has one, the address of its way out; the sidebar says them up front, instead of a
// refusal met later or an empty list of skills. The workspace's skills folder in trouble is handed on
// in `skills_trouble` as the skills' own line says it (own_skills_folder_trouble's words), from the
// same judgement.
json::Json kept_problems_value(const session::WorkspaceLook& look, std::optional<std::string>& skills_trouble,
                               session::EntryState& skills_entry) {
  using json::Json;
  Json kept_problems = Json::array();
  for (auto kept : {session::Kept::Trash, session::Kept::SkillsFolder}) {
    auto entry = session::judge_entry(look, kept);
    if (entry.usable) continue;
    // In the words the skills' own line and skills_list use for it.
    if (kept == session::Kept::SkillsFolder) {
      const std::filesystem::path own = session::hidden_dir(look.root()) / session::kSkillsFolder;
      // A judgement of a place above the folder is the workspace's own problem, said where it belongs.
      if (entry.place == fs::shown_name(own.native())) {
        entry.problem = skills::own_folder_problem(look.root()).value_or(std::move(entry.problem));
        skills_trouble = entry.problem;
        skills_entry = entry;
      }
    }
    kept_problems.push_back(Json{{"place", entry.place},
                                 {"problem", entry.problem},
                                 {"clear", entry.clear.empty() ? Json(nullptr) : Json(entry.clear)},
                                 {"command", entry.command.empty() ? Json(nullptr) : Json(entry.command)}});
  }
  return kept_problems;
}

// The skills' own line says the workspace's skills folder as it is now, not as the last scan found
// it: put right (its way out taken), the line goes at once; put in trouble since, it is said at once.
void refresh_skills_line(AppState& st, const std::optional<std::string>& skills_trouble,
                         const session::EntryState& skills_entry, json::Json& skills,
                         json::Json& problem_places) {
  if (skills_trouble) {
    skills["problem"] = *skills_trouble;
    problem_places.push_back(problem_place(skills_entry, session::Kept::SkillsFolder));
  } else if (std::string seeding = st.skills.seed_problem.copy(); !seeding.empty())
    skills["problem"] = seeding;
  else
    skills.erase("problem");
}

// A configuration file found at start that could not be taken: the program runs on the defaults,
// and the page says why and where the old file is kept, instead of a silent first-run wizard.
// A configuration folder of another user's comes first: nothing saved would stay until it is given
// back, and only a command outside the program can do that.
json::Json config_problem_value(const AppState& st, json::Json& problem_places) {
  fs::ProblemWhere config_where;
  auto config_problem = config::config_folder_problem(st.config_path, &config_where);
  if (!config_problem) config_problem = config::config_file_problem(st.config_path, &config_where);
  json::Json value = config_problem ? json::Json(*config_problem) : json::Json(nullptr);
  if (config_problem) problem_places.push_back(problem_place("config", *config_problem, config_where));
  return value;
}

// The skills folders the settings name, judged as the skills set-up and the skill tool say them: one in
// trouble leaves out every skill in it, and its way out is the user's (the command, or the settings).
void judge_configured_skills_folders(const config::Config& cfg, json::Json& problem_places) {
  for (const auto& entry : cfg.skills_dirs) {
    if (text::trim(entry).empty()) continue;
    if (auto folder = session::judge_place(session::Kept::ConfiguredSkillsFolder, entry); !folder.usable)
      problem_places.push_back(problem_place(folder, session::Kept::ConfiguredSkillsFolder));
  }
}

// The connected folders whose AGENTS.md the agent does not see, each with why: the projects panel
// says so beside the folder, where otherwise only the log would.
json::Json agents_left_out_value(const config::Config& cfg, const session::WorkspaceLook& look, bool there) {
  session::WorkspaceContext projects{there ? look.root() : std::filesystem::path(), cfg.project_folders,
                                     std::nullopt};
  json::Json left_out = json::Json::object();
  for (auto& [id, why] : workspace::agents_left_out(projects)) left_out[id] = std::move(why);
  return left_out;
}

}  // namespace

Result<json::Json> build_status(AppState& st) {
  using json::Json;
  // Snapshots reach the page by two roads, command answers and "status" events, and one built
  // earlier may arrive later: an answer built before a background job's news, say, after the
  // event that brought the news. Each is numbered before anything is read, so a higher number
  // never shows an older state than a lower one, and the page keeps the highest it has had.
  const std::uint64_t seq = st.status_seq.fetch_add(1) + 1;
  config::Config cfg = st.config.copy();

  // The workspace and its hidden folder are taken once, as open folders, and everything below judged
  // from them: a workspace renamed away or unplugged while the snapshot is built is then either the
  // folder that was taken or, gone before, said to be missing; the snapshot never asks again.
  const bool chosen = cfg.workspace.has_value() && !cfg.workspace->empty();
  const session::WorkspaceLook look(chosen ? std::filesystem::path(*cfg.workspace) : std::filesystem::path());
  const bool there = look.there();

  MemoryPaths mp = memory_paths(st.config_path, cfg, there ? std::optional(look.root()) : std::nullopt);
  WorkspaceMemory workspace_memory;
  Json memory = memory_counts(mp, look, there, workspace_memory);
  memory["global_path"] = TRY(path_text(mp.global));
  Json problem_places = Json::array();
  say_global_memory_problem(st, mp, memory, problem_places);
  auto [session_id, session_project] =
      st.session.with([](session::Session& s) { return std::make_pair(s.id, s.project); });

  PythonInfo py = st.python.copy();
  Json status = Json::object();
  status["config"] = config::config_value(cfg);
  Json python = Json::object();
  python["path"] = py.path ? Json(TRY(path_text(*py.path))) : Json(nullptr);
  python["version"] = py.version;
  python["source"] = py.source;
  status["python"] = std::move(python);
  status["py_setup"] = st.py_setup.copy();

  status["skills"] = skills_line(st);

  bool logged_in = st.account.token.read([](const auto& t) { return t.has_value(); });
  Json user = st.account.user.read([](const auto& u) { return u ? *u : Json(nullptr); });
  bool pending = st.account.login.with([](auto& l) { return l.has_value(); });
  status["ulvo"] = Json{{"logged_in", logged_in}, {"user", user}, {"pending", pending}};
  status["memory"] = std::move(memory);

  status["running"] = is_session_running(st, session_id);
  status["running_sessions"] = running_session_ids(st);
  status["stopping_sessions"] = st.runs.with([](RunTable& t) {
    std::vector<std::string> out;
    for (auto& [id, flags] : t.runs) {
      if (flags->stop.load()) out.push_back(id);
    }
    return out;
  });
  status["queue"] = json::to_sorted(queue_value(session_queue(st, session_id)));
  status["version"] = kVersion;
  status["seq"] = seq;
  status["session"] = session_id;
  status["session_project"] = session_project ? Json(*session_project) : Json(nullptr);
  // A workspace that was chosen but is no longer a folder (moved or deleted since it was chosen), or
  // whose hidden folder the program cannot use (made a link, replaced by a file, locked since): the
  // page says so at once, with the reason when the folder is there, and asks for the folder again
  // instead of showing an empty workspace whose every command fails.
  const std::optional<std::string> problem = there ? look.problem() : std::nullopt;
  status["workspace_missing"] = chosen && (!there || problem.has_value());
  status["workspace_problem"] = problem ? Json(*problem) : Json(nullptr);
  status["projects_left_out"] = projects_left_out_value(cfg, look, there);
  status["projects_unavailable"] = projects_unavailable_value(st, cfg);
  status["folders_shown"] = folders_shown_value(cfg, chosen);
  status["workspace_projects_folder"] = workspace_projects_folder_value(look);
  Json sessions_problem = nullptr;
  Json session_problem = nullptr;
  if (there && !problem) judge_sessions(look, session_id, problem_places, sessions_problem, session_problem);
  status["sessions_problem"] = std::move(sessions_problem);
  if (there && !problem && workspace_memory.own && !status["memory"].contains("problem"))
    say_workspace_memory_problem(look, mp, workspace_memory, status["memory"], problem_places);
  std::optional<std::string> skills_trouble;
  session::EntryState skills_entry;
  status["kept_problems"] =
      there && !problem ? kept_problems_value(look, skills_trouble, skills_entry) : Json::array();
  // The inbox, where pasted and attached files go: in trouble, every paste and attachment is refused.
  if (there && !problem)
    if (auto inbox = session::judge_entry(look, session::Kept::Inbox); !inbox.usable)
      problem_places.push_back(problem_place(inbox, session::Kept::Inbox));
  if (there && !problem)
    refresh_skills_line(st, skills_trouble, skills_entry, status["skills"], problem_places);
  status["session_problem"] = std::move(session_problem);
  status["config_problem"] = config_problem_value(st, problem_places);
  judge_configured_skills_folders(cfg, problem_places);
  status["problem_places"] = std::move(problem_places);
  status["agents_left_out"] = agents_left_out_value(cfg, look, there);
  return status;
}

void emit_status(shell::App& app) {
  // Snapshots are built on pool threads that run side by side. Built and sent under one lock, they
  // leave in the order they were built: the last one a page hears is never older than another.
  static std::mutex order;
  std::lock_guard lock(order);
  auto status = build_status(app.state<AppState>());
  if (status) app.emit("status", *status);
}

void broadcast_status(shell::App& app) {
  app.runtime().spawn_blocking_detached([&app] { emit_status(app); });
}

}  // namespace kestrune::state
