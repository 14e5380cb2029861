#pragma once
// The file tools the model calls in the user's folders: list, read, glob, grep, write, edit, delete.
//
// Each `*_execute` takes the tool context and the arguments as the reader read them (tool_args.hpp) and
// answers the text for the model or an error text. Its body (`*_body`) takes only what it reads (the
// workspace context, and for `read` the skill folders); each `*_in` is a door to that body for callers
// and tests that have the model's JSON and no tool context: it runs the reader first, as a call does.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"
#include "tools/mod/tool_args.hpp"

namespace kestrune::tools {
struct ToolContext;
}

namespace kestrune::tools::fs {

Result<std::string> list_execute(const ToolContext& context, const ToolArgs& args);
Result<std::string> read_execute(const ToolContext& context, const ToolArgs& args);
Result<std::string> glob_execute(const ToolContext& context, const ToolArgs& args);
Result<std::string> grep_execute(const ToolContext& context, const ToolArgs& args);
Result<std::string> write_execute(const ToolContext& context, const ToolArgs& args);
Result<std::string> edit_execute(const ToolContext& context, const ToolArgs& args);
Result<std::string> delete_execute(const ToolContext& context, const ToolArgs& args);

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

Result<std::string> list_body(const session::WorkspaceContext& workspace, const ToolArgs& args);
Result<std::string> read_body(const session::WorkspaceContext& workspace,
                              const std::vector<std::filesystem::path>& skill_dirs, const ToolArgs& args);
Result<std::string> glob_body(const session::WorkspaceContext& workspace, const ToolArgs& args);
Result<std::string> write_body(const session::WorkspaceContext& workspace, const ToolArgs& args);
Result<std::string> edit_body(const session::WorkspaceContext& workspace, const ToolArgs& args);
Result<std::string> delete_body(const session::WorkspaceContext& workspace, const ToolArgs& args);

}  // namespace kestrune::tools::fs
