#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include <memory>

#include "app/command_registry.hpp"
#include "platform/fs.hpp"
#include "platform/shown_cut.hpp"
#include "platform/text.hpp"
#include "session/store.hpp"
#include "state/app_state.hpp"
#include "workspace/paths.hpp"

namespace kestrune::app {
namespace {

// Immediate: on the command thread, one at a time. Task: on the task runtime. Blocking: on the
// blocking pool, for a body that may wait on something outside the program (a disk, the desktop's
// bus) for as long as that takes, so that however many wait, the tasks still have their workers.
enum class Runs { Immediate, Task, Blocking };

// The arguments the door reads itself, before any body: every text that names a path, a name, an id,
// a scope or a prepared file's address (a file's place, a session's, a project's, a skill's, a memory's,
// a queued message's or a question's id, a folder of the settings). A NUL byte would end such a text
// for the system ("..\0" read as ".."), and a text far over its limit names nothing, so each is held to
// its length first (refused by the length alone, never quoted whole), then a NUL is refused with the
// refusal its kind begins with, and a shown name is read back to its bytes. What the reader took is
// handed to the body as ReadArgs, and the text is taken out of the call's arguments, so a body reaches
// only the read value. Every other argument a body reads is listed as plain text (a title, a message,
// a flag), so that a new argument is sorted into one or the other before a body can read it (args.cpp
// refuses an argument the table does not list, and a test holds the plain ones to names that name
// nothing).
enum class Kind {
  Path,     // a tool path the path rules read: its end white space trimmed, read back, within the path limits
  Shown,    // an absolute path in the one name form, read back whole, within the path limits
  Address,  // a prepared file's address, read back; each name within the name limit
  Absolute,  // an absolute path the program takes as it is (a settings folder, a file to import)
  Typed,     // a path typed into the folder browser, within the path limits; its body words a NUL itself
  Session,   // a session's id
  Project,   // a project's id
  Skill,     // a skill's id
  Scope,     // a memory's scope
  Id,        // a queued message's or a permission question's id
  Name,      // a name the body makes a file or folder by (a paste's, a new folder's); its body words a NUL
};

// One: a text, required. Opt: a text, or null, or missing. List: texts. Each: texts, each answered on
// its own by the body (an item the reader refused carries its refusal). Inside: a value inside another
// argument (dotted key, lists walked), held to the same rules but left in place for the body's reader
// of that argument, whose read value is the text itself.
enum class Shape { One, Opt, List, Each, Inside };

struct Declared {
  const char* key;
  Kind kind;
  Shape shape = Shape::One;
  // How a NUL is refused, when not by the kind's own words.
  const char* refusal = nullptr;
};

struct Command {
  std::string_view name;
  Runs runs;
  std::vector<Declared> read = {};
  // The arguments that name nothing.
  std::vector<const char*> plain = {};
};

const char* refusal(Kind kind) {
  switch (kind) {
    case Kind::Path:
    case Kind::Shown:
    case Kind::Address:
    case Kind::Absolute:
    case Kind::Typed:
      return "Недопустимый путь: ";
    case Kind::Session:
      return "Нет такой сессии: ";
    case Kind::Project:
      return "Проект не подключён: ";
    case Kind::Skill:
      return "Недопустимое имя навыка: ";
    case Kind::Scope:
      return "Неизвестная память: ";
    case Kind::Id:
    case Kind::Name:
      return "Недопустимое имя: ";
  }
  return "Недопустимый путь: ";
}

// The most bytes of a prepared file's address: deeper than one path the system takes (a script may
// have made it so, and it must stay rejectable), but not without end.
constexpr std::size_t kAddressBytesMax = std::size_t{1} << 20;
// The most bytes of a path typed into the folder browser that its body is handed to word.
constexpr std::size_t kTypedBytesMax = 65536;

constexpr const char* kNameTooLong =
    "Слишком длинное имя: в нём {} байт, а имя не может быть длиннее {} байт. Выбери имя короче.";
constexpr const char* kAddressTooLong =
    "Слишком длинный адрес файла: в нём {} байт, а принимаются адреса не длиннее {} байт.";

// The commands that show the user's files or hand them to the desktop run on the blocking pool,
// though the page waits for each answer as for an immediate one: they wait on the user's disk (a slow
// or hung mount) or on the desktop's bus (a file manager that does not answer), and an immediate
// command holds every immediate command after it, the run's stop included. They change nothing the
// others depend on.
const std::vector<Command>& commands() {
  using enum Runs;
  using enum Kind;
  using enum Shape;
  const std::vector<Declared> file = {{"rel", Path}, {"scope", Session, Opt}};
  static const std::vector<Command> table = {
      // 7
      {"ulvo_me", Task},
      // 8
      {"file_abs", Blocking, file, {"listed"}},
      // 9
      {"pick_file", Task},
      {"agent_run", Immediate, {{"attachments", Path, List}}, {"task", "mode"}},
      {"open_path", Blocking, {{"path", Shown}}},
      {"file_open", Blocking, file, {"listed"}},
      {"file_text", Blocking, file, {"listed"}},
      // 10
      {"get_status", Task},
      {"agent_stop", Immediate, {{"session", Session, Opt}}},
      {"ulvo_login", Immediate},
      // 11
      {"save_config",
       Immediate,
       {{"config.workspace", Absolute, Inside, "Недопустимый путь в настройке `workspace`: "},
        {"config.memory_dir", Absolute, Inside, "Недопустимый путь в настройке `memory_dir`: "},
        {"config.skills_dirs", Absolute, Inside, "Недопустимый путь в настройке `skills_dirs`: "},
        {"config.python_path", Absolute, Inside, "Недопустимый путь в настройке `python_path`: "},
        {"config.project_folders.path", Absolute, Inside,
         "Недопустимый путь в настройке `project_folders.path`: "},
        {"config.project_folders.id", Project, Inside,
         "Недопустимый путь в настройке `project_folders.id`: "},
        {"config.active_project", Project, Inside, "Недопустимый путь в настройке `active_project`: "},
        {"config.enabled_skills", Skill, Inside}},
       {"config"}},
      {"pick_folder", Task},
      {"list_models", Task, {}, {"kind", "provider"}},
      {"session_new", Immediate},
      {"session_log", Task, {{"id", Session}}},
      {"session_pin", Immediate, {{"id", Session}}, {"pinned"}},
      {"memory_read", Immediate, {{"scope", Scope}}},
      {"memory_save", Immediate, {{"scope", Scope}}, {"text", "revision"}},
      {"review_list", Task, {{"scope", Session, Opt}}},
      {"skills_list", Immediate},
      {"file_reveal", Blocking, file, {"listed"}},
      {"ulvo_logout", Task},
      {"make_folder", Task, {{"path", Typed}, {"name", Name}}},
      // 12
      {"make_folders", Task, {{"path", Typed}}},
      {"agent_answer", Immediate, {{"session", Session}, {"id", Id}}, {"answer"}},
      {"queue_remove", Immediate, {{"id", Id}}},
      {"session_list", Task},
      {"session_open", Immediate, {{"id", Session}}},
      {"import_files", Task, {{"paths", Absolute, Each}}},
      {"import_bytes", Immediate, {{"name", Name}}, {"data", "size"}},
      {"file_browser", Blocking, file, {"listed"}},
      {"ulvo_cabinet", Immediate},
      {"update_check", Task},
      // 13
      {"browse_folder", Task, {{"path", Typed, Opt}}, {"files", "hidden"}},
      {"review_accept", Immediate, {{"items", Address, List}, {"scope", Session, Opt}}},
      {"review_reject", Immediate, {{"items", Address, List}, {"scope", Session, Opt}}},
      {"open_external", Blocking, {}, {"url"}},
      // 14
      {"queue_redirect", Immediate, {{"id", Id}}},
      {"session_rename", Immediate, {{"id", Session}}, {"title"}},
      {"session_delete", Immediate, {{"id", Session}}},
      {"project_select", Immediate, {{"project", Project, Opt}}},
      {"update_install", Task},
      // 15
      {"session_archive", Immediate, {{"id", Session}}, {"archived"}},
      {"missing_folders", Task, {{"path", Typed}}},
      {"workspace_check", Task, {{"path", Typed}}},
      {"onboarding_chat", Task, {}, {"profile", "message", "history"}},
      {"ulvo_login_poke", Immediate},
      // 16
      {"memory_set_aside", Immediate, {{"scope", Scope}}},
      // 17
      {"onboarding_finish", Task, {{"selected", Skill, List}}, {"profile"}},
      {"ulvo_login_reopen", Immediate},
      {"ulvo_login_cancel", Immediate},
      // 18
      {"onboarding_catalog", Task},
      {"hidden_entry_clear", Task, {{"path", Shown}}},
      {"skills_passed_over", Task, {}, {"rescan"}},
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

Status name_within_limit(std::string_view text) {
  if (text.size() <= workspace::kNameBytesMax) return {};
  return fail(fmt::format(kNameTooLong, text.size(), workspace::kNameBytesMax));
}

// One text of a declared argument, read by its kind: the length first, then the NUL, then the reading
// back of a shown name.
Result<ReadValue> read_by_kind(const Declared& d, std::string_view text) {
  const std::string_view nul_refusal = d.refusal ? d.refusal : refusal(d.kind);
  ReadValue out;
  switch (d.kind) {
    case Kind::Path: {
      // As the path rules read it: the white space at the ends goes first (white space that belongs to a
      // name is written escaped), then the rest is read back and held to the limits.
      auto ends = workspace::split_path_ends(text);
      TRY_VOID(workspace::check_shown_path(ends.body, nul_refusal));
      out.raw = TRY(fs::raw_of_shown(ends.body, nul_refusal));
      out.front = std::move(ends.front);
      out.back = std::move(ends.back);
      return out;
    }
    case Kind::Shown:
      TRY_VOID(workspace::check_shown_path(text, nul_refusal));
      out.raw = TRY(fs::raw_of_shown(text, nul_refusal));
      return out;
    case Kind::Address: {
      // A prepared file's address below its session's out folder: a script may have made it deeper than
      // the system takes in one path (review reaches it folder by folder), and such a file must still be
      // rejectable. Each name is held to the system's limit, and said alone.
      if (text.size() > 4 * kAddressBytesMax)
        return fail(fmt::format(kAddressTooLong, text.size(), kAddressBytesMax));
      out.raw = TRY(fs::raw_of_shown(text, nul_refusal));
      if (out.raw.size() > kAddressBytesMax)
        return fail(fmt::format(kAddressTooLong, out.raw.size(), kAddressBytesMax));
      std::string_view rest = out.raw;
      for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        TRY_VOID(workspace::check_name_limit(name, name));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      return out;
    }
    case Kind::Absolute:
      TRY_VOID(workspace::check_path_limits(text));
      TRY_VOID(fs::refuse_nul(text, nul_refusal));
      out.raw = std::string(text);
      return out;
    case Kind::Typed:
      // The browser words a path over the system's limits itself, naming the name that is too long: only
      // a text far longer than any path is refused here.
      if (text.size() > kTypedBytesMax) TRY_VOID(workspace::check_path_limits(text));
      out.raw = std::string(text);
      return out;
    case Kind::Name:
      // A pasted file's name is cut to fit by its body and a new folder's name is judged by its own: only
      // a text longer than any path is refused here.
      if (text.size() > workspace::kPathBytesMax)
        return fail(fmt::format(kNameTooLong, text.size(), workspace::kPathBytesMax));
      out.raw = std::string(text);
      return out;
    case Kind::Session:
      // No session's id is that long: the words every command on a session refuses an id with.
      if (text.size() > workspace::kNameBytesMax) return fail(session::kBadSessionId);
      TRY_VOID(fs::refuse_nul(text, nul_refusal));
      out.raw = std::string(text);
      return out;
    case Kind::Project:
    case Kind::Skill:
    case Kind::Scope:
    case Kind::Id:
      TRY_VOID(name_within_limit(text));
      TRY_VOID(fs::refuse_nul(text, nul_refusal));
      out.raw = std::string(text);
      return out;
  }
  return out;
}

Result<ReadValue> read_text(const Declared& d, std::string_view text) {
  ReadValue out = TRY(read_by_kind(d, text));
  out.quoted = fs::typed_text_cut(text);
  return out;
}

std::string arg_error(const shell::CommandCall& call, std::string_view key, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, reason);
}

// A value inside another argument: every text found at the dotted key (lists walked at every step).
Status read_inside(const Declared& d, const json::Json& value, std::string_view rest) {
  if (value.is_array()) {
    for (const auto& item : value) TRY_VOID(read_inside(d, item, rest));
    return {};
  }
  if (rest.empty()) {
    if (!value.is_string()) return {};  // another type: the argument's own reader words it
    TRY(read_text(d, value.get_ref<const std::string&>()));
    return {};
  }
  if (!value.is_object()) return {};
  const std::size_t dot = rest.find('.');
  auto it = value.find(std::string(rest.substr(0, dot)));
  if (it == value.end()) return {};
  return read_inside(d, *it, dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1));
}

// The door: reads every declared argument of `call` into `read` and takes its text out of the call, or
// gives the refusal of the first one the reader does not take.
Status read_declared_args(const Command& cmd, shell::CommandCall& call, ReadArgs& read) {
  json::Json& given = call.args.value;
  if (cmd.read.empty() || !given.is_object()) return {};
  for (const Declared& d : cmd.read) {
    const std::string_view key = d.key;
    if (d.shape == Shape::Inside) {
      TRY_VOID(read_inside(d, given, key));
      continue;
    }
    auto it = given.find(d.key);
    if (it == given.end()) continue;
    switch (d.shape) {
      case Shape::One:
      case Shape::Opt: {
        if (d.shape == Shape::Opt && it->is_null()) break;
        if (!it->is_string()) return fail(arg_error(call, key, json::read_string(*it).error()));
        read.set(d.key, TRY(read_text(d, it->get_ref<const std::string&>())));
        break;
      }
      case Shape::List:
      case Shape::Each: {
        if (!it->is_array()) return fail(arg_error(call, key, json::read_string_list(*it).error()));
        for (const auto& item : *it)
          if (!item.is_string()) return fail(arg_error(call, key, json::read_string_list(*it).error()));
        std::vector<ReadValue> values;
        values.reserve(it->size());
        for (const auto& item : *it) {
          auto one = read_text(d, item.get_ref<const std::string&>());
          if (!one && d.shape == Shape::List) return fail(one.error());
          if (!one) {
            ReadValue refused;
            refused.refused = one.error();
            values.push_back(std::move(refused));
            continue;
          }
          values.push_back(std::move(*one));
        }
        read.set_list(d.key, std::move(values));
        break;
      }
      case Shape::Inside:
        break;
    }
    // The body reaches the read value only.
    given.erase(it);
  }
  return {};
}

void run_body(const Command& cmd, shell::App& app, shell::CommandCall& call) {
  ReadArgs read(call.name);
  if (auto whole = read_declared_args(cmd, call, read); !whole) return call.reply.error(whole.error());
  // Every command in the table has its body (a test holds the table to that); a name without one
  // would be a build that lost a file, answered rather than left hanging.
  Body body = registered_body(cmd.name);
  if (!body) return call.reply.error("no body for command " + call.name);
  body(app, call, read);
}

}  // namespace

std::vector<DeclaredArg> declared_args() {
  std::vector<DeclaredArg> out;
  for (const auto& c : commands())
    for (const auto& d : c.read)
      out.push_back(
          {c.name, d.key, d.shape == Shape::List || d.shape == Shape::Each, d.shape == Shape::Inside});
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> plain_args() {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const auto& c : commands())
    for (const char* key : c.plain) out.emplace_back(c.name, key);
  return out;
}

bool is_plain_arg(std::string_view command, std::string_view key) {
  const Command* cmd = match(command);
  if (!cmd) return false;
  for (const char* plain : cmd->plain)
    if (key == plain) return true;
  return false;
}

bool run_here(shell::App& app, shell::CommandCall& call) {
  const Command* cmd = match(call.name);
  if (!cmd) return false;
  run_body(*cmd, app, call);
  return true;
}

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
