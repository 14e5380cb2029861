#pragma once
// The file tools the model calls in the user's folders: list, read, glob, grep, write, edit, delete.
//
// Each `*_execute` takes the tool context and the model's JSON arguments and answers the text for the
// model or an error text. Each has a twin taking only what it reads (the workspace context, and for
// `read` the skill folders), for callers and tests that have no tool context.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::tools {
struct ToolContext;
}

namespace kestrune::tools::fs {

Result<std::string> list_execute(const ToolContext& context, const json::Json& args);
Result<std::string> read_execute(const ToolContext& context, const json::Json& args);
Result<std::string> glob_execute(const ToolContext& context, const json::Json& args);
Result<std::string> grep_execute(const ToolContext& context, const json::Json& args);
Result<std::string> write_execute(const ToolContext& context, const json::Json& args);
Result<std::string> edit_execute(const ToolContext& context, const json::Json& args);
Result<std::string> delete_execute(const ToolContext& context, const json::Json& args);

Result<std::string> list_in(const session::WorkspaceContext& workspace, const json::Json& args);
// `skill_dirs`: the folders of the loaded skills, in the skill list's order.
Result<std::string> read_in(const session::WorkspaceContext& workspace,
                            const std::vector<std::filesystem::path>& skill_dirs, const json::Json& args);
Result<std::string> glob_in(const session::WorkspaceContext& workspace, const json::Json& args);
Result<std::string> grep_in(const session::WorkspaceContext& workspace, const json::Json& args);
// Ends soon after `stop` is set, with the text of a cancelled call.
Result<std::string> grep_in(const session::WorkspaceContext& workspace, const json::Json& args,
                            const std::atomic<bool>* stop);
Result<std::string> write_in(const session::WorkspaceContext& workspace, const json::Json& args);
Result<std::string> edit_in(const session::WorkspaceContext& workspace, const json::Json& args);
Result<std::string> delete_in(const session::WorkspaceContext& workspace, const json::Json& args);

}  // namespace kestrune::tools::fs
