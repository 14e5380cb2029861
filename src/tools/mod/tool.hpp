#pragma once
// What every tool the model can call looks like to the agent engine: a static `ToolDef` record
// (name, description, argument schema, execute) and the `ToolContext` one call receives.
//
// A tool's own source file defines its schema and execute functions and registers its record once,
// at start-up:
//
//   namespace {
//   const bool registered = kestrune::tools::register_tool({"read", kReadDescription, read_schema,
//   read_execute});
//   }
//
// The engine offers the 14 tools in its own fixed order; a name that was never registered keeps a
// placeholder whose execute answers "инструмент пока недоступен: NAME".
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"
#include "state/app_state.hpp"
#include "tools/mod/tool_args.hpp"

namespace kestrune::tools {

// Built anew for every call and only lent to execute for the duration of the call. Every reference
// points to something the run owns or shares.
struct ToolContext {
  const session::WorkspaceContext& workspace;      // root, connected folders, the run's session id
  state::Skills& skills;                           // the current skills; take the read lock yourself
  std::string session;                             // the run's session id
  const state::MemoryPaths& memory;                // global / workspace memory files
  std::string theme;                               // the configuration's theme at the run's start
  const std::atomic<bool>& stop;                   // set when the user stops the run
  std::optional<std::filesystem::path> python;     // the run's Python interpreter, none when unknown
  std::optional<std::string> media_credential;     // none unless `ulvo_media` and a platform credential
  std::optional<std::string> platform_credential;  // none when blank
};

// The answer to a call that the user's stop cut short, or that never ran because of it.
inline constexpr const char* kCallCancelled = "вызов отменён пользователем";

// A returned text is the tool's result for the model; an error text is the call's failed result. The
// body is handed the arguments as the reader read them (tool_args.hpp), never the model's JSON itself.
using ToolSchema = json::Json (*)();
using ToolExecute = Result<std::string> (*)(const ToolContext& context, const ToolArgs& args);

struct ToolDef {
  std::string name;
  std::string description;
  ToolSchema schema = nullptr;
  ToolExecute execute = nullptr;
};

// Installs the record for one of the 14 tool names, replacing the placeholder; a schema or execute
// left null keeps the placeholder's. Safe to call from a namespace-scope initialiser, whose static it
// can initialise: true when installed, false (and ignored) for a name outside the 14.
bool register_tool(ToolDef def);

// The 14 records in the tool list's order, registered ones or placeholders.
std::vector<ToolDef> all_tools();

}  // namespace kestrune::tools
