#include "app/dispatcher.hpp"

#include <memory>

#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "platform/fs.hpp"
#include "state/app_state.hpp"

namespace kestrune::app {
namespace {

enum class Runs { Immediate, Task };

// How a command whose body is not built yet reads its arguments before it answers.
enum class Arg { Text, OptText, Flag, OptFlag, Texts, Bytes, Values, Config, Provider, Profile, Answer };
struct ArgSpec {
  const char* key;
  Arg kind;
};

struct Command {
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> args = {};  // how the command reads its arguments while its body is not built
};

Status read_arg(shell::CommandCall& call, const ArgSpec& a) {
  switch (a.kind) {
    case Arg::Text: TRY(arg_text(call, a.key)); break;
    case Arg::OptText: TRY(arg_opt_text(call, a.key)); break;
    case Arg::Flag: TRY(arg_flag(call, a.key)); break;
    case Arg::OptFlag: TRY(arg_opt_flag(call, a.key)); break;
    case Arg::Texts: TRY(arg_texts(call, a.key)); break;
    case Arg::Bytes: TRY(arg_bytes(call, a.key)); break;
    case Arg::Values: TRY(arg_values(call, a.key)); break;
    case Arg::Config: TRY(arg_config(call, a.key)); break;
    case Arg::Provider: TRY(arg_provider(call, a.key)); break;
    case Arg::Profile: TRY(arg_profile(call, a.key)); break;
    case Arg::Answer: TRY(arg_answer(call, a.key)); break;
  }
  return {};
}

// A command known by name whose work is not there yet: it reads its arguments like the real one
// and then says so, rather than answering success without doing anything.
void not_built(const Command& cmd, shell::CommandCall& call) {
  for (const auto& a : cmd.args) {
    if (auto r = read_arg(call, a); !r) return call.reply.error(r.error());
  }
  call.reply.error("команда пока недоступна: " + call.name);
}

const std::vector<Command>& commands() {
  using enum Runs;
  using enum Arg;
  static const std::vector<Command> table = {
      // 7
      {"ulvo_me", Task},
      // 8
      {"file_abs", Immediate, {{"rel", Text}, {"scope", OptText}}},
      // 9
      {"pick_file", Task},
      {"agent_run", Immediate, {{"task", Text}, {"attachments", Texts}, {"mode", Text}}},
      {"open_path", Immediate, {{"path", Text}}},
      {"file_open", Immediate, {{"rel", Text}, {"scope", OptText}}},
      {"file_text", Immediate, {{"rel", Text}, {"scope", OptText}}},
      // 10
      {"get_status", Task},
      {"agent_stop", Immediate, {{"session", OptText}}},
      {"ulvo_login", Immediate},
      // 11
      {"save_config", Immediate, {{"config", Config}}},
      {"pick_folder", Task},
      {"list_models", Task, {{"kind", Text}, {"provider", Provider}}},
      {"session_new", Immediate},
      {"session_log", Task, {{"id", Text}}},
      {"session_pin", Immediate, {{"id", Text}, {"pinned", Flag}}},
      {"memory_read", Immediate, {{"scope", Text}}},
      {"memory_save", Immediate, {{"scope", Text}, {"text", Text}, {"revision", Text}}},
      {"review_list", Task, {{"scope", OptText}}},
      {"skills_list", Immediate},
      {"file_reveal", Immediate, {{"rel", Text}, {"scope", OptText}}},
      {"ulvo_logout", Task},
      {"make_folder", Task},
      // 12
      {"make_folders", Task},
      {"agent_answer", Immediate, {{"session", Text}, {"id", Text}, {"answer", Answer}}},
      {"queue_remove", Immediate, {{"id", Text}}},
      {"session_list", Task},
      {"session_open", Immediate, {{"id", Text}}},
      {"import_files", Task, {{"paths", Texts}}},
      {"import_bytes", Immediate, {{"name", Text}, {"data", Bytes}}},
      {"file_browser", Immediate, {{"rel", Text}, {"scope", OptText}}},
      {"ulvo_cabinet", Immediate},
      {"update_check", Task},
      // 13
      {"browse_folder", Task},
      {"review_accept", Immediate, {{"items", Texts}, {"scope", OptText}}},
      {"review_reject", Immediate, {{"items", Texts}, {"scope", OptText}}},
      {"open_external", Immediate, {{"url", Text}}},
      // 14
      {"queue_redirect", Immediate, {{"id", Text}}},
      {"session_rename", Immediate, {{"id", Text}, {"title", Text}}},
      {"session_delete", Immediate, {{"id", Text}}},
      {"project_select", Immediate, {{"project", OptText}}},
      {"update_install", Task},
      // 15
      {"session_archive", Immediate, {{"id", Text}, {"archived", Flag}}},
      {"missing_folders", Task},
      {"workspace_check", Task, {{"path", Text}}},
      {"onboarding_chat", Task, {{"profile", Profile}, {"message", Text}, {"history", Values}}},
      {"ulvo_login_poke", Immediate},
      // 16
      {"memory_set_aside", Immediate, {{"scope", Text}}},
      // 17
      {"onboarding_finish", Task, {{"profile", Profile}, {"selected", Texts}}},
      {"ulvo_login_reopen", Immediate},
      {"ulvo_login_cancel", Immediate},
      // 18
      {"onboarding_catalog", Task},
      {"hidden_entry_clear", Task, {{"path", Text}}},
      {"skills_passed_over", Task, {{"rescan", OptFlag}}},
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

// The page's arguments that become a path or a name in one (a file's place, a session's or a project's
// id, a skill's id, which name folders and files), with the refusal each begins with. A NUL byte would end
// such a path for the system ("..\0" read as ".."), so a text holding one is refused here, before any command
// looks at it; the path rules and each command's own checks refuse it again. The import answers each
// file on its own and is not refused whole; it refuses such a path among its files. The folder browser
// (browse_folder, make_folder, make_folders, missing_folders) refuses it with its own words for a typed
// path and a folder name.
struct PathArg {
  const char* key;
  const char* refusal;
};
constexpr const char* kBadPath = "недопустимый путь: ";
constexpr const char* kBadSession = "нет такой сессии: ";
constexpr const char* kBadProject = "проект не подключён: ";
constexpr const char* kBadSkill = "недопустимое имя навыка: ";

const std::vector<PathArg>* path_args(std::string_view name) {
  static const std::vector<std::pair<std::string_view, std::vector<PathArg>>> table = {
      {"file_abs", {{"rel", kBadPath}, {"scope", kBadSession}}},
      {"file_open", {{"rel", kBadPath}, {"scope", kBadSession}}},
      {"file_text", {{"rel", kBadPath}, {"scope", kBadSession}}},
      {"file_reveal", {{"rel", kBadPath}, {"scope", kBadSession}}},
      {"file_browser", {{"rel", kBadPath}, {"scope", kBadSession}}},
      {"open_path", {{"path", kBadPath}}},
      {"review_list", {{"scope", kBadSession}}},
      {"review_accept", {{"items", kBadPath}, {"scope", kBadSession}}},
      {"review_reject", {{"items", kBadPath}, {"scope", kBadSession}}},
      {"session_open", {{"id", kBadSession}}},
      {"session_rename", {{"id", kBadSession}}},
      {"session_pin", {{"id", kBadSession}}},
      {"session_archive", {{"id", kBadSession}}},
      {"session_delete", {{"id", kBadSession}}},
      {"session_log", {{"id", kBadSession}}},
      {"project_select", {{"project", kBadProject}}},
      {"hidden_entry_clear", {{"path", kBadPath}}},
      {"agent_run", {{"attachments", kBadPath}}},
      {"onboarding_finish", {{"selected", kBadSkill}}},
  };
  for (const auto& [command, args] : table) {
    if (command == name) return &args;
  }
  return nullptr;
}

// The refusal of a path argument of `call` holding a NUL byte (in a text, or in a text of a list).
Status refuse_nul_args(const shell::CommandCall& call) {
  const std::vector<PathArg>* args = path_args(call.name);
  const json::Json& given = call.args.value;
  if (args == nullptr || !given.is_object()) return {};
  for (const PathArg& a : *args) {
    auto it = given.find(a.key);
    if (it == given.end()) continue;
    if (it->is_string()) TRY_VOID(fs::refuse_nul(it->get_ref<const std::string&>(), a.refusal));
    if (!it->is_array()) continue;
    for (const auto& item : *it) {
      if (item.is_string()) TRY_VOID(fs::refuse_nul(item.get_ref<const std::string&>(), a.refusal));
    }
  }
  return {};
}

void run_body(const Command& cmd, shell::App& app, shell::CommandCall& call) {
  if (auto whole = refuse_nul_args(call); !whole) return call.reply.error(whole.error());
  if (Body body = registered_body(cmd.name)) body(app, call);
  else not_built(cmd, call);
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
  if (cmd->runs == Runs::Immediate) {
    run_body(*cmd, app, call);
    return true;
  }
  // The task owns the call from here and answers it; nothing waits for the task.
  auto owned = std::make_shared<shell::CommandCall>(std::move(call));
  app.runtime().spawn(
      [&app, cmd, owned] {
        try {
          run_body(*cmd, app, *owned);
        } catch (const std::exception& e) {
          owned->reply.error(e.what());
        }
      },
      [owned](const std::string& why) {
        if (!why.empty()) owned->reply.error(why);
      });
  return true;
}

}  // namespace kestrune::app
