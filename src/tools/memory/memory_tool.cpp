// The `memory` tool: the model saves, searches and forgets entries of the global memory file, the
// workspace memory file or a connected project's AGENTS.md.
#include <fmt/format.h>

#include "session/workspace_context.hpp"
#include "tools/memory/memory_entries.hpp"
#include "tools/mod/args.hpp"
#include "tools/mod/tool.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools::memory {
namespace {

using json::Json;

// Text the model is shown for the tool; it explains when to save entries and what each scope is
// for.
constexpr const char* kDescription =
    "Your long-term memory, shown to you in the system prompt in every session. Keep it useful:\n"
    "- action=save {scope, text}: store ONE short self-contained lesson (\u2264 500 chars, in the user's "
    "language). scope=global \u2014 about the user and how they like work done (formats, style, recurring "
    "requirements, what went wrong and how to avoid it); scope=workspace \u2014 facts about this folder's "
    "files and data (encodings, column meanings, which file is the source of truth).\n"
    "- scope=project with project=<id> stores folder-specific facts and references to actually used "
    "scripts in that project's AGENTS.md.\n"
    "- action=search {scope, query}: find older entries not shown in the prompt.\n"
    "- action=forget {scope, text}: delete entries containing this text \u2014 when a fact became wrong or "
    "the user asks.\n"
    "Save when the user corrects you, states a preference, rejects a tool call (save why, if they said), "
    "or when you discovered something non-obvious that would save time next time. Don't save "
    "task-specific details, secrets, or things already in memory.";

Json memory_schema() {
  // One schema object, used for both "text" and "query".
  Json string = {{"type", "string"}};
  return {{"type", "object"},
          {"properties",
           {{"action", {{"type", "string"}, {"enum", Json::array({"save", "search", "forget"})}}},
            {"scope", {{"type", "string"}, {"enum", Json::array({"global", "workspace", "project"})}}},
            {"project",
             {{"type", "string"}, {"description", "Connected project id, required for scope=project"}}},
            {"text", string},
            {"query", string}}},
          {"required", Json::array({"action"})}};
}

// The file the scope names, chosen before the action is looked at. The unknown-scope text names only
// "global" and "workspace" although "project" is accepted here too.
Result<MemoryFile> scope_file(const ToolContext& context, const ToolArgs& args) {
  // A missing scope means the global file. The scope value comes from the reader's declared
  // arguments, which has already refused a malformed name with "неизвестная память: ".
  const std::string scope = TRY(args.opt_text("scope")).value_or("global");
  if (scope != "project") return memory_scope_from_str(context.memory, scope);
  // For the project scope, "project" is required. Its text is checked against the connected
  // projects; that result is kept only for its failure.
  const std::string id = TRY(args.text("project"));
  TRY(session::find_project(context.workspace.projects, id));
  // The path is built as kProjectsRoot/<id>/AGENTS.md and must pass the workspace's inside check
  // before project_memory_file resolves a link there.
  return project_memory_file(TRY(workspace::check_path_inside(
      context.workspace, std::string(workspace::kProjectsRoot) + "/" + id + "/AGENTS.md")));
}

Result<std::string> search(const MemoryFile& file, const Json& args) {
  // "query" is taken first, then "text", then an empty string, so a search call that gives only
  // text still works.
  std::string query = arg_opt_str(args, "query").value_or(arg_opt_str(args, "text").value_or(""));
  const std::vector<std::string> found = TRY(memory_search_entries(file, query));
  if (found.empty()) return std::string("ничего не найдено");
  std::string out;
  // Found entries are joined one per line, with no newline at the end.
  for (const std::string& entry : found) {
    if (!out.empty()) out += '\n';
    out += entry;
  }
  return out;
}

Result<std::string> memory_execute(const ToolContext& context, const ToolArgs& read) {
  // The scope is resolved before the action is read. A bad scope or project therefore fails even
  // when the action is unknown.
  const MemoryFile file = TRY(scope_file(context, read));
  // Only plain arguments remain here: the reader has already removed the declared "scope" and
  // "project" keys.
  const Json& args = read.plain();
  const std::string action = TRY(arg_str(args, "action"));
  if (action == "save") {
    const std::string text = TRY(arg_str(args, "text"));
    return memory_save_entry(file, text);
  }
  if (action == "search") return search(file, args);
  if (action == "forget") {
    const std::string text = TRY(arg_str(args, "text"));
    // The answer reports how many entries were removed, which can be zero when nothing matched.
    const std::size_t removed = TRY(memory_forget_entries(file, text));
    return fmt::format("удалено записей: {}", removed);
  }
  return fail(fmt::format("неизвестное действие `{}`", action));
}

// Registration happens during static initialization. The flag only gives the call a place to run.
[[maybe_unused]] const bool registered =
    register_tool({"memory", kDescription, memory_schema, memory_execute});

}  // namespace
}  // namespace kestrune::tools::memory
