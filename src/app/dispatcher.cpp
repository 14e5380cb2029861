#include "app/dispatcher.hpp"

#include <memory>

#include "app/command_registry.hpp"
#include "platform/fs.hpp"
#include "state/app_state.hpp"
#include "workspace/paths.hpp"

namespace kestrune::app {
namespace {

// Immediate: on the command thread, one at a time. Task: on the task runtime. Blocking: on the
// blocking pool, for a body that may wait on something outside the program (a disk, the desktop's
// bus) for as long as that takes, so that however many wait, the tasks still have their workers.
enum class Runs { Immediate, Task, Blocking };

// The arguments the door reads itself, before any body: texts that become a path or a name in one (a
// file's place, a session's or a project's id, a skill's id, which name folders and files). A NUL byte
// would end such a path for the system ("..\0" read as ".."), so a text holding one (or a list's text
// holding one) is refused at the door with the refusal its kind begins with, and a path over the
// system's lengths likewise; the path rules and each command's own checks refuse them again. Every other argument is read by the command's body, which
// words its own argument errors. The import answers each file on its own and is not refused whole;
// it refuses such a path among its files. The folder browser (browse_folder, make_folder,
// make_folders, missing_folders) refuses it with its own words for a typed path and a folder name.
enum class PathKind { Path, Address, Session, Project, Skill };

struct PathArg {
  const char* key;
  PathKind kind;
};

struct Command {
  std::string_view name;
  Runs runs;
  std::vector<PathArg> paths = {};
};

const char* refusal(PathKind kind) {
  switch (kind) {
    case PathKind::Path:
    case PathKind::Address: return "Недопустимый путь: ";
    case PathKind::Session: return "Нет такой сессии: ";
    case PathKind::Project: return "Проект не подключён: ";
    case PathKind::Skill: return "Недопустимое имя навыка: ";
  }
  return "Недопустимый путь: ";
}

// The commands that show the user's files or hand them to the desktop run on the blocking pool,
// though the page waits for each answer as for an immediate one: they wait on the user's disk (a slow
// or hung mount) or on the desktop's bus (a file manager that does not answer), and an immediate
// command holds every immediate command after it, the run's stop included. They change nothing the
// others depend on.
const std::vector<Command>& commands() {
  using enum Runs;
  using enum PathKind;
  static const std::vector<Command> table = {
      // 7
      {"ulvo_me", Task},
      // 8
      {"file_abs", Blocking, {{"rel", Path}, {"scope", Session}}},
      // 9
      {"pick_file", Task},
      {"agent_run", Immediate, {{"attachments", Path}}},
      {"open_path", Blocking, {{"path", Path}}},
      {"file_open", Blocking, {{"rel", Path}, {"scope", Session}}},
      {"file_text", Blocking, {{"rel", Path}, {"scope", Session}}},
      // 10
      {"get_status", Task},
      {"agent_stop", Immediate},
      {"ulvo_login", Immediate},
      // 11
      {"save_config", Immediate},
      {"pick_folder", Task},
      {"list_models", Task},
      {"session_new", Immediate},
      {"session_log", Task, {{"id", Session}}},
      {"session_pin", Immediate, {{"id", Session}}},
      {"memory_read", Immediate},
      {"memory_save", Immediate},
      {"review_list", Task, {{"scope", Session}}},
      {"skills_list", Immediate},
      {"file_reveal", Blocking, {{"rel", Path}, {"scope", Session}}},
      {"ulvo_logout", Task},
      {"make_folder", Task},
      // 12
      {"make_folders", Task},
      {"agent_answer", Immediate},
      {"queue_remove", Immediate},
      {"session_list", Task},
      {"session_open", Immediate, {{"id", Session}}},
      {"import_files", Task},
      {"import_bytes", Immediate},
      {"file_browser", Blocking, {{"rel", Path}, {"scope", Session}}},
      {"ulvo_cabinet", Immediate},
      {"update_check", Task},
      // 13
      {"browse_folder", Task},
      {"review_accept", Immediate, {{"items", Address}, {"scope", Session}}},
      {"review_reject", Immediate, {{"items", Address}, {"scope", Session}}},
      {"open_external", Blocking},
      // 14
      {"queue_redirect", Immediate},
      {"session_rename", Immediate, {{"id", Session}}},
      {"session_delete", Immediate, {{"id", Session}}},
      {"project_select", Immediate, {{"project", Project}}},
      {"update_install", Task},
      // 15
      {"session_archive", Immediate, {{"id", Session}}},
      {"missing_folders", Task},
      {"workspace_check", Task},
      {"onboarding_chat", Task},
      {"ulvo_login_poke", Immediate},
      // 16
      {"memory_set_aside", Immediate},
      // 17
      {"onboarding_finish", Task, {{"selected", Skill}}},
      {"ulvo_login_reopen", Immediate},
      {"ulvo_login_cancel", Immediate},
      // 18
      {"onboarding_catalog", Task},
      {"hidden_entry_clear", Task, {{"path", Path}}},
      {"skills_passed_over", Task},
  };
  return table;
}

const Command* match(std::string_view name) {
  // Names are 7 to 18 bytes long; only names of the same length are compared, byte for byte.
  if (name.size() < 7 || name.size() > 18) return nullptr;
  for (const auto& c : commands()) {
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

// The door: the refusal of a declared argument of `call` that the one reader does not take, in a text
// or in a text of a list. No text may hold a NUL byte; a path is then held to the lengths the system
// takes (workspace::check_shown_path: trimmed and read back as every shown name is), so a text far over
// them costs no more than reading it and is never shown whole. An argument of another type passes
// here; its body then words the argument error.
Status read_declared_args(const Command& cmd, const shell::CommandCall& call) {
  const json::Json& given = call.args.value;
  if (cmd.paths.empty() || !given.is_object()) return {};
  auto read = [&](const PathArg& a, const json::Json& value) -> Status {
    if (!value.is_string()) return {};
    const std::string& text = value.get_ref<const std::string&>();
    TRY_VOID(fs::refuse_nul(text, refusal(a.kind)));
    if (a.kind == PathKind::Path) TRY_VOID(workspace::check_shown_path(text, refusal(a.kind)));
    // A prepared file's address below its session's out folder: a script may have made it deeper than
    // the system takes in one path (review reaches it folder by folder), and such a file must still be
    // rejectable. Only each name is held to the system's limit, and said alone.
    if (a.kind == PathKind::Address) {
      auto raw = fs::raw_of_shown(text, refusal(a.kind));
      if (!raw) return fail(raw.error());
      std::string_view rest = *raw;
      for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        TRY_VOID(workspace::check_name_limit(name, name));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
    }
    return {};
  };
  for (const PathArg& a : cmd.paths) {
    auto it = given.find(a.key);
    if (it == given.end()) continue;
    TRY_VOID(read(a, *it));
    if (!it->is_array()) continue;
    for (const auto& item : *it) TRY_VOID(read(a, item));
  }
  return {};
}

void run_body(const Command& cmd, shell::App& app, shell::CommandCall& call) {
  if (auto whole = read_declared_args(cmd, call); !whole) return call.reply.error(whole.error());
  // Every command in the table has its body (a test holds the table to that); a name without one
  // would be a build that lost a file, answered rather than left hanging.
  Body body = registered_body(cmd.name);
  if (!body) return call.reply.error("no body for command " + call.name);
  body(app, call);
}

}  // namespace

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const auto& c : commands()) out.push_back(c.name);
  return out;
}

bool invoke_handler(shell::App& app, shell::CommandCall& call) {
  const Command* cmd = match(call.name);
  if (!cmd) return false;
  // The command thread or a task owns the call from here and answers it; nothing waits for either.
  // A task is started here, not from the command thread: an immediate command that takes long (a
  // paste written to a slow disk) must not hold the status, the list or anything else asked meanwhile.
  auto owned = std::make_shared<shell::CommandCall>(std::move(call));
  auto body = [&app, cmd, owned] {
    try {
      run_body(*cmd, app, *owned);
    } catch (const std::exception& e) {
      owned->reply.error(e.what());
    } catch (...) {
      owned->reply.error("internal fault");
    }
  };
  // A call that no thread can ever take is answered with the reason rather than left waiting.
  auto dropped = [owned](const std::string& why) {
    if (!why.empty()) owned->reply.error(why);
  };
  switch (cmd->runs) {
    case Runs::Immediate:
      app.post_to_command_thread(std::move(body), std::move(dropped));
      break;
    case Runs::Task:
      app.runtime().spawn(std::move(body), std::move(dropped));
      break;
    case Runs::Blocking:
      app.runtime().spawn_blocking<bool>(
          [body = std::move(body)] {
            body();
            return true;
          },
          // Only a job that never ran has anything left to say.
          [owned](Result<bool> ran) {
            if (!ran) owned->reply.error(ran.error());
          });
      break;
  }
  return true;
}

}  // namespace kestrune::app
